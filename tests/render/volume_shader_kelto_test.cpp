// The volume as a renderer primitive: its box, generator, shade instance
// transforms, world normals and the per-thread ray records.
#include "kelto_render_max/render/volume_shader_kelto.h"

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

Transform makeTransform(const Vector& c0, const Vector& c1, const Vector& c2, const Vector& t) {
    Transform m;
    m.m[0] = c0;
    m.m[1] = c1;
    m.m[2] = c2;
    m.offs = t;
    return m;
}

// Grid to world: scale (2, 0.5, 3), a turn about z, then a shift.
Transform skewedGridToWorld() {
    const float c = std::cos(0.4f), s = std::sin(0.4f);
    return makeTransform(Vector(2 * c, 2 * s, 0), Vector(-0.5f * s, 0.5f * c, 0), Vector(0, 0, 3), Vector(4, -1, 2));
}

void expectNear(const Vector& a, const Vector& b, float tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

void placeGrid(VolumeShaderKelto& v, const int size[3], const Transform& g2w0, const Transform& g2w1) {
    v.setGridSize(size);
    v.setNodeTransforms(volume_math::inverse(g2w0), volume_math::inverse(g2w1), volume_math::identity());
}

TEST(VolumeShaderKeltoBox, BoxCoversTheGridCornersAtBothShutterEnds) {
    VolumeShaderKelto v;
    const int size[3] = {10, 6, 4};
    Transform end1 = skewedGridToWorld();
    end1.offs = end1.offs + Vector(5, 0, 0);
    placeGrid(v, size, skewedGridToWorld(), end1);
    v.settings.moving = true;

    for (int blur = 0; blur < 2; ++blur) {
        v.calcBBox(blur != 0);
        float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
        for (int end = 0; end <= blur; ++end)
            for (int i = 0; i < 8; ++i) {
                const Vector c((i & 1) ? 10.f : 0.f, (i & 2) ? 6.f : 0.f, (i & 4) ? 4.f : 0.f);
                const Vector w = volume_math::applyPoint(end ? end1 : skewedGridToWorld(), c);
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::min(lo[a], (&w.x)[a]);
                    hi[a] = std::max(hi[a], (&w.x)[a]);
                }
            }
        KUtils::StaticBox box;
        v.getBBox(box);
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(box.b[a], lo[a], 1e-4f) << blur;
            EXPECT_NEAR(box.b[3 + a], hi[a], 1e-4f) << blur;
        }
    }

    KUtils::StaticBox box, left, right;
    v.getBBox(box);
    EXPECT_TRUE(v.canSplit());
    EXPECT_EQ(v.splitBBox(1, 0.25f, left, right), 1);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(left.b[i], i == 4 ? 0.25f : box.b[i]);
        EXPECT_EQ(right.b[i], i == 1 ? 0.25f : box.b[i]);
    }
    EXPECT_EQ(v.getTypeTag(), 0x4F5A2931);
    EXPECT_STREQ(v.getShadeableName(), "EmberonGeom");
}

struct RecordingServer : KUtils::RayServer {
    void primitiveNotify(int, KUtils::GenericPrimitive*) override {}
    int addPrimitive(int index, KUtils::GenericPrimitive* prim, KUtils::GenericPrimitive* gen, int64_t id) override {
        added.push_back({index, prim, gen, id});
        return 0;
    }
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

TEST(VolumeShaderKeltoGenerator, ForwardsToItsOwnerAndRegistersThePrimitive) {
    VolumeShaderKelto v;
    VolumeShaderKelto::KRGeomGenerator& g = v.geomGenerator;
    EXPECT_EQ(g.registrationId, -1);
    EXPECT_EQ(g.getShadeable(), static_cast<KUtils::Shadeable*>(&v));
    EXPECT_EQ(g.getShadeInstance(), &v.shadeInst);
    EXPECT_EQ(g.getShadeData(), nullptr);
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
    KUtils::RSRay ray{};
    ray.origin = Vector(1, 2, 3);
    ray.direction = Vector(0, 0, 2);
    ray.hitDist = 1.5f;
    ray.hitPrimitive = &v;
    ray.userValue = 0x1234;
    ray.context = &ctx;
    KUtils::HitRecord hit{};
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
    const Vector w(3, -2, 7);
    expectNear(volume_math::applyPoint(s.unitToWorld0, volume_math::applyPoint(s.worldToUnit0, w)), w, 1e-4f);
    expectNear(volume_math::applyPoint(s.nodeTMInverse, volume_math::applyPoint(node, w)), w, 1e-5f);

    v.releaseVolumeShader();
    for (int c = 0; c < 3; ++c) expectNear(s.nodeTM.m[c], volume_math::identity().m[c], 0.0f);

    // A singular linear part: zeros and false.
    Vector in[3] = {Vector(1, 2, 3), Vector(2, 4, 6), Vector(0, 1, 0)}, out[3];
    EXPECT_FALSE(VolumeShaderKelto::invert3x3(in, out));
    for (const Vector& o : out) expectNear(o, Vector(0, 0, 0), 0.0f);
}

// A sphere of radius r about the origin of grid space, seen through a
// non-uniformly scaled node: the world normal from the grid gradient must be
// the analytic ellipsoid's normal.
TEST(VolumeShaderKeltoShadeInst, GradientsMapToWorldByTheInverseTranspose) {
    const Transform g2w = makeTransform(Vector(3, 0, 0), Vector(0, 1, 0), Vector(0, 0, 0.5f), Vector(2, 0, 0));
    const Transform w2g = volume_math::inverse(g2w);
    for (float th : {0.3f, 1.1f, 2.0f}) {
        const Vector gp(std::cos(th), std::sin(th) * 0.6f, std::sin(th) * 0.8f);  // on the unit sphere
        const Vector g = gp * 2.0f;                                                 // gradient of |p|^2
        const Vector n = VolumeShaderKelto::gradientToWorld(w2g, g);
        // Ellipsoid (x-2)^2/9 + y^2 + z^2/0.25 = 1 at the world point.
        const Vector wp = volume_math::applyPoint(g2w, gp);
        const Vector analytic(2 * (wp.x - 2) / 9, 2 * wp.y, 2 * wp.z / 0.25f);
        const float ln = std::sqrt(KUtils::dot(n, n)), la = std::sqrt(KUtils::dot(analytic, analytic));
        expectNear(n * (1 / ln), analytic * (1 / la), 1e-5f);
    }
}

KUtils::KeltoContext rayContext(KUtils::ThreadData* td, int level, int index, uint32_t tag) {
    KUtils::KeltoContext c;
    c.threadData = td;
    c.levelIndex = level;
    c.recordIndex = index;
    c.rayTag = tag;
    return c;
}

TEST(VolumeShaderKeltoRayRecords, ARecordCountsOnlyForItsOwnRay) {
    VolumeShaderKelto v;
    ASSERT_TRUE(v.setThreadCount(4));
    KUtils::ThreadData t2(nullptr, 2, 4), t3(nullptr, 3, 4);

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
    KUtils::ThreadData far(nullptr, 4, 8), negative(nullptr, -1, 8);
    EXPECT_FALSE(v.storeRayRecord(rayContext(&far, 0, 0, 5), d));
    EXPECT_FALSE(v.storeRayRecord(rayContext(&negative, 0, 0, 5), d));
    EXPECT_FALSE(v.storeRayRecord(rayContext(&t2, 0, -1, 5), d));

    // A new frame drops the records: nothing matches any more.
    ASSERT_TRUE(v.setThreadCount(4));
    EXPECT_FALSE(v.loadRayRecord(camera, got));
}

TEST(VolumeShaderKeltoLightCache, TheRendererSelectsTheRendererCache) {
    VolumeShaderKelto v;
    std::unique_ptr<VolumeShader::ICdlGridLightCache> basic(v.createGridLightCache());
    EXPECT_NE(dynamic_cast<VolumeShader::CdlGridLightCacheBasic*>(basic.get()), nullptr);
    KUtils::KeltoRenderer renderer;
    v.currentRenderer = &renderer;
    std::unique_ptr<VolumeShader::ICdlGridLightCache> kelto(v.createGridLightCache());
    EXPECT_NE(dynamic_cast<VolumeShaderKelto::CdlGridLightCacheKelto*>(kelto.get()), nullptr);
}

}  // namespace
