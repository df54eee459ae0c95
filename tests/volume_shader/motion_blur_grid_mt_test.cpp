// The motion-blur grid on the worker pool: the same grid as on one thread,
// and stops at random moments that end cleanly.
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "kelto_render_max/volume_shader/volume_shader.h"
#include "tests/support/alloc_check.h"
#include "tests/utils/parallel_fixture.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using KUtils::Color;
using KUtils::Vector;

class MotionBlurGridThreads : public parallel_test::PoolTest {
protected:

    // The three sizes differ, for n = 40 they are 40, 43 and 38, so swapped axes would show. The
    // swirl gives the cells different velocities. With the constant part alone, equal values would
    // hide a wrong order of writes.
    static void prepare(fixtures::TestVolumeShader& shader, int n) {
        const int size[3] = {n, n + 3, n - 2};
        shader.setGridSize(size);
        shader.settings.frameDuration = 0.04f;
        shader.settings.motionBlurDuration = 1.5f;
        shader.settings.motionBlurCenter = 0.2f;
        shader.settings.motionBlurSmoothing = 2;
        shader.velocityConstant = Vector(5, -10, 40);
        shader.velocitySwirl = 3.0f;
        shader.velocityCentre = Vector(float(n) * 0.5f, float(n) * 0.5f, 0);
    }
    // The values are copied out because the grid goes away with the local shader. An empty vector
    // means that no grid was made, which the callers check.
    std::vector<Color> build(int threads) {
        fixtures::TestVolumeShader shader;
        prepare(shader, 40);
        EXPECT_FALSE(shader.calcMotionBlurGrid(threads));
        const Color* c = shader.motionBlurVelocity.denseValues();
        if (!c) return {};
        return std::vector<Color>(c, c + shader.cellCount());
    }

};

TEST_F(MotionBlurGridThreads, SameGridOnAnyNumberOfThreads) {
    const std::vector<Color> one = build(1);
    // Without this check two failed builds would compare as equal, both being empty.
    ASSERT_FALSE(one.empty());
    for (int threads : {-1, 3, 8}) {
        const std::vector<Color> many = build(threads);
        ASSERT_EQ(many.size(), one.size());
        // Compared with == and not within a tolerance: float sums depend on their order, so the
        // way the work is shared among threads must not change the order of additions in a cell.
        for (size_t i = 0; i < one.size(); ++i)
            ASSERT_TRUE(many[i].r == one[i].r && many[i].g == one[i].g && many[i].b == one[i].b)
                << threads << " threads, cell " << i;
    }
}

TEST_F(MotionBlurGridThreads, StopAtRandomMomentsEndsCleanly) {
    // The pool's workers keep records of their own once started.
    ASSERT_FALSE(build(-1).empty());
    // A later update number moves the stop further into the build.
    for (int k = 1; k <= 4; ++k) {
        fixtures::RecordingProgress progress;
        progress.abortAfterUpdates(k);
        test_support::LiveBlocks blocks;
        {
            fixtures::TestVolumeShader shader;
            shader.progress = &progress;
            // About a million cells, against 65360 in the comparison above, so the build is under
            // way for longer when the stop arrives.
            prepare(shader, 100);
            // Both outcomes are allowed, because the build may finish before the stop is noticed.
            // What may not happen is a mixture: a stopped build that keeps its data, or a finished
            // one without a valid grid.
            if (shader.calcMotionBlurGrid(-1)) {
                EXPECT_FALSE(shader.motionBlurVelocity.valid);
                EXPECT_EQ(shader.motionBlurVelocity.data, nullptr);
            } else {
                EXPECT_TRUE(shader.motionBlurVelocity.valid);
            }
        }
        // The shader has left its scope by now, so any block still alive was leaked by the build
        // or by its stop.
        blocks.expectLeakFree();
    }
}

}  // namespace
