// Grid channel sampling: a dense 256^3 channel sampled trilinearly and
// triquadratically at random points and along rays, on one and on all
// threads, beside OpenVDB's BoxSampler / QuadraticSampler through a
// ValueAccessor on the same values (when OpenVDB is present). Prints samples
// per second and the ratios. The cached runs sample points of a 32^3
// corner, so that they measure the arithmetic rather than memory latency;
// rays_ahead samples the rays as a march does, asking for the cells a few
// steps on with each sample (sampleTrilinearAhead). The border runs sample
// points in the last cell layer of a face or just outside it (where rays
// leave the grid), through the general sampler and through the dense
// slots' border road.
#include "kelto_render_max/cache/grid_samplers.h"

#include <benchmark/benchmark.h>

#ifdef SAMPLER_BENCH_OPENVDB
#include <openvdb/openvdb.h>
#include <openvdb/tools/Dense.h>
#include <openvdb/tools/Interpolation.h>
#endif

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A ray run takes 128 steps of 0.25 cells, so its last sample lies 127 * 0.25 = 31.75 cells from
// the origin. Changing the step or the count moves the ray ends, so the range that prepare() draws
// the origins from has to be looked at with them.
const int kSide = 256;
const int kPoints = 1 << 20;
const int kRays = 4096;
const int kRaySteps = 128;
const float kRayStep = 0.25f;

// All input of the timed loops, built once by prepare() and only read afterwards, which is why the
// benchmark threads share it without a lock. Points are packed as three floats and rays as six, so
// the loops index with 3 * i and 6 * r.
struct Data {
    GridChannelProxy<float> slot;
    std::vector<float> points;  // x, y, z
    std::vector<float> hot;     // x, y, z inside a 32^3 corner that stays in cache
    std::vector<float> border;  // x, y, z on or just beyond a face
    std::vector<float> rays;    // origin x, y, z, direction x, y, z
#ifdef SAMPLER_BENCH_OPENVDB
    openvdb::FloatGrid::Ptr grid;
#endif
};

// Points at the static object inside prepare() and owns nothing. It stays null when prepare()
// fails. The benchmarks read it unchecked, so none may run before prepare() has returned true.
Data* g_data = nullptr;

// A smooth value that changes along all three axes, so neighbouring cells differ and the
// interpolation has real work. Only the cell indices enter, so both grids can be given equal
// values.
float field(int x, int y, int z) {
    return std::sin(0.05f * x) * std::cos(0.07f * y) + 0.5f * std::sin(0.03f * (x + z)) + 0.001f * float(y);
}

// Fills the grid first, then draws the point sets and rays, and copies the same grid into OpenVDB
// last. Returns false only when the dense channel cannot be allocated.
bool prepare() {
    static Data data;
    const int32_t size[3] = {kSide, kSide, kSide};
    if (!data.slot.allocate(size)) return false;
    float* v = data.slot.denseValues();
    // The layout is x fastest, then y, then z: cell (1, 2, 3) lands at 1 + 256 * (2 + 256 * 3) =
    // 197121.
    for (int z = 0; z < kSide; ++z)
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) v[x + kSide * (y + kSide * z)] = field(x, y, z);
    // The fixed seed repeats the same points on every run, so rates of two runs can be set against
    // each other. The sets share one generator, so a draw added in between changes all the sets
    // after it.
    std::mt19937 rng(7);
    // The 0.001 keeps a coordinate below 255 even if the draw rounds up to its bound. The lower
    // cell is then at most 254, and its upper neighbour 255 still exists.
    std::uniform_real_distribution<float> inside(0.0f, float(kSide - 1) - 0.001f), mid(32.0f, 224.0f),
        dir(-1.0f, 1.0f);
    data.points.resize(size_t(kPoints) * 3);
    for (float& p : data.points) p = inside(rng);
    // Coordinates up to 31 make a trilinear sample read cells 0 to 31 on each axis, 32^3 floats or
    // 128 KiB of values. The point list itself is far larger, 12 MiB, but it is read in sequence.
    std::uniform_real_distribution<float> corner(0.0f, 31.0f);
    data.hot.resize(size_t(kPoints) * 3);
    for (float& p : data.hot) p = corner(rng);
    // Gives 255 to 256.5, from the last cell to one and a half cells past it. Subtracted from 255
    // it mirrors to 0 down to -1.5 at the near face: a draw of 256 means 256 or -1.
    std::uniform_real_distribution<float> face(float(kSide - 1), float(kSide) + 0.5f);
    data.border.resize(size_t(kPoints) * 3);
    for (size_t i = 0; i < size_t(kPoints); ++i) {
        float* q = &data.border[3 * i];
        // All three coordinates start inside the grid; then one of them is moved to a face, so a
        // point crosses the border on a single axis.
        for (int a = 0; a < 3; ++a) q[a] = inside(rng);
        // The axis goes by i % 3 and the side by i % 2, so six points in a row cover all six
        // faces: near x, far y, near z, far x, near y, far z.
        const int a = int(i % 3);
        q[a] = i % 2 ? face(rng) : float(kSide - 1) - face(rng);  // the far or the near face
    }
    data.rays.resize(size_t(kRays) * 6);
    for (int r = 0; r < kRays; ++r) {
        float* ray = &data.rays[size_t(r) * 6];
        // Origins lie in 32 to 224 on each axis. With at most 31.75 cells of travel, no sample of
        // a ray falls below 0.25.
        for (int a = 0; a < 3; ++a) ray[a] = mid(rng);
        float d[3], len = 0;
        // Draws from the cube until the point falls in the unit ball, which makes the directions
        // uniform; normalising every cube point would favour the diagonals. Here len is still the
        // squared length, and the lower bound avoids dividing by a length near zero.
        do {
            len = 0;
            for (int a = 0; a < 3; ++a) {
                d[a] = dir(rng);
                len += d[a] * d[a];
            }
        } while (len < 1e-3f || len > 1.0f);
        len = std::sqrt(len);
        // Unit length makes kRayStep a distance in cells, whatever the direction.
        for (int a = 0; a < 3; ++a) ray[3 + a] = d[a] / len;
    }
#ifdef SAMPLER_BENCH_OPENVDB
    // The library has to be initialised before its grids are created.
    openvdb::initialize();
    // The same values; x fastest in our layout, z fastest in the dense
    // helper's, so the values are copied voxel by voxel.
    openvdb::tools::Dense<float, openvdb::tools::LayoutXYZ> dense(
        openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(kSide - 1)));
    for (int z = 0; z < kSide; ++z)
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) dense.setValue(x, y, z, v[x + kSide * (y + kSide * z)]);
    data.grid = openvdb::FloatGrid::create(0.0f);
    // With tolerance 0 only values equal to the background are left out of the tree, and those
    // read back as the same 0. Both samplers therefore see identical cell values.
    openvdb::tools::copyFromDense(dense, data.grid->tree(), 0.0f);
#endif
    // Set last, so a non-null pointer means that every array is filled.
    g_data = &data;
    return true;
}

// Each thread walks its own part of the points.
template<int Index, bool Hot>
void BM_Dense_Random(benchmark::State& state) {
    const GridChannelProxy<float>* slot = &g_data->slot;
    const float* pts = Hot ? g_data->hot.data() : g_data->points.data();
    // Threads start 7919 points apart: thread 1 at 7919, thread 2 at 15838. The remainder keeps
    // the start within the list for any thread count.
    size_t i = size_t(state.thread_index()) * 7919 % kPoints;
    float sum = 0;
    for (auto _ : state) {
        // A batch of 1024 samples spreads the cost of the benchmark's own loop. The same number
        // must stand in SetItemsProcessed, or the rate is wrong by the quotient.
        for (int k = 0; k < 1024; ++k) {
            float out;
            gridSamplerTable[Index](slot, pts + 3 * i, &out, 1, 1, 0, 0);
            sum += out;
            if (++i == size_t(kPoints)) i = 0;
        }
    }
    // Using the sum here keeps the compiler from dropping the samples as dead code.
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 1024);
}

// Border points through the general sampler (Slots false) or the dense
// slots' border road.
template<bool Slots>
void BM_Dense_Border(benchmark::State& state) {
    const GridChannelProxy<float>* slot = &g_data->slot;
    DenseTrilinearSlots dense;
    // Each thread prepares its own slots before the timed loop, so the rate leaves this cost out.
    // It is done for both variants, so they are skipped together if the channel cannot be
    // prepared.
    if (!dense.prepare(slot, 1, 1)) {
        state.SkipWithError("no dense slot");
        return;
    }
    const float* pts = g_data->border.data();
    size_t i = size_t(state.thread_index()) * 7919 % kPoints;
    float sum = 0;
    for (auto _ : state) {
        for (int k = 0; k < 1024; ++k) {
            const float* p = pts + 3 * i;
            float out = 0.0f;
            // Slots is a compile-time constant, so the choice costs nothing per sample. The
            // general sampler gets null for the ahead point, which leaves it with the border point
            // alone.
            if (Slots)
                dense.sumClamped(p[0], p[1], p[2], &out);
            else
                sampleTrilinearAhead(slot, p, nullptr, &out, 1, 1, 0, 0);
            sum += out;
            if (++i == size_t(kPoints)) i = 0;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 1024);
}

template<int Index>
void BM_Dense_Rays(benchmark::State& state) {
    const GridChannelProxy<float>* slot = &g_data->slot;
    const float* rays = g_data->rays.data();
    // Threads start 131 rays apart and wrap at the end of the list, so they do not all read the
    // same cells in step.
    int r = state.thread_index() * 131 % kRays;
    float sum = 0;
    for (auto _ : state) {
        const float* ray = rays + 6 * r;
        // The position is reloaded from the stored origin for each ray, so rounding from the
        // repeated additions cannot build up beyond one ray's 128 steps.
        float p[3] = {ray[0], ray[1], ray[2]};
        const float d[3] = {ray[3] * kRayStep, ray[4] * kRayStep, ray[5] * kRayStep};
        for (int s = 0; s < kRaySteps; ++s) {
            float out;
            gridSamplerTable[Index](slot, p, &out, 1, 1, 0, 0);
            sum += out;
            p[0] += d[0];
            p[1] += d[1];
            p[2] += d[2];
        }
        if (++r == kRays) r = 0;
    }
    benchmark::DoNotOptimize(sum);
    // One iteration is a whole ray, hence 128 items and not the 1024 of the random runs.
    state.SetItemsProcessed(state.iterations() * kRaySteps);
}

// Rays as a march takes them: each sample also asks for the cells of the
// point kAhead steps on.
const int kAhead = 8;

// Walks the same rays with the same steps as BM_Dense_Rays, so the two rates can be compared
// directly.
void BM_Dense_RaysAhead(benchmark::State& state) {
    const GridChannelProxy<float>* slot = &g_data->slot;
    const float* rays = g_data->rays.data();
    int r = state.thread_index() * 131 % kRays;
    float sum = 0;
    for (auto _ : state) {
        const float* ray = rays + 6 * r;
        float p[3] = {ray[0], ray[1], ray[2]};
        const float d[3] = {ray[3] * kRayStep, ray[4] * kRayStep, ray[5] * kRayStep};
        // Starts 8 * 0.25 = 2 cells further along the ray. Adding d to both points at each step
        // keeps q = p + 8 * d; near the end of a ray q can lie outside the grid.
        float q[3] = {p[0] + kAhead * d[0], p[1] + kAhead * d[1], p[2] + kAhead * d[2]};
        for (int s = 0; s < kRaySteps; ++s) {
            float out;
            sampleTrilinearAhead(slot, p, q, &out, 1, 1, 0, 0);
            sum += out;
            for (int a = 0; a < 3; ++a) {
                p[a] += d[a];
                q[a] += d[a];
            }
        }
        if (++r == kRays) r = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kRaySteps);
}

#ifdef SAMPLER_BENCH_OPENVDB
template<class Sampler, bool Hot>
void BM_Vdb_Random(benchmark::State& state) {
    // Each thread needs an accessor of its own, since it caches the tree nodes it last visited and
    // must not be shared. Made outside the loop, it keeps that cache from one sample to the next.
    openvdb::FloatGrid::ConstAccessor acc = g_data->grid->getConstAccessor();
    const float* pts = Hot ? g_data->hot.data() : g_data->points.data();
    size_t i = size_t(state.thread_index()) * 7919 % kPoints;
    float sum = 0;
    for (auto _ : state) {
        for (int k = 0; k < 1024; ++k) {
            const float* p = pts + 3 * i;
            sum += Sampler::sample(acc, openvdb::Vec3R(p[0], p[1], p[2]));
            if (++i == size_t(kPoints)) i = 0;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 1024);
}

// Samples 0.25 cells apart mostly fall into the same 8^3 leaf, so the accessor's cached node is
// used far more here than at random points.
template<class Sampler>
void BM_Vdb_Rays(benchmark::State& state) {
    openvdb::FloatGrid::ConstAccessor acc = g_data->grid->getConstAccessor();
    const float* rays = g_data->rays.data();
    int r = state.thread_index() * 131 % kRays;
    float sum = 0;
    for (auto _ : state) {
        const float* ray = rays + 6 * r;
        float p[3] = {ray[0], ray[1], ray[2]};
        const float d[3] = {ray[3] * kRayStep, ray[4] * kRayStep, ray[5] * kRayStep};
        for (int s = 0; s < kRaySteps; ++s) {
            sum += Sampler::sample(acc, openvdb::Vec3R(p[0], p[1], p[2]));
            p[0] += d[0];
            p[1] += d[1];
            p[2] += d[2];
        }
        if (++r == kRays) r = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kRaySteps);
}
#endif

// Keeps items per second by run name for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Called as results come in. It stores the rates and then hands the runs on, so the usual
    // table still appears. Aggregates such as means are passed over, and of repeated runs the last
    // one stays.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
                rates[run.benchmark_name()] = double(it->second);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The key is the full run name with its suffix, such as
    // dense_trilinear/rays/real_time/threads:1, which main() rebuilds for its lookups.
    std::map<std::string, double> rates;
};

void registerAll(int threads) {
    // The thread count may be 0 when the system cannot tell it; then, as with 1, only the
    // single-thread runs are registered.
    std::vector<int> counts = {1};
    if (threads > 1) counts.push_back(threads);
    for (int t : counts) {
        // Wall-clock time is what makes the rates of several threads comparable with one.
        // UseRealTime and Threads also add the suffix to the name that the ratio lookup depends
        // on, so they must stay on every run that has a pair.
        benchmark::RegisterBenchmark("dense_trilinear/random", BM_Dense_Random<8, false>)->Threads(t)->UseRealTime();
        benchmark::RegisterBenchmark("dense_triquadratic/random", BM_Dense_Random<16, false>)
            ->Threads(t)
            ->UseRealTime();
        benchmark::RegisterBenchmark("dense_trilinear/cached", BM_Dense_Random<8, true>)->Threads(t)->UseRealTime();
        benchmark::RegisterBenchmark("dense_triquadratic/cached", BM_Dense_Random<16, true>)
            ->Threads(t)
            ->UseRealTime();
        benchmark::RegisterBenchmark("dense_trilinear/rays", BM_Dense_Rays<8>)->Threads(t)->UseRealTime();
        benchmark::RegisterBenchmark("dense_triquadratic/rays", BM_Dense_Rays<16>)->Threads(t)->UseRealTime();
        benchmark::RegisterBenchmark("dense_trilinear/rays_ahead", BM_Dense_RaysAhead)->Threads(t)->UseRealTime();
        benchmark::RegisterBenchmark("dense_trilinear/border", BM_Dense_Border<false>)->Threads(t)->UseRealTime();
        benchmark::RegisterBenchmark("dense_slots/border", BM_Dense_Border<true>)->Threads(t)->UseRealTime();
#ifdef SAMPLER_BENCH_OPENVDB
        using Box = openvdb::tools::BoxSampler;
        using Quad = openvdb::tools::QuadraticSampler;
        benchmark::RegisterBenchmark("vdb_box/random", BM_Vdb_Random<Box, false>)->Threads(t)->UseRealTime();
        benchmark::RegisterBenchmark("vdb_quadratic/random", BM_Vdb_Random<Quad, false>)->Threads(t)->UseRealTime();
        benchmark::RegisterBenchmark("vdb_box/cached", BM_Vdb_Random<Box, true>)->Threads(t)->UseRealTime();
        benchmark::RegisterBenchmark("vdb_quadratic/cached", BM_Vdb_Random<Quad, true>)->Threads(t)->UseRealTime();
        benchmark::RegisterBenchmark("vdb_box/rays", BM_Vdb_Rays<Box>)->Threads(t)->UseRealTime();
        benchmark::RegisterBenchmark("vdb_quadratic/rays", BM_Vdb_Rays<Quad>)->Threads(t)->UseRealTime();
#endif
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before registering and running, since the benchmarks have no fallback for missing
    // data.
    if (!prepare()) {
        std::fprintf(stderr, "sampler_bench: out of memory\n");
        return 1;
    }
    const int threads = int(std::thread::hardware_concurrency());
    registerAll(threads);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nsamples per second (millions)%s\n",
#ifdef SAMPLER_BENCH_OPENVDB
                ""
#else
                " -- built without OpenVDB, no peer figures"
#endif
    );
    for (const auto& r : reporter.rates) std::printf("  %-48s %10.1f\n", r.first.c_str(), r.second / 1e6);
#ifdef SAMPLER_BENCH_OPENVDB
    // Dense run first, OpenVDB run second. The ahead run has no counterpart of its own and is set
    // against the plain OpenVDB rays.
    const char* pairs[][2] = {{"dense_trilinear/random", "vdb_box/random"},
                              {"dense_triquadratic/random", "vdb_quadratic/random"},
                              {"dense_trilinear/cached", "vdb_box/cached"},
                              {"dense_triquadratic/cached", "vdb_quadratic/cached"},
                              {"dense_trilinear/rays", "vdb_box/rays"},
                              {"dense_trilinear/rays_ahead", "vdb_box/rays"},
                              {"dense_triquadratic/rays", "vdb_quadratic/rays"}};
    std::printf("\nratio dense / OpenVDB accessor\n");
    for (int t : {1, threads}) {
        if (t < 1) continue;
        const std::string suffix = "/real_time/threads:" + std::to_string(t);
        for (const auto& p : pairs) {
            // Either run can be absent, for example when a filter was given on the command line;
            // the pair is then left out. Above 1 the dense sampler is faster: 300 against 100
            // million samples per second prints 3.00x.
            auto a = reporter.rates.find(p[0] + suffix), b = reporter.rates.find(p[1] + suffix);
            if (a != reporter.rates.end() && b != reporter.rates.end() && b->second > 0)
                std::printf("  %-28s threads %-3d %6.2fx\n", p[0], t, a->second / b->second);
        }
        // With one thread, or an unknown count, the second pass would repeat the first or find
        // nothing.
        if (threads <= 1) break;
    }
#endif
    benchmark::Shutdown();
    return 0;
}
