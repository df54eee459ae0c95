// One 256^3 fire-and-smoke plume frame at 1280x720 on all threads, shadow
// rays and the light cache, two roads in one run: the stand-in renderer
// marching the volume as its primitive (one core step per renderer hit), and
// the same camera rays shaded by shadeVolumeList directly with an
// illuminator over the same renderer's lights (the shadow rays of both go
// through the renderer). Same camera, steps and light. Light cache filled
// once before the timed images ("warm") or emptied before each ("cold": the
// image includes filling it). Prints rays per second and the ratio of the
// two roads.
#include "bench/fire_emission.h"
#include "platform/kelto/krender/krender_scene.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "tools/fixtures/kelto/volume_primitive_scene.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_volume_shader.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace {

using KUtils::Color;
using KUtils::Vector;

const int kSide = 256;
const int kWidth = 1280;
const int kHeight = 720;

// Both shaders share the renderer, the frame and the emission curve, but each has its own light
// cache. Only `primitive` takes part in the renderer's own images; `direct` is handed to
// renderDirect.
struct Scene {
    KUtils::KeltoRenderer renderer;
    CindralFrameData* frame = nullptr;
    std::vector<Color> emission;
    VolumeShaderKelto primitive, direct;
    std::unique_ptr<KUtils::DirectionalLight> sun;
    bool ready = false;

    // Also runs for a scene whose setup stopped halfway, hence the test of `frame`. The frame goes
    // last because both shaders were set up from it; the renderer and the curve are members and
    // outlive this body.
    ~Scene() {
        fixtures::endVolumeRender(primitive, renderer);
        primitive.releaseVolumeShader();
        direct.releaseVolumeShader();
        if (frame) releaseFrameData(frame);
    }

    // Gives both roads the same settings, with `flags` as the only difference. False also means
    // that the grid light cache is not in use, which BM_Plume relies on when it resets the cache.
    bool prepare(VolumeShaderKelto& shader, uint32_t flags) {
        fixtures::bindToRenderer(shader, renderer);
        fixtures::ShaderSetup setup = fixtures::ShaderSetup::fire(frame);
        setup.slotChannel[VolumeShader::kSlotDiffuse] = 0;
        setup.settings.fireOpacityMode = 1;
        setup.settings.constantColor = Color(0.7f, 0.7f, 0.75f);
        setup.settings.smokeLogTransmittance = -0.08f;
        setup.settings.renderStep = 1.0f;
        setup.settings.shadowStep = 2.0f;
        setup.renderFlags = VolumeShader::kFlagEmission | VolumeShader::kFlagDiffuse | VolumeShader::kFlagLightCache |
                            flags;
        if (!fixtures::prepareShader(shader, setup)) return false;
        // A pointer into the vector, so `emission` must be filled before this call and not resized
        // afterwards.
        shader.emissionCurve = emission.data();
        return shader.usesGridLightCache();
    }
};

std::unique_ptr<Scene> g_scene;

Scene* scene() {
    // A failed setup is remembered: g_scene exists but is not ready, so later runs return null at
    // once instead of trying again.
    if (g_scene) return g_scene->ready ? g_scene.get() : nullptr;
    g_scene.reset(new Scene());
    Scene& s = *g_scene;
    const int size[3] = {kSide, kSide, kSide};
    s.frame = fixtures::makeFirePlume(size);
    if (!s.frame) return nullptr;
    s.emission = bench_fire::emissionCurve();
    KUtils::SequenceSettings& settings = s.renderer.getSettings();
    // hardware_concurrency() may return 0 when the count is unknown.
    settings.threadCount = std::max(1, int(std::thread::hardware_concurrency()));
    // Each march step is a renderer hit, so the limit on transparent levels has to lie far above
    // the steps a ray takes through the grid.
    settings.maxTranspLevels = 1 << 20;
    settings.shadows = 1;
    settings.progressLine = 0;
    s.sun.reset(new KUtils::DirectionalLight(Vector(-0.5f, -0.6f, 0.8f), KUtils::AColor(1, 1, 1, 1)));
    s.renderer.addLight(s.sun.get());
    // Evaluated from left to right, so the renderer's volume render begins only after both shaders
    // are prepared.
    if (!s.prepare(s.primitive, 0) || !s.prepare(s.direct, VolumeShader::kFlagAtmospheric) ||
        !fixtures::beginVolumeRender(s.primitive, s.renderer))
        return nullptr;
    // The plume's frame transform: world units, floor centred on the origin,
    // z up; the camera looks along +y at its middle.
    KUtils::Transform g2w;
    s.direct.getGridToWorldAtTime(0.0f, g2w);
    // Opposite corners of the grid: the offset is the image of voxel (0, 0, 0), and adding 256
    // times each axis vector gives the far corner.
    const Vector lo(g2w.offs), hi(g2w.offs + g2w.m[0] * float(kSide) + g2w.m[1] * float(kSide) +
                                  g2w.m[2] * float(kSide));
    const Vector centre = (lo + hi) * 0.5f;
    // The absolute value covers a grid whose axes run downwards in z. With corners at z 0 and 10
    // the extent is 10, so the camera stands 16 units before the centre, at height 5.
    const float extent = std::fabs(hi.z - lo.z);
    s.renderer.getView() = fixtures::pinholeView(Vector(centre.x, centre.y - 1.6f * extent, centre.z),
                                                 Vector(0, 1, 0), Vector(1, 0, 0), Vector(0, 0, 1), 0.4f, kWidth,
                                                 kHeight);
    // Set last, so that any earlier return leaves the scene marked as unusable.
    s.ready = true;
    return &s;
}

// The values serve as benchmark arguments, as indices into the name tables below and as parts of
// the keys in Summary, so all of these must stay in step.
enum Road { kRenderer, kDirect };
enum Cache { kWarm, kCold };
const char* const kRoadNames[2] = {"renderer", "direct"};
const char* const kCacheNames[2] = {"warm", "cold"};

void renderOnce(Scene& s, Road road) {
    if (road == kRenderer) {
        KUtils::Image image;
        s.renderer.render(image);
        benchmark::DoNotOptimize(image.rgba.data());
    } else {
        const fixtures::DirectImage image = fixtures::renderDirect(s.renderer, {&s.direct});
        benchmark::DoNotOptimize(image.colour.data());
    }
}

void BM_Plume(benchmark::State& state) {
    Scene* s = scene();
    if (!s) {
        state.SkipWithError("no plume scene (out of memory?)");
        return;
    }
    const Road road = Road(state.range(0));
    const Cache cache = Cache(state.range(1));
    // Each road fills the cache of its own shader, so warming one does not help the other.
    VolumeShaderKelto& shader = road == kRenderer ? s->primitive : s->direct;
    // Emptied for warm runs too, so that nothing is left from an earlier run; the untimed image
    // that follows then fills it.
    shader.lightCache->reset();
    if (cache == kWarm) renderOnce(*s, road);
    for (auto _ : state) {
        if (cache == kCold) {
            // Emptying the cache and starting the frame stay outside the measured time, while
            // refilling the cache falls inside it.
            state.PauseTiming();
            shader.lightCache->reset();
            fixtures::beginVolumeFrame(shader, s->renderer);
            state.ResumeTiming();
        }
        renderOnce(*s, road);
    }
    // Each image counts 1280 x 720 = 921600 camera rays; the counter divides the total by the
    // elapsed time.
    state.counters["rays"] = benchmark::Counter(double(state.iterations()) * kWidth * kHeight,
                                                benchmark::Counter::kIsRate);
    state.SetLabel(std::string(kRoadNames[road]) + ", " + kCacheNames[cache] + " light cache");
}

// Keeps the best real time per iteration of every run.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                const double t = run.real_accumulated_time / double(run.iterations);
                // Only the argument part of the name, such as "1/0" for direct and warm, which
                // main() rebuilds for its lookups.
                const std::string name = run.run_name.args;
                auto it = seconds.find(name);
                if (it == seconds.end() || t < it->second) seconds[name] = t;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    // A single iteration per run means that each repetition times one image, and Summary keeps the
    // fastest of them.
    for (int cache : {kWarm, kCold})
        for (int road : {kRenderer, kDirect})
            benchmark::RegisterBenchmark("plume", BM_Plume)
                ->Args({road, cache})
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    // The scene does not exist if a filter left no benchmark to run.
    const int threads = g_scene ? g_scene->renderer.getThreadCount() : 0;
    std::printf("\n%d^3 plume, %dx%d camera rays, %d threads, shadow rays through the renderer, light cache\n",
                kSide, kWidth, kHeight, threads);
    std::printf("  %-6s %14s %14s %16s\n", "cache", "renderer ms", "direct ms", "renderer/direct");
    for (int cache : {kWarm, kCold}) {
        // A run that was filtered out or failed has no entry, so operator[] yields 0 and the table
        // shows 0.0.
        const double r = summary.seconds[std::to_string(kRenderer) + "/" + std::to_string(cache)];
        const double d = summary.seconds[std::to_string(kDirect) + "/" + std::to_string(cache)];
        // Times of 0.9 s and 0.6 s give 900.0, 600.0 and 1.50; a missing direct time gives 0
        // instead of a division by zero.
        std::printf("  %-6s %14.1f %14.1f %16.2f\n", kCacheNames[cache], r * 1e3, d * 1e3, d > 0 ? r / d : 0.0);
    }
    // Releases the shaders and the frame here, before the destruction of static objects begins.
    g_scene.reset();
    return 0;
}
