// The point and sphere trees: building, the step estimate, the motion
// ellipsoid, ray queries against brute force and the point collector.
#include "kelto_render_max/volume_shader/transform_math.h"
#include "tools/fixtures/particles/particle_frame.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <random>
#include <set>

using CDLUtils::CdlKDTree;
using mainplugin::ScriptedParticleGroup;
using particle_test::TestParticleShader;
using KUtils::Vector;

namespace {

// Fixture in which each test starts with a fresh shader, an empty particle group and its own log
// capture. Tests either fill the group and run buildFrame, or write records straight into the
// shader's arrays to try one tree or collector method without a build.
class TreeTest : public ::testing::Test {
protected:
    void SetUp() override { shader = std::make_unique<TestParticleShader>(); }
    // Replaces the group's contents and rebuilds in mode 3, so a test may call it more than once.
    // Sizes are assigned to the same length as the positions. An ASSERT in a helper returns from
    // the helper alone, so after a failed build the calling test still runs on.
    void points(const std::vector<Vector>& at, float size = 1.0f) {
        shader->mode = 3;
        g.positions = at;
        g.sizes.assign(at.size(), size);
        ASSERT_TRUE(shader->buildFrame({&g}));
    }

    // Declared before the shader and so destroyed after it: the capture is in place for the
    // shader's whole life.
    test_support::LogCapture log;
    std::unique_ptr<TestParticleShader> shader;
    ScriptedParticleGroup g;
};

TEST_F(TreeTest, SinglePointGetsUnitStepsAndABoxOfItsSize) {
    shader->pointSize = 0.75f;
    points({{1, 2, 3}});
    // A lone point has no neighbour to measure a distance to, so the step is a plain 1 and the
    // shadow step twice that.
    EXPECT_EQ(shader->settings.renderStep, 1.0f);
    EXPECT_EQ(shader->settings.shadowStep, 2.0f);
    // The box reaches 0.75 to either side of the point: 1 - 0.75 = 0.25 in x and 3 + 0.75 = 3.75
    // in z.
    EXPECT_FLOAT_EQ(shader->gridBox.pmin.x, 0.25f);
    EXPECT_FLOAT_EQ(shader->gridBox.pmax.z, 3.75f);
    EXPECT_TRUE(shader->renderFlags & VolumeShader::kFlagDataPresent);
    EXPECT_TRUE(shader->renderFlags & VolumeShader::kFlagDiffuse);
    EXPECT_NE(log.text().find("#point tree n:1"), std::string::npos);
}

TEST_F(TreeTest, CoincidentPointsKeepAPositiveStep) {
    points({{1, 1, 1}, {1, 1, 1}});
    // The distance between the two points is 0. Taken as the step it would never advance a march,
    // so the build has to put a positive, finite value in its place.
    EXPECT_GT(shader->settings.renderStep, 0.0f);
    EXPECT_TRUE(std::isfinite(shader->settings.renderStep));
    EXPECT_EQ(shader->settings.shadowStep, 2.0f * shader->settings.renderStep);
    EXPECT_NE(log.text().find("badprt:1000"), std::string::npos);
    // Bad samples stay out of the mean: a pair among spaced points.
    std::vector<Vector> at;
    // Points at x = 0 to 49 lie 1 apart, and the extra one repeats x = 3. If the pair's two
    // distances of 0 counted, 49 ones over 51 points would give about 0.96 and not 1.
    for (int i = 0; i < 50; ++i) at.push_back(Vector(float(i), 0, 0));
    at.push_back(Vector(3, 0, 0));
    points(at);
    EXPECT_FLOAT_EQ(shader->settings.renderStep, 1.0f);
}

TEST_F(TreeTest, StepOnALatticeIsItsSpacing) {
    std::vector<Vector> at;
    for (int z = 0; z < 12; ++z)
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 12; ++x) at.push_back(Vector(x * 0.5f, y * 0.5f, z * 0.5f));
    // Set before the build, because the build is what sizes the light cache index checked below.
    shader->renderFlags |= VolumeShader::kFlagLightCache;
    points(at);
    EXPECT_FLOAT_EQ(shader->settings.renderStep, 0.5f);
    EXPECT_FLOAT_EQ(shader->settings.shadowStep, 1.0f);
    // The tree's bounds grow by 0.001 of their diagonal.
    const KUtils::Box b = shader->pointTree.getBounds();
    EXPECT_NEAR(b.pmin.x, 0.0f, 1e-3);
    // The lattice runs from 0 to 5.5 on each axis, so its diagonal is about 9.53 and the margin
    // about 0.0095. The points have size 1, yet the tree's own bounds start at 0: they hold
    // positions without sizes.
    const float f = 0.001f * volume_math::length(b.pmax - b.pmin);
    EXPECT_FLOAT_EQ(shader->gridBox.pmin.x, b.pmin.x - f);
    EXPECT_FLOAT_EQ(shader->gridBox.pmax.y, b.pmax.y + f);
    ASSERT_EQ(shader->lightCacheIndex.count, int(at.size()));
    // An index of -1 means that the point has no light cache entry yet; a fresh build leaves
    // points in that state.
    EXPECT_EQ(shader->lightCacheIndex.data[100].index, -1);
}

TEST_F(TreeTest, SphereFlagsFollowTheRecords) {
    shader->mode = 0;
    // An empty group is not an error: the build succeeds and the missing data flag is what tells
    // that there is nothing to render.
    ASSERT_TRUE(shader->buildFrame({&g}));
    EXPECT_FALSE(shader->renderFlags & VolumeShader::kFlagDataPresent);
    g.positions = {{0, 0, 0}, {4, 0, 0}};
    g.sizes = {1, 2};
    ASSERT_TRUE(shader->buildFrame({&g}));
    EXPECT_TRUE(shader->renderFlags & VolumeShader::kFlagDataPresent);
    // Radius 1 at x = 0 gives -1, and radius 2 at x = 4 gives 6, so each sphere's own radius
    // counts towards the box.
    EXPECT_NEAR(shader->gridBox.pmin.x, -1.0f, 1e-3);
    EXPECT_NEAR(shader->gridBox.pmax.x, 6.0f, 1e-3);
    EXPECT_FLOAT_EQ(shader->worldToGrid[0].m[0].x, 1.0f);
    EXPECT_EQ(shader->statSteps[0], 0u);
}

TEST_F(TreeTest, MotionEllipsoid) {
    shader->mode = 0;
    shader->settings.motionBlurDuration = 1.0f;
    shader->settings.motionBlurCenter = 0.25f;
    PRT s;
    s.position = Vector(1, 2, 3);
    s.radius = 2.0f;
    shader->spheres.setSize(1, &s);
    // The slow sphere moves 0.05 over the shutter, little beside its radius of 2, and must come
    // out as a plain sphere. The fast one has speed 10 along a direction off the axes, so its
    // ellipsoid has to be turned as well as stretched.
    const Vector slow(0.05f, 0, 0), fast(0, 6, 8);
    KUtils::Transform t;
    shader->recordVelocities.setSize(1, &slow);
    shader->sphereTree.getTransform(0, t);
    EXPECT_EQ(t.m[0].x, 2.0f);
    EXPECT_EQ(t.m[1].y, 2.0f);
    EXPECT_EQ(t.m[2].z, 2.0f);
    // The shift along the motion is dropped for the slow sphere too; with it the centre would be
    // at 1 + 0.05 * 0.25 = 1.0125.
    EXPECT_EQ(t.offs.x, 1.0f);
    shader->recordVelocities.data[0] = fast;
    shader->sphereTree.getTransform(0, t);
    const Vector v = fast * 0.5f;  // over half the shutter
    // Half the motion is (0, 3, 4), of length 5. The third axis is that plus the radius, 7, and
    // the dot product below shows that it points along the velocity. The other two axes keep the
    // radius and stand at right angles to it.
    EXPECT_NEAR(volume_math::length(t.m[2]), 5.0f + 2.0f, 1e-5);
    EXPECT_NEAR(KUtils::dot(t.m[2], v) / volume_math::length(v), 7.0f, 1e-5);
    EXPECT_NEAR(volume_math::length(t.m[0]), 2.0f, 1e-5);
    EXPECT_NEAR(volume_math::length(t.m[1]), 2.0f, 1e-5);
    EXPECT_NEAR(KUtils::dot(t.m[0], t.m[2]), 0.0f, 1e-4);
    EXPECT_NEAR(KUtils::dot(t.m[1], t.m[2]), 0.0f, 1e-4);
    EXPECT_NEAR(KUtils::dot(t.m[0], t.m[1]), 0.0f, 1e-4);
    // The centre moves along the velocity by motionBlurCenter: 2 + 6 * 0.25 = 3.5.
    EXPECT_FLOAT_EQ(t.offs.y, 2.0f + 6.0f * 0.25f);
}

// The nearest sphere along the ray as every sphere's own test finds it.
int bruteFirstHit(SphereTree& tree, int n, const CdlKDTree::KDRay& ray, float time, float& t) {
    int best = -1;
    t = ray.tmax;
    for (int i = 0; i < n; ++i) {
        // A hit moves the far end of the ray it is given, so each sphere gets a copy, cut to the
        // nearest distance so far. The caller's ray stays whole for the tree query that follows,
        // and with no hit t is left at its tmax.
        CdlKDTree::KDRay r = ray;
        r.tmax = t;
        if (tree.intersect(i, r, time)) {
            best = i;
            t = r.tmax;
        }
    }
    return best;
}

TEST_F(TreeTest, SphereRaysAgreeWithBruteForce) {
    ScriptedParticleGroup::fillCloud(g, 3000, 21, -10, 10, 0.05f, 0.6f, 3.0f);
    shader->mode = 1;
    shader->settings.motionBlurDuration = 0.5f;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    // The same shader is built twice, so the second pass also covers a rebuild over an existing
    // tree.
    for (bool blur : {false, true}) {
        shader->settings.motionBlur = blur;
        shader->settings.particleVelocity = blur;
        ASSERT_TRUE(shader->buildFrame({&g}));
        ASSERT_EQ(shader->spheres.count, 3000);
        ASSERT_EQ(shader->sphereTree.isBuilt(), true);
        int hits = 0;
        for (int k = 0; k < 400; ++k) {
            const Vector o(12 * u(rng), 12 * u(rng), 12 * u(rng));
            const Vector d(u(rng), u(rng), u(rng));
            // Blurred rays get a time between 0 and 1; without blur it stays at the middle.
            const float time = blur ? 0.5f * (u(rng) + 1) : 0.5f;
            CdlKDTree::KDRay ray;
            ray.set(o, d, 0.0f, 40.0f);
            float bt;
            // Has to run before firstHit, which pulls in ray.tmax when it finds a sphere.
            const int expect = bruteFirstHit(shader->sphereTree, shader->spheres.count, ray, time, bt);
            int code = 0;
            const int got = shader->sphereTree.firstHit(ray, nullptr, time, &code);
            ASSERT_EQ(got, expect) << "ray " << k << " blur " << blur;
            if (got >= 0) {
                ++hits;
                EXPECT_FLOAT_EQ(ray.tmax, bt);
                EXPECT_TRUE(code == 1 || code == 2);
            }
        }
        // Guards against a pass in which both sides agree merely because nearly all rays miss.
        EXPECT_GT(hits, 100);
    }
}

TEST_F(TreeTest, FirstHitFlagFindsTheExitBeyondANearerHit) {
    PRT a;
    a.radius = 2.0f;
    shader->spheres.setSize(1, &a);
    CdlKDTree::KDRay ray;
    // The ray starts at the sphere's centre and leaves it at t = 2, past its far end of 0.7. That
    // is normally a miss; with firstHitFlag set the exit is accepted with code 2 and tmax grows to
    // 2.
    ray.set(Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 0.7f);
    EXPECT_EQ(shader->sphereTree.intersect(0, ray, 0.5f), 0);
    shader->sphereTree.firstHitFlag = 1;
    EXPECT_EQ(shader->sphereTree.intersect(0, ray, 0.5f), 2);
    EXPECT_FLOAT_EQ(ray.tmax, 2.0f);
    // An entering hit beyond the current far end stays rejected.
    shader->spheres.data[0].position = Vector(5, 0, 0);
    ray.set(Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 2.5f);
    // The sphere now spans t = 3 to 7. The entry at 3 lies beyond 2.5 and is refused, so the exit
    // at 7 is reported.
    EXPECT_EQ(shader->sphereTree.intersect(0, ray, 0.5f), 2);
    EXPECT_FLOAT_EQ(ray.tmax, 7.0f);
}

// Collects every object of the cone walk.
class Collect : public CdlKDTree::TraverseControl {
public:
    bool rejectHit(int index, float, int) override {
        found.insert(index);
        // Refusing each hit keeps the walk going, so it reports the whole cone and not just the
        // nearest point.
        return true;
    }
    std::set<int> found;
};

TEST_F(TreeTest, PointConesAgreeWithBruteForce) {
    ScriptedParticleGroup::fillCloud(g, 5000, 8, -5, 5, 0.1f, 0.1f, 2.0f);
    shader->settings.motionBlurDuration = 1.0f;
    shader->frame.intake.motionLimit = 3;
    shader->frame.intake.motionStep = 0.5f;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (bool blur : {false, true}) {
        shader->mode = 3;
        shader->settings.motionBlur = blur;
        ASSERT_TRUE(shader->buildFrame({&g}));
        const int n = shader->points.count;
        if (blur) {
            // With blur on, moving points are stored as several points, so n exceeds the 5000 that
            // were put in.
            EXPECT_GT(n, 5000);
        } else {
            EXPECT_EQ(n, 5000);
        }
        for (int k = 0; k < 200; ++k) {
            CdlKDTree::KDConeRay ray;
            const Vector o(6 * u(rng), 6 * u(rng), 6 * u(rng));
            const Vector d(u(rng), u(rng), u(rng));
            ray.setCone(o, d, 0.1f, 8.0f, 0.05f, 0.02f);
            std::set<int> expect;
            for (int i = 0; i < n; ++i) {
                const Vector rel = shader->points.data[i].position - o;
                // The direction is not of unit length, so t counts multiples of d: a point 4 along
                // a d of length 2 has t = 2. The cone's radius grows with this t, for example 0.05
                // + 5 * 0.02 = 0.15 at t = 5.
                const float t = KUtils::dot(rel, d) * ray.invLengthSq;
                const Vector off = rel - d * t;
                const float r = ray.baseRadius + t * ray.radiusGrowth;
                if (KUtils::dot(off, off) <= r * r && t > ray.tmin && t <= ray.tmax) expect.insert(i);
            }
            Collect c;
            shader->pointTree.nearestOnRay(ray, &c);
            std::set<int> got;
            // The walk may hand over points outside the ray's range, so these are dropped first.
            // The cone test is not repeated here: a point in range but outside the cone makes the
            // sets differ.
            for (int i : c.found) {
                const Vector rel = shader->points.data[i].position - o;
                const float t = KUtils::dot(rel, d) * ray.invLengthSq;
                if (t > ray.tmin && t <= ray.tmax) got.insert(i);
            }
            ASSERT_EQ(got, expect) << "ray " << k << " blur " << blur;
        }
    }
}

TEST_F(TreeTest, PointCollectorSumsOneSlab) {
    // Three points on the ray at t = 2, 2.1 (one slab) and 30 (beyond it).
    points({{0, 0, 2}, {0, 0, 2.1f}, {0, 0, 30}}, 0.2f);
    shader->pointAlpha = 0.5f;
    PointWalkRecord record;
    PointWalkContext context;
    PointTC tc(shader.get(), &record, &context, true, false, false, false);
    tc.setRay(Vector(0, 0, 0), Vector(0, 0, 1), 0.0f, 100.0f, 0.1f, 0.05f);
    tc.resetHit();
    tc.walk();
    EXPECT_EQ(tc.hits, 2);
    float alpha = 0, through = 1;
    for (float t : {2.0f, 2.1f}) {
        // The share is the squared size, 0.2 * 0.2, over the squared footprint radius, at most 1,
        // times pointAlpha. At t = 2 the radius is 0.2 and the share 0.5; at 2.1 it is 0.205 and
        // about 0.476. That gives an alpha sum near 0.976 and a transmittance near 0.262.
        const float m = std::min(1.0f, 0.04f / ((t * 0.05f + 0.1f) * (t * 0.05f + 0.1f))) * 0.5f;
        alpha += m;
        through *= 1 - m;
    }
    EXPECT_NEAR(tc.alphaSum, alpha, 1e-5);
    EXPECT_LT(tc.farT, 30.0f);
    EXPECT_NEAR(record.transmittance[0], through, 1e-5);
}

TEST_F(TreeTest, PointOfNoSizeInAFootprintOfNoWidth) {
    points({{0, 0, 2}, {0, 0, 2.05f}}, 1.0f);
    // Zeroed after the build, so the collector meets the size 0 whatever the build does with
    // sizes.
    shader->points.data[0].size = 0.0f;
    PointWalkRecord record;
    PointWalkContext context;
    context.flags = PointWalkContext::kWantsExtraChannel;
    PointTC tc(shader.get(), &record, &context, true, false, false, false);
    // A shadow ray of strength 0: offset and slope 0.
    tc.setRay(Vector(0, 0, 0), Vector(0, 0, 1), 0.0f, 100.0f, 0.0f, 0.0f);
    tc.resetHit();
    // Called directly, so the points arrive without a walk along a cone of no width. Size 0 over
    // width 0 is 0 / 0, which would turn the sums into NaN; the point must add nothing. The next
    // call divides a positive size by 0 and must still stay finite.
    tc.rejectHit(0, 2.0f, 0);
    EXPECT_EQ(tc.alphaSum, 0.0f);
    EXPECT_EQ(record.transmittance[0], 1.0f);
    tc.rejectHit(1, 2.0f, 0);
    EXPECT_TRUE(std::isfinite(tc.alphaSum));
    EXPECT_TRUE(std::isfinite(record.transmittance[2]));
}

TEST_F(TreeTest, PointCollectorReadsTheLightCache) {
    points({{0, 0, 2}, {0.01f, 0, 2.02f}}, 0.2f);
    ASSERT_EQ(shader->points.count, 2);
    shader->lightCacheIndex.setSize(2);
    LCpoint* block = new LCpoint[PointLightCache::kBlockEntries];
    block[0].colour = KUtils::Color(1, 2, 3);
    shader->ParticleShaderCommon::lightCache.blocks.setSize(1, &block);
    // One entry is in use, so index 0 can be looked up and entry(1) gives null, as checked at the
    // end.
    shader->ParticleShaderCommon::lightCache.used = 1;
    // Point 0 refers to the filled entry and point 1 to none. The collector must add the cached
    // colour for the first, whose blue is 3, and count the second as uncached, keeping its point
    // index as nearestUncached.
    shader->lightCacheIndex.data[0].index = 0;
    shader->lightCacheIndex.data[1].index = -1;
    PointWalkRecord record;
    PointWalkContext context;
    PointTC tc(shader.get(), &record, &context, true, true, false, false);
    tc.setRay(Vector(0, 0, 0), Vector(0, 0, 1), 0.0f, 100.0f, 0.1f, 0.05f);
    tc.resetHit();
    tc.walk();
    EXPECT_EQ(tc.cachedCount, 1);
    EXPECT_EQ(tc.cachedSum.b, 3.0f);
    EXPECT_EQ(tc.uncachedCount, 1);
    EXPECT_EQ(tc.nearestUncached, 1);
    EXPECT_EQ(shader->ParticleShaderCommon::lightCache.entry(1), nullptr);
}

}  // namespace
