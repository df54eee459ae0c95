/*
 * Builds a renderer with one shading context per render thread and lets tests change what those
 * contexts say about the current ray. The constructor acquires each context from its thread's data
 * and starts it as a camera ray, and the destructor hands them back before the renderer goes. The
 * setters write to every context, so they belong before threads start shading.
 */
#include "tests/host/prepare/atmos_scene.h"

#include "platform/kelto/kelto_renderer.h"
#include "platform/kelto/krender/krender_queries.h"

#include <vector>

namespace atmos_test {

struct AtmosScene::Impl {
    KUtils::KeltoRenderer renderer;
    std::vector<KUtils::KeltoShadeContext> contexts;
};

AtmosScene::AtmosScene(int threads) : impl_(new Impl) {
    impl_->renderer.getSettings().threadCount = threads;
    impl_->contexts.resize(size_t(threads));
    for (int i = 0; i < threads; ++i) {
        KUtils::KeltoThreadData* td = impl_->renderer.getThreadData(i);
        KUtils::KeltoContext* ctx = td->acquireContext();
        ctx->rayFlags = KUtils::KeltoContext::kRayCamera;
        ctx->rayKind = KUtils::KeltoContext::kKindCamera;
        ctx->elementManager = &td->elementManager;
        impl_->contexts[size_t(i)].context = ctx;
    }
}

AtmosScene::~AtmosScene() {
    for (size_t i = 0; i < impl_->contexts.size(); ++i) {
        KUtils::KeltoContext* ctx = impl_->contexts[i].context;
        ctx->threadData->releaseContext(ctx);
    }
    delete impl_;
}

ShadeContext& AtmosScene::context(int thread) { return impl_->contexts[size_t(thread)]; }

// Replaces the ray flags outright, which also clears the bit from setLightRay, so that call has to
// come after this one. With byMode the shadow shows only in the context's mode, and the flags are
// 0.
void AtmosScene::setShadow(bool shadow, bool byMode) {
    for (KUtils::KeltoShadeContext& sc : impl_->contexts) {
        sc.mode = shadow && byMode ? 1 : 0;
        uint64_t& f = sc.context->rayFlags;
        const uint64_t shadowFlag = KUtils::KeltoContext::kRayShadow, cameraFlag = KUtils::KeltoContext::kRayCamera;
        f = shadow ? (byMode ? 0 : shadowFlag) : cameraFlag;
    }
}

void AtmosScene::setLightRay(bool on) {
    for (KUtils::KeltoShadeContext& sc : impl_->contexts) {
        if (on)
            sc.context->rayFlags |= 1ull << 5;
        else
            sc.context->rayFlags &= ~(1ull << 5);
    }
}

void AtmosScene::setLight(Object* light, ExclList* exclusion) {
    for (KUtils::KeltoShadeContext& sc : impl_->contexts) {
        sc.light = light;
        sc.lightExclusion = exclusion;
    }
}

void AtmosScene::setCameraToWorld(const Matrix3& m) {
    for (KUtils::KeltoShadeContext& sc : impl_->contexts) sc.cameraToWorld = m;
}

}  // namespace atmos_test
