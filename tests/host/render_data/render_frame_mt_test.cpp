// Simulators of opposite Y/Z orientation load the same frames on threads of
// their own: the registry shares the frames, and nobody writes to them.
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/host/render_frame.h"
#include "tests/support/log_capture.h"
#include "tests/support/qer_writer.h"
#include "tests/support/temp_dir.h"
#include "tools/mainplugin/simulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace qer = test_support::qer;

const int kTicks = 160;

TEST(RenderFrameThreads, SimulatorsOfBothOrientationsShareFramesWithoutChangingThem) {
    test_support::LogCapture log;
    FrameDataArray frames;
    // Set before any simulator loads a frame, and taken away only after all of them are gone.
    setFrameDataArray(&frames);
    test_support::TempDir dir;
    const int kFrames = 4;
    for (int n = 1; n <= kFrames; ++n) {
        qer::FileContent c;
        c.channelMask = 1 << 1;
        // Axis lengths 1, 2 and 3 differ so that a swap of Y and Z shows in the matrix; the last
        // three numbers are the translation.
        c.transform = std::array<float, 12>{1, 0, 0, 0, 2, 0, 0, 0, 3, 4, 5, 6};
        c.gridSize = {{2, 2, 2}};
        qer::GridChannel t;
        t.number = 1;
        t.values.assign(8, float(n));
        c.gridChannels = {t};
        c.frameNumber = n;
        char name[32];
        std::snprintf(name, sizeof name, "smoke_%04d.qer", n);
        ASSERT_TRUE(qer::writeQerFile(dir.file(name), c));
    }
    const Matrix3 asRead(Point3(1, 0, 0), Point3(0, 2, 0), Point3(0, 0, 3), Point3(4, 5, 6));
    // The second row is the old third negated, and the third is the old second. The translation
    // stays as read.
    const Matrix3 turned(Point3(1, 0, 0), Point3(0, 0, -3), Point3(0, 2, 0), Point3(4, 5, 6));

    const int kThreads = 4, kRounds = 60;
    // Filled completely before the first thread starts and not resized until all have joined,
    // since the threads index into it.
    std::vector<std::unique_ptr<mainplugin::Simulator>> sims;
    for (int i = 0; i < kThreads; ++i) {
        sims.emplace_back(new mainplugin::Simulator);
        ASSERT_TRUE(sims.back()->valid());
        sims.back()->setCachePath(dir.file("smoke_####.qer").c_str());
        // Odd simulators turn the axes and even ones do not, so both kinds use the same frames at
        // once.
        sims.back()->setInt(u"ifyz", i % 2);
    }
    std::atomic<int> bad{0}, loads{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is copied because the loop goes on changing it; everything else is taken by reference
        // and outlives the join.
        threads.emplace_back([&, i] {
            mainplugin::Simulator& sim = *sims[size_t(i)];
            for (int r = 0; r < kRounds; ++r) {
                CacheLoadResult result;
                // Threads start on different frames and cycle through all four: in round 0, thread
                // 0 loads frame 1 and thread 3 loads frame 4, then frame 1 in round 1.
                loadRenderFrame(&result, &sim, ((r + i) % kFrames + 1) * kTicks, true);
                if (result.code != kLoadOk) ++bad;
                CindralFrameData* f = sim.loader()->current;
                if (!f) {
                    ++bad;
                    continue;
                }
                ++loads;
                const Matrix3 g = renderGridTransform(&sim, f, nullptr);
                if (g != (i % 2 ? turned : asRead)) ++bad;
                // The turn belongs in the returned matrix only. The shared frame must keep the
                // file's 2 and 3, even while another thread uses the turned form.
                if (f->yzSwapped || f->transform[4] != 2.0f || f->transform[8] != 3.0f) ++bad;
            }
            // Each thread gives its frame back before it ends, so the registry must be empty after
            // the join.
            sim.loader()->releaseAll();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(loads.load(), kThreads * kRounds);
    EXPECT_EQ(frames.count, 0);
    sims.clear();
    setFrameDataArray(nullptr);
}

}  // namespace
