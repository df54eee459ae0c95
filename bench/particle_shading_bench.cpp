// The particle shading helpers: sphere-mode rays per second (surface search,
// blend weights, Fresnel and cached sphere lighting) through 0.5M, 1M and 2M
// spheres on one thread and on every hardware thread.
#include "tools/fixtures/particles/particle_frame.h"
#include "tools/fixtures/test_illuminator.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using mainplugin::ScriptedParticleGroup;
using particle_test::TestParticleShader;
using KUtils::Vector;

namespace {

const float kSide = 100.0f;

// The group is kept in a static map beside its shader, so the particles stay alive as long as the
// frame built from them.
TestParticleShader& spheres(int n) {
    static std::map<int, std::unique_ptr<TestParticleShader>> shaders;
    static std::map<int, std::unique_ptr<ScriptedParticleGroup>> groups;
    auto& s = shaders[n];
    if (!s) {
        auto& g = groups[n];
        g = std::make_unique<ScriptedParticleGroup>();
        // The same spacing at every count: the cloud grows in depth.
        const float depth = kSide * float(n) / 1e6f;
        ScriptedParticleGroup::fillCloud(*g, n, 77, 0, kSide, 0.2f, 0.8f, 0.0f);
        // The cube is squeezed or stretched along z before the frame is built: 500k spheres get a
        // depth of 50, 2M a depth of 200, always one sphere per cubic unit.
        for (auto& p : g->positions) p.z *= depth / kSide;
        s = std::make_unique<TestParticleShader>();
        s->mode = 0;
        s->buildFrame({g.get()});
    }
    return *s;
}

// Camera rays along +z over a 1280x720 grid of the cloud's face, first hit
// shaded.
void shadeRows(TestParticleShader& s, int row0, int rowStep, std::atomic<long long>& rays) {
    fixtures::TestIlluminator il;
    // Counted locally and added to the shared atomic once at the end, so threads do not contend
    // for it on every ray.
    long long done = 0;
    for (int y = row0; y < 720; y += rowStep)
        for (int x = 0; x < 1280; ++x) {
            ParticleRayRecord r;
            // Rays pass through pixel centres: x = 0 starts at about 0.039, x = 1279 at about
            // 99.96.
            r.origin = Vector(kSide * (x + 0.5f) / 1280.0f, kSide * (y + 0.5f) / 720.0f, -1.0f);
            r.direction = Vector(0, 0, 1);
            r.farT = 1e6f;
            r.flags = ParticleRayRecord::kDirect;
            ParticleHitPair pair;
            Vector p, n;
            ++done;
            // A true result skips the shading, but the ray is already counted, so the rate covers
            // traced rays and not just shaded ones.
            if (s.traceSphereHit(s.settings, r, &il, 0.5f, nullptr, true, false, pair, p, n)) continue;
            // Has to run before the shading loop, which reads pair.weight.
            s.pairWeights(pair);
            bool refract = false;
            float R, ct, s2;
            // Since the direction is (0, 0, 1), n.z equals its dot product with the normal.
            ParticleShaderCommon::calcFresnel(r, n.z, s.refractionIndex, true, refract, R, ct, s2);
            const float diffuse[4] = {1, 1, 1, 1};
            KUtils::Color lit;
            // A hit can blend two spheres; a negative index marks an empty slot.
            for (int k = 0; k < 2; ++k)
                if (pair.index[k] >= 0)
                    s.shadeSphereHit(&il, pair.index[k], true, 0.0f, pair.weight[k], false, 1.0f, diffuse, false,
                                     nullptr, lit);
            benchmark::DoNotOptimize(lit);
        }
    rays += done;
}

void BM_SphereRays(benchmark::State& state) {
    TestParticleShader& s = spheres(int(state.range(0)));
    // hardware_concurrency may return 0, hence the minimum of one.
    const int threads = state.range(1) == 0 ? int(std::max(1u, std::thread::hardware_concurrency())) : 1;
    std::atomic<long long> rays{0};
    for (auto _ : state) {
        std::vector<std::thread> pool;
        // t is captured by value because the loop goes on changing it; thread t takes rows t, t +
        // threads and so on.
        for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { shadeRows(s, t, threads, rays); });
        for (auto& th : pool) th.join();
    }
    state.counters["rays/s"] = benchmark::Counter(double(rays.load()), benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
}

}  // namespace

// Real time is needed because the work runs on threads the benchmark starts itself.
BENCHMARK(BM_SphereRays)
    ->ArgsProduct({{500000, 1000000, 2000000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
