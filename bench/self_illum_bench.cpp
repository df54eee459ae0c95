// Self-illumination propagation on all threads of the pool: a 96^3 coarse
// grid with a ball of smoke and 10,000 emitting cells inside it, plain and
// scatter mode, decay by the squared distance. Prints lights per second.
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "kelto_render_max/volume_shader/self_illum_map.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

const int kSide = 96;
const int kLights = 10000;

// Input for both modes, built once and only read by the jobs. Lights are two parallel arrays:
// entry i of positions belongs to entry i of colours.
struct Scene {
    Scene() : extinction(size_t(kSide) * kSide * kSide, 0.0f) {
        const float c = 0.5f * float(kSide);
        for (int z = 0; z < kSide; ++z)
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x) {
                    const float dx = float(x) - c, dy = float(y) - c, dz = float(z) - c;
                    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
                    // The ball has a radius of 0.42 * 96 = 40.32 cells around (48, 48, 48); cells
                    // outside keep 0. Inside, extinction is negative, from -0.02 to -0.06 in five
                    // steps: the centre cell gives (48 + 144 + 336) % 5 = 3, so -0.05.
                    if (d < 0.42f * float(kSide))
                        extinction[x + size_t(kSide) * (y + size_t(kSide) * z)] =
                            -0.02f - 0.01f * float((x + 3 * y + 7 * z) % 5);
                }
        unsigned seed = 7u;
        while (int(positions.size()) < kLights) {
            // A linear congruential generator whose unsigned arithmetic wraps by definition, so
            // the lights are the same on every run and platform. The shift drops the low bits,
            // which repeat after short periods.
            seed = seed * 1664525u + 1013904223u;
            const int x = int((seed >> 8) % kSide);
            seed = seed * 1664525u + 1013904223u;
            const int y = int((seed >> 8) % kSide);
            seed = seed * 1664525u + 1013904223u;
            const int z = int((seed >> 8) % kSide);
            const float dx = float(x) - c, dy = float(y) - c, dz = float(z) - c;
            // 0.04 * 96^2 is the square of 19.2 cells, well within the smoke ball, so every light
            // starts in smoke. A cell can be drawn more than once and then counts as several
            // lights.
            if (dx * dx + dy * dy + dz * dz > 0.04f * float(kSide * kSide)) continue;
            positions.push_back(Vec3i{x, y, z});
            colours.push_back(KUtils::Color(1.0f, 0.6f, 0.2f));
        }
    }
    std::vector<float> extinction;
    std::vector<Vec3i> positions;
    std::vector<KUtils::Color> colours;
};

void BM_Propagation(benchmark::State& state) {
    // Static, so it is built on the first call, outside the timed loop, and serves both modes.
    static Scene scene;
    const bool scatter = state.range(0) != 0;
    const int size[3] = {kSide, kSide, kSide};
    const long long cells = (long long)kSide * kSide * kSide;
    for (auto _ : state) {
        // Each iteration starts from a new job and a zeroed map, so no light carries over from the
        // last one. Allocation, clearing and the scatter table are part of the measured time.
        MTCalcSelfIllumMap job;
        if (!job.map.allocate(size)) {
            state.SkipWithError("no map");
            return;
        }
        KUtils::Color* values = job.map.denseValues();
        for (long long c = 0; c < cells; ++c) values[c] = KUtils::Color(0, 0, 0);
        job.cells = cells;
        for (int a = 0; a < 3; ++a) {
            job.size[a] = kSide;
            job.boxMin[a] = 0;
            // The box bounds are inclusive: 0 to 95 covers the whole grid.
            job.boxMax[a] = kSide - 1;
        }
        job.sliceCells = kSide * kSide;
        // The job borrows these arrays; the static scene outlives it.
        job.lightPositions = scene.positions.data();
        job.lightColours = scene.colours.data();
        job.lightCount = kLights;
        job.extinction = scene.extinction.data();
        job.scatter = scatter;
        job.kappa = 1.0f;
        job.decayMode = 2;
        job.stopLevel = 0.01f;
        if (scatter) job.buildScatterTable(KUtils::Color(0.8f, 0.7f, 0.6f));
        // The order counts: threads, then the split of the lights, then the run. The first failure
        // skips the rest, and ok is looked at only after the run.
        if (!job.initThreads(-1) || !job.splitRange(kLights) || !job.run(0, nullptr) || !job.ok)
            state.SkipWithError("run failed");
        benchmark::DoNotOptimize(values);
    }
    state.counters["lights/s"] = benchmark::Counter(double(kLights) * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
    KUtils::WinThreadManager* pool = KUtils::createThreadManager();
    if (pool) CDLUtils::setGlobalThreadManager(pool);
    benchmark::RegisterBenchmark("self_illum/plain", BM_Propagation)->Arg(0)->UseRealTime()->Unit(
        benchmark::kMillisecond);
    benchmark::RegisterBenchmark("self_illum/scatter", BM_Propagation)->Arg(1)->UseRealTime()->Unit(
        benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (pool) {
        // The global reference goes before the pool it points to is destroyed.
        CDLUtils::releaseGlobalThreadManager();
        KUtils::destroyThreadManager(pool);
    }
    return 0;
}
