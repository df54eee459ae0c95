// The stand-in's own shadeable, primitives and lights.
#include "platform/kelto/krender/krender_scene.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

using kelto::cadd;
using kelto::cmul;
using kelto::cscale;

// The opacity 1 - transparency is used twice: as alpha and as the factor on the albedo. A
// transparency of 0.25 gives alpha 0.75 and keeps three quarters of the diffuse colour. Emission
// is added unscaled.
void SurfaceShadeable::shade(KeltoContext* ctx) {
    const AColor& t = transparency;
    ctx->result.transparency = t;
    ctx->result.transparency2 = t;
    ctx->result.alpha = AColor(1 - t.r, 1 - t.g, 1 - t.b, 1 - t.a);
    ctx->result.colour = AColor();
    // Shadow rays leave with black colour and the transparency already stored, so the lighting
    // below runs for other rays only.
    if (ctx->isShadowRay()) return;
    DiffuseBRDF brdf(cmul(albedo, AColor(1 - t.r, 1 - t.g, 1 - t.b, 1 - t.a)));
    ctx->lightWithBRDF(&brdf, 3);
    ctx->result.colour = cadd(ctx->result.colour, emission);
}

// Solves a*t*t + 2*b*t + c = 0, b being half the usual linear term, hence no factor 4 in disc.
// Radius 1 at the origin and a ray from z = -3 along +z give b = -3, c = 8, disc = 1 and roots 2
// and 4.
int SpherePrimitive::intersect(RSRay& ray) {
    const Vector oc = ray.origin - centre;
    const float a = dot(ray.direction, ray.direction);
    const float b = dot(oc, ray.direction);
    const float c = dot(oc, oc) - radius * radius;
    const float disc = b * b - a * c;
    // The negated test rejects NaN as well as a miss; a zero direction would divide by zero.
    if (!(disc >= 0) || a == 0) return 0;
    const float s = std::sqrt(disc);
    float t = (-b - s) / a;
    // The far root serves rays that start inside the sphere or whose tmin lies past the near side.
    if (!(t > ray.tmin)) t = (-b + s) / a;
    // ray.hitDist holds the nearest hit so far, so it must be set before the first primitive is
    // tried and shrinks with each accepted hit.
    if (!(t > ray.tmin) || !(t < ray.hitDist)) return 0;
    ray.hitDist = t;
    ray.hitPrimitive = this;
    return 1;
}

void SpherePrimitive::setIntersectionData(RSRay& ray, HitRecord& hit) {
    GenericPrimitive::setIntersectionData(ray, hit);
    // Reads hit.point, so the base call has to stay ahead of it.
    hit.normal = kelto::vnorm(hit.point - centre);
    hit.shadingNormal = hit.normal;
}

void SpherePrimitive::getBBox(StaticBox& box) {
    box = StaticBox{{centre.x - radius, centre.y - radius, centre.z - radius, centre.x + radius, centre.y + radius,
                     centre.z + radius}};
}

int PlanePrimitive::intersect(RSRay& ray) {
    const float denom = dot(ray.direction, n);
    // A ray nearly parallel to the plane, or a NaN, counts as a miss before the division.
    if (!(std::fabs(denom) > 1e-20f)) return 0;
    const float t = dot(point - ray.origin, n) / denom;
    if (!(t > ray.tmin) || !(t < ray.hitDist)) return 0;
    ray.hitDist = t;
    ray.hitPrimitive = this;
    return 1;
}

void PlanePrimitive::setIntersectionData(RSRay& ray, HitRecord& hit) {
    GenericPrimitive::setIntersectionData(ray, hit);
    hit.normal = n;
    hit.shadingNormal = n;
}

int SlabStackPrimitive::intersect(RSRay& ray) {
    const float dz = ray.direction.z;
    if (layers <= 0 || !(std::fabs(dz) > 1e-20f) || !(spacing > 0)) return 0;
    const float oz = ray.origin.z;
    auto tAt = [&](int k) { return (z0 + float(k) * spacing - oz) / dz; };
    // First layer beyond tmin along the ray.
    const float zStart = oz + ray.tmin * dz;
    int k;
    if (!std::isfinite(zStart)) return 0;
    if (dz > 0) {
        // Estimates the layer by division: with z0 = 0, spacing 1 and zStart = 1.5, f is 1 and k
        // is 2. Clamping before the cast keeps int(f) in range, and the two loops then correct
        // rounding against tAt, the same value that is reported as the distance.
        float f = std::floor((zStart - z0) / spacing);
        k = f < 0 ? 0 : (f >= float(layers) ? layers : int(f) + 1);
        while (k > 0 && tAt(k - 1) > ray.tmin) --k;
        while (k < layers && !(tAt(k) > ray.tmin)) ++k;
        if (k >= layers) return 0;
    } else {
        // Mirror case for a descending ray: zStart = 1.5 gives f = 2 and k = 1, and k = -1 means
        // that no layer is left below.
        float f = std::ceil((zStart - z0) / spacing);
        k = f > float(layers - 1) ? layers - 1 : (f <= 0 ? -1 : int(f) - 1);
        while (k < layers - 1 && tAt(k + 1) > ray.tmin) ++k;
        while (k >= 0 && !(tAt(k) > ray.tmin)) --k;
        if (k < 0) return 0;
    }
    const float t = tAt(k);
    if (!(t < ray.hitDist)) return 0;
    ray.hitDist = t;
    ray.hitPrimitive = this;
    return 1;
}

void SlabStackPrimitive::setIntersectionData(RSRay& ray, HitRecord& hit) {
    GenericPrimitive::setIntersectionData(ray, hit);
    hit.normal = Vector(0, 0, 1);
    hit.shadingNormal = hit.normal;
}

// Scales light by 1 - opacity per channel, as gathered by a shadow ray: light 2 through opacity
// 0.25 leaves 1.5. Without a renderer, with shadows off or without a spawned context the light
// comes back unchanged.
AColor shadowedLight(KeltoContext* ctx, const Vector& dir, float distance, const AColor& light, void* hostLight) {
    if (!ctx || !ctx->renderer || !ctx->renderer->getSettings().shadows) return light;
    // ctx->spawn(1) without the call across the library.
    KeltoContext* c = ctx->renderer->spawnContext(ctx, 1);
    if (!c) return light;
    const Vector& p = ctx->hitPoint;
    const float scale = std::max(std::fabs(p.x), std::max(std::fabs(p.y), std::fabs(p.z)));
    c->rayFlags |= KeltoContext::kRayShadow;
    c->origin = p;
    c->direction = dir;
    c->normDirection = dir;
    // The start offset grows with the largest coordinate because float spacing does: a largest
    // coordinate of 99 gives 0.01.
    c->tmin = 1e-4f * (1.0f + scale);
    c->tmax = distance;
    c->currentObject = ctx->currentObject;
    c->hostLight = hostLight;
    c->lightColor = light;
    // setReflectDerivs(ctx, c, dir, 2, distance), and the context's trace and
    // release, without the calls across the library (once per shadow ray).
    c->derivDirection = dir;
    c->derivKind = 2;
    c->derivDistance = distance;
    KeltoRenderer* const r = c->renderer;
    if (r) r->trace(c);
    // Copied out before the context is released, since c must not be read afterwards.
    const AColor o = c->tracedOpacity;
    if (r) r->releaseContext(c);
    return AColor(light.r * std::max(0.0f, 1 - o.r), light.g * std::max(0.0f, 1 - o.g),
                  light.b * std::max(0.0f, 1 - o.b), light.a * std::max(0.0f, 1 - o.a));
}

AColor& PointLight::evalLight(AColor& out, KeltoContext* ctx, BRDFSampler* brdf, int skip) {
    out = AColor();
    if (skip || !ctx || !brdf) return out;
    const Vector v = position - ctx->hitPoint;
    const float d2 = dot(v, v);
    const float d = std::sqrt(d2);
    // Stops a light at the hit point from dividing by zero below.
    if (!(d > 1e-6f)) return out;
    const Vector dir = v * (1.0f / d);
    // With decay 2 and distance 2, f is 0.25.
    const float f = decay == 2 ? 1.0f / d2 : (decay == 1 ? 1.0f / d : 1.0f);
    AColor e = cscale(colour, intensity * f);
    AColor s = shadowedLight(ctx, dir, d, e, this);
    out = brdf->eval(ctx, dir, s, e, 1e18f, 3);
    // Must follow eval; bit 6 of the context's flagByte is passed on as 0 or 1.
    brdf->commitShadow((ctx->flagByte >> 6) & 1);
    return out;
}

AColor& DirectionalLight::evalLight(AColor& out, KeltoContext* ctx, BRDFSampler* brdf, int skip) {
    out = AColor();
    if (skip || !ctx || !brdf) return out;
    const Vector dir = kelto::vnorm(towards);
    AColor e = colour;
    // 1e18 stands in for an infinite distance, so the shadow ray has practically no far end.
    AColor s = shadowedLight(ctx, dir, 1e18f, e, this);
    out = brdf->eval(ctx, dir, s, e, 1e18f, 3);
    brdf->commitShadow((ctx->flagByte >> 6) & 1);
    return out;
}

}  // namespace KUtils
