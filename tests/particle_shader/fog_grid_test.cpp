// The fog grid of mode 4: its size and transforms, the shell splat, motion,
// and bad voxel sizes and velocities.
#include "kelto_render_max/volume_shader/transform_math.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tools/fixtures/particles/particle_frame.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using CDLUtils::CdlArray;
using mainplugin::ScriptedParticleGroup;
using particle_test::TestParticleShader;
using KUtils::Vector;

namespace {

// Checks the fog grid by splatting a few particles and comparing voxels with values computed apart
// from the shader. grid() must come first, since it sizes the grid; particle() then appends to the
// fixture's arrays and fog() splats all of them. voxel() and total() read the dense result, and
// shellValue gives the expected share of one particle. The last test leaves the fixture's arrays
// alone and builds a whole frame.
class FogTest : public ::testing::Test {
protected:
    void SetUp() override {
        shader = std::make_unique<TestParticleShader>();
        shader->mode = 4;
    }
    // Grid over (0..9)^3 with voxel size 1: 11^3 voxels of 10/11.
    void grid(float voxel = 1.0f) {
        // setupFogGrid changes the bounds it is given, so each call gets a fresh array. The box
        // grows to 0..10 and is cut into 11 voxels per axis.
        float b[6] = {0, 0, 0, 9, 9, 9};
        ASSERT_TRUE(shader->setupFogGrid(shader.get(), "fog", b, voxel, 0.8f));
    }
    void particle(const Vector& p, float size, const Vector& v = Vector()) {
        // The three arrays are read in parallel, so they must grow together. Particles pile up
        // within a test: a second fog() call splats the earlier ones again.
        positions.setSize(positions.count + 1, &p);
        sizes.setSize(sizes.count + 1, &size);
        velocities.setSize(velocities.count + 1, &v);
    }
    bool fog(float multiplier = 1.0f) {
        return shader->buildFog(shader.get(), "fog", 1.0f, multiplier, positions, velocities, sizes, nullptr, false,
                                -1);
    }
    double total() const {
        double s = 0;
        const float* v = shader->fogGrid.denseValues();
        for (long long i = 0; i < shader->fogGrid.data->values.count; ++i) s += v[i];
        return s;
    }
    // x runs fastest, and the stride of 11 holds just for the grid made by grid(). Voxel (0, 2, 8)
    // is at 11 * (2 + 88) = 990.
    float voxel(int x, int y, int z) const { return shader->fogGrid.denseValues()[x + 11 * (y + 11 * z)]; }

    test_support::LogCapture log;
    std::unique_ptr<TestParticleShader> shader;
    CdlArray<Vector, long long> positions, velocities;
    CdlArray<float, long long> sizes;
};

TEST_F(FogTest, GridSizeAndTransforms) {
    float b[6] = {0, 0, 0, 9, 9, 9};
    // Set beforehand so that the check below proves the setup clears it; with identity transforms
    // the grid's own scale would not count.
    shader->renderFlags |= VolumeShader::kFlagIdentityTransforms;
    ASSERT_TRUE(shader->setupFogGrid(shader.get(), "fog", b, 1.0f, 0.8f));
    EXPECT_EQ(b[3], 10.0f) << "the max corner is raised by 1";
    EXPECT_EQ(shader->gridSize[0], 11);
    EXPECT_EQ(shader->gridSize[2], 11);
    EXPECT_EQ(shader->fogVoxelSize, 1.0f);
    EXPECT_EQ(shader->settings.renderStep, 0.8f);
    EXPECT_EQ(shader->settings.shadowStep, 3.0f);
    EXPECT_FLOAT_EQ(shader->settings.smokeLogTransmittance, -0.6931472f);
    EXPECT_EQ(shader->settings.skipThreshold, 0.001f);
    EXPECT_FALSE(shader->renderFlags & VolumeShader::kFlagIdentityTransforms);
    EXPECT_TRUE(shader->renderFlags & VolumeShader::kFlagDiffuse);
    EXPECT_FALSE(shader->renderFlags & VolumeShader::kFlagAttenuate);
    KUtils::Transform w;
    shader->getWorldToGridAtTime(0.0f, w);
    // A voxel is 10/11 wide, so world 10/11 maps to 1, 5 to 5.5 and the raised corner 10 to 11.
    const Vector g = volume_math::applyPoint(w, Vector(10.0f / 11.0f, 5.0f, 10.0f));
    EXPECT_FLOAT_EQ(g.x, 1.0f);
    EXPECT_FLOAT_EQ(g.y, 5.5f);
    EXPECT_FLOAT_EQ(g.z, 11.0f);
}

TEST_F(FogTest, BadVoxelSizesAndBoundsAreRejected) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The last value is positive and finite, but 10 / 1e-30 voxels per axis fit in no grid.
    for (float voxel : {0.0f, -1.0f, nan, std::numeric_limits<float>::infinity(), 1e-30f}) {
        float b[6] = {0, 0, 0, 9, 9, 9};
        EXPECT_FALSE(shader->setupFogGrid(shader.get(), "fog", b, voxel, 0.8f)) << voxel;
        // A rejected size must leave the bounds alone: 9, not the raised 10.
        EXPECT_EQ(b[3], 9.0f);
    }
    // Minimum above maximum is a box that no particle has widened. Raising -1e20 by 1 does not
    // change it in float.
    float empty[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
    EXPECT_FALSE(shader->setupFogGrid(shader.get(), "fog", empty, 1.0f, 0.8f));
    EXPECT_FALSE(shader->buildFog(shader.get(), "fog", nan, 1.0f, positions, velocities, sizes, nullptr, false, -1));
    EXPECT_NE(log.text().find("Fog Voxel Size"), std::string::npos);
}

// The value the shell of one particle gives a voxel (a static particle, or
// one of e copies along its path).
double shellValue(const VolumeShader& v, const Vector& centre, float size, float amount, int x, int y, int z) {
    KUtils::Transform g;
    v.getGridToWorldAtTime(0.0f, g);
    double cell = 0;
    // The mean voxel edge is the unit of the shell's thickness.
    for (int a = 0; a < 3; ++a) cell += volume_math::length(g.m[a]) / 3.0;
    for (int a = 0; a < 3; ++a) {
        const double r = size / volume_math::length(g.m[a]);
        const int at[3] = {x, y, z};
        // Voxels outside the truncated box get nothing, even when they lie within one cell of the
        // surface. In the test below y has centre 5.61 and radius 2.2 in voxels, so 3.41..7.81
        // becomes 3..7.
        if (at[a] < std::trunc(centre[a] - r) || at[a] > std::trunc(centre[a] + r)) return 0;
    }
    const Vector d(float(x) - centre.x, float(y) - centre.y, float(z) - centre.z);
    // The distance to the sphere's surface is taken in world units and then divided by the cell.
    // The value falls linearly from the full amount on the surface to 0 one cell away, inside and
    // outside alike.
    const double r = std::fabs(volume_math::length(volume_math::applyVector(g, d)) - size) / cell;
    return r < 1 ? (1 - r) * amount : 0.0;
}

TEST_F(FogTest, OneParticleIsAShell) {
    grid();
    const Vector p(4.3f, 5.1f, 4.8f);
    const float size = 2.0f;
    particle(p, size);
    ASSERT_TRUE(fog(3.0f));
    KUtils::Transform w;
    shader->getWorldToGridAtTime(0.0f, w);
    const Vector c = volume_math::applyPoint(w, p);
    // The diameter term uses the size in voxels: 2 / (10/11) = 2.2. Its square is 4.84, so the
    // amount is 4.84 / 5.84 / 0.6931472 * 3, about 3.59.
    const double D = size / (10.0 / 11.0);
    const float amount = float(D * D / (D * D + 1) / 0.6931472 * 3.0);
    double hi = 0;
    for (int z = 0; z < 11; ++z)
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 11; ++x) {
                const double expect = shellValue(*shader, c, size, amount, x, y, z);
                ASSERT_NEAR(voxel(x, y, z), expect, 1e-5) << x << " " << y << " " << z;
                hi = std::max(hi, expect);
            }
    EXPECT_NEAR(shader->fogGrid.max, hi, 1e-5);
    EXPECT_EQ(shader->fogGrid.min, 0.0f);
    EXPECT_GT(hi, 0.5 * amount) << "the shell peaks near the sphere's surface";
    // The opacity slot shares the grid's data instead of holding a copy.
    EXPECT_EQ(shader->channels[VolumeShader::kSlotOpacity].data, shader->fogGrid.data);
    EXPECT_EQ(shader->remaps[VolumeShader::kSlotOpacity].scale, 1.0f);
}

TEST_F(FogTest, SizeZeroAndParticlesAtTheBorder) {
    grid();
    particle(Vector(5, 5, 5), 0.0f);
    ASSERT_TRUE(fog());
    EXPECT_EQ(total(), 0.0);
    // This sphere is cut by three sides of the grid, so the splat must clip its box to valid
    // indices.
    particle(Vector(0.2f, 0.1f, 9.8f), 2.5f);
    particle(Vector(-50, 5, 5), 1.0f);  // wholly outside
    ASSERT_TRUE(fog());
    EXPECT_GT(total(), 0.0);
    // In voxels the centre is (0.22, 0.11, 10.78) and the radius 2.75. This voxel is about 3.37
    // away, 0.62 cells off the surface, so it gets some of the amount.
    EXPECT_GT(voxel(0, 2, 8), 0.0f);
}

TEST_F(FogTest, MotionSplitsTheAmount) {
    grid();
    shader->settings.motionBlur = true;
    shader->settings.motionBlurDuration = 1.0f;
    shader->settings.motionBlurCenter = 0.5f;  // the path starts at the position
    const float cell = 10.0f / 11.0f;
    const Vector p(3.0f, 5.0f, 5.0f);
    particle(p, 1.5f, Vector(3.2f * cell, 0, 0));  // 3.2 voxels over the shutter
    ASSERT_TRUE(fog());
    EXPECT_FALSE(shader->settings.motionBlur) << "the motion is in the grid";
    KUtils::Transform w;
    shader->getWorldToGridAtTime(0.0f, w);
    const double D = 1.5 / cell;
    // A path of 3.2 voxels is rounded up to 4 copies, each with a quarter of the amount. They sit
    // 0.8 apart at 0, 0.8, 1.6 and 2.4, so the end of the path gets no copy.
    const float quarter = float(D * D / (D * D + 1) / 0.6931472) / 4.0f;
    for (int x = 0; x < 11; ++x) {
        double expect = 0;
        for (int s = 0; s < 4; ++s) {
            const Vector c = volume_math::applyPoint(w, p) + Vector(0.8f * s, 0, 0);
            expect += shellValue(*shader, c, 1.5f, quarter, x, 5, 5);
        }
        EXPECT_NEAR(voxel(x, 5, 5), expect, 1e-5) << x;
    }
}

TEST_F(FogTest, TotalWeightIsKeptUnderMotionBlur) {
    // The larger grid keeps the whole moving sphere away from the border, where clipped weight
    // would spoil the comparison. voxel() does not fit this grid, but total() does.
    float b[6] = {0, 0, 0, 39, 39, 39};
    ASSERT_TRUE(shader->setupFogGrid(shader.get(), "fog", b, 1.0f, 0.8f));
    particle(Vector(15.3f, 20.1f, 19.7f), 5.0f, Vector(8.0f, 3.0f, -2.0f));
    shader->settings.motionBlurDuration = 1.0f;
    shader->settings.motionBlurCenter = 0.0f;
    shader->settings.motionBlur = false;
    ASSERT_TRUE(fog());
    const double still = total();
    shader->settings.motionBlur = true;
    // The second splat reuses the grid, so the ratio also shows that the first result is not added
    // to.
    ASSERT_TRUE(fog());
    EXPECT_NEAR(total() / still, 1.0, 0.02);
}

TEST_F(FogTest, WildParticlesCannotHangTheSplat) {
    grid();
    const float inf = std::numeric_limits<float>::infinity();
    shader->settings.motionBlur = true;
    shader->settings.motionBlurDuration = 1.0f;
    // One copy per voxel of the path would mean about 1e30 copies here, and no finite number for
    // the next particle. The third has a finite path but a box far larger than the grid.
    particle(Vector(5, 5, 5), 1.0f, Vector(1e30f, 0, 0));
    particle(Vector(5, 5, 5), 1.0f, Vector(inf, 0, 0));
    particle(Vector(5, 5, 5), 1e30f, Vector());
    ASSERT_TRUE(fog());
    for (long long i = 0; i < shader->fogGrid.data->values.count; ++i)
        ASSERT_TRUE(std::isfinite(shader->fogGrid.denseValues()[i]));
}

TEST_F(FogTest, GridShortageDisablesTheFog) {
    grid();
    particle(Vector(5, 5, 5), 1.0f);
    bool ok;
    {
        // The grid is set up before the scope opens, so the shortage hits the splat. The scope
        // closes before the checks, which may allocate themselves.
        kelto_test::FaultScope fault(-1);
        ok = fog();
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(log.text().find("Insufficient Memory! Trying to allocate"), std::string::npos);
}

TEST_F(FogTest, FrameBuildsTheFogWithItsLightCache) {
    ScriptedParticleGroup g;
    ScriptedParticleGroup::fillCloud(g, 2000, 17, 0, 20, 0.5f, 1.5f, 0);
    shader->renderFlags |= VolumeShader::kFlagLightCache;
    shader->frame.fogVoxelSize = 0.5f;
    ASSERT_TRUE(shader->buildFrame({&g}));
    // stagedCount is taken before the staging arrays are freed, so it still tells how many
    // particles reached the fog.
    EXPECT_EQ(shader->stagedCount, 2000);
    EXPECT_TRUE(shader->fogGrid.valid);
    EXPECT_GT(shader->fogGrid.max, 0.0f);
    EXPECT_TRUE(shader->channels[VolumeShader::kSlotOpacity].valid);
    EXPECT_TRUE(shader->usesGridLightCache());
    EXPECT_EQ(shader->stagePositions.count, 0);
    // Mode 4 keeps its particles in staging and never turns them into records.
    EXPECT_EQ(shader->getParticleCount(), 0);
}

}  // namespace
