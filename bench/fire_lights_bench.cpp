// Light evaluations per second of the fire lights at one shading point: the
// packs with adaptive sampling against the direct sum over every point, for
// 1k, 10k and 100k points. The second argument 1 keeps the fire's total
// power as the points multiply (each point dimmer, as a finer grid gives).
#include "kelto_render_max/render/fire_lights_kelto.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using KUtils::AColor;
using KUtils::Vector;

class BenchFireLights : public FireLightsKelto {
public:
    PluginBase* getPlugin() override { return nullptr; }
    void* getHostLight() override { return this; }
};

// A fire column of n points above the plane z = 0, shaded at points on it.
struct Scene {
    Scene(int n, bool samePower) {
        const float k = samePower ? 1000.0f / float(n) : 1.0f;
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        fire.points.setSize(n, nullptr, true);
        for (int i = 0; i < n; ++i) {
            FireLightProps& p = fire.points.data[i];
            const float h = u(rng);
            p.position[0] = (u(rng) - 0.5f) * (1.5f - h);
            p.position[1] = (u(rng) - 0.5f) * (1.5f - h);
            p.position[2] = 0.5f + 3.0f * h;
            p.colour[0] = k * 0.02f * (1 - h);
            p.colour[1] = k * 0.01f * (1 - h);
            p.colour[2] = k * 0.002f;
            p.size = 0.05f;
        }
        fire.subdivisions = 4;
        fire.cutoff = 1e-4f;
        fire.buildLightPacks();
        fire.buildLightProbs();
        fire.prepareThreads(1);
        renderer.getSettings().shadows = 0;
        td = renderer.getThreadData(0);
        ctx = td->acquireContext();
        ctx->normal = ctx->facingNormal = Vector(0, 0, 1);
        ctx->randomState = 99;
    }
    ~Scene() { td->releaseContext(ctx); }
    KUtils::KeltoRenderer renderer;
    BenchFireLights fire;
    KUtils::DiffuseBRDF brdf{AColor(1, 1, 1, 1)};
    KUtils::KeltoThreadData* td;
    KUtils::KeltoContext* ctx;
};

void run(benchmark::State& state, int mode) {
    Scene s(int(state.range(0)), state.range(1) != 0);
    s.fire.samplingMode = mode;
    int i = 0;
    float sum = 0;
    for (auto _ : state) {
        s.ctx->hitPoint = Vector(-4.0f + float(i % 17) * 0.5f, -4.0f + float((i / 17) % 17) * 0.5f, 0);
        ++i;
        AColor out;
        s.fire.evalLight(out, s.ctx, &s.brdf, 0);
        sum += out.r;
    }
    benchmark::DoNotOptimize(sum);
    state.counters["evals/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FireLightsPacks(benchmark::State& state) { run(state, 1); }
void BM_FireLightsDirectSum(benchmark::State& state) { run(state, 0); }

BENCHMARK(BM_FireLightsPacks)->ArgsProduct({{1000, 10000, 100000}, {0, 1}});
BENCHMARK(BM_FireLightsDirectSum)->ArgsProduct({{1000, 10000, 100000}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
