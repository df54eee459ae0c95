// The Sample and Force operators: nodes of the particle host that read the
// cached simulation through the frame cache.
#pragma once

#include "platform/max/max_io.h"
#include "platform/tp/tp_sdk.h"

namespace tplib {

// Parameter ids of the Sample block.
enum SampleParam : ParamID { kSampleNode = 0 };

// Parameter ids of the Force block.
enum ForceParam : ParamID {
    kForceNode = 0,
    kForceInfluence = 1,
    kForceInfluenceVariation = 2,
    kForceIgnorePlaySpeed = 3,
    kForceRotate = 4,
    kForceDeleteOutside = 5,
    kForceSeed = 6,
};

// Block ids and dialogs.
const short kSampleBlockId = 0x1438;
const short kForceBlockId = 0x1438;
const int kSampleDialog = 1507;
const int kForceDialog = 1509;
const int kRollupCategory = 4000;

const Class_ID kSampleClassID(0x75ca4c21, 0xb72d7170);
const Class_ID kForceClassID(0x155a4c21, 0xb72d7471);

class ThinkingParticleSample : public DynOP {
public:
    // Output indices.
    enum Output { kVelocity = 0, kSmoke, kTemperature, kFuel, kColor, kViscosity, kSpeed, kOutputs };
    // Input indices (0 and 1 are the automatic On and Time).
    enum Input { kOn = 0, kTime = 1, kPosition = 2 };

    ThinkingParticleSample();
    ~ThinkingParticleSample() override;

    void DeleteThis() override;
    const WCHAR* GetClassName();
    Class_ID ClassID() override;
    const WCHAR* GetName() override;
    // Opens the rollout titled with the operator's own name.
    void BeginEditParams(IObjParam* ip, ULONG flags, Animatable* prev) override;
    // With bit 0 of flags: closes the rollout.
    void EndEditParams(IObjParam* ip, ULONG flags, Animatable* next) override;
    const WCHAR* SubAnimName(int i) override;
    // The parameter block, for any index.
    Animatable* SubAnim(int i) override;
    RefTargetHandle GetReference(int i) override;
    void SetReference(int i, RefTargetHandle target) override;
    // A new operator whose reference 0 is the clone of this block; null
    // when memory runs out.
    ThinkingParticleSample* Clone(RemapDir& remap) override;

    void InitInOutputs(InOutNode* node) override;
    const WCHAR* GetInOutputName(InOutNode* node, int index, bool input) override;
    int EnumDyn(INode* node, int notification, void* data) override;
    int Calculate(int type, void* out, InOutNode* node, DYN* dyn) override;

    IParamBlock2* pblock;
    IParamMap2* pmap;
    Point3 velocity;
    float smoke;
    float temperature;
    float fuel;
    Point3 color;
    float viscosity;
    float speed;

private:
    void clearOutputs();
};

class ThinkingParticleForce : public DynOP {
public:
    enum Input { kOn = 0, kTime = 1, kParticle = 2, kInfluence = 3, kSeed = 4 };

    ThinkingParticleForce();
    ~ThinkingParticleForce() override;

    void DeleteThis() override;
    const WCHAR* GetClassName();
    Class_ID ClassID() override;
    const WCHAR* GetName() override;
    // Opens the rollout titled with the operator's own name.
    void BeginEditParams(IObjParam* ip, ULONG flags, Animatable* prev) override;
    // With bit 0 of flags: closes the rollout.
    void EndEditParams(IObjParam* ip, ULONG flags, Animatable* next) override;
    const WCHAR* SubAnimName(int i) override;
    // The parameter block, for any index.
    Animatable* SubAnim(int i) override;
    RefTargetHandle GetReference(int i) override;
    void SetReference(int i, RefTargetHandle target) override;
    // A new operator whose reference 0 is the clone of this block; null
    // when memory runs out.
    ThinkingParticleForce* Clone(RemapDir& remap) override;

    void InitInOutputs(InOutNode* node) override;
    const WCHAR* GetInOutputName(InOutNode* node, int index, bool input) override;
    int EnumDyn(INode* node, int notification, void* data) override;
    int Calculate(int type, void* out, InOutNode* node, DYN* dyn) override;

    IParamBlock2* pblock;
    IParamMap2* pmap;
    bool reseed;
    int seed;
    TP_Random48* random;
};

// Rollouts: opens (or repoints) map at block with the operator's own name
// as title; closes it when bit 0 of flags is set.
void openRollout(IParamMap2*& map, IParamBlock2* block, int dialog, const WCHAR* title);
void closeRollout(IParamMap2*& map, ULONG flags);

// Makes reference 0 of copy the clone of from's block; false when memory
// runs out (copy keeps its own block then).
bool cloneBlock(ReferenceTarget* from, ReferenceTarget* copy, RemapDir& remap);

}  // namespace tplib
