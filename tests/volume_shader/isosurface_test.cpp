// Isosurface and gradient operations on analytic grids: ray hits on a sphere
// with their normals, region faces, hit kinds, gradients, the vector-grid
// Jacobian, the liquid inside test and heat-haze bending.
#include "kelto_render_max/volume_shader/volume_shader.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "tests/support/log_capture.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using KUtils::Vector;
using fixtures::ShaderSetup;
using fixtures::TestVolumeShader;
typedef VolumeShader::GridRay GridRay;

// The sphere around 24 with radius 16 spans cells 8 to 40, which leaves eight empty cells on every
// side. Rays from outside therefore cross zero values before they meet the level.
const int kSize[3] = {48, 48, 48};
const Vector kCentre(24.0f, 24.0f, 24.0f);
const float kRadius = 16.0f;
// value 1000 (1 - r / 16): the level 100 lies at r = 14.4.
const float kLevel = 100.0f;
// The 1000 is the peak value that prepareSphere passes to makeSphere. Change both together, or the
// expected radius no longer matches the grid.
const float kSurfaceRadius = kRadius * (1.0f - kLevel / 1000.0f);

// The vector must not be zero: its length is a divisor, so a zero vector would come out as NaN.
Vector unit(const Vector& v) { return v * (1.0f / std::sqrt(KUtils::dot(v, v))); }

// The fixture keeps the frame until TearDown and lends it to the shader. The log capture is
// declared first, so it outlives the shader.
class IsosurfaceTest : public ::testing::Test {
protected:
    // The frame is stored before anything can fail, so TearDown releases it even when the setup is
    // refused. A failed ASSERT here leaves this helper but not the test that called it.
    void prepare(CindralFrameData* frame, int sampler) {
        frame_ = frame;
        ASSERT_NE(frame_, nullptr);
        ShaderSetup setup;
        setup.frame = frame_;
        setup.slotChannel[VolumeShader::kSlotSurface] = GridChannels::ChT;
        setup.settings.surfaceLevel = kLevel;
        setup.settings.sampler = sampler;
        ASSERT_TRUE(fixtures::prepareShader(shader_, setup));
    }
    // Gives a cone of values: 1000 at the centre, falling linearly to 0 at the radius.
    void prepareSphere(int sampler = 1) {
        prepare(fixtures::makeSphere(kSize, kCentre, kRadius, 1000.0f, {GridChannels::ChT}), sampler);
    }
    // The shader lets go of its data before the frame under it is released. The pointer is not
    // cleared here, so a test that calls this by hand must set it to null, or the frame would be
    // released a second time at the end.
    void TearDown() override {
        shader_.releaseVolumeShaderInternal();
        if (frame_) releaseFrameData(frame_);
    }
    // The default range covers the whole line ahead of the origin. A hit is written back into the
    // ray's tmax, so the tests build a new ray for every cast.
    static GridRay ray(const Vector& o, const Vector& d, float t0 = 0.0f, float t1 = 1e30f) {
        GridRay r;
        r.set(o, d, t0, t1);
        return r;
    }

    test_support::LogCapture log_;
    TestVolumeShader shader_;
    CindralFrameData* frame_ = nullptr;
};

TEST_F(IsosurfaceTest, RaysHitTheSphereWithItsNormals) {
    for (int sampler : {1, 2}) {
        SCOPED_TRACE(sampler);
        // The fixture is set up once per test, not once per sampler, so the loop tears down by
        // hand. On the first pass the frame is still null and just the shader is released.
        TearDown();
        frame_ = nullptr;
        prepareSphere(sampler);
        const Vector directions[] = {Vector(1, 0, 0),     Vector(0, -1, 0),  Vector(0, 0, 1),
                                     Vector(1, 1, 0.3f),  Vector(-0.4f, 0.7f, -1), Vector(0.2f, -0.9f, 0.5f)};
        for (const Vector& d0 : directions) {
            for (bool cellSteps : {false, true}) {
                // From outside the box, through the centre (offset a little).
                const Vector d = unit(d0) * 2.0f;  // not a unit direction
                // The offset is about 0.37 of a cell, so the rays miss the tip of the cone, where
                // the gradient has no direction, and the normal is not simply the ray direction.
                const Vector aim = kCentre + Vector(0.3f, -0.2f, 0.1f);
                // With a direction of length 2 the start lies 80 cells back. Half the diagonal of
                // the box is about 41.6 cells, so the origin is outside for all six directions.
                GridRay r = ray(aim - d * 40.0f, d);
                Vector n;
                // Starts at a value that is neither of the two answers, so a flag left unwritten
                // fails the check.
                int inside = -1;
                ASSERT_TRUE(shader_.intersectIsosurface(r, &n, VolumeShader::kHitEntering, 0.5f, -1, cellSteps, 0.0f,
                                                        &inside));
                EXPECT_EQ(inside, 0);
                // tmax counts in lengths of the direction, not in cells, so the point must be
                // rebuilt with the same direction of length 2 that was cast.
                const Vector hit = r.origin + r.direction * r.tmax;
                const Vector radial = hit - kCentre;
                EXPECT_NEAR(std::sqrt(KUtils::dot(radial, radial)), kSurfaceRadius, 0.05f);
                EXPECT_NEAR(std::sqrt(KUtils::dot(n, n)), 1.0f, 1e-4f);
                // A cosine of 0.999 allows about 2.6 degrees between the interpolated normal and
                // the true radius.
                EXPECT_GT(KUtils::dot(n, unit(radial)), 0.999f);
                EXPECT_LE(KUtils::dot(n, d), 0.0f);

                // Leaving from the centre: the normal faces along the ray.
                GridRay out = ray(aim, d);
                // The same normal variable is used again, so this call has to overwrite the entry
                // normal, which points the other way.
                ASSERT_TRUE(shader_.intersectIsosurface(out, &n, VolumeShader::kHitLeaving, 0.25f, -1, cellSteps,
                                                        0.0f, &inside));
                EXPECT_EQ(inside, 1);
                const Vector exitPoint = out.origin + out.direction * out.tmax - kCentre;
                EXPECT_NEAR(std::sqrt(KUtils::dot(exitPoint, exitPoint)), kSurfaceRadius, 0.05f);
                EXPECT_GE(KUtils::dot(n, d), 0.0f);
                // Together with the check on entry this fixes the sign: the normal points out of
                // the sphere whether the ray comes in or goes out.
                EXPECT_GT(KUtils::dot(n, unit(exitPoint)), 0.999f);
            }
        }
    }
}

// The kinds form a mask: 1 accepts a crossing out of the surface, 2 a crossing into it, 3 both.
// From the centre the ray can just go out, so mask 2 finds nothing although the start is inside.
// The last ray runs at x = y = 1, about 32.5 cells from the centre and so well clear of radius
// 14.4.
TEST_F(IsosurfaceTest, MissesStepsAndHitKinds) {
    prepareSphere();
    struct Case {
        const char* what;
        Vector origin, direction;
        float step;
        int kinds;
        bool hit;
        int inside;  // -7: not written
    } cases[] = {
        {"misses the box", Vector(-5, -5, -5), Vector(-1, 0, 0), 0.5f, 3, false, -7},
        {"parallel outside the box", Vector(10, 60, 10), Vector(1, 0, 0), 0.5f, 3, false, -7},
        {"step 0", Vector(-10, 24, 24), Vector(1, 0, 0), 0.0f, 3, false, -7},
        {"negative step", Vector(-10, 24, 24), Vector(1, 0, 0), -1.0f, 3, false, -7},
        {"only leaving, kinds 2", kCentre, Vector(1, 0, 0), 0.5f, 2, false, 1},
        {"only leaving, kinds 1", kCentre, Vector(1, 0, 0), 0.5f, 1, true, 1},
        {"never reaches the sphere", Vector(1, 1, -5), Vector(0, 0, 1), 0.5f, 3, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GridRay r = ray(c.origin, c.direction);
        // The flag keeps this value when the ray misses the box or the step is not positive,
        // because the cast then ends before it has classified its start. A ray that does enter the
        // box sets it even without a hit.
        int inside = -7;
        // Both the normal and the flag are optional: here the normal is null, in the face test
        // below the flag is.
        EXPECT_EQ(shader_.intersectIsosurface(r, nullptr, c.kinds, c.step, -1, false, 0.0f, &inside), c.hit);
        EXPECT_EQ(inside, c.inside);
    }
}

// The value 500 lies above the level 100 in every cell, so there is no crossing inside the grid
// and the box itself has to act as the surface.
TEST_F(IsosurfaceTest, SolidVolumeIsHitAtItsFaces) {
    const int lo[3] = {0, 0, 0}, hi[3] = {15, 15, 15}, size[3] = {16, 16, 16};
    prepare(fixtures::makeUniformBox(size, lo, hi, 500.0f, {GridChannels::ChT}), 1);
    struct Case {
        Vector origin, direction;
        int kinds;
        float t;
        Vector normal;
    } cases[] = {
        {Vector(-4, 8, 8), Vector(1, 0, 0), 2, 4.0f, Vector(-1, 0, 0)},
        {Vector(8, 30, 8), Vector(0, -2, 0), 2, 7.0f, Vector(0, 1, 0)},
        // Leaving through the far face while inside.
        {Vector(8, 8, 4), Vector(0, 0, 1), 1, 12.0f, Vector(0, 0, 1)},
    };
    // The cells 0 to 15 fill the box from 0 to 16. The second ray drops from y = 30 to 16 at 2 per
    // unit of t, giving 7. The third goes from z = 4 to 16, giving 12.
    for (const Case& c : cases) {
        GridRay r = ray(c.origin, c.direction);
        Vector n;
        ASSERT_TRUE(shader_.intersectIsosurface(r, &n, c.kinds, 0.5f, -1, false, 0.0f, nullptr));
        EXPECT_NEAR(r.tmax, c.t, 1e-5f);
        // The expected normal is the outward axis of the face, since a uniform grid has no slope
        // inside from which to take one.
        EXPECT_EQ(n, c.normal);
    }
}

TEST_F(IsosurfaceTest, GradientsOfTheSphere) {
    prepareSphere(1);
    // The points lie about 6.4, 11.0 and 11.0 cells from the centre, clear of both the tip and the
    // rim of the cone, where its slope breaks.
    const Vector points[] = {Vector(30.3f, 24.2f, 25.1f), Vector(20.6f, 14.1f, 27.4f), Vector(24.2f, 33.7f, 18.9f)};
    for (const Vector& p : points) {
        Vector g;
        shader_.getChannelGradient(g, p, nullptr, VolumeShader::kSlotSurface, 0.0f);
        // The cone falls by 1000 / 16 per cell away from the centre.
        const Vector expected = unit(p - kCentre) * -62.5f;
        // Within a cell the trilinear slope differs from the cone's.
        EXPECT_NEAR(std::sqrt(KUtils::dot(g, g)), 62.5f, 8.0f);
        // Allows about 11 degrees of turn, as the slope is taken from neighbouring cells and not
        // from the cone itself.
        EXPECT_GT(KUtils::dot(unit(g), unit(expected)), 0.98f);
    }
    // A slot outside 0 to 6 has no gradient.
    Vector g(1, 1, 1);
    // The vector starts at ones, so the zero has to be written by the call and cannot be left
    // over.
    shader_.getChannelGradient(g, points[0], nullptr, 12, 0.0f);
    EXPECT_EQ(g, Vector());
}

// Ignores its arguments and is black everywhere, so a displacement driven by it moves no point.
KUtils::AColor zeroMap(const Vector&, const Vector&) { return KUtils::AColor(0, 0, 0, 1); }

// The plain gradient is taken before the map is attached. After that the same query goes through a
// shader with a displacement map and must still give the same vector.
TEST_F(IsosurfaceTest, GradientUnderAZeroDisplacementIsTheUndisplacedOne) {
    prepareSphere(1);
    const Vector p(30.3f, 24.2f, 25.1f);
    Vector plain;
    shader_.getChannelGradient(plain, p, nullptr, VolumeShader::kSlotSurface, 0.0f);
    shader_.textures[VolumeShader::kTexDisplacement] = zeroMap;
    for (int mode : {0, 3}) {
        shader_.settings.displacementMode = mode;
        // The preparation is repeated after every change of mode so that the gradient does not
        // work with the state of the mode before.
        ASSERT_FALSE(shader_.prepareDisplacement(true));
        Vector g;
        shader_.getChannelGradient(g, p, nullptr, VolumeShader::kSlotSurface, 0.0f);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(g[a], plain[a], 1e-3f) << mode;
    }
}

// With sampler 0 the value is constant within a cell, so a difference can appear across at most
// one cell face at a time.
TEST_F(IsosurfaceTest, NearestSamplerGradientHasOneComponent) {
    prepareSphere(0);
    const Vector points[] = {Vector(30.3f, 24.2f, 25.45f), Vector(20.5f, 14.1f, 27.4f), Vector(24.2f, 33.7f, 18.9f),
                             Vector(29.0f, 22.5f, 22.5f)};
    for (const Vector& p : points) {
        Vector g;
        shader_.getChannelGradient(g, p, nullptr, VolumeShader::kSlotSurface, 0.0f);
        int nonZero = 0;
        for (int a = 0; a < 3; ++a) nonZero += g[a] != 0.0f;
        // Zero components are accepted too: two neighbouring cells may hold equal values, and a
        // flat spot has no slope.
        EXPECT_LE(nonZero, 1);
    }
}

TEST_F(IsosurfaceTest, JacobianOfALinearVectorGrid) {
    prepareSphere();
    CDLUtils::CdlArray<Vector, long long> grid;
    // The array needs one vector per cell of the volume, in the order the loops below fill it: x
    // fastest, then y, then z.
    ASSERT_TRUE(grid.setSize(shader_.cellCount()));
    long long i = 0;
    for (int z = 0; z < kSize[2]; ++z)
        for (int y = 0; y < kSize[1]; ++y)
            for (int x = 0; x < kSize[0]; ++x, ++i) grid.data[i] = Vector(2.0f * x, 3.0f * y, float(x + z));
    // Row r holds the change of the vector along axis r. For (2x, 3y, x + z) a step in x gives (2,
    // 0, 1) and a step in z gives (0, 0, 1). A transposed result would put the lone 1 in the wrong
    // corner. A point left of the grid gives the same rows as one inside, and x = 90 behaves like
    // the last cell, 47.
    struct Case {
        Vector p;
        Vector rows[3];
    } cases[] = {
        {Vector(10.3f, 5.5f, 7.25f), {Vector(2, 0, 1), Vector(0, 3, 0), Vector(0, 0, 1)}},
        {Vector(-3.0f, 0.0f, 1.0f), {Vector(2, 0, 1), Vector(0, 3, 0), Vector(0, 0, 1)}},
        // At the last cell on x no forward difference exists.
        {Vector(47.0f, 2.5f, 2.5f), {Vector(0, 0, 0), Vector(0, 3, 0), Vector(0, 0, 1)}},
        {Vector(90.0f, 2.5f, 2.5f), {Vector(0, 0, 0), Vector(0, 3, 0), Vector(0, 0, 1)}},
    };
    for (const Case& c : cases) {
        VolumeShader::Matrix3 j;
        shader_.getVectorGridJacobian(c.p, grid, j);
        for (int r = 0; r < 3; ++r)
            for (int a = 0; a < 3; ++a) EXPECT_NEAR(j.m[r][a], c.rows[r][a], 1e-4f) << r << a;
    }
    // A grid that does not cover the volume gives zeros.
    CDLUtils::CdlArray<Vector, long long> small;
    // Five vectors against 110592 cells: the size has to be compared before any cell is read.
    ASSERT_TRUE(small.setSize(5));
    VolumeShader::Matrix3 j;
    shader_.getVectorGridJacobian(Vector(1, 1, 1), small, j);
    for (const Vector& row : j.m) EXPECT_EQ(row, Vector());
}

TEST_F(IsosurfaceTest, LiquidInsideTestAgreesWithTheSphere) {
    // Liquid 2 (1 - r / 16): above 0.99 for r below 8.08.
    prepare(fixtures::makeSphere(kSize, kCentre, kRadius, 2.0f, {GridChannels::ChT}), 1);
    KUtils::Transform w = fixtures::identityTransform();
    // World units of half a cell, shifted.
    for (int a = 0; a < 3; ++a) w.m[a][a] = 2.0f;
    // The transform maps world to grid as 2 * world + offset, so world (10, 13, 9) lands on the
    // centre (24, 24, 24).
    w.offs = Vector(4.0f, -2.0f, 6.0f);
    shader_.setNodeTransforms(w, w, fixtures::identityTransform());
    CindralFrameData* liquid = frame_;
    // A null frame must give the same answers as the shader's own frame passed by name. The cast
    // is needed because the elements of a braced list in a range loop must share one type.
    for (CindralFrameData* frame : {liquid, static_cast<CindralFrameData*>(nullptr)}) {
        // The distances from the centre are 0, 7.5 and 7.07, which are inside, then 8.7 and 12,
        // which are outside. The last point lies beyond the grid and must count as outside too.
        const Vector gridPoints[] = {kCentre, kCentre + Vector(7.5f, 0, 0), kCentre + Vector(0, 5, -5),
                                     kCentre + Vector(8.7f, 0, 0), kCentre + Vector(0, -12, 0), Vector(-20, 5, 5)};
        for (const Vector& g : gridPoints) {
            // Undoes the transform set above, so that the shader's own mapping brings the point
            // back to g.
            const Vector world = Vector((g.x - 4.0f) / 2.0f, (g.y + 2.0f) / 2.0f, (g.z - 6.0f) / 2.0f);
            const Vector d = g - kCentre;
            const bool expected = std::sqrt(KUtils::dot(d, d)) < 8.08f;
            EXPECT_EQ(shader_.isPointInside(frame, world, 0.0f), expected) << g.x << " " << g.y << " " << g.z;
        }
    }
}

TEST_F(IsosurfaceTest, HeatHazeBendsAcrossTheGradientOnly) {
    prepareSphere(1);
    shader_.settings.heatHazeFactor = 0.01f;
    // The point lies almost straight along x from the centre, so the gradient points along -x,
    // back to the higher values.
    const Vector p = kCentre + Vector(8.3f, 0.2f, 0.1f);
    Vector g;
    shader_.getChannelGradient(g, p, nullptr, VolumeShader::kSlotSurface, 0.0f);

    Vector along = unit(g);
    const Vector before = along;
    // A direction along the gradient has no part across it that could be turned, so the result is
    // false and the ray keeps its course.
    EXPECT_FALSE(shader_.bendRayByHeatHaze(p, along, 0.5f, 0.0f));
    EXPECT_GT(KUtils::dot(along, before), 0.99999f);

    Vector across(0, 0, 1);
    // The z axis is nearly at right angles to the gradient here, so the bend is large enough to be
    // reported.
    EXPECT_TRUE(shader_.bendRayByHeatHaze(p, across, 0.5f, 0.0f));
    // The direction is changed in place and must come back at unit length, or the steps that
    // follow would be scaled.
    EXPECT_NEAR(KUtils::dot(across, across), 1.0f, 1e-5f);
    EXPECT_GT(KUtils::dot(across, unit(g)), 0.0f);  // toward higher values
}

}  // namespace
