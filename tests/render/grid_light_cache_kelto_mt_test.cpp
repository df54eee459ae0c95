// The renderer grid light cache filled by eight render threads at once gives
// the serial fill: light, element grids and per-light results.
#include "kelto_render_max/render/grid_light_cache_kelto.h"

#include "tests/render/light_cache_illuminator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using KUtils::AColor;
using KUtils::Color;
using KUtils::Vector;
using render_test::LightCacheIlluminator;
// Each test fills one cache from a single thread, records every lookup, and then lets eight
// threads fill a second, empty cache while checking their lookups against that record. The light
// comes from a pure function of position, so whichever thread reaches a cell first must store the
// same bits. Threads share the cache, the shader and the renderer, but each has its own
// illuminator, which receives the element and per-light results. After the join the stored cells
// of both caches are compared as well.
typedef VolumeShaderKelto::CdlGridLightCacheKelto Cache;

// The blue part is an exponential and so above zero at every grid position; no cell lit by this
// function can be mistaken for a dark one.
Color field(const Vector& p) {
    return Color(1.0f + std::sin(p.x * 0.7f) * std::cos(p.y * 0.3f), 0.5f + 0.02f * p.z * p.x, std::exp(-0.05f * p.y));
}

struct Result {
    Color light;
    float elements[4][4];
    AColor sel0, sel5;
};

Result lookUp(Cache& cache, VolumeShaderKelto& v, const Vector& p, LightCacheIlluminator& il) {
    Result r;
    // Only the light comes back through the argument. Elements and per-light results are left in
    // the illuminator, so they are copied before the next lookup overwrites them.
    cache.getLight(r.light, &v, p, &il);
    // Copies 16 floats, channels 4 to 7 with four components each. These are the channels that the
    // mask 0xF0 selects, bits 4 to 7.
    std::memcpy(r.elements, &il.renderChannels[4][0], sizeof(r.elements));
    r.sel0 = il.results.get(0);
    r.sel5 = il.results.get(5);
    return r;
}

// Compares bits, with no tolerance, so a result blended in a different order would already count
// as a mismatch.
bool same(const Result& a, const Result& b) { return std::memcmp(&a, &b, sizeof(Result)) == 0; }

TEST(KeltoLightCacheThreads, EightThreadsFillTheSerialCache) {
    KUtils::KeltoRenderer renderer;
    for (int type : {105, 112, 108, 110, 163}) renderer.addRenderElement(type, "e");
    VolumeShaderKelto v;
    v.currentRenderer = &renderer;
    const int size[3] = {20, 16, 12};
    v.setGridSize(size);
    v.settings.lightCacheReduction = 0.25f;

    std::mt19937 rng(11);
    // After scaling, x runs from -1 to 20.5, y from -0.8 to 16.4 and z from -0.6 to 12.3, so some
    // lookups fall outside the 20 x 16 x 12 grid on either side.
    std::uniform_real_distribution<float> u(-1.0f, 20.5f);
    std::vector<Vector> points(5000);
    for (Vector& p : points) p = Vector(u(rng), u(rng) * 0.8f, u(rng) * 0.6f);

    Cache serial;
    ASSERT_TRUE(serial.allocateGridLightCache(&v, size));
    std::vector<Result> expected(points.size());
    {
        LightCacheIlluminator il;
        il.field = field;
        il.renderElementMask = 0xF0;
        for (size_t i = 0; i < points.size(); ++i) expected[i] = lookUp(serial, v, points[i], il);
    }

    const int kThreads = 8;
    // Each round needs a new cache, because threads compete only while cells are still empty.
    for (int round = 0; round < 2; ++round) {
        Cache shared;
        ASSERT_TRUE(shared.allocateGridLightCache(&v, size));
        std::atomic<int> ready{0};
        // One slot per thread, written by that thread alone and read after the join, so plain ints
        // are enough.
        std::vector<int> mismatches(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                LightCacheIlluminator il;
                il.field = field;
                il.renderElementMask = 0xF0;
                il.threadIndex = t;
                // The threads wait here for one another; otherwise the first could fill much of
                // the cache before the last has started.
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                const size_t n = points.size();
                for (size_t k = 0; k < n; ++k) {
                    // Every thread visits all points but starts elsewhere: thread 3 begins at 1839
                    // in round 0 and at 3678 in round 1. Cells are therefore filled in a different
                    // order than in the serial run.
                    const size_t i = (k + size_t(t) * 613 * size_t(round + 1)) % n;
                    if (!same(lookUp(shared, v, points[i], il), expected[i])) ++mismatches[size_t(t)];
                }
            });
        }
        for (std::thread& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
        ASSERT_EQ(shared.lightGrid.count, serial.lightGrid.count);
        long long differing = 0;
        for (long long c = 0; c < serial.lightGrid.count; ++c) {
            // The light and the four element grids are counted separately, so one cell can add up
            // to 5.
            if (std::memcmp(&shared.lightGrid.data[c], &serial.lightGrid.data[c], sizeof(Color))) ++differing;
            for (int k = 0; k < 4; ++k)
                if (std::memcmp(&shared.elementGrid[k].data[c], &serial.elementGrid[k].data[c], sizeof(AColor)))
                    ++differing;
        }
        EXPECT_EQ(differing, 0) << "round " << round;
    }
}

// Light that is zero (full shadow) on the lower x half of the grid.
Color darkHalf(const Vector& p) { return p.x < 6.0f ? Color(0, 0, 0) : field(p); }

// Threads that walk the same cells at the same moment light each cell once,
// and every thread reads the serial light, elements and per-light results:
// with the cached elements and per-light results, and without any (the
// cache's short road) with voxels in full shadow.
TEST(KeltoLightCacheThreads, RacingThreadsLightEachCellOnce) {
    // In the second case half of the cells hold a true zero. A cache that took zero to mean an
    // empty cell would light them again on each visit, which the query counts would reveal.
    const struct {
        bool elements;
        Color (*light)(const Vector&);
    } cases[] = {{true, field}, {false, darkHalf}};
    for (const auto& k : cases) {
        KUtils::KeltoRenderer renderer;
        if (k.elements)
            for (int type : {105, 110, 163}) renderer.addRenderElement(type, "e");
        VolumeShaderKelto v;
        v.currentRenderer = &renderer;
        const int size[3] = {12, 10, 9};
        v.setGridSize(size);
        const long long cells = 12 * 10 * 9;
        const uint32_t mask = k.elements ? 0xF0 : 0;

        // The steps are finer than a cell and end at 11, 9 and 8, the last cells of the 12 x 10 x
        // 9 grid, so the lookups reach the whole grid, between cells as well as on them.
        std::vector<Vector> points;
        for (float z = 0; z <= 8.0f; z += 0.5f)
            for (float y = 0; y <= 9.0f; y += 0.75f)
                for (float x = 0; x <= 11.0f; x += 0.5f) points.push_back(Vector(x, y, z));

        Cache serial;
        ASSERT_TRUE(serial.allocateGridLightCache(&v, size));
        // Element grids exist only if the renderer has render elements, which decides the road the
        // lookups take.
        ASSERT_EQ(serial.hasElementGrid(0), k.elements);
        std::vector<Result> expected(points.size());
        {
            LightCacheIlluminator il;
            il.field = k.light;
            il.renderElementMask = mask;
            for (size_t i = 0; i < points.size(); ++i) expected[i] = lookUp(serial, v, points[i], il);
        }

        const int kThreads = 8;
        std::vector<std::atomic<int>> queries(static_cast<size_t>(cells));
        Cache shared;
        ASSERT_TRUE(shared.allocateGridLightCache(&v, size));
        std::atomic<int> ready{0};
        std::vector<int> mismatches(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                LightCacheIlluminator il;
                il.field = k.light;
                il.renderElementMask = mask;
                il.threadIndex = t;
                il.nested = [&](const Vector& g) {
                    // Called with the grid position of the cell being lit. Cell (3, 2, 1) counts
                    // at 3 + 12 * (2 + 10 * 1) = 147. The counter is atomic because several
                    // threads may arrive at the same cell.
                    queries[size_t(g.x + 12 * (g.y + 10 * g.z))].fetch_add(1);
                    std::this_thread::yield();  // others reach the cell meanwhile
                };
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                // All threads walk the points in the same order with no offset, so that they meet
                // at the same empty cells.
                for (size_t i = 0; i < points.size(); ++i)
                    if (!same(lookUp(shared, v, points[i], il), expected[i])) ++mismatches[size_t(t)];
            });
        }
        for (std::thread& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
        long long twice = 0, never = 0, dark = 0;
        for (long long c = 0; c < cells; ++c) {
            twice += queries[size_t(c)] > 1;
            never += queries[size_t(c)] == 0;
            const Color a = shared.cell(c), b = serial.cell(c);
            EXPECT_EQ(std::memcmp(&a, &b, sizeof(Color)), 0) << c;
            dark += a.r == 0.0f && a.g == 0.0f && a.b == 0.0f;
        }
        EXPECT_EQ(twice, 0) << "cells lit more than once";
        EXPECT_EQ(never, 0);
        // Columns 0 to 5 of 12 are below x = 6, which makes 540 of the 1080 cells dark. With the
        // plain field there are none.
        EXPECT_EQ(dark, k.elements ? 0 : 6 * 10 * 9);
    }
}

}  // namespace
