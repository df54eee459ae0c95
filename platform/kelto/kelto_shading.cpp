// BRDF and BSDF sampler bases and the diffuse BRDF.
#include "platform/kelto/kelto_renderer.h"

#include <algorithm>

namespace KUtils {

BRDFSampler::~BRDFSampler() {}

AColor BRDFSampler::getContextColor(KeltoContext* ctx) { return ctx ? ctx->diffuseColor : AColor(); }

AColor BRDFSampler::getTransparency(KeltoContext* ctx) {
    AColor p = getTransparencyProbability(ctx);
    return AColor(std::max(0.0f, 1 - p.r), std::max(0.0f, 1 - p.g), std::max(0.0f, 1 - p.b), std::max(0.0f, 1 - p.a));
}

float BRDFSampler::getDMCParam(KeltoContext* ctx, int dim) {
    (void)dim;
    // Without a renderer there is no generator to draw from, so the midpoint of [0, 1] stands in.
    if (!ctx || !ctx->renderer) return 0.5f;
    return ctx->renderer->getRandomGenerator()->next(ctx->randomState);
}

BSDFSampler::~BSDFSampler() {}

void BSDFSampler::traceBSDFForward(KeltoContext* ctx, int flags) {
    BRDFSampler* brdf = getBRDF();
    if (!ctx || !brdf) return;
    ctx->lightWithBRDF(brdf, flags);
    // Set before traceForward, so that call finds transparency and alpha already in the result; a
    // transparency of 0.25 gives alpha 0.75.
    AColor t = getBSDFTransparency(ctx);
    ctx->result.transparency = t;
    ctx->result.transparency2 = t;
    ctx->result.alpha = AColor(1 - t.r, 1 - t.g, 1 - t.b, 1 - t.a);
    brdf->traceForward(ctx, flags);
}

DiffuseBRDF::~DiffuseBRDF() {}

AColor DiffuseBRDF::getDiffuseColor(AColor& c) {
    AColor r = kelto::cmul(colour, c);
    // The caller's colour is used up: its product with the surface colour is returned and c goes
    // back to the default.
    c = AColor();
    return r;
}

AColor DiffuseBRDF::eval(KeltoContext* ctx, const Vector& dir, AColor& lightColor, AColor& unshadowedLight, float,
                         int flags) {
    (void)unshadowedLight;
    if (!ctx || !(flags & 1)) return AColor();
    float c = dot(dir, ctx->normal);
    // Written as a negation so that a NaN cosine also lands here; bit 0x20 lights the back side by
    // flipping the sign.
    if (!(c >= 0)) {
        if (!(ctx->shadingFlags & 0x20)) return AColor();
        c = -c;
    }
    const float k = c * 0.318309886f;  // 1 / pi
    return AColor(colour.r * lightColor.r * k, colour.g * lightColor.g * k, colour.b * lightColor.b * k,
                  colour.a * lightColor.a * k);
}

}  // namespace KUtils
