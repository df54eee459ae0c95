// The particle host's operator bases, its registration of class descriptors
// and its version.
#include "platform/tp/tp_internal.h"
#include "platform/tp/tp_testing.h"
#include "platform/max/max_scene.h"

#include <mutex>

using namespace tpstub;

namespace {

// Operators come out of their descriptors as DynOP*; scene files reach them
// as reference targets.
ReferenceTarget* operatorTarget(void* created) {
    // The void* a descriptor's Create answers holds the address of a DynOP, so it must go back to
    // DynOP* first; the conversion to ReferenceTarget* on return then adjusts the address if the
    // base part lies elsewhere in the object.
    return static_cast<DynOP*>(created);
}
// Runs during static initialisation, so the cast is in place before main. The id must equal what
// DynOP::SuperClassID answers.
[[maybe_unused]] const bool castRegistered = RegisterSuperClassCast(0x200, operatorTarget);

}  // namespace

// Frames per tick, the inverse of the scene's rate: at 160 ticks per frame this is 0.00625, so 480
// ticks make 3 frames.
float FRAMEPERTICKS() {
    return 1.0f / float(GetTicksPerFrame());
}

DynBase::~DynBase() {}
int DynBase::SetInReCalculate(InOutNode*, DYN*) {
    return 0;
}

DynNameBase::~DynNameBase() {}

// INT_MIN marks both times as not calculated, the state InvalidateCalcTimes restores.
DynOP::DynOP() : calcTime{INT_MIN, INT_MIN}, dynTarget(nullptr) {}
DynOP::~DynOP() {}
int DynOP::AutoOnOffInput() {
    return 1;
}
int DynOP::Type() {
    return 0;
}
int DynOP::Version() {
    return 0;
}
int DynOP::NumSubs() {
    return 1;
}
Animatable* DynOP::SubAnim(int) {
    return nullptr;
}
const WCHAR* DynOP::SubAnimName(int) {
    return nullptr;
}
int DynOP::NumRefs() {
    return 1;
}
void DynOP::BeginEditParams(IObjParam*, ULONG, Animatable*) {}
void DynOP::EndEditParams(IObjParam*, ULONG, Animatable*) {}

// A change reported by dynTarget drops the calculated times; other messages and targets are
// accepted without effect. The null test keeps a null target from matching an unset dynTarget.
RefResult DynOP::NotifyRefChanged(const Interval&, RefTargetHandle target, PartID&, RefMessage message, BOOL) {
    if (message == REFMSG_CHANGE && target && target == dynTarget) InvalidateCalcTimes();
    return REF_SUCCEED;
}

IRendParams* GetRightIRendParams() {
    // The panel is opaque to the operators: any stable address serves.
    static char panel;
    // Only the address has meaning: nothing may be read or called through it.
    return reinterpret_cast<IRendParams*>(&panel);
}
int DynOP::NumParamBlocks() {
    return 0;
}
IParamBlock2* DynOP::GetParamBlock(int) {
    return nullptr;
}
IParamBlock2* DynOP::GetParamBlockByID(short) {
    return nullptr;
}
// The super class of particle operators.
SClass_ID DynOP::SuperClassID() {
    return 0x200;
}

void DynOP::InvalidateCalcTimes() {
    calcTime[0] = INT_MIN;
    calcTime[1] = INT_MIN;
}

namespace {

struct Registration {
    int category;
    ClassDesc* desc;
};

// The lock guards all other fields. Their initial values are repeated in resetHost, so change both
// together.
struct HostState {
    std::mutex lock;
    Vec<Registration> registered;
    bool managerPresent = true;
    int version[4] = {6, 7, 0, 0};
};

// Made on first use, so registrations from static initialisers of other files find it whatever
// their order, and not destroyed at exit, so late calls still work.
HostState& host() {
    static HostState* state = create<HostState>();
    return *state;
}

}  // namespace

SubClassManager::~SubClassManager() {}

// Keeps the pointer without owning it, so the descriptor must outlive its entry. Nothing checks
// for duplicates: registering twice gives two entries. Answers 0 when the table cannot grow.
int SubClassManager::RegisterClassDesc(int category, ClassDesc* desc, int) {
    HostState& h = host();
    std::lock_guard<std::mutex> guard(h.lock);
    try {
        h.registered.push_back(Registration{category, desc});
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

int SubClassManager::NumRegistered() const {
    HostState& h = host();
    std::lock_guard<std::mutex> guard(h.lock);
    return int(h.registered.size());
}

// Entries come in registration order. The negative test must precede the conversion to size_t;
// category may be null.
ClassDesc* SubClassManager::Registered(int index, int* category) const {
    HostState& h = host();
    std::lock_guard<std::mutex> guard(h.lock);
    if (index < 0 || size_t(index) >= h.registered.size()) return nullptr;
    if (category) *category = h.registered[size_t(index)].category;
    return h.registered[size_t(index)].desc;
}

// Hiding the manager leaves the registrations alone, since they live in the host state and not in
// this object.
SubClassManager* GetSubClassManager() {
    static SubClassManager manager;
    HostState& h = host();
    std::lock_guard<std::mutex> guard(h.lock);
    return h.managerPresent ? &manager : nullptr;
}

// Null pointers are skipped. One lock spans all four parts, so a concurrent setVersion cannot
// yield a mix of two versions.
void TP_GetTPVersion(int* major, int* minor, int* build, int* revision) {
    HostState& h = host();
    std::lock_guard<std::mutex> guard(h.lock);
    int* out[4] = {major, minor, build, revision};
    for (int i = 0; i < 4; ++i)
        if (out[i]) *out[i] = h.version[i];
}

namespace tpstub {

void setVersion(int major, int minor, int build, int revision) {
    HostState& h = host();
    std::lock_guard<std::mutex> guard(h.lock);
    h.version[0] = major;
    h.version[1] = minor;
    h.version[2] = build;
    h.version[3] = revision;
}

void setSubClassManagerPresent(bool present) {
    HostState& h = host();
    std::lock_guard<std::mutex> guard(h.lock);
    h.managerPresent = present;
}

// Forgets the registered descriptors without deleting them.
void resetHost() {
    HostState& h = host();
    std::lock_guard<std::mutex> guard(h.lock);
    h.registered.clear();
    h.managerPresent = true;
    h.version[0] = 6;
    h.version[1] = 7;
    h.version[2] = h.version[3] = 0;
}

}  // namespace tpstub
