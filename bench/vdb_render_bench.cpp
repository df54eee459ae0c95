// The smoke of a 256^3 plume rendered two ways with the same camera (eye at
// 0,0,4.8 looking at the origin, 44.8 degree horizontal field of view,
// 1280x720), steps (1 voxel, shadows 3 voxels along the ray), trilinear
// sampling on every ray and one directional light:
// by OpenVDB's vdb_render, run as a child process on the grid written as a
// .vdb file ("density", voxel size 2/256, filling -1..1), and by
// shadeVolumeList on all threads, first with shadow rays and then with the
// grid light cache (filled during the image). The extinction (scattering
// 1.5 + absorption 0.1 per unit density), the cut-off and single scattering
// along the shadow rays follow vdb_render. Prints both times (vdb_render's
// includes starting the process and reading the file) and their ratios,
// and writes vdb_render_bench.png (vdb_render left, ours right, both
// linear; the light-cache image as vdb_render_bench_cache.png) into the
// working directory. VDB_RENDER_BENCH_OURS_ONLY=1 leaves vdb_render out.
#include "bench/bench_util.h"
#include "bench/ray_render.h"
#include "bench/smoke_vdb.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_volume_shader.h"
#include "tools/cachegen/png_writer.h"

#include <openvdb/openvdb.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using KUtils::Color;
using KUtils::Vector;
using fixtures::TestIlluminator;

const int kSide = 256;
const int kWidth = 1280;
const int kHeight = 720;
const float kVoxel = 2.0f / float(kSide);
// vdb_render's defaults: scattering 1.5 and absorption 0.1.
const float kScatter = 1.5f, kAbsorb = 0.1f;
const float kCutoff = 0.005f;
const Vector kLight(0.3f, 0.3f, 0.0f);

int g_threads = 1;

// vdb_render's picture as read back from its PNG file.
struct PngPicture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

struct Scene {
    CindralFrameData* frame = nullptr;
    fixtures::TestVolumeShader direct;
    fixtures::TestVolumeShader cached;
    ray_bench::Camera camera;
    std::string dir;      // temporary folder of the .vdb file and vdb_render's image
    std::string vdbPath;  // empty: vdb_render is not run
    ray_bench::Image ours[2];
    PngPicture theirs;
    bool ready = false;

    ~Scene() {
        direct.releaseVolumeShader();
        cached.releaseVolumeShader();
        if (frame) releaseFrameData(frame);
        if (!vdbPath.empty()) std::remove(vdbPath.c_str());
        if (!dir.empty()) {
            std::remove((dir + "/out.png").c_str());
            rmdir(dir.c_str());
        }
    }

    // Grid cell (x, y, z) of the plume (rising along grid z) is vdb voxel
    // (x, z, 255 - y): the smoke rises along world y, the image's up.
    static KUtils::Transform worldToGrid() {
        const float s = 1.0f / kVoxel;
        KUtils::Transform t;
        t.m[0] = Vector(s, 0, 0);
        t.m[1] = Vector(0, 0, s);
        t.m[2] = Vector(0, -s, 0);
        t.offs = Vector(s - 0.5f, float(kSide) - 0.5f - s, s - 0.5f);
        return t;
    }

    bool prepare(fixtures::TestVolumeShader& shader, bool lightCache) {
        fixtures::ShaderSetup setup;
        setup.frame = frame;
        setup.slotChannel[VolumeShader::kSlotOpacity] = GridChannels::ChSmoke;
        setup.worldToGrid[0] = setup.worldToGrid[1] = worldToGrid();
        // vdb_render's extinction applies per voxel of the march; the albedo
        // as the diffuse colour.
        setup.settings.smokeLogTransmittance = -(kScatter + kAbsorb);
        const float albedo = kScatter / (kScatter + kAbsorb);
        setup.settings.constantColor = Color(albedo, albedo, albedo);
        setup.settings.renderStep = 1.0f;
        // Our steps count cells along the ray's dominant axis, vdb_render's
        // voxels along the ray: 3 voxels along the shadow rays.
        const float m = std::max(std::fabs(kLight.x), std::max(std::fabs(kLight.y), std::fabs(kLight.z)));
        setup.settings.shadowStep = 3.0f * m / volume_math::length(kLight);
        // vdb_render interpolates trilinearly.
        setup.settings.sampler = 1;
        // vdb_render's cutoff: densities below it are skipped, rays stop
        // below that transmittance.
        setup.settings.skipThreshold = kCutoff * (kScatter + kAbsorb);
        setup.settings.stopTransparency = kCutoff;
        // Single scattering: shadow rays multiply the transmittance of their
        // steps (vdb_render's -gain 0), no multiple-scattering estimate.
        setup.settings.scatterMode = 1;
        // The core lights the samples itself, as on the atmospheric road
        // (without it a camera ray leaves them to the renderer's lights).
        setup.renderFlags = VolumeShader::kFlagDiffuse | VolumeShader::kFlagAtmospheric;
        if (!fixtures::prepareShader(shader, setup)) return false;
        // The empty-cell map a render builds before its rays.
        if (shader.buildTranspMap(g_threads) != VolumeShader::kTranspBuilt)
            std::printf("no empty-cell map: rays sample empty space too\n");
        if (!lightCache) return true;
        CDLUtils::deleteAndClear(&shader.lightCache);
        shader.lightCache = shader.VolumeShader::createGridLightCache();
        shader.renderFlags |= VolumeShader::kFlagLightCache;
        return shader.allocateGridLightCache();
    }

    bool writeVdb(const GridChannelProxy<float>& smoke) {
        return bench_smoke::writeSmokeVdb(fixtures::cellValues(smoke), kSide, vdbPath);
    }
};

std::unique_ptr<Scene> g_scene;
bool g_vdbRender = false;

bool findVdbRender() { return std::system("which vdb_render > /dev/null 2>&1") == 0; }

Scene* makeScene() {
    std::unique_ptr<Scene> s(new Scene());
    const int size[3] = {kSide, kSide, kSide};
    s->frame = fixtures::makeFirePlume(size);
    if (!s->frame) return nullptr;
    if (!s->prepare(s->direct, false) || !s->prepare(s->cached, true)) return nullptr;
    s->camera = ray_bench::lookAt(Vector(0, 0, 4.8f), Vector(0, 0, 0), Vector(0, 1, 0), 44.8f);
    s->camera.far = 10.0f;
    if (g_vdbRender) {
        char tmpl[] = "/tmp/vdb_render_bench.XXXXXX";
        if (mkdtemp(tmpl)) {
            s->dir = tmpl;
            s->vdbPath = s->dir + "/smoke.vdb";
            if (!s->writeVdb(s->frame->channels[GridChannels::ChSmoke])) {
                std::remove(s->vdbPath.c_str());
                s->vdbPath.clear();
            }
        }
        if (s->vdbPath.empty()) std::printf("could not write the .vdb file: vdb_render is not run\n");
    }
    s->ready = true;
    g_scene = std::move(s);
    return g_scene.get();
}

// Runs vdb_render on the grid with the output to /dev/null; true when it
// exits with 0.
bool runVdbRender(const Scene& s) {
    const std::string out = s.dir + "/out.png";
    const char* args[] = {"vdb_render", s.vdbPath.c_str(), out.c_str(), "-res", "1280x720", "-name", "density",
                          "-translate", "0,0,4.8", "-lookat", "0,0,0", "-up", "0,1,0", "-light", "0.3,0.3,0,1,1,1",
                          "-gain", "0", "-cutoff", "0.005", "-step", "1", "-shadowstep", "3", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "vdb_render", &actions, nullptr, const_cast<char**>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_VdbRender(benchmark::State& state) {
    Scene* s = g_scene.get();
    if (!s || s->vdbPath.empty()) {
        state.SkipWithError("no vdb_render or no .vdb file");
        return;
    }
    for (auto _ : state)
        if (!runVdbRender(*s)) {
            state.SkipWithError("vdb_render failed");
            return;
        }
    PngPicture& t = s->theirs;
    if (!cachegen::readPng(s->dir + "/out.png", &t.width, &t.height, &t.pixels)) t = PngPicture();
}

void BM_Ours(benchmark::State& state) {
    Scene* s = g_scene.get();
    if (!s) {
        state.SkipWithError("no plume (out of memory?)");
        return;
    }
    const bool cache = state.range(0) != 0;
    VolumeShader* volume = cache ? static_cast<VolumeShader*>(&s->cached) : &s->direct;
    const std::vector<VolumeShader*> volumes = {volume};
    const ray_bench::IlluminatorSetup setup = [&](TestIlluminator& il) {
        // A camera ray of the renderer integration carries none of the path
        // flags that make every sample take the nearest cell: the sampler
        // setting applies to it and its shadow rays.
        il.rayFlags = 0;
        il.mode = TestIlluminator::kLights;
        TestIlluminator::Light sun;
        sun.directional = true;
        sun.direction = kLight;
        il.lights = {sun};
        il.shadows = fixtures::volumeShadows(volumes, 1, 10.0f);
    };
    ray_bench::Image& image = s->ours[cache ? 1 : 0];
    image.width = kWidth;
    image.height = kHeight;
    ray_bench::Counts total;
    for (auto _ : state) {
        if (cache) {
            state.PauseTiming();
            volume->lightCache->reset();
            state.ResumeTiming();
        }
        const ray_bench::Counts c = ray_bench::render(image, s->camera, volumes, setup, g_threads);
        total.rays += c.rays;
        total.steps += c.steps;
    }
    state.counters["rays"] = benchmark::Counter(double(total.rays), benchmark::Counter::kIsRate);
    state.counters["steps"] = benchmark::Counter(double(total.steps), benchmark::Counter::kIsRate);
}

// Both halves side by side: vdb_render's (black when missing) and ours.
void writeSideBySide(const std::string& path, const PngPicture& theirs, const ray_bench::Image& ours) {
    if (ours.colour.empty()) return;
    const int w = 2 * kWidth;
    std::vector<uint32_t> pixels(size_t(w) * kHeight, 0);
    if (theirs.width == kWidth && theirs.height == kHeight)
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) pixels[size_t(y) * size_t(w) + size_t(x)] = theirs.at(x, y);
    // Linear, as vdb_render writes its PNG.
    ray_bench::toPixels(ours, pixels.data() + kWidth, w, 1.0f);
    if (cachegen::writePng(path, w, kHeight, pixels.data()))
        std::printf("  wrote %s (vdb_render left, shadeVolumeList right)\n", path.c_str());
    else
        std::printf("  could not write %s\n", path.c_str());
}

void printSummary(const bench_util::SummaryReporter& r) {
    const double theirs = r.find("vdb_render");
    const double shadow = r.find("shadeVolumeList/0");
    const double cache = r.find("shadeVolumeList/1");
    std::printf("\n%d^3 smoke, %dx%d, step 1 voxel, shadow step 3 voxels, %d threads\n", kSide, kWidth, kHeight,
                g_threads);
    if (theirs > 0)
        std::printf("  vdb_render (child process, incl. reading the file)  %8.3f s\n", theirs);
    else
        std::printf("  vdb_render: not run (%s)\n", g_vdbRender ? "failed" : "not on PATH");
    std::printf("  shadeVolumeList, shadow rays                          %8.3f s\n", shadow);
    std::printf("  shadeVolumeList, grid light cache (filled per image)  %8.3f s\n", cache);
    if (theirs > 0 && shadow > 0 && cache > 0) {
        const double a = theirs / shadow, b = theirs / cache;
        std::printf("  speed-up over vdb_render: shadow rays %.2fx (aim > 1: %s), light cache %.2fx (aim >= 3: %s)\n",
                    a, a > 1.0 ? "met" : "not met", b, b >= 3.0 ? "met" : "not met");
    }
    if (g_scene) {
        writeSideBySide("vdb_render_bench.png", g_scene->theirs, g_scene->ours[0]);
        writeSideBySide("vdb_render_bench_cache.png", g_scene->theirs, g_scene->ours[1]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_threads = std::max(1, int(std::thread::hardware_concurrency()));
    g_vdbRender = findVdbRender();
    if (!g_vdbRender) std::printf("vdb_render is not on PATH: only shadeVolumeList runs\n");
    if (!makeScene()) std::printf("could not make the plume\n");
    if (!std::getenv("VDB_RENDER_BENCH_OURS_ONLY"))
        benchmark::RegisterBenchmark("vdb_render", BM_VdbRender)
            ->UseRealTime()
            ->Unit(benchmark::kSecond)
            ->Iterations(1);
    for (int cache = 0; cache < 2; ++cache)
        benchmark::RegisterBenchmark("shadeVolumeList", BM_Ours)
            ->Arg(cache)
            ->UseRealTime()
            ->Unit(benchmark::kSecond)
            ->Iterations(1);
    const int result = bench_util::runWithSummary(argc, argv, printSummary);
    g_scene.reset();
    return result;
}
