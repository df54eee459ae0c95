// Memory accounting of the renderer core: per-thread state (initialisation,
// current memory-data record and tag, default-allocations switch) and the
// global tracker, which keeps the tag values handed to it by reference.
//
// Its own bookkeeping lives on the C heap, so that callers' allocation
// counters see only their own blocks.
#include "kelto_memory.h"
#include "kelto_memory_testing.h"
#include "kelto_tagmap_layout.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <vector>

namespace {

// Keeps memory bookkeeping at two levels: a thread-local state with the current record, tag and
// switch, and one process-wide tracker with the registered providers and the tag values by key.
// The valloc functions change the calling thread's state and count wrong call orders instead of
// refusing them. Tag maps handed to the tracker give it a reference of its own to each value,
// dropped when the value is replaced or the tags are forgotten. The kelto_test functions read,
// preset or reset all this. The containers here allocate through this malloc wrapper.
template <class T>
struct CHeapAllocator {
    using value_type = T;
    CHeapAllocator() = default;
    // The map and the set need this conversion, because they allocate their own node type instead
    // of T.
    template <class U>
    CHeapAllocator(const CHeapAllocator<U>&) {}
    T* allocate(size_t n) {
        void* p = std::malloc(n * sizeof(T));
        if (!p) std::abort();  // the stand-in's own bookkeeping; tiny
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { std::free(p); }
    // The allocator has no state, so any copy can free what another one allocated.
    template <class U>
    bool operator==(const CHeapAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const CHeapAllocator<U>&) const { return false; }
};

struct ThreadState {
    int initCount = 0;
    int terminateCount = 0;
    bool initialised = false;
    void* record = nullptr;
    void* tag = nullptr;
    // What vallocGetTag copies while no tag pointer is set; zero until setThreadTag fills it.
    uint8_t ownTag[16] = {};
    int defaultAllocations = 1;
    int switchSets = 0;
};

thread_local ThreadState t_state;

std::atomic<int64_t> g_inits{0};
std::atomic<int64_t> g_terminates{0};
// Counts a record set on a thread that is not initialised, and a terminate call on such a thread
// or with a record still set.
std::atomic<int64_t> g_misuse{0};
std::atomic<bool> g_trackerNull{false};

// Same rule as the callers' release: the last reference releases the data,
// then the value itself; never below zero.
void dropReference(KUtils::TagValue* value) {
    if (!value || value->refCount <= 0) return;
    // A count of 2 drops to 1 and stops here; a count of 1 reaches 0 and goes on to the release.
    if (--value->refCount != 0) return;
    void (*release)(void*) = value->release;
    // The data must go first: the value's fields are still written afterwards, and release(value)
    // may free them.
    if (release) release(value->data);
    value->data = nullptr;
    value->refCount = 0;
    if (release) release(value);
}

// One mutex guards all fields, and each method takes it itself. It is not recursive, so no method
// may call another while holding it.
class GlobalTracker final : public KUtils::MemoryTracker {
public:
    int getProviderCount() override {
        std::lock_guard<std::mutex> hold(lock);
        return int(providers.size());
    }

    int getTagCount() override {
        std::lock_guard<std::mutex> hold(lock);
        return int(tags.size());
    }

    void registerProvider(void* provider) override {
        if (!provider) return;
        std::lock_guard<std::mutex> hold(lock);
        ++registerCalls;
        // A provider registered twice is stored once, so a single unregister removes it; the
        // repeat is just counted.
        for (void* p : providers)
            if (p == provider) {
                ++duplicateRegisters;
                return;
            }
        providers.push_back(provider);
    }

    void unregisterProvider(void* provider) override {
        if (!provider) return;
        std::lock_guard<std::mutex> hold(lock);
        ++unregisterCalls;
        for (size_t i = 0; i < providers.size(); ++i)
            if (providers[i] == provider) {
                providers.erase(providers.begin() + long(i));
                return;
            }
        ++unknownUnregisters;
    }

    void takeTagData(KUtils::TagMap* map) override {
        if (!map) return;
        // TagMap adds no fields to its header.
        const auto* header = reinterpret_cast<const KUtils::TagMapLayout*>(map);
        std::lock_guard<std::mutex> hold(lock);
        // Counted before the slots are looked at, so a map without slots counts as a call too.
        ++takeCalls;
        if (!header->slots) return;
        for (uint32_t i = 0; i < header->capacity; ++i) {
            const KUtils::TagMapSlot& slot = header->slots[i];
            if (slot.empty) continue;
            // Slots are packed: copy the fields out before binding references.
            const uint64_t key = slot.key;
            KUtils::TagValue* incoming = slot.value;
            auto found = tags.find(key);
            if (found == tags.end()) {
                // A null value is stored as well, so its key counts in getTagCount.
                tags.emplace(key, incoming);
                if (incoming) ++incoming->refCount;
                continue;
            }
            // The tracker already holds its reference to this value. Dropping it first could take
            // the count from 1 to 0 and release the very value about to be stored.
            if (found->second == incoming) continue;
            // The release function runs with the tracker's lock held, so it must not call back
            // into the tracker.
            dropReference(found->second);
            if (incoming) ++incoming->refCount;
            found->second = incoming;
        }
    }

    void forgetTags() {
        std::lock_guard<std::mutex> hold(lock);
        for (auto& entry : tags) dropReference(entry.second);
        tags.clear();
    }

    void reset() {
        // Has to come before the lock below, since forgetTags locks the same mutex.
        forgetTags();
        std::lock_guard<std::mutex> hold(lock);
        providers.clear();
        registerCalls = unregisterCalls = unknownUnregisters = duplicateRegisters = takeCalls = 0;
    }

    kelto_test::TrackerState state() {
        std::lock_guard<std::mutex> hold(lock);
        kelto_test::TrackerState out;
        out.providers.assign(providers.begin(), providers.end());
        out.registerCalls = registerCalls;
        out.unregisterCalls = unregisterCalls;
        out.unknownUnregisters = unknownUnregisters;
        out.duplicateRegisters = duplicateRegisters;
        out.takeCalls = takeCalls;
        // The snapshot raises no reference count, so its value pointers hold good just as long as
        // something else keeps the values alive.
        for (const auto& entry : tags) out.tags.push_back(kelto_test::HeldTag{entry.first, entry.second});
        return out;
    }

private:
    std::mutex lock;
    std::vector<void*, CHeapAllocator<void*>> providers;
    std::map<uint64_t, KUtils::TagValue*, std::less<uint64_t>,
             CHeapAllocator<std::pair<const uint64_t, KUtils::TagValue*>>>
        tags;
    int64_t registerCalls = 0;
    int64_t unregisterCalls = 0;
    int64_t unknownUnregisters = 0;
    int64_t duplicateRegisters = 0;
    int64_t takeCalls = 0;
};

// Lives for the whole process and is never destroyed: callers may still hand
// it maps from their own static destructors.
GlobalTracker& tracker() {
    alignas(GlobalTracker) static unsigned char storage[sizeof(GlobalTracker)];
    // The language runs this initialiser once even when several threads arrive together, so they
    // all get the same tracker.
    static GlobalTracker* instance = new (storage) GlobalTracker();
    return *instance;
}

// Values made by newTagValue, so that their release function can tell the
// value from its data.
std::mutex g_valuesLock;
std::set<void*, std::less<void*>, CHeapAllocator<void*>>& liveValues() {
    alignas(std::set<void*, std::less<void*>, CHeapAllocator<void*>>) static unsigned char
        storage[sizeof(std::set<void*, std::less<void*>, CHeapAllocator<void*>>)];
    static auto* instance = new (storage) std::set<void*, std::less<void*>, CHeapAllocator<void*>>();
    return *instance;
}
std::atomic<int64_t> g_dataReleases{0};
std::atomic<int64_t> g_valueReleases{0};

// dropReference calls this twice for a value, first with its data and then with the value itself;
// membership in the live set tells them apart. The address leaves the set before the memory is
// freed, so a later block at that address is not taken for a value. The data is passed to vfree
// too, so it must come from the matching allocator. A null pointer counts as a data release.
void testValueRelease(void* p) {
    bool isValue;
    {
        std::lock_guard<std::mutex> hold(g_valuesLock);
        isValue = p && liveValues().erase(p) != 0;
    }
    if (isValue) {
        g_valueReleases.fetch_add(1);
    } else {
        g_dataReleases.fetch_add(1);
    }
    vfree(p);
}

}  // namespace

namespace KUtils {

MemoryTracker::~MemoryTracker() = default;

MemoryTracker* getGlobalMemoryTracker() {
    if (g_trackerNull.load()) return nullptr;
    return &tracker();
}

}  // namespace KUtils

void vallocGetTag(void* tag16) {
    if (!tag16) return;
    // The pointer set for the thread is read at each call, so the tag it points to must outlive
    // its use. memmove allows the caller to pass that same buffer as the destination.
    const void* from = t_state.tag ? t_state.tag : t_state.ownTag;
    std::memmove(tag16, from, 16);
}

void vallocInitializeForCurrentThread() {
    ++t_state.initCount;
    // A flag, not a depth: after several calls here, one terminate call ends the initialised
    // state.
    t_state.initialised = true;
    g_inits.fetch_add(1);
}

void vallocSetMemoryDataForCurrentThread(void* record, void* tag) {
    // A null record is accepted on any thread, which lets a caller detach. A misplaced record is
    // counted but still stored.
    if (record && !t_state.initialised) g_misuse.fetch_add(1);
    t_state.record = record;
    t_state.tag = tag;
}

void* vallocGetMemoryDataForCurrentThread() { return t_state.record; }

void vallocTerminateForCurrentThread() {
    // The expected order is initialise, set a record, clear it, terminate. Both faults together
    // add 1. The thread's own tag, its switch and its call counts survive termination.
    if (!t_state.initialised || t_state.record) g_misuse.fetch_add(1);
    ++t_state.terminateCount;
    t_state.initialised = false;
    t_state.record = nullptr;
    t_state.tag = nullptr;
    g_terminates.fetch_add(1);
}

int vallocGetDefaultAllocationsEnable() { return t_state.defaultAllocations; }

void vallocSetDefaultAllocations(int enable) {
    t_state.defaultAllocations = enable;
    // Counts every call, including one that sets the value already in force.
    ++t_state.switchSets;
}

namespace kelto_test {

void setThreadTag(const void* tag16) {
    if (tag16)
        std::memcpy(t_state.ownTag, tag16, 16);
    else
        std::memset(t_state.ownTag, 0, 16);
}

ThreadMemoryState threadMemoryState() {
    return ThreadMemoryState{t_state.initCount, t_state.terminateCount, t_state.initialised, t_state.record,
                             t_state.tag,       t_state.defaultAllocations, t_state.switchSets};
}

MemoryCounters memoryCounters() { return MemoryCounters{g_inits.load(), g_terminates.load(), g_misuse.load()}; }

// Clears the process-wide totals; the counts in each thread's state stay.
void resetMemoryCounters() {
    g_inits.store(0);
    g_terminates.store(0);
    g_misuse.store(0);
}

// Affects getGlobalMemoryTracker alone: the functions below reach the tracker directly and keep
// working.
void setGlobalTrackerNull(bool null) { g_trackerNull.store(null); }

TrackerState trackerState() { return tracker().state(); }

void trackerForgetTags() { tracker().forgetTags(); }

void resetTracker() { tracker().reset(); }

KUtils::TagValue* newTagValue(void* data) {
    auto* value = static_cast<KUtils::TagValue*>(vmalloc(sizeof(KUtils::TagValue)));
    if (!value) return nullptr;
    value->reserved = nullptr;
    value->release = testValueRelease;
    value->data = data;
    // Starts with no owner: the first taker raises the count to 1, and dropReference ignores a
    // value still at 0.
    value->refCount = 0;
    std::lock_guard<std::mutex> hold(g_valuesLock);
    liveValues().insert(value);
    return value;
}

TagValueCalls tagValueCalls() { return TagValueCalls{g_dataReleases.load(), g_valueReleases.load()}; }

}  // namespace kelto_test
