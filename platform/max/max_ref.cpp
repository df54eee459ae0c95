// References, dependents, notifications, host strings and the host heap of
// the host SDK stand-in.
#include "max_internal.h"
#include "platform/max/max_interface_testing.h"
#include "platform/max/max_io.h"

#include <algorithm>
#include <atomic>
#include <mutex>

using namespace maxstub;

namespace {

// Goes up with each successful hostAlloc and down with each non-null hostFree, so it returns to
// its earlier value once the blocks taken in between are freed.
std::atomic<long> g_liveBlocks{0};
// Successful allocations left before one is made to fail; a negative value switches the failure
// off.
std::atomic<long> g_failCountdown{-1};

// Takes one step of the failure countdown, then allocates. With g_failCountdown at 2 the next two
// calls succeed and leave 1 and 0; the third sees 0, stores -1 and returns null, after which
// allocation is normal again.
void* hostAlloc(size_t size) {
    long n = g_failCountdown.load();
    while (n >= 0) {
        // A failed exchange reloads n, so threads racing here take separate steps, and the loop
        // ends if another thread has already brought the count below zero.
        if (g_failCountdown.compare_exchange_weak(n, n - 1)) {
            if (n == 0) return nullptr;
            break;
        }
    }
    // A zero size asks for one byte, because malloc(0) may return null and that would read as out
    // of memory.
    void* p = std::malloc(size ? size : 1);
    if (p) ++g_liveBlocks;
    return p;
}

void hostFree(void* p) {
    if (!p) return;
    --g_liveBlocks;
    std::free(p);
}

}  // namespace

void* MaxHeapOperators::operator new(size_t size) noexcept { return hostAlloc(size); }
void* MaxHeapOperators::operator new[](size_t size) noexcept { return hostAlloc(size); }
void MaxHeapOperators::operator delete(void* block) noexcept { hostFree(block); }
void MaxHeapOperators::operator delete[](void* block) noexcept { hostFree(block); }

namespace maxstub {
long hostHeapLiveBlocks() { return g_liveBlocks.load(); }
void failHostAllocation(long n) { g_failCountdown.store(n); }
}  // namespace maxstub

// Animatable

Animatable::Animatable() : aflag_(0) {}
Animatable::~Animatable() {}
void* Animatable::GetInterface(ULONG) { return nullptr; }
Class_ID Animatable::ClassID() { return Class_ID(0, 0); }
SClass_ID Animatable::SuperClassID() { return 0; }
int Animatable::NumParamBlocks() { return 0; }
IParamBlock2* Animatable::GetParamBlock(int) { return nullptr; }
void Animatable::DeleteThis() { delete this; }

// ReferenceMaker

struct ReferenceMaker::Impl {
    Vec<ReferenceTarget*> held;
};

struct ReferenceTarget::Impl {
    Vec<ReferenceMaker*> dependents;
};

ReferenceMaker::ReferenceMaker() : refs_(create<Impl>()) {}

ReferenceMaker::~ReferenceMaker() {
    if (!refs_) return;
    // The derived slots are gone: leave every target held.
    Vec<ReferenceTarget*> held;
    // Moving the list out and clearing refs_ first means that code reached from DeleteThis below
    // cannot change the list being walked. The list has one entry per referencing slot: a target
    // held in two slots comes up twice, and its count can reach 0 only on the second pass.
    held.swap(refs_->held);
    destroy(refs_);
    refs_ = nullptr;
    for (ReferenceTarget* target : held) {
        target->removeDependent(this);
        if (target->DeletedWhenUnreferenced() && target->NumDependents() == 0) target->DeleteThis();
    }
}

int ReferenceMaker::NumRefs() { return 0; }
IOResult ReferenceMaker::Save(ISave*) { return IO_OK; }
IOResult ReferenceMaker::Load(ILoad*) { return IO_OK; }
ReferenceTarget* ReferenceTarget::Clone(RemapDir&) { return nullptr; }
RefTargetHandle ReferenceMaker::GetReference(int) { return nullptr; }
void ReferenceMaker::SetReference(int, RefTargetHandle) {}

RefResult ReferenceMaker::NotifyRefChanged(const Interval&, RefTargetHandle, PartID&, RefMessage, BOOL) {
    return REF_SUCCEED;
}

bool ReferenceMaker::ReplaceReference(int i, RefTargetHandle target) {
    if (i < 0 || i >= NumRefs() || !refs_) return false;
    ReferenceTarget* old = GetReference(i);
    // Setting the same target again succeeds without touching the lists or sending a message.
    if (old == target) return true;
    if (target) {
        // Both lists are extended before SetReference, so when memory runs out the call returns
        // false with slot i still holding old.
        try {
            refs_->held.push_back(target);
            target->addDependent(this);
        } catch (const std::bad_alloc&) {
            auto it = std::find(refs_->held.begin(), refs_->held.end(), target);
            if (it != refs_->held.end()) refs_->held.erase(it);
            return false;
        }
    }
    SetReference(i, target);
    // The old target is dropped last. If deleting it releases a reference of its own to the new
    // target, that target already counts this maker as a dependent and is not deleted with it.
    if (old) {
        auto it = std::find(refs_->held.begin(), refs_->held.end(), old);
        // Removes a single entry, since other slots of this maker may still hold old.
        if (it != refs_->held.end()) refs_->held.erase(it);
        old->removeDependent(this);
        old->NotifyDependents(FOREVER, PART_ALL, REFMSG_REF_DELETED, FALSE);
        if (old->DeletedWhenUnreferenced() && old->NumDependents() == 0) old->DeleteThis();
    }
    return true;
}

// Clears slots through ReplaceReference, so the lists, messages and deletions are handled as for a
// single slot.
void ReferenceMaker::DeleteAllRefs() {
    for (int i = NumRefs() - 1; i >= 0; --i) ReplaceReference(i, nullptr);
}

// ReferenceTarget

ReferenceTarget::ReferenceTarget() : impl_(create<Impl>()) {}

// The notification finds an empty list when a derived destructor has already sent it.
// ~ReferenceMaker runs after this body; impl_ is null by then, so a late removeDependent or
// NumDependents returns early.
ReferenceTarget::~ReferenceTarget() {
    NotifyTargetDeleted();
    destroy(impl_);
    impl_ = nullptr;
}

// Adds an entry even if the maker is already listed, one per referencing slot. A missing impl_ is
// thrown as bad_alloc so that ReplaceReference handles it like a failed push_back.
void ReferenceTarget::addDependent(ReferenceMaker* maker) {
    if (!impl_) throw std::bad_alloc();
    impl_->dependents.push_back(maker);
}

void ReferenceTarget::removeDependent(ReferenceMaker* maker) {
    if (!impl_) return;
    auto& d = impl_->dependents;
    auto it = std::find(d.begin(), d.end(), maker);
    if (it != d.end()) d.erase(it);
}

// Counts distinct makers: an entry counts if no earlier one equals it, so the list A, B, A gives
// 2.
int ReferenceTarget::NumDependents() const {
    if (!impl_) return 0;
    int n = 0;
    const auto& d = impl_->dependents;
    for (size_t i = 0; i < d.size(); ++i)
        if (std::find(d.begin(), d.begin() + long(i), d[i]) == d.begin() + long(i)) ++n;
    return n;
}

// Indexes the distinct makers in order of first entry, not the raw list. A negative i skips the
// loop and gives null, as does one past the end.
ReferenceMaker* ReferenceTarget::GetDependent(int i) const {
    DependentIterator it(const_cast<ReferenceTarget*>(this));
    ReferenceMaker* maker = nullptr;
    for (int k = 0; k <= i; ++k)
        if (!(maker = it.Next())) return nullptr;
    return maker;
}

void ReferenceTarget::NotifyTargetDeleted() {
    if (!impl_) return;
    // Takes the front entry afresh on each pass, because the calls below may change the list.
    while (!impl_->dependents.empty()) {
        ReferenceMaker* maker = impl_->dependents.front();
        // Writes the slots directly: ReplaceReference would send REFMSG_REF_DELETED and could call
        // DeleteThis on a target already being destroyed.
        for (int i = 0; i < maker->NumRefs(); ++i)
            if (maker->GetReference(i) == this) maker->SetReference(i, nullptr);
        // Without this, ~ReferenceMaker would later call removeDependent on the destroyed target.
        if (maker->refs_) {
            auto& held = maker->refs_->held;
            held.erase(std::remove(held.begin(), held.end(), this), held.end());
        }
        // The maker's entries leave the list before it is told, so the loop moves on and does not
        // touch the maker again if it is deleted.
        auto& d = impl_->dependents;
        d.erase(std::remove(d.begin(), d.end(), maker), d.end());
        PartID part = PART_ALL;
        if (maker->NotifyRefChanged(FOREVER, this, part, REFMSG_TARGET_DELETED, TRUE) == REF_AUTO_DELETE)
            maker->DeleteThis();
    }
}

RefResult ReferenceTarget::NotifyDependents(const Interval& changeInt, PartID part, RefMessage message,
                                            BOOL propagate) {
    thread_local int depth = 0;
    // Counts nested calls on this thread: 33 levels run and a deeper one returns at once, which
    // ends the recursion when references form a cycle.
    if (depth > 32) return REF_SUCCEED;
    ++depth;
    DependentIterator it(this);
    while (ReferenceMaker* maker = it.Next()) {
        // NotifyRefChanged takes the part by reference; a fresh copy keeps one dependent's change
        // from reaching the next.
        PartID p = part;
        RefResult r = maker->NotifyRefChanged(changeInt, this, p, message, propagate);
        if (propagate && r == REF_SUCCEED && maker->IsRefTarget())
            static_cast<ReferenceTarget*>(maker)->NotifyDependents(changeInt, part, message, propagate);
    }
    --depth;
    return REF_SUCCEED;
}

// DependentIterator

DependentIterator::DependentIterator(ReferenceTarget* target) : items_(nullptr), count_(0), next_(0) {
    if (!target || !target->impl_) return;
    const auto& d = target->impl_->dependents;
    if (d.empty()) return;
    // Sized for the raw list, though repeated makers are stored once. If this fails, count_ stays
    // 0 and the walk is empty.
    items_ = static_cast<ReferenceMaker**>(std::malloc(d.size() * sizeof(ReferenceMaker*)));
    if (!items_) return;
    for (ReferenceMaker* maker : d)
        if (std::find(items_, items_ + count_, maker) == items_ + count_) items_[count_++] = maker;
}

DependentIterator::~DependentIterator() { std::free(items_); }

ReferenceMaker* DependentIterator::Next() { return next_ < count_ ? items_[next_++] : nullptr; }

// Notifications

namespace {

struct Registration {
    NOTIFYPROC proc;
    void* param;
    int code;
};

// Built in malloc memory and not destroyed, so it can still be locked while other static objects
// are being torn down.
std::mutex& notifyLock() {
    static std::mutex* m = new (std::malloc(sizeof(std::mutex))) std::mutex;
    return *m;
}

Vec<Registration>& registrations() {
    static auto* table = new (std::malloc(sizeof(Vec<Registration>))) Vec<Registration>;
    return *table;
}

}  // namespace

// The triple of proc, param and code identifies a registration; repeating it returns true without
// a second entry, so one UnRegisterNotification undoes it.
bool RegisterNotification(NOTIFYPROC proc, void* param, int code) {
    if (!proc) return false;
    std::lock_guard<std::mutex> lock(notifyLock());
    for (const Registration& r : registrations())
        if (r.proc == proc && r.param == param && r.code == code) return true;
    try {
        registrations().push_back(Registration{proc, param, code});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool UnRegisterNotification(NOTIFYPROC proc, void* param, int code) {
    std::lock_guard<std::mutex> lock(notifyLock());
    auto& table = registrations();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].proc == proc && table[i].param == param && table[i].code == code) {
            table.erase(table.begin() + long(i));
            return true;
        }
    return false;
}

// Copies the matching registrations under the lock and calls them after releasing it. A callback
// may therefore register or unregister without deadlocking on the mutex; such a change takes
// effect from the next broadcast.
void BroadcastNotification(int code, void* callParam) {
    Vec<Registration> calls;
    {
        std::lock_guard<std::mutex> lock(notifyLock());
        try {
            for (const Registration& r : registrations())
                if (r.code == code) calls.push_back(r);
        } catch (const std::bad_alloc&) {
        }
    }
    for (const Registration& r : calls) {
        // Built anew for each callback, so one that alters it does not affect the next.
        NotifyInfo info{code, callParam};
        r.proc(r.param, &info);
    }
}

namespace maxstub {
int notificationCount(int code) {
    std::lock_guard<std::mutex> lock(notifyLock());
    int n = 0;
    for (const Registration& r : registrations())
        if (r.code == code) ++n;
    return n;
}
}  // namespace maxstub

// MSTR

MSTR::MSTR() : text_(nullptr), length_(0) {}

MSTR::MSTR(const WCHAR* text) : text_(nullptr), length_(0) { *this = text; }

MSTR::MSTR(const MSTR& o) : text_(nullptr), length_(0) { assign(o.text_, o.length_); }

MSTR& MSTR::operator=(const MSTR& o) {
    if (this != &o) assign(o.text_, o.length_);
    return *this;
}

MSTR& MSTR::operator=(const WCHAR* text) {
    int n = 0;
    while (text && text[n]) ++n;
    assign(text, n);
    return *this;
}

MSTR::~MSTR() { std::free(text_); }

// Copies before freeing, so text may point into this string's own buffer, and a failed allocation
// leaves the old value in place. Length 0 stores null, which data() turns into an empty string.
// The memory comes straight from malloc, outside the count and countdown of hostAlloc.
bool MSTR::assign(const WCHAR* text, int length) {
    WCHAR* copy = nullptr;
    if (length > 0) {
        copy = static_cast<WCHAR*>(std::malloc((size_t(length) + 1) * sizeof(WCHAR)));
        if (!copy) return false;
        std::memcpy(copy, text, size_t(length) * sizeof(WCHAR));
        copy[length] = 0;
    }
    std::free(text_);
    text_ = copy;
    length_ = copy ? length : 0;
    return true;
}

MSTR& MSTR::operator+=(const WCHAR* text) {
    int n = 0;
    while (text && text[n]) ++n;
    if (!n) return *this;
    // The old text is freed after both parts are copied, so appending a string to itself works. On
    // failure the string stays as it was.
    WCHAR* joined = static_cast<WCHAR*>(std::malloc((size_t(length_) + size_t(n) + 1) * sizeof(WCHAR)));
    if (!joined) return *this;
    if (length_) std::memcpy(joined, text_, size_t(length_) * sizeof(WCHAR));
    std::memcpy(joined + length_, text, size_t(n) * sizeof(WCHAR));
    joined[length_ + n] = 0;
    std::free(text_);
    text_ = joined;
    length_ += n;
    return *this;
}

// Stops at the first difference or at the end of a, then compares the units there: "ab" against
// "abc" compares the terminator with 'c' and gives false. Null text equals the empty string.
bool MSTR::operator==(const WCHAR* text) const {
    const WCHAR* a = data();
    const WCHAR* b = text ? text : u"";
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
