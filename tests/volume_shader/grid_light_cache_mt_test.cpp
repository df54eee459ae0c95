// The basic grid light cache filled by many render threads at once gives
// the serial fill's voxels and look-ups.
#include "kelto_render_max/volume_shader/grid_light_cache.h"

#include "kelto_render_max/volume_shader/illuminator.h"
#include "tools/fixtures/test_illuminator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using KUtils::Color;
using KUtils::Vector;
using fixtures::TestIlluminator;
// Fills one light cache from many threads and compares it with a cache filled by a single thread.
// Both tests first record the serial look-ups as expected colours, then hold the threads at a
// counter until all have started, and compare every look-up and, after the join, the stored
// voxels. Comparing bits works because the light of a voxel depends on its grid point alone, not
// on the thread that computes it. The first test varies the order of the look-ups; the second
// makes threads collide and counts the lighting queries.
typedef VolumeShader::CdlGridLightCacheBasic BasicCache;

void setUpLights(TestIlluminator& il, VolumeShader* shader) {
    il.mode = TestIlluminator::kLights;
    TestIlluminator::Light point;
    point.position = Vector(30, -5, 10);
    point.colour = Color(400, 300, 200);
    point.falloff = true;
    TestIlluminator::Light sun;
    sun.directional = true;
    sun.direction = Vector(0.2f, 0.3f, 1.0f);
    sun.colour = Color(0.5f, 0.5f, 0.7f);
    il.lights = {point, sun};
    // A soft shadow that depends only on the point and the light.
    il.shadows = [](TestIlluminator&, const Vector& p, const Vector& dir, float) {
        // Light along z is not shadowed, since 1 - dir.z is then 0. For x + y = 20 and dir.z = 0,
        // t is exp(-1), about 0.37, which gives red 0.37, green 0.14 and blue 1.
        const float t = std::exp(-0.05f * (p.x + p.y) * (1.0f - dir.z));
        return Color(t, t * t, 1.0f);
    };
    il.setVolume(shader);
}

// Compares bits, so even a difference in the last place counts.
bool sameColor(const Color& a, const Color& b) { return std::memcmp(&a, &b, sizeof(Color)) == 0; }

TEST(GridLightCacheThreads, FifteenThreadsFillTheSerialVoxels) {
    VolumeShader shader;
    const int size[3] = {24, 20, 16};
    shader.setGridSize(size);
    // Voxels are lit with a probe colour of 1 - 0.25 = 0.75 and the look-up scales the light back,
    // so this rounding has to agree between the fills too.
    shader.settings.lightCacheReduction = 0.25f;

    std::mt19937 rng(5);
    // The range passes both ends of the grid on each axis, x from -1.5 to 25.5 against voxels 0 to
    // 23, so clamped look-ups are covered as well.
    std::uniform_real_distribution<float> u(-1.5f, 25.5f);
    std::vector<Vector> points(6000);
    for (Vector& p : points) p = Vector(u(rng), u(rng) * 0.8f, u(rng) * 0.65f);

    BasicCache serial;
    ASSERT_TRUE(serial.allocateGridLightCache(&shader, size));
    std::vector<Color> expected(points.size());
    {
        TestIlluminator il;
        setUpLights(il, &shader);
        for (size_t i = 0; i < points.size(); ++i) serial.getLight(expected[i], &shader, points[i], &il);
    }

    const int kThreads = 15;
    for (int round = 0; round < 3; ++round) {
        // A new cache for each round; a filled one would only be read.
        BasicCache shared;
        ASSERT_TRUE(shared.allocateGridLightCache(&shader, size));
        std::atomic<int> ready{0};
        // One counter per thread, so no lock is needed; they are read after the join.
        std::vector<int> mismatches(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Each thread needs its own illuminator, because getLight changes its ray flags
                // and sample index while it lights a voxel.
                TestIlluminator il;
                il.threadIndex = t;
                setUpLights(il, &shader);
                // Without this wait the first threads could fill much of the cache before the last
                // one starts.
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                // Every thread walks all points from its own start, so that
                // threads meet on the same voxels.
                const size_t n = points.size();
                for (size_t k = 0; k < n; ++k) {
                    // In round 0 thread 1 starts at point 997 and thread 7 at 6979 % 6000 = 979;
                    // the wrap still takes each thread through all points once.
                    const size_t i = (k + size_t(t) * 997 * size_t(round + 1)) % n;
                    Color out;
                    shared.getLight(out, &shader, points[i], &il);
                    if (!sameColor(out, expected[i])) ++mismatches[size_t(t)];
                }
            });
        }
        for (std::thread& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t << " round " << round;
        ASSERT_EQ(shared.voxelLight.count, serial.voxelLight.count);
        long long differing = 0;
        // Walks the raw array, including any slots that pad the layout. Slots can be paired by
        // index because both caches were allocated for the same size.
        for (long long e = 0; e < serial.voxelLight.count; ++e)
            if (!sameColor(shared.voxelLight.data[e], serial.voxelLight.data[e])) ++differing;
        EXPECT_EQ(differing, 0) << "round " << round;
    }
}

// Threads that walk the same voxels at the same moment light each voxel
// once: a thread that meets a voxel another is lighting takes its other
// corners first and then waits for that light.
TEST(GridLightCacheThreads, RacingThreadsLightEachVoxelOnce) {
    VolumeShader shader;
    const int size[3] = {14, 12, 10};
    shader.setGridSize(size);
    const long long voxels = 14 * 12 * 10;
    auto light = [](const Vector& g) { return Color(1 + g.x * g.y, 2 + g.z, 3 + g.x); };

    std::vector<Vector> points;
    // The steps are finer than the voxel spacing and the last y, 10.5, still uses voxels 10 and
    // 11, so every voxel is needed by some point. The check for unlit voxels relies on this.
    for (float z = 0; z <= 9.0f; z += 0.5f)
        for (float y = 0; y <= 11.0f; y += 0.75f)
            for (float x = 0; x <= 13.0f; x += 0.5f) points.push_back(Vector(x, y, z));

    BasicCache serial;
    ASSERT_TRUE(serial.allocateGridLightCache(&shader, size));
    std::vector<Color> expected(points.size());
    {
        TestIlluminator il;
        il.mode = TestIlluminator::kField;
        il.field = light;
        for (size_t i = 0; i < points.size(); ++i) serial.getLight(expected[i], &shader, points[i], &il);
    }

    const int kThreads = 8;
    // Sized once and never grown, because atomics cannot be copied or moved.
    std::vector<std::atomic<int>> queries(static_cast<size_t>(voxels));
    BasicCache shared;
    ASSERT_TRUE(shared.allocateGridLightCache(&shader, size));
    std::atomic<int> ready{0};
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            TestIlluminator il;
            il.mode = TestIlluminator::kField;
            il.field = [&](const Vector& g) {
                // Numbers voxels in the order voxel(e) uses: (3, 2, 1) is 3 + 14 * (2 + 12 * 1) =
                // 199.
                queries[size_t(g.x + 14 * (g.y + 12 * g.z))].fetch_add(1);
                std::this_thread::yield();  // others reach the voxel meanwhile
                return light(g);
            };
            il.threadIndex = t;
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            // All threads take the points in the same order from the first, so they keep meeting
            // on voxels that are not lit yet.
            for (size_t i = 0; i < points.size(); ++i) {
                Color out;
                shared.getLight(out, &shader, points[i], &il);
                if (!sameColor(out, expected[i])) ++mismatches[size_t(t)];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
    long long twice = 0, never = 0;
    for (long long e = 0; e < voxels; ++e) {
        twice += queries[size_t(e)] > 1;
        never += queries[size_t(e)] == 0;
        // Adds to the counter of thread 0, which was already checked above and which no thread
        // uses any more; the last expectation reads it again.
        if (!sameColor(shared.voxel(e), serial.voxel(e))) ++mismatches[0];
    }
    EXPECT_EQ(twice, 0) << "voxels lit more than once";
    EXPECT_EQ(never, 0);
    EXPECT_EQ(mismatches[0], 0);
}

}  // namespace
