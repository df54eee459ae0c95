// The extension interfaces of the volume primitive: the BSDF interface while
// the diffuse colour is on, the shade instance's three interfaces by id, its
// coordinate-space answers, the velocity at a hit and the reference point
// pulled back along the normal (non-uniformly scaled node).
#include "kelto_render_max/render/volume_shader_kelto.h"

#include "kelto_render_max/volume_shader/transform_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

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

// Grid to world: scale (3, 1, 0.5), a turn about z, then a shift.
Transform stretchedGridToWorld() {
    const float c = std::cos(0.5f), s = std::sin(0.5f);
    return makeTransform(Vector(3 * c, 3 * s, 0), Vector(-s, c, 0), Vector(0, 0, 0.5f), Vector(1, -2, 3));
}

void expectNear(const Vector& a, const Vector& b, float tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

Vector unit(const Vector& v) { return v * (1.0f / std::sqrt(KUtils::dot(v, v))); }

void place(VolumeShaderKelto& v, const Transform& g2w0, const Transform& g2w1) {
    const int size[3] = {8, 4, 2};
    v.setGridSize(size);
    v.setNodeTransforms(volume_math::inverse(g2w0), volume_math::inverse(g2w1), volume_math::identity());
    v.settings.moving = true;
    v.shadeInst.setTransforms(volume_math::identity(), volume_math::identity());
}

TEST(VolumeShaderKeltoInterfaces, BsdfInterfaceWhileTheDiffuseColourIsOn) {
    VolumeShaderKelto v;
    EXPECT_EQ(v.getInterface(KUtils::BSDFInterface::kId), nullptr);
    v.renderFlags |= VolumeShader::kFlagDiffuse;
    PluginInterface* i = v.getInterface(KUtils::BSDFInterface::kId);
    ASSERT_EQ(i, static_cast<KUtils::BSDFInterface*>(&v));
    EXPECT_EQ(i->getInterfaceId(), 0x77770020);
    EXPECT_STREQ(i->getInterfaceName(), "EXT_BSDF");
    EXPECT_EQ(i->getPlugin(), static_cast<PluginBase*>(static_cast<KUtils::Shadeable*>(&v)));
    EXPECT_EQ(v.getInterface(0x1234), nullptr);
    // Freed through the interface part, as the renderer may.
    KUtils::BSDFInterface* owned = new VolumeShaderKelto;
    delete owned;
}

TEST(VolumeShaderKeltoInterfaces, ShadeInstanceAnswersItsThreeInterfacesById) {
    VolumeShaderKelto v;
    VolumeShaderKelto::ShadeInst& s = v.shadeInst;
    const struct {
        int id;
        const char* name;
    } cases[] = {
        {int(0xFFFF0001), "EXT_DEFAULT_SHADE_INSTANCE"},
        {0x77915061, "EXT_OBJECT_SHADE_INSTANCE"},
        {0x77A1300C, "EXT_REFERENCED_SURFACE"},
    };
    for (const auto& c : cases) {
        PluginInterface* i = s.getInterface(c.id);
        ASSERT_NE(i, nullptr) << c.name;
        EXPECT_EQ(i->getInterfaceId(), c.id);
        EXPECT_STREQ(i->getInterfaceName(), c.name);
        EXPECT_EQ(i->getPlugin(), static_cast<PluginBase*>(static_cast<KUtils::KeltoShadeInstance*>(&s)));
    }
    EXPECT_EQ(s.getInterface(0x77770020), nullptr);
}

TEST(VolumeShaderKeltoInterfaces, CoordinateSpacesOfAHit) {
    VolumeShaderKelto v;
    KeltoContext ctx;
    ctx.hitPoint = Vector(1, 2, 3);
    ctx.normal = Vector(0, 1, 0);
    ctx.geomNormal = Vector(0, 0, 1);
    ctx.contextVectorA = Vector(4, 5, 6);
    ctx.mbTime = 0.0f;
    VolumeShaderKelto::ShadeInst& s = v.shadeInst;
    // Freshly made: identity node transform.
    expectNear(s.getObjectPoint(ctx), ctx.hitPoint, 0.0f);
    expectNear(s.getContextPoint(ctx), ctx.hitPoint, 0.0f);
    expectNear(s.getContextNormal(ctx), ctx.normal, 0.0f);
    expectNear(s.getContextVectorA(ctx), ctx.contextVectorA, 0.0f);
    expectNear(s.getContextVectorB(ctx), ctx.geomNormal, 0.0f);
    expectNear(s.getWorldPoint(ctx), ctx.hitPoint, 0.0f);

    Transform end1 = stretchedGridToWorld();
    end1.offs = end1.offs + Vector(2, 0, 0);
    place(v, stretchedGridToWorld(), end1);
    const Transform node = makeTransform(Vector(2, 0, 0), Vector(0, 1, 0), Vector(0, 0, 4), Vector(1, 1, 1));
    s.setTransforms(node, volume_math::identity());
    expectNear(volume_math::applyPoint(node, s.getObjectPoint(ctx)), ctx.hitPoint, 1e-5f);

    const Vector p(3, -1, 2);
    for (float t : {0.0f, 1.0f, 0.25f}) {
        ctx.mbTime = t;
        Transform g2w;
        v.getGridToWorldAtTime(t, g2w);
        // The unit cube corner (1, 1, 1) is the grid's far corner.
        const Vector unitP = s.worldToObjectPoint(ctx, p);
        const Vector gridP(unitP.x * 8, unitP.y * 4, unitP.z * 2);
        expectNear(volume_math::applyPoint(g2w, gridP), p, 1e-4f);
    }
    ctx.mbTime = 0.0f;
    const Vector vec(0.5f, -2, 1);
    expectNear(s.objectToWorldVector(ctx, s.worldToObjectVector(ctx, vec)), vec, 1e-5f);
    expectNear(s.objectToWorldPoint(ctx, s.worldToObjectPoint(ctx, p)), p, 1e-4f);

    // A grid of resolution 0 along an axis: zero object-space answers.
    VolumeShaderKelto flat;
    const int size[3] = {4, 0, 4};
    flat.setGridSize(size);
    flat.shadeInst.setTransforms(volume_math::identity(), volume_math::identity());
    expectNear(flat.shadeInst.worldToObjectPoint(ctx, p), Vector(0, 0, 0), 0.0f);
}

// A velocity field that is the same everywhere, in cells per second.
class DriftingVolume : public VolumeShaderKelto {
public:
    using KUtils::GenericPrimitive::getVelocity;
    Vector& getVelocity(Vector& out, const Vector&) override {
        out = Vector(2, 0, -1);
        return out;
    }
};

TEST(VolumeShaderKeltoInterfaces, VelocityFromTheFieldOrFromTheRayRecord) {
    DriftingVolume v;
    Transform end1 = stretchedGridToWorld();
    end1.offs = end1.offs + Vector(0.5f, 0, -0.25f);
    place(v, stretchedGridToWorld(), end1);
    v.settings.frameDuration = 1.0f / 25.0f;
    KeltoContext ctx;
    ctx.hitPoint = Vector(2, 1, 3);
    ctx.mbTime = 0.0f;
    // Field: the grid velocity over a frame taken to world, plus the node's
    // own motion over the shutter.
    const Vector want = volume_math::applyVector(stretchedGridToWorld(), Vector(2, 0, -1)) * (1.0f / 25.0f) +
                        Vector(0.5f, 0, -0.25f);
    expectNear(v.shadeInst.getVelocity(ctx), want, 1e-5f);

    // Stored: the record's velocity, zero without a record or without one kept.
    v.settings.storedVelocity = true;
    KUtils::KeltoThreadData td(nullptr, 0, 1);
    ASSERT_TRUE(v.setThreadCount(1));
    ctx.threadData = &td;
    ctx.levelIndex = 2;
    ctx.recordIndex = 1;
    ctx.rayTag = 9;
    expectNear(v.shadeInst.getVelocity(ctx), Vector(0, 0, 0), 0.0f);
    VolumeShaderKelto::RayData data;
    ASSERT_TRUE(v.storeRayRecord(ctx, data));
    expectNear(v.shadeInst.getVelocity(ctx), Vector(0, 0, 0), 0.0f);
    data.velocityPresent = true;
    data.velocity = Vector(7, 8, 9);
    ASSERT_TRUE(v.storeRayRecord(ctx, data));
    expectNear(v.shadeInst.getVelocity(ctx), Vector(7, 8, 9), 0.0f);
}

// The reference point lies bias cells inside the surface along the grid's
// own normal: grid point minus bias x unit grid normal, taken to world.
TEST(VolumeShaderKeltoInterfaces, ReferencePointMovesBiasCellsAlongTheGridNormal) {
    VolumeShaderKelto v;
    place(v, stretchedGridToWorld(), stretchedGridToWorld());
    v.settings.moving = false;
    const Transform G = stretchedGridToWorld(), W = volume_math::inverse(G);
    for (float th : {0.3f, 1.2f, 2.5f}) {
        const Vector ng = unit(Vector(std::cos(th), std::sin(th) * 0.6f, std::sin(th) * 0.8f));
        const Vector pg = Vector(4, 2, 1) + ng * 1.5f;
        KeltoContext ctx;
        ctx.mbTime = 0.0f;
        ctx.hitPoint = volume_math::applyPoint(G, pg);
        // The world normal of the surface: W^T n.
        ctx.normal = unit(Vector(KUtils::dot(W.m[0], ng), KUtils::dot(W.m[1], ng), KUtils::dot(W.m[2], ng)));
        for (float bias : {0.7f, -0.4f}) {
            v.settings.bias = bias;
            expectNear(v.shadeInst.getReferencePoint(ctx), volume_math::applyPoint(G, pg - ng * bias), 1e-4f);
        }
        v.settings.bias = 1e-7f;
        expectNear(v.shadeInst.getReferencePoint(ctx), ctx.hitPoint, 0.0f);
        v.settings.bias = 0.7f;
        ctx.normal = Vector(0, 0, 0);
        expectNear(v.shadeInst.getReferencePoint(ctx), ctx.hitPoint, 0.0f);
    }
}

}  // namespace
