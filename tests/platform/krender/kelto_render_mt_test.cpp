// The tile renderer on several threads: thread-independent images, thread
// indices, and abort through the progress callback.
#include "tests/platform/krender/scene_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace krender_tests {
namespace {

using namespace KUtils;

// Records which thread indices shaded (and shades as a surface).
struct ThreadMarkingShadeable : SurfaceShadeable {
    using SurfaceShadeable::SurfaceShadeable;
    void shade(KeltoContext* ctx) override {
        const int i = ctx->getThreadIndex();
        if (i >= 0 && i < 64) seen[i].store(true, std::memory_order_relaxed);
        if (i >= maxThreads.load()) outOfRange.store(true);
        SurfaceShadeable::shade(ctx);
    }
    std::atomic<bool> seen[64] = {};
    std::atomic<int> maxThreads{1};
    std::atomic<bool> outOfRange{false};
};

// Spheres in front of a transparent slab stack and a plane, two lights, a
// pinhole camera, four samples per pixel (jittered from the pixel's seed).
struct Scene {
    Scene() {
        SequenceSettings& s = renderer.getSettings();
        s.progressLine = 0;
        s.samplesPerPixel = 4;
        s.maxTranspLevels = 100;
        KeltoView& v = renderer.getView();
        v.width = 96;
        v.height = 64;
        v.fov = 1.0f;
        v.camToWorld.offs = Vector(0, 0.5f, 6);
        renderer.addPrimitive(&ball1);
        renderer.addPrimitive(&ball2);
        renderer.addPrimitive(&slabs);
        renderer.addPrimitive(&floor);
        renderer.addLight(&lamp);
        renderer.addLight(&sun);
    }
    Image render(int threads) {
        renderer.getSettings().threadCount = threads;
        shader.maxThreads = threads;
        Image image;
        EXPECT_TRUE(renderer.render(image));
        return image;
    }
    KeltoRenderer renderer;
    ThreadMarkingShadeable shader{AColor(0.7f, 0.6f, 0.5f, 1)};
    SurfaceShadeable glass{AColor(0.2f, 0.4f, 0.9f, 1), AColor(0.8f, 0.8f, 0.8f, 0.8f)};
    SpherePrimitive ball1{Vector(-0.8f, 0.5f, 0), 0.6f, &shader};
    SpherePrimitive ball2{Vector(0.9f, 0.4f, -0.5f), 0.5f, &shader};
    SlabStackPrimitive slabs{-3.0f, 0.05f, 20, &glass};
    PlanePrimitive floor{Vector(0, -0.2f, 0), Vector(0, 1, 0), &shader};
    PointLight lamp{Vector(2, 3, 3), AColor(1, 1, 1, 1), 20.0f};
    DirectionalLight sun{Vector(-0.3f, 1, 0.2f), AColor(0.3f, 0.3f, 0.35f, 1)};
};

TEST(KeltoRenderMt, OneAndEightThreadsGiveBitIdenticalImages) {
    Scene s;
    const Image one = s.render(1);
    const Image eight = s.render(8);
    ASSERT_EQ(one.rgba.size(), eight.rgba.size());
    EXPECT_EQ(std::memcmp(one.rgba.data(), eight.rgba.data(), one.rgba.size() * sizeof(float)), 0);
    // Something was drawn: lit and shadowed pixels differ.
    float lo = 1e9f, hi = -1e9f;
    for (size_t i = 0; i < one.rgba.size(); i += 4) {
        lo = std::min(lo, one.rgba[i]);
        hi = std::max(hi, one.rgba[i]);
    }
    EXPECT_LT(lo, hi);
    // Several threads shaded, each with an index below the thread count (a
    // thread that starts late may find every tile taken).
    int seen = 0;
    for (int i = 0; i < 8; ++i) seen += s.shader.seen[i].load() ? 1 : 0;
    EXPECT_GE(seen, 2);
    EXPECT_FALSE(s.shader.outOfRange.load());
    EXPECT_GT(s.renderer.hitCount(), 0);
}

TEST(KeltoRenderMt, TheProgressCallbackCanAbortARender) {
    Scene s;
    KeltoProgressCallback progress;
    s.renderer.setProgressCallback(&progress);
    s.renderer.getSettings().threadCount = 4;
    Image done;
    EXPECT_TRUE(s.renderer.render(done));
    EXPECT_EQ(progress.getTotal(), 24);  // 6 x 4 tiles of 16 pixels
    EXPECT_EQ(progress.getProgress(), 24);
    progress.setAbort(1);
    Image image;
    EXPECT_FALSE(s.renderer.render(image));
    EXPECT_TRUE(s.renderer.isAborted());
    s.renderer.setProgressCallback(nullptr);
}

}  // namespace
}  // namespace krender_tests
