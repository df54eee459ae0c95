// The renderer stand-in's transparent continuation loop: a stack of 200
// transparent slabs seen by an orthographic camera, every camera ray taking
// 200 hits (one search, setIntersectionData and shade each), on one and on
// all threads. "stack" is one primitive that finds its next layer directly,
// so the figure is the loop's own cost per hit; "planes" is 200 separate
// plane primitives, so every search runs over all of them; "stack_lit" lights
// every hit with a point light (a shadow ray through the remaining layers).
// Prints hits per second and the cost per hit.
#include "platform/kelto/krender/krender_scene.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace KUtils;
using KUtils::AColor;

const int kLayers = 200;
const int kSide = 64;

enum Kind { kStack, kPlanes, kStackLit };

struct Scene {
    explicit Scene(Kind kind, int threads) : shader(AColor(0.5f, 0.5f, 0.5f, 1), AColor(0.995f, 0.995f, 0.995f, 0.995f)) {
        shader.emission = AColor(0.001f, 0.002f, 0.003f, 0);
        SequenceSettings& s = renderer.getSettings();
        s.threadCount = threads;
        s.maxTranspLevels = 100000;
        s.transpThreshold = 0;
        s.progressLine = 0;
        KeltoView& v = renderer.getView();
        v.projection = KeltoView::kOrthographic;
        v.orthoWidth = 2;
        v.width = v.height = kSide;
        v.camToWorld.offs = Vector(0, 0, 1);
        if (kind == kPlanes) {
            for (int k = 0; k < kLayers; ++k) {
                planes.emplace_back(new PlanePrimitive(Vector(0, 0, -0.01f * k), Vector(0, 0, 1), &shader));
                renderer.addPrimitive(planes.back().get());
            }
        } else {
            stack.reset(new SlabStackPrimitive(-0.01f * (kLayers - 1), 0.01f, kLayers, &shader));
            renderer.addPrimitive(stack.get());
        }
        if (kind == kStackLit) renderer.addLight(&lamp);
    }
    KeltoRenderer renderer;
    SurfaceShadeable shader;
    std::unique_ptr<SlabStackPrimitive> stack;
    std::vector<std::unique_ptr<PlanePrimitive>> planes;
    PointLight lamp{Vector(0.3f, 0.2f, 3), AColor(1, 1, 1, 1), 4.0f};
};

void BM_SlabHits(benchmark::State& state) {
    const Kind kind = Kind(state.range(0));
    const int threads = state.range(1) ? int(std::thread::hardware_concurrency()) : 1;
    Scene scene(kind, threads);
    Image image;
    int64_t hits = 0;
    for (auto _ : state) {
        scene.renderer.resetStats();
        if (!scene.renderer.render(image)) state.SkipWithError("render failed");
        hits += scene.renderer.hitCount();
        benchmark::DoNotOptimize(image.rgba.data());
    }
    if (kind != kStackLit && hits != int64_t(state.iterations()) * kSide * kSide * kLayers)
        state.SkipWithError("wrong hit count");
    state.counters["hits/s"] = benchmark::Counter(double(hits), benchmark::Counter::kIsRate);
    state.counters["ns/hit"] =
        benchmark::Counter(double(hits), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["threads"] = threads;
    state.SetLabel(kind == kStack ? "stack" : kind == kPlanes ? "planes" : "stack_lit");
}

BENCHMARK(BM_SlabHits)
    ->ArgsProduct({{kStack, kPlanes, kStackLit}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.3);

}  // namespace

BENCHMARK_MAIN();
