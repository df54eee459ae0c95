// A stand-in renderer scene for the volume illuminator: a volume with
// identity grid transforms, a point light, an optional shadowing slab stack
// and a camera context of thread 0 along -z from (0, 0, 10).
#pragma once

#include "kelto_render_max/render/volume_shader_kelto.h"
#include "platform/kelto/krender/krender_scene.h"
#include "platform/kelto/kelto_vec.h"

#include <memory>

namespace illum_test {

inline void identityVolume(VolumeShaderKelto& v) {
    const KUtils::Transform id = kelto::identityTransform();
    v.setNodeTransforms(id, id, id);
    v.giFlags = 0;
}

struct Scene {
    KUtils::KeltoRenderer renderer;
    VolumeShaderKelto volume;
    KUtils::PointLight light{KUtils::Vector(0, 0, 5), KUtils::AColor(1, 1, 1, 1), 10.0f};
    KUtils::SurfaceShadeable slabSurface{KUtils::AColor(0, 0, 0, 0), KUtils::AColor(0.5f, 0.5f, 0.5f, 0.5f)};
    KUtils::SlabStackPrimitive slabs{1.0f, 1.0f, 2, &slabSurface};
    KUtils::KeltoThreadData* thread = nullptr;
    KUtils::KeltoContext* ctx = nullptr;

    explicit Scene(bool withSlabs = false) {
        identityVolume(volume);
        renderer.addLight(&light);
        if (withSlabs) renderer.addPrimitive(&slabs);
        thread = renderer.getThreadData(0);
        ctx = thread->acquireContext();
        ctx->origin = KUtils::Vector(0, 0, 10);
        ctx->direction = ctx->normDirection = KUtils::Vector(0, 0, -1);
        ctx->rayFlags = KUtils::KeltoContext::kRayCamera;
        ctx->rayKind = KUtils::KeltoContext::kKindCamera;
        ctx->elementManager = &thread->elementManager;
    }
    ~Scene() { thread->releaseContext(ctx); }
};

}  // namespace illum_test
