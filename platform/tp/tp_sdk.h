// Particle system SDK subset: operator bases, ports, particle access, the
// evaluation context and the random generator. Implemented by the shared
// library tpsdk (one copy per process), as the particle system's own module is.
#pragma once

#include "platform/max/max_sdk.h"
#include "platform/max/max_tp_ui.h"

#include <climits>
#include <cstdint>

#define TPSDK_API __attribute__((visibility("default")))

class DynOP;
class DYN;
class InOutNode;
class MasterSystem;

// Data types of ports.
enum TPDataType {
    TP_TYPE_PARTICLE = 1,
    TP_TYPE_POSITION = 2,
    TP_TYPE_VECTOR = 3,
    TP_TYPE_COLOR = 20,
    TP_TYPE_ONOFF = 23,
    TP_TYPE_FLOAT = 25,
    TP_TYPE_INT = 27,
};

// Notifications of EnumDyn the operators of this system react to.
const int TP_NOTIFY_FRAME_START = 1004;
const int TP_NOTIFY_RESET = 1007;
const int TP_NOTIFY_INVALIDATE = 1013;
const int TP_NOTIFY_GROUP_DELETE = 1;     // data begins with the group going
const int TP_NOTIFY_LIST_GROUPS = 4;      // data: Tab<PGroup*>* to fill with every group
const int TP_NOTIFY_REFRESH = 5;          // the edited operator refreshes its rollout
const int TP_NOTIFY_DEFAULT_GROUP = 20;   // data: a PGroup* for operators without one
const int TP_NOTIFY_USED_GROUPS = 1042;   // data: Tab<PGroup*>* to append used groups to
const int TP_NOTIFY_GROUP_CHANGED = 1054; // data: TP_GroupChange*

// Data of TP_NOTIFY_FRAME_START: the evaluation context is the third pointer.
struct TP_FrameStartInfo {
    void* reserved[2];
    DYN* dyn;
};
// Data of TP_NOTIFY_GROUP_CHANGED.
class PGroup;
struct TP_GroupChange {
    PGroup* oldGroup;
    PGroup* newGroup;
};

// Frames per tick of the scene: 1 / ticks per frame.
TPSDK_API float FRAMEPERTICKS();

// A particle group: a name and an optional parent group.
class TPSDK_API PGroup {
public:
    explicit PGroup(const WCHAR* name, PGroup* parent = nullptr, int index = 0);
    ~PGroup();
    PGroup(const PGroup&) = delete;
    PGroup& operator=(const PGroup&) = delete;

    const WCHAR* GetName() const { return name_; }
    int Index() const { return index_; }
    // True when this group is `other` or lies below it.
    bool IsSubGroup(const PGroup* other) const;

private:
    WCHAR* name_;
    PGroup* parent_;
    int index_;
};

// The particles of one particle system, addressed by id. Ids of dead
// particles are never reused. An id that names no particle reads zeros (and
// the identity alignment) and ignores writes.
class TPSDK_API MasterSystem {
public:
    MasterSystem();
    ~MasterSystem();
    MasterSystem(const MasterSystem&) = delete;
    MasterSystem& operator=(const MasterSystem&) = delete;

    // A new living particle at the origin, at rest, mass 1, size 1, identity
    // alignment, no group; its id, or -1 when memory runs out.
    int CreateParticle();
    // Ids ever created (living or dead).
    int NumIds() const;
    // Living particles.
    int NumAlive() const;
    bool Alive(int id) const;
    // The particle dies; it stays readable until the system is cleared.
    void Die(int id);
    // Forgets every particle; ids start from 0 again.
    void Clear();

    Point3 Position(int id) const;
    void SetPosition(int id, const Point3& p);
    Point3 Velocity(int id) const;  // world units per tick
    void SetVelocity(int id, const Point3& v);
    float Mass(int id) const;
    void SetMass(int id, float m);
    float Size(int id) const;
    void SetSize(int id, float s);
    TimeValue Life(int id) const;  // ticks
    void SetLife(int id, TimeValue ticks);
    Matrix3 Alignment(int id) const;
    void SetAlignment(int id, const Matrix3& m);
    PGroup* Group(int id) const;
    void SetGroup(int id, PGroup* group);

private:
    struct Impl;
    Impl* impl_;
};

// The calculate list of the particle host; closed, operated through its
// virtual table.
class TPSDK_API TP_CalculateList {
public:
    virtual ~TP_CalculateList();
    virtual void Reserved1();
    virtual void Reserved2();
    virtual void Clear(InOutNode* node);
    virtual void Recalculate(DYN* dyn);
    virtual void Finish();
    virtual void DeleteThis();
};

TPSDK_API TP_CalculateList* TP_CreateCalculateList();

// The evaluation context handed to every operator.
class TPSDK_API DYN {
public:
    DYN();

    TimeValue elapsed;  // ticks since the particle system started
    TimeValue time;     // the current time in ticks
    TimeValue step;     // ticks of one evaluation step
    MasterSystem* ms;   // the particles
    InOutNode* node;    // the node being evaluated
    TP_CalculateList* clist;

    // count new particles; their ids go to ids[0 .. count - 1]. False (no
    // particle made) when ids is null for a positive count or memory runs out.
    bool CreateParticles(int count, int* ids);
};

// The ports of one operator instance inside a particle network. Inputs read
// what is wired to them; outputs tell whether anything reads them.
class TPSDK_API InOutNode {
public:
    explicit InOutNode(DynOP* op);
    ~InOutNode();
    InOutNode(const InOutNode&) = delete;
    InOutNode& operator=(const InOutNode&) = delete;

    DynOP* Op() const { return op_; }

    // Declares the next port; its index, or -1 when memory runs out.
    int AddInput(int type, int flags, int reserved = 0);
    int AddOutput(int type, int flags, int reserved = 0);
    int NumInputs() const;
    int NumOutputs() const;
    int InputType(int index) const;
    int OutputType(int index) const;
    int InputFlags(int index) const;
    int OutputFlags(int index) const;

    // Whether anything is wired to input or output `index`.
    bool InputConect(int index) const;
    bool OutputConect(int index) const;
    // Reads input `index` into out (the port type's value: int for
    // particle, on/off and integer, float, Point3 for position and vector,
    // Color for colour). 0 when nothing is wired or the source gives no value.
    int GetInValue(int index, void* out, DYN* dyn);
    // Asks the host to evaluate again the nodes wired behind output `index`
    // (-1: all outputs) for the value being announced.
    void SetOutReCalculate(int index, DYN* dyn);

    // Wiring, done by the particle network.
    enum class Source { None, Constant, Particle, ParticlePosition, Output, Unreadable };
    struct Wire {
        Source source = Source::None;
        int type = 0;
        unsigned char value[16] = {};
        InOutNode* from = nullptr;
        int output = 0;
    };
    bool Connect(int input, const Wire& wire);
    void Disconnect(int input);
    void MarkOutputWired(int output, bool wired);
    // True when an input takes the particle being evaluated (or its
    // position), directly or through the outputs it reads.
    bool particleDriven(int depth = 0) const;
    // Read by particle sources: the particle being evaluated.
    int currentParticle = -1;
    // Calls of SetOutReCalculate since the last reset.
    int recalculateCalls = 0;

private:
    struct Impl;
    Impl* impl_;
    DynOP* op_;
};

// The host side of every dynamic node: its notifications and evaluation.
class TPSDK_API DynBase {
public:
    virtual ~DynBase();
    // Declares the ports of the node.
    virtual void InitInOutputs(InOutNode* node) = 0;
    // Name of input (input true) or output `index`; null for other indices.
    virtual const WCHAR* GetInOutputName(InOutNode* node, int index, bool input) = 0;
    // Reacts to a notification of the particle host; result 0.
    virtual int EnumDyn(INode* node, int notification, void* data) = 0;
    // type < 0: evaluate; type >= 0: write output `type` into out. 1 when
    // the call was handled.
    virtual int Calculate(int type, void* out, InOutNode* node, DYN* dyn) = 0;
    virtual int SetInReCalculate(InOutNode* node, DYN* dyn);
};

class TPSDK_API DynNameBase {
public:
    virtual ~DynNameBase();
    virtual const WCHAR* GetName() = 0;
};

// An operator node. The host adds the automatic inputs ("On" when
// AutoOnOffInput, then "Time") before the operator's own.
class TPSDK_API DynOP : public DynBase, public DynNameBase, public ReferenceTarget {
public:
    DynOP();
    ~DynOP() override;

    // Nonzero: the host adds the automatic On input as input 0.
    virtual int AutoOnOffInput();
    virtual int Type();
    virtual int Version();
    SClass_ID SuperClassID() override;
    // Sub-anims and references: one each (the parameter block).
    virtual int NumSubs();
    virtual Animatable* SubAnim(int i);
    virtual const WCHAR* SubAnimName(int i);
    int NumRefs() override;
    // The host's parameter-block queries: no block.
    int NumParamBlocks() override;
    IParamBlock2* GetParamBlock(int index) override;
    virtual IParamBlock2* GetParamBlockByID(short id);
    // Rollouts while the operator is edited.
    virtual void BeginEditParams(IObjParam* ip, ULONG flags, Animatable* prev);
    virtual void EndEditParams(IObjParam* ip, ULONG flags, Animatable* next);
    // On REFMSG_CHANGE from dynTarget the cached evaluation times reset.
    RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle target, PartID& part, RefMessage message,
                               BOOL propagate) override;

    // Resets the two cached evaluation times.
    void InvalidateCalcTimes();
    TimeValue calcTime[2];
    // The particle-system object the operator belongs to (set by the host).
    ReferenceTarget* dynTarget;
};

// The particle-system object: the groups and the operators of one system.
// It references its operators, and answers their dependents query.
const RefMessage TP_REFMSG_QUERY_SYSTEM = 0x10800;
class TP_ParticleSystem;
// The part argument of TP_REFMSG_QUERY_SYSTEM points at this record; the
// system stores itself in `system`.
struct TP_SystemQuery {
    void* reserved;
    TP_ParticleSystem* system;
};

class TPSDK_API TP_ParticleSystem : public ReferenceTarget {
public:
    TP_ParticleSystem();
    ~TP_ParticleSystem() override;

    // The system's groups (not owned); false when memory runs out.
    bool AddGroup(PGroup* group);
    void RemoveGroup(PGroup* group);
    // Makes op one of the system's operators (a reference); false when
    // memory runs out.
    bool AddOperator(DynOP* op);
    // Notification 4 (data: Tab<PGroup*>*) appends every group; result 0.
    virtual int EnumDyn(INode* node, int notification, void* data);

    int NumRefs() override;
    RefTargetHandle GetReference(int i) override;
    RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle target, PartID& part, RefMessage message,
                               BOOL propagate) override;

protected:
    void SetReference(int i, RefTargetHandle target) override;

private:
    struct Impl;
    Impl* impl_;
};

// The render panel the operators' rollouts go to.
TPSDK_API IRendParams* GetRightIRendParams();

// Registration of class descriptors with the particle host.
// Registration of class descriptors with the particle host.
class TPSDK_API SubClassManager {
public:
    virtual ~SubClassManager();
    // First slot: registers a descriptor under a category; 1 when taken.
    virtual int RegisterClassDesc(int category, ClassDesc* desc, int flags);
    virtual int NumRegistered() const;
    virtual ClassDesc* Registered(int index, int* category) const;
};

// The host's sub-class manager, or null while the particle host is not up.
TPSDK_API SubClassManager* GetSubClassManager();

// The version of the particle host: major, minor and two further numbers.
TPSDK_API void TP_GetTPVersion(int* major, int* minor, int* build, int* revision);

// A 48-bit linear congruential generator (x' = 0x5DEECE66D x + 11 mod 2^48).
// Scripted mode answers drand48 from a list instead, then from the generator.
class TPSDK_API TP_Random48 {
public:
    TP_Random48();
    ~TP_Random48();
    TP_Random48(const TP_Random48&) = delete;
    TP_Random48& operator=(const TP_Random48&) = delete;

    void srand48(long seed);
    // A number in [0, 1).
    float drand48();

    // Test hook: the next draws answer these values, in order.
    void script(const float* values, int count);
    // Seeds seen by srand48 and draws taken, since construction.
    long lastSeed() const { return lastSeed_; }
    int seedCalls() const { return seedCalls_; }
    long long draws() const { return draws_; }

private:
    uint64_t state_;
    float* script_;
    int scriptCount_;
    int scriptNext_;
    long lastSeed_;
    int seedCalls_;
    long long draws_;
};
