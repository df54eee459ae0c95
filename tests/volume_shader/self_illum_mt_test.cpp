// Self-illumination on the worker-thread pool: the same map on any number of
// jobs (up to the order of the additions), and a stop at any moment leaves
// no valid map.
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "kelto_render_max/volume_shader/self_illum_map.h"
#include "tests/volume_shader/grid_downsampling_fixture.h"
#include "tests/volume_shader/self_illum_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using KUtils::Color;

// Compares runs of one pseudo-random scene on different numbers of jobs, then aborts whole passes
// on a prepared volume. The first test drives the job through Scene, whose run starts from a black
// map and leaves the scene unchanged, so the results can be compared cell by cell. The second goes
// through calcSelfIllumMap and holds its return value against the map's valid flag.
class SelfIllumPool : public downsampling_test::PoolFixture {};

TEST_F(SelfIllumPool, SameMapOnAnyNumberOfThreads) {
    for (bool scatter : {false, true}) {
        SCOPED_TRACE(scatter);
        self_illum_test::Scene scene(20, 18, 16);
        unsigned seed = 12345u;
        // Unsigned arithmetic wraps, so the sequence is repeatable; the shift drops the low bits,
        // which have short periods in such a generator.
        auto next = [&seed]() {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 8;
        };
        for (float& e : scene.extinction) e = next() % 3 == 0 ? 0.0f : -0.002f * float(next() % 100);
        for (int i = 0; i < 300; ++i)
            scene.addLight(int(next() % 20), int(next() % 18), int(next() % 16),
                           Color(0.1f + 0.001f * float(next() % 100), 0.2f, 0.05f));
        scene.decay = 2;
        scene.scatter = scatter;
        scene.kappa = 2.0f;
        scene.stopLevel = 1e-4f;
        const std::vector<Color> one = scene.run(1);
        ASSERT_FALSE(one.empty());
        for (int threads : {4, 15}) {
            const std::vector<Color> many = scene.run(threads);
            // A run that fails to allocate or start returns an empty vector, so sizes must match
            // before cells are indexed.
            ASSERT_EQ(many.size(), one.size()) << threads;
            float worst = 0.0f;
            for (size_t c = 0; c < one.size(); ++c) worst = std::max(worst, self_illum_test::relDiff(one[c], many[c]));
            EXPECT_LT(worst, 1e-5f) << threads;
        }
    }
}

float fireBall(int channel, int x, int y, int z) {
    if (channel == GridChannels::ChSmoke) return 0.3f;
    const int dx = x - 16, dy = y - 16, dz = z - 12;
    return dx * dx + dy * dy + dz * dz <= 64 ? 2.0f : 0.0f;
}

TEST_F(SelfIllumPool, StopAtAnyMomentLeavesNoValidMap) {
    const int size[3] = {32, 32, 24};
    VolumeRenderSettings settings;
    settings.selfIllumination = true;
    settings.selfIllumMinPower = 0.0f;
    downsampling_test::PreparedFire fire(size, fireBall, settings);
    ASSERT_TRUE(fire.ok);
    for (int k : {1, 2, 5}) {
        SCOPED_TRACE(k);
        fixtures::RecordingProgress progress;
        progress.abortAfterUpdates(k);
        fire.shader.progress = &progress;
        const bool stopped = fire.shader.calcSelfIllumMap(1.0f, 1.0f, 2, 8);
        // The pass may finish before the k-th update arrives, so both outcomes are accepted as
        // long as the flag agrees.
        EXPECT_EQ(fire.shader.selfIllumMap.valid, !stopped);
        // progress ends with this iteration; the shader must not keep its address.
        fire.shader.progress = nullptr;
    }
    EXPECT_FALSE(fire.shader.calcSelfIllumMap(1.0f, 1.0f, 2, -1));
    EXPECT_TRUE(fire.shader.selfIllumMap.valid);
}

}  // namespace
