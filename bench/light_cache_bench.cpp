// The basic grid light cache on its own, with an illuminator whose light is
// a function of the voxel and costs a fixed amount of work per query:
// - setup: allocating the cache for a 256^3 or 512^3 grid, and resetting it
//   after a frame that lit a central eighth of the voxels, with the memory
//   that each leaves resident;
// - fill: 1, 4 or 8 threads walking the same points of a 64^3 grid from
//   different starts, so that they meet on voxels; the figure "queries" is
//   the number of voxel queries per voxel reached (1 when no voxel is lit
//   twice);
// - lookup: camera-like rays (a few per voxel across, a step of 1.7 voxels
//   along z) through the lit centre of a 256^3 or 512^3 cache, on one
//   thread: the look-up of stored voxels alone;
// - kelto_lookup: the same rays through the renderer's light cache, its
//   cells stored (the look-up of published corners);
// - kelto_fill: the same rays through an empty renderer light cache with a
//   light that costs nothing, so that the figure is the cache's own work of
//   claiming, querying and storing the cells the rays reach.
// Run by hand:  build/bin/light_cache_bench [--benchmark_filter=...]
#include "bench/bench_util.h"
#include "kelto_render_max/render/grid_light_cache_kelto.h"
#include "kelto_render_max/volume_shader/grid_light_cache.h"
#include "kelto_render_max/volume_shader/illuminator.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

using KUtils::Color;
using KUtils::Vector;
typedef VolumeShader::CdlGridLightCacheBasic BasicCache;
typedef VolumeShaderKelto::CdlGridLightCacheKelto KeltoCache;

// Light from the grid point, after `work` steps of arithmetic (a stand-in for
// a shadow ray); counts its queries.
class WorkIlluminator : public VolumeShader::Illuminator {
public:
    explicit WorkIlluminator(int w) : work(w) {}
    Color& directLight(Color& out, const Vector& p, const float diffuse[4], LightSampleList*,
                       KUtils::LightingResult*) override {
        ++queries;
        float t = p.x * 0.01f + p.y * 0.02f + p.z * 0.03f;
        for (int i = 0; i < work; ++i) t = t * 0.999f + 0.001f * std::sin(t + float(i));
        out = Color(diffuse[0] * (1.0f + t), diffuse[1] * (0.5f + t), diffuse[2]);
        return out;
    }
    int work;
    long long queries = 0;
};

// Resident bytes of the process.
double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE));
}

struct Volume {
    VolumeShader shader;
    explicit Volume(int side) {
        const int size[3] = {side, side, side};
        shader.setGridSize(size);
    }
};

// Lights every voxel of the central block of half the side on 8 threads.
void lightCentre(BasicCache& cache, VolumeShader& shader, int side) {
    const int lo = side / 4, hi = lo + side / 2, threads = 8;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            WorkIlluminator il(0);
            il.setVolume(&shader);
            for (int z = lo + t; z < hi; z += threads)
                for (int y = lo; y < hi; ++y)
                    for (int x = lo; x < hi; ++x) {
                        Color out;
                        cache.getLight(out, &shader, Vector(float(x), float(y), float(z)), &il);
                    }
        });
    for (std::thread& th : pool) th.join();
}

void BM_Allocate(benchmark::State& state) {
    const int side = int(state.range(0));
    Volume v(side);
    double resident = 0;
    for (auto _ : state) {
        BasicCache cache;
        const double before = residentBytes();
        if (!cache.allocateGridLightCache(&v.shader, v.shader.gridSize)) {
            state.SkipWithError("out of memory");
            return;
        }
        resident = residentBytes() - before;
        state.PauseTiming();
        cache.voxelLight.freeData();
        state.ResumeTiming();
    }
    state.counters["resident_MB"] = resident / 1e6;
}

void BM_ResetAfterAFrame(benchmark::State& state) {
    const int side = int(state.range(0));
    Volume v(side);
    BasicCache cache;
    if (!cache.allocateGridLightCache(&v.shader, v.shader.gridSize)) {
        state.SkipWithError("out of memory");
        return;
    }
    double lit = 0, after = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double before = residentBytes();
        lightCentre(cache, v.shader, side);
        lit = residentBytes() - before;
        state.ResumeTiming();
        cache.reset();
        state.PauseTiming();
        after = residentBytes() - before;
        state.ResumeTiming();
    }
    state.counters["lit_MB"] = lit / 1e6;
    state.counters["after_reset_MB"] = after / 1e6;
}

// Camera-like rays through the centre of a cubic grid: a few per voxel
// across, a step of 1.7 voxels along z. Returns the look-ups made.
template<class Cache>
long long lookUpRays(Cache& cache, VolumeShader& shader, VolumeShader::Illuminator& il, int side, float& sum) {
    const int lo = side / 4, hi = lo + side / 2;
    long long lookups = 0;
    for (float y = float(lo); y < float(hi); y += 0.61f)
        for (float x = float(lo); x < float(hi); x += 0.61f)
            for (float z = float(hi) - 0.5f; z > float(lo); z -= 1.7f) {
                Color out;
                cache.getLight(out, &shader, Vector(x, y, z), &il);
                sum += out.r;
                ++lookups;
            }
    return lookups;
}

// Lights the cells of the centre half of a cubic grid: cell (x, y, z) gets
// colour (x, y, z) through set(index, colour).
template<class Set>
void fillCentre(int side, Set set) {
    const int lo = side / 4, hi = lo + side / 2;
    for (int z = lo; z <= hi; ++z)
        for (int y = lo; y <= hi; ++y)
            for (int x = lo; x <= hi; ++x)
                set((static_cast<long long>(z) * side + y) * side + x, Color(float(x), float(y), float(z)));
}

// A volume of the renderer with a cubic grid.
struct KeltoVolume {
    KUtils::KeltoRenderer renderer;
    VolumeShaderKelto shader;
    explicit KeltoVolume(int side) {
        shader.currentRenderer = &renderer;
        const int size[3] = {side, side, side};
        shader.setGridSize(size);
    }
};


// Look-ups of stored cells only: the centre half of a cubic grid stored
// through store(cache, index, colour) first, so a query is a fault (relit).
template<class Vol, class Cache, class Store>
void lookUpStored(benchmark::State& state, Store store, const char* relit) {
    const int side = int(state.range(0));
    Vol v(side);
    Cache cache;
    if (!cache.allocateGridLightCache(&v.shader, v.shader.gridSize)) {
        state.SkipWithError("out of memory");
        return;
    }
    fillCentre(side, [&](long long i, const Color& c) { store(cache, i, c); });
    WorkIlluminator il(0);
    il.setVolume(&v.shader);
    long long lookups = 0;
    float sum = 0.0f;
    for (auto _ : state) lookups += lookUpRays(cache, v.shader, il, side, sum);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(lookups);
    if (il.queries) state.SkipWithError(relit);
}

void BM_LookUp(benchmark::State& state) {
    lookUpStored<Volume, BasicCache>(
        state, [](BasicCache& c, long long i, const Color& col) { c.setVoxel(i, col); },
        "a stored voxel was lit again");
}

void BM_KeltoLookUp(benchmark::State& state) {
    lookUpStored<KeltoVolume, KeltoCache>(
        state, [](KeltoCache& c, long long i, const Color& col) { c.setCell(i, col); }, "a stored cell was lit again");
}

void BM_KeltoFill(benchmark::State& state) {
    const int side = int(state.range(0));
    KeltoVolume v(side);
    KeltoCache cache;
    WorkIlluminator il(0);
    il.setVolume(&v.shader);
    long long lookups = 0, queries = 0;
    float sum = 0.0f;
    for (auto _ : state) {
        state.PauseTiming();
        if (!cache.allocateGridLightCache(&v.shader, v.shader.gridSize)) {
            state.SkipWithError("out of memory");
            return;
        }
        il.queries = 0;
        state.ResumeTiming();
        lookups += lookUpRays(cache, v.shader, il, side, sum);
        queries += il.queries;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(lookups);
    state.counters["cells_per_lookup"] = lookups ? double(queries) / double(lookups) : 0.0;
}

void BM_RacingFill(benchmark::State& state) {
    const int threads = int(state.range(0));
    const int side = 64;
    Volume v(side);
    std::vector<Vector> points;
    for (float z = 0; z < float(side - 1); z += 0.7f)
        for (float y = 0; y < float(side - 1); y += 0.7f)
            for (float x = 0; x < float(side - 1); x += 0.7f) points.push_back(Vector(x, y, z));
    // A multiple of 8 x threads^2: the threads' walks below then cover every
    // point once.
    points.resize(points.size() - points.size() % 512);
    // The voxels the points reach: the queries of one thread.
    long long voxels = 0;
    {
        BasicCache cache;
        if (!cache.allocateGridLightCache(&v.shader, v.shader.gridSize)) {
            state.SkipWithError("out of memory");
            return;
        }
        WorkIlluminator il(0);
        il.setVolume(&v.shader);
        for (const Vector& p : points) {
            Color out;
            cache.getLight(out, &v.shader, p, &il);
        }
        voxels = il.queries;
    }
    double queries = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BasicCache cache;
        if (!cache.allocateGridLightCache(&v.shader, v.shader.gridSize)) {
            state.SkipWithError("out of memory");
            return;
        }
        std::atomic<long long> total{0};
        std::atomic<int> ready{0};
        state.ResumeTiming();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                WorkIlluminator il(400);
                il.setVolume(&v.shader);
                ready.fetch_add(1);
                while (ready.load() < threads) std::this_thread::yield();
                const size_t n = points.size();
                // Each thread starts a little further on, so that threads
                // meet on the voxels just behind one another.
                const size_t start = size_t(t) * (n / size_t(8 * threads)) + size_t(t);
                for (size_t k = 0; k < n / size_t(threads); ++k) {
                    Color out;
                    cache.getLight(out, &v.shader, points[(start + k * size_t(threads)) % n], &il);
                }
                total.fetch_add(il.queries);
            });
        for (std::thread& th : pool) th.join();
        queries = double(total.load()) / double(voxels);
    }
    state.counters["queries"] = queries;
}

}  // namespace

int main(int argc, char** argv) {
    for (int side : {256, 512}) {
        benchmark::RegisterBenchmark("allocate", BM_Allocate)->Arg(side)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("reset", BM_ResetAfterAFrame)
            ->Arg(side)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(side > 256 ? 1 : 3);
    }
    for (int side : {256, 512})
        benchmark::RegisterBenchmark("lookup", BM_LookUp)->Arg(side)->Unit(benchmark::kMillisecond)->Iterations(1);
    for (int side : {256, 512})
        benchmark::RegisterBenchmark("kelto_lookup", BM_KeltoLookUp)
            ->Arg(side)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    benchmark::RegisterBenchmark("kelto_fill", BM_KeltoFill)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1);
    for (int threads : {1, 4, 8})
        benchmark::RegisterBenchmark("fill", BM_RacingFill)
            ->Arg(threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench_util::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
