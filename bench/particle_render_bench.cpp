// The particle primitive through the renderer stand-in: a 1280x720 image of
// 1M and 2M spheres and of 1M and 2M points, on one thread and on every
// hardware thread. Rays per second counts every ray the renderer traced
// (camera and shadow rays, and the probes of the lighting calls: the spheres
// reflect the light they hold without tracing further rays). The slab of
// particles keeps its density and depth and grows sideways beyond the view
// with the count, so the doubling shows what a bigger tree costs a ray.
#include "tools/fixtures/particles/particle_render.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <thread>
#include <utility>

using KUtils::Vector;
using particle_test::ParticleScene;

namespace {

int allThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

// One scene per mode and count, built on first use and kept.
ParticleScene* scene(int mode, int count) {
    static std::map<std::pair<int, int>, std::unique_ptr<ParticleScene>> scenes;
    auto& s = scenes[{mode, count}];
    if (!s) {
        s = std::make_unique<ParticleScene>(mode, 1, 1280, 720);
        std::mt19937 rng(101);
        // A slab one unit deep whose face grows with the count beyond the
        // view: every count shows the camera the same density and depth.
        const float width = 12.0f * float(count) / 5e5f;
        std::uniform_real_distribution<float> x(-0.5f * width, 0.5f * width), y(-3.5f, 3.5f), z(-1.0f, 0.0f),
            r(0.01f, 0.02f);
        std::vector<Vector> p(static_cast<size_t>(count));
        std::vector<float> sizes(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const float px = x(rng), py = y(rng);
            p[size_t(i)] = Vector(px, py, z(rng));
            sizes[size_t(i)] = r(rng);
        }
        s->shader.frame.threads = allThreads();
        // Camera and shadow rays; reflections that meet further spheres
        // multiply the rays of a thick cloud.
        s->shader.bounces = 0;
        if (!s->build(p, sizes)) s.reset();
    }
    return s.get();
}

void BM_ParticleImage(benchmark::State& state) {
    const int mode = int(state.range(0)), count = int(state.range(1)), threads = int(state.range(2));
    ParticleScene* s = scene(mode, count);
    if (!s) {
        state.SkipWithError("the particle frame could not be built");
        return;
    }
    s->setThreads(threads);
    long long rays = 0;
    for (auto _ : state) {
        // Each render starts with an empty light cache.
        s->shader.freeLightCache();
        for (int i = 0; i < s->shader.spheres.count; ++i) s->shader.spheres.data[i].state = 0;
        for (int i = 0; i < s->shader.lightCacheIndex.count; ++i) s->shader.lightCacheIndex.data[i].index = -1;
        s->renderer.resetStats();
        KUtils::Image image;
        if (!s->render(image)) {
            state.SkipWithError("render failed");
            return;
        }
        rays += s->renderer.traceCount();
    }
    state.counters["rays/s"] = benchmark::Counter(double(rays), benchmark::Counter::kIsRate);
    state.counters["rays/frame"] = double(rays) / double(state.iterations());
    state.counters["threads"] = threads;
    state.SetLabel(mode == 3 ? "points" : "spheres");
}

void arguments(benchmark::internal::Benchmark* b) {
    for (int mode : {0, 3})
        for (int count : {500000, 1000000})
            for (int threads : {1, allThreads()}) b->Args({mode, count, threads});
}

BENCHMARK(BM_ParticleImage)->Apply(arguments)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
