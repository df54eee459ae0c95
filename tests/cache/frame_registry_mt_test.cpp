// Frames and channel storage shared by threads that hold no common lock.
#include "kelto_render_max/cache/frame_registry.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "platform/win/win32_threads.h"
#include "tests/support/alloc_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// With these numbers a test that uses both makes 8 * 2000 = 16000 passes.
const int kThreads = 8;
const int kRounds = 2000;

// Counts its destructions in an atomic, because the last release can happen on any of the threads.
// The counter is not owned and has to outlive the frame.
class CountingFrame : public CindralFrameData {
public:
    explicit CountingFrame(std::atomic<int>* deleted) : deleted_(deleted) {}
    ~CountingFrame() override { deleted_->fetch_add(1); }

private:
    std::atomic<int>* deleted_;
};

// Each thread gets its own copy of the body and its index. The call returns after all have been
// joined, so results they wrote can then be read without a lock.
template<class Body>
void runThreads(int n, Body body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) threads.emplace_back(body, t);
    for (std::thread& t : threads) t.join();
}

// The count is a plain integer that other threads change, hence the atomic read.
int countOf(CindralFrameData* f) { return __atomic_load_n(&f->refCount, __ATOMIC_SEQ_CST); }

class FrameRegistryMt : public ::testing::Test {
protected:
    void SetUp() override { setFrameDataArray(&frames); }
    void TearDown() override { setFrameDataArray(nullptr); }

    FrameDataArray frames;
    std::atomic<int> deleted{0};
};

// Preparations of several simulators take and drop references on the same
// frames while the main plug-in changes the counts outside the library's
// lock; no change is lost.
TEST_F(FrameRegistryMt, SharedFramesKeepExactCounts) {
    CindralFrameData* shared[3];
    for (CindralFrameData*& f : shared) {
        f = new CountingFrame(&deleted);
        // The test keeps one reference per frame during the run, so no count reaches zero and no
        // frame is deleted under the threads.
        acquireFrameData(f, false);
    }
    std::atomic<bool> stop{false};
    std::thread mainPlugin([&] {
        while (!stop.load()) {
            for (CindralFrameData* f : shared) {
                // Adds and takes back one reference without the registry lock. The net change is
                // zero, so a final count other than 1 means that an update was lost.
                InterlockedIncrement(reinterpret_cast<LONG volatile*>(&f->refCount));
                InterlockedDecrement(reinterpret_cast<LONG volatile*>(&f->refCount));
            }
        }
    });
    runThreads(kThreads, [&](int t) {
        for (int i = 0; i < kRounds; ++i) {
            CindralFrameData* f = shared[(i + t) % 3];
            acquireFrameData(f, false);
            // forceNew on a registered frame has to add a reference like any other call. Setting
            // the count back to 1 here would drop the holders in the other threads.
            if (i % 3 == 0) acquireFrameData(f, true);
            releaseFrameData(f);
            if (i % 3 == 0) releaseFrameData(f);
        }
    });
    stop.store(true);
    mainPlugin.join();
    for (CindralFrameData* f : shared) EXPECT_EQ(countOf(f), 1);
    EXPECT_EQ(frames.count, 3);
    EXPECT_EQ(deleted.load(), 0);
    for (CindralFrameData* f : shared) releaseFrameData(f);
    EXPECT_EQ(deleted.load(), 3);
    EXPECT_EQ(frames.count, 0);
}

TEST_F(FrameRegistryMt, ConcurrentLastReleasesDeleteOnce) {
    for (int round = 0; round < 50; ++round) {
        auto* f = new CountingFrame(&deleted);
        // One reference per thread: whichever release comes last deletes the frame, and the others
        // must leave it alone. The counter runs on over the rounds, hence round + 1.
        for (int t = 0; t < kThreads; ++t) acquireFrameData(f, false);
        runThreads(kThreads, [&](int) { releaseFrameData(f); });
        EXPECT_EQ(deleted.load(), round + 1);
        EXPECT_EQ(frames.count, 0);
    }
}

TEST_F(FrameRegistryMt, ThreadsRegisterTheirOwnFrames) {
    const int perThread = 200;
    std::vector<std::vector<CindralFrameData*>> made(kThreads);
    runThreads(kThreads, [&](int t) {
        for (int i = 0; i < perThread; ++i) {
            auto* f = new CountingFrame(&deleted);
            acquireFrameData(f, i % 2 == 0);
            // A thread touches just its own list, and the outer vector has its full size
            // beforehand, so the lists need no lock.
            made[t].push_back(f);
            // Some go again at once, the rest stay.
            if (i % 4 == 3) {
                releaseFrameData(f);
                made[t].pop_back();
            }
        }
    });
    int kept = 0;
    for (const auto& list : made) kept += int(list.size());
    // Of 200 frames per thread 50 go at once, so 8 * 150 = 1200 stay registered and 400 are
    // deleted.
    EXPECT_EQ(frames.count, kept);
    EXPECT_EQ(deleted.load(), kThreads * perThread - kept);
    runThreads(kThreads, [&](int t) {
        for (CindralFrameData* f : made[t]) releaseFrameData(f);
    });
    EXPECT_EQ(frames.count, 0);
    EXPECT_EQ(deleted.load(), kThreads * perThread);
}

// Copies of one channel in different threads share its storage; the count
// stays exact and the storage is freed once.
TEST(GridChannelMt, CopiesInManyThreadsCountExactly) {
    test_support::LiveBlocks live;
    {
        GridChannelProxy<float> source;
        const int32_t size[3] = {8, 8, 8};
        ASSERT_TRUE(source.allocate(size));
        runThreads(kThreads, [&](int) {
            for (int i = 0; i < kRounds; ++i) {
                // One pass takes the storage twice and gives it back twice, by the release and by
                // the destructor of b, so the source is the sole holder at the end.
                GridChannelProxy<float> a(source);
                GridChannelProxy<float> b;
                b = a;
                a.release();
            }
        });
        EXPECT_EQ(__atomic_load_n(&source.data->refs, __ATOMIC_SEQ_CST), 1);
        // The last holder is any of the threads.
        std::vector<GridChannelProxy<float>> holders(kThreads, source);
        // The eight copies are now the only holders, and whichever thread releases last frees the
        // storage.
        source.release();
        runThreads(kThreads, [&](int t) { holders[size_t(t)].release(); });
    }
    live.expectLeakFree();
}

TEST(CindralFrameDataMt, ChannelLockExcludesOtherThreads) {
    CindralFrameData frame;
    // Deliberately not atomic: if two threads were inside the lock together, increments could be
    // lost and the total would fall short of 16000.
    long long inside = 0;
    runThreads(kThreads, [&](int) {
        for (int i = 0; i < kRounds; ++i) {
            frame.lockChannels();
            frame.lockChannels();  // recursion on the holding thread
            ++inside;
            frame.unlockChannels();
            frame.unlockChannels();
        }
    });
    EXPECT_EQ(inside, (long long)kThreads * kRounds);
    // The lock is free again only when every nested lock has had its unlock.
    EXPECT_EQ(frame.channelLock, 0);
}

TEST(CindralFrameDataMt, RenderThreadsAskForOneChannel) {
    CindralFrameData frame;
    const int32_t size[3] = {4, 4, 4};
    // Channel 2 is served from file channel 14, so the threads compete to set up the same channel.
    frame.channelMap[2] = 14;
    ASSERT_TRUE(frame.fileChannels[14].allocate(size));
    std::vector<const float*> seen(kThreads);
    runThreads(kThreads, [&](int t) {
        for (int i = 0; i < 100; ++i) seen[size_t(t)] = frame.getChannel(2).denseValues();
    });
    for (const float* v : seen) EXPECT_EQ(v, frame.fileChannels[14].denseValues());
    // The file channel and channel 2 hold the storage together. 800 requests must add one holder
    // between them, not one each.
    EXPECT_EQ(frame.fileChannels[14].data->refs, 2);
}

}  // namespace
