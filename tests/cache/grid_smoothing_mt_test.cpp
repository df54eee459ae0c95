// Grid smoothing on the worker-thread pool: the result does not depend on
// the number of jobs or on the storage, an abort stops every job, and a
// shortage ends the channel without leaks or hangs.
#include "kelto_render_max/cache/grid_smoothing.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/cache/grid_smoothing_fixture.h"
#include "tests/support/alloc_check.h"
#include "tests/utils/parallel_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace smoothing_test;

// Cell to world: nine matrix entries, here a scale of 0.5, followed by the translation (-3, 2, 1).
const float kNoiseTransform[12] = {0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f, -3.0f, 2.0f, 1.0f};

// Runs three passes plus noise on a fresh slot with a fixed number of threads and returns the new
// values.
std::vector<float> smoothOn(int threads, const std::vector<float>& values, const Size& s, float threshold,
                            float noise) {
    GridChannelProxy<float> slot;
    fillDense(slot, s, values);
    TestSmooth job(threads);
    EXPECT_TRUE(smoothChannel(job, 3, &slot, s.data(), kNoiseTransform, threshold, 0.0f, noise));
    // Without this, a job that fell back to fewer threads would still match, and the comparison
    // between thread counts would prove nothing.
    EXPECT_EQ(job.threads, threads);
    return denseOf(slot);
}

class GridSmoothingPool : public parallel_test::PoolTest {};

TEST_F(GridSmoothingPool, OneAndFifteenThreadsGiveTheSameChannel) {
    // No extent is a multiple of 15, so slices along any axis cannot be shared out evenly among
    // fifteen jobs.
    const Size s{40, 33, 37};
    const std::vector<float> values = randomValues(s, 29);
    // The cases cover the blend with noise, every interior cell without noise, and the plain
    // replacement: 5e-5 grows only to 7.2e-5 by the third pass and so stays below 1e-4.
    struct Case {
        float threshold, noise;
    } cases[] = {{0.25f, 0.3f}, {-1.0f, 0.0f}, {5e-5f, 0.2f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        const std::vector<float> one = smoothOn(1, values, s, c.threshold, c.noise);
        // Guards against equality that holds only because nothing was smoothed.
        ASSERT_FALSE(sameBits(one, values));
        // Repeated because the scheduling of the jobs can differ from run to run.
        for (int repeat = 0; repeat < 3; ++repeat)
            ASSERT_TRUE(sameBits(smoothOn(15, values, s, c.threshold, c.noise), one)) << repeat;
    }
}

TEST_F(GridSmoothingPool, AbortStopsEveryJob) {
    const Size s{30, 28, 45};
    const std::vector<float> values = randomValues(s, 31);
    for (int abortAt = 0; abortAt <= 3; ++abortAt) {
        SCOPED_TRACE(abortAt);
        GridChannelProxy<float> slot;
        fillDense(slot, s, values);
        TestSmooth job(15, abortAt);
        // The last abort point is pass 3, the final blur, so every run here must report failure.
        EXPECT_FALSE(smoothChannel(job, 3, &slot, s.data(), kNoiseTransform, 0.1f, 0.0f, 0.0f));
        // Pass 0 is the gradient and pass 1 the first blur, so stopping at either leaves the
        // input. Stopping at 2 keeps one blur and stopping at 3 keeps two.
        const int completed = abortAt <= 1 ? 0 : abortAt - 1;
        expectNear(denseOf(slot), referenceSmooth(values, s, completed, 0.1f), 1e-6f);
    }
}

TEST_F(GridSmoothingPool, ShortageEndsWithFailureAndLeaksNothing) {
    const Size s{12, 10, 20};
    // Size, values, threshold, noise and transform must be the same for want and for the swept
    // runs, because the sweep compares bits.
    const std::vector<float> values = randomValues(s, 37);
    // The pool's workers exist from here on.
    const std::vector<float> want = smoothOn(15, values, s, 0.2f, 0.3f);
    const int failures = sweepShortages(s, values, want, 1000, [&](GridChannelProxy<float>& slot, int skip) {
        TestSmooth job(15);
        // Declared after the job, so constructing the job is not hit. The scope closes on return,
        // before the sweep looks at leaks and values.
        kelto_test::FaultScope fault(1, skip);
        return smoothChannel(job, 3, &slot, s.data(), kNoiseTransform, 0.2f, 0.0f, 0.3f);
    });
    // Shows that at least one refusal really reached the smoothing and ended it.
    EXPECT_GT(failures, 0);
}

// Sparse storage read by fifteen jobs at once gives what dense storage gives
// on one. OpenVDB's own threads keep and free blocks at their own pace, so
// the pool's fixture cannot count blocks here.
class GridSmoothingPoolVdb : public parallel_test::PoolTest {
protected:
    GridSmoothingPoolVdb() { countBlocks_ = false; }
    static void SetUpTestSuite() {
        // Released first, so that the initialization does not build on what an earlier suite left
        // loaded.
        CacheIO::releaseCacheIO();
        ASSERT_EQ(CacheIO::initCacheIO(2, EMBERON_IMPORTLIBS_DIR, EMBERON_IMPORTLIBS_SUFFIX), 2);
    }
    static void TearDownTestSuite() { CacheIO::releaseCacheIO(); }

    test_support::TempDir dir;
};

TEST_F(GridSmoothingPoolVdb, SparseOnFifteenThreadsMatchesDenseOnOne) {
    const Size s{24, 20, 31};
    // The lower bound of 0.5 keeps zeros out, which the sparse grid would leave inactive.
    const std::vector<float> values = randomValues(s, 41, 0.5f, 2.0f);
    VdbFrames frames;
    ASSERT_TRUE(frames.make(dir, s, values, GridChannels::ChT));
    float noiseTransform[12];
    std::copy(kNoiseTransform, kNoiseTransform + 12, noiseTransform);
    std::vector<float> result[2];
    const int threads[2] = {1, 15};
    // Index 0 pairs the dense frame with one thread and index 1 the sparse frame with fifteen. The
    // pointers are borrowed from frames, which must outlive the loop.
    CindralFrameData* framesByThreads[2] = {frames.denseFrame.get(), frames.sparseFrame.get()};
    for (int i = 0; i < 2; ++i) {
        GridChannelProxy<float>& slot = framesByThreads[i]->channels[GridChannels::ChT];
        TestSmooth job(threads[i]);
        EXPECT_TRUE(smoothChannel(job, 3, &slot, s.data(), noiseTransform, 0.2f, 0.0f, 0.25f));
        // The channel is smoothed in place, so the result is read back from the same slot,
        // whichever storage it has.
        result[i] = cellsOf(slot, s);
    }
    // Rules out a match of two untouched channels before the storages are compared.
    EXPECT_FALSE(sameBits(result[0], values));
    EXPECT_TRUE(sameBits(result[0], result[1]));
}

}  // namespace
