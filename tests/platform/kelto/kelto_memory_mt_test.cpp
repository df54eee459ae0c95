/*
 * Runs eight threads through rounds of initialising, setting a record, handing a tag map to the
 * tracker, clearing and terminating, then checks the shared counters. Each thread has its own tag,
 * record and tag value, so state that leaks between threads shows as a mismatch. Mismatches are
 * counted in an atomic and judged after the join.
 */
#include "platform/kelto/kelto_memory.h"
#include "platform/kelto/kelto_memory_testing.h"
#include "platform/kelto/kelto_tagmap_layout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

// Threads that initialise, make a record current, hand maps to the tracker and
// terminate at once keep their own state and leave consistent counters.
TEST(ThreadMemoryMt, ThreadsKeepTheirOwnRecordsAndTags) {
    const int kThreads = 8;
    const int kRounds = 200;
    kelto_test::resetMemoryCounters();
    kelto_test::resetTracker();
    KUtils::MemoryTracker* tracker = KUtils::getGlobalMemoryTracker();
    ASSERT_NE(tracker, nullptr);
    std::atomic<int> wrong{0};
    std::vector<KUtils::TagValue*> values(kThreads);
    for (auto& v : values) {
        v = kelto_test::newTagValue();
        ASSERT_NE(v, nullptr);
        v->refCount = 1;  // held by its thread
    }

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            unsigned char own[16], job[16], seen[16];
            std::memset(own, t, 16);
            // The two tags cannot be confused: thread 3 uses bytes of 0x03 for its own and 0x83
            // for the job.
            std::memset(job, 0x80 + t, 16);
            kelto_test::setThreadTag(own);
            tracker->registerProvider(&values[t]);
            KUtils::TagMapSlot slots[2] = {{uint64_t(t) + 1, values[t], 0}, {0, nullptr, 1}};
            // Passed below as a TagMap, so its layout must match. The map and its slots stay alive
            // through all rounds, and the key t + 1 differs per thread.
            KUtils::TagMapLayout map{slots, 2, 1, 4, 0.25f, 0.8f, 10};
            int record = t;
            for (int r = 0; r < kRounds; ++r) {
                vallocInitializeForCurrentThread();
                vallocSetMemoryDataForCurrentThread(&record, job);
                vallocGetTag(seen);
                if (vallocGetMemoryDataForCurrentThread() != &record || std::memcmp(seen, job, 16) != 0) ++wrong;
                tracker->takeTagData(reinterpret_cast<KUtils::TagMap*>(&map));
                // Clearing the record must bring back the thread's own tag. That was set once
                // before the loop, so it also has to survive each terminate and initialise.
                vallocSetMemoryDataForCurrentThread(nullptr, nullptr);
                vallocGetTag(seen);
                if (std::memcmp(seen, own, 16) != 0) ++wrong;
                vallocTerminateForCurrentThread();
            }
            // Read inside the thread, as this state belongs to it.
            kelto_test::ThreadMemoryState s = kelto_test::threadMemoryState();
            if (s.initCount != kRounds || s.terminateCount != kRounds || s.initialised) ++wrong;
            tracker->unregisterProvider(&values[t]);
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(wrong.load(), 0);
    kelto_test::MemoryCounters c = kelto_test::memoryCounters();
    // 8 * 200 = 1600.
    EXPECT_EQ(c.threadInits, kThreads * kRounds);
    EXPECT_EQ(c.threadTerminates, kThreads * kRounds);
    EXPECT_EQ(c.misuse, 0);
    kelto_test::TrackerState s = kelto_test::trackerState();
    EXPECT_TRUE(s.providers.empty());
    EXPECT_EQ(s.takeCalls, kThreads * kRounds);
    // The 1600 handovers leave one tag per key, in key order whichever thread came first.
    ASSERT_EQ(s.tags.size(), size_t(kThreads));
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(s.tags[t].key, uint64_t(t) + 1);
        EXPECT_EQ(s.tags[t].value, values[t]);
        EXPECT_EQ(values[t]->refCount, 2);  // one reference however often handed over
    }
    // Gives back the tracker's references, so the counts fall from 2 to 1.
    kelto_test::resetTracker();
    for (auto* v : values) {
        EXPECT_EQ(v->refCount, 1);
        // The test holds the last reference and takes it off by hand before calling release.
        v->refCount = 0;
        v->release(v);
    }
}
