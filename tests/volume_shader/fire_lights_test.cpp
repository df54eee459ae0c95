// Additional lights from fire on the caller's thread: coarse grid size,
// light colour, place and size, sorting and the count limit, the threshold,
// and the roads without lights.
#include "kelto_render_max/volume_shader/fire_lights.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"
#include "tests/volume_shader/grid_downsampling_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using downsampling_test::PreparedFire;

typedef CDLUtils::CdlArray<FireLightProps, int> LightList;

// Fire f(x, y, z) where it is not 0, smoke 1 everywhere.
fixtures::CellValue fireOf(float (*f)(int, int, int)) {
    return [f](int ch, int x, int y, int z) { return ch == GridChannels::ChSmoke ? 1.0f : f(x, y, z); };
}

// 25 cells on coarse points (multiples of 8), fire 1 to 25.
float twentyFive(int x, int y, int z) {
    if (x % 8 || y % 8 || z % 8) return 0.0f;
    const int i = x / 8 + 5 * (y / 8) + 25 * (z / 8);
    return i < 25 && z == 0 ? float(i + 1) : 0.0f;
}

float none(int, int, int) { return 0.0f; }

void fillOne(LightList& list) {
    const FireLightProps stale = {{9, 9, 9}, {9, 9, 9}, 9};
    ASSERT_TRUE(list.setSize(1, &stale));
}

TEST(FireLights, CoarseGridOfTheReduction) {
    // gridreduct 100 on 100 x 60 x 40: u = 8, 13 x 8 x 5 coarse cells.
    const int size[3] = {100, 60, 40};
    PreparedFire fire(size, fireOf(none), VolumeRenderSettings());
    ASSERT_TRUE(fire.ok);
    fixtures::RecordingProgress progress;
    fire.shader.progress = &progress;
    test_support::LogCapture log;
    LightList out;
    fillOne(out);
    EXPECT_FALSE(fire.shader.calcAdditionalLights(0, out, 1));
    EXPECT_EQ(out.count, 0);
    EXPECT_NE(log.text().find("Additional lights created: 0\n"), std::string::npos);
    const auto totals = progress.totals();
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals[0], 100 * 60 * 40);
    EXPECT_EQ(totals[1], 13 * 8 * 5);
    const auto texts = progress.statusTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Calculating additional lights, pass 1");
    EXPECT_EQ(texts[1], "Calculating additional lights, pass 2");
    EXPECT_EQ(progress.closes(), 1);
}

TEST(FireLights, BrightestFirstUpToTheLimit) {
    const int size[3] = {40, 40, 8};
    VolumeRenderSettings settings;
    settings.selfIllumMinPower = 0.0f;
    PreparedFire fire(size, fireOf(twentyFive), settings);
    ASSERT_TRUE(fire.ok);
    for (int limit : {0, 10, 30}) {
        SCOPED_TRACE(limit);
        LightList out;
        EXPECT_FALSE(fire.shader.calcAdditionalLights(limit, out, -1));
        ASSERT_EQ(out.count, limit == 10 ? 10 : 25);
        for (int i = 0; i < out.count; ++i) {
            // Fire 25 - i at its coarse point: colour (f, f/2, f/4) / 512 * 8.
            const float f = float(25 - i);
            const int cell = 24 - i;
            EXPECT_FLOAT_EQ(out.data[i].colour[0], f / 64.0f) << i;
            EXPECT_FLOAT_EQ(out.data[i].colour[1], f / 128.0f) << i;
            EXPECT_FLOAT_EQ(out.data[i].colour[2], f / 256.0f) << i;
            EXPECT_EQ(out.data[i].position[0], float(cell % 5 * 8)) << i;
            EXPECT_EQ(out.data[i].position[1], float(cell / 5 * 8)) << i;
            EXPECT_EQ(out.data[i].position[2], 0.0f) << i;
            // (|m0| + |m1| + |m2|) x 0.21346667 x u: three unit vectors, u = 8,
            // 24 x 0.21346667 = 5.12320008.
            EXPECT_FLOAT_EQ(out.data[i].size, 5.1232f);
        }
    }
}

TEST(FireLights, OnlyASumAboveTheThresholdMakesALight) {
    // One cell of fire 1 on a coarse point: colour sum 1.75 / 512.
    const int size[3] = {16, 16, 16};
    const struct Case {
        float minPower;
        int lights;
    } cases[] = {{1.75f, 0}, {1.7499f, 1}, {0.0f, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minPower);
        VolumeRenderSettings settings;
        settings.selfIllumMinPower = c.minPower;
        PreparedFire fire(size, fireOf([](int x, int y, int z) { return x == 8 && y == 8 && z == 8 ? 1.0f : 0.0f; }),
                          settings);
        ASSERT_TRUE(fire.ok);
        LightList out;
        EXPECT_FALSE(fire.shader.calcAdditionalLights(0, out, 1));
        EXPECT_EQ(out.count, c.lights);
    }
}

TEST(FireLights, TransformMovesAndScalesTheLights) {
    const int size[3] = {16, 16, 16};
    VolumeRenderSettings settings;
    settings.selfIllumMinPower = 0.0f;
    const auto value = fireOf([](int x, int y, int z) { return x == 8 && y == 0 && z == 8 ? 1.0f : 0.0f; });
    // World to grid: half scale and a shift, so grid to world doubles.
    KUtils::Transform half = fixtures::identityTransform();
    for (int a = 0; a < 3; ++a) half.m[a][a] = 0.5f;
    half.offs = KUtils::Vector(1, 2, 3);
    PreparedFire plain(size, value, settings), scaled(size, value, settings, 0, nullptr, &half);
    ASSERT_TRUE(plain.ok && scaled.ok);
    LightList a, b;
    ASSERT_FALSE(plain.shader.calcAdditionalLights(0, a, 1));
    ASSERT_FALSE(scaled.shader.calcAdditionalLights(0, b, 1));
    ASSERT_EQ(a.count, 1);
    ASSERT_EQ(b.count, 1);
    EXPECT_FLOAT_EQ(b.data[0].size, 2.0f * a.data[0].size);
    EXPECT_FLOAT_EQ(b.data[0].position[0], 2.0f * (8.0f - 1.0f));
    EXPECT_FLOAT_EQ(b.data[0].position[1], 2.0f * (0.0f - 2.0f));
    EXPECT_FLOAT_EQ(b.data[0].position[2], 2.0f * (8.0f - 3.0f));
}

TEST(FireLights, TotalPowerMatchesTheEmission) {
    // Sides of 8k + 1 cells lose no splat share beyond the coarse grid, so
    // the lights carry the emission over u^2 up to float rounding (1e-4).
    const int size[3] = {57, 49, 65};
    for (float reduction : {1.0f, 0.125f}) {
        SCOPED_TRACE(reduction);
        VolumeRenderSettings settings;
        settings.selfIllumMinPower = 0.0f;
        settings.gridReduction = reduction;
        CindralFrameData* plume = fixtures::makeFirePlume(size, 3);
        ASSERT_NE(plume, nullptr);
        downsampling_test::FireShader shader;
        fixtures::ShaderSetup setup = fixtures::ShaderSetup::fire(plume);
        setup.settings = settings;
        ASSERT_TRUE(fixtures::prepareShader(shader, setup));
        double emitted = 0.0;
        for (int z = 0; z < size[2]; ++z)
            for (int y = 0; y < size[1]; ++y)
                for (int x = 0; x < size[0]; ++x) {
                    const int cell[3] = {x, y, z};
                    const KUtils::Color c =
                        shader.cellEmission(x + size[0] * (y + size[1] * (long long)z), cell, nullptr);
                    emitted += double(c.r) + c.g + c.b;
                }
        ASSERT_GT(emitted, 1.0);
        LightList out;
        EXPECT_FALSE(shader.calcAdditionalLights(0, out, 1));
        double power = 0.0;
        for (int i = 0; i < out.count; ++i)
            power += double(out.data[i].colour[0]) + out.data[i].colour[1] + out.data[i].colour[2];
        const double u = std::pow(512.0 * reduction, 1.0 / 3.0);
        EXPECT_NEAR(power * u * u, emitted, 1e-4 * emitted);
        shader.releaseVolumeShader();
        releaseFrameData(plume);
    }
}

TEST(FireLights, NoDataLeavesTheListAlone) {
    fixtures::TestVolumeShader shader;
    LightList out;
    fillOne(out);
    EXPECT_FALSE(shader.calcAdditionalLights(0, out, 1));
    ASSERT_EQ(out.count, 1);
    EXPECT_EQ(out.data[0].size, 9.0f);
}

TEST(FireLights, ShortageStopsThePass) {
    const int size[3] = {40, 40, 8};
    VolumeRenderSettings settings;
    settings.selfIllumMinPower = 0.0f;
    PreparedFire fire(size, fireOf(twentyFive), settings);
    ASSERT_TRUE(fire.ok);
    LightList expected;
    ASSERT_FALSE(fire.shader.calcAdditionalLights(0, expected, 1));
    // Every allocation of the pass in turn fails: the pass stops with a log
    // line and leaks nothing, or the shortage missed it and the lights are
    // complete.
    bool stoppedOnce = false;
    for (int skip = 0; skip < 40; ++skip) {
        SCOPED_TRACE(skip);
        test_support::LogCapture log;
        test_support::LiveBlocks blocks;
        bool stopped;
        int count;
        {
            LightList out;
            {
                kelto_test::FaultScope fault(1, skip);
                stopped = fire.shader.calcAdditionalLights(0, out, 1);
            }
            count = out.count;
        }
        blocks.expectLeakFree();
        if (stopped) {
            stoppedOnce = true;
            EXPECT_NE(log.text().find("[ERROR]"), std::string::npos);
        } else {
            EXPECT_EQ(count, expected.count);
        }
    }
    EXPECT_TRUE(stoppedOnce);
}

}  // namespace
