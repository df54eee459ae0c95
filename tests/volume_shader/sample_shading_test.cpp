// Sample look-ups (curves, gradients, texture maps, fire opacity), the fast
// mathematics, and the shading of a sample into colour and render channels.
#include "kelto_render_max/volume_shader/fast_math.h"
#include "kelto_render_max/volume_shader/volume_ray.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

#include "tools/fixtures/test_illuminator.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using KUtils::AColor;
using KUtils::Color;
using KUtils::Vector;
using fixtures::TestIlluminator;
using fixtures::TestVolumeShader;
typedef VolumeShader::Sample Sample;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Slots 0 to 2 feed the fire, diffuse and opacity look-ups in these tests, and slots 4 to 6 hold
// the colour channels. Slot 3 and everything else in the sample stay zero.
Sample makeSample(float v0, float v1, float v2, const Color& rgb = Color()) {
    Sample s{};
    s.values[0] = v0;
    s.values[1] = v1;
    s.values[2] = v2;
    s.values[4] = rgb.r;
    s.values[5] = rgb.g;
    s.values[6] = rgb.b;
    return s;
}

// One texture for three edge cases: red fully opaque, green fully clear, blue NaN, which has to
// come out as 0.
AColor texOpaqueRedClearGreen(const Vector&, const Vector&) { return AColor(1.0f, 0.0f, kNaN, 1.0f); }
AColor texHalf(const Vector&, const Vector&) { return AColor(0.5f, 0.5f, 0.5f, 1.0f); }

// Red of gradient entry i is i itself, so a looked-up colour tells which entry was read. The curve
// starts at all zeros and each test sets just the entries it needs.
struct Shader : TestVolumeShader {
    Shader() {
        // Assigned, not or'ed: every test starts from this one flag and adds its own.
        renderFlags = kFlagDataPresent;
        for (int i = 0; i < 8000; ++i) gradient[i] = Color(float(i), 0, 0);
    }
    std::vector<Color> gradient = std::vector<Color>(8000);
    std::vector<float> curve = std::vector<float>(8000, 0.0f);
};

// The approximations are compared by ratio where results span many magnitudes, since an absolute
// tolerance would mean nothing for e^-20 or e^80.
TEST(SampleShading, FastMathFollowsTheLibraryFunctions) {
    EXPECT_NEAR(volume_math::fastExp(0.0f), 1.0f, 1e-3f);
    for (float x : {-20.0f, -5.0f, -1.0f, -0.3f, 0.4f, 3.0f, 10.0f})
        EXPECT_NEAR(volume_math::fastExp(x) / std::exp(x), 1.0f, 2e-3f) << x;
    EXPECT_LT(volume_math::fastExp(-1000.0f), 1e-30f);
    // A result below zero would push an opacity of 1 - e^x above 1.
    EXPECT_GE(volume_math::fastExp(-1000.0f), 0.0f);
    // Large inputs stay finite instead of wrapping the exponent bits.
    for (float x : {100.0f, 1000.0f, 1e30f, std::numeric_limits<float>::infinity()}) {
        EXPECT_TRUE(std::isfinite(volume_math::fastExp(x))) << x;
        // e^100 is about 2.7e43, beyond the float range, so the result has to saturate near the
        // largest float.
        EXPECT_GT(volume_math::fastExp(x), 1e37f) << x;
    }
    // Only finiteness is required for NaN; the value itself is left open.
    EXPECT_TRUE(std::isfinite(volume_math::fastExp(kNaN)));

    // 1e-40 is a denormal, which the logarithm raises to the smallest normal, giving about -87.3.
    const float in[4] = {0.5f, 1.0f, 1e-40f, 123.0f};
    float l[4], e[4];
    volume_math::simdLog(in, l);
    EXPECT_NEAR(l[0], std::log(0.5f), 1e-6f);
    EXPECT_NEAR(l[1], 0.0f, 1e-7f);
    EXPECT_NEAR(l[2], std::log(1.17549435e-38f), 1e-4f);  // taken as the smallest normal
    EXPECT_NEAR(l[3], std::log(123.0f), 1e-5f);
    // Zero, negative and NaN lanes give 0, not minus infinity or NaN. Zero is thus handled unlike
    // a tiny positive input, which gives about -87.3. The last lane is an ordinary value and is
    // not checked.
    const float bad[4] = {0.0f, -1.0f, kNaN, 2.0f};
    volume_math::simdLog(bad, l);
    EXPECT_EQ(l[0], 0.0f);
    EXPECT_EQ(l[1], 0.0f);
    EXPECT_EQ(l[2], 0.0f);
    const float xs[4] = {-100.0f, -2.5f, 0.0f, 80.0f};
    volume_math::simdExp(xs, e);
    EXPECT_LT(e[0], 1e-37f);
    EXPECT_NEAR(e[1] / std::exp(-2.5f), 1.0f, 1e-6f);
    EXPECT_NEAR(e[2], 1.0f, 1e-7f);
    EXPECT_NEAR(e[3] / std::exp(80.0f), 1.0f, 1e-5f);
}

TEST(SampleShading, CurveIndexRoundsAndClamps) {
    Shader v;
    v.diffuseGradient = v.gradient.data();
    const struct {
        float value;
        float entry;
    } cases[] = {{1.0f, 7999}, {-1.0f, 0}, {0.5f, 4000}, {0.49999f, 4000}, {0.0f, 0},
                 {0.9999f, 7999}, {1e30f, 7999}, {kNaN, 0}};
    for (const auto& c : cases) {
        Color out;
        v.getDiffuseColor(out, makeSample(0, c.value, 0));
        // Exact comparison is fine here: whole numbers up to 7999 are exact in a float.
        EXPECT_EQ(out.r, c.entry) << c.value;
    }
}

TEST(SampleShading, Opacity) {
    Shader v;
    Color o;
    // No curve: smoke value times the log transmittance times the step.
    for (float step : {0.0f, 1.0f, 100.0f}) {
        v.getOpacity(o, makeSample(0, 0, 0.0f), step);
        EXPECT_EQ(o.r, 0.0f);
    }
    // The default log transmittance is -ln 2 per unit, so smoke 1 over a step of 2 lets 1/4 of the
    // light through and the opacity is 0.75.
    v.getOpacity(o, makeSample(0, 0, 1.0f), 2.0f);
    EXPECT_NEAR(o.r, 0.75f, 2e-3f);
    EXPECT_EQ(o.g, o.r);
    // A curve entry of 0 gives no opacity; others give 1 - e^(k step).
    v.opacityCurve = v.curve.data();
    // Smoke 0.5 reads entry 4000, while 0.25 reads entry 2000, which is still 0.
    v.curve[4000] = -1.0f;
    v.getOpacity(o, makeSample(0, 0, 0.25f), 1.0f);
    EXPECT_EQ(o.r, 0.0f);
    v.getOpacity(o, makeSample(0, 0, 0.5f), 1.0f);
    EXPECT_NEAR(o.r, 1.0f - std::exp(-1.0f), 2e-3f);
    // Multiplied by the opacity texture (mod_t).
    v.textures[VolumeShader::kTexOpacity] = texHalf;
    v.renderFlags |= VolumeShader::kFlagModOpacity;
    v.getOpacity(o, makeSample(0, 0, 0.5f), 1.0f);
    // The texture scales the finished opacity, not the exponent: 0.5 * 0.632 = 0.316.
    EXPECT_NEAR(o.r, 0.5f * (1.0f - std::exp(-1.0f)), 2e-3f);
}

// Opacity from the texture: 1 stays 1 and 0 stays 0 for any step, no
// channel ever turns NaN (also for a step of 0 and a NaN texture value).
TEST(SampleShading, TextureOpacityPowerStaysFinite) {
    Shader v;
    v.textures[VolumeShader::kTexOpacity] = texOpaqueRedClearGreen;
    v.renderFlags |= VolumeShader::kFlagOpacityTexture;
    for (float step : {0.0f, 1e-6f, 0.5f, 3.0f}) {
        Color o;
        v.getOpacity(o, makeSample(0, 0, 1), step);
        // Opacity 1 means a transmittance of 0. Over a step of 0 nothing is crossed, so the
        // opacity has to be 0; computing the power as e^(step * log 0) would multiply 0 by minus
        // infinity and give NaN.
        EXPECT_EQ(o.r, step > 0.0f ? 1.0f : 0.0f) << step;
        EXPECT_EQ(o.g, 0.0f) << step;
        EXPECT_EQ(o.b, 0.0f) << step;
    }
    v.textures[VolumeShader::kTexFireOpacity] = texOpaqueRedClearGreen;
    v.renderFlags |= VolumeShader::kFlagFireOpacityTexture | VolumeShader::kFlagEmission;
    // Mode 2 is needed here, as mode 1 yields no fire opacity at all.
    v.settings.fireOpacityMode = 2;
    for (float step : {0.0f, 0.5f}) {
        Color o, e;
        const bool any = v.getFireOpacity(makeSample(1, 0, 0), step, o);
        // The opaque red channel alone is enough for a true result; with a step of 0 no channel
        // has opacity left.
        EXPECT_EQ(any, step > 0.0f);
        EXPECT_FALSE(std::isnan(o.r) || std::isnan(o.g) || std::isnan(o.b));
        v.getEmission(e, makeSample(1, 0, 0, Color(1, 1, 1)), step);
        EXPECT_FALSE(std::isnan(e.r) || std::isnan(e.g) || std::isnan(e.b));
    }
}

TEST(SampleShading, EmissionAndFireOpacity) {
    Shader v;
    Color e, o;
    // Without the emission flag nothing is emitted.
    v.getEmission(e, makeSample(0, 0, 0, Color(1, 2, 3)), 1.0f);
    EXPECT_EQ(e.r + e.g + e.b, 0.0f);
    // Colour channels; negative and NaN channels become 0.
    v.renderFlags |= VolumeShader::kFlagEmission;
    v.getEmission(e, makeSample(0, 0, 0, Color(1.5f, -2.0f, kNaN)), 1.0f);
    EXPECT_EQ(e.r, 1.5f);
    EXPECT_EQ(e.g, 0.0f);
    EXPECT_EQ(e.b, 0.0f);
    // Fire opacity mode 2: a curve entry above -0.001 gives neither emission
    // nor fire opacity; a real one scales the emission by its opacity.
    v.settings.fireOpacityMode = 2;
    v.fireOpacityCurve = v.curve.data();
    // Fire value 0.5 reads this entry and 1.0 reads the last one.
    v.curve[8000 / 2] = -0.0005f;
    v.curve[7999] = -2.0f;
    v.getEmission(e, makeSample(0.5f, 0, 0, Color(1, 1, 1)), 1.0f);
    EXPECT_EQ(e.r, 0.0f);
    EXPECT_FALSE(v.getFireOpacity(makeSample(0.5f, 0, 0), 1.0f, o));
    v.getEmission(e, makeSample(1.0f, 0, 0, Color(1, 1, 1)), 0.5f);
    // Entry -2 over a step of 0.5 gives the exponent -1, so emission 1 is scaled by an opacity of
    // about 0.632.
    EXPECT_NEAR(e.r, 1.0f - std::exp(-1.0f), 2e-3f);
    ASSERT_TRUE(v.getFireOpacity(makeSample(1.0f, 0, 0), 0.5f, o));
    EXPECT_NEAR(o.g, 1.0f - std::exp(-1.0f), 2e-3f);
    // Other modes have no fire opacity.
    v.settings.fireOpacityMode = 1;
    // Same sample, curve and step as the successful call above, so the mode alone makes the
    // difference.
    EXPECT_FALSE(v.getFireOpacity(makeSample(1.0f, 0, 0), 0.5f, o));
}

// A lit segment holding one sample of opacity 0.5 at grid point (1, 2, 3).
struct SampleShadingOfSegment : ::testing::Test {
    // The segment is filled by hand as if a step had just returned it, so shadeSample can be
    // tested without marching. Copies of it still point to the fixture's volume.
    SampleShadingOfSegment() {
        const int size[3] = {4, 4, 4};
        v.setGridSize(size);
        v.renderFlags = VolumeShader::kFlagDataPresent | VolumeShader::kFlagDiffuse;
        v.settings.constantColor = Color(0.5f, 0.25f, 1.0f);
        v.settings.scatterMode = 0;
        seg.state = VolumeSegment::kLit;
        seg.volume = &v;
        seg.direction = Vector(1, 0, 0);
        seg.position = 3.0f;
        for (float& o : seg.opacity) o = 0.5f;
        // Has to stay the reciprocal of the opacity set above: 1 / 0.5.
        seg.invOpacity = 2.0f;
        seg.samplePosition = Vector(1, 2, 3);
        seg.sampleStep = 1.0f;
        il.constantLight = Color(2, 2, 2);
    }
    TestVolumeShader v;
    VolumeSegment seg{};
    TestIlluminator il;
};

TEST_F(SampleShadingOfSegment, NoDiffuseFlagMeansNoLighting) {
    // With the diffuse flag added, the atmospheric flag would bring a direct light call, so only
    // the missing diffuse flag can keep the count at 0.
    v.renderFlags = VolumeShader::kFlagDataPresent | VolumeShader::kFlagAtmospheric;
    // Elements 0 to 12 are all requested except 10, the velocity.
    il.renderElementMask = 0x1FFF & ~(1u << 10);
    v.shadeSample(seg, &il, 0.0f, false);
    EXPECT_EQ(il.directLightCalls, 0);
    EXPECT_EQ(seg.colour[0], 0.0f);
    EXPECT_EQ(il.renderChannels[8][0], 0.0f);
}

// Who lights the sample depends on volume flags and ray flags together. With diffuse 0.5 and
// opacity 0.5, the direct light of 2 gives red 0.5 and the cache's light of 1 gives 0.25.
TEST_F(SampleShadingOfSegment, DirectAndLightCacheLighting) {
    struct Case {
        uint32_t flags;
        uint32_t rayFlags;
        int directCalls;
        float red;  // colour: diffuse * opacity * light
    } cases[] = {
        {VolumeShader::kFlagAtmospheric, 0, 1, 0.5f * 0.5f * 2.0f},
        {0, TestIlluminator::kRayCamera, 1, 0.5f * 0.5f * 2.0f},
        {0, 0, 0, 0.0f},  // the renderer lights the sample itself
        {VolumeShader::kFlagLightCache, 0, 0, 0.5f * 0.5f * 1.0f},  // the cache's light is 1
        // Inside a light-cache look-up the sample is lit directly.
        {VolumeShader::kFlagLightCache, TestIlluminator::kRayInLightCache, 1, 0.5f * 0.5f * 2.0f},
    };
    v.makeLightCaches = true;
    const int size[3] = {4, 4, 4};
    v.setGridSize(size);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // Flags are set afresh for each case, so a light cache flag cannot carry over into the
        // next one.
        v.renderFlags = VolumeShader::kFlagDataPresent | VolumeShader::kFlagDiffuse | c.flags;
        ASSERT_TRUE(!(c.flags & VolumeShader::kFlagLightCache) || v.allocateGridLightCache());
        // A new illuminator and a copy of the segment keep call counts, channels and colour from
        // adding up over the cases.
        TestIlluminator light;
        light.constantLight = Color(2, 2, 2);
        light.rayFlags = c.rayFlags;
        light.renderElementMask = 0x1 | (1u << 8);
        VolumeSegment s = seg;
        v.shadeSample(s, &light, 0.0f, false);
        EXPECT_EQ(light.directLightCalls, c.directCalls);
        EXPECT_NEAR(s.colour[0], c.red, 1e-6f);
        // Element 8 leaves the light out, so it is 0.25 even in the case where the sample is not
        // lit here.
        EXPECT_NEAR(light.renderChannels[8][0], 0.25f, 1e-6f);  // diffuse * opacity
        if (c.red > 0.0f) {
            EXPECT_NEAR(light.renderChannels[0][0], c.red, 1e-6f);
        }
    }
}

// The velocity element: without ray differentials it is 0 (no division by
// a zero footprint); with a unit footprint it is the motion in its axes.
TEST_F(SampleShadingOfSegment, VelocityElementInTheRayFootprint) {
    v.renderFlags |= VolumeShader::kFlagAtmospheric;
    v.velocityConstant = Vector(3, 0, 0);
    il.renderElementMask = 1u << 10;
    v.shadeSample(seg, &il, 0.0f, false);
    for (float c : il.renderChannels[10]) EXPECT_EQ(c, 0.0f);

    TestIlluminator withDiff;
    withDiff.renderElementMask = 1u << 10;
    withDiff.hasDifferentials = true;
    withDiff.differentials[0] = Vector(1, 0, 0);
    withDiff.differentials[1] = Vector(0, 1, 0);
    // The first shading call was given seg itself, by reference, so the second works on a copy.
    VolumeSegment s = seg;
    v.shadeSample(s, &withDiff, 0.0f, false);
    // Motion of 3 along the first footprint axis, weighted by the opacity: 3 * 0.5 = 1.5. The
    // second axis is at right angles to the motion and gets 0.
    EXPECT_NEAR(withDiff.renderChannels[10][0], 3.0f * 0.5f, 1e-5f);
    EXPECT_NEAR(withDiff.renderChannels[10][1], 0.0f, 1e-5f);
}

TEST_F(SampleShadingOfSegment, NormalElementPointsDownTheGradient) {
    // Opacity rises with x: the normal points towards -x.
    struct Ramp : TestVolumeShader {
        // Opacity depends on x alone, so the y and z parts of the normal have to vanish. Mask,
        // time and order are ignored.
        void sampleChannels(const Vector& p, Sample& out, uint32_t, DisplacementSample*, float, int) override {
            out = Sample{};
            out.gridPosition = p;
            out.values[kSlotOpacity] = p.x;
        }
    } ramp;
    const int size[3] = {4, 4, 4};
    ramp.setGridSize(size);
    ramp.renderFlags = VolumeShader::kFlagDataPresent;
    il.renderElementMask = 1u << 12;
    Sample centre{};
    centre.values[VolumeShader::kSlotOpacity] = seg.samplePosition.x;
    Color o;
    ramp.getOpacity(o, centre, seg.sampleStep);
    // The centre opacity comes from the ramp's own getOpacity, at x = 1 about 0.5. It then carries
    // the same approximation error as neighbouring samples, and a plain 0.5 could show up as a
    // false slope in y and z.
    for (float& c : seg.opacity) c = o.r;
    // Called on the ramp, although the segment still names the fixture's volume, so that the
    // ramp's sampling is used.
    ramp.shadeSample(seg, &il, 0.0f, false);
    EXPECT_NEAR(il.renderChannels[12][0], -1.0f, 1e-4f);
    EXPECT_NEAR(il.renderChannels[12][1], 0.0f, 1e-4f);
    EXPECT_NEAR(il.renderChannels[12][2], 0.0f, 1e-4f);
}

}  // namespace
