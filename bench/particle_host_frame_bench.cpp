// A particle host's frame through the renderer stand-in as the renderer's
// host plug-in drives it: the render instance's frame begin prepares and
// builds the particles (10k and 100k scripted particles, radius 0.03 to 0.06
// at 10k and smaller at 100k, in a cloud 3 units wide), then
// the shader is traced as a primitive, one renderer hit per march step, into
// a 320x180 image. BM_ParticleHostBuild times the frame begin alone,
// BM_ParticleHostFrame the whole frame, on one thread and on all.
#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/host/particle_shader_kelto_max.h"
#include "platform/kelto/krender/krender.h"
#include "platform/kelto/krender/krender_host.h"
#include "platform/kelto/krender/krender_scene.h"
#include "platform/max/max_interface.h"
#include "platform/max/max_node.h"
#include "tools/mainplugin/fake_particle_host.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <thread>

namespace {

int allThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

struct HostScene {
    HostScene(int mode, int count, int threads) {
        cdlKeltoInitKeltoSpecificGlobals();
        KUtils::registerKeltoRendererClasses();
        GetCOREInterface()->SetRendererClass(KUtils::kKeltoProductionRendererClassID);
        GetCOREInterface()->GetCurrentRenderer(true);
        // Sizes keep the cloud's cover the same at both counts.
        const float size = 0.03f * float(std::cbrt(1e4 / double(count)));
        mainplugin::ScriptedParticleGroup::fillCloud(group, count, 5, -1.5f, 1.5f, size, 2.0f * size, 0.0f);
        host.addSystem(&systemNode, &group, "Splash");
        host.values[u"mode"] = float(mode);
        host.values[u"geommode"] = 1;
        host.values[u"color"] = 0.8f;
        // Camera and shadow rays: reflections that meet further spheres
        // multiply the rays of a thick cloud.
        host.values[u"bounces"] = 0;
        host.values[u"minw"] = 0.01f;
        host.values[u"ri"] = 1.33f;
        host.values[u"fogres"] = 0.05f;
        host.values[u"fogmult"] = 0.5f;
        KUtils::KeltoCore& core = renderer.getCore();
        core.getSettings().threadCount = threads;
        core.getSettings().maxTranspLevels = 256;
        core.getSettings().progressLine = 0;
        core.getView().width = 320;
        core.getView().height = 180;
        core.getView().fov = 0.6f;
        core.getView().camToWorld.offs = KUtils::Vector(0, 0, 12);
        core.addLight(&light);
        shader = static_cast<ParticleShaderKeltoMax*>(createParticleShaderKeltoMax(&shaderNode, nullptr, &host));
        host.particleShader = shader;
        if (shader) renderer.addRenderObject(shader->createRenderSpecificData(), &shaderNode, nullptr);
        ok = shader && renderer.beginRender(0) && !renderer.getInstances().empty();
    }
    ~HostScene() {
        renderer.endRender();
        deleteParticleShaderKeltoMax(shader);
    }

    INode shaderNode{u"PShader01"};
    INode systemNode{u"PSystem01"};
    mainplugin::ScriptedParticleGroup group;
    mainplugin::FakeParticleHost host;
    KUtils::KRenderer renderer;
    KUtils::DirectionalLight light{KUtils::Vector(-0.45f, 0.6f, 0.66f), KUtils::AColor(3, 3, 3, 3)};
    ParticleShaderKeltoMax* shader = nullptr;
    bool ok = false;
};

void BM_ParticleHostBuild(benchmark::State& state) {
    HostScene s(int(state.range(0)), int(state.range(1)), allThreads());
    if (!s.ok) {
        state.SkipWithError("no render instance");
        return;
    }
    KUtils::KRenderInstance* inst = s.renderer.getInstances().front();
    for (auto _ : state) {
        inst->frameBegin(0, &s.renderer.getCore());
        benchmark::DoNotOptimize(s.shader->getParticleCount());
        s.shader->releaseFrameData();
    }
    state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_ParticleHostFrame(benchmark::State& state) {
    const int threads = state.range(2) > 0 ? int(state.range(2)) : allThreads();
    HostScene s(int(state.range(0)), int(state.range(1)), threads);
    if (!s.ok) {
        state.SkipWithError("no render instance");
        return;
    }
    KUtils::Image image;
    for (auto _ : state) {
        if (!s.renderer.renderFrame(0, image)) {
            state.SkipWithError("the frame failed");
            break;
        }
        s.shader->releaseFrameData();
    }
    state.counters["threads"] = threads;
}

// Modes 0 (spheres), 3 (points), 4 (fog); 10k and 100k particles.
BENCHMARK(BM_ParticleHostBuild)
    ->ArgsProduct({{0, 3, 4}, {10000, 100000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ParticleHostFrame)
    ->ArgsProduct({{0, 3, 4}, {10000, 100000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
