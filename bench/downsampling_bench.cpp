// Grid downsampling and additional lights from fire on all threads of the
// pool: dense grids of fire and smoke of 200^3 and 400^3 cells (about 0.5 GB
// for the large one), the default reduction (8 cells per coarse cell along
// each axis). Prints source cells per second; the fire-light figure covers
// both of its passes and also prints the lights made.
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "kelto_render_max/volume_shader/fire_lights.h"
#include "tools/fixtures/fire_shader.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

namespace {

// Fire in a ball around the grid's centre, smoke everywhere.
float ballFire(int side, int ch, int x, int y, int z) {
    // Smoke is uniform; any other channel asked for gets the ball of fire.
    if (ch == GridChannels::ChSmoke) return 0.6f;
    const float c = 0.5f * float(side), r = 0.35f * float(side);
    const float dx = float(x) - c, dy = float(y) - c, dz = float(z) - c;
    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Falls from 1 at the centre to 0 at the radius, plus a ripple of 0 to 0.10 that varies
    // between neighbouring cells. At side 200 the radius is 70, so cell (135, 100, 100) has d = 35
    // and a remainder of 2, giving 0.5 + 0.02 = 0.52.
    return d < r ? 1.0f - d / r + 0.01f * float((x + 3 * y + 7 * z) % 11) : 0.0f;
}

// Prepared grids by side, shared by the benchmarks so that each size is filled once; main empties
// the map.
std::map<int, std::unique_ptr<fixtures::PreparedFire>> g_fires;

// Builds the grid on first use. A failed one stays in the map with ok false, so later calls return
// null without trying again.
fixtures::PreparedFire* fireOf(int side) {
    std::unique_ptr<fixtures::PreparedFire>& slot = g_fires[side];
    if (!slot) {
        const int size[3] = {side, side, side};
        VolumeRenderSettings settings;
        settings.selfIllumMinPower = 0.0f;
        // The lambda captures side by value, so it doesn't depend on this call's variables.
        slot.reset(new fixtures::PreparedFire(
            size, [side](int ch, int x, int y, int z) { return ballFire(side, ch, x, y, z); }, settings));
    }
    return slot->ok ? slot.get() : nullptr;
}

void BM_Downsample(benchmark::State& state) {
    const int side = int(state.range(0));
    const int mode = int(state.range(1));
    fixtures::PreparedFire* fire = fireOf(side);
    if (!fire) {
        state.SkipWithError("no grid");
        return;
    }
    // Rounds up so that a partial block still gets a coarse cell: 200 gives 25, 400 gives 50, and
    // 201 would give 26.
    const int n = (side + 7) / 8;
    const int dest[3] = {n, n, n};
    std::vector<float> out(size_t(n) * n * n * 3);
    for (auto _ : state) {
        // Each iteration starts from zeros. The fill is timed too, but the coarse grid has just
        // one cell per 512 source cells.
        std::fill(out.begin(), out.end(), 0.0f);
        const bool ok = fire->shader.downsampleGrid(mode, out.data(), nullptr, dest, fire->shader.gridSize, 8.0f,
                                                    512.0f, 0.0f, 1.0f, -1, nullptr);
        if (!ok) state.SkipWithError("stopped");
        benchmark::DoNotOptimize(out.data());
    }
    // Starting with a double keeps the product from overflowing int: 400^3 is 64 million before
    // the iterations are multiplied in. kIsRate then divides by the elapsed time.
    state.counters["cells/s"] =
        benchmark::Counter(double(side) * side * side * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FireLights(benchmark::State& state) {
    const int side = int(state.range(0));
    fixtures::PreparedFire* fire = fireOf(side);
    if (!fire) {
        state.SkipWithError("no grid");
        return;
    }
    // One list serves all iterations, and the lights counter below reports what it holds after the
    // last.
    CDLUtils::CdlArray<FireLightProps, int> lights;
    for (auto _ : state) {
        // A true result means stopped here, whereas downsampleGrid returns true on success.
        if (fire->shader.calcAdditionalLights(0, lights, -1)) state.SkipWithError("stopped");
    }
    state.counters["cells/s"] =
        benchmark::Counter(double(side) * side * side * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["lights"] = double(lights.count);
}

}  // namespace

// Without a pool the benchmarks still run, with no global thread manager installed. Registration
// must come before RunSpecifiedBenchmarks; the loop groups the runs by side, so the 400 grid isn't
// built until the runs at 200 are done.
int main(int argc, char** argv) {
    KUtils::WinThreadManager* pool = KUtils::createThreadManager();
    if (pool) CDLUtils::setGlobalThreadManager(pool);
    for (int side : {200, 400}) {
        benchmark::RegisterBenchmark("downsample/colour", BM_Downsample)
            ->Args({side, 0})
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("downsample/optical_depth", BM_Downsample)
            ->Args({side, 2})
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("fire_lights", BM_FireLights)
            ->Arg(side)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Destroys the prepared shaders while the pool still exists; left to static destruction, they
    // would outlive it. The global registration is then dropped before the pool itself is
    // destroyed.
    g_fires.clear();
    if (pool) {
        CDLUtils::releaseGlobalThreadManager();
        KUtils::destroyThreadManager(pool);
    }
    return 0;
}
