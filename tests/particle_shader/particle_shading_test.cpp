// The shading helpers of the particle shader: sphere surfaces in the three
// sphere modes, blend weights, Fresnel, the reflected part with highlights,
// per-sphere lighting through the record cache, the point footprint and the
// lit-point cache.
#include "kelto_render_max/volume_shader/transform_math.h"
#include "tools/fixtures/particles/particle_frame.h"
#include "tests/support/log_capture.h"
#include "tools/fixtures/test_illuminator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

using mainplugin::ScriptedParticleGroup;
using particle_test::TestParticleShader;
using fixtures::TestIlluminator;
using KUtils::Vector;

namespace {

// Holds a fresh shader and the particle group it is built from. The derived fixtures run this
// SetUp first and then add settings or a built frame of their own.
class ShadingTest : public ::testing::Test {
protected:
    void SetUp() override { shader = std::make_unique<TestParticleShader>(); }
    // An ASSERT in here ends the helper but not the calling test. The count check matters because
    // the tests name spheres by their place in the list, which a dropped particle would shift.
    void spheres(int mode, const std::vector<Vector>& at, const std::vector<float>& sizes) {
        shader->mode = mode;
        g.positions = at;
        g.sizes = sizes;
        ASSERT_TRUE(shader->buildFrame({&g}));
        ASSERT_EQ(shader->spheres.count, int(at.size()));
    }
    // A ray from o along d over [0, far].
    static ParticleRayRecord ray(const Vector& o, const Vector& d, float far = 100.0f) {
        ParticleRayRecord r;
        r.origin = o;
        r.direction = d;
        r.nearT = 0.0f;
        r.farT = far;
        // Distances along the ray stay in units of d, while formulas that need a unit direction
        // multiply by this factor.
        r.invLength = 1.0f / volume_math::length(d);
        r.flags = ParticleRayRecord::kDirect;
        return r;
    }
    // Every surface along the ray, as traceSphereHit steps it.
    std::vector<std::pair<float, ParticleHitPair>> walk(ParticleRayRecord r) {
        // The ray is taken by value, so walking it leaves the caller's copy as it was. The result
        // pairs the distance of each surface with the spheres on its two sides.
        std::vector<std::pair<float, ParticleHitPair>> out;
        TestIlluminator il;
        bool first = true;
        // Ends the loop even if a step fails to move the ray forward; a failing test then shows a
        // wrong count instead of hanging.
        for (int guard = 0; guard < 64; ++guard) {
            ParticleHitPair pair;
            Vector p, n;
            float slot = 0.0f;
            if (shader->traceSphereHit(shader->settings, r, &il, 0.5f, &slot, first, false, pair, p, n)) break;
            first = false;
            out.push_back({r.nearT, pair});
        }
        return out;
    }

    test_support::LogCapture log;
    std::unique_ptr<TestParticleShader> shader;
    ScriptedParticleGroup g;
};

TEST_F(ShadingTest, ModeZeroFindsEachSurfaceWithItsOutwardNormal) {
    spheres(0, {{0, 0, 0}}, {1.0f});
    ParticleRayRecord r = ray({-5, 0.5f, 0}, {1, 0, 0});
    ParticleHitPair pair;
    Vector p, n;
    ASSERT_EQ(shader->findSphereSurface(r, p, n, pair, 0.5f, false, 0, 0), 1);
    // At y = 0.5 the unit sphere is met at x = -sqrt(1 - 0.25) = -0.866, which is 4.134 from the
    // start. The centre is the origin, so the normal equals the hit point.
    const float x = -std::sqrt(0.75f);
    EXPECT_NEAR(p.x, x, 1e-5f);
    EXPECT_NEAR(r.nearT, x + 5.0f, 1e-5f);
    EXPECT_NEAR(n.x, x, 1e-5f);
    EXPECT_NEAR(n.y, 0.5f, 1e-5f);
    // The first index is the sphere the ray comes out of and the second the one it enters; -1
    // stands for empty space.
    EXPECT_EQ(pair.index[0], -1);
    EXPECT_EQ(pair.index[1], 0);
    // Beyond the far end: nothing.
    ParticleRayRecord shortRay = ray({-5, 0.5f, 0}, {1, 0, 0}, 3.0f);
    ParticleHitPair none;
    EXPECT_EQ(shader->findSphereSurface(shortRay, p, n, none, 0.5f, false, 0, 0), 0);

    // The walk: entering, then leaving from inside (pair (k, -1)).
    const auto hits = walk(ray({-5, 0, 0}, {1, 0, 0}));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_NEAR(hits[0].first, 4.0f, 1e-5f);
    EXPECT_NEAR(hits[1].first, 6.0f, 1e-5f);
    EXPECT_EQ(hits[1].second.index[0], 0);
    EXPECT_EQ(hits[1].second.index[1], -1);
}

TEST_F(ShadingTest, UnionShowsNoInnerWallAndSharedWallsMeetWhereFieldsAreEqual) {
    // Two unit spheres overlapping on [0, 1] of the x axis.
    spheres(2, {{0, 0, 0}, {1, 0, 0}}, {1.0f, 1.0f});
    auto hits = walk(ray({-5, 0, 0}, {1, 0, 0}));
    // The second sphere begins at x = 0 and the first ends at x = 1, but mode 2 reports neither;
    // the outer surfaces at x = -1 and x = 2 remain.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_NEAR(hits[0].first, 4.0f, 1e-5f);
    EXPECT_NEAR(hits[1].first, 7.0f, 1e-5f);  // leaves the union at x = 2
    EXPECT_EQ(hits[1].second.index[0], 1);

    // Mode 1 starts from a new shader, so nothing of the frame built in mode 2 can play a part.
    shader = std::make_unique<TestParticleShader>();
    spheres(1, {{0, 0, 0}, {1, 0, 0}}, {1.0f, 1.0f});
    hits = walk(ray({-5, 0, 0}, {1, 0, 0}));
    // Mode 1 adds the wall between the spheres. With equal radii the fields agree where x^2 = (x -
    // 1)^2, at x = 0.5, which is 5.5 from the start.
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_NEAR(hits[1].first, 5.5f, 1e-4f);  // the wall at x = 0.5
    EXPECT_EQ(hits[1].second.index[0], 0);
    EXPECT_EQ(hits[1].second.index[1], 1);
    EXPECT_NEAR(hits[2].first, 7.0f, 1e-4f);

    // The wall normal is the gradient of f's field minus the partner's:
    // along +x here, towards the partner.
    ParticleRayRecord r = ray({-0.5f, 0.3f, 0}, {1, 0, 0});
    ParticleHitPair pair;
    // The ray starts inside sphere 0, and the finder learns that from this index; without it the
    // search would begin as if in empty space.
    pair.index[0] = 0;
    Vector p, n;
    ASSERT_EQ(shader->findSphereSurface(r, p, n, pair, 0.5f, false, 0, 0), 1);
    EXPECT_NEAR(p.x, 0.5f, 1e-4f);
    EXPECT_NEAR(n.x, 1.0f, 1e-4f);
    EXPECT_NEAR(n.y, 0.0f, 1e-4f);
}

TEST_F(ShadingTest, SharedWallNormalFollowsTheFieldGradient) {
    // Unequal spheres: the wall's normal is rv (x - c) / r^2 of f minus S.
    spheres(1, {{0, 0, 0}, {1.5f, 0, 0}}, {1.0f, 2.0f});
    ParticleRayRecord r = ray({-0.5f, 0.3f, 0}, {1, 0.1f, 0});
    ParticleHitPair pair;
    pair.index[0] = 0;
    Vector p, n;
    ASSERT_EQ(shader->findSphereSurface(r, p, n, pair, 0.5f, false, 0, 0), 1);
    ASSERT_EQ(pair.index[1], 1);
    const PRT& a = shader->spheres.data[0];
    const PRT& b = shader->spheres.data[1];
    // On the wall the two fields agree.
    auto field = [&](const PRT& s) {
        const Vector d = p - s.position;
        return s.variedRadius * (KUtils::dot(d, d) / (s.radius * s.radius) - 1.0f);
    };
    EXPECT_NEAR(field(a), field(b), 1e-4f);
    // The gradient of each field has a further factor of 2, left out here because the difference
    // is scaled to unit length afterwards.
    Vector expect = (p - a.position) * (a.variedRadius / (a.radius * a.radius)) -
                    (p - b.position) * (b.variedRadius / (b.radius * b.radius));
    expect = expect * (1.0f / volume_math::length(expect));
    EXPECT_NEAR(n.x, expect.x, 1e-4f);
    EXPECT_NEAR(n.y, expect.y, 1e-4f);
}

TEST_F(ShadingTest, MissFinishesTheRayAndClearsIt) {
    spheres(0, {{0, 0, 0}}, {1.0f});
    ParticleRayRecord r = ray({-5, 3, 0}, {1, 0, 0});
    // Starts the ray with a visible colour and velocity, so that the zeros checked below prove
    // they were cleared.
    for (float& c : r.colour) c = 0.7f;
    r.velocity = Vector(1, 2, 3);
    TestIlluminator il;
    ParticleHitPair pair;
    Vector p, n;
    // A start value of -1 makes it visible whether the slot was written at all.
    float slot = -1.0f;
    EXPECT_TRUE(shader->traceSphereHit(shader->settings, r, &il, 0.5f, &slot, true, true, pair, p, n));
    EXPECT_TRUE(r.flags & ParticleRayRecord::kFinished);
    EXPECT_EQ(r.nearT, r.farT);
    EXPECT_EQ(r.colour[0], 0.0f);
    EXPECT_EQ(r.weight[3], 0.0f);
    EXPECT_EQ(r.velocity.z, 0.0f);
    // The drawn time went to the thread's slot.
    EXPECT_TRUE(r.flags & ParticleRayRecord::kTimeDrawn);
    EXPECT_EQ(slot, r.time);
}

TEST_F(ShadingTest, DominantSphereUsesCentresAtTheRaysTime) {
    spheres(1, {{0, 0, 0}, {4, 0, 0}}, {2.0f, 2.0f});
    // The group brings no velocities, so the array is sized by hand to one entry per sphere, which
    // the lookup by sphere index needs.
    ASSERT_TRUE(shader->recordVelocities.setSize(2));
    shader->recordVelocities.data[0] = Vector(3, 0, 0);
    shader->recordVelocities.data[1] = Vector();
    // At time 0 sphere 0 is 3 away with a radius of 2, so sphere 1 alone contains the point. At
    // time 1 sphere 0 has moved onto it: its field is -2 against 2 * (1/4 - 1) = -1.5, so it wins.
    // A point outside both gives -1.
    EXPECT_EQ(shader->findDominantSphere({3, 0, 0}, 0.0f), 1);
    EXPECT_EQ(shader->findDominantSphere({3, 0, 0}, 1.0f), 0);
    EXPECT_EQ(shader->findDominantSphere({0, 5, 0}, 0.0f), -1);
    const Vector c = shader->sphereCentreAt(0, 0.5f);
    EXPECT_FLOAT_EQ(c.x, 1.5f);
}

TEST_F(ShadingTest, PairWeightsLetTheSmallerSphereDominate) {
    spheres(1, {{0, 0, 0}, {1, 0, 0}}, {1.0f, 2.0f});
    struct Case {
        int i, j;
        int outJ;
        float wi, wj;
    };
    // The 0.8 and 0.2 fit weights by the inverse square of the radii 1 and 2: 1 / (1 + 1/4) = 0.8.
    // A sphere paired with itself becomes a single one of full weight, so it isn't shaded twice,
    // and an empty pair weighs nothing.
    const Case cases[] = {
        {0, -1, -1, 1.0f, 0.0f}, {-1, 1, 1, 0.0f, 1.0f}, {0, 0, -1, 1.0f, 0.0f}, {0, 1, 1, 0.8f, 0.2f},
        {-1, -1, -1, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        ParticleHitPair p;
        p.index[0] = c.i;
        p.index[1] = c.j;
        shader->pairWeights(p);
        EXPECT_EQ(p.index[1], c.outJ) << c.i << "," << c.j;
        EXPECT_FLOAT_EQ(p.weight[0], c.wi) << c.i << "," << c.j;
        EXPECT_FLOAT_EQ(p.weight[1], c.wj) << c.i << "," << c.j;
    }
}

TEST(ParticleFresnel, NormalAndGrazingIncidenceAndTotalReflection) {
    struct Case {
        float cosine, n;
        float reflectance;  // < 0: only bounds checked
        bool total;
    };
    // For 1.5 the reflectance is (0.5 / 2.5)^2 = 0.04. The negative cosine shows that the side the
    // normal points to doesn't matter. In the last row the squared sine is 0.99 * 1.5^2 = 2.23,
    // above 1, so no refracted ray exists.
    const Case cases[] = {
        {1.0f, 1.0f, 0.0f, false},
        {1.0f, 1.5f, 0.04f, false},  // ((n - 1) / (n + 1))^2
        {-1.0f, 2.0f, 1.0f / 9.0f, false},
        {0.0f, 1.5f, 1.0f, false},  // grazing: everything reflected
        {0.1f, 1.0f / 1.5f, 1.0f, true},
    };
    for (const Case& c : cases) {
        ParticleRayRecord r;
        r.invLength = 1.0f;
        // Starts false, so that a true afterwards can come from calcFresnel alone. It reports that
        // a refracted ray exists, the opposite of total reflection.
        bool sw = false;
        float R = -1, ct = -1, s2 = -1;
        ParticleShaderCommon::calcFresnel(r, c.cosine, c.n, true, sw, R, ct, s2);
        EXPECT_NEAR(R, c.reflectance, 1e-5f) << c.cosine << " " << c.n;
        EXPECT_EQ(bool(r.flags & ParticleRayRecord::kFinished), c.total);
        EXPECT_EQ(sw, !c.total);
        // The reflectance is written to each weight of the ray, which finishing the ray in a total
        // reflection doesn't undo.
        for (float w : r.weight) EXPECT_EQ(w, R);
        if (c.total) {
            EXPECT_EQ(ct, 0.0f);
            EXPECT_GE(s2, 1.0f);
        } else {
            // ct is the cosine of the refracted ray and s2 the square of its sine, so ct has to be
            // squared and s2 must not be.
            EXPECT_NEAR(ct * ct + s2, 1.0f, 1e-5f);
        }
    }
    // Near grazing with n = 2 the refracted sine stays below 1, and the
    // reflectance grows towards grazing.
    ParticleRayRecord r;
    bool sw = false;
    float R1, R2, ct, s2;
    ParticleShaderCommon::calcFresnel(r, 1e-3f, 2.0f, true, sw, R1, ct, s2);
    EXPECT_LT(s2, 1.0f);
    ParticleShaderCommon::calcFresnel(r, 0.5f, 2.0f, true, sw, R2, ct, s2);
    EXPECT_GT(R1, 0.99f);
    EXPECT_LT(R2, R1);
    // The cosine is taken per unit direction.
    ParticleRayRecord scaled;
    // A direction of length 2 makes the cosine 1 * 0.5 = 0.5, and the squared sine (1 - 0.25) /
    // 2^2 = 0.1875.
    scaled.invLength = 0.5f;
    float R3;
    ParticleShaderCommon::calcFresnel(scaled, 1.0f, 2.0f, true, sw, R3, ct, s2);
    EXPECT_NEAR(s2, 0.75f / 4.0f, 1e-6f);
}

// Reflects a ray that meets a surface head on, with settings that keep the sums simple: a
// highlight reaches 2 / 0.5^2 = 8 times the reflected weight.
class ReflectionTest : public ShadingTest {
protected:
    void SetUp() override {
        // Has to run first, because it creates the shader that the next lines set up.
        ShadingTest::SetUp();
        shader->highlightWidth = 0.5f;
        shader->highlightMult = 2.0f;
        shader->bounces = 0;
        r = ray({0, 0, -5}, {0, 0, 1});
    }
    // Traces a reflection at the origin off a +z-facing... normal (0,0,-1).
    float trace(float w, float m, bool highlight, const ParticleShaderCommon::LightSampleList& samples) {
        for (float& x : r.weight) x = m;
        const Vector D(0, 0, 1), n(0, 0, -1);
        shader->traceReflection(shader.get(), r, &il, D, KUtils::dot(D, n), Vector(), n, false, 0, false, false,
                                false, KUtils::Color(0.5f, 0.25f, 1.0f), highlight, samples, m, 0.0f, 0.0f, w);
        return w;
    }
    ParticleRayRecord r;
    TestIlluminator il;
};

TEST_F(ReflectionTest, BackgroundFallBackAndPathWeight) {
    ParticleShaderCommon::LightSampleList none;
    const float w = trace(1.0f, 0.2f, false, none);
    // W = m: the background times m, the rest goes on.
    EXPECT_NEAR(r.colour[0], 0.1f, 1e-6f);
    EXPECT_NEAR(r.colour[2], 0.2f, 1e-6f);
    EXPECT_NEAR(w, 0.8f, 1e-6f);
    // With bounces left and no continuation there is no fall-back.
    shader->bounces = 2;
    trace(1.0f, 0.2f, false, none);
    EXPECT_EQ(r.colour[0], 0.0f);
}

TEST_F(ReflectionTest, ContinuationGetsTheMirrorAndRefractionAndItsColoursCount) {
    // Stands in for a renderer that can follow secondary rays: it notes what it was asked and
    // returns fixed colours, so the arguments and the use of the answer can both be checked.
    struct Continuing : TestIlluminator {
        bool traceSecondaryRays(bool skip, bool secondRay, float weightScale, float side, const Vector& position,
                                const Vector& normal, const Vector& secondDirection, const Vector& rayDirection,
                                int bounce, int bounceLimit, float random, bool, int textureIndex, VolumeSegment*,
                                VolumeShader*, bool, float absorption, float radius, float spread,
                                float probability, bool& outFlag, bool& outSecondFlag, KUtils::Color& outColour,
                                KUtils::Color& outSecondColour) override {
            // The order has to match the list of expected values in the test. The unnamed
            // parameters and the pointers are not noted.
            args = {float(skip), float(secondRay), weightScale, side, position.z, normal.z, secondDirection.z,
                    rayDirection.z, float(bounce), float(bounceLimit), random, float(textureIndex), absorption,
                    radius, spread, probability};
            outFlag = false;
            outColour = KUtils::Color(0.1f, 0.1f, 0.1f);
            // Differs from the first flag, and yet both colours arrive in the result below.
            outSecondFlag = true;
            outSecondColour = KUtils::Color(0.2f, 0.2f, 0.2f);
            return true;
        }
        std::vector<float> args;
    } cont;
    shader->bounces = 3;
    shader->minWeight = 0.05f;
    for (float& x : r.weight) x = 0.2f;
    const Vector D(0, 0, 1), n(0, 0, -1);
    float w = 0.5f;
    ParticleShaderCommon::LightSampleList none;
    shader->traceReflection(shader.get(), r, &cont, D, -1.0f, Vector(0, 0, 1), n, false, 1, false, true, false,
                            KUtils::Color(1, 1, 1), false, none, 0.2f, 0.9f, 0.19f, w);
    ASSERT_EQ(cont.args.size(), 16u);
    // This is w / (1 - (1 - w) * m) with w = 0.5 and m = 0.2, about 0.556. For w = 1 it becomes 1,
    // which is why the test before this one sees the plain reflectance.
    const float E = 0.5f / (1.0f - 0.5f * 0.2f);
    const float W = E * 0.2f * 0.5f;
    // Go by the values and not by the parameter names of the override: minWeight arrives as
    // random, the reflectance 0.2 as absorption, the refracted cosine 0.9 as radius, the squared
    // sine 0.19 as spread and the path weight as probability. The -1 after the 1 is the mirrored
    // direction; the refracted ray goes straight on.
    const std::vector<float> expect = {0, 1, W, -1, 1, -1, 1, -1, 1, 3, 0.05f, 0, 0.2f, 0.9f, 0.19f, 0.5f};
    for (size_t i = 0; i < expect.size(); ++i) EXPECT_NEAR(cont.args[i], expect[i], 1e-6f) << "argument " << i;
    // No fall-back: the traced reflection and refraction, per unit weight,
    // plus the part of the background the shortened path leaves.
    EXPECT_NEAR(r.colour[0], (0.1f + 0.2f) / 0.5f + (1.0f - E) * 0.2f, 1e-5f);
    EXPECT_NEAR(w, 0.8f * 0.5f, 1e-6f);
}

TEST_F(ReflectionTest, ZeroPathWeightAddsNothingAndStaysFinite) {
    ParticleShaderCommon::LightSampleList none;
    // Total reflection left no weight for the rest of the path.
    const float w = trace(0.0f, 1.0f, false, none);
    EXPECT_EQ(w, 0.0f);
    for (float c : r.colour) {
        EXPECT_TRUE(std::isfinite(c));
        EXPECT_EQ(c, 0.0f);
    }
}

TEST_F(ReflectionTest, HighlightPeaksAlongTheMirrorDirection) {
    ParticleShaderCommon::LightSampleList samples;
    ASSERT_TRUE(samples.setSize(1));
    // Six floats make one sample: the light's colour, then the direction towards it. The length of
    // 3 shows that the direction is normalised before use, because the peak is the one a unit
    // vector gives.
    const float along[6] = {1, 1, 1, 0, 0, -3};  // towards the light: -z, scaled
    std::memcpy(static_cast<void*>(samples.data), along, sizeof along);
    trace(1.0f, 0.2f, true, samples);
    const float W = 0.2f;
    // 0.2 * 8 = 1.6 for the highlight and 0.1 for the background, together 1.7.
    const float peak = W * 2.0f / 0.25f + W * 0.5f;  // highlight + background red
    EXPECT_NEAR(r.colour[0], peak, 1e-5f);
    // Off the mirror direction the highlight falls off; behind it, none.
    const float side[6] = {1, 1, 1, 1, 0, -1};
    std::memcpy(static_cast<void*>(samples.data), side, sizeof side);
    trace(1.0f, 0.2f, true, samples);
    // The squared cosine between (1, 0, -1) and the mirror direction (0, 0, -1). It gives exp(-2)
    // = 0.135 of the peak, so red is about 0.217 + 0.1.
    const float a2 = 0.5f;
    EXPECT_NEAR(r.colour[0], W * std::exp((a2 - 1.0f) / 0.25f) * 8.0f + W * 0.5f, 1e-5f);
    // Directly opposite the mirror direction the squared cosine is 1 again, so the sign has to be
    // tested before squaring, or a light behind the surface would give a full highlight.
    const float behind[6] = {1, 1, 1, 0, 0, 1};
    std::memcpy(static_cast<void*>(samples.data), behind, sizeof behind);
    trace(1.0f, 0.2f, true, samples);
    EXPECT_NEAR(r.colour[0], W * 0.5f, 1e-6f);
}

TEST_F(ShadingTest, LiquidCullingWithoutALiquid) {
    spheres(2, {{0, 0, 0}}, {1.0f});
    ParticleRayRecord r = ray({-5, 0, 0}, {1, 0, 0});
    ParticleHitPair pair;
    // Inside sphere 0 with no sphere on the other side, which is how a ray about to leave the
    // union looks.
    pair.index[0] = 0;
    float n = 2.0f;
    bool iface = false;
    EXPECT_FALSE(shader->cullByLiquid(r, pair, Vector(), Vector(), 0.5f, -1, n, iface));
    // Mode 2, no partner, direct ray: the ray leaves the union.
    EXPECT_FLOAT_EQ(n, 0.5f);
    EXPECT_TRUE(iface);
    TestIlluminator il;
    int kind = 0, bounce = 0;
    float f = 0.0f;
    n = 2.0f;
    // Returning false leaves the hit to the ordinary shading.
    EXPECT_FALSE(shader->shadeLiquidHit(&il, r, pair, Vector(), 0.5f, true, n, iface, kind, bounce, f));
}

TEST_F(ShadingTest, SphereLightingIsCachedPerRecordAndKind) {
    spheres(0, {{0, 0, 0}, {3, 0, 0}}, {1.0f, 1.0f});
    TestIlluminator il;
    il.record = true;
    il.constantLight = KUtils::Color(0.5f, 0.5f, 0.5f);
    const float diffuse[4] = {1, 1, 1, 1};
    KUtils::Color acc;
    // The light call runs with other ray flags and another seed. Both must be put back afterwards,
    // or shading one sphere would change what the same thread draws next.
    const uint32_t flags = il.rayFlags, seed = il.randomSeed;
    shader->shadeSphereHit(&il, 1, true, 0.5f, 0.5f, false, 1.0f, diffuse, false, nullptr, acc);
    ASSERT_EQ(il.directLightCalls, 1);
    // Lit at the centre with the diffuse scaled by 1 - opacity, the result
    // divided back; flags and seed restored.
    EXPECT_EQ(il.lightCalls[0].gridPoint.x, 3.0f);
    EXPECT_FLOAT_EQ(il.lightCalls[0].diffuse[0], 0.5f);
    EXPECT_TRUE(il.lightCalls[0].rayFlags & 0x6u);
    EXPECT_EQ(il.rayFlags, flags);
    EXPECT_EQ(il.randomSeed, seed);
    EXPECT_FLOAT_EQ(acc.r, 0.5f * 0.5f);  // weight times the light per unit diffuse
    EXPECT_EQ(shader->spheres.data[1].state, 1);
    // Five more hits with weight 1 add 0.5 each from the record. The light count stays at 1, and
    // the sum grows from 0.25 to 2.75.
    for (int k = 0; k < 5; ++k)
        shader->shadeSphereHit(&il, 1, true, 0.5f, 1.0f, false, 1.0f, diffuse, false, nullptr, acc);
    EXPECT_EQ(il.directLightCalls, 1);
    EXPECT_FLOAT_EQ(acc.r, 0.25f + 5.0f * 0.5f);
    // Another kind does not refill the record (it is lit, not cached).
    il.rayFlags |= VolumeShader::Illuminator::kRayOverrideVisibility;
    shader->shadeSphereHit(&il, 1, true, 0.5f, 1.0f, false, 1.0f, diffuse, false, nullptr, acc);
    EXPECT_EQ(il.directLightCalls, 2);
    EXPECT_EQ(shader->spheres.data[1].state, 1);
    // Without the cache switch nothing is stored.
    shader->shadeSphereHit(&il, 0, false, 0.5f, 1.0f, false, 1.0f, diffuse, false, nullptr, acc);
    EXPECT_EQ(shader->spheres.data[0].state, 0);
    // The full diffuse goes in here although the opacity is 0.5 again, unlike the first call,
    // which sent 0.5.
    EXPECT_FLOAT_EQ(il.lightCalls.back().diffuse[0], 1.0f);
}

TEST_F(ShadingTest, DarkCentreIsAskedAgainBesideIt) {
    spheres(0, {{0, 0, 0}}, {1.0f});
    TestIlluminator il;
    il.mode = TestIlluminator::kField;
    // Black on the plane x = 0 alone, so a query at the exact centre finds nothing while the
    // smallest step aside finds light.
    il.field = [](const Vector& p) { return p.x == 0.0f ? KUtils::Color() : KUtils::Color(1, 1, 1); };
    il.record = true;
    const float diffuse[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    KUtils::Color acc;
    shader->shadeSphereHit(&il, 0, true, 0.0f, 1.0f, false, 1.0f, diffuse, false, nullptr, acc);
    ASSERT_EQ(il.directLightCalls, 2);
    // The second query moves 0.001 along x from the centre of the unit sphere, enough to leave a
    // spot that is dark by accident.
    EXPECT_FLOAT_EQ(il.lightCalls[1].gridPoint.x, 0.001f);
    EXPECT_FLOAT_EQ(il.lightCalls[1].diffuse[0], 0.5f);  // the plain diffuse
    EXPECT_FLOAT_EQ(acc.r, 0.5f);                        // unscaled
}

TEST_F(ShadingTest, SameSphereSeedAtEveryRender) {
    spheres(0, {{0, 0, 0}, {3, 0, 0}}, {1.0f, 1.0f});
    // Notes the seed in force during each light call and then hands over to the base class, so the
    // shading itself runs as usual.
    struct SeedIlluminator : TestIlluminator {
        KUtils::Color& directLight(KUtils::Color& out, const Vector& p, const float d[4], LightSampleList* a,
                                   KUtils::LightingResult* b) override {
            seeds.push_back(randomSeed);
            return TestIlluminator::directLight(out, p, d, a, b);
        }
        std::vector<uint32_t> seeds;
    } il;
    const float diffuse[4] = {1, 1, 1, 1};
    KUtils::Color acc;
    il.randomSeed = 1;
    // The cache is switched off, so each call really reaches the light; a cached second call would
    // leave no seed to compare.
    shader->shadeSphereHit(&il, 1, false, 0.0f, 1.0f, false, 1.0f, diffuse, false, nullptr, acc);
    il.randomSeed = 99;
    shader->shadeSphereHit(&il, 1, false, 0.0f, 1.0f, false, 1.0f, diffuse, false, nullptr, acc);
    shader->shadeSphereHit(&il, 0, false, 0.0f, 1.0f, false, 1.0f, diffuse, false, nullptr, acc);
    ASSERT_EQ(il.seeds.size(), 3u);
    // The incoming seeds were 1 and 99, so equal values mean that the sphere alone decides the
    // seed. Its noise then doesn't depend on which thread or ray gets there first, while different
    // spheres still differ.
    EXPECT_EQ(il.seeds[0], il.seeds[1]);
    EXPECT_NE(il.seeds[0], il.seeds[2]);
}

TEST_F(ShadingTest, PointFootprintGrowsWithTheDistance) {
    shader->pointSize = 0.5f;
    shader->pointShadowStrength = 1.0f;
    ParticleCameraData cam;
    cam.position = Vector(0, 0, 0);
    cam.viewDirection = Vector(0, 0, 1);
    cam.scale = 0.01f;
    cam.offset = 0.1f;
    // The origin makes a 3-4-5 triangle with the camera: the depth along the view is 4 and the
    // straight distance 5, so the two ways of measuring can't be confused.
    ParticleRayRecord r = ray({3, 0, 4}, {0, 0, 1});
    float off, slope;
    shader->depthAlongView = true;
    shader->pointSampleDistance(r, cam, off, slope);
    EXPECT_NEAR(off, 4.0f * 0.01f + 0.1f, 1e-6f);
    EXPECT_NEAR(slope, 0.5f * 0.01f, 1e-7f);
    shader->depthAlongView = false;
    shader->pointSampleDistance(r, cam, off, slope);
    EXPECT_NEAR(off, 5.0f * 0.01f + 0.1f, 1e-6f);  // |d| = 5, not 25
    EXPECT_NEAR(slope, 0.5f * 0.01f, 1e-7f);
    // A shadow ray and a camera-flagged context: a fixed, thin footprint.
    for (uint8_t flags : {uint8_t(0), uint8_t(ParticleCameraData::kCamera)}) {
        ParticleRayRecord s = r;
        if (flags == 0) s.flags = 0;
        cam.flags = flags;
        shader->pointSampleDistance(s, cam, off, slope);
        EXPECT_NEAR(off, 0.4f * (5.0f * 0.01f + 0.1f), 1e-6f);
        EXPECT_EQ(slope, 0.0f);
    }
    // The override flag wins over the camera flag and brings back the footprint that grows with
    // the distance.
    cam.flags = ParticleCameraData::kCamera | ParticleCameraData::kOverride;
    shader->pointSampleDistance(r, cam, off, slope);
    EXPECT_GT(slope, 0.0f);
}

class PointCacheTest : public ShadingTest {
protected:
    void SetUp() override {
        ShadingTest::SetUp();
        shader->mode = 3;
        shader->pointAlpha = 0.5f;
        // The first two points are 0.01 apart on the x axis, so one walk along it can meet both;
        // the third, at 5, is met alone. The tests count on both cases.
        g.positions = {{0, 0, 0}, {0.01f, 0, 0}, {5, 0, 0}};
        g.sizes.assign(3, 0.1f);
        ASSERT_TRUE(shader->buildFrame({&g}));
        ASSERT_EQ(shader->lightCacheIndex.count, 3);
    }
    // Walks the ray towards +x through the point at x0 with the cache.
    void walkAt(PointTC& tc, float x0) {
        // Puts the point at distance 1 of a range of 2, with a width of 0.05. The ray must be set
        // and the hit reset before the walk, or counts from an earlier walk would remain.
        tc.setRay(Vector(x0 - 1.0f, 0, 0), Vector(1, 0, 0), 0.0f, 2.0f, 0.05f, 0.0f);
        tc.resetHit();
        tc.walk();
    }
    PointWalkRecord record;
    PointWalkContext context;
};

TEST_F(PointCacheTest, PointsAreLitOnceThenServedFromTheCache) {
    TestIlluminator il;
    il.constantLight = KUtils::Color(0.25f, 0.5f, 1.0f);
    PointTC tc(shader.get(), &record, &context, true, true, false, false);
    walkAt(tc, 0.0f);
    ASSERT_GT(tc.hits, 0);
    EXPECT_EQ(tc.cachedCount, 0);
    KUtils::Color c;
    shader->lightPoint(&il, tc, 0.5f, c);
    EXPECT_EQ(il.directLightCalls, 1);
    EXPECT_FLOAT_EQ(c.g, 0.5f);
    // lightPoint lights and stores this one point, the nearest that had no entry. A neighbour met
    // on the same walk may still be without one.
    const int i = tc.nearestUncached;
    ASSERT_GE(i, 0);
    const int entry = shader->lightCacheIndex.data[i].index;
    ASSERT_GE(entry, 0);
    const LCpoint* e = shader->lightCacheEntry(entry);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->position.x, shader->points.data[i].position.x);
    EXPECT_FLOAT_EQ(e->colour.b, 1.0f);
    // -1 is the index of a point not yet lit, so looking it up has to be harmless and give null.
    EXPECT_EQ(shader->lightCacheEntry(-1), nullptr);

    // A walk that meets only cached points averages them, no light asked.
    PointTC again(shader.get(), &record, &context, true, true, false, false);
    walkAt(again, shader->points.data[i].position.x);
    // A very different light: if it were asked again, the result would be 9 and not the stored
    // 0.5.
    il.constantLight = KUtils::Color(9, 9, 9);
    // The neighbour 0.01 away may be on this walk without an entry yet, and then the average over
    // cached points alone isn't what is tested.
    if (again.uncachedCount == 0) {
        KUtils::Color d;
        shader->lightPoint(&il, again, 0.5f, d);
        EXPECT_EQ(il.directLightCalls, 1);
        EXPECT_FLOAT_EQ(d.g, 0.5f);
    }
    // Every point gets lit at most once over repeated walks.
    for (int k = 0; k < 10; ++k) {
        for (float x : {0.0f, 0.01f, 5.0f}) {
            PointTC w(shader.get(), &record, &context, true, true, false, false);
            walkAt(w, x);
            // Light is asked for when the walk met no cached point at all, so each call fills a
            // new entry: 30 walks over three points need 3 calls at most.
            if (w.cachedCount == 0 && w.hits > 0) shader->lightPoint(&il, w, 0.5f, c);
        }
    }
    EXPECT_LE(il.directLightCalls, 3);
    // The cache goes with the next tree build.
    shader->freeLightCache();
    EXPECT_EQ(shader->lightCacheEntry(entry), nullptr);
}

TEST_F(PointCacheTest, DarkPointsThroughAnOpaqueFootprintAskAgainWithWhite) {
    TestIlluminator il;
    il.record = true;
    il.mode = TestIlluminator::kField;
    int calls = 0;
    // Answers black to the first query and white from then on, so the outcome depends on how often
    // the light is asked and not on where.
    il.field = [&calls](const Vector&) { return ++calls == 1 ? KUtils::Color() : KUtils::Color(1, 1, 1); };
    PointTC tc(shader.get(), &record, &context, true, true, false, false);
    walkAt(tc, 5.0f);
    KUtils::Color c;
    // An opacity of 0.95 leaves a diffuse of 1 - 0.95 = 0.05 for the first query. The second goes
    // in with 1, and its answer is taken as it is, without dividing by 0.05.
    shader->lightPoint(&il, tc, 0.95f, c);
    ASSERT_EQ(il.directLightCalls, 2);
    EXPECT_FLOAT_EQ(il.lightCalls[0].diffuse[0], 0.05f);
    EXPECT_FLOAT_EQ(il.lightCalls[1].diffuse[0], 1.0f);
    EXPECT_FLOAT_EQ(c.r, 1.0f);
}

}  // namespace
