// The fire lights on several render threads: per-thread shadow samplers and
// light-sampler pools, the same image on 1 and 8 threads.
#include "platform/kelto/krender/krender_scene.h"

#include "tests/render/fire_lights_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace fire_lights_tests {
namespace {

using KUtils::AColor;
using KUtils::Vector;

// Renders one small scene, a floor and a ball under 2000 fire points, first on one thread and then
// on eight, and requires the two images to match byte for byte. The scene owns the renderer and
// everything handed to it by pointer, so these all live equally long. Each render sets the thread
// count and then prepares the light for that many threads before any pixel is computed. A new
// scene is built for each combination of sampling mode and light samplers, so no prepared state
// carries over between them.
struct FireScene {
    FireScene() {
        KUtils::SequenceSettings& s = renderer.getSettings();
        s.progressLine = 0;
        s.samplesPerPixel = 2;
        s.lightSamples = 8;
        KUtils::KeltoView& v = renderer.getView();
        v.width = 64;
        v.height = 48;
        v.fov = 1.1f;
        v.camToWorld.offs = Vector(0.3f, -0.2f, 6);
        renderer.addPrimitive(&floor);
        renderer.addPrimitive(&ball);
        fillCloud(fire, 2000, Vector(-0.6f, -0.6f, 1.0f), Vector(0.6f, 0.6f, 1.8f), 0.04f);
        fire.subdivisions = 3;
        fire.cutoff = 1e-6f;
        renderer.addLight(&fire);
    }
    // The thread count has to be stored first, because prepareThreads is given what getThreadCount
    // then reports.
    KUtils::Image render(int threads) {
        renderer.getSettings().threadCount = threads;
        EXPECT_TRUE(fire.prepareThreads(renderer.getThreadCount()));
        KUtils::Image image;
        EXPECT_TRUE(renderer.render(image));
        return image;
    }
    KUtils::KeltoRenderer renderer;
    KUtils::SurfaceShadeable grey{AColor(0.8f, 0.8f, 0.8f, 1)};
    KUtils::PlanePrimitive floor{Vector(0, 0, 0), Vector(0, 0, 1), &grey};
    KUtils::SpherePrimitive ball{Vector(0.6f, 0.3f, 0.5f), 0.35f, &grey};
    TestFireLights fire;
};

bool same(const KUtils::Image& a, const KUtils::Image& b) {
    // The sizes are compared first so that memcmp cannot read past the shorter buffer. There is no
    // tolerance: a difference in the last bit counts.
    return a.rgba.size() == b.rgba.size() && std::memcmp(a.rgba.data(), b.rgba.data(), a.rgba.size() * 4) == 0;
}

struct ModeCase {
    int samplingMode;
    int useLightSamplers;
};

TEST(FireLightsKeltoMt, OneAndEightThreadsGiveTheSameImage) {
    for (ModeCase c : {ModeCase{1, 0}, ModeCase{0, 0}, ModeCase{1, 1}}) {
        FireScene s;
        s.fire.samplingMode = c.samplingMode;
        s.renderer.getSettings().useLightSamplers = c.useLightSamplers;
        // Mode 0 sums the points directly, and the narrower view cuts the work from 64 x 48 = 3072
        // pixels to 24 x 48 = 1152. It is set before both renders, so the image sizes still agree.
        if (c.samplingMode == 0) s.renderer.getView().width = 24;
        const KUtils::Image one = s.render(1);
        // The second render has more threads: the samplers grow with it.
        const KUtils::Image eight = s.render(8);
        EXPECT_EQ(s.fire.preparedThreads(), 8);
        EXPECT_TRUE(same(one, eight)) << c.samplingMode << " " << c.useLightSamplers;
        // Two black images would also be equal, so the middle pixel must show some light.
        EXPECT_GT(one.at(one.width / 2, one.height / 2).r, 0.02f);
        EXPECT_EQ(s.renderer.badEventCount(), 0);
        // Every light sampler went back to its thread's pool.
        for (int t = 0; t < s.fire.preparedThreads(); ++t) EXPECT_EQ(s.fire.pools[t].inUse, 0) << t;
    }
}

}  // namespace
}  // namespace fire_lights_tests
