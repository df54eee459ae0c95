// Channel sampling of a prepared volume (VolumeShader::sampleChannels) as a
// fire render asks for it: temperature, fuel and smoke in slots 0 to 2 (the
// lit-sample mask 0x7, colour weighting off), and the velocity channels of
// the frame through the motion-blur shift of a moving volume at shutter time
// 0.75. Dense fire-plume frames of 64^3 and 512^3 cells (the large one takes
// about 3 GB), orders 0, 1 and 2, along coherent rays (chords of the grid in
// steps of half a cell) and at random points inside the grid, on one and on
// all threads. Prints samples per second.
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/volume_shader/volume_shader.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_volume_shader.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kPoints = 1 << 18;
const int kRays = 4096;
const int kRaySteps = 128;
const float kRayStep = 0.5f;
const uint32_t kFireMask = 0x7;
const float kTime = 0.75f;

struct Volume {
    CindralFrameData* frame = nullptr;
    std::unique_ptr<fixtures::TestVolumeShader> shader;
    std::vector<KUtils::Vector> points;
    std::vector<KUtils::Vector> rays;  // origin, step
    std::vector<int> raySteps;         // steps inside the grid
    bool ready = false;
};

std::mutex g_volumesLock;
std::map<int, std::unique_ptr<Volume>> g_volumes;

// One volume per side, made when a benchmark first asks for it; null when it
// could not be made.
Volume* volumeOf(int side) {
    std::lock_guard<std::mutex> lock(g_volumesLock);
    std::unique_ptr<Volume>& slot = g_volumes[side];
    if (slot) return slot->ready ? slot.get() : nullptr;
    slot.reset(new Volume());
    Volume* v = slot.get();
    const int size[3] = {side, side, side};
    v->frame = fixtures::makeFirePlume(size, 1);
    if (!v->frame) return nullptr;
    v->shader.reset(new fixtures::TestVolumeShader());
    fixtures::ShaderSetup setup = fixtures::ShaderSetup::fire(v->frame);
    setup.settings.moving = true;
    setup.settings.motionBlurDuration = 1.0f;
    setup.settings.frameDuration = 1.0f / 30.0f;
    setup.settings.channelMask = 0x3;
    if (!fixtures::prepareShader(*v->shader, setup)) return nullptr;
    v->shader->velocityFrame = v->frame;

    std::mt19937 rng(7);
    const float s = float(side);
    std::uniform_real_distribution<float> inside(0.0f, s - 1.0f), dir(-1.0f, 1.0f);
    v->points.resize(kPoints);
    for (KUtils::Vector& p : v->points) p = KUtils::Vector(inside(rng), inside(rng), inside(rng));
    // Chords of the grid: at most kRaySteps steps, all inside.
    while (int(v->raySteps.size()) < kRays) {
        const KUtils::Vector o(inside(rng), inside(rng), inside(rng));
        KUtils::Vector d(dir(rng), dir(rng), dir(rng));
        const float len = std::sqrt(KUtils::dot(d, d));
        if (len < 0.03f || len > 1.0f) continue;
        d = d * (kRayStep / len);
        int steps = 0;
        for (KUtils::Vector p = o; steps < kRaySteps; ++steps, p += d)
            if (!(p.x >= 0 && p.y >= 0 && p.z >= 0 && p.x <= s - 1 && p.y <= s - 1 && p.z <= s - 1)) break;
        if (steps < 8) continue;
        v->rays.push_back(o);
        v->rays.push_back(d);
        v->raySteps.push_back(steps);
    }
    v->ready = true;
    return v;
}

void BM_RandomPoints(benchmark::State& state) {
    Volume* v = volumeOf(int(state.range(0)));
    if (!v) {
        state.SkipWithError("out of memory");
        return;
    }
    const int order = int(state.range(1));
    size_t i = size_t(state.thread_index()) * 7919 % kPoints;
    float sum = 0;
    VolumeShader::Sample s;
    for (auto _ : state) {
        for (int k = 0; k < 1024; ++k) {
            v->shader->sampleChannels(v->points[i], s, kFireMask, nullptr, kTime, order);
            sum += s.values[0] + s.values[2];
            if (++i == size_t(kPoints)) i = 0;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_Rays(benchmark::State& state) {
    Volume* v = volumeOf(int(state.range(0)));
    if (!v) {
        state.SkipWithError("out of memory");
        return;
    }
    const int order = int(state.range(1));
    int r = state.thread_index() * 131 % kRays;
    float sum = 0;
    long long samples = 0;
    VolumeShader::Sample s;
    for (auto _ : state) {
        KUtils::Vector p = v->rays[size_t(2 * r)];
        const KUtils::Vector d = v->rays[size_t(2 * r + 1)];
        const int steps = v->raySteps[size_t(r)];
        for (int k = 0; k < steps; ++k) {
            v->shader->sampleChannels(p, s, kFireMask, nullptr, kTime, order);
            sum += s.values[0] + s.values[2];
            p += d;
        }
        samples += steps;
        if (++r == kRays) r = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(samples);
}

// Keeps items per second by run name.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration && !run.error_occurred)
                rates[run.benchmark_name()] = double(it->second);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    const int threads = int(std::thread::hardware_concurrency());
    std::vector<int> counts = {1};
    if (threads > 1) counts.push_back(threads);
    for (int t : counts)
        for (int side : {64, 512})
            for (int order = 0; order <= 2; ++order) {
                benchmark::RegisterBenchmark("rays", BM_Rays)->Args({side, order})->Threads(t)->UseRealTime();
                benchmark::RegisterBenchmark("random", BM_RandomPoints)
                    ->Args({side, order})
                    ->Threads(t)
                    ->UseRealTime();
            }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nsampleChannels, fire mask, moving: samples per second (millions), name/side/order\n");
    for (const auto& r : reporter.rates) std::printf("  %-44s %10.2f\n", r.first.c_str(), r.second / 1e6);
    // The shaders drop their frame references before the frames go.
    for (auto& v : g_volumes) {
        v.second->shader.reset();
        if (v.second->frame) releaseFrameData(v.second->frame);
    }
    g_volumes.clear();
    benchmark::Shutdown();
    return 0;
}
