// Two simulators' loaders on two threads over one sequence: they share frames
// through the registry while each loads, blends and releases on its own.
#include "tests/cache/frame_loader_fixture.h"
#include "tests/support/alloc_check.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

using namespace frame_loader_test;

namespace {

TEST(FrameLoaderThreads, LoadersOnTwoThreadsShareFrames) {
    Sequence seq;
    seq.writeFrames({1, 2, 3, 4}, 5);
    FrameDataArray frames;
    setFrameDataArray(&frames);
    const std::string pat = seq.pattern();
    test_support::LiveBlocks blocks;
    // Checked on the test's thread after the run.
    int badCodes[2] = {0, 0}, badFrames[2] = {0, 0};
    {
        CacheFrameLoader loaders[2];
        auto run = [&](int index) {
            CacheFrameLoader& l = loaders[index];
            std::mt19937 rng(77u + unsigned(index));
            for (int step = 0; step < 120; ++step) {
                const int frame = int(rng() % 7u);
                const int time = frame * kTicks + (rng() % 4u == 0 ? kTicks / 2 : 0);
                const int code = load(l, time, pat, rng() % 3u != 0, 0, rng() % 4u == 0 ? "1,Temperature_cdl;" : "");
                if (code < kLoadNoFrame || code > kLoadDamaged) ++badCodes[index];
                if (l.current) {
                    // Counts change under the registry lock.
                    FrameRegistryLock lock;
                    if (l.current->refCount < 1 || l.current->gridSize[0] != 2) ++badFrames[index];
                }
            }
            l.releaseAll();
        };
        std::thread other(run, 1);
        run(0);
        other.join();
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(badCodes[i], 0);
        EXPECT_EQ(badFrames[i], 0);
    }
    EXPECT_EQ(frames.count, 0);
    frames.freeData();
    blocks.expectLeakFree();
    setFrameDataArray(nullptr);
}

}  // namespace
