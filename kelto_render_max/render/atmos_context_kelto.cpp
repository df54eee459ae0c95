// The renderer's side of the atmospheric shading entry.
#include "kelto_render_max/render/atmos_context_kelto.h"

#include "kelto_render_max/render/volume_shader_kelto.h"
#include "platform/kelto/krender/krender_queries.h"

namespace {

// Compares the class ID before the static_cast, since the cast would be invalid for another
// renderer's context. A context whose inner pointer is null also yields null, so callers may
// dereference k->context.
KUtils::KeltoShadeContext* keltoContext(ShadeContext& sc) {
    if (sc.ClassID() != KUtils::kKeltoShadeContextClassID) return nullptr;
    auto* k = static_cast<KUtils::KeltoShadeContext*>(&sc);
    return k->context ? k : nullptr;
}

}  // namespace

// On false, out keeps whatever it held, so callers must test the result before reading it.
bool readAtmosRay(ShadeContext& sc, AtmosRayInfo& out) {
    KUtils::KeltoShadeContext* k = keltoContext(sc);
    if (!k) return false;
    const KUtils::KeltoContext* ctx = k->context;
    out.time = float(k->rayTime);
    out.shadow = sc.mode == 1 || (ctx->rayFlags & (1ull << 3)) != 0;
    out.lightRay = (ctx->rayFlags & (1ull << 5)) != 0;
    out.hasHitObject = ctx->hitObject != nullptr;
    out.threadIndex = ctx->getThreadIndex();
    out.light = k->light;
    out.exclusion = k->lightExclusion;
    out.samplingState = k->samplingState;
    return true;
}

void withAtmosIlluminator(ShadeContext& sc, const AtmosRayInfo& ray,
                          void (*body)(VolumeShader::Illuminator* il, void* user), void* user) {
    KUtils::KeltoShadeContext* k = keltoContext(sc);
    if (!k || !body) return;
    VolumeShaderKelto::IlluminatorKelto il(k->context, true);
    il.setupCamera(il.camera);
    il.selectRenderElements();
    // The flag is set or cleared explicitly, so ray.shadow decides it whatever value il held
    // before.
    if (ray.shadow) {
        il.exclusionMask &= ~uint32_t(0x20);
        il.rayFlags |= VolumeShader::Illuminator::kRayShadow;
    } else {
        il.rayFlags &= ~uint32_t(VolumeShader::Illuminator::kRayShadow);
    }
    // Must be set before body runs, as body draws its samples through il.
    il.sampleIndex = ray.samplingState;
    body(&il, user);
    // Comes after body, once its light results are complete.
    il.flushLightResults();
}
