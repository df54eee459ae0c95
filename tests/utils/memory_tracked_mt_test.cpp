// Tag accounting of the worker-thread pool with the renderer core's memory
// tracker: registration, attaching host threads, the workers' records and
// tags around their work, and the collection of their statistics.
#include "tests/utils/thread_pool_fixture.h"

#include "kelto_render_max/utils/memory_tracked.h"
#include "kelto_render_max/utils/tag_map.h"
#include "platform/kelto/kelto_memory.h"
#include "platform/kelto/kelto_memory_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace KUtils;
using namespace pool_test;

namespace {

struct Tag {
    uint8_t bytes[16];
};

// Bytes count up from the seed, so makeTag(1) holds 1 to 16 and makeTag(100) holds 100 to 115. Two
// seeds that differ give tags that differ in their first byte.
Tag makeTag(uint8_t seed) {
    Tag t;
    for (int i = 0; i < 16; ++i) t.bytes[i] = uint8_t(seed + i);
    return t;
}

bool sameTag(const void* a, const Tag& b) { return std::memcmp(a, b.bytes, 16) == 0; }

// The calling thread's current record, as the renderer core sees it.
ThreadTagDataProvider* currentRecord() {
    return static_cast<ThreadTagDataProvider*>(vallocGetMemoryDataForCurrentThread());
}

// What the renderer core does while a thread allocates: a value under a tag
// in the current record's map.
void countUnderCurrentRecord(uint64_t key) {
    // Without a current record nothing is counted, so a test that expects a key also proves that
    // the thread had a record while it ran the job.
    ThreadTagDataProvider* record = currentRecord();
    if (!record) return;
    // The insertion stays between enter and leave because a collection on another thread may work
    // on the same map.
    record->enter();
    record->tagMap.insert(key, kelto_test::newTagValue());
    record->leave();
}

std::vector<uint64_t> keysOf(const TagMap& map) {
    std::vector<uint64_t> keys;
    // A map without slots gives an empty list. Slots are visited in table order, which is not key
    // order, hence the sort that lets callers compare with a plain list.
    for (uint32_t i = 0; map.slots && i < map.capacity; ++i)
        if (!map.slots[i].empty) {
            const uint64_t key = map.slots[i].key;  // packed slot: copy, never bind
            keys.push_back(key);
        }
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::vector<uint64_t> trackerKeys() {
    std::vector<uint64_t> keys;
    for (const kelto_test::HeldTag& t : kelto_test::trackerState().tags) keys.push_back(t.key);
    return keys;
}

bool contains(const std::vector<uint64_t>& keys, uint64_t key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The tracker, the counters and the thread's tag live outside the fixture, so they are reset
// before a test and the tracker and tag again after it. Otherwise the calls and tags of one test
// would show up in the counts of the next.
class PoolTags : public ::testing::Test {
protected:
    void SetUp() override {
        kelto_test::resetTracker();
        kelto_test::resetMemoryCounters();
        kelto_test::setThreadTag(nullptr);
    }
    void TearDown() override {
        // The tracker is put back first, for the tests that took it away; the next test expects to
        // find one.
        kelto_test::setGlobalTrackerNull(false);
        kelto_test::setThreadTag(nullptr);
        kelto_test::resetTracker();
    }
    // Runs body on a thread of its own and waits for it.
    template<class F>
    static void onOwnThread(F body) {
        std::thread t(body);
        t.join();
    }
};

TEST_F(PoolTags, ThePoolIsRegisteredWithTheTrackerForItsLife) {
    WinThreadManager* pool = createThreadManager();
    ASSERT_NE(pool, nullptr);
    void* provider = static_cast<void*>(pool->getMemoryTracked());
    ASSERT_NE(provider, nullptr);
    // The address handed to the tracker must be that of the PoolMemoryTracked part of the pool.
    // The comparison goes through void* so that differing base offsets would show.
    EXPECT_EQ(static_cast<void*>(static_cast<PoolMemoryTracked*>(pool)), provider);
    kelto_test::TrackerState state = kelto_test::trackerState();
    ASSERT_EQ(state.providers.size(), 1u);
    EXPECT_EQ(state.providers[0], provider);
    destroyThreadManager(pool);
    state = kelto_test::trackerState();
    EXPECT_TRUE(state.providers.empty());
    EXPECT_EQ(state.unregisterCalls, 1);
    // The pool must unregister with the same pointer it registered; another one would be counted
    // here as unknown.
    EXPECT_EQ(state.unknownUnregisters, 0);
}

TEST_F(PoolTags, WithoutATrackerNothingIsHandedOverButCollectionWorks) {
    // Set before the pool is made, since registration happens while it is created.
    kelto_test::setGlobalTrackerNull(true);
    WinThreadManager* pool = createThreadManager();
    ASSERT_NE(pool, nullptr);
    LambdaJob job([](int*, int*, int index, int) { countUnderCurrentRecord(500 + index); });
    ASSERT_EQ(pool->runThreads(2, &job, nullptr, 0), 0);
    TagMap out;
    out.init();
    pool->getMemoryTracked()->collectTagData(&out);
    // The job indexes 0 and 1 give the keys 500 and 501. They reach the caller's map straight from
    // the pool, with no tracker taking part.
    EXPECT_EQ(keysOf(out), (std::vector<uint64_t>{500, 501}));
    out.clear();
    destroyThreadManager(pool);
    kelto_test::TrackerState state = kelto_test::trackerState();
    EXPECT_EQ(state.registerCalls, 0);
    EXPECT_EQ(state.takeCalls, 0);
}

TEST_F(PoolTags, AttachAndDetachAreRefusedWhereTheyDoNotApply) {
    WinThreadManager* pool = createThreadManager();
    ASSERT_NE(pool, nullptr);
    MemoryTrackerTagDataProvider* tracked = pool->getMemoryTracked();
    void* poolRecord = static_cast<PoolMemoryTracked*>(pool)->record();
    const Tag hostTag = makeTag(40);

    std::atomic<int> attachFirst{-1}, attachAgain{-1}, detachFirst{-1}, detachAgain{-1};
    std::atomic<bool> currentWasPool{false}, tagWasHost{false};
    // A thread that already has a record of its own is refused.
    onOwnThread([&] {
        // The record lives on this thread's stack. It is made current for the attempt, then unset
        // before the thread's memory data is terminated and the record destroyed, so that nothing
        // points at it afterwards.
        vallocInitializeForCurrentThread();
        ThreadTagDataProvider own;
        own.initTagData();
        vallocSetMemoryDataForCurrentThread(&own, own.allocationTag);
        attachFirst.store(tracked->attachCurrentThread());
        vallocSetMemoryDataForCurrentThread(nullptr, nullptr);
        vallocTerminateForCurrentThread();
        own.destroyTagData();
    });
    EXPECT_EQ(attachFirst.load(), 0);
    EXPECT_FALSE(tracked->isAttached());

    Gate attached;
    Gate otherDone;
    std::thread host([&] {
        // The tag is set before attaching, because attaching copies the thread's tag of that
        // moment into the pool's record.
        kelto_test::setThreadTag(hostTag.bytes);
        attachFirst.store(tracked->attachCurrentThread());
        currentWasPool.store(vallocGetMemoryDataForCurrentThread() == poolRecord);
        tagWasHost.store(sameTag(static_cast<PoolMemoryTracked*>(pool)->allocationTag, hostTag));
        attachAgain.store(tracked->attachCurrentThread());
        attached.open();
        // The host thread stays alive and attached here while the main thread and a third one look
        // at the attachment. Both detach calls come after the gate opens.
        otherDone.wait();
        detachFirst.store(tracked->detachCurrentThread());
        detachAgain.store(tracked->detachCurrentThread());
    });
    ASSERT_TRUE(attached.wait());
    EXPECT_EQ(attachFirst.load(), 1);
    EXPECT_EQ(attachAgain.load(), 0);
    EXPECT_TRUE(currentWasPool.load());
    EXPECT_TRUE(tagWasHost.load());
    // Another thread sees the attachment but cannot take or end it.
    std::atomic<int> otherAttach{-1}, otherDetach{-1};
    // The starting values are the opposite of what is expected, so a lambda that never ran cannot
    // pass.
    std::atomic<bool> otherIsAttached{false}, otherToCurrent{true};
    onOwnThread([&] {
        otherIsAttached.store(tracked->isAttached());
        otherToCurrent.store(tracked->isAttachedToCurrentThread());
        otherAttach.store(tracked->attachCurrentThread());
        otherDetach.store(tracked->detachCurrentThread());
    });
    EXPECT_TRUE(otherIsAttached.load());
    EXPECT_FALSE(otherToCurrent.load());
    EXPECT_EQ(otherAttach.load(), 0);
    EXPECT_EQ(otherDetach.load(), 0);
    // Opened before the join; the other way round the host thread would wait for the gate and the
    // join for the host thread.
    otherDone.open();
    host.join();
    EXPECT_EQ(detachFirst.load(), 1);
    EXPECT_EQ(detachAgain.load(), 0);
    EXPECT_FALSE(tracked->isAttached());
    destroyThreadManager(pool);
    EXPECT_EQ(kelto_test::memoryCounters().misuse, 0);
}

TEST_F(PoolTags, AttachingHandsTheAccumulatedStatisticsToTheTracker) {
    WinThreadManager* pool = createThreadManager();
    ASSERT_NE(pool, nullptr);
    LambdaJob job([](int*, int*, int, int) { countUnderCurrentRecord(610); });
    ASSERT_EQ(pool->runThreads(1, &job, nullptr, 0), 0);
    // Collecting with no output map still takes the worker's key 610 into the pool's accumulated
    // statistics, where attaching finds it.
    pool->getMemoryTracked()->collectTagData(nullptr);
    // Earlier takes are left out of the count, so that the check below sees the single one caused
    // by attaching; detaching must add none.
    const int64_t takesBefore = kelto_test::trackerState().takeCalls;
    onOwnThread([&] {
        EXPECT_EQ(pool->getMemoryTracked()->attachCurrentThread(), 1);
        EXPECT_EQ(pool->getMemoryTracked()->detachCurrentThread(), 1);
    });
    EXPECT_EQ(kelto_test::trackerState().takeCalls, takesBefore + 1);
    EXPECT_TRUE(contains(trackerKeys(), 610));
    // Attaching starts the accumulated statistics afresh.
    EXPECT_EQ(static_cast<PoolMemoryTracked*>(pool)->accumulated.count(), 0u);
    destroyThreadManager(pool);
}

TEST_F(PoolTags, WorkersCountToTheirOwnRecordUnderTheTagOfTheHandingThread) {
    WinThreadManager* pool = createThreadManager();
    ASSERT_NE(pool, nullptr);
    // Two rounds with different tags on one pool show that a worker takes the tag anew with the
    // work it is given and does not keep that of its first job.
    const Tag tags[] = {makeTag(1), makeTag(100)};
    for (const Tag& tag : tags) {
        kelto_test::setThreadTag(tag.bytes);
        std::atomic<int> bad{0};
        LambdaJob job([&](int*, int*, int, int) {
            ThreadTagDataProvider* record = currentRecord();
            bool isWorker = false;
            // The worker list is walked under the pool's lock, since the pool may change it while
            // jobs run. The address comparison tells a worker's own record from the pool's shared
            // one.
            EnterCriticalSection(&pool->poolLock);
            pool->workers.forEach([&](ThreadData* w) { isWorker = isWorker || &w->tagData == record; });
            LeaveCriticalSection(&pool->poolLock);
            uint8_t now[16];
            vallocGetTag(now);
            if (!isWorker || !sameTag(now, tag)) bad.fetch_add(1);
        });
        EXPECT_EQ(pool->runThreads(3, &job, nullptr, 0), 0);
        EXPECT_EQ(bad.load(), 0);

        Gate done;
        std::atomic<bool> procedureTag{false};
        LambdaProcedure procedure([&](void*) {
            uint8_t now[16];
            vallocGetTag(now);
            procedureTag.store(currentRecord() != nullptr && sameTag(now, tag));
            // Opened after the result is stored, so the waiting thread reads the finished answer.
            // startThread returns without waiting for the procedure, which is why a gate is
            // needed.
            done.open();
        });
        ASSERT_EQ(pool->startThread(&procedure, nullptr), 0);
        ASSERT_TRUE(done.wait());
        EXPECT_TRUE(procedureTag.load());
    }
    // The handing thread's own state is untouched.
    EXPECT_EQ(vallocGetMemoryDataForCurrentThread(), nullptr);
    destroyThreadManager(pool);
    // Records were cleared around every job and before each worker ended.
    EXPECT_EQ(kelto_test::memoryCounters().misuse, 0);
    // Each worker must end its memory data as often as it began it; this holds only after the pool
    // is destroyed and the workers have ended.
    EXPECT_EQ(kelto_test::memoryCounters().threadInits, kelto_test::memoryCounters().threadTerminates);
}

TEST_F(PoolTags, CollectionMergesWorkerMapsAndTerminationHandsThemOver) {
    WinThreadManager* pool = createThreadManager();
    ASSERT_NE(pool, nullptr);
    LambdaJob job([](int*, int*, int index, int) { countUnderCurrentRecord(100 + index); });
    ASSERT_EQ(pool->runThreads(4, &job, nullptr, 0), 0);

    TagMap out;
    out.init();
    pool->getMemoryTracked()->collectTagData(&out);
    EXPECT_EQ(keysOf(out), (std::vector<uint64_t>{100, 101, 102, 103}));
    // Collecting moves the values out of the workers' maps, so a second collection would not count
    // them twice.
    pool->workers.forEach([](ThreadData* w) { EXPECT_EQ(w->tagData.tagMap.count(), 0u); });
    out.clear();

    // This run only makes the keys 100 and 101 again. The keys 102 and 103 expected below can come
    // only from what the first collection accumulated, so termination must hand over both sources.
    ASSERT_EQ(pool->runThreads(2, &job, nullptr, 0), 0);
    // Clears what the tracker has seen so far, leaving only what termination hands over.
    kelto_test::resetTracker();
    pool->terminateThreads(false);
    const std::vector<uint64_t> handed = trackerKeys();
    for (uint64_t key : {100, 101, 102, 103}) EXPECT_TRUE(contains(handed, key)) << key;
    EXPECT_GE(kelto_test::trackerState().takeCalls, 1);
    destroyThreadManager(pool);
}

TEST_F(PoolTags, CollectionSkipsAWorkerThatHasEnded) {
    WinThreadManager* pool = createThreadManager();
    ASSERT_NE(pool, nullptr);
    LambdaJob job([](int*, int*, int, int) { countUnderCurrentRecord(200); });
    ASSERT_EQ(pool->runThreads(1, &job, nullptr, 0), 0);
    ThreadData* worker = *pool->workers.at(0);
    // The worker may still be changing its own state when runThreads returns. Waiting for idle
    // keeps it from overwriting the state that the test is about to set.
    ASSERT_TRUE(eventually([&] { return worker->getState() == kWorkerIdle; }));

    // The thread is in fact still running; only its state says ended. The key must then stay in
    // the worker's map, untouched.
    worker->setState(kWorkerEnded);
    TagMap out;
    out.init();
    pool->getMemoryTracked()->collectTagData(&out);
    EXPECT_FALSE(contains(keysOf(out), 200));
    EXPECT_EQ(worker->tagData.tagMap.count(), 1u);

    // With the true state back, the same key is collected, and the pool can later end the worker
    // in the usual way.
    worker->setState(kWorkerIdle);
    pool->getMemoryTracked()->collectTagData(&out);
    EXPECT_TRUE(contains(keysOf(out), 200));
    out.clear();
    destroyThreadManager(pool);
}

TEST_F(PoolTags, AnEndingWorkerMergesItsMapOnlyAfterAPoolJob) {
    // With no tracker to take them, merged values stay in the pool, where the collection after
    // termination can read them.
    kelto_test::setGlobalTrackerNull(true);
    WinThreadManager* pool = createThreadManager();
    ASSERT_NE(pool, nullptr);
    // One worker whose only work is a started procedure, held busy so that
    // the pool job goes to a second one.
    Gate hold;
    Gate counted;
    LambdaProcedure procedure([&](void*) {
        countUnderCurrentRecord(301);
        counted.open();
        hold.wait();
    });
    ASSERT_EQ(pool->startThread(&procedure, nullptr), 0);
    // Once the gate is open the first worker is known to be inside the procedure, so it cannot
    // also be given the pool job.
    ASSERT_TRUE(counted.wait());
    LambdaJob job([](int*, int*, int, int) { countUnderCurrentRecord(300); });
    ASSERT_EQ(pool->runThreads(1, &job, nullptr, 0), 0);
    // Released before terminateThreads, since the worker cannot end while it waits in the
    // procedure.
    hold.open();

    pool->terminateThreads(false);
    TagMap out;
    out.init();
    pool->getMemoryTracked()->collectTagData(&out);
    const std::vector<uint64_t> keys = keysOf(out);
    EXPECT_TRUE(contains(keys, 300));
    // The worker with 301 ran a procedure but no pool job, so its map is not merged when it ends;
    // the one with 300 did run a pool job.
    EXPECT_FALSE(contains(keys, 301));
    out.clear();
    destroyThreadManager(pool);
}

}  // namespace
