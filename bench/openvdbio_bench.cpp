// The sparse grid entries of openvdbio on a 384^3 frame of blobs (a sparse
// .vdb written with OpenVDB, larger than the caches): 2x2 and 3x3 ranges in
// the transparency map's order (rows of x, the rows of a slab, slab after
// slab), 2x2 sums at random points, cell reads along rows; and the import of
// the whole file, sparse and dense.
#include "kelto_render_max/cache/cache_io.h"
#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "bench/smoke_vdb.h"
#include "tools/cachegen/procedural_plume.h"
#include "tools/fixtures/procedural_grids.h"

#include <benchmark/benchmark.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const int kSide = 384;
const int kSlabs = 8;  // planes of z per range run

// Shared input of the blob benchmarks. grid stays null unless every step of the setup succeeded,
// and that pointer is what ready() checks.
struct Data {
    std::string dir, path;
    CindralFrameData* frame = nullptr;
    const GridChannelData<float>* grid = nullptr;
    std::vector<int> points;  // x, y, z

    Data() {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array. If it
        // fails, the strings stay empty and the destructor has nothing to remove.
        char tmpl[] = "/tmp/openvdbio_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        path = dir + "/blobs.vdb";
        const int size[3] = {kSide, kSide, kSide};
        frame = fixtures::makeSparseBlobs(path, size, 24, 5, {GridChannels::ChSmoke});
        if (!frame || !frame->channels[GridChannels::ChSmoke].data) return;
        grid = frame->channels[GridChannels::ChSmoke].data;
        std::mt19937 rng(3);
        // Coordinates stop at 382, so a 2x2x2 cube that starts at a point ends at 383 at most, the
        // last cell of the grid. The loop below stores 3 x 2^20 numbers, which is 1048576 points.
        std::uniform_int_distribution<int> cell(0, kSide - 2);
        for (int i = 0; i < 3 * (1 << 20); ++i) points.push_back(cell(rng));
    }
    // The file goes before the directory, since rmdir only removes an empty one.
    ~Data() {
        if (frame) releaseFrameData(frame);
        if (!path.empty()) std::remove(path.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
};

// Built on the first call and kept until the process exits, so the file is written once however
// often the benchmarks are called.
Data& data() {
    static Data d;
    return d;
}

bool ready(benchmark::State& state) {
    if (data().grid) return true;
    state.SkipWithError("no sparse frame (openvdbio missing?)");
    return false;
}

// Each iteration takes the ranges of kSlabs planes, 8 x 384 x 384 = 1179648 cells, and then moves
// on. Successive iterations thus read other parts of the grid instead of the planes just cached.
void rangeRun(benchmark::State& state, bool wide) {
    if (!ready(state)) return;
    const GridChannelData<float>& g = *data().grid;
    int z0 = 0;
    for (auto _ : state) {
        float sum = 0.0f;
        for (int z = z0; z < z0 + kSlabs; ++z)
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x) {
                    float mn, mx;
                    if (wide)
                        CacheIO::MinMaxVDBcube3x3(g.sparseGrid, g.sparseAccessor, x, y, z, &mn, &mx);
                    else
                        CacheIO::MinMaxVDBcube2x2(g.sparseGrid, g.sparseAccessor, x, y, z, &mn, &mx);
                    // Adding up the spreads makes both outputs of every call count, so the
                    // compiler cannot drop the work.
                    sum += mx - mn;
                }
        benchmark::DoNotOptimize(sum);
        // The start runs 0, 8, ... 368 and then wraps, as 376 % 376 = 0. A block therefore ends at
        // plane 375 at the latest and never runs past the grid.
        z0 = (z0 + kSlabs) % (kSide - kSlabs);
    }
    state.SetItemsProcessed(state.iterations() * kSlabs * kSide * kSide);
}

void BM_MinMax2Rows(benchmark::State& state) { rangeRun(state, false); }

// The cost of a call without memory latency: a 32 x 8 x 8 corner of the
// blobs' middle, over and over.
void BM_MinMax2Hot(benchmark::State& state) {
    if (!ready(state)) return;
    const GridChannelData<float>& g = *data().grid;
    // The block starts at cell 192 on each axis and holds 32 x 8 x 8 = 2048 cells, the item count
    // per iteration below.
    const int o = kSide / 2;
    for (auto _ : state) {
        float sum = 0.0f;
        for (int z = o; z < o + 8; ++z)
            for (int y = o; y < o + 8; ++y)
                for (int x = o; x < o + 32; ++x) {
                    float mn, mx;
                    CacheIO::MinMaxVDBcube2x2(g.sparseGrid, g.sparseAccessor, x, y, z, &mn, &mx);
                    sum += mx - mn;
                }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 32 * 8 * 8);
}
void BM_MinMax3Rows(benchmark::State& state) { rangeRun(state, true); }

void BM_Sum2Random(benchmark::State& state) {
    if (!ready(state)) return;
    const GridChannelData<float>& g = *data().grid;
    const std::vector<int>& p = data().points;
    // The eight weights add up to 1, as interpolation weights do.
    const float w[8] = {0.1f, 0.2f, 0.05f, 0.15f, 0.1f, 0.2f, 0.05f, 0.15f};
    for (auto _ : state) {
        float sum = 0.0f;
        // The points are flat triples, and the bound i + 2 admits only whole ones.
        for (size_t i = 0; i + 2 < p.size(); i += 3)
            sum += CacheIO::SumVDBcube2x2(g.sparseGrid, g.sparseAccessor, p[i], p[i + 1], p[i + 2], w);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * long(p.size() / 3));
}

void BM_ReadRows(benchmark::State& state) {
    if (!ready(state)) return;
    const GridChannelData<float>& g = *data().grid;
    // A plane is 384 x 384 = 147456 cells, so z0 * plane is the linear index of the first cell of
    // plane z0. With z0 = 8 the loop below runs from 1179648 up to, but not including, 2359296.
    const long long plane = (long long)kSide * kSide;
    int z0 = 0;
    for (auto _ : state) {
        float sum = 0.0f;
        for (long long c = z0 * plane; c < (z0 + kSlabs) * plane; ++c)
            sum += CacheIO::ReadVDBvoxel(g.sparseGrid, g.sparseAccessor, c);
        benchmark::DoNotOptimize(sum);
        z0 = (z0 + kSlabs) % (kSide - kSlabs);
    }
    state.SetItemsProcessed(state.iterations() * kSlabs * plane);
}

// The whole file through the import, in a mode.
void importRun(benchmark::State& state, const char* mode) {
    // ready() also builds the shared frame on first use, so this has to come before the mode is
    // set; otherwise that frame would be made under the mode being measured.
    if (!ready(state)) return;
    setenv("OPENVDBIO_MODE", mode, 1);
    for (auto _ : state) {
        // Every iteration imports into a new frame, and creating and deleting it is part of the
        // measured time. The delete comes before the result is checked, so a failed import frees
        // its frame too.
        CindralFrameData* frame = new CindralFrameData;
        const int r = CacheIO::importVDB(data().path.c_str(), frame, "2,ch2;", false, nullptr);
        delete frame;
        if (r != 0) {
            state.SkipWithError("import failed");
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            break;
        }
    }
    // The variable belongs to the whole process, so it is cleared on success and failure alike,
    // before another benchmark runs.
    unsetenv("OPENVDBIO_MODE");
}

void BM_ImportSparse(benchmark::State& state) { importRun(state, "sparse"); }
void BM_ImportDense(benchmark::State& state) { importRun(state, "dense"); }

// The side-by-side smoke as a .vdb file, written once.
struct Smoke {
    std::string dir, path;
    Smoke() {
        char tmpl[] = "/tmp/openvdbio_bench_smoke_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        cachegen::PlumeOptions options;
        options.size = {{256, 256, 256}};
        options.frame = 13;
        cachegen::PlumeFrame plume;
        // path is set only once the plume has been made and written, so an empty path tells the
        // benchmark that there is no file.
        if (cachegen::makePlume(options, &plume) && bench_smoke::writeSmokeVdb(plume.smoke, 256, dir + "/smoke.vdb"))
            path = dir + "/smoke.vdb";
    }
    ~Smoke() {
        if (!path.empty()) std::remove(path.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
};

void BM_ImportSmokeDense(benchmark::State& state) {
    // Static, so the plume is made once, on the first call and before the timed loop.
    static Smoke smoke;
    if (smoke.path.empty()) {
        state.SkipWithError("no smoke file");
        return;
    }
    setenv("OPENVDBIO_MODE", "dense", 1);
    for (auto _ : state) {
        CindralFrameData* frame = new CindralFrameData;
        const int r = CacheIO::importVDB(smoke.path.c_str(), frame, "2,density;", false, nullptr);
        delete frame;
        if (r != 0) {
            state.SkipWithError("import failed");
            break;
        }
    }
    unsetenv("OPENVDBIO_MODE");
}

// The dense import of a file of one's own: OPENVDBIO_BENCH_VDB names it
// (its grid "density"), such as a large smoke grid.
void BM_ImportFileDense(benchmark::State& state) {
    const char* path = std::getenv("OPENVDBIO_BENCH_VDB");
    if (!path || !path[0]) {
        state.SkipWithError("OPENVDBIO_BENCH_VDB is not set");
        return;
    }
    // This benchmark does not go through data(), so it loads the import itself and reports a
    // failure apart from a failed file.
    if (!fixtures::loadSparseImport()) {
        state.SkipWithError("openvdbio could not be loaded");
        return;
    }
    setenv("OPENVDBIO_MODE", "dense", 1);
    for (auto _ : state) {
        CindralFrameData* frame = new CindralFrameData;
        const int r = CacheIO::importVDB(path, frame, "2,density;", false, nullptr);
        delete frame;
        if (r != 0) {
            state.SkipWithError("import failed");
            break;
        }
    }
    unsetenv("OPENVDBIO_MODE");
}

BENCHMARK(BM_MinMax2Rows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinMax2Hot);
BENCHMARK(BM_MinMax3Rows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sum2Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRows)->Unit(benchmark::kMillisecond);
// The imports are measured in wall time, which also counts waiting for the file and work done on
// other threads; CPU time of the calling thread would leave both out.
BENCHMARK(BM_ImportSparse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportDense)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportSmokeDense)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportFileDense)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
