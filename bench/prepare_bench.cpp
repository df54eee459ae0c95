// The frame preparation of a host volume shader on the cache generator's
// 256^3 plume (.qer, temperature, smoke, velocity, fuel): the whole
// prepareRenderData from a cold registry (read, decode, parameter read,
// motion-blurred transforms with the motion-blur grid, light cache, fire
// lights), and the same steps one by one with each step's share of the
// total. Without the worker pool (one thread), then on all its threads.
#include "kelto_render_max/cache/cache_load_result.h"
#include "kelto_render_max/cache/frame_loader.h"
#include "kelto_render_max/host/prepare_render_data.h"
#include "kelto_render_max/host/render_frame.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "tools/cachegen/procedural_plume.h"
#include "tools/fixtures/host_volume_shader.h"
#include "tools/mainplugin/simulator.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

const int kSide = 256;
const int kTicks = 160;
const TimeValue kT = 0;

// The plume written once per process into a temporary folder.
const std::string& cachePattern() {
    static const std::string pattern = [] {
        char dir[] = "/tmp/emberon-prepare-bench-XXXXXX";
        if (!mkdtemp(dir)) return std::string();
        cachegen::PlumeOptions options;
        options.size = {{kSide, kSide, kSide}};
        cachegen::PlumeFrame frame;
        const std::string path = std::string(dir) + "/plume_0000.qer";
        if (!cachegen::makePlume(options, &frame) || !cachegen::writePlumeFrame(path, frame)) return std::string();
        return std::string(dir) + "/plume_####.qer";
    }();
    return pattern;
}

// The worker pool handed to the job system (on) or taken back (off: jobs
// run on the calling thread).
bool usePool(bool on) {
    static KUtils::WinThreadManager* pool = nullptr;
    static bool active = false;
    if (!on) {
        if (active) CDLUtils::releaseGlobalThreadManager();
        active = false;
        return true;
    }
    if (!pool) pool = KUtils::createThreadManager();
    if (pool && !active) {
        CDLUtils::setGlobalThreadManager(pool);
        active = true;
    }
    return active;
}

// A simulator over the plume, rendering, with a moving node, fire, smoke,
// the light cache, fire lights and the motion-blur grid.
struct Scene {
    Scene() : node(u"Emberon01"), shader(&node) {
        sim.setCachePath(cachePattern().c_str());
        sim.fields().renderSwitch = 1;
        for (const auto& p : {std::make_pair(u"earg", 1), std::make_pair(u"darg", 2), std::make_pair(u"lightcache", 1),
                              std::make_pair(u"al_enable", 1), std::make_pair(u"mbgrid", 1)})
            sim.setInt(p.first, p.second);
        Matrix3 a, b;
        b.SetTrans(Point3(10, 0, 0));
        node.SetNodeTM(-kTicks, a);
        node.SetNodeTM(kTicks / 4, b);
        shader.motionBlur = true;
        shader.runFireLights = true;
        sim.addShader(&shader);
    }
    // Everything goes: the next preparation reads the file again.
    void release() {
        shader.core.releaseVolumeShader();
        shader.data.fireLights.freeData();
        sim.loader()->releaseAll();
        freeChannelBuffers(&sim.curves());
    }

    mainplugin::Simulator sim;
    INode node;
    fixtures::HostVolumeShader shader;
};

bool setUp(benchmark::State& state) {
    if (cachePattern().empty()) {
        state.SkipWithError("the plume cache could not be written");
        return false;
    }
    if (!usePool(state.range(0) != 0)) {
        state.SkipWithError("no thread pool");
        return false;
    }
    return true;
}

void BM_PrepareRenderData(benchmark::State& state) {
    if (!setUp(state)) return;
    Scene scene;
    for (auto _ : state) {
        if (!prepareRenderData(&scene.sim, &scene.shader, kT, true, 0x105)) {
            state.SkipWithError("preparation failed");
            break;
        }
        state.PauseTiming();
        scene.release();
        state.ResumeTiming();
    }
    state.counters["cells/s"] = benchmark::Counter(double(kSide) * kSide * kSide * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

// The preparation's heavy steps in its order, each timed.
void BM_PrepareSteps(benchmark::State& state) {
    if (!setUp(state)) return;
    Scene scene;
    typedef std::chrono::steady_clock Clock;
    double seconds[5] = {0, 0, 0, 0, 0};
    auto lap = [](Clock::time_point& since) {
        const Clock::time_point now = Clock::now();
        const double s = std::chrono::duration<double>(now - since).count();
        since = now;
        return s;
    };
    VolumeShader& core = scene.shader.core;
    VolumeRenderData& data = scene.shader.data;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        CacheLoadResult load;
        loadRenderFrame(&load, &scene.sim, kT, false);
        CindralFrameData* frame = scene.sim.loader()->current;
        seconds[0] += lap(t0);
        RenderCurveRecord* rc = scene.sim.fields().renderCurves;
        for (int i = 0; i < 3; ++i) readChannelSelection(rc, i, &scene.sim, frame, false);
        rc->buildEmissionCurves(kT);
        rc->buildColorGradient(kT);
        rc->buildOpacityCurve(kT);
        Matrix3 nodeTM = scene.node.GetObjectTM(kT);
        const bool failed = readVolumeRenderParams(rc, &scene.sim, &core, frame, nodeTM, kT, true, true, true);
        seconds[1] += lap(t0);
        setupMotionBlur(&data, &scene.sim, kT, nullptr);
        seconds[2] += lap(t0);
        const bool cache = core.allocateGridLightCache();
        seconds[3] += lap(t0);
        scene.shader.buildFireLights(&scene.sim, kT);
        seconds[4] += lap(t0);
        if (!frame || failed || !cache) {
            state.SkipWithError("a step failed");
            break;
        }
        state.PauseTiming();
        scene.release();
        state.ResumeTiming();
    }
    const double total = seconds[0] + seconds[1] + seconds[2] + seconds[3] + seconds[4];
    const char* names[5] = {"load%", "decode+params%", "motionblur%", "lightcache%", "firelights%"};
    for (int i = 0; i < 5; ++i) state.counters[names[i]] = total > 0 ? 100.0 * seconds[i] / total : 0.0;
}

}  // namespace

// Range 0: no worker pool (the caller's thread); 1: the pool's threads.
BENCHMARK(BM_PrepareRenderData)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PrepareSteps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

BENCHMARK_MAIN();
