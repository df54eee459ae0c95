// The volume as a renderer primitive: its box, generator, shade instance
// transforms, world normals and the per-thread ray records.
#include "kelto_render_max/render/volume_shader_kelto.h"
#include "tests/render/render_test_math.h"

#include "kelto_render_max/render/grid_light_cache_kelto.h"
#include "kelto_render_max/volume_shader/grid_light_cache.h"
#include "kelto_render_max/volume_shader/transform_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using KUtils::Transform;
using KUtils::Vector;

using render_test::makeTransform;

// Grid to world: scale (2, 0.5, 3), a turn about z, then a shift.
Transform skewedGridToWorld() {
    // The columns are the images of the grid axes, with lengths 2, 0.5 and 3. The unequal lengths
    // matter: under a uniform scale a mix-up of axes or of sizes could go unnoticed.
    const float c = std::cos(0.4f), s = std::sin(0.4f);
    return makeTransform(Vector(2 * c, 2 * s, 0), Vector(-0.5f * s, 0.5f * c, 0), Vector(0, 0, 3), Vector(4, -1, 2));
}

// A tolerance of 0 demands equality in each component.
void expectNear(const Vector& a, const Vector& b, float tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

// setNodeTransforms takes world-to-grid transforms, so both grid-to-world ends of the shutter are
// inverted here. Tests can then state their expectations in the forward direction.
void placeGrid(VolumeShaderKelto& v, const int size[3], const Transform& g2w0, const Transform& g2w1) {
    v.setGridSize(size);
    v.setNodeTransforms(volume_math::inverse(g2w0), volume_math::inverse(g2w1), volume_math::identity());
}

// The expected box is built by brute force: the eight grid corners are taken to world one by one
// and their extremes compared with what calcBBox left in the primitive. The second shutter end is
// the first moved by 5 in x, so a box that ignores motion comes out too short along x.
TEST(VolumeShaderKeltoBox, BoxCoversTheGridCornersAtBothShutterEnds) {
    VolumeShaderKelto v;
    const int size[3] = {10, 6, 4};
    Transform end1 = skewedGridToWorld();
    end1.offs = end1.offs + Vector(5, 0, 0);
    placeGrid(v, size, skewedGridToWorld(), end1);
    v.settings.moving = true;

    // Without blur only the start of the shutter counts, although the volume is set as moving;
    // with blur the inner loop runs over both ends.
    for (int blur = 0; blur < 2; ++blur) {
        v.calcBBox(blur != 0);
        // The bounds start inverted, so the first corner sets both of them.
        float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
        for (int end = 0; end <= blur; ++end)
            for (int i = 0; i < 8; ++i) {
                // Each bit of i picks the near or far side of one axis: i = 5 is binary 101 and
                // gives the corner (10, 0, 4).
                const Vector c((i & 1) ? 10.f : 0.f, (i & 2) ? 6.f : 0.f, (i & 4) ? 4.f : 0.f);
                const Vector w = volume_math::applyPoint(end ? end1 : skewedGridToWorld(), c);
                for (int a = 0; a < 3; ++a) {
                    // Indexing from x relies on x, y and z lying next to each other in Vector.
                    lo[a] = std::min(lo[a], (&w.x)[a]);
                    hi[a] = std::max(hi[a], (&w.x)[a]);
                }
            }
        KUtils::StaticBox box;
        v.getBBox(box);
        // The box holds its three lower bounds first, then the three upper ones, so the upper
        // bound of axis a is b[3 + a].
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(box.b[a], lo[a], 1e-4f) << blur;
            EXPECT_NEAR(box.b[3 + a], hi[a], 1e-4f) << blur;
        }
    }

    KUtils::StaticBox box, left, right;
    v.getBBox(box);
    EXPECT_TRUE(v.canSplit());
    // The cut is at y = 0.25, inside the box, which spans about -1 to 9.55 in y. The left half
    // changes only its upper y (index 3 + 1 = 4) and the right half only its lower y (index 1);
    // the other bounds are copied.
    EXPECT_EQ(v.splitBBox(1, 0.25f, left, right), 1);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(left.b[i], i == 4 ? 0.25f : box.b[i]);
        EXPECT_EQ(right.b[i], i == 1 ? 0.25f : box.b[i]);
    }
    EXPECT_EQ(v.getTypeTag(), 0x4F5A2931);
    EXPECT_STREQ(v.getShadeableName(), "EmberonGeom");
}

// A ray server that only writes down what it is told. It holds bare pointers, so the primitives
// and generators must outlive any look at the lists.
struct RecordingServer : KUtils::RayServer {
    void primitiveNotify(int, KUtils::GenericPrimitive*) override {}
    int addPrimitive(int index, KUtils::GenericPrimitive* prim, KUtils::GenericPrimitive* gen, int64_t id) override {
        added.push_back({index, prim, gen, id});
        return 0;
    }
    // A removal carries no generator and no id, so those two entries are filled with null and 0.
    int removePrimitive(int index, KUtils::GenericPrimitive* prim) override {
        removed.push_back({index, prim, nullptr, 0});
        return 0;
    }
    struct Call {
        int index;
        KUtils::GenericPrimitive* prim;
        KUtils::GenericPrimitive* gen;
        int64_t id;
    };
    std::vector<Call> added, removed;
};

// The generator has no geometry of its own: it answers with its owner's parts, registers the owner
// with the server and fills hit records for it. The marker and the id 77 are arbitrary values that
// must come out unchanged at the other end.
TEST(VolumeShaderKeltoGenerator, ForwardsToItsOwnerAndRegistersThePrimitive) {
    VolumeShaderKelto v;
    VolumeShaderKelto::KRGeomGenerator& g = v.geomGenerator;
    EXPECT_EQ(g.registrationId, -1);
    EXPECT_EQ(g.getShadeable(), static_cast<KUtils::Shadeable*>(&v));
    EXPECT_EQ(g.getShadeInstance(), &v.shadeInst);
    EXPECT_EQ(g.getShadeData(), nullptr);
    EXPECT_EQ(v.primitive, static_cast<KUtils::GenericPrimitive*>(&v));
    EXPECT_EQ(v.shadeInstance, &v.shadeInst);
    int marker = 0;
    g.instanceObject = &marker;
    g.registrationId = 77;

    RecordingServer server;
    EXPECT_EQ(g.addToRayServer(&server, 3), 0);
    EXPECT_EQ(g.removeFromRayServer(&server, 3), 0);
    ASSERT_EQ(server.added.size(), 1u);
    EXPECT_EQ(server.added[0].index, 3);
    EXPECT_EQ(server.added[0].prim, &v);
    EXPECT_EQ(server.added[0].gen, &g);
    EXPECT_EQ(server.added[0].id, 77);
    ASSERT_EQ(server.removed.size(), 1u);
    EXPECT_EQ(server.removed[0].prim, &v);

    KUtils::KeltoContext ctx;
    ctx.levelIndex = 5;
    // The direction is left at length 2 on purpose: the hit point is origin plus direction times
    // distance, z = 3 + 2 * 1.5 = 6, while the normal must come out at unit length. No record was
    // stored for this ray, so the normal is simply the reversed direction.
    KUtils::RSRay ray{};
    ray.origin = Vector(1, 2, 3);
    ray.direction = Vector(0, 0, 2);
    ray.hitDist = 1.5f;
    ray.hitPrimitive = &v;
    ray.userValue = 0x1234;
    ray.context = &ctx;
    KUtils::HitRecord hit{};
    // A nonzero start value shows that the field is really written, not just left at 0.
    hit.cleared = 9;
    g.setIntersectionData(ray, hit);
    EXPECT_EQ(hit.primitive, &v);
    EXPECT_EQ(hit.shadeable, static_cast<KUtils::Shadeable*>(&v));
    EXPECT_EQ(hit.shadeInstance, &v.shadeInst);
    EXPECT_EQ(hit.instanceObject, &marker);
    EXPECT_EQ(hit.userValue, 0x1234u);
    EXPECT_EQ(hit.cleared, 0);
    EXPECT_EQ(hit.levelIndex, 5);
    expectNear(hit.point, Vector(1, 2, 6), 1e-6f);
    expectNear(hit.normal, Vector(0, 0, -1), 1e-6f);
}

// Unit space is the grid scaled to a cube of side 1, so (1, 1, 1) must land where grid point (8,
// 5, 3) does. The node transform differs from the grid's, which keeps a mix-up of the two from
// passing.
TEST(VolumeShaderKeltoShadeInst, UnitTransformsMapTheUnitCubeOntoTheGrid) {
    VolumeShaderKelto v;
    const int size[3] = {8, 5, 3};
    placeGrid(v, size, skewedGridToWorld(), skewedGridToWorld());
    const Transform node = makeTransform(Vector(1, 0, 0), Vector(0, 2, 0), Vector(0, 0, 4), Vector(1, 1, 1));
    v.shadeInst.setTransforms(node, volume_math::identity());
    const VolumeShaderKelto::ShadeInst& s = v.shadeInst;

    const Vector unitCorner(1, 1, 1);
    expectNear(volume_math::applyPoint(s.unitToWorld0, unitCorner),
               volume_math::applyPoint(skewedGridToWorld(), Vector(8, 5, 3)), 1e-4f);
    // An arbitrary point taken there and back must return to itself, which checks each stored
    // inverse against its forward transform.
    const Vector w(3, -2, 7);
    expectNear(volume_math::applyPoint(s.unitToWorld0, volume_math::applyPoint(s.worldToUnit0, w)), w, 1e-4f);
    expectNear(volume_math::applyPoint(s.nodeTMInverse, volume_math::applyPoint(node, w)), w, 1e-5f);

    // Releasing puts the node transform back to identity. The reference s still points into v, so
    // it sees the reset values.
    v.releaseVolumeShader();
    for (int c = 0; c < 3; ++c) expectNear(s.nodeTM.m[c], volume_math::identity().m[c], 0.0f);

    // A singular linear part: zeros and false.
    Vector in[3] = {Vector(1, 2, 3), Vector(2, 4, 6), Vector(0, 1, 0)}, out[3];
    // The second vector is twice the first, so the determinant is 0 and there is no inverse to
    // return.
    EXPECT_FALSE(VolumeShaderKelto::invert3x3(in, out));
    for (const Vector& o : out) expectNear(o, Vector(0, 0, 0), 0.0f);
}

// A sphere of radius r about the origin of grid space, seen through a
// non-uniformly scaled node: the world normal from the grid gradient must be
// the analytic ellipsoid's normal.
TEST(VolumeShaderKeltoShadeInst, GradientsMapToWorldByTheInverseTranspose) {
    // With scales 3, 1 and 0.5 a normal must be divided by the scales: a gradient (2x, 2y, 2z)
    // points along (2x/3, 2y, 4z) in world. Mapping it like an ordinary vector would give (6x, 2y,
    // z), a different direction.
    const Transform g2w = makeTransform(Vector(3, 0, 0), Vector(0, 1, 0), Vector(0, 0, 0.5f), Vector(2, 0, 0));
    const Transform w2g = volume_math::inverse(g2w);
    for (float th : {0.3f, 1.1f, 2.0f}) {
        // Since 0.6 and 0.8 squared add up to 1, the point has length 1 for every angle.
        const Vector gp(std::cos(th), std::sin(th) * 0.6f, std::sin(th) * 0.8f);  // on the unit sphere
        const Vector g = gp * 2.0f;                                                 // gradient of |p|^2
        const Vector n = VolumeShaderKelto::gradientToWorld(w2g, g);
        // Ellipsoid (x-2)^2/9 + y^2 + z^2/0.25 = 1 at the world point.
        const Vector wp = volume_math::applyPoint(g2w, gp);
        const Vector analytic(2 * (wp.x - 2) / 9, 2 * wp.y, 2 * wp.z / 0.25f);
        // Only directions are compared, so both vectors are scaled to unit length first.
        const float ln = std::sqrt(KUtils::dot(n, n)), la = std::sqrt(KUtils::dot(analytic, analytic));
        expectNear(n * (1 / ln), analytic * (1 / la), 1e-5f);
    }
}

// Sets the four values that identify a ray's record: the thread, level and index name the slot,
// and the tag says which ray it belongs to.
KUtils::KeltoContext rayContext(KUtils::KeltoThreadData* td, int level, int index, uint32_t tag) {
    KUtils::KeltoContext c;
    c.threadData = td;
    c.levelIndex = level;
    c.recordIndex = index;
    c.rayTag = tag;
    return c;
}

// The camera ray's record is written once and then looked up with one part of its identity changed
// at a time. The start distance 1.5 serves as the mark by which the record is recognised later.
TEST(VolumeShaderKeltoRayRecords, ARecordCountsOnlyForItsOwnRay) {
    VolumeShaderKelto v;
    ASSERT_TRUE(v.setThreadCount(4));
    KUtils::KeltoThreadData t2(nullptr, 2, 4), t3(nullptr, 3, 4);

    VolumeShaderKelto::RayData d;
    d.stateFlags = 2;
    d.march.tmin = 1.5f;
    const KUtils::KeltoContext camera = rayContext(&t2, 0, 3, 41);
    ASSERT_TRUE(v.storeRayRecord(camera, d));

    VolumeShaderKelto::RayData got;
    EXPECT_TRUE(v.loadRayRecord(camera, got));
    EXPECT_EQ(got.march.tmin, 1.5f);
    // Another ray at the same place, a blank tag, another thread or index.
    EXPECT_FALSE(v.loadRayRecord(rayContext(&t2, 0, 3, 42), got));
    EXPECT_FALSE(v.loadRayRecord(rayContext(&t2, 0, 3, 0), got));
    EXPECT_FALSE(v.loadRayRecord(rayContext(&t3, 0, 3, 41), got));
    EXPECT_FALSE(v.loadRayRecord(rayContext(&t2, 0, 0, 41), got));
    EXPECT_FALSE(v.storeRayRecord(rayContext(&t2, 0, 3, 0), d));  // a ray without tag stores nothing

    // A shadow ray spawned from inside the march runs one level deeper and
    // leaves the camera ray's record alone, however many it stores.
    for (int k = 0; k < 5; ++k) {
        // The first shadow ray uses index 3 like the camera ray and differs in level and tag, so
        // the level alone must keep their slots apart. Distances from 100 up would show at once if
        // one had overwritten the camera's 1.5.
        VolumeShaderKelto::RayData shadow;
        shadow.march.tmin = 100.0f + float(k);
        ASSERT_TRUE(v.storeRayRecord(rayContext(&t2, 1, 3 + k, 900 + uint32_t(k)), shadow));
    }
    ASSERT_TRUE(v.loadRayRecord(camera, got));
    EXPECT_EQ(got.march.tmin, 1.5f);

    // Out-of-range indices: refused, no access.
    for (int level : {-1, 64, 1000}) {
        EXPECT_FALSE(v.storeRayRecord(rayContext(&t2, level, 0, 5), d));
        EXPECT_FALSE(v.loadRayRecord(rayContext(&t2, level, 0, 5), got));
    }
    // The shader was set up for threads 0 to 3, so index 4 is the first one past the end and -1
    // lies before the start.
    KUtils::KeltoThreadData far(nullptr, 4, 8), negative(nullptr, -1, 8);
    EXPECT_FALSE(v.storeRayRecord(rayContext(&far, 0, 0, 5), d));
    EXPECT_FALSE(v.storeRayRecord(rayContext(&negative, 0, 0, 5), d));
    EXPECT_FALSE(v.storeRayRecord(rayContext(&t2, 0, -1, 5), d));

    // A new frame drops the records: nothing matches any more.
    ASSERT_TRUE(v.setThreadCount(4));
    EXPECT_FALSE(v.loadRayRecord(camera, got));
}

// The medium normal faces the ray that hits, whichever direction the
// record's last hit had (a slot serves one ray after another).
TEST(VolumeShaderKeltoRayRecords, MediumNormalFacesEachHittingRay) {
    VolumeShaderKelto v;
    ASSERT_TRUE(v.setThreadCount(1));
    KUtils::KeltoThreadData t0(nullptr, 0, 1);
    KUtils::KeltoContext ctx = rayContext(&t0, 1, 2, 7);
    // An empty record claims the slot for tag 7, so the hits below find a record but no march
    // normal in it.
    ASSERT_TRUE(v.storeRayRecord(ctx, VolumeShaderKelto::RayData()));
    KUtils::RSRay ray{};
    ray.context = &ctx;
    ray.hitPrimitive = &v;
    // The expected normal is the reversed unit direction: b has length 5 and gives (-0.6, 0, 0.8).
    // The square of 1e-20 is 1e-40, below the smallest normal float, so tiny tests that the
    // direction survives the loss of precision in a squared length.
    const Vector a(0, 0, 2), b(3, 0, -4), tiny(1e-20f, 0, 0);
    const struct {
        uint32_t tag;  // a new tag claims the slot for a new ray, its old content kept
        Vector direction;
        Vector normal;
    } cases[] = {
        {7, a, Vector(0, 0, -1)}, {7, a, Vector(0, 0, -1)},       {7, b, Vector(-0.6f, 0, 0.8f)},
        {7, a, Vector(0, 0, -1)}, {8, b, Vector(-0.6f, 0, 0.8f)}, {8, tiny, Vector(-1, 0, 0)},
        {8, Vector(0, -0.0f, 1), Vector(0, 0, -1)},
    };
    // The order of the cases matters, because the slot keeps its state from one to the next. Going
    // from a to b and back under one tag catches a normal remembered from the previous hit.
    for (const auto& c : cases) {
        if (c.tag != ctx.rayTag) {
            // The ray points to ctx, so changing the tag here changes the ray too. The slot must
            // be claimed under the new tag before the hit looks for it.
            ctx.rayTag = c.tag;
            ASSERT_NE(v.claimRayRecord(ctx), nullptr);
        }
        ray.direction = c.direction;
        KUtils::HitRecord hit{};
        v.geomGenerator.setIntersectionData(ray, hit);
        expectNear(hit.normal, c.normal, 1e-6f);
    }
    // A ray that fills the normal element gets the march's normal.
    VolumeShaderKelto::RayData* rec = v.findRayRecord(ctx);
    // The pointer leads into the slot itself, so the edits below are seen by the next hit without
    // another store.
    ASSERT_NE(rec, nullptr);
    // 0x1000 is bit 12, the bit for channel 12 read on the next line.
    rec->illuminator.renderElementMask = 0x1000;
    float* e = rec->illuminator.renderChannels[12];
    // The march's normal (0, 2, 0) is not of unit length; the hit must carry (0, 1, 0), not the
    // ray's (0, 0, -1).
    e[0] = 0;
    e[1] = 2;
    e[2] = 0;
    ray.direction = a;
    KUtils::HitRecord hit{};
    v.geomGenerator.setIntersectionData(ray, hit);
    expectNear(hit.normal, Vector(0, 1, 0), 1e-6f);
    // With all three components 0 there is no direction to normalise, so the hit falls back to
    // facing the ray although the mask bit is still set.
    e[1] = 0;
    v.geomGenerator.setIntersectionData(ray, hit);
    expectNear(hit.normal, Vector(0, 0, -1), 1e-6f);
}

// One factory method serves both cases, and currentRenderer decides which cache it makes. The
// caller owns the result. A null result would fail as well, since dynamic_cast of null gives null.
TEST(VolumeShaderKeltoLightCache, TheRendererSelectsTheRendererCache) {
    VolumeShaderKelto v;
    std::unique_ptr<VolumeShader::ICdlGridLightCache> basic(v.createGridLightCache());
    EXPECT_NE(dynamic_cast<VolumeShader::CdlGridLightCacheBasic*>(basic.get()), nullptr);
    KUtils::KeltoRenderer renderer;
    v.currentRenderer = &renderer;
    // Declared after the renderer, so the cache is destroyed while the renderer still exists.
    std::unique_ptr<VolumeShader::ICdlGridLightCache> kelto(v.createGridLightCache());
    EXPECT_NE(dynamic_cast<VolumeShaderKelto::CdlGridLightCacheKelto*>(kelto.get()), nullptr);
}

}  // namespace

namespace {

// The span is the part of the ray inside the box from 0 to 10 on each axis, cut to [tnear, tfar].
// From x = -5 along +x the ray enters at 5 and leaves at 15; with tfar 7 the end becomes 7, and
// with 4.99 nothing is left. All rays run parallel to an axis, so the zero direction components
// are covered too.
TEST(VolumeShaderKeltoIntersect, GridBoxSpans) {
    const int size[3] = {10, 10, 10};
    struct Case {
        Vector o, d;
        float tnear, tfar;
        bool hit;
        float t0, t1;
    } cases[] = {
        {Vector(-5, 5, 5), Vector(1, 0, 0), 0, 100, true, 5, 15},
        {Vector(5, 5, 5), Vector(0, 0, -1), 0, 100, true, 0, 5},     // starts inside
        {Vector(-5, 5, 5), Vector(1, 0, 0), 0, 7, true, 5, 7},       // ends inside
        {Vector(-5, 12, 5), Vector(1, 0, 0), 0, 100, false, 0, 0},   // passes beside
        {Vector(-5, 5, 5), Vector(-1, 0, 0), 0, 100, false, 0, 0},   // points away
        {Vector(-5, 5, 5), Vector(1, 0, 0), 0, 4.99f, false, 0, 0},  // stops short
    };
    for (const Case& c : cases) {
        VolumeShader::GridRay r;
        r.set(c.o, c.d, c.tnear, c.tfar);
        // Left unset: the values are read only when the call reports a hit.
        float t0, t1;
        EXPECT_EQ(VolumeShaderKelto::gridBoxSpan(r, size, c.tnear, c.tfar, t0, t1), c.hit);
        if (c.hit) {
            EXPECT_NEAR(t0, c.t0, 1e-5f);
            EXPECT_NEAR(t1, c.t1, 1e-5f);
        }
    }
}

// The checks build on each other: flags are replaced or added between them, so each answer depends
// on the state left by the lines above.
TEST(VolumeShaderKeltoIntersect, RayKindsThatSeeTheVolume) {
    VolumeShaderKelto v;
    v.renderFlags = VolumeShader::kFlagDataPresent;
    KUtils::KeltoContext camera;
    camera.rayFlags = KUtils::KeltoContext::kRayCamera;
    camera.pathDepth = 0;
    EXPECT_TRUE(v.visibleTo(camera));
    // This flag hides the volume from camera rays at path depth 0 only; the same ray at depth 1
    // sees it again.
    v.giFlags = 0x20;
    EXPECT_FALSE(v.visibleTo(camera));
    camera.pathDepth = 1;
    EXPECT_TRUE(v.visibleTo(camera));

    KUtils::KeltoContext shadow;
    shadow.rayFlags = KUtils::KeltoContext::kRayShadow;
    v.giFlags = 0x4;
    EXPECT_FALSE(v.visibleTo(shadow));
    v.giFlags = 0;
    EXPECT_TRUE(v.visibleTo(shadow));

    // The probe is known by its flag, whatever its direction; an isosurface
    // volume still answers it.
    KUtils::KeltoContext probe;
    probe.rayFlags = KUtils::KeltoContext::kRayProbe;
    probe.direction = Vector(0, 0, 1);
    KUtils::KeltoContext child;
    // A plain shadow ray was accepted just above with the same flags, so the refusal of this one
    // can only come from its parent, the probe.
    child.rayFlags = KUtils::KeltoContext::kRayShadow;
    child.parent = &probe;
    EXPECT_FALSE(v.visibleTo(probe));
    EXPECT_FALSE(v.visibleTo(child));
    v.renderFlags |= VolumeShader::kFlagIsosurface;
    EXPECT_TRUE(v.visibleTo(probe));

    // The camera ray is at depth 1 and giFlags is 0, so nothing but the missing data can hide the
    // volume here.
    v.renderFlags = 0;  // no data
    EXPECT_FALSE(v.visibleTo(camera));
}

TEST(VolumeShaderKeltoShade, ResultsAndGamma) {
    KUtils::ShadeResult r;
    // Opacity 0: fully transparent, no gamma.
    VolumeShaderKelto::composeResult(r, KUtils::Color(0.1f, 0, 0), KUtils::Color(0, 0, 0), 0.5f);
    EXPECT_EQ(r.transparency.r, 1.0f);
    EXPECT_EQ(r.alpha.r, 0.0f);
    EXPECT_EQ(r.transparency.a, 1.0f);
    EXPECT_FLOAT_EQ(r.colour.r, 0.1f);
    // Gamma per channel; a zero opacity channel keeps its colour finite.
    VolumeShaderKelto::composeResult(r, KUtils::Color(0.25f, 0.2f, 0.0f), KUtils::Color(1.0f, 0.0f, 0.5f), 0.5f);
    // At opacity 1 the gamma 0.5 is a square root: 0.25 becomes 0.5. Green has opacity 0 and keeps
    // its 0.2. The mean opacity is (1 + 0 + 0.5) / 3 = 0.5, which leaves 0.5 for the alpha
    // channel.
    EXPECT_NEAR(r.colour.r, 0.5f, 1e-6f);
    EXPECT_FLOAT_EQ(r.colour.g, 0.2f);
    EXPECT_EQ(r.colour.b, 0.0f);
    EXPECT_TRUE(std::isfinite(r.colour.g));
    EXPECT_NEAR(r.transparency.b, 0.5f, 1e-6f);
    // The alpha channel (the pixel's alpha) lets through 1 - mean opacity.
    EXPECT_NEAR(r.transparency.a, 0.5f, 1e-6f);
    EXPECT_EQ(r.transparency2.a, r.transparency.a);
    EXPECT_EQ(r.transparency2.r, r.transparency.r);

    // Shading a hit without this ray's record leaves it transparent.
    VolumeShaderKelto v;
    ASSERT_TRUE(v.setThreadCount(1));
    KUtils::KeltoThreadData td(nullptr, 0, 1);
    KUtils::KeltoContext ctx;
    ctx.threadData = &td;
    ctx.levelIndex = 0;
    ctx.recordIndex = 0;
    ctx.rayTag = 7;
    VolumeShaderKelto::RayData d;
    d.stateFlags = 2;
    d.colour = KUtils::Color(0.3f, 0.2f, 0.1f);
    d.opacity = KUtils::Color(0.6f, 0.6f, 0.6f);
    ASSERT_TRUE(v.storeRayRecord(ctx, d));
    // Shading reads the result that the march stored for this ray: the colour arrives as it was
    // stored, and the transparency is 1 - 0.6 = 0.4.
    v.shade(&ctx);
    EXPECT_FLOAT_EQ(ctx.result.colour.r, 0.3f);
    EXPECT_NEAR(ctx.result.transparency.g, 0.4f, 1e-6f);
    // Only the tag changes, so the slot still holds the other ray's smoke and ctx.result the
    // previous answer. Both must be ignored, and the result overwritten with black and full
    // transparency.
    ctx.rayTag = 8;
    v.shade(&ctx);
    EXPECT_EQ(ctx.result.colour.r, 0.0f);
    EXPECT_EQ(ctx.result.transparency.g, 1.0f);
}

}  // namespace
