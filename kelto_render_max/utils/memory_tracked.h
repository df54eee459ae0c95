// Tag accounting of a thread pool with the renderer core's memory tracker:
// the pool's own record, attachment of a host thread, and the merging of the
// workers' tag statistics into one accumulated map.
#pragma once

#include <cstring>

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/tag_data.h"
#include "kelto_render_max/utils/tag_map.h"
#include "platform/kelto/kelto_memory.h"
#include "platform/win/win32_threads.h"

namespace KUtils {

// The interface through which holders of a pool reach its tag accounting.
// The slot order is a fixed contract (no virtual destructor: holders never
// delete through it).
class MemoryTrackerTagDataProvider {
public:
    // 1 when the calling thread now counts to the pool's record, 0 when
    // refused (already attached, or the thread has a current record).
    virtual int attachCurrentThread() = 0;        // 0
    // 1 when detached, 0 when the pool is not attached to the calling thread.
    virtual int detachCurrentThread() = 0;        // 1
    virtual bool isAttached() = 0;                // 2
    virtual bool isAttachedToCurrentThread() = 0; // 3
    // Merges the pool's and every live worker's statistics into the
    // accumulated map, then the accumulated map into out (null: only the
    // collection).
    virtual void collectTagData(TagMap* out) = 0; // 4

protected:
    MemoryTrackerTagDataProvider() = default;
    ~MemoryTrackerTagDataProvider() = default;
};

// Worker: a record type with a ThreadTagDataProvider `tagData`, an atomic
// state read by getState(), and addReference() / dropReference() (the last
// drop frees it). Workers in EndedState are skipped by collection.
// WorkerSequence: a sequence of Worker* with forEach, guarded by the pool lock.
template<class Worker, int EndedState, class WorkerSequence>
class MemoryTrackedDefaultImpl : public MemoryTrackerTagDataProvider, public MainThreadTagDataProvider {
public:
    // Stores the pool's worker list and lock (they need not be constructed
    // yet) and registers with tracker when it is not null.
    MemoryTrackedDefaultImpl(MemoryTracker* memoryTracker, WorkerSequence* workerSequence,
                             CRITICAL_SECTION* poolLock)
        : workerList(workerSequence), poolLockRef(poolLock), tracker(memoryTracker), attached(0),
          registered(0) {
        initMainTagData();
        if (tracker) {
            tracker->registerProvider(static_cast<void*>(this));
            registered = 1;
        }
    }

    ~MemoryTrackedDefaultImpl() {
        detachCurrentThread();
        unregisterFromTracker();
        destroyMainTagData();
    }

    MemoryTrackedDefaultImpl(const MemoryTrackedDefaultImpl&) = delete;
    MemoryTrackedDefaultImpl& operator=(const MemoryTrackedDefaultImpl&) = delete;

    int attachCurrentThread() override {
        if (vallocGetMemoryDataForCurrentThread()) return 0;
        unsigned char expected = 0;
        if (!CDLUtils::atomicRef(attached).compare_exchange_strong(expected, 1))
            return 0;
        if (tracker) {
            collectOwnTags();
            TagMap handed;
            handed.init();
            EnterCriticalSection(poolLockRef);
            enter();
            mergeTagMap(&accumulated, &handed);
            leave();
            LeaveCriticalSection(poolLockRef);
            tracker->takeTagData(&handed);
            handed.clear();
        }
        enter();
        tagMap.reset();
        std::memset(allocationTag, 0, sizeof(allocationTag));
        leave();
        enter();
        accumulated.reset();
        vallocGetTag(allocationTag);
        vallocInitializeForCurrentThread();
        leave();
        enter();
        vallocSetMemoryDataForCurrentThread(record(), allocationTag);
        leave();
        return 1;
    }

    int detachCurrentThread() override {
        if (!isAttachedToCurrentThread()) return 0;
        enter();
        vallocSetMemoryDataForCurrentThread(nullptr, nullptr);
        vallocTerminateForCurrentThread();
        CDLUtils::atomicRef(attached).store(0);
        leave();
        return 1;
    }

    bool isAttached() override { return CDLUtils::atomicRef(attached).load() != 0; }

    bool isAttachedToCurrentThread() override {
        return isAttached() && vallocGetMemoryDataForCurrentThread() == record();
    }

    void collectTagData(TagMap* out) override {
        collectOwnTags();
        collectWorkerTags();
        if (!out) return;
        enter();
        mergeTagMap(&accumulated, out);
        leave();
    }

    // Merges the record's own tagMap into accumulated and empties it.
    void collectOwnTags() {
        enter();
        mergeTagMap(&tagMap, &accumulated);
        tagMap.reset();
        leave();
    }

    // Under the pool lock, merges the tagMap of every worker that has not
    // ended into accumulated and empties it.
    void collectWorkerTags() {
        if (!workerList || !poolLockRef) return;
        EnterCriticalSection(poolLockRef);
        workerList->forEach([this](Worker* worker) {
            if (!worker) return;
            worker->addReference();
            if (worker->getState() != EndedState) {
                worker->tagData.enter();
                enter();
                mergeTagMap(&worker->tagData.tagMap, &accumulated);
                worker->tagData.tagMap.reset();
                leave();
                worker->tagData.leave();
            }
            worker->dropReference();
        });
        LeaveCriticalSection(poolLockRef);
    }

    // Hands accumulated to the tracker (nothing without one).
    void handAccumulatedToTracker() {
        if (!tracker) return;
        EnterCriticalSection(poolLockRef);
        enter();
        tracker->takeTagData(&accumulated);
        leave();
        LeaveCriticalSection(poolLockRef);
    }

    // A worker's statistics when it ends: merged into accumulated under the
    // record's lock.
    void mergeIntoAccumulated(const TagMap* source) {
        enter();
        mergeTagMap(source, &accumulated);
        leave();
    }

    // Forgets the registration; later calls do nothing. The tracker pointer
    // stays for hand-overs.
    void unregisterFromTracker() {
        if (tracker && registered) {
            registered = 0;
            tracker->unregisterProvider(static_cast<void*>(this));
        }
    }

    MemoryTracker* getTracker() const { return tracker; }
    // The record made current for attached threads.
    ThreadTagDataProvider* record() { return static_cast<ThreadTagDataProvider*>(this); }

protected:
    WorkerSequence* workerList;
    CRITICAL_SECTION* poolLockRef;
    MemoryTracker* tracker;
    unsigned char attached;
    unsigned char registered;
};

}  // namespace KUtils
