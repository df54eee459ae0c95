// The grid channel codec on a 256^3 smoke-like frame (smoke, temperature and
// fuel channels, stored as the simulator stores them: slabs of one z layer,
// constant where empty, else quantised three-dimensional zones with deltas of
// order 1), decoded on 1 thread and on all threads, side by side with zlib
// inflating the same floats packed by zlib (level 6) and with memcpy of the
// output size. Throughput is in output bytes per second; the summary prints
// the ratios against the aims (all threads at least 4x zlib on 1 thread and
// within 5x of memcpy).
#include "bench/bench_util.h"
#include "kelto_render_max/cache/inflate.h"
#include "kelto_render_max/cache/sg_compressor.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "tools/cachegen/codec_encoder.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace codec = cachegen::codec;

const int kSize = 256;
// The cast comes first so that the whole product is computed in size_t. It gives 16,777,216 cells,
// so one channel of floats takes about 67 MB.
const size_t kCells = size_t(kSize) * kSize * kSize;

// Lattice value noise in [-1, 1] with trilinear blending.
float lattice(int x, int y, int z) {
    // Unsigned arithmetic wraps by definition, so the hash is the same on each run and the
    // generated frame, with its compressed sizes, is reproducible.
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(z) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // The low 16 bits run from 0 to 65535; dividing by 32767.5 gives 0 to 2, so 0 maps to -1 and
    // 65535 to 1.
    return float(h & 0xFFFF) / 32767.5f - 1.0f;
}

// Blends the eight lattice values around the point, first along x, then y, then z. The weights
// stay between 0 and 1, so the result keeps the lattice's range of -1 to 1.
float noise(float x, float y, float z) {
    // floor rather than a plain cast: a cast rounds towards zero, which would push the fractions
    // below 0 for negative coordinates.
    const int ix = int(std::floor(x)), iy = int(std::floor(y)), iz = int(std::floor(z));
    const float fx = x - float(ix), fy = y - float(iy), fz = z - float(iz);
    float c[2][2][2];
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) c[k][j][i] = lattice(ix + i, iy + j, iz + k);
    auto mix = [](float a, float b, float t) { return a + (b - a) * t; };
    return mix(mix(mix(c[0][0][0], c[0][0][1], fx), mix(c[0][1][0], c[0][1][1], fx), fy),
               mix(mix(c[1][0][0], c[1][0][1], fx), mix(c[1][1][0], c[1][1][1], fx), fy), fz);
}

// One channel of the test frame. values is the reference the decoded output is checked against;
// encodeChannel derives the four byte buffers from it.
struct Channel {
    const char* name;
    // Handed to the encoder with each zone, and also the measure of the accepted decoding error: 1
    // / scale, so 0.001 for smoke and 0.002 for temperature.
    float scale;
    std::vector<float> values;
    std::vector<uint8_t> stream;  // the grid codec
    std::vector<uint8_t> zlib;    // the same floats, zlib level 6
    // The grid codec in eight large zones, as .qer files of version 5 and
    // later store a channel (one-dimensional form) and as older ones do
    // (three-dimensional slabs of 32 layers).
    std::vector<uint8_t> runs1, slabs3;
};

// A rising plume: empty below the source and near the top, turbulent inside.
void makeFrame(std::vector<Channel>& channels) {
    // The order matters: the loop below writes smoke, temperature and fuel by the indices 0, 1 and
    // 2.
    channels = {{"smoke", 1000.0f, {}, {}, {}, {}, {}},
                {"temperature", 500.0f, {}, {}, {}, {}, {}},
                {"fuel", 1000.0f, {}, {}, {}, {}, {}}};
    // Cells the loop skips stay exactly 0. That makes the layers below 16 and from 236 up
    // constant, which encodeChannel detects and stores in mode 1.
    for (Channel& c : channels) c.values.assign(kCells, 0.0f);
    for (int z = 16; z < 236; ++z)
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                // The plume widens from 24 cells at z = 16 to about 122.6 at z = 235, just inside
                // the half width of 128.
                const float radius = 24.0f + 0.45f * float(z - 16);
                const float dx = float(x - kSize / 2), dy = float(y - kSize / 2);
                const float r = std::sqrt(dx * dx + dy * dy);
                // Saves the noise evaluation for cells far outside. Turbulence is at most 1.65, so
                // the ragged edge could reach 1.495 radii; the cut at 1.4 also bounds such bulges.
                if (r > radius * 1.4f) continue;
                // Three octaves, the finest close to the cell size.
                const float turbulence =
                    noise(float(x) / 16.0f, float(y) / 16.0f, float(z) / 16.0f) +
                    0.5f * noise(float(x) / 5.0f + 31.0f, float(y) / 5.0f, float(z) / 5.0f) +
                    0.15f * noise(float(x) / 1.7f, float(y) / 1.7f + 57.0f, float(z) / 1.7f);
                // 1 on the axis, falling to 0 at the noise-shifted radius. With turbulence at its
                // minimum of -1.65 the factor is still 0.505, so the divisor stays positive.
                const float edge = 1.0f - r / (radius * (1.0f + 0.3f * turbulence));
                if (edge <= 0.0f) continue;
                // x runs fastest and z slowest, so a z layer is one contiguous run of 65,536
                // floats. encodeChannel cuts its zones on that basis.
                const size_t at = size_t(x) + size_t(kSize) * (size_t(y) + size_t(kSize) * size_t(z));
                const float fade = 1.0f - float(z - 16) / 220.0f;
                channels[0].values[at] = std::min(1.0f, edge * 1.5f) * (0.7f + 0.3f * turbulence) * (0.3f + fade);
                // The hot core uses 0.6 of the plume's radius, so temperature is zero in much of
                // the outer smoke.
                const float hot = 1.0f - r / (0.6f * radius * (1.0f + 0.4f * turbulence));
                if (hot > 0.0f) channels[1].values[at] = 3.0f * hot * fade * fade;
                // Fuel stays within layers 16 to 89, which leaves at least 182 of its 256 layers
                // constant.
                if (z < 90 && r < 14.0f) channels[2].values[at] = (1.0f - r / 14.0f) * (0.8f + 0.2f * turbulence);
            }
}

// Packs one channel's values in four ways: layer zones, eight one-dimensional runs, eight thick
// slabs and zlib. The zones of each list follow storage order, and their counts add up to kCells.
void encodeChannel(Channel& c) {
    const size_t slab = size_t(kSize) * kSize;
    std::vector<std::pair<codec::ZoneLayout, size_t>> zones;
    for (int z = 0; z < kSize; ++z) {
        const float* first = c.values.data() + size_t(z) * slab;
        codec::ZoneLayout zoneLayout;
        zoneLayout.dims = 3;
        zoneLayout.nx = kSize, zoneLayout.ny = kSize, zoneLayout.nz = 1;
        // The comparison is exact, so a single differing cell moves the layer from mode 1 to mode
        // 2.
        zoneLayout.mode = std::all_of(first, first + slab, [&](float v) { return v == first[0]; }) ? 1 : 2;
        zoneLayout.scale = c.scale;
        zoneLayout.order = 1;
        zones.push_back({zoneLayout, slab});
    }
    c.stream = codec::encodeStream(c.values.data(), zones, codec::kMultiZone);
    std::vector<std::pair<codec::ZoneLayout, size_t>> runs, slabs;
    for (int i = 0; i < 8; ++i) {
        codec::ZoneLayout zoneLayout;
        zoneLayout.scale = c.scale;
        zoneLayout.order = 1;
        runs.push_back({zoneLayout, kCells / 8});
        zoneLayout.dims = 3;
        // The extents must multiply to the count paired with the zone: 256 * 256 * 32 = 2,097,152
        // = kCells / 8.
        zoneLayout.nx = kSize, zoneLayout.ny = kSize, zoneLayout.nz = kSize / 8;
        slabs.push_back({zoneLayout, kCells / 8});
    }
    c.runs1 = codec::encodeStream(c.values.data(), runs, codec::kMultiZone);
    c.slabs3 = codec::encodeStream(c.values.data(), slabs, codec::kMultiZone);
    // compressBound gives the worst-case size, so incompressible data fits too. compress2 takes
    // packed as the capacity and overwrites it with the length used; the second resize then trims
    // the buffer to that length.
    uLongf packed = compressBound(uLong(kCells * 4));
    c.zlib.resize(packed);
    compress2(c.zlib.data(), &packed, reinterpret_cast<const Bytef*>(c.values.data()), uLong(kCells * 4), 6);
    c.zlib.resize(packed);
}

// The data the benchmarks share. The codec and zlib runs both decode into output, and the memcpy
// run copies output to copy.
struct Frame {
    std::vector<Channel> channels;
    std::vector<float> output;
    std::vector<float> copy;
    bool ready = false;
};

// Builds the frame on the first call and returns the same one afterwards. The benchmarks call it
// ahead of their timed loops, which keeps the slow generation and encoding out of the results. The
// ready flag has no lock, so calls belong on one thread.
Frame& frame() {
    static Frame f;
    if (!f.ready) {
        makeFrame(f.channels);
        size_t packed = 0, zlib = 0;
        for (Channel& c : f.channels) {
            encodeChannel(c);
            packed += c.stream.size();
            zlib += c.zlib.size();
        }
        // Writing the zeros also touches the memory pages, so the first timed iteration doesn't
        // pay for mapping them.
        f.output.assign(kCells * f.channels.size(), 0.0f);
        f.copy.assign(kCells * f.channels.size(), 0.0f);
        std::printf("frame: %zu channels of %d^3 floats (%.0f MB), codec %.1f MB, zlib %.1f MB\n", f.channels.size(),
                    kSize, double(f.output.size() * 4) / 1e6, double(packed) / 1e6, double(zlib) / 1e6);
        f.ready = true;
    }
    return f;
}

int allThreads() { return KUtils::getDefaultThreadCount(); }

// CPU seconds of every thread of the process: steadier than the wall time on
// a busy machine.
double processSeconds() {
    // This clock adds up the time of all threads: four threads busy for one second count as about
    // four seconds.
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Arg: thread count (0: the pool's default).
void BM_CodecDecode(benchmark::State& state) {
    // Fetched before cpuStart is read, so that building the frame doesn't count towards cpu_ms.
    Frame& f = frame();
    CDLUtils::SGCompressor<3> compressor;
    compressor.setThreadCount(state.range(0) > 0 ? int(state.range(0)) : -1);
    const double cpuStart = processSeconds();
    for (auto _ : state) {
        for (size_t i = 0; i < f.channels.size(); ++i) {
            const Channel& c = f.channels[i];
            if (compressor.decompress(c.stream.data(), int64_t(c.stream.size()), f.output.data() + i * kCells,
                                      int64_t(kCells)) != 0) {
                // An error marks the run as failed. SummaryReporter then leaves it out, find
                // returns 0 and printSummary prints no ratios.
                state.SkipWithError("decode failed");
                return;
            }
        }
        benchmark::DoNotOptimize(f.output.data());
    }
    state.counters["cpu_ms"] = (processSeconds() - cpuStart) * 1e3 / double(state.iterations());
    state.counters["threads"] = compressor.threads;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.output.size() * 4));
    // Checks the last iteration's output after the timing has ended. The stride 4099 is 16 rows
    // plus 3 cells, so x shifts from one sample to the next; it takes 4094 samples per channel.
    for (size_t i = 0; i < f.channels.size(); ++i)
        for (size_t k = 0; k < kCells; k += 4099)
            if (std::fabs(f.output[i * kCells + k] - f.channels[i].values[k]) > 1.0f / f.channels[i].scale) {
                state.SkipWithError("decoded values differ");
                return;
            }
}
// printSummary looks these runs up as "BM_CodecDecode/1" and "BM_CodecDecode/0", so a change of
// name or argument has to be made there too.
BENCHMARK(BM_CodecDecode)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

// The same channels in eight large zones each. Args: form (1: one-dimensional
// runs, 3: slabs of 32 layers), thread count (0: the pool's default).
template<int N>
void decodeLargeZones(benchmark::State& state) {
    // N picks both the compressor type and the stream, and the two must agree: runs1 holds
    // one-dimensional zones, slabs3 three-dimensional ones.
    Frame& f = frame();
    CDLUtils::SGCompressor<N> compressor;
    compressor.setThreadCount(state.range(1) > 0 ? int(state.range(1)) : -1);
    const double cpuStart = processSeconds();
    for (auto _ : state) {
        for (size_t i = 0; i < f.channels.size(); ++i) {
            const std::vector<uint8_t>& stream = N == 1 ? f.channels[i].runs1 : f.channels[i].slabs3;
            if (compressor.decompress(stream.data(), int64_t(stream.size()), f.output.data() + i * kCells,
                                      int64_t(kCells)) != 0) {
                state.SkipWithError("decode failed");
                return;
            }
        }
        benchmark::DoNotOptimize(f.output.data());
    }
    state.counters["cpu_ms"] = (processSeconds() - cpuStart) * 1e3 / double(state.iterations());
    state.counters["threads"] = compressor.threads;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.output.size() * 4));
    for (size_t i = 0; i < f.channels.size(); ++i)
        for (size_t k = 0; k < kCells; k += 4099)
            if (std::fabs(f.output[i * kCells + k] - f.channels[i].values[k]) > 1.0f / f.channels[i].scale) {
                state.SkipWithError("decoded values differ");
                return;
            }
}

// Turns the run-time argument into the template argument; a form other than 1 selects the slabs.
void BM_CodecDecodeLargeZones(benchmark::State& state) {
    if (state.range(0) == 1)
        decodeLargeZones<1>(state);
    else
        decodeLargeZones<3>(state);
}
// These runs appear in the console table only; printSummary doesn't read them.
BENCHMARK(BM_CodecDecodeLargeZones)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({3, 1})
    ->Args({3, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3);

void BM_ZlibInflate(benchmark::State& state) {
    Frame& f = frame();
    for (auto _ : state) {
        for (size_t i = 0; i < f.channels.size(); ++i) {
            const Channel& c = f.channels[i];
            // The conventions differ from decompress: the output size is given in bytes, not
            // floats, and true means success where decompress returns 0.
            if (!CDLUtils::inflateBuffer(c.zlib.data(), int64_t(c.zlib.size()), f.output.data() + i * kCells,
                                         int64_t(kCells * 4))) {
                state.SkipWithError("inflate failed");
                return;
            }
        }
        benchmark::DoNotOptimize(f.output.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.output.size() * 4));
}
BENCHMARK(BM_ZlibInflate)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_Memcpy(benchmark::State& state) {
    Frame& f = frame();
    for (auto _ : state) {
        // Copies as many bytes as the three channels decode to, so its time compares directly with
        // the decoders'.
        std::memcpy(f.copy.data(), f.output.data(), f.output.size() * 4);
        benchmark::DoNotOptimize(f.copy.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.output.size() * 4));
}
BENCHMARK(BM_Memcpy)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

using bench_util::SummaryReporter;

void printSummary(const SummaryReporter& r) {
    const double bytes = double(kCells * frame().channels.size() * 4);
    const double one = r.find("BM_CodecDecode/1"), all = r.find("BM_CodecDecode/0");
    const double zlib = r.find("BM_ZlibInflate"), copy = r.find("BM_Memcpy");
    // find returns 0 for a benchmark that was filtered out or failed. Stopping here avoids
    // dividing by zero and printing half a comparison.
    if (one <= 0 || all <= 0 || zlib <= 0 || copy <= 0) return;
    // For example, 201,326,592 bytes in 0.02 s give 10.07 GB/s.
    auto gbs = [&](double seconds) { return bytes / seconds / 1e9; };
    std::printf("\nOutput throughput (GB/s), best of the repetitions\n");
    std::printf("  codec, 1 thread      %8.2f\n", gbs(one));
    std::printf("  codec, %2d threads    %8.2f\n", allThreads(), gbs(all));
    std::printf("  zlib inflate, 1 thr. %8.2f\n", gbs(zlib));
    std::printf("  memcpy               %8.2f\n", gbs(copy));
    // Both are ratios of times over equal output: zlib at 200 ms and the codec at 20 ms print
    // 10.00x.
    std::printf("  all threads / zlib: %.2fx (aim: at least 4x); memcpy / all threads: %.2fx (aim: at most 5x)\n",
                zlib / all, all / copy);
    std::printf("  1 thread / zlib: %.2fx\n", zlib / one);
}

}  // namespace

// runWithSummary installs the global thread manager before the benchmarks start and removes it
// after the summary.
int main(int argc, char** argv) { return bench_util::runWithSummary(argc, argv, printSummary); }
