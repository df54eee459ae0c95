// The pre-render passes of a volume on all threads of the worker pool: the
// transparency map (a dense smoke ball filling part of the grid, sampled
// triquadratically, and trilinearly) and the motion-blur grid (a rising, swirling velocity
// field, a shutter of one frame, blur radius 3). Grids of 200^3 and 400^3
// cells (the 400^3 motion-blur grid takes about 1 GB). Prints cells per
// second.
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>

namespace {

using KUtils::Vector;

// Velocity in cells per second: rising along z, turning about the grid's
// vertical axis.
class BenchShader : public VolumeShader {
public:
    Vector& getVelocity(Vector& out, const Vector& p) override {
        const float dx = p.x - centre, dy = p.y - centre;
        out = Vector(-dy * 0.5f, dx * 0.5f, 60.0f);
        return out;
    }
    float centre = 0.0f;
};

KUtils::WinThreadManager* pool() {
    static KUtils::WinThreadManager* p = [] {
        KUtils::WinThreadManager* m = KUtils::createThreadManager();
        if (m) CDLUtils::setGlobalThreadManager(m);
        return m;
    }();
    return p;
}

bool prepare(BenchShader& shader, int side, bool smoke) {
    const int size[3] = {side, side, side};
    shader.renderFlags = VolumeShader::kFlagsReset;
    shader.setGridSize(size);
    shader.centre = float(side) * 0.5f;
    shader.settings.sampler = 2;
    shader.settings.channelMask = 0x4;
    shader.settings.frameDuration = 1.0f / 30.0f;
    shader.settings.motionBlurDuration = 1.0f;
    shader.settings.motionBlurSmoothing = 3;
    if (!smoke) return true;
    GridChannelProxy<float> channel;
    if (!channel.allocate(size)) return false;
    float* v = channel.denseValues();
    const float c = float(side) * 0.5f, r2 = float(side) * float(side) * 0.1f;
    long long i = 0;
    for (int z = 0; z < side; ++z)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x, ++i) {
                const float d2 = (x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c);
                v[i] = d2 < r2 ? 1.0f - d2 / r2 : 0.0f;
            }
    return shader.attachChannel(nullptr, VolumeShader::kSlotOpacity, channel);
}

void transpMap(benchmark::State& state, int sampler) {
    const int side = int(state.range(0));
    if (!pool()) {
        state.SkipWithError("no thread pool");
        return;
    }
    BenchShader shader;
    if (!prepare(shader, side, true)) {
        state.SkipWithError("out of memory");
        return;
    }
    shader.settings.sampler = sampler;
    for (auto _ : state) {
        const int result = shader.buildTranspMap(-1);
        if (result != VolumeShader::kTranspBuilt) {
            state.SkipWithError("map not built");
            break;
        }
    }
    state.counters["cells/s"] =
        benchmark::Counter(double(shader.cellCount()), benchmark::Counter::kIsIterationInvariantRate);
    shader.releaseVolumeShader();
}

void BM_TranspMap(benchmark::State& state) { transpMap(state, 2); }
void BM_TranspMapTrilinear(benchmark::State& state) { transpMap(state, 1); }

void BM_MotionBlurGrid(benchmark::State& state) {
    const int side = int(state.range(0));
    if (!pool()) {
        state.SkipWithError("no thread pool");
        return;
    }
    BenchShader shader;
    prepare(shader, side, false);
    for (auto _ : state) {
        if (shader.calcMotionBlurGrid(-1) || !shader.motionBlurVelocity.valid) {
            state.SkipWithError("grid not built");
            break;
        }
    }
    state.counters["cells/s"] =
        benchmark::Counter(double(shader.cellCount()), benchmark::Counter::kIsIterationInvariantRate);
    shader.releaseVolumeShader();
}

BENCHMARK(BM_TranspMap)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TranspMapTrilinear)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MotionBlurGrid)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
