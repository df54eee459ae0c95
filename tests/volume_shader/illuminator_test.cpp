// The base Illuminator: members after construction, its random numbers and
// the defaults of its slots; the test Illuminator's shadowed lights.
#include "kelto_render_max/volume_shader/illuminator.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_illuminator.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using KUtils::Vector;

TEST(Illuminator, ConstructionSetsTheCoreMembers) {
    fixtures::TestIlluminator il;
    EXPECT_EQ(il.renderElementMask, 0u);
    EXPECT_EQ(il.rayFlags, 0u);
    EXPECT_EQ(il.exclusionMask, 0u);
    EXPECT_EQ(il.sampleIndex, 0);
    EXPECT_EQ(il.randomSeed, 7u);
    EXPECT_EQ(il.currentVolume, nullptr);
    for (float t : il.transmittance) EXPECT_EQ(t, 1.0f);
}

TEST(Illuminator, BaseRandomNumbersStayBelowOne) {
    fixtures::TestIlluminator il;
    EXPECT_NEAR(il.nextRandom(), 0.798527f, 1e-6f);
    uint32_t seed = il.randomSeed;
    for (int i = 0; i < 20000; ++i) {
        const float r = il.nextRandom();
        seed = seed * 1103515245u + 12345u;
        ASSERT_EQ(il.randomSeed, seed);
        ASSERT_GE(r, 0.0f);
        ASSERT_LT(r, 1.0f);
    }
    // The largest seed rounds to 1 as a float and is still scaled below it.
    il.randomSeed = 230538014u;
    EXPECT_LT(il.nextRandom(), 1.0f);
    EXPECT_EQ(il.randomSeed, 0xFFFFFFFFu);
}

TEST(Illuminator, SetVolumeAndRayDifferentials) {
    fixtures::TestIlluminator il;
    VolumeShader shader;
    il.setVolume(&shader);
    EXPECT_EQ(il.currentVolume, &shader);

    // Without differentials the vectors stay as they were.
    Vector v[4] = {Vector(1, 2, 3), Vector(4, 5, 6), Vector(7, 8, 9), Vector(1, 1, 1)};
    il.getRayDifferentials(v[0], v[1], v[2], v[3]);
    EXPECT_EQ(v[2].y, 8.0f);
    il.hasDifferentials = true;
    il.differentials[2] = Vector(0.5f, 0, 0);
    il.getRayDifferentials(v[0], v[1], v[2], v[3]);
    EXPECT_EQ(v[2].x, 0.5f);
    EXPECT_EQ(v[2].y, 0.0f);
}

// Lights whose shadows are traced through a box of smoke: a point below the
// box sees the light through it, a point beside it sees it unshadowed.
TEST(TestIlluminatorLights, ShadowsTracedThroughTheVolumes) {
    const int size[3] = {16, 16, 16};
    const int lo[3] = {0, 0, 0}, hi[3] = {15, 15, 15};
    CindralFrameData* frame = fixtures::makeUniformBox(size, lo, hi, 1.0f, {GridChannels::ChSmoke});
    ASSERT_NE(frame, nullptr);
    {
        fixtures::TestVolumeShader shader;
        fixtures::ShaderSetup setup;
        setup.frame = frame;
        setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
        setup.settings.smokeLogTransmittance = -0.1f;
        setup.settings.shadowStep = 0.25f;
        setup.renderFlags = VolumeShader::kFlagDiffuse;
        ASSERT_TRUE(fixtures::prepareShader(shader, setup));

        fixtures::TestIlluminator il;
        il.mode = fixtures::TestIlluminator::kLights;
        fixtures::TestIlluminator::Light sun;
        sun.directional = true;
        sun.direction = Vector(0, 0, 1);
        sun.colour = KUtils::Color(2, 2, 2);
        il.lights = {sun};
        il.shadows = fixtures::volumeShadows({&shader}, 0);
        il.setVolume(&shader);
        const float white[4] = {1, 1, 1, 1};
        struct Case {
            Vector p;
            float transmittance;
        } cases[] = {{Vector(-6, 8, 8), 1.0f}, {Vector(8, 8, -2), std::exp(-1.6f)}, {Vector(8, 8, 8), std::exp(-0.8f)}};
        for (const Case& c : cases) {
            KUtils::Color out;
            il.directLight(out, c.p, white, nullptr, nullptr);
            EXPECT_NEAR(out.r, 2.0f * c.transmittance, 0.1f * c.transmittance) << c.p.x << " " << c.p.z;
        }
        // The shadow rays run on their own Illuminator.
        EXPECT_EQ(il.rayFlags, 0u);
    }
    releaseFrameData(frame);
}

}  // namespace
