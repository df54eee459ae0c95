// Isosurface volumes through the stand-in renderer: hits and normals of an
// analytic sphere (also seen through a non-uniformly scaled, turned node),
// rays that start inside, shadow rays through both surfaces, and the cutter
// mesh cutting the sphere (plain and inverted).
#include "kelto_render_max/render/volume_shader_kelto.h"
#include "tests/render/isosurface_sphere.h"

#include "kelto_render_max/volume_shader/transform_math.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace illum_test {
CDLUtils::CdlKDTree* newCutterBox(const KUtils::Vector& lo, const KUtils::Vector& hi);
CDLUtils::CdlKDTree* newCutterBoxes(const std::vector<KUtils::Vector>& lo, const std::vector<KUtils::Vector>& hi);
void deleteCutterBox(CDLUtils::CdlKDTree* tree);
}  // namespace illum_test

namespace {

using KUtils::KeltoContext;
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

Vector unit(const Vector& v) { return v * (1.0f / std::sqrt(KUtils::dot(v, v))); }

using render_test::SphereVolume;
const Vector kCentre = render_test::kSphereCentre;
const float kSurfaceRadius = render_test::kSphereSurfaceRadius;
typedef render_test::SurfaceHit Hit;

struct Scene {
    KUtils::KeltoRenderer renderer;
    SphereVolume volume;
    KUtils::KeltoThreadData* thread = nullptr;
    Transform gridToWorld;

    explicit Scene(const Transform& g2w) : gridToWorld(g2w) {
        const Transform w2g = volume_math::inverse(g2w);
        volume.setNodeTransforms(w2g, w2g, volume_math::identity());
        volume.setGizmoTransform(volume_math::identity(), volume_math::identity());
        volume.setThreadCount(1);
        renderer.getSettings().maxTranspLevels = 8;
        volume.geomGenerator.addToRayServer(&renderer.getRayServer(), -1);
        thread = renderer.getThreadData(0);
    }

    // Traces a ray of the given flags; the hits the surface was shaded at.
    std::vector<Hit> trace(const Vector& origin, const Vector& dir, uint64_t flags = KeltoContext::kRayCamera,
                           KeltoContext* parent = nullptr, void* startObject = nullptr) {
        volume.hits.clear();
        KeltoContext* c = thread->acquireContext();
        c->parent = parent;
        c->currentObject = startObject;
        c->origin = origin;
        c->direction = c->normDirection = dir;
        c->tmin = 0.0f;
        c->tmax = 1e18f;
        c->rayFlags = flags;
        c->rayKind = (flags & KeltoContext::kRayCamera) ? int(KeltoContext::kKindCamera) : 0;
        c->elementManager = &thread->elementManager;
        renderer.trace(c);
        thread->releaseContext(c);
        return volume.hits;
    }

    // The analytic crossings of the world ray with the sphere of grid space.
    bool analytic(const Vector& o, const Vector& d, float& t0, float& t1) const {
        const Transform w2g = volume_math::inverse(gridToWorld);
        const Vector og = volume_math::applyPoint(w2g, o) - kCentre, dg = volume_math::applyVector(w2g, d);
        const double a = KUtils::dot(dg, dg), b = 2.0 * KUtils::dot(og, dg),
                     c = KUtils::dot(og, og) - double(kSurfaceRadius) * kSurfaceRadius;
        const double disc = b * b - 4 * a * c;
        if (disc < 0) return false;
        t0 = float((-b - std::sqrt(disc)) / (2 * a));
        t1 = float((-b + std::sqrt(disc)) / (2 * a));
        return true;
    }
    // The outward world normal of the surface at a world point.
    Vector analyticNormal(const Vector& p) const {
        const Transform w2g = volume_math::inverse(gridToWorld);
        const Vector g = volume_math::applyPoint(w2g, p) - kCentre;
        // Gradient of |W p + w - c|^2 in world space: W^T (grid offset).
        return unit(Vector(KUtils::dot(w2g.m[0], g), KUtils::dot(w2g.m[1], g), KUtils::dot(w2g.m[2], g)));
    }
};

void expectNear(const Vector& a, const Vector& b, float tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

Transform uniformNode() {
    return makeTransform(Vector(0.5f, 0, 0), Vector(0, 0.5f, 0), Vector(0, 0, 0.5f), Vector(-8, -8, -8));
}

// Scale (3, 1, 0.5), a turn about z, then a shift.
Transform stretchedNode() {
    const float c = std::cos(0.5f), s = std::sin(0.5f);
    return makeTransform(Vector(3 * c, 3 * s, 0), Vector(-s, c, 0), Vector(0, 0, 0.5f), Vector(1, -2, 3));
}

TEST(VolumeIsosurface, CameraRaysHitTheSphereWhereItLiesWithItsNormals) {
    for (const Transform& node : {uniformNode(), stretchedNode()}) {
        Scene scene(node);
        const Vector centre = volume_math::applyPoint(node, kCentre);
        const Vector offsets[] = {Vector(0, 0, 0), Vector(1.5f, -0.5f, 0.2f), Vector(-2, 1, 0.5f),
                                  Vector(0.3f, 3.5f, -1)};
        const Vector dirs[] = {Vector(0, 0, -1), unit(Vector(1, 0.4f, -0.3f)), unit(Vector(-0.2f, -1, 0.7f))};
        for (const Vector& d : dirs)
            for (const Vector& off : offsets) {
                const Vector origin = centre + off - d * 60.0f;
                float t0, t1;
                const bool crosses = scene.analytic(origin, d, t0, t1);
                const std::vector<Hit> hits = scene.trace(origin, d);
                if (!crosses) {
                    EXPECT_TRUE(hits.empty());
                    continue;
                }
                // In through the near side, out through the far side.
                ASSERT_EQ(hits.size(), 2u);
                EXPECT_NEAR(hits[0].dist, t0, 2e-4f * t0);
                EXPECT_NEAR(hits[1].dist, t1, 2e-4f * t1);
                for (int k = 0; k < 2; ++k) {
                    expectNear(hits[k].point, origin + d * hits[k].dist, 1e-3f);
                    expectNear(hits[k].normal, scene.analyticNormal(hits[k].point), 2e-3f);
                }
                EXPECT_LT(KUtils::dot(hits[0].normal, d), 0.0f);
                EXPECT_GT(KUtils::dot(hits[1].normal, d), 0.0f);
            }
        EXPECT_EQ(scene.renderer.badEventCount(), 0);
    }
}

TEST(VolumeIsosurface, RaysFromInsideAndShadowRaysFindTheWayOut) {
    Scene scene(stretchedNode());
    const Vector centre = volume_math::applyPoint(scene.gridToWorld, kCentre);
    const Vector d = unit(Vector(0.3f, -0.8f, 0.5f));
    float t0, t1;
    ASSERT_TRUE(scene.analytic(centre, d, t0, t1));
    std::vector<Hit> hits = scene.trace(centre, d);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NEAR(hits[0].dist, t1, 2e-4f * t1);
    EXPECT_GT(KUtils::dot(hits[0].normal, d), 0.0f);

    // A shadow ray crossing the sphere meets both surfaces, a missing one none.
    const Vector from = centre - d * 40.0f;
    EXPECT_EQ(scene.trace(from, d, KeltoContext::kRayShadow).size(), 2u);
    EXPECT_EQ(scene.trace(from + Vector(0, 0, 40), d, KeltoContext::kRayShadow).size(), 0u);
    // Rays that leave a hit on the surface know their side from its normal:
    // out along the normal nothing more, back in through the sphere the far
    // side.
    float e0, e1;
    ASSERT_TRUE(scene.analytic(from, d, e0, e1));
    KeltoContext* parent = scene.thread->acquireContext();
    parent->hitPoint = from + d * e0;
    parent->geomNormal = scene.analyticNormal(parent->hitPoint);
    void* self = scene.volume.volumeObject();
    EXPECT_EQ(scene.trace(parent->hitPoint, parent->geomNormal, KeltoContext::kRayShadow, parent, self).size(), 0u);
    EXPECT_EQ(scene.trace(parent->hitPoint, d, KeltoContext::kRayShadow, parent, self).size(), 1u);
    EXPECT_EQ(scene.trace(parent->hitPoint, d, KeltoContext::kRayCamera, parent, self).size(), 1u);
    // A shadow ray from a volume that counts this one as its own sees nothing.
    SphereVolume owner;
    parent->hitPrimitive = &owner;
    EXPECT_EQ(scene.trace(from, d, KeltoContext::kRayShadow, parent).size(), 2u);
    owner.ownsAll = true;
    EXPECT_EQ(scene.trace(from, d, KeltoContext::kRayShadow, parent).size(), 0u);
    EXPECT_EQ(scene.trace(from, d, KeltoContext::kRayCamera, parent).size(), 2u);
    scene.thread->releaseContext(parent);

    // Shadow rays are not seen when the volume casts none.
    scene.volume.giFlags = 0x4;
    EXPECT_EQ(scene.trace(from, d, KeltoContext::kRayShadow).size(), 0u);
}

TEST(VolumeIsosurface, TheCutterMeshCutsTheSphere) {
    test_support::LogCapture log;
    // Grid space is world space; the cutter keeps x below or above 16.
    Scene scene(volume_math::identity());
    struct Case {
        const char* what;
        Vector lo, hi;
        bool inverted;
        Vector origin, dir;
        std::vector<float> xs;       // hit x, in order
        std::vector<float> normalX;  // normal x, in order
    } cases[] = {
        {"left half kept, through it", {-50, -50, -50}, {16, 50, 50}, false, {-20, 16, 16}, {1, 0, 0}, {7, 16},
         {-1, 1}},
        {"right half kept: in through the cut", {16, -50, -50}, {50, 50, 50}, false, {-20, 16, 16}, {1, 0, 0},
         {16, 25}, {-1, 1}},
        {"left half cut away (inverted)", {-50, -50, -50}, {16, 50, 50}, true, {-20, 16, 16}, {1, 0, 0}, {16, 25},
         {-1, 1}},
        {"from the right, left half kept", {-50, -50, -50}, {16, 50, 50}, false, {50, 16, 16}, {-1, 0, 0},
         {16, 7}, {1, -1}},
        {"cutter beside the sphere", {30, -50, -50}, {40, 50, 50}, false, {-20, 16, 16}, {1, 0, 0}, {}, {}},
        {"sphere without the cutter box, inverted", {30, -50, -50}, {40, 50, 50}, true, {-20, 16, 16}, {1, 0, 0},
         {7, 25}, {-1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CDLUtils::CdlKDTree* cutter = illum_test::newCutterBox(c.lo, c.hi);
        ASSERT_NE(cutter, nullptr);
        scene.volume.gizmoTree = cutter;
        if (c.inverted)
            scene.volume.renderFlags |= VolumeShader::kFlagInvertedGizmo;
        else
            scene.volume.renderFlags &= ~uint32_t(VolumeShader::kFlagInvertedGizmo);
        for (uint64_t flags : {uint64_t(KeltoContext::kRayCamera), uint64_t(KeltoContext::kRayShadow)}) {
            const std::vector<Hit> hits = scene.trace(c.origin, c.dir, flags);
            ASSERT_EQ(hits.size(), c.xs.size());
            for (size_t k = 0; k < hits.size(); ++k) {
                EXPECT_NEAR(hits[k].point.x, c.xs[k], 2e-3f) << k;
                expectNear(hits[k].normal, Vector(c.normalX[k], 0, 0), 2e-3f);
            }
        }
        scene.volume.gizmoTree = nullptr;
        illum_test::deleteCutterBox(cutter);
    }
    EXPECT_EQ(log.text().find("infinite loop"), std::string::npos);
}

}  // namespace

namespace {

// The cutter seen through a turned, stretched gizmo: the cut lies on the
// mapped face, and its normal is the face normal by the gizmo's inverse
// transpose.
TEST(VolumeIsosurface, CutterHitsFollowTheGizmoTransform) {
    Scene scene(volume_math::identity());
    const float c = std::cos(0.5f), s = std::sin(0.5f);
    const Transform gizmo =
        makeTransform(Vector(2 * c, 2 * s, 0), Vector(-s, c, 0), Vector(0, 0, 1), Vector(10, 16, 16));
    scene.volume.setGizmoTransform(gizmo, gizmo);
    CDLUtils::CdlKDTree* cutter = illum_test::newCutterBox(Vector(-50, -50, -50), Vector(2, 50, 50));
    ASSERT_NE(cutter, nullptr);
    scene.volume.gizmoTree = cutter;
    const Transform toCutter = volume_math::inverse(gizmo);
    const Vector faceNormal = unit(Vector(toCutter.m[0].x, toCutter.m[1].x, toCutter.m[2].x));
    for (const Vector& d : {Vector(1, 0, 0), unit(Vector(1, 0.3f, -0.2f))}) {
        const std::vector<Hit> hits = scene.trace(kCentre - d * 36.0f, d);
        ASSERT_EQ(hits.size(), 2u);
        // In through the sphere, out through the cut.
        EXPECT_NEAR(std::sqrt(KUtils::dot(hits[0].point - kCentre, hits[0].point - kCentre)), kSurfaceRadius, 1e-3f);
        EXPECT_NEAR(volume_math::applyPoint(toCutter, hits[1].point).x, 2.0f, 1e-3f);
        expectNear(hits[1].normal, faceNormal, 1e-4f);
    }
    scene.volume.gizmoTree = nullptr;
    illum_test::deleteCutterBox(cutter);
}

}  // namespace

namespace {

// Sixty cutter slabs in front of the sphere, then the box that cuts it: the
// slabs the ray crosses outside the liquid change nothing and cost no walk.
TEST(VolumeIsosurface, CutterCrossingsOutsideTheLiquidDoNotCount) {
    test_support::LogCapture log;
    Scene scene(volume_math::identity());
    std::vector<Vector> lo, hi;
    for (int i = 0; i < 60; ++i) {
        lo.push_back(Vector(-15.0f + 0.3f * float(i), -50, -50));
        hi.push_back(Vector(-14.9f + 0.3f * float(i), 50, 50));
    }
    lo.push_back(Vector(6, -50, -50));
    hi.push_back(Vector(16, 50, 50));
    CDLUtils::CdlKDTree* cutter = illum_test::newCutterBoxes(lo, hi);
    ASSERT_NE(cutter, nullptr);
    scene.volume.gizmoTree = cutter;
    const std::vector<Hit> hits = scene.trace(Vector(-20, 16, 16), Vector(1, 0, 0));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_NEAR(hits[0].point.x, 7.0f, 2e-3f);
    EXPECT_NEAR(hits[1].point.x, 16.0f, 2e-3f);
    EXPECT_EQ(log.text().find("infinite loop"), std::string::npos);
    scene.volume.gizmoTree = nullptr;
    illum_test::deleteCutterBox(cutter);
}

}  // namespace
