// The class descriptors of the three operators, as the host and the particle
// host know them.
#include "thinking_particles/tp_descriptors.h"

#include "thinking_particles/tp_birth.h"
#include "thinking_particles/tp_library.h"
#include "thinking_particles/tp_operators.h"

namespace tplib {

namespace {

// Gives the host one static descriptor per operator, from which it reads the operator's names and
// ids and through which it creates instances. Create calls the stored creation function, which
// casts to DynOP* before the pointer becomes void*; whoever receives it must cast back to DynOP*
// and to no other type. The parameter block's descriptor is attached inside the accessor functions
// at the end, so take a descriptor from its accessor, as the operator constructors do, and not
// from the object itself.
class OperatorDesc : public ClassDesc2 {
public:
    OperatorDesc(const WCHAR* name, Class_ID id, const WCHAR* internalName, void* (*create)())
        : name_(name), id_(id), internal_(internalName), create_(create) {}
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return create_ ? create_() : nullptr; }
    int OkToCreate() override { return 1; }
    const WCHAR* ClassName() override { return name_; }
    SClass_ID SuperClassID() override { return 0x200; }
    Class_ID ClassID() override { return id_; }
    const WCHAR* Category() override { return u"Emberon"; }
    DWORD InitialRollupPageState() override { return 0x7fffffff; }
    const WCHAR* InternalName() override { return internal_; }
    HINSTANCE HInstance() override { return moduleInstance; }

private:
    const WCHAR* name_;
    Class_ID id_;
    const WCHAR* internal_;
    void* (*create_)();
};

// Objects of a failed allocation are null (the host heap does not throw).
void* createBirth() {
    return static_cast<DynOP*>(new ThinkingParticleBirth());
}
void* createSample() {
    return static_cast<DynOP*>(new ThinkingParticleSample());
}
void* createForce() {
    return static_cast<DynOP*>(new ThinkingParticleForce());
}

OperatorDesc birthDesc(u"Emberon TP Birth", kBirthClassID, u"OP_CindralTPBirth", createBirth);
OperatorDesc sampleDesc(u"Emberon TP Sample", kSampleClassID, u"OP_CindralTPSample", createSample);
OperatorDesc forceDesc(u"Emberon TP Force", kForceClassID, u"OP_CindralTPForce", createForce);

}  // namespace

// The static local runs AddParamBlockDesc once, on the first call; its value is not used. A plain
// call here would add the block again each time an operator is constructed.
ClassDesc2* birthClassDesc() {
    static const bool added = birthDesc.AddParamBlockDesc(birthBlockDesc());
    (void)added;
    return &birthDesc;
}
ClassDesc2* sampleClassDesc() {
    static const bool added = sampleDesc.AddParamBlockDesc(sampleBlockDesc());
    (void)added;
    return &sampleDesc;
}
ClassDesc2* forceClassDesc() {
    static const bool added = forceDesc.AddParamBlockDesc(forceBlockDesc());
    (void)added;
    return &forceDesc;
}

}  // namespace tplib
