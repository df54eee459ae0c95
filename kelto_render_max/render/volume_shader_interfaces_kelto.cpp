// The extension interfaces of the volume primitive: its BSDF interface and
// the coordinate-space answers of its shade instance for a hit.
#include "kelto_render_max/render/volume_shader_kelto.h"

#include "kelto_render_max/volume_shader/transform_math.h"

#include <algorithm>
#include <cmath>

using KUtils::KeltoContext;
using KUtils::Vector;

PluginInterface* VolumeShaderKelto::getInterface(int id) {
    // The BSDF part is handed out only while kFlagDiffuse is set; with the flag clear the same id
    // falls through to Shadeable, so the answer to one id can change with renderFlags.
    if (id == KUtils::BSDFInterface::kId && (renderFlags & kFlagDiffuse))
        return static_cast<KUtils::BSDFInterface*>(this);
    return KUtils::Shadeable::getInterface(id);
}

bool VolumeShaderKelto::storedVelocity(const RayData& data, Vector& out) {
    // On false, out keeps whatever it held, so the caller has to test the result before using it,
    // as getVelocity does.
    if (!data.velocityPresent) return false;
    out = data.velocity;
    return true;
}

// Shade instance.

PluginInterface* VolumeShaderKelto::ShadeInst::getInterface(int id) {
    // Each cast selects the base part that belongs to the id. With several bases these parts can
    // lie at different addresses, so the cast must match the id the caller will read the pointer
    // as.
    switch (id) {
    case KUtils::ObjectShadeInstance::kId:
        return static_cast<KUtils::ObjectShadeInstance*>(this);
    case KUtils::ReferencedSurface::kId:
        return static_cast<KUtils::ReferencedSurface*>(this);
    case KUtils::DefaultKeltoShadeInstance::kId:
        return static_cast<KUtils::DefaultKeltoShadeInstance*>(this);
    default:
        return KUtils::KeltoShadeInstance::getInterface(id);
    }
}

Vector VolumeShaderKelto::ShadeInst::getContextPoint(const KeltoContext& ctx) { return ctx.hitPoint; }
Vector VolumeShaderKelto::ShadeInst::getContextNormal(const KeltoContext& ctx) { return ctx.normal; }
Vector VolumeShaderKelto::ShadeInst::getContextVectorA(const KeltoContext& ctx) { return ctx.contextVectorA; }
Vector VolumeShaderKelto::ShadeInst::getContextVectorB(const KeltoContext& ctx) { return ctx.geomNormal; }

Vector VolumeShaderKelto::ShadeInst::getObjectPoint(const KeltoContext& ctx) {
    // This goes to node space, whereas the four worldToObject and objectToWorld methods below work
    // in the unit cube that spans the grid.
    return volume_math::applyPoint(nodeTMInverse, ctx.hitPoint);
}

Vector VolumeShaderKelto::ShadeInst::worldToObjectVector(const KeltoContext&, const Vector& v) {
    return volume_math::applyVector(worldToUnit0, v);
}

Vector VolumeShaderKelto::ShadeInst::worldToObjectPoint(const KeltoContext& ctx, const Vector& p) {
    const float t = ctx.mbTime;
    // At time 0 the start transform serves as it is; otherwise the two inverses kept by
    // setTransforms are blended, which saves an inversion per call.
    if (t == 0.0f) return volume_math::applyPoint(worldToUnit0, p);
    return volume_math::applyPoint(volume_math::blend(worldToUnit0, worldToUnit1, t), p);
}

Vector VolumeShaderKelto::ShadeInst::objectToWorldVector(const KeltoContext&, const Vector& v) {
    return volume_math::applyVector(unitToWorld0, v);
}

Vector VolumeShaderKelto::ShadeInst::objectToWorldPoint(const KeltoContext&, const Vector& p) {
    return volume_math::applyPoint(unitToWorld0, p);
}

Vector VolumeShaderKelto::ShadeInst::getVelocity(const KeltoContext& ctx) {
    VolumeShaderKelto* v = owner;
    if (!v) return Vector();
    // With this setting the ray's record is the only source: a missing record, or one without a
    // velocity, gives a default Vector and does not fall back to the field.
    if (v->settings.storedVelocity) {
        const RayData* data = v->findRayRecord(ctx);
        Vector out;
        return data && storedVelocity(*data, out) ? out : Vector();
    }
    const float t = ctx.mbTime;
    Tm W, G;
    v->getWorldToGridAtTime(t, W);
    v->getGridToWorldAtTime(t, G);
    const Vector q = volume_math::applyPoint(W, ctx.hitPoint);
    Vector vel;
    static_cast<VolumeShader*>(v)->getVelocity(vel, q);
    const VolumeShader::Matrix3& R = v->motionRotation;
    // The columns of R weighted by q make the product R q, so the motion depends on the place in
    // the grid: q = (2, 0, 0) gives twice R.m[0] plus the translation. The frame duration scales
    // the field's part only.
    const Vector motion = R.m[0] * q.x + R.m[1] * q.y + R.m[2] * q.z + v->motionTranslation;
    return volume_math::applyVector(G, vel) * v->settings.frameDuration + motion;
}

Vector VolumeShaderKelto::ShadeInst::getWorldPoint(const KeltoContext& ctx) { return ctx.hitPoint; }

Vector VolumeShaderKelto::ShadeInst::getReferencePoint(const KeltoContext& ctx) {
    const Vector p = ctx.hitPoint, c = ctx.normal;
    VolumeShaderKelto* v = owner;
    const float b = v ? v->settings.bias : 0.0f;
    // The negated comparisons also catch NaN. Without an owner b is 0, so this return also keeps
    // the null v from being used below.
    if (!(std::fabs(b) > 1e-6f) || !(std::sqrt(KUtils::dot(c, c)) > 1e-6f)) return p;
    Tm G;
    v->getGridToWorldAtTime(ctx.mbTime, G);
    // The normal into grid space by the inverse transpose of world-to-grid
    // (the transpose of grid-to-world), the offset back as a vector.
    Vector u = gradientToWorld(G, c);
    const double len = std::sqrt(double(u.x) * u.x + double(u.y) * u.y + double(u.z) * u.z);
    const float big = std::max(std::fabs(u.x), std::max(std::fabs(u.y), std::fabs(u.z)));
    // Unit length in grid space makes the bias count in cells: a bias of 2 with u = (0, 0, 1)
    // steps back two cells along z, whatever their world size. A zero u stays zero and yields the
    // hit point.
    if (len > 0.0 && !(double(big) >= 1e18 * len)) u = u * float(1.0 / len);
    return p - volume_math::applyVector(G, u * b);
}
