// The volume shader object: settings and released state, grid size,
// transforms at the two motion-blur ends, channel slots with their frame and
// storage references, and the light-cache fallback.
#include "kelto_render_max/volume_shader/volume_shader.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace {

using KUtils::Transform;
using KUtils::Vector;
using fixtures::TestVolumeShader;

// ---------------------------------------------------------------------------
// Small math of the tests' own.

Vector cross(const Vector& a, const Vector& b) {
    // The order of the operands fixes the sign: cross of x and y gives +z. The determinant, the
    // rotation and the angular velocity below rely on this right-handed result.
    return Vector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// Points are row vectors here: each coordinate weights one row of m, so row i is where basis
// vector i lands, and offs is added last. With p = (1, 0, 0) the result is m[0] + offs.
Vector apply(const Transform& t, const Vector& p) { return t.m[0] * p.x + t.m[1] * p.y + t.m[2] * p.z + t.offs; }
// Directions such as tangents and axes leave out offs, since moving the origin must not change
// them.
Vector applyVector(const Transform& t, const Vector& v) { return t.m[0] * v.x + t.m[1] * v.y + t.m[2] * v.z; }

// Flattens a transform to twelve numbers so that one loop can compare or blend it: 0 to 8 walk the
// 3x3 part row by row and 9 to 11 are the offset. Number 5 is m[1][2] and number 10 is offs[1].
float element(const Transform& t, int i) { return i < 9 ? t.m[i / 3][i % 3] : t.offs[i - 9]; }

// A tolerance of 0.0f turns this into an exact comparison, which the callers use where a value
// must be stored or copied unchanged rather than computed again.
void expectTransformNear(const Transform& a, const Transform& b, float tolerance, const char* what) {
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(element(a, i), element(b, i), tolerance) << what << " number " << i;
}

void expectIdentity(const Transform& t, const char* what) {
    expectTransformNear(t, fixtures::identityTransform(), 0.0f, what);
}

// A random affine transform whose 3x3 part is well away from singular.
Transform randomAffine(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Draws are repeated until one passes. The generator moves on with each attempt, so a rejected
    // matrix is followed by different numbers, and how many numbers one call consumes depends on
    // the rejections.
    for (;;) {
        Transform t;
        for (int i = 0; i < 3; ++i) t.m[i] = Vector(u(rng), u(rng), u(rng)) * 3.0f;
        t.offs = Vector(u(rng), u(rng), u(rng)) * 50.0f;
        // The determinant as the triple product of the rows, which is the signed volume of the box
        // they span. Both signs are accepted, so mirrored transforms turn up as well.
        const float det = KUtils::dot(t.m[0], cross(t.m[1], t.m[2]));
        // Entries reach up to 3 in size, and a volume above 2 keeps the inverse from growing so
        // large that rounding would break the fixed tolerances of the round-trip tests.
        if (std::fabs(det) > 2.0f) return t;
    }
}

// The axis must have unit length, otherwise the formula no longer gives a rotation, and the angle
// is in radians. The scale multiplies the rows evenly. About z by 0.3 with scale 1, row 0 becomes
// (cos 0.3, sin 0.3, 0).
Transform rotationAbout(const Vector& axis, float angle, float scale) {
    // Rodrigues, rows are the images of the basis vectors.
    const float c = std::cos(angle), s = std::sin(angle);
    Transform t;
    const Vector basis[3] = {Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)};
    for (int i = 0; i < 3; ++i) {
        const Vector& v = basis[i];
        t.m[i] = (v * c + cross(axis, v) * s + axis * (KUtils::dot(axis, v) * (1 - c))) * scale;
    }
    t.offs = Vector(0, 0, 0);
    return t;
}

// ---------------------------------------------------------------------------
// Settings and the released state.

void expectDefaultSettings(const VolumeRenderSettings& s) {
    // Integers, booleans and floats are all widened to double so that one table can hold them. A
    // float converts to double exactly, so nothing is lost on the way to the comparison.
    struct Field {
        const char* name;
        double actual;
        double expected;
    };
// The stringised argument becomes the label of a failure, including nested members such as
// constantColor.r. Fractional defaults must be written as float literals: 0.01f and 0.01 are
// different doubles, and the comparison below is exact.
#define FIELD(f, v) \
    { #f, double(s.f), double(v) }
    const Field fields[] = {
        FIELD(sampler, 2),
        FIELD(constantColor.r, 0.0f),
        FIELD(constantColor.g, 0.0f),
        FIELD(constantColor.b, 0.0f),
        FIELD(surfaceLevel, 1500.0f),
        FIELD(heatHazeFactor, 1e-5f),
        FIELD(smokeLogTransmittance, -0.6931472f),
        FIELD(stopTransparency, 0.01f),
        FIELD(skipThreshold, 0.01f),
        FIELD(renderStep, 0.8f),
        FIELD(shadowStep, 2.0f),
        FIELD(diffuseMultiplier, 1.0f),
        FIELD(externalTransfer, 1.0f),
        FIELD(ownTransfer, 1.0f),
        FIELD(fireOpacityMode, 0),
        FIELD(borderFade, 0.0f),
        FIELD(displacementMultiplier, 1.0f),
        FIELD(playSpeed, 0.0f),
        FIELD(frameDuration, 0.0f),
        FIELD(velocityScale, 1.0f),
        FIELD(bias, 0.0f),
        FIELD(scatterMode, 2),
        FIELD(brdfScatter, 0.25f),
        FIELD(brdfScatterNoGI, 0.25f),
        FIELD(factor0, 1.0f),
        FIELD(secondaryWeight, 1.0f),
        FIELD(shadowOpacityScale, 1.0f),
        FIELD(axisStepScale.x, 1.0f),
        FIELD(axisStepScale.y, 1.0f),
        FIELD(axisStepScale.z, 1.0f),
        FIELD(motionBlurDuration, 0.0f),
        FIELD(motionBlurCenter, 0.0f),
        FIELD(bounces, 0),
        FIELD(displacementMode, 0),
        FIELD(volumeNormals, 0),
        FIELD(volumeZDepth, 0),
        FIELD(reserved0, 0),
        FIELD(lightCacheReduction, 0.0f),
        FIELD(selfIllumination, false),
        FIELD(gridReduction, 1.0f),
        FIELD(selfIllumMinPower, 0.1f),
        FIELD(lightDecay, 2),
        FIELD(reserved1, false),
        FIELD(reserved2, 1.0f),
        FIELD(channelMask, 0),
        FIELD(diffuseFromColorGrid, false),
        FIELD(shadowStrength, 1.0f),
        FIELD(reserved3, 1.0f),
        FIELD(motionBlurGrid, false),
        FIELD(motionBlurSmoothing, 3),
        FIELD(optimizeVolumePasses, 1),
        FIELD(fadeByLevel, false),
        FIELD(fadeByLevelAmount, 0.0f),
        FIELD(fadeByVelocity, false),
        FIELD(fadeByVelocityAmount, 0.0f),
        FIELD(fadeByObject, false),
        FIELD(fadeByObjectAmount, 0.0f),
        FIELD(moving, false),
        FIELD(emissionMultiplier, 1.0f),
        FIELD(fireOpacityTextureMultiplier, 1.0f),
        FIELD(motionBlurMultiplier, 1.0f),
        FIELD(inverseGamma, 1.0f),
        FIELD(giMultiplier, 1.0f),
        FIELD(scatterWeight, 1.0f),
        FIELD(particleVelocity, false),
        FIELD(motionBlur, false),
        FIELD(storedVelocity, false),
    };
#undef FIELD
    for (const Field& f : fields) EXPECT_EQ(f.actual, f.expected) << f.name;
}

// Used both on a freshly built shader and on one that was filled and then released, so that the
// two states are held to the same values. A member that a release must reset belongs here.
void expectReleased(VolumeShader& shader) {
    EXPECT_EQ(shader.renderFlags, 0x201800u);
    EXPECT_EQ(shader.visibilityMask, 3u);
    EXPECT_EQ(shader.elementIndex, -1);
    EXPECT_EQ(shader.emissionCurve, nullptr);
    EXPECT_EQ(shader.fireOpacityCurve, nullptr);
    EXPECT_EQ(shader.diffuseGradient, nullptr);
    EXPECT_EQ(shader.opacityCurve, nullptr);
    EXPECT_EQ(shader.lightCache, nullptr);
    EXPECT_EQ(shader.gizmoTree, nullptr);
    EXPECT_FALSE(shader.outOfMemory);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(shader.gridSize[a], 0);
    // A slot counts as empty when its proxy is invalid, its storage pointer is null and its frame
    // pointer is null. The three are checked apart because a slot may hold storage without a
    // frame.
    for (int i = 0; i < VolumeShader::kChannelSlots; ++i) {
        EXPECT_FALSE(shader.channels[i].valid) << i;
        EXPECT_EQ(shader.channels[i].data, nullptr) << i;
        EXPECT_EQ(shader.channelFrames[i], nullptr) << i;
    }
    for (int i = 0; i < VolumeShader::kRemaps; ++i) {
        EXPECT_EQ(shader.remaps[i].offset, 0.0f) << i;
        EXPECT_EQ(shader.remaps[i].scale, 1.0f) << i;
    }
    EXPECT_EQ(shader.transpMap.bitCount, 0);
    EXPECT_EQ(shader.displacementSource.count, 0);
    EXPECT_FALSE(shader.selfIllumMap.valid);
    EXPECT_FALSE(shader.motionBlurVelocity.valid);
    Transform t;
    // The identity is read through the getters, at a time between the two ends, so the check
    // covers what a caller would receive and not just the stored matrices.
    shader.getWorldToGridAtTime(0.5f, t);
    expectIdentity(t, "world to grid");
    shader.getGridToWorldAtTime(0.5f, t);
    expectIdentity(t, "grid to world");
    expectIdentity(shader.frameTransform, "frame");
    EXPECT_EQ(shader.meanScale[0], 1.0f);
    EXPECT_EQ(shader.meanScale[1], 1.0f);
    expectDefaultSettings(shader.settings);
}

// Every test registers its frames in an array of its own.
class VolumeShaderObject : public ::testing::Test {
protected:
    // The registry is reached through a global pointer, so it has to be set before the test body
    // creates or attaches a frame.
    void SetUp() override { setFrameDataArray(&frames); }
    // The shaders and proxies local to a test body are gone by now, so a frame still counted here
    // has a reference nobody gave back. The global pointer is cleared before the fixture destroys
    // the array, so it never points at a dead object.
    void TearDown() override {
        EXPECT_EQ(frames.count, 0) << "frames left in the registry";
        setFrameDataArray(nullptr);
    }

    FrameDataArray frames;
};

TEST_F(VolumeShaderObject, ConstructionAndReleaseLeaveTheReleasedState) {
    expectDefaultSettings(VolumeRenderSettings());
    // Capture starts before the shader exists and runs to the end of the test, so the count of
    // release lines at the bottom also covers the construction.
    test_support::LogCapture log;
    TestVolumeShader shader;
    expectReleased(shader);

    const int size[3] = {4, 5, 6};
    CindralFrameData* frame = fixtures::makeUniformBox(size, size, size, 1.0f, {GridChannels::ChSmoke});
    ASSERT_NE(frame, nullptr);
    shader.setGridSize(size);
    ASSERT_TRUE(shader.attachChannel(frame, 2, frame->getChannel(GridChannels::ChSmoke)));
    // The test gives up its own reference, which leaves the slot holding the last one. The
    // registry can therefore be empty after the release only if the shader let go of the frame.
    releaseFrameData(frame);
    // Everything a frame preparation and the passes change.
    shader.settings.sampler = 0;
    // The values set from here on differ from the released ones, so a member that the release
    // forgets shows up in expectReleased instead of matching by luck.
    shader.settings.moving = true;
    shader.settings.channelMask = 0x77;
    shader.renderFlags |= VolumeShader::kFlagDisplaced | VolumeShader::kFlagLightCache;
    shader.visibilityMask = 0x15;
    shader.elementIndex = 7;
    shader.remaps[1] = VolumeShader::ChannelRemap{3.0f, 0.5f};
    shader.outOfMemory = true;
    // These containers are given real contents, so the zero counts and cleared valid flags
    // expected later have to come from the release itself.
    ASSERT_TRUE(shader.transpMap.resize(64));
    const Vector one(1, 1, 1);
    ASSERT_TRUE(shader.displacementSource.setSize(3, &one));
    ASSERT_TRUE(shader.selfIllumMap.allocate(size));
    std::mt19937 rng(3);
    // Three random transforms, far from the identity, so the identity expected after the release
    // cannot be left over from the setters.
    const Transform w0 = randomAffine(rng), w1 = randomAffine(rng), z = randomAffine(rng);
    shader.setNodeTransforms(w0, w1, z);
    shader.setGizmoTransform(z, z);
    shader.elementColor = KUtils::Color(0.25f, 0.5f, 0.75f);
    // Taken as a copy before the release, because it is compared with the same member afterwards.
    const Transform gizmoInverse = shader.gizmoInverse[0];

    shader.releaseVolumeShader();
    expectReleased(shader);
    EXPECT_EQ(frames.count, 0);
    // Kept through a release.
    expectTransformNear(shader.gizmoInverse[0], gizmoInverse, 0.0f, "gizmo inverse");
    EXPECT_EQ(shader.elementColor.g, 0.5f);
    // The box keeps its upper corner, 6 from the z size set above, although gridSize itself goes
    // back to zero. Code that needs the current size after a release must not read it from the
    // box.
    EXPECT_EQ(shader.gridBox.pmax.z, 6.0f);

    // A released shader logs its release once.
    shader.releaseVolumeShaderInternal();
    const std::string text = log.text();
    const std::string line = "VolumeShader::releaseVolumeShaderInternal\n";
    const size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(line, first + 1), std::string::npos);
}

TEST_F(VolumeShaderObject, GridSizeSetsTheBoxAndANewLightCache) {
    struct Case {
        int size[3];
        int stored[3];
        const char* line;
    };
    // Negative sizes are clamped to zero axis by axis, without touching the other axes: (-4, 10,
    // 0) is stored and logged as (0, 10, 0).
    const Case cases[] = {
        {{-4, 10, 0}, {0, 10, 0}, "VolumeShader::setGridSize: 0 10 0\n"},
        {{3, 4, 5}, {3, 4, 5}, "VolumeShader::setGridSize: 3 4 5\n"},
        {{-1, -2, -3}, {0, 0, 0}, "VolumeShader::setGridSize: 0 0 0\n"},
    };
    TestVolumeShader shader;
    // Has to be on before the first setGridSize, because that call is what creates the cache.
    shader.makeLightCaches = true;
    int made = 0;
    for (const Case& c : cases) {
        // A new capture per case, so the text must equal that case's line exactly and any extra
        // message fails the test.
        test_support::LogCapture log;
        shader.setGridSize(c.size);
        ++made;
        EXPECT_NE(shader.renderFlags & VolumeShader::kFlagDataPresent, 0u);
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(shader.gridSize[a], c.stored[a]) << c.line;
            EXPECT_EQ(shader.gridBox.pmin[a], 0.0f);
            EXPECT_EQ(shader.gridBox.pmax[a], float(c.stored[a])) << c.line;
        }
        int out[3];
        shader.getGridSize(out);
        EXPECT_EQ(out[1], c.stored[1]);
        EXPECT_EQ(log.text(), c.line);
        // The cache made now replaces the one before, unallocated.
        ASSERT_NE(shader.lightCache, nullptr);
        EXPECT_EQ(shader.lightCachesMade, made);
        // The first call has nothing to delete, and each later one deletes its predecessor, so
        // after the third call 3 were made and 2 deleted. The release after the loop accounts for
        // the last one.
        EXPECT_EQ(shader.lightCachesDeleted, made - 1);
        // Setting the size creates the cache object but reserves no grid memory. That is left to
        // allocateGridLightCache, tested at the end.
        EXPECT_EQ(static_cast<fixtures::CountingLightCache*>(shader.lightCache)->allocations, 0);
    }
    shader.releaseVolumeShader();
    EXPECT_EQ(shader.lightCachesDeleted, made);
}

// ---------------------------------------------------------------------------
// Transforms.

TEST_F(VolumeShaderObject, TransformsRoundTripAtBothEndsAndBlendByTime) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-20.0f, 20.0f);
    for (int round = 0; round < 20; ++round) {
        TestVolumeShader shader;
        // The world-to-grid transforms of the two ends. The shader derives the grid-to-world ones
        // by inverting them.
        const Transform w[2] = {randomAffine(rng), randomAffine(rng)};
        const Transform frame = randomAffine(rng);
        shader.setNodeTransforms(w[0], w[1], frame);
        expectTransformNear(shader.frameTransform, frame, 0.0f, "frame");
        Transform end0, end1;
        // The getter hands back the grid-to-world matrices, which are the inverses of what
        // setNodeTransforms was given, not the same matrices.
        shader.getNodeTransforms(end0, end1);
        expectTransformNear(end0, shader.gridToWorld[0], 0.0f, "end 0");
        expectTransformNear(end1, shader.gridToWorld[1], 0.0f, "end 1");
        for (int e = 0; e < 2; ++e) {
            // The expected scale is the average length of the three rows of the world-to-grid
            // matrix. Its tolerance is relative, because row lengths vary from one random draw to
            // the next.
            const float mean =
                (std::sqrt(KUtils::dot(w[e].m[0], w[e].m[0])) + std::sqrt(KUtils::dot(w[e].m[1], w[e].m[1])) +
                 std::sqrt(KUtils::dot(w[e].m[2], w[e].m[2]))) /
                3.0f;
            EXPECT_NEAR(shader.meanScale[e], mean, 1e-5f * mean);
            for (int k = 0; k < 10; ++k) {
                const Vector p(u(rng), u(rng), u(rng));
                // Both orders are tried, world to grid and back and then the reverse, so an error
                // in the offset of the inverse shows up whichever side it is on.
                const Vector back = apply(shader.gridToWorld[e], apply(w[e], p));
                const Vector forth = apply(w[e], apply(shader.gridToWorld[e], p));
                for (int a = 0; a < 3; ++a) {
                    EXPECT_NEAR(back[a], p[a], 2e-3f) << "end " << e;
                    EXPECT_NEAR(forth[a], p[a], 2e-3f) << "end " << e;
                }
            }
        }
        for (float time : {0.0f, 0.25f, 0.6f, 1.0f}) {
            Transform wt, gt;
            // Not moving: end 0 whatever the time.
            shader.getWorldToGridAtTime(time, wt);
            expectTransformNear(wt, w[0], 0.0f, "still");
            shader.settings.moving = true;
            shader.getWorldToGridAtTime(time, wt);
            shader.getGridToWorldAtTime(time, gt);
            for (int i = 0; i < 12; ++i) {
                // The blend is linear, element by element, and each direction is blended on its
                // own. Between the ends the two results are therefore not inverses in general:
                // scales 1 and 3 blend to 2 at time 0.5, while their inverses 1 and 1/3 blend to
                // 2/3, not 1/2.
                EXPECT_NEAR(element(wt, i), (1 - time) * element(w[0], i) + time * element(w[1], i), 1e-4f);
                EXPECT_NEAR(
                    element(gt, i),
                    (1 - time) * element(shader.gridToWorld[0], i) + time * element(shader.gridToWorld[1], i),
                    1e-4f);
            }
            // The flag is raised while moving is still on, which shows that it wins over the
            // blend.
            shader.renderFlags |= VolumeShader::kFlagIdentityTransforms;
            shader.getWorldToGridAtTime(time, wt);
            shader.getGridToWorldAtTime(time, gt);
            expectIdentity(wt, "identity flag");
            expectIdentity(gt, "identity flag");
            // Both switches are put back, because the next time value starts with the check of the
            // still shader.
            shader.renderFlags &= ~uint32_t(VolumeShader::kFlagIdentityTransforms);
            shader.settings.moving = false;
        }
    }
}

TEST_F(VolumeShaderObject, MotionOverTheIntervalIsTranslationAndRotation) {
    struct Case {
        Vector axis;
        float angle;
        float scale;
        Vector move;
    };
    // Makes (s, s, s) a unit vector, as rotationAbout requires and as omega = angle * axis needs
    // to have the right length.
    const float s = 1.0f / std::sqrt(3.0f);
    const Case cases[] = {
        {Vector(0, 0, 1), 0.0f, 1.0f, Vector(0, 0, 0)},   // still
        {Vector(0, 0, 1), 0.0f, 0.5f, Vector(3, -1, 2)},  // moves only
        {Vector(0, 0, 1), 0.3f, 1.0f, Vector(0, 0, 0)},   // turns about z
        {Vector(s, s, s), -0.7f, 2.5f, Vector(1, 2, 3)},  // turns and moves
    };
    for (const Case& c : cases) {
        // Grid to world at each end; the shader is given their inverses.
        Transform g0 = rotationAbout(Vector(1, 0, 0), 0.4f, c.scale);
        g0.offs = Vector(5, 6, 7);
        const Transform turn = rotationAbout(c.axis, c.angle, 1.0f);
        Transform g1;
        // The turn is applied to the images of the axes and not to the offset, so the grid turns
        // about its own origin and the translation stays exactly c.move.
        for (int i = 0; i < 3; ++i) g1.m[i] = applyVector(turn, g0.m[i]);
        g1.offs = g0.offs + c.move;
        TestVolumeShader probe;
        // This shader serves as a matrix inverter. Feeding its inverses to the second shader gives
        // that one grid-to-world matrices equal to g0 and g1, apart from the rounding of two
        // inversions.
        probe.setNodeTransforms(g0, g1, g0);  // the inverses of g0 and g1
        TestVolumeShader shader;
        shader.setNodeTransforms(probe.gridToWorld[0], probe.gridToWorld[1], g0);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(shader.motionTranslation[a], c.move[a], 1e-4f) << c.angle;
        // Rows: omega x (the grid axes of end 0), omega = angle * axis.
        const Vector omega = c.axis * c.angle;
        for (int i = 0; i < 3; ++i) {
            // The rows hold a rate of turn, not the difference between the two ends. In the third
            // case omega is (0, 0, 0.3) and row 0 is (1, 0, 0), so (0, 0.3, 0) is expected,
            // whereas the plain difference would be about (-0.045, 0.296, 0). With angle zero all
            // rows must be zero.
            const Vector expected = cross(omega, shader.gridToWorld[0].m[i]);
            for (int a = 0; a < 3; ++a)
                EXPECT_NEAR(shader.motionRotation.m[i][a], expected[a], 2e-4f * c.scale)
                    << c.angle << " row " << i;
        }
    }
}

TEST_F(VolumeShaderObject, GizmoInversesAndNormalMatricesKeepOrientation) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int round = 0; round < 20; ++round) {
        Transform z[2] = {randomAffine(rng), randomAffine(rng)};
        // Negating one row flips the sign of the determinant and keeps its size, so the transform
        // stays invertible while its handedness changes.
        if (round % 2) z[1].m[0] = z[1].m[0] * -1.0f;  // mirrored
        TestVolumeShader shader;
        shader.setGizmoTransform(z[0], z[1]);
        for (int e = 0; e < 2; ++e) {
            const Vector p(u(rng) * 10, u(rng) * 10, u(rng) * 10);
            const Vector back = apply(shader.gizmoInverse[e], apply(z[e], p));
            for (int a = 0; a < 3; ++a) EXPECT_NEAR(back[a], p[a], 2e-3f);
            // A face with normal n and tangents t1, t2: the turned normal stays
            // perpendicular to the turned tangents and on the same side.
            const Vector n(u(rng), u(rng), u(rng));
            // Both tangents are perpendicular to n by construction and span the face. They are not
            // normalised, which does not matter for a test against zero.
            Vector t1 = cross(n, Vector(0.3f, 1, 0.2f)), t2 = cross(n, t1);
            const VolumeShader::Matrix3& m = shader.gizmoNormal[e];
            const Vector turned = m.m[0] * n.x + m.m[1] * n.y + m.m[2] * n.z;
            // The length of the turned normal is unspecified, so the tolerance grows with it
            // instead of being fixed.
            const float scale = std::sqrt(KUtils::dot(turned, turned)) * 10.0f;
            EXPECT_NEAR(KUtils::dot(turned, applyVector(z[e], t1)), 0.0f, 1e-3f * scale);
            EXPECT_NEAR(KUtils::dot(turned, applyVector(z[e], t2)), 0.0f, 1e-3f * scale);
            // With the inverse transpose this product equals n·n, whatever the handedness. A
            // matrix of plain cofactors would give det times n·n and turn negative for a mirrored
            // gizmo, so this line is what catches a lost sign.
            EXPECT_GT(KUtils::dot(turned, applyVector(z[e], n)), 0.0f) << "round " << round << " end " << e;
        }
        Transform blended;
        shader.getGizmoInverseAtTime(0.25f, blended);
        // The same rule as for the node transforms: without moving, the time is ignored and end 0
        // comes back unchanged.
        expectTransformNear(blended, shader.gizmoInverse[0], 0.0f, "still gizmo");
        shader.settings.moving = true;
        shader.getGizmoInverseAtTime(0.25f, blended);
        for (int i = 0; i < 12; ++i)
            EXPECT_NEAR(element(blended, i),
                        0.75f * element(shader.gizmoInverse[0], i) + 0.25f * element(shader.gizmoInverse[1], i),
                        1e-5f);
    }
}

// ---------------------------------------------------------------------------
// Channel slots.

TEST_F(VolumeShaderObject, AttachAndReleaseKeepExactReferenceCounts) {
    // Created ahead of the frames and shaders, whose scopes close before the final check, so that
    // their memory is included in the leak test.
    test_support::LiveBlocks live;
    {
        const int size[3] = {6, 5, 4}, lo[3] = {1, 1, 1}, hi[3] = {4, 3, 2};
        CindralFrameData* frame =
            fixtures::makeUniformBox(size, lo, hi, 2.0f, {GridChannels::ChT, GridChannels::ChSmoke});
        ASSERT_NE(frame, nullptr);
        // Raw pointers to the two storages, kept so that their counts can be read directly while
        // slots change. They hold no reference of their own.
        GridChannelData<float>* temperature = frame->getChannel(GridChannels::ChT).data;
        GridChannelData<float>* smoke = frame->getChannel(GridChannels::ChSmoke).data;
        ASSERT_NE(temperature, nullptr);
        // The starting point for the table: one frame reference owned by the test, and one
        // reference on each storage owned by the frame's channel.
        EXPECT_EQ(frame->refCount, 1);
        EXPECT_EQ(temperature->refs, 1);

        TestVolumeShader shader;
        shader.setGridSize(size);
        struct Step {
            const char* what;
            CindralFrameData* frame;
            int slot;
            int channel;  // -1: an empty proxy, -2: the slot itself
            bool holds;
            int frameRefs, temperatureRefs, smokeRefs;
        };
        // The steps build on each other, so their order matters. A slot with a frame adds one
        // reference to the frame and one to the storage. Moving slot 1 from temperature to smoke
        // leaves the frame at 3, takes temperature from 3 to 2 and smoke from 2 to 3.
        const Step steps[] = {
            {"attach", frame, 0, GridChannels::ChT, true, 2, 2, 1},
            {"the same channel to a second slot", frame, 1, GridChannels::ChT, true, 3, 3, 1},
            {"the same frame and channel again", frame, 0, GridChannels::ChT, true, 3, 3, 1},
            {"the slot onto itself", frame, 0, -2, true, 3, 3, 1},
            {"without a frame", nullptr, 2, GridChannels::ChSmoke, true, 3, 3, 2},
            {"another channel over a held one", frame, 1, GridChannels::ChSmoke, true, 3, 2, 3},
            {"an empty channel", frame, 1, -1, false, 2, 2, 2},
        };
        for (const Step& s : steps) {
            const GridChannelProxy<float> empty;
            const GridChannelProxy<float>& channel = s.channel == -1   ? empty
                                                     : s.channel == -2 ? shader.channels[s.slot]
                                                                       : frame->getChannel(s.channel);
            EXPECT_EQ(shader.attachChannel(s.frame, s.slot, channel), s.holds) << s.what;
            EXPECT_EQ(shader.channels[s.slot].valid, s.holds) << s.what;
            // After the step without a frame the slot is valid while its frame pointer is null:
            // the storage reference alone keeps the values alive.
            EXPECT_EQ(shader.channelFrames[s.slot], s.holds ? s.frame : nullptr) << s.what;
            EXPECT_EQ(frame->refCount, s.frameRefs) << s.what;
            EXPECT_EQ(temperature->refs, s.temperatureRefs) << s.what;
            EXPECT_EQ(smoke->refs, s.smokeRefs) << s.what;
        }
        shader.releaseChannels();
        EXPECT_EQ(frame->refCount, 1);
        EXPECT_EQ(temperature->refs, 1);
        EXPECT_EQ(smoke->refs, 1);

        // The slot holds the frame's last reference when the same frame is
        // attached again: the frame must live through it.
        ASSERT_TRUE(shader.attachChannel(frame, 0, frame->getChannel(GridChannels::ChT)));
        // From here on the frame pointer is usable only because slot 0 holds a reference.
        releaseFrameData(frame);
        EXPECT_EQ(frames.count, 1);
        EXPECT_EQ(frame->refCount, 1);
        // The new reference has to be taken before the old one is dropped. The other way round the
        // count would pass through zero and the frame would be freed in the middle of the call.
        ASSERT_TRUE(shader.attachChannel(frame, 0, frame->getChannel(GridChannels::ChT)));
        EXPECT_EQ(frame->refCount, 1);
        EXPECT_EQ(shader.channels[0].data, temperature);
        ASSERT_TRUE(shader.attachChannel(frame, 3, frame->getChannel(GridChannels::ChSmoke)));
        EXPECT_EQ(frame->refCount, 2);
        // Releasing the shader lets the frame go.
        shader.releaseChannels();
        EXPECT_EQ(frames.count, 0);
    }
    // A shader destroyed with channels attached drops them too.
    {
        const int size[3] = {3, 3, 3};
        CindralFrameData* frame = fixtures::makeUniformBox(size, size, size, 1.0f, {GridChannels::ChT});
        ASSERT_NE(frame, nullptr);
        // Declared inside the block so that its destructor runs at the closing brace, before the
        // registry is checked.
        TestVolumeShader shader;
        shader.setGridSize(size);
        ASSERT_TRUE(shader.attachChannel(frame, 5, frame->getChannel(GridChannels::ChT)));
        releaseFrameData(frame);
        EXPECT_EQ(frames.count, 1);
    }
    EXPECT_EQ(frames.count, 0);
    // The registry array owns memory of its own even when it is empty, and the fixture outlives
    // this check, so the memory is freed here to keep it out of the leak count.
    frames.freeData();
    live.expectLeakFree();
}

TEST_F(VolumeShaderObject, ChannelsThatDoNotFitTheGridAreRefused) {
    test_support::LogCapture log;
    const int size[3] = {8, 8, 8}, small[3] = {4, 8, 8};
    CindralFrameData* frame = fixtures::makeUniformBox(small, small, small, 1.0f, {GridChannels::ChT});
    ASSERT_NE(frame, nullptr);
    GridChannelProxy<float> shortValues;  // the right size, fewer values (damaged)
    ASSERT_TRUE(shortValues.allocate(size));
    // The true count is put back at the end, before the proxy is destroyed, so that the storage is
    // torn down with the count it was allocated with.
    const long long cells = shortValues.data->values.count;
    // An 8 x 8 x 8 grid needs 512 values, so a slot that accepted this storage would let lookups
    // run past the 100 that are declared.
    shortValues.data->values.count = 100;

    TestVolumeShader shader;
    shader.setGridSize(size);
    ASSERT_TRUE(shader.attachChannel(nullptr, 0, shortValues) == false);
    EXPECT_FALSE(shader.channels[0].valid);
    EXPECT_EQ(shortValues.data->refs, 1);
    // This channel has all its values but is 4 cells wide where the grid has 8. A refusal must
    // leave the slot empty and give back whatever references were taken, as the counts below show.
    EXPECT_FALSE(shader.attachChannel(frame, 1, frame->getChannel(GridChannels::ChT)));
    EXPECT_FALSE(shader.channels[1].valid);
    EXPECT_EQ(shader.channelFrames[1], nullptr);
    EXPECT_EQ(frame->refCount, 1);
    EXPECT_EQ(frame->channels[GridChannels::ChT].data->refs, 1);
    EXPECT_NE(log.text().find("[ERROR] VolumeShader::attachChannel"), std::string::npos);
    // Slots outside the fifteen.
    for (int slot : {-1, VolumeShader::kChannelSlots})
        EXPECT_FALSE(shader.attachChannel(frame, slot, frame->channels[1]));
    EXPECT_EQ(frame->refCount, 1);

    // A grid size set after the channels empties the slots it no longer fits.
    shader.setGridSize(small);
    ASSERT_TRUE(shader.attachChannel(frame, 1, frame->getChannel(GridChannels::ChT)));
    EXPECT_EQ(frame->refCount, 2);
    // Growing the grid makes the attached 4 x 8 x 8 channel too small. The slot is emptied with a
    // warning, and its reference goes too, which takes the frame from 2 back to the test's own 1.
    shader.setGridSize(size);
    EXPECT_FALSE(shader.channels[1].valid);
    EXPECT_EQ(frame->refCount, 1);
    EXPECT_NE(log.text().find("[WARNING] VolumeShader::setGridSize: channel slot 1"), std::string::npos);

    shortValues.data->values.count = cells;
    releaseFrameData(frame);
}

// An unregistered frame joins the registry through its first reference; when
// the registry cannot grow, the channel is not attached and the caller keeps
// the frame.
TEST_F(VolumeShaderObject, AFrameTheRegistryCannotTakeIsNotAttached) {
    const int size[3] = {3, 3, 3};
    // Built directly instead of by the fixture helper, so it is not in the registry when the
    // attach begins.
    CindralFrameData* frame = new CindralFrameData();
    ASSERT_NE(cdlAttachDenseChannel(&frame->channels[GridChannels::ChT], size), nullptr);
    TestVolumeShader shader;
    shader.setGridSize(size);
    {
        // The fault covers the attach call alone, so that the set-up before it and the clean-up
        // after it allocate and free normally.
        kelto_test::FaultScope fail(-1);
        EXPECT_FALSE(shader.attachChannel(frame, 0, frame->channels[GridChannels::ChT]));
    }
    EXPECT_FALSE(shader.channels[0].valid);
    EXPECT_EQ(shader.channelFrames[0], nullptr);
    EXPECT_EQ(frames.count, 0);
    // A storage count of 1 shows that the failed attach kept no half of the pair: neither the
    // frame nor the channel values stay referenced.
    EXPECT_EQ(frame->channels[GridChannels::ChT].data->refs, 1);
    // The frame never entered the registry, so it is deleted directly. The shader is destroyed
    // later, which works because its slot holds no pointer to the frame.
    delete frame;
}

// ---------------------------------------------------------------------------
// The light cache.

TEST_F(VolumeShaderObject, ALightCacheThatCannotBeHadFallsBackToDirectLighting) {
    struct Case {
        const char* what;
        bool makeCache;
        bool allocates;
        uint32_t flags;
        bool result;
        bool keepsFlag;
        bool outOfMemory;
        int allocations;
    };
    const uint32_t cache = VolumeShader::kFlagLightCache, iso = VolumeShader::kFlagIsosurface;
    // When the cache was asked for but cannot be had, the call returns false and clears the
    // request flag, which is the fallback. outOfMemory is set only where an allocation was tried
    // and failed, not where no cache object existed. Isosurface mode succeeds and keeps the flag
    // without allocating.
    const Case cases[] = {
        {"not asked for", true, true, 0, true, false, false, 0},
        {"allocated", true, true, cache, true, true, false, 1},
        {"allocation fails", true, false, cache, false, false, true, 1},
        {"no cache made", false, true, cache, false, false, false, 0},
        {"isosurface mode", true, true, cache | iso, true, true, false, 0},
    };
    const int size[3] = {5, 6, 7};
    for (const Case& c : cases) {
        test_support::LogCapture log;
        TestVolumeShader shader;
        // The switches are set before setGridSize, since that call decides whether a cache object
        // exists at all.
        shader.makeLightCaches = c.makeCache;
        shader.lightCachesAllocate = c.allocates;
        shader.setGridSize(size);
        // Assigned whole and after setGridSize, so each case starts from the same reset flags. The
        // data flag that setGridSize had raised is therefore added again.
        shader.renderFlags = VolumeShader::kFlagsReset | VolumeShader::kFlagDataPresent | c.flags;
        EXPECT_EQ(shader.allocateGridLightCache(), c.result) << c.what;
        EXPECT_EQ((shader.renderFlags & cache) != 0, c.keepsFlag) << c.what;
        EXPECT_EQ(shader.outOfMemory, c.outOfMemory) << c.what;
        // The flag alone is not enough: in isosurface mode it stays set, yet with no allocation
        // the cache is not in use. A failed allocation counts as an attempt but has lost the flag.
        EXPECT_EQ(shader.usesGridLightCache(), c.keepsFlag && c.allocations > 0) << c.what;
        auto* made = static_cast<fixtures::CountingLightCache*>(shader.lightCache);
        if (made) {
            EXPECT_EQ(made->allocations, c.allocations) << c.what;
            // The size is compared only in the cases that reach an allocation, including the one
            // that fails, since the attempt itself records what was asked for.
            for (int a = 0; a < 3 && c.allocations; ++a) EXPECT_EQ(made->allocatedSize[a], size[a]);
        }
        const bool warned = log.text().find("[WARNING] VolumeShader::allocateGridLightCache") != std::string::npos;
        // The warning belongs to the case where a cache was requested and none was made. A failed
        // allocation is reported through outOfMemory and must not give this message.
        EXPECT_EQ(warned, !c.makeCache && (c.flags & cache)) << c.what;
    }
}

}  // namespace
