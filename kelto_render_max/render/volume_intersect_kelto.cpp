// The renderer's view of a volume: box spans, which rays see it, and the
// shade result of a march.
#include "kelto_render_max/render/volume_shader_kelto.h"

#include <algorithm>
#include <cmath>

using KUtils::Color;
using KUtils::KeltoContext;

bool VolumeShaderKelto::gridBoxSpan(const VolumeShader::GridRay& ray, const int size[3], float tnear, float tfar,
                                    float& t0, float& t1) {
    t0 = tnear;
    t1 = tfar;
    for (int a = 0; a < 3; ++a) {
        const float o = (&ray.origin.x)[a];
        const float inv = std::max(-1e18f, std::min(1e18f, (&ray.invDirection.x)[a]));
        float lo = (0.0f - o) * inv, hi = (float(size[a]) - o) * inv;
        if (lo > hi) std::swap(lo, hi);
        // A ray along the slab from inside stays unbounded on this axis.
        if (!(lo == lo)) lo = -1e30f;
        if (!(hi == hi)) hi = 1e30f;
        t0 = std::max(t0, lo);
        t1 = std::min(t1, hi);
    }
    return t0 <= t1 * 1.000001f;
}

bool VolumeShaderKelto::visibleTo(const KeltoContext& ctx) const {
    if (!(renderFlags & kFlagDataPresent)) return false;
    const uint64_t f = ctx.rayFlags;
    if (!(renderFlags & kFlagIsosurface)) {
        // The enclosing-volume probe passes through media, known by its flag.
        for (const KeltoContext* c = &ctx; c; c = c->parent)
            if (c->rayFlags & KeltoContext::kRayProbe) return false;
    }
    if ((f & KeltoContext::kRayShadow) && (giFlags & 0x4)) return false;
    if ((f & KeltoContext::kRayCamera) && (giFlags & 0x20) && ctx.pathDepth == 0) return false;
    if ((f & KeltoContext::kRayReflect) && (giFlags & 0x40)) return false;
    if ((f & KeltoContext::kRayRefract) && (giFlags & 0x80000000u)) return false;
    return true;
}

void VolumeShaderKelto::composeResult(KUtils::ShadeResult& out, const Color& colour, const Color& opacity, float g) {
    const float op[3] = {opacity.r, opacity.g, opacity.b};
    float c[3] = {colour.r, colour.g, colour.b};
    if (g != 1.0f && op[0] + op[1] + op[2] >= 1e-6f) {
        for (int i = 0; i < 3; ++i) {
            // A zero opacity channel has nothing to divide: its colour stays.
            if (!(op[i] > 0.0f)) continue;
            const float x = c[i] / op[i];
            if (!(x > 0.0f)) {
                c[i] = 0.0f;
                continue;
            }
            const float e = std::max(-88.37626f, std::min(88.37626f, g * std::log(x)));
            c[i] = std::exp(e) * op[i];
        }
    }
    out.colour = KUtils::AColor(c[0], c[1], c[2], 0.0f);
    out.alpha = KUtils::AColor(op[0], op[1], op[2], (op[0] + op[1] + op[2]) * (1.0f / 3.0f));
    const KUtils::AColor t(std::max(0.0f, 1.0f - op[0]), std::max(0.0f, 1.0f - op[1]), std::max(0.0f, 1.0f - op[2]),
                           1.0f);
    out.transparency = t;
    out.transparency2 = t;
}
