// The illuminator and the pooled phase functions on the renderer's threads:
// a plane lit through IlluminatorKelto at every hit, behind and below a slab
// stack, renders the same image on 1 and on 8 threads.
#include "tests/render/illuminator_kelto_fixture.h"

#include <gtest/gtest.h>

namespace illum_test {
namespace {

using KUtils::AColor;
using KUtils::Color;
using KUtils::KeltoContext;
using KUtils::Vector;

// Shades a hit as a volume sample at the hit point, asking for a pooled
// phase function as the renderer's BSDF request would.
class VolumeProbe : public KUtils::Shadeable {
public:
    explicit VolumeProbe(VolumeShaderKelto& v) : volume(v) {}
    void shade(KeltoContext* ctx) override {
        KUtils::BSDFSampler* bsdf = volume.newBSDF(ctx);
        if (!bsdf) ++missing;
        VolumeShaderKelto::IlluminatorKelto il(ctx, false);
        il.setVolume(&volume);
        il.selectRenderElements();
        const float phase[4] = {1, 0.5f, 0.25f, 0.25f};
        Color out;
        il.directLight(out, ctx->hitPoint, phase, nullptr, nullptr);
        il.flushLightResults();
        volume.deleteBSDF(ctx, bsdf);
        ctx->result.colour = AColor(out.r, out.g, out.b, 1);
        ctx->result.transparency = AColor();
    }
    VolumeShaderKelto& volume;
    std::atomic<int> missing{0};
};

KUtils::Image renderWith(int threads, int& missing) {
    KUtils::KeltoRenderer r;
    r.getSettings().threadCount = threads;
    r.getSettings().progressLine = 0;
    r.getSettings().tileSize = 8;
    KUtils::KeltoView& view = r.getView();
    view.width = view.height = 48;
    view.camToWorld.offs = Vector(0, 0, 10);
    VolumeShaderKelto volume;
    identityVolume(volume);
    volume.settings.brdfScatterNoGI = 1.0f;
    EXPECT_TRUE(volume.resizeThreadPools(r.getThreadCount()));
    VolumeProbe probe(volume);
    KUtils::PlanePrimitive plane(Vector(0, 0, 0), Vector(0, 0, 1), &probe);
    KUtils::SurfaceShadeable glass(AColor(0, 0, 0, 0), AColor(0.5f, 0.5f, 0.5f, 0.5f));
    KUtils::SlabStackPrimitive slabs(1.0f, 1.0f, 2, &glass);
    KUtils::PointLight light(Vector(1, 1, 4), AColor(1, 1, 1, 1), 20.0f);
    r.addPrimitive(&plane);
    r.addPrimitive(&slabs);
    r.addLight(&light);
    r.addRenderElement(105, "lighting");
    r.addRenderElement(112, "shadow");
    KUtils::Image image;
    EXPECT_TRUE(r.render(image));
    for (int i = 0; i < volume.threadPoolCount(); ++i) EXPECT_EQ(volume.threadPool(i)->inUse, 0);
    missing = probe.missing.load();
    return image;
}

TEST(IlluminatorKeltoThreads, OneAndEightThreadsAgree) {
    int missing1 = 0, missing8 = 0;
    const KUtils::Image a = renderWith(1, missing1);
    const KUtils::Image b = renderWith(8, missing8);
    EXPECT_EQ(missing1, 0);
    EXPECT_EQ(missing8, 0);
    ASSERT_EQ(a.rgba.size(), b.rgba.size());
    float sum = 0;
    for (size_t i = 0; i < a.rgba.size(); ++i) {
        ASSERT_EQ(a.rgba[i], b.rgba[i]) << i;
        sum += a.rgba[i];
    }
    EXPECT_GT(sum, 0.0f);
    // A plane point seen through both slabs (0.25) and lit through them
    // (0.25): I / d^2 x 0.25 x 0.25 x scatter 1 x phase.
    KUtils::KeltoView view;
    view.width = view.height = 48;
    view.camToWorld.offs = Vector(0, 0, 10);
    Vector o, d;
    view.cameraRay(24.5f, 24.5f, o, d);
    const Vector p = o + d * (-o.z / d.z);
    const Vector v = Vector(1, 1, 4) - p;
    const float e = 20.0f / KUtils::dot(v, v);
    const KUtils::AColor c = a.at(24, 24);
    EXPECT_NEAR(c.r, e * 0.0625f, 1e-4f);
    EXPECT_NEAR(c.g, e * 0.0625f * 0.5f, 1e-4f);
}

}  // namespace
}  // namespace illum_test
