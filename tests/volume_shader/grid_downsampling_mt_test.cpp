// Grid downsampling on the worker-thread pool: any number of jobs gives the
// single-job grid bit for bit (jobs never add into one cell together), at
// least three destination slices go to a job, and an abort or a shortage
// ends the run with its failure result.
#include "kelto_render_max/volume_shader/grid_downsampling.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "tests/volume_shader/grid_downsampling_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using downsampling_test::PreparedFire;

// Compares pooled runs of downsampleGrid with what one job gives for the same fire. A procedural
// fire with smoke is prepared first, then run() downsamples it into a zeroed buffer and hands back
// the grid and the result flag. The tests judge the bits of the grid, the totals reported to the
// progress callback, or the flag.
class GridDownsamplingPool : public downsampling_test::PoolFixture {};

// The smoke lies between 0.3 and about 0.76, so no cell is clear. Cell (1, 1, 1) gives 19 % 13 = 6
// and thus 0.3 + 0.5 * 6 / 13, about 0.53.
float fireAndSmoke(int ch, int x, int y, int z) {
    if (ch == GridChannels::ChSmoke) return 0.3f + 0.5f * float((x * 3 + y * 5 + z * 11) % 13) / 13.0f;
    return downsampling_test::wavyFire(ch, x, y, z);
}

std::vector<float> run(VolumeShader& shader, int mode, const int dest[3], float factor, int threads,
                       KUtils::ProgressCallback* callback = nullptr, bool* result = nullptr) {
    // Zeroed because the shader adds to what the buffer holds. Mode 0 needs three floats per
    // destination cell, the other mode one.
    std::vector<float> out(size_t(dest[0]) * dest[1] * dest[2] * (mode == 0 ? 3 : 1), 0.0f);
    const bool r = shader.downsampleGrid(mode, out.data(), nullptr, dest, shader.gridSize, factor,
                                         factor * factor * factor, 0.0f, 1.0f, threads, callback);
    if (result) *result = r;
    return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST_F(GridDownsamplingPool, AnyThreadCountGivesTheSingleThreadGrid) {
    for (int depth : {41, 89, 97, 100, 103}) {
        const int size[3] = {12, 10, depth};
        PreparedFire fire(size, fireAndSmoke, VolumeRenderSettings());
        ASSERT_TRUE(fire.ok);
        for (float factor : {2.0f, 3.0f, 8.0f}) {
            // Rounded up so that a partly covered last slice keeps its cell: depth 41 at factor 8
            // gives 5.125, so 6 slices, enough for two jobs of three.
            const int dest[3] = {int(std::ceil(12 / factor)), int(std::ceil(10 / factor)),
                                 int(std::ceil(depth / factor))};
            for (int mode : {VolumeShader::kDownsampleColour, VolumeShader::kDownsampleOpticalDepth}) {
                SCOPED_TRACE(testing::Message() << "depth " << depth << " factor " << factor << " mode " << mode);
                bool ok = false;
                const std::vector<float> one = run(fire.shader, mode, dest, factor, 1, nullptr, &ok);
                ASSERT_TRUE(ok);
                // Guards against two empty grids comparing equal.
                ASSERT_NE(one[0], 0.0f);
                for (int threads = 2; threads <= 15; ++threads)
                    ASSERT_TRUE(sameBits(run(fire.shader, mode, dest, factor, threads), one)) << threads;
            }
        }
    }
}

TEST_F(GridDownsamplingPool, AtLeastThreeDestinationSlicesPerJob) {
    const int size[3] = {8, 8, 90};
    PreparedFire fire(size, fireAndSmoke, VolumeRenderSettings());
    ASSERT_TRUE(fire.ok);
    const struct Case {
        // The expected jobs are the smaller of threads and destDepth / 3, rounded down: 17 slices
        // allow 5 jobs although 8 threads are asked for.
        int destDepth, threads, jobs;
    } cases[] = {{5, 8, 1}, {6, 8, 2}, {17, 8, 5}, {45, 15, 15}, {90, 4, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destDepth);
        fixtures::RecordingProgress progress;
        const int dest[3] = {8, 8, c.destDepth};
        bool ok = false;
        run(fire.shader, 0, dest, 90.0f / float(c.destDepth), c.threads, &progress, &ok);
        EXPECT_TRUE(ok);
        ASSERT_FALSE(progress.totals().empty());
        // The total counts source cells per job: 5760 / 5 = 1152 for 17 slices. It is an even
        // share, not a job's own slices: 90 slices over 4 jobs give 1440, which is 22.5 slices of
        // 64 cells.
        EXPECT_EQ(progress.totals().front(), 8 * 8 * 90 / c.jobs);
    }
}

TEST_F(GridDownsamplingPool, AbortAtAnyMomentStopsTheRun) {
    const int size[3] = {40, 40, 40};
    PreparedFire fire(size, fireAndSmoke, VolumeRenderSettings());
    ASSERT_TRUE(fire.ok);
    const int dest[3] = {20, 20, 20};
    run(fire.shader, 0, dest, 2.0f, 15);  // starts the pool's workers
    fire.shader.spin = 20000;
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        fixtures::RecordingProgress progress;
        progress.abortAfterUpdates(k);
        // Starts as the opposite of the expected result, so only a reported failure passes.
        bool ok = true;
        run(fire.shader, 0, dest, 2.0f, 15, &progress, &ok);
        EXPECT_FALSE(ok);
    }
}

TEST_F(GridDownsamplingPool, ShortageEndsWithFailureOrAFullGrid) {
    const int size[3] = {16, 16, 48};
    PreparedFire fire(size, fireAndSmoke, VolumeRenderSettings());
    ASSERT_TRUE(fire.ok);
    const int dest[3] = {8, 8, 24};
    const std::vector<float> expected = run(fire.shader, 0, dest, 2.0f, 8);
    bool failedOnce = false;
    for (int skip = 0; skip < 30; ++skip) {
        SCOPED_TRACE(skip);
        // Allocated before the fault is set, and fresh for each round because a failed run may
        // leave part of its sums behind.
        std::vector<float> out(expected.size(), 0.0f);
        bool ok;
        {
            kelto_test::FaultScope fault(1, skip);
            ok = fire.shader.downsampleGrid(0, out.data(), nullptr, dest, fire.shader.gridSize, 2.0f, 8.0f, 0.0f, 1.0f,
                                            8, nullptr);
        }
        if (ok)
            EXPECT_TRUE(sameBits(out, expected));
        else
            failedOnce = true;
    }
    // Without one failure the loop would have shown nothing about shortages.
    EXPECT_TRUE(failedOnce);
}

}  // namespace
