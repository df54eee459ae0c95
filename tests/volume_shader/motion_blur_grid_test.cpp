// The motion-blur grid: the blur kernel, the grid of uniform and resting
// motion, the face fade of the blur, a shutter of length 0, stops and
// shortages, and motions that would make endless paths.
#include "kelto_render_max/volume_shader/motion_blur_grid.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using KUtils::Color;
using KUtils::Vector;

// The weights are symmetric, number 2 * radius + 1 and add up to 1. A radius of 0 or less gives
// the single weight 1, which leaves the grid as it is.
TEST(MotionBlurKernel, WeightsOfEachRadius) {
    struct Case {
        int radius;
        // Weights before division by their sum. Radius 2 sums to 12, so its middle weight is 4 /
        // 12 = 0.333, and radius 3 sums to 27.
        std::vector<float> raw;
    };
    const Case cases[] = {
        {-2, {1}}, {0, {1}}, {1, {1, 1, 1}}, {2, {1, 3, 4, 3, 1}}, {3, {1, 3, 6, 7, 6, 3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.radius);
        CDLUtils::CdlArray<float, int> k;
        ASSERT_TRUE(motionBlurKernel(c.radius, k));
        // Must stop the test on failure, since the loop below indexes the expected weights by the
        // kernel's count.
        ASSERT_EQ(size_t(k.count), c.raw.size());
        float sum = 0;
        for (float w : c.raw) sum += w;
        for (int i = 0; i < k.count; ++i) EXPECT_NEAR(k.data[i], c.raw[size_t(i)] / sum, 1e-6f);
    }
}

// A shader of an n^3 grid moving at a constant velocity (cells per second).
class MotionBlurGridTest : public ::testing::Test {
protected:
    // The grid has to be a cube, because cell() uses the size on x for all three axes. A test may
    // call this repeatedly on the same shader, replacing the settings each time.
    void prepare(int n, const Vector& velocity, float centre, float length, int smoothing) {
        const int size[3] = {n, n, n};
        shader.setGridSize(size);
        shader.settings.frameDuration = 0.04f;
        shader.settings.motionBlurCenter = centre;
        shader.settings.motionBlurDuration = length;
        shader.settings.motionBlurSmoothing = smoothing;
        shader.velocityConstant = velocity;
    }
    // The grid must have been built first. The position is not checked against the size.
    Color cell(int x, int y, int z) const {
        const int n = shader.gridSize[0];
        return shader.motionBlurVelocity.denseValues()[(z * n + y) * n + x];
    }
    void expectCell(int x, int y, int z, const Color& want, float tol = 1e-4f) {
        const Color c = cell(x, y, z);
        EXPECT_NEAR(c.r, want.r, tol) << x << " " << y << " " << z;
        EXPECT_NEAR(c.g, want.g, tol) << x << " " << y << " " << z;
        EXPECT_NEAR(c.b, want.b, tol) << x << " " << y << " " << z;
    }

    fixtures::TestVolumeShader shader;
};

TEST_F(MotionBlurGridTest, UniformMotionGivesTheVelocityOffsets) {
    // 25 * 0.04 = 1 cell per frame along x, 0.5 along z.
    const Vector velocity(25.0f, 0.0f, 12.5f);
    for (int smoothing : {0, 1, 3}) {
        SCOPED_TRACE(smoothing);
        prepare(20, velocity, 0.1f, 1.0f, smoothing);
        ASSERT_FALSE(shader.calcMotionBlurGrid(-1));
        ASSERT_TRUE(shader.motionBlurVelocity.valid);
        // The grid stores where the matter came from, so the sign is reversed: -25 * 0.04 = -1 and
        // -12.5 * 0.04 = -0.5.
        const Color perFrame(-1.0f, 0.0f, -0.5f);
        // The blur mixes in cells up to its radius away, and near a face some of those are
        // missing. With smoothing 3 the cells checked start at 4 and stay below 16.
        const int margin = smoothing + 1;
        for (int z = margin; z < 20 - margin; z += 3)
            for (int y = margin; y < 20 - margin; y += 3)
                for (int x = margin; x < 20 - margin; x += 3) expectCell(x, y, z, perFrame);
        // The shift of a sample is the same with the grid as without it.
        for (float time : {0.1f, 0.5f, 0.9f}) {
            Vector withGrid(9.3f, 10.1f, 8.7f), withoutGrid = withGrid;
            shader.applyMotionBlurOffset(withGrid, time);
            // The grid is set aside so that the second shift has to work from the velocity, then
            // put back for the next time value. Both points start from the same position.
            GridChannelProxy<Color> saved = shader.motionBlurVelocity;
            shader.motionBlurVelocity.release();
            shader.applyMotionBlurOffset(withoutGrid, time);
            shader.motionBlurVelocity = saved;
            for (int a = 0; a < 3; ++a) EXPECT_NEAR(withGrid[a], withoutGrid[a], 1e-4f) << time;
        }
    }
}

TEST_F(MotionBlurGridTest, BlurFadesTowardsTheFaces) {
    // Radius 1 over a grid that is -D everywhere: a face cell loses the
    // missing neighbour's third on each axis where it lies on a face.
    prepare(8, Vector(25.0f, 0.0f, 0.0f), 0.0f, 0.0f, 1);
    ASSERT_FALSE(shader.calcMotionBlurGrid(-1));
    // The three weights of radius 1 are a third each, so a cell on one face keeps 2/3. On two
    // faces it keeps 4/9, in a corner 8/27, about 0.296.
    const float f = 2.0f / 3.0f;
    // An inner cell has both neighbours on every axis and keeps the full value.
    expectCell(4, 4, 4, Color(-1, 0, 0));
    expectCell(0, 4, 4, Color(-f, 0, 0));
    expectCell(7, 0, 4, Color(-f * f, 0, 0));
    expectCell(0, 7, 0, Color(-f * f * f, 0, 0));
}

// With no shutter length and no blur, nothing spreads a value to other cells, so the tolerance can
// be much tighter than elsewhere.
TEST_F(MotionBlurGridTest, ZeroLengthShutterSplatsEachCellOnce) {
    prepare(8, Vector(0.0f, 25.0f, 0.0f), 0.0f, 0.0f, 0);
    ASSERT_FALSE(shader.calcMotionBlurGrid(1));
    // The diagonal visits every index once on each axis and includes the two corners (0, 0, 7) and
    // (7, 7, 0).
    for (int i = 0; i < 8; ++i) expectCell(i, i, 7 - i, Color(0, -1, 0), 1e-6f);
}

TEST_F(MotionBlurGridTest, GridAtRestIsZero) {
    prepare(8, Vector(0, 0, 0), 0.0f, 1.0f, 2);
    ASSERT_FALSE(shader.calcMotionBlurGrid(-1));
    // No motion still counts as a result: the grid is built and valid, and does not fall back to
    // being absent.
    ASSERT_TRUE(shader.motionBlurVelocity.valid);
    const Color* c = shader.motionBlurVelocity.denseValues();
    // Zeros stay exactly zero through sums and weights, so no tolerance is used for the 512 cells.
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(c[i].r == 0 && c[i].g == 0 && c[i].b == 0) << i;
}

// Part of the check is that the build returns at all. A velocity of 25 with length 1e7 would make
// a path of ten million cells per axis through a grid of 8, and 1e-3 with length 1e9 still makes
// 40000. Infinite and NaN velocities must not reach the stored values either.
TEST_F(MotionBlurGridTest, ExtremeMotionEndsWithFiniteValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        Vector velocity;
        float centre;
        float length;
    };
    const Case cases[] = {
        {Vector(1e30f, 0, 0), 0.0f, 1.0f}, {Vector(inf, 0, 0), 0.0f, 1.0f}, {Vector(nan, 1, 0), 0.0f, 1.0f},
        {Vector(25, 25, 0), 0.0f, 1e7f},   {Vector(1e-3f, 0, 0), 0.0f, 1e9f}, {Vector(25, 0, 0), 1e6f, 1.0f},
    };
    for (const Case& c : cases) {
        prepare(8, c.velocity, c.centre, c.length, 1);
        // False means that the build was not stopped: extreme input is handled as an ordinary run.
        ASSERT_FALSE(shader.calcMotionBlurGrid(-1));
        const Color* v = shader.motionBlurVelocity.denseValues();
        for (int i = 0; i < 512; ++i)
            ASSERT_TRUE(std::isfinite(v[i].r) && std::isfinite(v[i].g) && std::isfinite(v[i].b)) << i;
    }
}

// Stops as soon as the status text names the given pass.
class StoppingShader : public fixtures::TestVolumeShader {
public:
    // The stop is raised from within the build, as the pass announces itself. The progress object
    // must be set before this can match.
    void progressSetText(const char* text) override {
        TestVolumeShader::progressSetText(text);
        if (stopAt && std::strstr(text, stopAt)) progress->setAbort(1);
    }
    // Null means that no pass is stopped. The string is not copied and has to outlive the build.
    const char* stopAt = nullptr;
};

TEST(MotionBlurGridStop, StopInAnyPassLeavesNoGrid) {
    for (const char* pass : {"pass 1", "pass 2", "pass 3", "pass 4"}) {
        SCOPED_TRACE(pass);
        fixtures::RecordingProgress progress;
        // Counting starts before the shader exists and is checked after it is gone, so its own
        // memory does not appear as a leak.
        test_support::LiveBlocks blocks;
        {
            StoppingShader shader;
            shader.progress = &progress;
            shader.stopAt = pass;
            const int size[3] = {12, 12, 12};
            shader.setGridSize(size);
            shader.settings.frameDuration = 0.04f;
            shader.settings.motionBlurDuration = 1.0f;
            shader.velocityConstant = Vector(10, 20, 30);
            EXPECT_TRUE(shader.calcMotionBlurGrid(-1));
            EXPECT_FALSE(shader.motionBlurVelocity.valid);
            EXPECT_EQ(shader.motionBlurVelocity.data, nullptr);
            // The sample shift falls back to the velocity.
            Vector p(6, 6, 6);
            shader.applyMotionBlurOffset(p, 0.75f);
            // 30 * 0.04 = 1.2 cells per frame, of which a quarter is applied: 6 - 0.3 = 5.7. An
            // unfinished grid being read instead would give another value.
            EXPECT_NEAR(p.z, 6.0f - 30.0f * 0.04f * 0.25f, 1e-5f);
        }
        blocks.expectLeakFree();
        // A stop leaves the build early, but every progress display it opened must still be
        // closed.
        EXPECT_EQ(progress.opens(), progress.closes());
    }
}

TEST(MotionBlurGridStop, ShortageLeavesNoGridAndNoLeak) {
    bool completed = false;
    // Each round moves the failing allocation further into the build, until a run gets through
    // with a valid grid. The limit of 200 keeps the loop finite if that never happens.
    for (int skip = 0; !completed && skip < 200; ++skip) {
        SCOPED_TRACE(skip);
        test_support::LiveBlocks blocks;
        {
            fixtures::TestVolumeShader shader;
            const int size[3] = {10, 10, 10};
            shader.setGridSize(size);
            shader.settings.frameDuration = 0.04f;
            shader.settings.motionBlurDuration = 1.0f;
            shader.velocityConstant = Vector(25, 0, 0);
            // Declared outside the inner scope so that the fault has ended before the checks run.
            bool stopped;
            {
                kelto_test::FaultScope fault(1, skip);
                stopped = shader.calcMotionBlurGrid(-1);
            }
            // A shortage is not reported as a stop. The caller learns of it just from the grid not
            // being valid.
            EXPECT_FALSE(stopped);
            completed = shader.motionBlurVelocity.valid;
            if (completed) {
                const Color* c = shader.motionBlurVelocity.denseValues();
                // In a grid of 10 per axis index 555 is the cell (5, 5, 5), away from the faces,
                // with -25 * 0.04 = -1.
                EXPECT_NEAR(c[555].r, -1.0f, 1e-4f);
            }
        }
        blocks.expectLeakFree();
    }
    // Shows that the loop ended on a complete build and not on its limit, so the failures before
    // it were tried one by one.
    EXPECT_TRUE(completed);
}

TEST(MotionBlurGridFrame, NewGridSizeDropsTheOldGrid) {
    fixtures::TestVolumeShader shader;
    const int size[3] = {6, 6, 6};
    shader.setGridSize(size);
    shader.settings.frameDuration = 0.04f;
    shader.velocityConstant = Vector(25, 0, 0);
    ASSERT_FALSE(shader.calcMotionBlurGrid(1));
    ASSERT_TRUE(shader.motionBlurVelocity.valid);
    const int bigger[3] = {9, 9, 9};
    shader.setGridSize(bigger);
    // A grid kept over the change would be indexed with the new sizes while holding just 216 cells
    // instead of 729.
    EXPECT_FALSE(shader.motionBlurVelocity.valid);
    shader.releaseVolumeShader();
}

}  // namespace
