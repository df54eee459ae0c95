// Rays through a 256^3 fire-and-smoke plume with shadeVolumeList: a constant
// light (no shadows); a directional light whose shadow rays are traced
// through the volume by shadeVolumeList; the same light through the grid
// light cache, emptied before every image (the image includes filling it)
// and filled once before the timed images (look-ups only); and stochastic
// marching under the constant light. Each on one and on all threads (rows
// interleaved, an Illuminator per thread). Prints rays and colour-marcher
// steps per second.
#include "bench/bench_util.h"
#include "bench/fire_emission.h"
#include "bench/ray_render.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_volume_shader.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using KUtils::Color;
using KUtils::Vector;
using fixtures::TestIlluminator;

// One image is 160 * 120 = 19200 camera rays; printSummary() turns times per image into rays per
// second with the same product.
const int kSide = 256;
const int kWidth = 160;
const int kHeight = 120;
const int kStochasticSamples = 4;

// The value doubles as benchmark argument, as index into kModeNames and g_stepsPerRay, and as part
// of the run name that the summary looks up. New modes go before kModes, with a name at the same
// position.
enum Mode { kConstant, kShadowRays, kLightCache, kWarmLightCache, kStochastic, kModes };
const char* const kModeNames[kModes] = {"constant", "shadow_rays", "light_cache", "cache_warm", "stochastic"};

// Two shaders share one plume frame, one without and one with the grid light cache, so switching
// modes needs no new setup.
struct Scene {
    CindralFrameData* frame = nullptr;
    std::vector<Color> emission;
    fixtures::TestVolumeShader direct;
    fixtures::TestVolumeShader cached;
    ray_bench::Camera camera;
    bool ready = false;

    // The shaders are released first because they were set up on the frame. This also runs for a
    // scene whose preparation failed halfway, hence the null check.
    ~Scene() {
        direct.releaseVolumeShader();
        cached.releaseVolumeShader();
        if (frame) releaseFrameData(frame);
    }

    // False means the shader cannot be used. A missing empty-cell map is only reported, since the
    // rays still work without it and just take more samples.
    bool prepare(fixtures::TestVolumeShader& shader, bool lightCache) {
        fixtures::ShaderSetup setup = fixtures::ShaderSetup::fire(frame);
        setup.slotChannel[VolumeShader::kSlotDiffuse] = 0;
        setup.settings.fireOpacityMode = 1;
        setup.settings.constantColor = Color(0.7f, 0.7f, 0.75f);
        setup.settings.smokeLogTransmittance = -0.08f;
        setup.settings.renderStep = 1.0f;
        setup.settings.shadowStep = 2.0f;
        setup.renderFlags = VolumeShader::kFlagEmission | VolumeShader::kFlagDiffuse;
        if (!fixtures::prepareShader(shader, setup)) return false;
        // Borrowed from the scene's vector, which must not be resized or freed while the shader is
        // in use.
        shader.emissionCurve = emission.data();
        // The empty-cell map a render builds before its rays.
        if (shader.buildTranspMap(std::max(1, int(std::thread::hardware_concurrency()))) != VolumeShader::kTranspBuilt)
            std::printf("no empty-cell map: rays sample empty space too\n");
        if (!lightCache) return true;
        // Any cache the shader already has is deleted before its pointer is overwritten. The
        // qualified call below picks VolumeShader's own version, even if the fixture overrides it.
        CDLUtils::deleteAndClear(&shader.lightCache);
        shader.lightCache = shader.VolumeShader::createGridLightCache();
        shader.renderFlags |= VolumeShader::kFlagLightCache;
        return shader.allocateGridLightCache();
    }
};

// Left by BM_Shade for printSummary(). Runs on one and on all threads write the same entry, so the
// later one stays.
double g_stepsPerRay[kModes] = {};

std::once_flag g_once;
std::unique_ptr<Scene> g_scene;

Scene* scene() {
    // Tried only once: after a failure the half-built scene is destroyed, g_scene stays null and
    // later calls return null at once instead of building again.
    std::call_once(g_once, [] {
        std::unique_ptr<Scene> s(new Scene());
        const int size[3] = {kSide, kSide, kSide};
        s->frame = fixtures::makeFirePlume(size);
        if (!s->frame) return;
        s->emission = bench_fire::emissionCurve();
        if (!s->prepare(s->direct, false) || !s->prepare(s->cached, true)) return;
        // World is grid space here; the camera looks along +y at the box, z up.
        const float c = 0.5f * float(kSide);
        // The camera sits at y = -1.6 * 256 = -409.6, outside the box, and looks at its centre
        // (128, 128, 128).
        s->camera = ray_bench::lookAt(Vector(c, -1.6f * float(kSide), c), Vector(c, c, c), Vector(0, 0, 1), 40.0f);
        s->ready = true;
        g_scene = std::move(s);
    });
    return g_scene.get();
}

void BM_Shade(benchmark::State& state) {
    Scene* s = scene();
    if (!s) {
        state.SkipWithError("no plume (out of memory?)");
        return;
    }
    const Mode mode = Mode(state.range(0));
    // The thread count goes to the renderer as an argument; the benchmark itself runs on one
    // thread. That is why the runs are registered with real time.
    const int threads = int(state.range(1));
    const bool cache = mode == kLightCache || mode == kWarmLightCache;
    VolumeShader* volume = cache ? static_cast<VolumeShader*>(&s->cached) : &s->direct;
    const std::vector<VolumeShader*> volumes = {volume};
    // Configures each Illuminator the renderer hands over. It captures locals by reference, which
    // is fine as long as it is used only during the render calls below. The constant and
    // stochastic modes add no light and keep the fixture's default.
    const ray_bench::IlluminatorSetup setup = [&](TestIlluminator& il) {
        il.rayFlags = VolumeShader::Illuminator::kRayCamera;
        if (mode == kShadowRays || cache) {
            il.mode = TestIlluminator::kLights;
            TestIlluminator::Light sun;
            sun.directional = true;
            sun.direction = Vector(-0.5f, -0.6f, 0.8f);
            il.lights = {sun};
            il.shadows = fixtures::volumeShadows(volumes);
        }
    };
    ray_bench::Image image;
    image.width = kWidth;
    image.height = kHeight;
    if (mode == kWarmLightCache) {
        // Filled once; the timed images only read it.
        volume->lightCache->reset();
        ray_bench::render(image, s->camera, volumes, setup, threads);
    }
    ray_bench::Counts total;
    for (auto _ : state) {
        if (mode == kLightCache) {
            // Only the emptying is kept out of the time; filling the cache during the image is
            // meant to count.
            state.PauseTiming();
            volume->lightCache->reset();
            state.ResumeTiming();
        }
        const ray_bench::Counts c = ray_bench::render(image, s->camera, volumes, setup, threads,
                                                      mode == kStochastic ? kStochasticSamples : 0);
        total.rays += c.rays;
        total.steps += c.steps;
        total.lightCalls += c.lightCalls;
    }
    state.counters["rays"] = benchmark::Counter(double(total.rays), benchmark::Counter::kIsRate);
    state.counters["steps"] = benchmark::Counter(double(total.steps), benchmark::Counter::kIsRate);
    state.counters["lights"] = benchmark::Counter(double(total.lightCalls), benchmark::Counter::kIsRate);
    // A plain quotient, not a rate: 1920000 steps for 19200 rays give 100. The lower bound of 1
    // avoids dividing by zero when no ray was counted.
    state.counters["steps_per_ray"] = double(total.steps) / double(std::max(1LL, total.rays));
    g_stepsPerRay[mode] = double(total.steps) / double(std::max(1LL, total.rays));
}

int g_threads = 1;

void printSummary(const bench_util::SummaryReporter& r) {
    std::printf("\nshadeVolumeList on a %d^3 plume, %dx%d rays per image (stochastic: %d samples)\n", kSide, kWidth,
                kHeight, kStochasticSamples);
    std::printf("  %-12s %14s %14s %14s %14s %9s\n", "mode", "rays/s 1 thr", "steps/s 1 thr", "rays/s all",
                "steps/s all", "speed-up");
    for (int m = 0; m < kModes; ++m) {
        // Names are rebuilt from mode and thread count, so they must match the name and argument
        // order used in main().
        const double one = r.find("shade/" + std::to_string(m) + "/1");
        const double all = r.find("shade/" + std::to_string(m) + "/" + std::to_string(g_threads));
        const double rays = double(kWidth) * kHeight;
        // The looked-up value acts as seconds per image: 0.1 s gives 19200 / 0.1 = 192000 rays per
        // second. A run that was not found prints 0 instead of dividing by it.
        const double r1 = one > 0 ? rays / one : 0.0, rn = all > 0 ? rays / all : 0.0;
        std::printf("  %-12s %14.0f %14.0f %14.0f %14.0f %9.2f\n", kModeNames[m], r1, r1 * g_stepsPerRay[m], rn,
                    rn * g_stepsPerRay[m], one > 0 && all > 0 ? one / all : 0.0);
    }
    std::printf("  (all = %d threads; steps: colour-marcher iterations; stochastic: shaded samples, at most %d "
                "a ray)\n",
                g_threads, kStochasticSamples);
}

}  // namespace

int main(int argc, char** argv) {
    // Set before the runs, since the summary needs the same count to find the all-threads rows. An
    // unknown count of 0 becomes 1.
    g_threads = std::max(1, int(std::thread::hardware_concurrency()));
    std::vector<int> counts = {1};
    if (g_threads > 1) counts.push_back(g_threads);
    for (int m = 0; m < kModes; ++m)
        for (int t : counts)
            benchmark::RegisterBenchmark("shade", BM_Shade)
                ->Args({m, t})
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
    const int result = bench_util::runWithSummary(argc, argv, printSummary);
    // Frees shaders and frame while main() is still running, rather than during the destruction of
    // globals, whose order across source files is not fixed.
    g_scene.reset();
    return result;
}
