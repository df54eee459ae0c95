// The sample step alone (VolumeShader::traceSegment) on one thread: parallel
// chords (in row order, as camera rays) of a 256^3 fire-plume frame marched as shadow segments (smoke opacity
// only, trilinear) and as lit segments (fire emission, smoke colour from the
// fuel slot, constant light), nearest, trilinear and triquadratic, with and
// without the transparency map. Two roads side by side in one run: a volume
// that samples inline (the core's own sample and opacity slots) and the
// same volume marched through its slots. Prints steps per second and the
// ratio of the two roads; CPU time, so that other work on the machine
// disturbs the figures less.
#include "bench/bench_util.h"
#include "bench/fire_emission.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/volume_shader/volume_ray.h"
#include "kelto_render_max/volume_shader/volume_shader.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_illuminator.h"
#include "tools/fixtures/test_volume_shader.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using KUtils::Color;
using KUtils::Vector;

const int kSide = 256;
const int kColumns = 128;
const int kRows = 64;

// Marched through the slots: a class that does not name itself for the
// inline sampling.
class SlotShader : public fixtures::TestVolumeShader {};

enum Road { kInline, kSlots, kRoads };
const char* const kRoadNames[kRoads] = {"inline", "slots"};
enum Kind { kShadow, kLit, kKinds };
const char* const kKindNames[kKinds] = {"shadow", "lit"};

struct Chord {
    Vector origin, direction;
    float exit;
};

struct Scene {
    CindralFrameData* frame = nullptr;
    std::vector<Color> emission;
    // Without and with the transparency map.
    fixtures::TestVolumeShader inlined[2];
    SlotShader slots[2];
    // Smoke alone with the map, for the shadow runs: with the frame's own
    // sampler, and trilinear (the plain shadow run).
    fixtures::TestVolumeShader smoke, smokeTrilinear;
    std::vector<Chord> chords;
    std::vector<Chord> shadowChords;
    bool ready = false;

    ~Scene() {
        for (int m = 0; m < 2; ++m) {
            inlined[m].releaseVolumeShader();
            slots[m].releaseVolumeShader();
        }
        smoke.releaseVolumeShader();
        smokeTrilinear.releaseVolumeShader();
        if (frame) releaseFrameData(frame);
    }

    VolumeShader& volume(int road, int map) {
        return road == kInline ? static_cast<VolumeShader&>(inlined[map]) : slots[map];
    }

    bool prepareSmoke(VolumeShader& v, int sampler = -1) {
        fixtures::ShaderSetup setup = fixtures::ShaderSetup::fire(frame);
        if (sampler >= 0) setup.settings.sampler = sampler;
        setup.settings.smokeLogTransmittance = -0.08f;
        setup.settings.shadowStep = 2.12f;
        setup.renderFlags = VolumeShader::kFlagDiffuse;
        if (!fixtures::prepareShader(v, setup)) return false;
        return v.buildTranspMap(1) == VolumeShader::kTranspBuilt;
    }

    bool prepare(VolumeShader& v, bool map) {
        fixtures::ShaderSetup setup = fixtures::ShaderSetup::fire(frame);
        setup.slotChannel[VolumeShader::kSlotDiffuse] = 0;
        setup.settings.fireOpacityMode = 1;
        setup.settings.constantColor = Color(0.7f, 0.7f, 0.75f);
        setup.settings.smokeLogTransmittance = -0.08f;
        setup.settings.renderStep = 1.0f;
        setup.settings.shadowStep = 3.0f;
        setup.settings.channelMask = 0x5;  // fire and smoke
        setup.renderFlags = VolumeShader::kFlagEmission | VolumeShader::kFlagDiffuse;
        if (!fixtures::prepareShader(v, setup)) return false;
        v.emissionCurve = emission.data();
        return !map || v.buildTranspMap(1) == VolumeShader::kTranspBuilt;
    }
};

VolumeSegment segmentOf(VolumeShader* v, const Chord& c, bool lit) {
    VolumeSegment s{};
    s.state = lit ? uint32_t(VolumeSegment::kLit) : 0u;
    s.volume = v;
    s.gridSpeed = 1.0f;
    s.invGridSpeed = 1.0f;
    s.origin = c.origin;
    s.direction = c.direction;
    s.position = 0.0f;
    s.exit = c.exit;
    s.axisSpeed = 1.0f;
    return s;
}

std::unique_ptr<Scene> g_scene;

Scene* scene() {
    if (g_scene) return g_scene->ready ? g_scene.get() : nullptr;
    g_scene.reset(new Scene());
    Scene& s = *g_scene;
    const int size[3] = {kSide, kSide, kSide};
    s.frame = fixtures::makeFirePlume(size);
    if (!s.frame) return nullptr;
    s.emission = bench_fire::emissionCurve();
    for (int m = 0; m < 2; ++m)
        if (!s.prepare(s.inlined[m], m != 0) || !s.prepare(s.slots[m], m != 0)) return nullptr;
    if (!s.prepareSmoke(s.smoke) || !s.prepareSmoke(s.smokeTrilinear, 1)) return nullptr;
    // Coherent chords, as camera rays in row order: a lattice on the face
    // y = 0, all in one direction, each up to where it leaves the grid.
    const Vector dir = Vector(0.2f, 1.0f, 0.1f) * (1.0f / std::sqrt(1.05f));
    const float hi = float(kSide - 1);
    for (int j = 0; j < kRows; ++j)
        for (int i = 0; i < kColumns; ++i) {
            const Vector o(hi * (float(i) + 0.5f) / float(kColumns), 0.0f, hi * (float(j) + 0.5f) / float(kRows));
            float exit = 1e30f;
            for (int a = 0; a < 3; ++a)
                if (dir[a] > 0.0f) exit = std::min(exit, (hi - o[a]) / dir[a]);
            if (exit > 1.0f) s.chords.push_back(Chord{o, dir, exit});
        }
    // Shadow rays start where a camera sample sees smoke: each chord from its
    // first step with opacity on.
    fixtures::TestIlluminator il;
    il.rayFlags = VolumeShader::Illuminator::kRayShadow;
    for (const Chord& c : s.chords) {
        VolumeSegment seg = segmentOf(&s.smoke, c, false);
        for (bool first = true; s.smoke.traceSegment(seg, &il, 0.0f, first, nullptr); first = false)
            if (seg.opacity[0] > 0.0f) {
                const float t = seg.position;
                s.shadowChords.push_back(Chord{c.origin + c.direction * t, c.direction, c.exit - t});
                break;
            }
    }
    s.ready = true;
    return &s;
}

double threadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Best CPU seconds of one pass over all chords, per road, kind, order and map.
double g_best[kRoads][kKinds][3][2];
long long g_steps[kKinds][3][2];

void BM_March(benchmark::State& state) {
    Scene* s = scene();
    if (!s) {
        state.SkipWithError("no plume (out of memory?)");
        return;
    }
    const int road = int(state.range(0)), kind = int(state.range(1)), order = int(state.range(2));
    const int map = int(state.range(3));
    VolumeShader& v = s->volume(road, map);
    v.settings.sampler = order;
    fixtures::TestIlluminator il;
    // Shadow segments of a shadow ray sample trilinearly at most.
    il.rayFlags = kind == kShadow ? VolumeShader::Illuminator::kRayShadow : 0u;
    long long steps = 0;
    double& best = g_best[road][kind][order][map];
    for (auto _ : state) {
        const double t0 = threadSeconds();
        long long n = 0;
        for (const Chord& c : s->chords) {
            VolumeSegment seg = segmentOf(&v, c, kind == kLit);
            for (bool first = true; v.traceSegment(seg, &il, 0.0f, first, nullptr); first = false) ++n;
        }
        const double t = threadSeconds() - t0;
        if (best <= 0.0 || t < best) best = t;
        steps += n;
        g_steps[kind][order][map] = n;
    }
    v.settings.sampler = 2;
    state.counters["steps"] = benchmark::Counter(double(steps), benchmark::Counter::kIsRate);
}

// Shadow segments of the smoke as a shadow ray's caller marches them: one
// traceSegment call per step, multiplying the light through (steps), or
// one traceShadowRun per segment (run), with the frame's sampler and with
// the trilinear one. Best CPU seconds of a pass.
enum ShadowRoad { kShadowSteps, kShadowRun, kShadowRoads };
const char* const kShadowRoadNames[kShadowRoads] = {"steps", "run"};
double g_shadowBest[2][kShadowRoads];
long long g_shadowSamples[2][kShadowRoads];
float g_shadowLight[2][kShadowRoads];
int g_shadowSampler[2];

void BM_ShadowRun(benchmark::State& state) {
    Scene* s = scene();
    if (!s) {
        state.SkipWithError("no plume (out of memory?)");
        return;
    }
    const int road = int(state.range(0)), trilinear = int(state.range(1));
    VolumeShader& v = trilinear ? s->smokeTrilinear : s->smoke;
    g_shadowSampler[trilinear] = v.settings.sampler;
    fixtures::TestIlluminator il;
    il.rayFlags = VolumeShader::Illuminator::kRayShadow;
    const float stop = 0.005f;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        long long samples = 0;
        float light = 0.0f;
        for (const Chord& c : s->shadowChords) {
            VolumeSegment seg = segmentOf(&v, c, false);
            float T[3] = {1, 1, 1};
            if (road == kShadowRun) {
                VolumeShader::ShadowRun run;
                run.stop = stop;
                run.transmittance = T;
                v.traceShadowRun(seg, &il, 0.0f, true, run);
                samples += run.samples;
            } else {
                for (bool first = true; v.traceSegment(seg, &il, 0.0f, first, nullptr); first = false) {
                    if (seg.opacity[0] + seg.opacity[1] + seg.opacity[2] >= 1e-6f) {
                        for (int i = 0; i < 3; ++i) T[i] *= std::max(0.0f, 1.0f - seg.opacity[i]);
                        ++samples;
                        if (std::max(T[0], std::max(T[1], T[2])) < stop) break;
                    }
                    if (seg.state & VolumeSegment::kEnded) break;
                }
            }
            light += T[0];
        }
        const double t = threadSeconds() - t0;
        double& best = g_shadowBest[trilinear][road];
        if (best <= 0.0 || t < best) best = t;
        g_shadowSamples[trilinear][road] = samples;
        g_shadowLight[trilinear][road] = light;
    }
}

void printSummary(const bench_util::SummaryReporter&) {
    std::printf("\nshadow segments of the smoke (sampled trilinearly, with the map, stop at 0.005) over the same "
                "chords from their first smoke on, one thread: best CPU ms per pass\n");
    for (int m = 0; m < 2; ++m) {
        const double* best = g_shadowBest[m];
        if (best[kShadowSteps] <= 0.0 && best[kShadowRun] <= 0.0) continue;
        std::printf(" volume sampler %d%s\n", g_shadowSampler[m], m ? " (the plain run)" : "");
        for (int r = 0; r < kShadowRoads; ++r)
            std::printf("  %-6s %10lld samples %10.1f ms %7.1f ns/sample  light through %.6g\n", kShadowRoadNames[r],
                        g_shadowSamples[m][r], best[r] * 1e3,
                        g_shadowSamples[m][r] > 0 ? best[r] * 1e9 / double(g_shadowSamples[m][r]) : 0.0,
                        double(g_shadowLight[m][r]));
        if (best[kShadowRun] > 0.0) std::printf("  steps/run %.2f\n", best[kShadowSteps] / best[kShadowRun]);
    }
    std::printf("\ntraceSegment over %d x %d parallel chords of a %d^3 plume, one thread: best CPU ms per pass "
                "(shadow segments sample trilinearly at most)\n",
                kColumns, kRows, kSide);
    std::printf("  %-8s %-6s %-4s %10s %10s %10s %9s\n", "segment", "order", "map", "steps", "inline", "slots",
                "slots/in");
    for (int k = 0; k < kKinds; ++k)
        for (int o = 0; o < 3; ++o)
            for (int m = 0; m < 2; ++m) {
                const double a = g_best[kInline][k][o][m], b = g_best[kSlots][k][o][m];
                if (a <= 0.0 && b <= 0.0) continue;
                std::printf("  %-8s %-6d %-4s %10lld %10.1f %10.1f %9.2f\n", kKindNames[k], o, m ? "yes" : "no",
                            g_steps[k][o][m], a * 1e3, b * 1e3, a > 0 ? b / a : 0.0);
            }
}

}  // namespace

int main(int argc, char** argv) {
    for (int k = 0; k < kKinds; ++k)
        for (int o = 0; o < 3; ++o)
            for (int m = 0; m < 2; ++m)
                for (int road = 0; road < kRoads; ++road)
                    benchmark::RegisterBenchmark("march", BM_March)
                        ->Args({road, k, o, m})
                        ->Unit(benchmark::kMillisecond)
                        ->Repetitions(3)
                        ->MinTime(0.3);
    for (int trilinear = 0; trilinear < 2; ++trilinear)
        for (int road = 0; road < kShadowRoads; ++road)
            benchmark::RegisterBenchmark("shadow_run", BM_ShadowRun)
                ->Args({road, trilinear})
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(3)
                ->MinTime(0.3);
    const int result = bench_util::runWithSummary(argc, argv, printSummary);
    g_scene.reset();
    return result;
}
