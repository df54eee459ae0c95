// The sample step: sample positions with and without jitter, transmittance
// and emission along one segment, transparency-map skips, the border fade,
// probabilistic termination, the simple fog step, degenerate segments, and
// the inline sampling of volumes that keep the core's sample slots.
#include "kelto_render_max/volume_shader/fast_math.h"
#include "kelto_render_max/volume_shader/volume_ray.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_illuminator.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace {

using KUtils::Color;
using KUtils::Vector;
using fixtures::TestIlluminator;
typedef VolumeShader::Sample Sample;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A shader whose samples come from a function of the grid point (when set).
class FieldShader : public fixtures::TestVolumeShader {
public:
    std::function<void(const Vector& p, float values[7])> field;

    void sampleChannels(const Vector& p, Sample& out, uint32_t mask, DisplacementSample* d, float time,
                        int order) override {
        if (!field) return VolumeShader::sampleChannels(p, out, mask, d, time, order);
        for (float& v : out.values) v = 0.0f;
        out.gridPosition = p;
        out.texCoords = p;
        field(p, out.values);
    }
};

// Density v in slot 2 everywhere.
std::function<void(const Vector&, float[7])> density(float v) {
    return [v](const Vector&, float values[7]) { values[VolumeShader::kSlotOpacity] = v; };
}

VolumeSegment makeSegment(VolumeShader* volume, const Vector& origin, const Vector& dir, float entry, float exit,
                          bool lit) {
    VolumeSegment s{};
    s.state = lit ? uint32_t(VolumeSegment::kLit) : 0u;
    s.volume = volume;
    s.gridSpeed = std::sqrt(KUtils::dot(dir, dir));
    s.invGridSpeed = 1.0f / s.gridSpeed;
    s.origin = origin;
    s.direction = dir;
    s.position = entry;
    s.exit = exit;
    s.axisSpeed = 1.0f;
    return s;
}

struct Step {
    float x;  // grid x of the sample
    float opacity[4];
    float colour[4];
};

// Every sample of a segment, at most limit calls.
std::vector<Step> march(VolumeShader& v, VolumeSegment& s, TestIlluminator& il, int limit = 100000) {
    std::vector<Step> out;
    for (int i = 0; i < limit; ++i) {
        if (!v.traceSegment(s, &il, 0.0f, i == 0, nullptr)) break;
        Step st;
        st.x = s.samplePosition.x;
        std::memcpy(st.opacity, s.opacity, sizeof st.opacity);
        std::memcpy(st.colour, s.colour, sizeof st.colour);
        out.push_back(st);
    }
    return out;
}

TEST(SampleStep, SamplePositionsWithAndWithoutJitter) {
    struct Case {
        bool jitter;
        std::vector<float> xs;
    } cases[] = {
        {false, {0.3f, 0.6f, 0.9f, 1.0f}},
        {true, {0.15f, 0.45f, 0.75f, 0.85f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jitter);
        FieldShader v;
        v.field = density(1.0f);
        v.renderFlags = VolumeShader::kFlagDataPresent | VolumeShader::kFlagDiffuse |
                        (c.jitter ? VolumeShader::kFlagJitter : 0u);
        v.settings.renderStep = 0.3f;
        TestIlluminator il;
        il.randoms = {0.5f};
        VolumeSegment s = makeSegment(&v, Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 1.0f, true);
        const std::vector<Step> steps = march(v, s, il);
        ASSERT_EQ(steps.size(), c.xs.size());
        for (size_t i = 0; i < steps.size(); ++i) EXPECT_NEAR(steps[i].x, c.xs[i], 1e-5f) << i;
        EXPECT_TRUE(s.state & VolumeSegment::kEnded);
        // Exhausted segments clear their sample.
        EXPECT_EQ(s.opacity[0], 0.0f);
    }
}

// A uniform box of smoke stepped along one segment: the product of the
// steps' transmittances is exp(-sigma * length).
TEST(SampleStep, UniformBoxGivesExponentialTransmittance) {
    const int size[3] = {16, 16, 16};
    const int lo[3] = {0, 0, 0}, hi[3] = {15, 15, 15};
    CindralFrameData* frame = fixtures::makeUniformBox(size, lo, hi, 1.0f, {GridChannels::ChSmoke});
    ASSERT_NE(frame, nullptr);
    struct Case {
        float sigma;
        bool lit;
    } cases[] = {{0.1f, true}, {0.5f, true}, {0.3f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sigma);
        fixtures::TestVolumeShader v;
        fixtures::ShaderSetup setup;
        setup.frame = frame;
        setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
        setup.settings.smokeLogTransmittance = -c.sigma;
        setup.settings.renderStep = 0.1f;
        setup.settings.shadowStep = 0.1f;
        setup.renderFlags = VolumeShader::kFlagDiffuse;
        ASSERT_TRUE(fixtures::prepareShader(v, setup));
        TestIlluminator il;
        const float L = 10.05f;
        VolumeSegment s = makeSegment(&v, Vector(2, 8, 8), Vector(1, 0, 0), 0.0f, L, c.lit);
        const std::vector<Step> steps = march(v, s, il);
        ASSERT_EQ(steps.size(), 101u);  // 100 full steps and the exit
        double T = 1.0;
        for (const Step& st : steps) T *= 1.0 - st.opacity[0];
        // The last sample stands for the last 0.05 cells only.
        EXPECT_NEAR(steps.back().x, 12.05f, 1e-4f);
        EXPECT_NEAR(T, std::exp(-c.sigma * L), 0.01 * T);
    }
    releaseFrameData(frame);
}

TEST(SampleStep, EmissionAlongASegment) {
    struct Case {
        int mode;
        float density;
        size_t samples;
        float sum;  // expected red sum over the samples
    } cases[] = {
        {1, 0.0f, 10, 2.0f * 4.9f},  // independent of opacity: E * length
        {1, 1e-9f, 10, 2.0f * 4.9f},
        {0, 1.0f, 10, 2.0f * (9 * (1.0f - std::pow(2.0f, -0.5f)) + 1.0f - std::pow(2.0f, -0.4f))},  // E * opacity
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        FieldShader v;
        v.field = [&c](const Vector&, float values[7]) {
            values[VolumeShader::kSlotOpacity] = c.density;
            values[4] = 2.0f;
            values[5] = 1.0f;
            values[6] = -1.0f;  // negative emission counts as 0
        };
        v.renderFlags = VolumeShader::kFlagDataPresent | VolumeShader::kFlagEmission;
        v.settings.fireOpacityMode = c.mode;
        v.settings.renderStep = 0.5f;
        TestIlluminator il;
        VolumeSegment s = makeSegment(&v, Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 4.9f, true);
        const std::vector<Step> steps = march(v, s, il);
        ASSERT_EQ(steps.size(), c.samples);
        double r = 0, b = 0;
        for (const Step& st : steps) {
            r += st.colour[0];
            b += st.colour[2];
        }
        EXPECT_NEAR(r, c.sum, 2e-3 * c.sum);
        EXPECT_EQ(b, 0.0);
    }
    // No emission and no opacity: nothing to return.
    FieldShader v;
    v.field = density(0.0f);
    v.renderFlags = VolumeShader::kFlagDataPresent | VolumeShader::kFlagEmission;
    v.settings.fireOpacityMode = 1;
    TestIlluminator il;
    VolumeSegment s = makeSegment(&v, Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 5.0f, true);
    EXPECT_TRUE(march(v, s, il).empty());
}

TEST(SampleStep, TransparencyMapSkipsMarkedCellsInsideTheGrid) {
    FieldShader v;
    const int size[3] = {4, 1, 1};
    v.setGridSize(size);
    v.field = density(1.0f);
    v.renderFlags = VolumeShader::kFlagDataPresent | VolumeShader::kFlagDiffuse;
    v.settings.sampler = 0;
    v.settings.renderStep = 0.5f;
    ASSERT_TRUE(v.transpMap.resize(4));
    v.transpMap.set(1);
    v.transpMap.set(3);
    TestIlluminator il;
    VolumeSegment s = makeSegment(&v, Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 4.2f, true);
    const std::vector<Step> steps = march(v, s, il);
    const float expected[] = {0.5f, 2.0f, 2.5f, 4.0f, 4.2f};  // 4.0 and 4.2 lie outside the grid
    ASSERT_EQ(steps.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_NEAR(steps[i].x, expected[i], 1e-5f);
}

// The map's cell of a point at the grid's lower and upper faces: the
// integer part towards zero, or floor(q + 0.5) with the triquadratic
// sampler; points outside the grid are never passed over.
TEST(SampleStep, TransparencyMapCellsAtTheGridFaces) {
    struct Case {
        int sampler;
        Vector q;
        bool skipped;
    } cases[] = {
        {0, Vector(-0.5f, 0, 0), true},   {0, Vector(-1.0f, 0, 0), false}, {0, Vector(1.99f, 0, 0), true},
        {0, Vector(2.0f, 0, 0), false},   {0, Vector(0.5f, -0.7f, 0), true}, {0, Vector(0.5f, 0, 1.0f), false},
        {2, Vector(-0.5f, 0, 0), true},   {2, Vector(-0.52f, 0, 0), false}, {2, Vector(1.49f, 0, 0), true},
        {2, Vector(1.5f, 0, 0), false},   {2, Vector(0.5f, 0, 0.49f), true}, {2, Vector(0.5f, 0.5f, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sampler << " " << c.q.x << " " << c.q.y << " " << c.q.z);
        FieldShader v;
        const int size[3] = {2, 1, 1};
        v.setGridSize(size);
        v.field = density(1.0f);
        v.renderFlags = VolumeShader::kFlagDataPresent | VolumeShader::kFlagDiffuse;
        v.settings.sampler = c.sampler;
        v.settings.renderStep = 1.0f;
        ASSERT_TRUE(v.transpMap.resize(2));
        v.transpMap.set(0);
        v.transpMap.set(1);
        TestIlluminator il;
        // One sample, at q.
        VolumeSegment s = makeSegment(&v, c.q - Vector(1, 0, 0), Vector(1, 0, 0), 0.0f, 1.0f, true);
        EXPECT_EQ(v.traceSegment(s, &il, 0.0f, true, nullptr), !c.skipped);
    }
}

// Render mode 2 returns after every step, also after a passed-over one, and
// unlit steps hand out the diffuse colour when asked.
TEST(SampleStep, SingleStepModeReturnsEveryStep) {
    FieldShader v;
    const int size[3] = {4, 1, 1};
    v.setGridSize(size);
    v.field = density(1.0f);
    v.renderFlags = VolumeShader::kFlagDataPresent | VolumeShader::kFlagDiffuse | VolumeShader::kFlagSingleStep;
    v.settings.sampler = 0;
    v.settings.shadowStep = 1.0f;
    v.settings.constantColor = Color(0.1f, 0.2f, 0.3f);
    ASSERT_TRUE(v.transpMap.resize(4));
    v.transpMap.set(1);
    v.transpMap.set(2);
    TestIlluminator il;
    VolumeSegment s = makeSegment(&v, Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 3.5f, false);
    std::vector<float> opacities;
    Color diffuse;
    for (int i = 0; i < 100; ++i) {
        if (!v.traceSegment(s, &il, 0.0f, i == 0, &diffuse)) break;
        opacities.push_back(s.opacity[0]);
    }
    // Steps at 1 and 2 (marked cells: each call ends on the next pass with
    // nothing), then samples at 3 and at the exit 3.5.
    const std::vector<bool> expected = {false, false, true, true};
    ASSERT_EQ(opacities.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(opacities[i] > 0.0f, expected[i]) << i;
    EXPECT_FLOAT_EQ(diffuse.g, 0.2f);
}

TEST(SampleStep, BorderFadeFactor) {
    FieldShader v;
    const int size[3] = {10, 10, 10};
    v.setGridSize(size);
    v.settings.borderFade = 2.0f;
    struct Case {
        Vector q;
        float factor;
        bool inBand;
    } cases[] = {
        {Vector(5, 5, 5), 1.0f, false}, {Vector(0, 5, 5), 0.0f, true},  {Vector(1, 5, 5), 0.5f, true},
        {Vector(9, 5, 5), 0.0f, true},  {Vector(5, 5, 8), 0.5f, true},  {Vector(-3, 5, 5), 0.0f, true},
        {Vector(kNaN, 5, 5), 0.0f, true},
    };
    for (const Case& c : cases) {
        float f = -1.0f;
        EXPECT_EQ(v.getBorderFade(c.q, 0.0f, f), c.inBand) << c.q.x << " " << c.q.z;
        EXPECT_FLOAT_EQ(f, c.factor) << c.q.x << " " << c.q.z;
    }
    v.settings.borderFade = 0.0f;
    float f = -1.0f;
    EXPECT_FALSE(v.getBorderFade(Vector(0, 0, 0), 0.0f, f));
    EXPECT_EQ(f, 1.0f);
}

TEST(SampleStep, BorderFadeOnTheGridFace) {
    struct Case {
        float borderFade;
        float density;
        float opacity;  // of the samples on the face x = 0
    } cases[] = {
        {0.0f, 1.0f, 1.0f - std::exp(-0.6931472f * 0.5f)},  // no fade: unchanged
        {2.0f, 1.0f, 0.0f},                                 // factor 0
        {2.0f, 1e6f, 1.0f},                                 // fully opaque stays so
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.borderFade);
        FieldShader v;
        const int size[3] = {10, 10, 10};
        v.setGridSize(size);
        v.field = density(c.density);
        v.renderFlags = VolumeShader::kFlagDataPresent | VolumeShader::kFlagDiffuse;
        v.settings.borderFade = c.borderFade;
        v.settings.renderStep = 0.5f;
        v.settings.skipThreshold = 0.0f;
        TestIlluminator il;
        VolumeSegment s = makeSegment(&v, Vector(0, 2, 5), Vector(0, 1, 0), 0.0f, 4.0f, true);
        const std::vector<Step> steps = march(v, s, il);
        ASSERT_FALSE(steps.empty());
        for (const Step& st : steps)
            for (int i = 0; i < 4; ++i) EXPECT_NEAR(st.opacity[i], c.opacity, 1e-3f);
    }
}

TEST(SampleStep, ProbabilisticModeStopsOnceOrNever) {
    struct Case {
        float threshold;
        size_t samples;
    } cases[] = {{0.5f, 1}, {0.0f, 0}, {0.999f, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        FieldShader v;
        v.field = density(0.5f);
        v.renderFlags = VolumeShader::kFlagDataPresent | VolumeShader::kFlagDiffuse |
                        VolumeShader::kFlagProbabilisticPrimary;
        v.settings.renderStep = 0.25f;
        TestIlluminator il;
        il.randoms = {c.threshold};
        VolumeSegment s = makeSegment(&v, Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 8.0f, true);
        const std::vector<Step> steps = march(v, s, il);
        ASSERT_EQ(steps.size(), c.samples);
        if (steps.empty()) continue;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(steps[0].opacity[i], 1.0f);
        // The first sample where the transmittance so far falls to the threshold.
        const double perStep = std::exp(-0.6931472 * 0.5 * 0.25);
        const int n = int(std::ceil(std::log(double(c.threshold)) / std::log(perStep)));
        EXPECT_NEAR(steps[0].x, 0.25f * n, 1e-3f);
    }
}

// Unlit samples with a shadow strength above 1, with and without the fade,
// keep their opacity within [0, 1].
TEST(SampleStep, ShadowStrengthAboveOneKeepsOpacityInRange) {
    for (float fade : {0.0f, 3.0f}) {
        FieldShader v;
        const int size[3] = {8, 8, 8};
        v.setGridSize(size);
        v.field = density(4.0f);
        v.renderFlags = VolumeShader::kFlagDataPresent | VolumeShader::kFlagDiffuse;
        v.settings.shadowOpacityScale = 50.0f;
        v.settings.borderFade = fade;
        TestIlluminator il;
        VolumeSegment s = makeSegment(&v, Vector(0, 1, 4), Vector(1, 0, 0), 0.0f, 8.0f, false);
        const std::vector<Step> steps = march(v, s, il);
        ASSERT_FALSE(steps.empty());
        for (const Step& st : steps)
            for (float o : st.opacity) {
                EXPECT_GE(o, 0.0f);
                EXPECT_LE(o, 1.0f);
            }
    }
}

// Opacities an opacity slot gives outside [0, 1] (NaN too) are stepped
// within it, channel by channel, on lit and unlit steps.
TEST(SampleStep, OpacityFromTheSlotIsKeptInRange) {
    class WildOpacity : public FieldShader {
    public:
        Color given;
        Color& getOpacity(Color& out, const Sample&, float) override {
            out = given;
            return out;
        }
    };
    const struct {
        Color given;
        float want[4];
    } cases[] = {
        {Color(kNaN, -0.5f, 7.0f), {0.0f, 0.0f, 1.0f, 1.0f}},
        {Color(0.25f, 1.0f, -0.0f), {0.25f, 1.0f, 0.0f, 0.0f}},
        {Color(kInf, -kInf, 0.5f), {1.0f, 0.0f, 0.5f, 0.5f}},
    };
    for (const auto& c : cases)
        for (bool lit : {true, false}) {
            WildOpacity v;
            const int size[3] = {8, 8, 8};
            v.setGridSize(size);
            v.field = density(1.0f);
            v.given = c.given;
            v.renderFlags = VolumeShader::kFlagDataPresent | VolumeShader::kFlagDiffuse;
            TestIlluminator il;
            VolumeSegment s = makeSegment(&v, Vector(0, 1, 4), Vector(1, 0, 0), 0.0f, 8.0f, lit);
            ASSERT_TRUE(v.traceSegment(s, &il, 0.0f, true, nullptr));
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(s.opacity[i], c.want[i]) << i << (lit ? " lit" : " unlit");
                EXPECT_FALSE(std::signbit(s.opacity[i])) << i;
            }
        }
}

// Segments that cannot be stepped end at once, without hanging.
TEST(SampleStep, DegenerateSegmentsEndCleanly) {
    struct Case {
        const char* name;
        Vector origin, dir;
        float entry, exit;
        size_t maxSamples;
    } cases[] = {
        {"nan origin", Vector(kNaN, 0, 0), Vector(1, 0, 0), 0.0f, 5.0f, 0},
        {"zero direction", Vector(0, 0, 0), Vector(0, 0, 0), 0.0f, 5.0f, 0},
        {"nan direction", Vector(0, 0, 0), Vector(kNaN, 1, 0), 0.0f, 5.0f, 0},
        {"infinite exit", Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, kInf, 0},
        {"nan position", Vector(0, 0, 0), Vector(1, 0, 0), kNaN, 5.0f, 0},
        {"huge position", Vector(0, 0, 0), Vector(1, 0, 0), 1e9f, 1e9f + 512.0f, 1},
        {"point beyond float range", Vector(3e38f, 0, 0), Vector(1e38f, 0, 0), 0.0f, 10.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FieldShader v;
        const int size[3] = {4, 4, 4};
        v.setGridSize(size);
        ASSERT_TRUE(v.transpMap.resize(64));
        v.field = density(1.0f);
        v.renderFlags = VolumeShader::kFlagDataPresent | VolumeShader::kFlagDiffuse;
        TestIlluminator il;
        VolumeSegment s = makeSegment(&v, c.origin, c.dir, c.entry, c.exit, true);
        EXPECT_LE(march(v, s, il, 1000).size(), c.maxSamples);
        VolumeSegment t = makeSegment(&v, c.origin, c.dir, c.entry, c.exit, true);
        il.jitter = 0.5f;
        int calls = 0;
        for (bool first = true; calls < 1000 && v.traceSegmentSimple(t, &il, 0.0f, first); first = false) ++calls;
        EXPECT_LE(calls, 1);
    }
}

TEST(SampleStep, SimpleStepScattersWhereTheRayIsHalfBlocked) {
    const float sigma = 0.6931472f * 0.4f;  // per cell
    FieldShader v;
    v.field = [](const Vector&, float values[7]) {
        values[VolumeShader::kSlotOpacity] = 0.4f;
        values[4] = 1.0f;
        values[5] = 1.0f;
        values[6] = 1.0f;
    };
    v.renderFlags = VolumeShader::kFlagDataPresent | VolumeShader::kFlagDiffuse | VolumeShader::kFlagEmission |
                    VolumeShader::kFlagAtmospheric;
    v.settings.renderStep = 0.1f;
    v.settings.shadowStep = 0.1f;
    v.settings.constantColor = Color(0.5f, 0.5f, 0.5f);
    v.settings.scatterMode = 0;
    for (bool lit : {true, false}) {
        SCOPED_TRACE(lit);
        TestIlluminator il;
        il.jitter = 0.5f;
        il.constantLight = Color(2, 2, 2);
        VolumeSegment s = makeSegment(&v, Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 20.0f, lit);
        ASSERT_TRUE(v.traceSegmentSimple(s, &il, 0.0f, true));
        EXPECT_NEAR(s.position, std::log(2.0f) / sigma, 0.15f);
        for (float o : s.opacity) EXPECT_EQ(o, 1.0f);
        if (lit) {
            EXPECT_EQ(il.directLightCalls, 1);
            // Emission (channels 4 to 6) plus the light times the diffuse colour.
            EXPECT_NEAR(s.colour[0], 1.0f + 2.0f * 0.5f, 1e-5f);
        }
    }
    // An empty medium never scatters.
    v.field = density(0.0f);
    TestIlluminator il;
    il.jitter = 0.5f;
    VolumeSegment s = makeSegment(&v, Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 20.0f, true);
    EXPECT_FALSE(v.traceSegmentSimple(s, &il, 0.0f, true));
}

// Channel values of a small fire frame with colour and texture-coordinate
// channels: smooth waves, zero in a slab so that some steps are empty.
float waveCell(int channel, int x, int y, int z) {
    if (x >= 9 && x <= 11) return 0.0f;
    const float a = 0.37f * float(channel);
    return 0.5f + 0.5f * std::sin(0.9f * float(x) + a) * std::cos(0.7f * float(y) - a) *
                      std::sin(0.5f * float(z) + 1.3f * a);
}

// Marched through its slots: a class of its own that does not name itself
// for the inline sampling.
class SlotShader : public fixtures::TestVolumeShader {};

// Overrides the opacity slot; derived from a class that samples inline.
class OwnOpacityShader : public fixtures::TestVolumeShader {
public:
    Color& getOpacity(Color& out, const Sample&, float) override {
        out = Color(0.25f, 0.5f, 0.75f);
        return out;
    }
};

// Names itself for the inline sampling and counts the calls of its opacity
// slot: they show which road a step took.
class OpacityProbe : public fixtures::TestVolumeShader {
public:
    OpacityProbe() { inlineSamplingType = &typeid(OpacityProbe); }
    Color& getOpacity(Color& out, const Sample& s, float step) override {
        ++calls;
        return VolumeShader::getOpacity(out, s, step);
    }
    int calls = 0;
};

struct FullStep {
    Vector position;
    float opacity[4];
    float colour[4];
    Color diffuse;
};

std::vector<FullStep> marchAll(VolumeShader& v, VolumeSegment s, TestIlluminator& il, bool diffuseOut) {
    std::vector<FullStep> out;
    for (int i = 0; i < 10000; ++i) {
        Color diffuse(-1, -1, -1);
        if (!v.traceSegment(s, &il, 0.0f, i == 0, diffuseOut ? &diffuse : nullptr)) break;
        FullStep st;
        st.position = s.samplePosition;
        std::memcpy(st.opacity, s.opacity, sizeof st.opacity);
        std::memcpy(st.colour, s.colour, sizeof st.colour);
        st.diffuse = diffuse;
        out.push_back(st);
    }
    return out;
}

// The inline sampling gives every step bit for bit what the sample and
// opacity slots give, over samplers, curves, remaps, wrapped axes, fire
// emission, colour grids, the transparency map, the border fade and jitter.
TEST(SampleStep, InlineSamplingMatchesTheSlots) {
    const int size[3] = {20, 14, 12};
    CindralFrameData* frame = fixtures::makeDenseFrame(
        size,
        {GridChannels::ChT, GridChannels::ChFuel, GridChannels::ChSmoke, GridChannels::ChRed, GridChannels::ChGreen,
         GridChannels::ChBlue, GridChannels::ChTexU, GridChannels::ChTexV, GridChannels::ChTexW},
        waveCell);
    ASSERT_NE(frame, nullptr);
    std::vector<float> opacityCurve(8000);
    std::vector<Color> emissionCurve(8000), gradient(8000);
    for (int i = 0; i < 8000; ++i) {
        const float t = float(i) / 8000.0f;
        opacityCurve[i] = i % 7 == 0 ? 0.0f : -2.0f * t;
        emissionCurve[i] = Color(t, t * t, 0.5f * t);
        gradient[i] = Color(1.0f - t, 0.5f, t);
    }
    struct Case {
        const char* name;
        int sampler;
        bool curves;      // opacity curve, emission curve and colour gradient
        bool remap;       // a remap on the opacity and fire slots
        uint32_t wrap;    // wrap bits of the channel mask
        bool fire;        // emission in fire-opacity mode 1
        bool colourGrid;  // diffuse colour from the colour slots
        bool transpMap;
        float borderFade;
        bool jitter;
        uint32_t slots = 0x7F;  // slots of the channel mask
        bool slab = false;      // the map marks the cells of x 3 to 13 (long empty runs), not every third
    } cases[] = {
        {"nearest", 0, false, false, 0, false, false, false, 0.0f, false},
        {"trilinear curves", 1, true, false, 0, false, false, false, 0.0f, true},
        {"triquadratic remapped", 2, false, true, 0, false, false, false, 0.0f, false},
        {"wrapped fire", 1, true, true, 5, true, false, false, 0.0f, false},
        {"colour grid", 2, false, false, 0, false, true, true, 0.0f, true},
        {"faded fire", 2, true, false, 3, true, true, true, 1.5f, true},
        // No colour slots: the dense trilinear slots set up once per step.
        {"trilinear dense fire", 1, true, true, 0, true, false, true, 0.0f, true, 0x0F},
        {"trilinear dense smoke", 1, false, true, 0, false, false, false, 0.0f, false, 0x04},
        {"trilinear dense faded", 1, false, false, 0, false, false, true, 1.5f, false, 0x06},
        {"trilinear dense slab", 1, false, true, 0, false, false, true, 0.0f, false, 0x06, true},
        {"trilinear dense slab jittered", 1, true, false, 0, true, false, true, 0.0f, true, 0x07, true},
    };
    const Vector origins[] = {Vector(-1, 3.2f, 4.1f), Vector(19.5f, 13.2f, 0.3f), Vector(4.4f, -2, 6.6f)};
    const Vector directions[] = {Vector(1, 0.21f, 0.13f), Vector(-0.8f, -0.6f, 0.45f), Vector(0.1f, 1, -0.2f)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TestVolumeShader inlined;
        SlotShader slots;
        for (VolumeShader* v : {static_cast<VolumeShader*>(&inlined), static_cast<VolumeShader*>(&slots)}) {
            fixtures::ShaderSetup setup = fixtures::ShaderSetup::fire(frame);
            setup.settings.sampler = c.sampler;
            setup.settings.renderStep = 0.7f;
            setup.settings.shadowStep = 1.3f;
            setup.settings.smokeLogTransmittance = -0.9f;
            setup.settings.shadowOpacityScale = 0.8f;
            setup.settings.fireOpacityMode = c.fire ? 1 : 0;
            setup.settings.diffuseFromColorGrid = c.colourGrid;
            setup.settings.borderFade = c.borderFade;
            setup.settings.channelMask = c.slots | (c.wrap << VolumeShader::kSampleWrapShift);
            if (c.remap) {
                setup.remaps[VolumeShader::kSlotOpacity] = VolumeShader::ChannelRemap{0.05f, 1.7f};
                setup.remaps[VolumeShader::kSlotFire] = VolumeShader::ChannelRemap{-0.1f, 1.2f};
            }
            setup.renderFlags = VolumeShader::kFlagDiffuse | (c.fire ? VolumeShader::kFlagEmission : 0u) |
                                (c.jitter ? VolumeShader::kFlagJitter : 0u);
            ASSERT_TRUE(fixtures::prepareShader(*v, setup));
            if (c.curves) {
                v->opacityCurve = opacityCurve.data();
                v->emissionCurve = emissionCurve.data();
                if (!c.colourGrid) v->diffuseGradient = gradient.data();
            }
            if (c.transpMap) {
                ASSERT_TRUE(v->transpMap.resize(v->cellCount()));
                for (long long i = 0; i < v->cellCount(); ++i)
                    if (c.slab ? i % size[0] >= 3 && i % size[0] <= 13 : i % 3 == 0) v->transpMap.set(i);
            }
        }
        // Lit steps, then unlit ones with and without the diffuse colour.
        for (int r = 0; r < 3; ++r)
            for (int kind = 0; kind < 3; ++kind) {
                SCOPED_TRACE(r * 3 + kind);
                const bool lit = kind == 0, diffuseOut = kind == 1;
                TestIlluminator ilA, ilB;
                ilA.randoms = ilB.randoms = {0.35f};
                const VolumeSegment a = makeSegment(&inlined, origins[r], directions[r], 0.0f, 40.0f, lit);
                VolumeSegment b = a;
                b.volume = &slots;
                const std::vector<FullStep> x = marchAll(inlined, a, ilA, diffuseOut);
                const std::vector<FullStep> y = marchAll(slots, b, ilB, diffuseOut);
                EXPECT_GT(x.size(), 3u);
                ASSERT_EQ(x.size(), y.size());
                for (size_t i = 0; i < x.size(); ++i) {
                    EXPECT_EQ(x[i].position, y[i].position) << i;
                    EXPECT_EQ(0, std::memcmp(x[i].opacity, y[i].opacity, sizeof x[i].opacity)) << i;
                    EXPECT_EQ(0, std::memcmp(x[i].colour, y[i].colour, sizeof x[i].colour)) << i;
                    EXPECT_EQ(0, std::memcmp(&x[i].diffuse, &y[i].diffuse, sizeof x[i].diffuse)) << i;
                }
            }
        inlined.releaseVolumeShader();
        slots.releaseVolumeShader();
    }
    releaseFrameData(frame);
}

// The dense road a volume prepares on its first steps follows its channel
// slots: after the volume is prepared for another frame of the same size,
// after one slot is attached, attached anew or emptied, the inline steps give
// what the sample slots give on the same channels (a road kept from before
// would read the old frame, which stays alive here).
TEST(SampleStep, DenseRoadFollowsTheChannelSlots) {
    const int size[3] = {20, 14, 12};
    const std::vector<int> smoke = {GridChannels::ChFuel, GridChannels::ChSmoke};
    CindralFrameData* first = fixtures::makeDenseFrame(size, smoke, waveCell);
    CindralFrameData* second = fixtures::makeDenseFrame(
        size, smoke, [](int ch, int x, int y, int z) { return 1.0f - 0.8f * waveCell(ch, z % 20, x % 14, y); });
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::vector<Color> gradient(8000);
    for (int i = 0; i < 8000; ++i) gradient[i] = Color(1.0f - float(i) / 8000.0f, 0.5f, float(i) / 8000.0f);
    fixtures::TestVolumeShader inlined;
    SlotShader slots;
    auto prepare = [&](CindralFrameData* frame) {
        for (VolumeShader* v : {static_cast<VolumeShader*>(&inlined), static_cast<VolumeShader*>(&slots)}) {
            fixtures::ShaderSetup setup = fixtures::ShaderSetup::fire(frame);
            setup.settings.sampler = 1;
            setup.settings.renderStep = 0.7f;
            setup.settings.shadowStep = 1.3f;
            setup.settings.channelMask = 0x06;
            setup.renderFlags = VolumeShader::kFlagDiffuse;
            ASSERT_TRUE(fixtures::prepareShader(*v, setup));
            v->diffuseGradient = gradient.data();  // the diffuse colour reads slot 1
        }
    };
    auto attach = [&](CindralFrameData* frame, int slot, int channel) {
        const GridChannelProxy<float> none;
        for (VolumeShader* v : {static_cast<VolumeShader*>(&inlined), static_cast<VolumeShader*>(&slots)})
            EXPECT_EQ(v->attachChannel(frame, slot, channel < 0 ? none : frame->channels[channel]), channel >= 0);
    };
    auto compare = [&](const char* stage, size_t minSteps) {
        SCOPED_TRACE(stage);
        // Lit steps, then unlit ones with and without the diffuse colour.
        for (int kind = 0; kind < 3; ++kind) {
            TestIlluminator ilA, ilB;
            const VolumeSegment a =
                makeSegment(&inlined, Vector(-1, 3.2f, 4.1f), Vector(1, 0.21f, 0.13f), 0.0f, 40.0f, kind == 0);
            VolumeSegment b = a;
            b.volume = &slots;
            const std::vector<FullStep> x = marchAll(inlined, a, ilA, kind == 2);
            const std::vector<FullStep> y = marchAll(slots, b, ilB, kind == 2);
            EXPECT_GE(x.size(), minSteps);
            ASSERT_EQ(x.size(), y.size());
            for (size_t i = 0; i < x.size(); ++i) {
                EXPECT_EQ(x[i].position, y[i].position) << i;
                EXPECT_EQ(0, std::memcmp(x[i].opacity, y[i].opacity, sizeof x[i].opacity)) << i;
                EXPECT_EQ(0, std::memcmp(x[i].colour, y[i].colour, sizeof x[i].colour)) << i;
                EXPECT_EQ(0, std::memcmp(&x[i].diffuse, &y[i].diffuse, sizeof x[i].diffuse)) << i;
            }
        }
        // A shadow run, which reads the opacity slot through the prepared road.
        TestIlluminator ilA, ilB;
        VolumeSegment a = makeSegment(&inlined, Vector(-1, 3.2f, 4.1f), Vector(1, 0.21f, 0.13f), 0.0f, 40.0f, false);
        VolumeSegment b = a;
        b.volume = &slots;
        float ta[3] = {1, 1, 1}, tb[3] = {1, 1, 1};
        VolumeShader::ShadowRun ra, rb;
        ra.transmittance = ta;
        rb.transmittance = tb;
        inlined.traceShadowRun(a, &ilA, 0.0f, true, ra);
        slots.traceShadowRun(b, &ilB, 0.0f, true, rb);
        EXPECT_EQ(ra.steps, rb.steps);
        EXPECT_EQ(ra.samples, rb.samples);
        EXPECT_EQ(0, std::memcmp(ta, tb, sizeof ta));
        EXPECT_EQ(a.position, b.position);
    };
    prepare(first);
    attach(first, VolumeShader::kSlotDiffuse, -1);
    compare("diffuse slot empty", 4);
    attach(first, VolumeShader::kSlotDiffuse, GridChannels::ChFuel);
    compare("first frame", 4);
    prepare(second);
    compare("second frame", 4);
    attach(first, VolumeShader::kSlotOpacity, GridChannels::ChSmoke);
    compare("opacity slot from the first frame", 4);
    attach(second, VolumeShader::kSlotOpacity, GridChannels::ChFuel);
    compare("opacity slot from another channel", 4);
    attach(second, VolumeShader::kSlotOpacity, -1);
    compare("opacity slot emptied", 0);
    inlined.releaseVolumeShader();
    slots.releaseVolumeShader();
    releaseFrameData(first);
    releaseFrameData(second);
}

// A shadow run gives what repeated steps give to a caller that multiplies
// the light through by every sample that counts and stops below a level:
// the same transmittance bits, steps, samples, sample index and end state,
// over samplers, the transparency map (also one shorter than the grid), the
// border fade, jitter, the probabilistic mode, render mode 2, stop levels
// (also one above 1 and light already below it), a remapped opacity, light
// from earlier volumes, and short steps that stop within a run of steps.
TEST(SampleStep, ShadowRunMatchesRepeatedSteps) {
    const int size[3] = {20, 14, 12};
    CindralFrameData* frame = fixtures::makeDenseFrame(size, {GridChannels::ChT, GridChannels::ChSmoke}, waveCell);
    ASSERT_NE(frame, nullptr);
    struct Case {
        const char* name;
        int sampler;
        bool transpMap;
        float borderFade;
        uint32_t flags;
        float stop;
        bool curve = false;      // the opacity from a curve
        float step = 1.3f;       // the shadow step
        float light = 1.0f;      // the light through before the run: light, 0.7 light, 0.4 light
        bool remap = false;      // the opacity slot remapped
        bool shortMap = false;   // the map covers half the cells
        float entry = 0.0f;      // where the segments start
    } cases[] = {
        {"nearest", 0, false, 0.0f, 0, 0.0f},
        {"trilinear with map", 1, true, 0.0f, 0, 0.01f},
        {"trilinear curve", 1, true, 0.0f, VolumeShader::kFlagJitter, 0.0f, true},
        {"trilinear stops early", 1, true, 0.0f, VolumeShader::kFlagJitter, 0.4f},
        {"stop above one", 1, false, 0.0f, 0, 2.0f},
        {"triquadratic with map", 2, true, 0.0f, 0, 0.01f},
        {"faded", 1, false, 1.5f, VolumeShader::kFlagJitter, 0.0f},
        {"probabilistic", 1, true, 0.0f, VolumeShader::kFlagProbabilisticPrimary, 0.0f},
        {"render mode 2", 1, true, 0.0f, VolumeShader::kFlagSingleStep, 0.05f},
        {"short steps", 1, true, 0.0f, VolumeShader::kFlagJitter, 0.0f, false, 0.3f},
        {"short steps stop", 1, true, 0.0f, 0, 0.3f, false, 0.23f, 0.9f},
        {"short steps curve", 1, false, 0.0f, 0, 0.02f, true, 0.37f, 0.6f},
        {"remapped", 1, true, 0.0f, VolumeShader::kFlagJitter, 0.01f, false, 0.41f, 1.0f, true},
        {"below stop already", 1, true, 0.0f, 0, 0.5f, false, 0.3f, 0.45f},
        {"short map", 1, true, 0.0f, 0, 0.0f, false, 0.33f, 1.0f, false, true},
        // The first samples lie in the empty band: the first that counts stops.
        {"below stop in the band", 1, false, 0.0f, 0, 0.5f, false, 0.3f, 0.45f, false, false, 10.0f},
        // The first samples lie just before the grid, where the sampler clamps.
        {"starts before the grid", 1, true, 0.0f, 0, 0.0f, false, 0.7f, 1.0f, false, false, -0.6f},
    };
    std::vector<float> opacityCurve(8000);
    for (int i = 0; i < 8000; ++i) opacityCurve[i] = i % 7 == 0 ? 0.0f : -1.5f * float(i) / 8000.0f;
    // The last ray runs in the top layer of cells, where the sampler clamps.
    const Vector origins[] = {Vector(-1, 3.2f, 4.1f), Vector(19.5f, 13.2f, 0.3f), Vector(4.4f, -2, 6.6f),
                              Vector(-1, 13.4f, 2.2f)};
    const Vector directions[] = {Vector(1, 0.21f, 0.13f), Vector(-0.8f, -0.6f, 0.45f), Vector(0.1f, 1, -0.2f),
                                 Vector(1, 0.01f, 0.3f)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TestVolumeShader inlined;
        SlotShader slots;
        for (VolumeShader* v : {static_cast<VolumeShader*>(&inlined), static_cast<VolumeShader*>(&slots)}) {
            SCOPED_TRACE(v == &inlined ? "inline" : "slots");
            fixtures::ShaderSetup setup = fixtures::ShaderSetup::fire(frame);
            setup.settings.sampler = c.sampler;
            setup.settings.shadowStep = c.step;
            setup.settings.smokeLogTransmittance = -0.9f;
            setup.settings.shadowOpacityScale = 0.8f;
            setup.settings.borderFade = c.borderFade;
            setup.renderFlags = VolumeShader::kFlagDiffuse | c.flags;
            if (c.remap) setup.remaps[VolumeShader::kSlotOpacity] = VolumeShader::ChannelRemap{1.3f, -0.2f};
            ASSERT_TRUE(fixtures::prepareShader(*v, setup));
            if (c.curve) v->opacityCurve = opacityCurve.data();
            if (c.transpMap) {
                const long long bits = c.shortMap ? v->cellCount() / 2 : v->cellCount();
                ASSERT_TRUE(v->transpMap.resize(bits));
                for (long long i = 0; i < bits; i += 3) v->transpMap.set(i);
            }
            for (int r = 0; r < 4; ++r) {
                SCOPED_TRACE(r);
                TestIlluminator ilA, ilB;
                ilA.randoms = ilB.randoms = {0.35f, 0.8f};
                VolumeSegment a = makeSegment(v, origins[r], directions[r], c.entry, 40.0f, false);
                VolumeSegment b = a;
                // One step at a time, as a caller marches a shadow ray.
                float T[3] = {c.light, 0.7f * c.light, 0.4f * c.light}, through[3] = {1, 1, 1};
                int steps = 0, samples = 0;
                for (bool first = true;; first = false) {
                    ilA.sampleIndex += 1;
                    if (!v->traceSegment(a, &ilA, 0.0f, first, nullptr)) break;
                    ++steps;
                    if (a.opacity[0] + a.opacity[1] + a.opacity[2] >= 1e-6f) {
                        for (int i = 0; i < 3; ++i) {
                            const float k = std::max(0.0f, 1.0f - a.opacity[i]);
                            T[i] *= k;
                            through[i] *= k;
                        }
                        ++samples;
                        if (std::max(T[0], std::max(T[1], T[2])) < c.stop) break;
                    }
                    if (a.state & VolumeSegment::kEnded) break;
                }
                float runT[3] = {c.light, 0.7f * c.light, 0.4f * c.light};
                VolumeShader::ShadowRun run;
                run.stop = c.stop;
                run.transmittance = runT;
                v->traceShadowRun(b, &ilB, 0.0f, true, run);
                // The border fade takes all of the top layer's light away.
                const bool faded = r == 3 && c.borderFade > 0.0f;
                if (!faded) {
                    EXPECT_GE(samples, 1);
                }
                if (!faded && c.stop < 0.01f && !(c.flags & VolumeShader::kFlagProbabilisticPrimary)) {
                    EXPECT_GT(samples, 4);
                }
                EXPECT_EQ(run.steps, steps);
                EXPECT_EQ(run.samples, samples);
                EXPECT_EQ(ilB.sampleIndex, ilA.sampleIndex);
                EXPECT_EQ(0, std::memcmp(runT, T, sizeof T));
                EXPECT_EQ(0, std::memcmp(run.through, through, sizeof through));
                EXPECT_EQ(b.position, a.position);
                EXPECT_EQ(b.state, a.state);
                EXPECT_EQ(0, std::memcmp(b.opacity, a.opacity, sizeof a.opacity));
                EXPECT_EQ(0, std::memcmp(&b.samplePosition, &a.samplePosition, sizeof a.samplePosition));
                EXPECT_EQ(b.sampleStep, a.sampleStep);
                EXPECT_EQ(b.invOpacity, a.invOpacity);
            }
        }
        inlined.releaseVolumeShader();
        slots.releaseVolumeShader();
    }
    // A lit segment is not marched.
    fixtures::TestVolumeShader v;
    ASSERT_TRUE(fixtures::prepareShader(v, fixtures::ShaderSetup::fire(frame)));
    TestIlluminator il;
    VolumeSegment lit = makeSegment(&v, origins[0], directions[0], 0.0f, 40.0f, true);
    float T[3] = {1, 1, 1};
    VolumeShader::ShadowRun run;
    run.transmittance = T;
    EXPECT_FALSE(v.traceShadowRun(lit, &il, 0.0f, true, run));
    EXPECT_EQ(run.steps, 0);
    EXPECT_EQ(lit.position, makeSegment(&v, origins[0], directions[0], 0.0f, 40.0f, true).position);
    v.releaseVolumeShader();
    releaseFrameData(frame);
}

// A class derived from one that samples inline still has its own opacity
// slot called, and so does a class that names itself but uses a texture
// map for the opacity; textures, displacement and motion take the slots.
TEST(SampleStep, OverriddenSlotsAndTexturesAreHonoured) {
    const int size[3] = {8, 8, 8};
    const int lo[3] = {0, 0, 0}, hi[3] = {7, 7, 7};
    CindralFrameData* frame = fixtures::makeUniformBox(size, lo, hi, 1.0f, {GridChannels::ChSmoke});
    ASSERT_NE(frame, nullptr);
    fixtures::ShaderSetup setup;
    setup.frame = frame;
    setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
    setup.renderFlags = VolumeShader::kFlagDiffuse;
    {
        OwnOpacityShader v;
        ASSERT_TRUE(fixtures::prepareShader(v, setup));
        TestIlluminator il;
        VolumeSegment s = makeSegment(&v, Vector(1, 4, 4), Vector(1, 0, 0), 0.0f, 5.0f, false);
        ASSERT_TRUE(v.traceSegment(s, &il, 0.0f, true, nullptr));
        EXPECT_EQ(s.opacity[0], 0.25f);
        EXPECT_EQ(s.opacity[1], 0.5f);
        EXPECT_EQ(s.opacity[2], 0.75f);
        v.releaseVolumeShader();
    }
    {
        fixtures::TestVolumeShader v;
        setup.renderFlags = VolumeShader::kFlagDiffuse | VolumeShader::kFlagOpacityTexture;
        ASSERT_TRUE(fixtures::prepareShader(v, setup));
        v.textures[VolumeShader::kTexOpacity] = [](const Vector&, const Vector&) {
            return KUtils::AColor(0.5f, 0.5f, 0.5f, 1.0f);
        };
        TestIlluminator il;
        VolumeSegment s = makeSegment(&v, Vector(1, 4, 4), Vector(1, 0, 0), 0.0f, 5.0f, false);
        ASSERT_TRUE(v.traceSegment(s, &il, 0.0f, true, nullptr));
        EXPECT_GT(v.textureCalls.load(), 0);
        EXPECT_GT(s.opacity[0], 0.0f);
        v.releaseVolumeShader();
    }
    struct Case {
        const char* name;
        uint32_t flags;
        bool moving;
        bool slots;  // the opacity slot is called
    } cases[] = {
        {"plain", 0, false, false},
        {"modulated opacity", VolumeShader::kFlagModOpacity, false, true},
        {"emission texture", VolumeShader::kFlagEmissionTexture, false, true},
        {"displaced", VolumeShader::kFlagDisplaced, false, true},
        {"moving", 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpacityProbe v;
        setup.renderFlags = VolumeShader::kFlagDiffuse | c.flags;
        ASSERT_TRUE(fixtures::prepareShader(v, setup));
        v.settings.moving = c.moving;
        v.textures[VolumeShader::kTexOpacity] = [](const Vector&, const Vector&) {
            return KUtils::AColor(0.5f, 0.5f, 0.5f, 1.0f);
        };
        TestIlluminator il;
        VolumeSegment s = makeSegment(&v, Vector(1, 4, 4), Vector(1, 0, 0), 0.0f, 5.0f, false);
        ASSERT_TRUE(v.traceSegment(s, &il, 0.0f, true, nullptr));
        EXPECT_EQ(v.calls > 0, c.slots);
        v.releaseVolumeShader();
    }
    releaseFrameData(frame);
}

}  // namespace
