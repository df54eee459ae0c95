// The ray marchers over volumes whose steps and shading are simple known
// functions: compositing and the power step, the stop rule, the order of
// samples over overlapping volumes, stochastic sampling, shadow rays and the
// guards against marches that do not advance.
#include "kelto_render_max/volume_shader/volume_ray.h"

#include "tests/support/log_capture.h"
#include "tools/fixtures/test_illuminator.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using KUtils::Color;
using KUtils::Vector;
using fixtures::TestIlluminator;

// Steps of fixed length; the first `samples` steps of each segment have the
// given opacity and colour, later ones nothing.
class StepShader : public fixtures::TestVolumeShader {
public:
    // The first call leaves the position at the entry, and later calls step before they sample.
    // Entry 1, exit 5 and step 1 thus give samples at 1, 2, 3, 4 and 5, where the last is clamped
    // to the exit and flagged as ended but still carries its opacity.
    bool traceSegment(VolumeSegment& s, Illuminator*, float, bool first, Color* diffuseOut) override {
        ++traceCalls;
        // The counter lives in the segment and is reset here, so a shader can be marched again by
        // the next call.
        if (first) s.scratchIndex = 0;
        // With stall set the position never moves and the end is never reached, which makes the
        // marcher's own guard do the work.
        if (!first && !stall) s.position += step;
        if (s.position >= s.exit) {
            s.position = s.exit;
            s.state |= VolumeSegment::kEnded;
        }
        // Counts the sample whether or not it is visible, so with samples = 1 just the entry has
        // opacity.
        const bool on = s.scratchIndex++ < samples;
        for (int i = 0; i < 4; ++i) s.opacity[i] = on ? opacity : 0.0f;
        setColour(s, on ? colour : Color());
        if (diffuseOut) *diffuseOut = diffuse;
        return true;
    }
    // The stochastic marcher shades after it has chosen a position, so the colour is set again
    // here. A call without the probabilistic flag is a failure.
    void shadeSample(VolumeSegment& s, Illuminator*, float, bool probabilistic) override {
        ++shadeCalls;
        EXPECT_TRUE(probabilistic);
        setColour(s, colour);
    }
    static void setColour(VolumeSegment& s, const Color& c) {
        s.colour[0] = c.r;
        s.colour[1] = c.g;
        s.colour[2] = c.b;
        // Segments carry four lanes, and the fourth repeats blue.
        s.colour[3] = c.b;
    }

    float step = 1.0f;
    // Far more than any march here takes, so by default every step has opacity.
    int samples = 1 << 30;
    float opacity = 0.5f;
    Color colour = Color(0.25f, 0.25f, 0.25f);
    Color diffuse = Color(1, 1, 1);
    bool stall = false;
    int traceCalls = 0;
    int shadeCalls = 0;
};

// A volume whose grid box is the world box from x0 along x (one cell per
// unit, 4 cells across).
std::unique_ptr<StepShader> volumeAt(float x0, int length) {
    std::unique_ptr<StepShader> v(new StepShader);
    KUtils::Transform w = fixtures::identityTransform();
    // Grid x is world x minus x0, so for x0 = 10 the world point 10 is the start of the grid.
    w.offs = Vector(-x0, 0, 0);
    v->setNodeTransforms(w, w, fixtures::identityTransform());
    const int n[3] = {length, 4, 4};
    v->setGridSize(n);
    return v;
}

// Records the segment of every sample the colour marcher consumes.
class OrderIlluminator : public TestIlluminator {
public:
    // The order of calls is the order in which samples are consumed. The colour is left as it was.
    void attenuate(Color&, const VolumeSegment& s) override { consumed.push_back({s.volume, s.position}); }
    struct Taken {
        VolumeShader* volume;
        float position;
    };
    std::vector<Taken> consumed;
};

int shade(std::vector<VolumeShader*> list, Color* colour, Color& alpha, VolumeShader::Illuminator& il,
          float power = 1.0f, int samples = 0, int ownShadow = 0) {
    // The ray runs along x from -1, so a distance on it is x + 1: a volume at 0 is entered at 1.
    // It passes the middle of boxes that are 4 across. A null colour asks for a shadow ray, and
    // samples above 0 select stochastic sampling.
    return shadeVolumeList(nullptr, Vector(-1, 2, 2), Vector(40, 2, 2), colour, &alpha, &il, 0.0f, list.data(),
                           int(list.size()), ownShadow, power, samples);
}

TEST(ColourMarcher, PowerStepAndCompositing) {
    struct Case {
        float opacity, power;
        float expected;  // composited over a white background
    } cases[] = {
        {0.5f, 1.0f, 0.5f + 0.25f},
        {0.5f, 2.0f, 0.5f + 0.125f},      // 0.5 * (0.25 / 0.5)^2
        {1e-7f, 2.0f, 1.0f - 1e-7f + 0.25f},  // alpha sum below 1e-6: no power step
    };
    for (const Case& c : cases) {
        auto v = volumeAt(0, 4);
        v->samples = 1;
        v->opacity = c.opacity;
        TestIlluminator il;
        // The colour is both background and result. White 1 behind opacity 0.5 leaves 0.5, to
        // which the sample's own light is added.
        Color colour(1, 1, 1), alpha;
        EXPECT_EQ(shade({v.get()}, &colour, alpha, il, c.power), 1);
        EXPECT_NEAR(alpha.g, c.opacity, 1e-7f);
        EXPECT_NEAR(colour.r, c.expected, 1e-6f) << c.power;
        EXPECT_NEAR(colour.b, c.expected, 1e-6f) << c.power;
    }
}

TEST(ColourMarcher, NoVolumeLeavesTheColour) {
    auto v = volumeAt(100, 4);  // beyond the ray
    TestIlluminator il;
    // The alpha starts at 9 to show that it is cleared to 0 even when no volume is met, while the
    // colour has to stay untouched.
    Color colour(0.3f, 0.4f, 0.5f), alpha(9, 9, 9);
    EXPECT_EQ(shade({v.get()}, &colour, alpha, il), 0);
    EXPECT_EQ(colour.r, 0.3f);
    EXPECT_EQ(colour.b, 0.5f);
    EXPECT_EQ(alpha.r, 0.0f);
    EXPECT_EQ(shade({}, &colour, alpha, il), 0);
    // With an empty list neither the illuminator nor the list pointer is needed, so both may be
    // null.
    EXPECT_EQ(shadeVolumeList(nullptr, Vector(), Vector(1, 0, 0), &colour, &alpha, nullptr, 0.0f, nullptr, 0, 0, 1.0f,
                              0),
              0);
}

TEST(ColourMarcher, StopsAtTheFirstSampleBelowStopTransparency) {
    auto v = volumeAt(0, 30);
    v->opacity = 0.5f;
    v->settings.stopTransparency = 0.01f;
    OrderIlluminator il;
    Color colour(1, 1, 1), alpha;
    shade({v.get()}, &colour, alpha, il);
    // 0.5^7 < 0.01 <= 0.5^6.
    EXPECT_EQ(il.consumed.size(), 7u);
    // After seven samples the true alpha is 0.9922, yet the result is exactly 1: the remainder is
    // treated as opaque. The background is dropped with it, as its share of 0.0078 would otherwise
    // show in the sum below.
    EXPECT_EQ(alpha.r, 1.0f);
    float expected = 0.0f;
    for (int i = 0; i < 7; ++i) expected += 0.25f * std::pow(0.5f, float(i));
    EXPECT_NEAR(colour.g, expected, 1e-6f);
}

TEST(ColourMarcher, OverlappingVolumesInterleaveByDistance) {
    auto a = volumeAt(0, 10);
    auto b = volumeAt(3.5f, 10);
    // So thin that light is left after all samples, and the stop rule cannot cut the order short.
    a->opacity = b->opacity = 0.01f;
    OrderIlluminator il;
    Color colour, alpha;
    // The farther volume comes first in the list, so the order of samples must come from distance.
    // The first volume is sampled at 1, 2, 3, 4, 5 and the other from 4.5 on, so they take turns
    // from there.
    EXPECT_EQ(shade({b.get(), a.get()}, &colour, alpha, il), 2);
    ASSERT_FALSE(il.consumed.empty());
    bool sawB = false, alternated = false;
    VolumeShader* last = nullptr;
    for (size_t i = 0; i < il.consumed.size(); ++i) {
        if (i) {
            EXPECT_LE(il.consumed[i - 1].position, il.consumed[i].position) << i;
        }
        if (il.consumed[i].volume == b.get() && !sawB) {
            sawB = true;
            EXPECT_NEAR(il.consumed[i].position, 4.5f, 1e-5f);  // b's entry
        }
        if (last && last != il.consumed[i].volume) alternated = true;
        last = il.consumed[i].volume;
    }
    EXPECT_TRUE(sawB);
    EXPECT_TRUE(alternated);
    // Transmittance composes over both volumes.
    const float T = std::pow(0.99f, float(il.consumed.size()));
    EXPECT_NEAR(alpha.r, 1.0f - T, 1e-5f);
}

TEST(ColourMarcher, NonAdvancingSegmentIsCut) {
    auto v = volumeAt(0, 4);
    v->stall = true;
    // With opacity the stop rule could end the march. At 0 just the guard against a standing
    // segment can.
    v->opacity = 0.0f;
    v->colour = Color();
    test_support::LogCapture log;
    TestIlluminator il;
    Color colour(1, 1, 1), alpha;
    EXPECT_EQ(shade({v.get()}, &colour, alpha, il), 1);
    EXPECT_NE(log.text().find("#::Shade - color cycle! pt:"), std::string::npos);
    // The march was cut, but nothing was absorbed, so the white background comes through whole.
    EXPECT_EQ(colour.r, 1.0f);
}

TEST(ColourMarcher, RenderChannelsAreWeightedByTransmittance) {
    auto v = volumeAt(0, 8);
    v->samples = 2;
    v->opacity = 0.5f;
    v->settings.volumeZDepth = 1;
    TestIlluminator il;
    // The channels are filled in beforehand, because this illuminator's shading is not what is
    // tested. The marcher weights these values anew for each sample.
    il.renderElementMask = (1u << 14) | (1u << 2);
    il.renderChannels[2][0] = 1.0f;   // left as the shading would
    il.renderChannels[13][1] = 0.3f;
    Color colour, alpha;
    shade({v.get()}, &colour, alpha, il);
    // Samples at distances 1 and 2 with transmittance 1 and 0.5.
    EXPECT_NEAR(alpha.g, 0.75f, 1e-6f);
    // Weighted by transmittance alone: 1 * 1 for the first sample plus 0.5 * 1 for the second.
    EXPECT_NEAR(il.renderChannels[2][0], 1.0f + 0.5f, 1e-6f);
    // The distance is weighted by opacity as well: 0.5 * 1 + 0.25 * 2 = 1. It is not divided by
    // alpha.
    EXPECT_NEAR(il.renderChannels[13][0], 0.5f * 1.0f + 0.5f * (0.5f * 2.0f), 1e-6f);
    // This component is divided by the final alpha: 0.45 / 0.75 = 0.6.
    EXPECT_NEAR(il.renderChannels[13][1], (0.3f + 0.3f * 0.5f) / 0.75f, 1e-6f);
}

TEST(ColourMarcher, NonFiniteRayEndsCleanly) {
    auto v = volumeAt(0, 8);
    TestIlluminator il;
    const float nan = std::nanf("");
    Color colour(0.5f, 0.5f, 0.5f), alpha;
    VolumeShader* list[] = {v.get()};
    // NaN compares false with everything, so such a ray could slip past range tests. It has to be
    // refused before any segment is traced, as the call count at the end confirms. The second call
    // tries an infinite end on the shadow path.
    EXPECT_EQ(shadeVolumeList(nullptr, Vector(nan, 2, 2), Vector(40, 2, 2), &colour, &alpha, &il, 0.0f, list, 1, 0,
                              1.0f, 0),
              0);
    EXPECT_EQ(shadeVolumeList(nullptr, Vector(-1, 2, 2), Vector(INFINITY, 2, 2), nullptr, &alpha, &il, 0.0f, list, 1,
                              0, 1.0f, 0),
              0);
    EXPECT_EQ(colour.r, 0.5f);
    EXPECT_EQ(v->traceCalls, 0);
}

TEST(StochasticMarcher, SamplesByTransmittance) {
    // One step of opacity 0.4 leaves transmittance 0.6: sample 0 always,
    // sample 1 when (random + 2) / 4 >= 0.6.
    struct Case {
        float random;
        int taken;
    } cases[] = {{0.2f, 1}, {0.6f, 2}};
    // With random 0.2 the second sample sits at 0.55, below 0.6, and passes through. With 0.6 it
    // sits at 0.65 and is taken.
    for (const Case& c : cases) {
        auto v = volumeAt(0, 8);
        v->samples = 1;
        v->opacity = 0.4f;
        v->colour = Color(0.8f, 0.4f, 0.2f);
        TestIlluminator il;
        il.record = true;
        il.randoms = {c.random};
        Color colour, alpha;
        EXPECT_EQ(shade({v.get()}, &colour, alpha, il, 1.0f, 4), 1);
        // Alpha is the share of samples that were stopped: 1 / 4 or 2 / 4. The light is scaled in
        // the same way.
        EXPECT_FLOAT_EQ(alpha.g, c.taken / 4.0f);
        EXPECT_NEAR(colour.r, 0.8f * c.taken / 4.0f, 1e-6f);
        EXPECT_NEAR(colour.b, 0.2f * c.taken / 4.0f, 1e-6f);
        // Two samples that fall on the same step share one shading, while the lighting is recorded
        // for each of them.
        EXPECT_EQ(v->shadeCalls, 1);  // shaded once at its position
        EXPECT_EQ(int(il.lightResults.size()), c.taken);
        ASSERT_EQ(il.scales.size(), 1u);
        EXPECT_FLOAT_EQ(il.scales[0], 0.25f);
    }
}

TEST(StochasticMarcher, OpaqueRayTakesAllSamples) {
    auto v = volumeAt(0, 30);
    // Three tenths of the light remain after a step and 0.027 after three, so within 30 cells even
    // the samples hardest to stop are taken, and alpha is 8 / 8.
    v->opacity = 0.7f;
    TestIlluminator il;
    il.randoms = {0.0f};
    Color colour, alpha;
    shade({v.get()}, &colour, alpha, il, 1.0f, 8);
    EXPECT_EQ(alpha.r, 1.0f);
}

TEST(ShadowMarcher, MultipliesTransmittances) {
    auto a = volumeAt(0, 4);
    auto b = volumeAt(10, 4);
    auto hidden = volumeAt(20, 4);
    // Its opacity of 1 would block the ray completely, so a shadow flag that is ignored shows at
    // once.
    hidden->visibilityMask |= VolumeShader::kCastsNoShadow;
    for (StepShader* v : {a.get(), b.get()}) {
        v->settings.scatterMode = 0;
        v->settings.shadowStrength = 0.5f;
        v->samples = 1;
    }
    hidden->opacity = 1.0f;
    TestIlluminator il;
    Color alpha;
    EXPECT_EQ(shade({a.get(), b.get(), hidden.get()}, nullptr, alpha, il), 1);
    // Strength 0.5 times opacity 0.5 takes a quarter in each volume. What passes is 0.75 * 0.75 =
    // 0.5625, so alpha is 0.4375.
    EXPECT_NEAR(alpha.r, 1.0f - 0.75f * 0.75f, 1e-6f);
    EXPECT_TRUE(il.rayFlags & VolumeShader::Illuminator::kRayShadow);
    EXPECT_EQ(hidden->traceCalls, 0);

    // An opaque volume stops at once.
    b->samples = 1 << 30;
    b->settings.shadowStrength = 1.0f;
    b->opacity = 1.0f;
    EXPECT_EQ(shade({a.get(), b.get()}, nullptr, alpha, il), 1);
    EXPECT_EQ(alpha.g, 1.0f);
    // A list with nothing that casts a shadow counts as meeting no volume, so the result is 0.
    EXPECT_EQ(shade({hidden.get()}, nullptr, alpha, il), 0);
}

// Strong shadows of coloured opacity: each channel's light stays within
// [0, 1] and a channel that is opaque stays so over later samples.
TEST(ShadowMarcher, StrengthAboveOneKeepsAlphaInRange) {
    class ColouredStep : public StepShader {
    public:
        bool traceSegment(VolumeSegment& s, Illuminator* il, float time, bool first, Color* d) override {
            const bool r = StepShader::traceSegment(s, il, time, first, d);
            // The opacities become 0.5, 0.1 and 0.5, so one channel can close while another stays
            // open.
            s.opacity[1] *= 0.2f;  // green lets light through
            return r;
        }
    };
    // Strength 3 turns red's 0.5 into 1.5, and the light that passes must be held at 0, not -0.5.
    // Without that limit two samples would multiply to +0.25, and an opaque channel would become
    // clear again. Green loses 0.3 per sample, giving 0.3 and then 0.51.
    struct Case {
        float strength;
        int samples;
        float red, green;  // expected alpha
    } cases[] = {
        {3.0f, 1, 1.0f, 1.0f - (1.0f - 3.0f * 0.1f)},
        {3.0f, 2, 1.0f, 1.0f - (1.0f - 3.0f * 0.1f) * (1.0f - 3.0f * 0.1f)},
        {1.0f, 2, 1.0f - 0.25f, 1.0f - 0.9f * 0.9f},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ColouredStep> v(new ColouredStep);
        v->setNodeTransforms(fixtures::identityTransform(), fixtures::identityTransform(),
                             fixtures::identityTransform());
        const int n[3] = {8, 4, 4};
        v->setGridSize(n);
        v->settings.scatterMode = 0;
        v->settings.shadowStrength = c.strength;
        v->opacity = 0.5f;
        v->samples = c.samples;
        TestIlluminator il;
        Color alpha;
        EXPECT_EQ(shade({v.get()}, nullptr, alpha, il), 1);
        for (float a : {alpha.r, alpha.g, alpha.b}) {
            EXPECT_GE(a, 0.0f) << c.strength << " " << c.samples;
            EXPECT_LE(a, 1.0f) << c.strength << " " << c.samples;
        }
        EXPECT_NEAR(alpha.r, c.red, 1e-6f) << c.strength << " " << c.samples;
        EXPECT_NEAR(alpha.g, c.green, 1e-6f) << c.strength << " " << c.samples;
    }
}

TEST(ShadowMarcher, ApproximateMultipleScattering) {
    struct Case {
        float albedo;
        float factor;  // light that passes, for optical depth 0.4
    } cases[] = {
        {1.0f, 1.0f / 1.4f},                                   // above 0.99: 1 / (tau + 1)
        {0.5f, 0.5f / (std::exp(0.4f * 0.5f) - 0.5f)},
        {0.0f, std::exp(-0.4f)},
    };
    for (const Case& c : cases) {
        auto v = volumeAt(0, 4);
        v->settings.scatterMode = 3;
        v->settings.constantColor = Color(c.albedo, c.albedo, c.albedo);
        // Both the constant colour and the colour each step reports are set to the albedo, so the
        // result is the same whichever of them supplies it.
        v->diffuse = Color(c.albedo, c.albedo, c.albedo);
        v->opacity = 0.2f;
        v->samples = 2;
        v->step = 1.0f;
        TestIlluminator il;
        Color alpha;
        EXPECT_EQ(shade({v.get()}, nullptr, alpha, il), 1);
        EXPECT_NEAR(alpha.r, 1.0f - c.factor, 2e-3f) << c.albedo;
    }
}

TEST(ShadowMarcher, ApproximatePathStopsWhenOpaqueAndWhenStalled) {
    auto v = volumeAt(0, 30);
    v->settings.scatterMode = 3;
    v->settings.constantColor = Color(0.5f, 0.5f, 0.5f);
    v->opacity = 1.0f;
    TestIlluminator il;
    Color alpha;
    shade({v.get()}, nullptr, alpha, il);
    EXPECT_EQ(alpha.r, 1.0f);
    // Fewer calls than cells in the volume: the march ended on opacity and not at the exit.
    EXPECT_LT(v->traceCalls, 30);

    auto s = volumeAt(0, 4);
    s->settings.scatterMode = 3;
    s->stall = true;
    s->opacity = 0.0f;
    // Begins after the first march, so the text found below must come from the stalled volume.
    test_support::LogCapture log;
    shade({s.get()}, nullptr, alpha, il);
    EXPECT_NE(log.text().find("#::Shade - alpha cycle! pt:"), std::string::npos);
    // The alpha still held 1 from the opaque march, so this also shows that it is written afresh.
    EXPECT_EQ(alpha.r, 0.0f);
}

}  // namespace
