// Host SDK subset: scene objects and references. An Animatable answers
// interfaces by id and has class ids and parameter blocks; a ReferenceMaker
// holds numbered references to ReferenceTargets; a target knows its
// dependents (the makers that reference it) and tells them of changes with
// reference messages. Scene objects live in the host heap (MaxHeapOperators).
#pragma once

#include "platform/max/max_types.h"

#include <cstddef>

class IParamBlock2;
class ReferenceTarget;
class ISave;
class ILoad;
class RemapDir;
typedef int IOResult;
typedef ReferenceTarget* RefTargetHandle;
typedef ReferenceTarget* RefMakerHandle_;

// The host heap: every scene object is allocated here. Allocation never
// throws; a failed one gives null (the object is not constructed).
class MAXSTUB_API MaxHeapOperators {
public:
    static void* operator new(size_t size) noexcept;
    static void* operator new[](size_t size) noexcept;
    static void operator delete(void* block) noexcept;
    static void operator delete[](void* block) noexcept;
    static void* operator new(size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}
};

// Reference messages and results of NotifyRefChanged.
typedef unsigned int RefMessage;
typedef ULONG_PTR PartID;  // wide enough for a pointer (some messages pass one)
typedef int RefResult;
const RefMessage REFMSG_TARGET_DELETED = 32;   // the target is being deleted
const RefMessage REFMSG_CHANGE = 80;           // the target changed
const RefMessage REFMSG_REF_DELETED = 259;     // a reference to the target was removed
const PartID PART_ALL = 0xFFFFFFFF;
const RefResult REF_FAIL = 0;
const RefResult REF_SUCCEED = 1;
const RefResult REF_STOP = 3;                  // handled; do not pass it on
const RefResult REF_AUTO_DELETE = 5;           // delete me (answer to REFMSG_TARGET_DELETED)

// Animatable flag: a modifier with this flag is disabled.
const DWORD A_MOD_DISABLED = 0x20;

class MAXSTUB_API Animatable : public MaxHeapOperators {
public:
    Animatable();
    virtual ~Animatable();
    Animatable(const Animatable&) = delete;
    Animatable& operator=(const Animatable&) = delete;

    // An interface of this object by id; null by default.
    virtual void* GetInterface(ULONG id);
    virtual Class_ID ClassID();
    virtual SClass_ID SuperClassID();
    virtual int NumParamBlocks();
    virtual IParamBlock2* GetParamBlock(int index);
    // Deletes the object (the host's way; delete through the host heap).
    virtual void DeleteThis();

    void SetAFlag(DWORD mask) { aflag_ |= mask; }
    void ClearAFlag(DWORD mask) { aflag_ &= ~mask; }
    bool TestAFlag(DWORD mask) const { return (aflag_ & mask) != 0; }

private:
    DWORD aflag_;
};

class MAXSTUB_API ReferenceMaker : public Animatable {
public:
    ReferenceMaker();
    // Drops every reference it holds.
    ~ReferenceMaker() override;

    // References by index; the base has none. Derived classes keep their
    // targets and implement the three together.
    virtual int NumRefs();
    virtual RefTargetHandle GetReference(int i);
    virtual bool IsRefTarget() { return false; }

    // Makes target reference i, keeping the dependent lists right; the old
    // target hears REFMSG_REF_DELETED through its dependents, and is deleted
    // when DeletedWhenUnreferenced and no dependent is left. False for an
    // index outside NumRefs or when memory runs out.
    bool ReplaceReference(int i, RefTargetHandle target);
    bool DeleteReference(int i) { return ReplaceReference(i, nullptr); }
    void DeleteAllRefs();

    // A message from target. The base answers REF_SUCCEED.
    virtual RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle target, PartID& part,
                                       RefMessage message, BOOL propagate);

    // The object's own scene-file chunks (its references are saved by the
    // scene). The base writes and reads nothing.
    virtual IOResult Save(ISave* isave);
    virtual IOResult Load(ILoad* iload);

protected:
    // Stores a target in slot i; called by ReplaceReference only.
    virtual void SetReference(int i, RefTargetHandle target);

private:
    friend class ReferenceTarget;
    struct Impl;
    Impl* refs_;  // the targets held, for the destructor
};

class MAXSTUB_API ReferenceTarget : public ReferenceMaker {
public:
    ReferenceTarget();
    // Tells its dependents that it goes (NotifyTargetDeleted), then drops
    // its own references.
    ~ReferenceTarget() override;

    bool IsRefTarget() override { return true; }
    // A copy of the target, its clone recorded in remap (BaseClone); null by
    // default and when memory runs out.
    virtual ReferenceTarget* Clone(RemapDir& remap);
    // Whether the target is deleted when its last dependent drops it (as
    // objects, modifiers and controllers are); false by default.
    virtual bool DeletedWhenUnreferenced() { return false; }

    // Sends a message to every dependent; a dependent target that answers
    // REF_SUCCEED passes it on to its own dependents when propagate is set.
    RefResult NotifyDependents(const Interval& changeInt, PartID part, RefMessage message, BOOL propagate = TRUE);

    int NumDependents() const;
    ReferenceMaker* GetDependent(int i) const;

protected:
    // Removes every dependent's reference to this target, sending each
    // REFMSG_TARGET_DELETED; dependents that answer REF_AUTO_DELETE are
    // deleted. Derived destructors call it first, while they are whole.
    void NotifyTargetDeleted();

private:
    friend class ReferenceMaker;
    friend class DependentIterator;
    void addDependent(ReferenceMaker* maker);
    void removeDependent(ReferenceMaker* maker);
    struct Impl;
    Impl* impl_;
};

// Walks the dependents of a target as they are at construction time.
class MAXSTUB_API DependentIterator {
public:
    explicit DependentIterator(ReferenceTarget* target);
    ~DependentIterator();
    DependentIterator(const DependentIterator&) = delete;
    DependentIterator& operator=(const DependentIterator&) = delete;
    // The next dependent, or null at the end.
    ReferenceMaker* Next();
    void Reset() { next_ = 0; }

private:
    ReferenceMaker** items_;
    int count_;
    int next_;
};

// Host notifications: a callback registered for a code gets every broadcast
// of that code with the broadcaster's parameter.
struct NotifyInfo {
    int intcode;
    void* callParam;
};
typedef void (*NOTIFYPROC)(void* param, NotifyInfo* info);
// A scene object changed; callParam is the object (a ReferenceTarget).
const int NOTIFY_SCENE_OBJECT_CHANGED = 0x44;

// False when memory runs out. The same proc and param twice count once.
MAXSTUB_API bool RegisterNotification(NOTIFYPROC proc, void* param, int code);
MAXSTUB_API bool UnRegisterNotification(NOTIFYPROC proc, void* param, int code);
MAXSTUB_API void BroadcastNotification(int code, void* callParam);

// A wide host string (MSTR) on the host heap.
class MAXSTUB_API MSTR {
public:
    MSTR();
    MSTR(const WCHAR* text);
    MSTR(const MSTR& o);
    MSTR& operator=(const MSTR& o);
    MSTR& operator=(const WCHAR* text);
    ~MSTR();
    const WCHAR* data() const { return text_ ? text_ : u""; }
    operator const WCHAR*() const { return data(); }
    int Length() const { return length_; }
    bool isNull() const { return length_ == 0; }
    MSTR& operator+=(const WCHAR* text);
    bool operator==(const WCHAR* text) const;

private:
    bool assign(const WCHAR* text, int length);
    WCHAR* text_;
    int length_;
};
