// The atmospheric shading entry on four render threads at once over eleven
// volumes in the instance tree, with a light's exclusion list: every thread
// gets the single-threaded answers.
#include "tests/host/prepare/atmos_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace atmos_test;

namespace {

TEST_F(AtmosTest, RenderThreadsShadeSegmentsAtOnce) {
    makeVolumes(11);
    useTree();
    ExclList list;
    list.Append(nodes[3].get());
    list.SetFlag(0x4);
    scene.setLight(nullptr, &list);
    scene.setShadow(true);
    // Segments from x = -1 to every box's far side, and one between boxes.
    const int kSegments = 12;
    float x0[kSegments], x1[kSegments], expected[kSegments];
    for (int i = 0; i < kSegments; ++i) {
        x0[i] = i < 11 ? -1.0f : 5.0f;
        x1[i] = i < 11 ? kSpacing * float(i) + 5.0f : 8.0f;
        Color opacity(-1, -1, -1);
        const bool shaded = atmosVolumeShadeKelto(&atmos, scene.context(0), Point3(x0[i], 2, 2),
                                                  Point3(x1[i], 2, 2), &opacity, nullptr);
        expected[i] = shaded ? opacity.r : -1.0f;
    }
    EXPECT_EQ(expected[11], -1.0f) << "between the boxes: no shadow";
    EXPECT_NEAR(expected[3], expected[2], 1e-6f) << "the excluded box adds nothing";

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                for (int i = 0; i < kSegments; ++i) {
                    Color opacity(-1, -1, -1);
                    const bool shaded = atmosVolumeShadeKelto(&atmos, scene.context(t), Point3(x0[i], 2, 2),
                                                              Point3(x1[i], 2, 2), &opacity, nullptr);
                    if ((shaded ? opacity.r : -1.0f) != expected[i]) ++mismatches;
                }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
