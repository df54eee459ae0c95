// The Sample and Force operators on 1M particles over the 256^3 plume, as the
// particle host evaluates them: one call per particle per step; Birth walking
// the plume's whole grid.
#include "platform/max/max_sdk.h"
#include "platform/tp/tp_network.h"
#include "thinking_particles/tp_birth.h"
#include "thinking_particles/tp_entry.h"
#include "thinking_particles/tp_library.h"
#include "thinking_particles/tp_operators.h"
#include "tools/cachegen/procedural_plume.h"
#include "tools/mainplugin/tp_frame_loader.h"
#include "tools/mainplugin/tp_simulator.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace {

const int kParticles = 1000000;
const int kSide = 256;

// Shared by the three benchmarks. The constructor sets ready last, so a plume that can't be made
// or written leaves node null, no loader registered and ready false, and each benchmark then skips
// with an error.
struct Scene {
    std::string folder;
    mainplugin::TPFrameLoader loader;
    INode* node = nullptr;
    float width = 100.0f;
    bool ready = false;

    Scene() {
        folder = (std::filesystem::temp_directory_path() / "emberon-tp-bench").string();
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/plume.qer";
        cachegen::PlumeOptions options;
        options.size = {{kSide, kSide, kSide}};
        options.frame = 5;
        options.width = width;
        cachegen::PlumeFrame plume;
        // The options make one frame, number 5, with 256 cells a side over a width of 100; the
        // simulator object is then pointed at the file written here.
        if (!cachegen::makePlume(options, &plume) || !cachegen::writePlumeFrame(path, plume)) return;
        node = new INode(u"Simulator");
        node->SetObjectRef(new mainplugin::TPSimulatorObject(path.c_str()));
        // Only the address is handed over. The loader is a member, so it is still alive when the
        // destructor unregisters it.
        setFrameLoader(&loader);
        ready = true;
    }
    // Cached frames are released while the loader is still registered, and the folder goes last.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~Scene() {
        releaseCachedFrames();
        setFrameLoader(nullptr);
        if (node) node->DeleteThis();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // Particles spread over the plume's lower half (world: x, y in +-width/2,
    // z from 0 up).
    void spawn(ParticleNetwork& net) const {
        // The fixed seed gives Sample and Force the same particles. With width 100, x and y lie in
        // -45..45 and z in 0..50.
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> xy(-0.45f * width, 0.45f * width), z(0.0f, 0.5f * width);
        for (int i = 0; i < kParticles; ++i) net.spawn(Point3(xy(rng), xy(rng), z(rng)));
    }
};

// Built on the first call, so the plume is made before any timed loop starts, and destroyed at
// program exit.
Scene& scene() {
    static Scene s;
    return s;
}

void BM_Sample(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ready) {
        state.SkipWithError("no plume");
        return;
    }
    // Declared before the network, which is given its address, so the operator is destroyed after
    // the network.
    tplib::ThinkingParticleSample op;
    op.pblock->SetValue(tplib::kSampleNode, 0, s.node);
    ParticleNetwork net;
    InOutNode* node = net.add(&op);
    net.wireParticlePosition(node, tplib::ThinkingParticleSample::kPosition);
    node->MarkOutputWired(tplib::ThinkingParticleSample::kVelocity, true);
    node->MarkOutputWired(tplib::ThinkingParticleSample::kTemperature, true);
    node->MarkOutputWired(tplib::ThinkingParticleSample::kSmoke, true);
    s.spawn(net);
    net.setTime(0);
    net.step(false);  // loads and decodes the frame once
    net.setTime(0);
    // The time goes back to 0 after each step, so every iteration evaluates the same moment of the
    // plume.
    for (auto _ : state) {
        net.step(false);
        net.setTime(0);
    }
    // Five iterations of 1000000 particles count as 5000000 items, so the reported rate is
    // particles per second.
    state.SetItemsProcessed(int64_t(state.iterations()) * kParticles);
}

void BM_Force(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ready) {
        state.SkipWithError("no plume");
        return;
    }
    tplib::ThinkingParticleForce op;
    op.pblock->SetValue(tplib::kForceNode, 0, s.node);
    op.pblock->SetValue(tplib::kForceInfluence, 0, 50.0f);
    // The benchmark argument switches rotation: the registration below runs the operator once with
    // 0 and once with 1.
    op.pblock->SetValue(tplib::kForceRotate, 0, int(state.range(0)));
    ParticleNetwork net;
    InOutNode* node = net.add(&op);
    net.wireParticle(node, tplib::ThinkingParticleForce::kParticle);
    s.spawn(net);
    net.setTime(0);
    net.step(false);
    net.setTime(0);
    for (auto _ : state) {
        net.step(false);
        net.setTime(0);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kParticles);
}

// One Birth evaluation: the whole 256^3 grid walked with the default curves
// (two diagrams), per-second mode owing 1000 particles.
void BM_BirthGridWalk(benchmark::State& state) {
    Scene& s = scene();
    if (!s.ready) {
        state.SkipWithError("no plume");
        return;
    }
    tplib::ThinkingParticleBirth op;
    op.pblock->SetValue(tplib::kBirthNode, 0, s.node);
    op.pblock->SetValue(tplib::kBirthRateType, 0, 1);
    op.pblock->SetValue(tplib::kBirthRatePerSec, 0, 1000.0f);
    ParticleNetwork net;
    InOutNode* node = net.add(&op);
    net.setTime(0);
    net.evaluate(node, -1);  // loads and decodes the frame once
    for (auto _ : state) {
        // Particles, counter and elapsed time are put back before each evaluation, so that every
        // iteration owes the same births: 4800 ticks are one second, which at 1000 per second
        // makes 1000.
        net.particles().Clear();
        op.animationCounter = 0;
        net.dyn().elapsed = 4800;
        net.evaluate(node, -1);
    }
    // Items are grid cells here, not particles: 16777216 for each iteration.
    state.SetItemsProcessed(int64_t(state.iterations()) * kSide * kSide * kSide);
    // The particles are cleared at the start of each iteration, so this counts the births of the
    // last one, not their sum.
    state.counters["born"] = double(net.particles().NumIds());
}

BENCHMARK(BM_Sample)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Force)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BirthGridWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
