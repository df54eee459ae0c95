// The particle shader core: particles per second through the intake, the
// count multiplication, the bubble optimisation and the tree build at 100k
// and 1M particles, fog splats per second, on one thread and on all of the
// pool's threads; and ray queries per second through the trees against
// testing every particle.
#include "bench/bench_util.h"
#include "tools/fixtures/particles/particle_frame.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>

using CDLUtils::CdlKDTree;
using mainplugin::ScriptedParticleGroup;
using particle_test::TestParticleShader;
using KUtils::Vector;

namespace {

// A cloud of n particles whose spheres overlap as a dense spray does.
ScriptedParticleGroup& cloud(int n) {
    // Clouds stay in this map for the whole process, so each benchmark that asks for the same
    // count reads the same particles, and the filling happens only on the first request for a
    // count.
    static std::map<int, std::unique_ptr<ScriptedParticleGroup>> groups;
    auto& g = groups[n];
    if (!g) {
        g = std::make_unique<ScriptedParticleGroup>();
        // The side grows with the cube root of n, which keeps the density at one particle per
        // cubic unit: 1M particles give a side of 100, 100k give about 46.4. Times at the two
        // counts therefore compare equal overlap. The ray benchmarks repeat this formula to place
        // their origins inside the cloud, so a change here must be made there too.
        const float side = 100.0f * std::cbrt(float(n) / 1e6f);
        ScriptedParticleGroup::fillCloud(*g, n, 77, 0, side, 0.2f, 0.8f, 2.0f);
    }
    return *g;
}

// Threads of an argument: 0 is every thread of the pool.
int threadsOf(int64_t arg) { return arg == 0 ? -1 : int(arg); }

// The thread count goes into both the frame settings and the job field, because some benchmarks
// call single steps directly while others go through buildFrame.
std::unique_ptr<TestParticleShader> shaderFor(int mode, int64_t threads) {
    auto s = std::make_unique<TestParticleShader>();
    s->mode = mode;
    s->frame.threads = threadsOf(threads);
    s->jobThreadCount = s->frame.threads;
    s->settings.particleVelocity = true;
    return s;
}

void BM_Intake(benchmark::State& state) {
    ScriptedParticleGroup& g = cloud(int(state.range(0)));
    auto s = shaderFor(0, state.range(1));
    for (auto _ : state) {
        // The clearing lies inside the timed part, so the intake figure includes the release of
        // the previous pass's data.
        s->clearFrameData();
        s->runIntake(&g, g.count(), ParticleShaderCommon::kIntakeRecords);
        benchmark::DoNotOptimize(s->spheres.count);
    }
    state.SetItemsProcessed(state.iterations() * g.count());
}

// The items counted are the source particles, not the multiplied ones: a pass over 100k counts as
// 100k whatever number the factor of 2.5 produces.
void BM_Multiply(benchmark::State& state) {
    ScriptedParticleGroup& g = cloud(int(state.range(0)));
    auto s = shaderFor(0, state.range(1));
    s->frame.countMultiplier = 2.5f;
    for (auto _ : state) {
        state.PauseTiming();
        s->clearFrameData();
        // A fresh untimed intake fills the stage arrays that multiplyCount takes, so no pass
        // starts from what the pass before left behind.
        s->runIntake(&g, g.count(), ParticleShaderCommon::kIntakeStaging);
        state.ResumeTiming();
        benchmark::DoNotOptimize(s->multiplyCount(2.5f, s->stagePositions, s->stageVelocities, s->stageSizes,
                                                  s->stageValues, s->stageIds, nullptr));
    }
    state.SetItemsProcessed(state.iterations() * g.count());
}

void BM_Optimize(benchmark::State& state) {
    ScriptedParticleGroup& g = cloud(int(state.range(0)));
    auto s = shaderFor(0, state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        s->clearFrameData();
        // optimizeSizes is given no particle arrays and works on the records the shader holds.
        // Without this untimed refill, the second pass would measure spheres that are already
        // optimised.
        s->runIntake(&g, g.count(), ParticleShaderCommon::kIntakeRecords);
        state.ResumeTiming();
        s->optimizeSizes(nullptr);
        benchmark::DoNotOptimize(s->spheres.count);
    }
    state.SetItemsProcessed(state.iterations() * g.count());
}

// Sphere (mode 0) and point (mode 3) trees; one thread builds without the
// pool, all threads divide subtrees on it.
void BM_TreeBuild(benchmark::State& state) {
    ScriptedParticleGroup& g = cloud(int(state.range(0)));
    const int mode = int(state.range(2));
    auto s = shaderFor(mode, state.range(1));
    // The intake runs once ahead of the loop, so only the clearing and building of the tree are
    // timed.
    s->runIntake(&g, g.count(), ParticleShaderCommon::kIntakeRecords);
    const bool parallel = state.range(1) != 1;
    for (auto _ : state) {
        if (mode == 3) {
            s->pointTree.clear();
            // The records are set after each clear and before build, which receives just their
            // count.
            s->pointTree.records = s->points.data;
            s->pointTree.build(s->points.count, false, parallel, true);
        } else {
            s->sphereTree.clear();
            s->sphereTree.build(s->spheres.count, false, parallel, false);
        }
    }
    state.SetItemsProcessed(state.iterations() * g.count());
}

// The splat itself runs on one thread; the frame adds the parallel intake.
void BM_FogSplat(benchmark::State& state) {
    ScriptedParticleGroup& g = cloud(int(state.range(0)));
    auto s = shaderFor(4, 0);
    // The intake has to come first: setupFogGrid reads the particle bounds, and buildFog the stage
    // arrays. Both preparations stay outside the timed loop.
    s->runIntake(&g, g.count(), ParticleShaderCommon::kIntakeStaging);
    s->setupFogGrid(s.get(), "bench", s->particleBounds, 0.5f, 0.8f);
    for (auto _ : state)
        s->buildFog(s.get(), "bench", 0.5f, 1.0f, s->stagePositions, s->stageVelocities, s->stageSizes, nullptr,
                    false, -1);
    state.SetItemsProcessed(state.iterations() * g.count());
}

void BM_FogFrame(benchmark::State& state) {
    ScriptedParticleGroup& g = cloud(int(state.range(0)));
    auto s = shaderFor(4, state.range(1));
    // Matches the 0.5 that BM_FogSplat passes to setupFogGrid, so that the two fog figures can be
    // compared.
    s->frame.fogVoxelSize = 0.5f;
    for (auto _ : state) s->buildFrame({&g});
    state.SetItemsProcessed(state.iterations() * g.count());
}

// The fixed seed gives the tree run and the exhaustive run the same rays, so their times differ by
// the search alone. Directions are left at their random length, so a ray parameter is measured in
// multiples of that length and not in scene units.
struct RaySet {
    std::vector<Vector> origins, directions;
    explicit RaySet(float side) {
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> u(0, 1);
        // The count must remain a power of two, since the benchmarks wrap their index with k &
        // 4095: k = 4097 picks ray 1 again.
        for (int k = 0; k < 4096; ++k) {
            origins.push_back(Vector(side * u(rng), side * u(rng), side * u(rng)));
            directions.push_back(Vector(2 * u(rng) - 1, 2 * u(rng) - 1, 2 * u(rng) - 1));
        }
    }
};

// Sphere first hits: arg 1 through the tree, 0 testing every sphere.
void BM_SphereRays(benchmark::State& state) {
    ScriptedParticleGroup& g = cloud(int(state.range(0)));
    auto s = shaderFor(1, 0);
    s->buildFrame({&g});
    const bool tree = state.range(1) != 0;
    RaySet rays(100.0f * std::cbrt(float(g.count()) / 1e6f));
    size_t k = 0;
    for (auto _ : state) {
        // The ray is set up anew in each iteration for both searches, so nothing carries over from
        // the previous query and both figures bear the same set-up cost.
        CdlKDTree::KDRay ray;
        ray.set(rays.origins[k & 4095], rays.directions[k & 4095], 0.0f, 20.0f);
        ++k;
        if (tree) {
            benchmark::DoNotOptimize(s->sphereTree.firstHit(ray, nullptr, 0.5f, nullptr));
        } else {
            int hit = -1;
            // The loop does not stop at a hit, so a query costs one test per sphere wherever the
            // ray goes.
            for (int i = 0; i < s->spheres.count; ++i)
                if (s->sphereTree.intersect(i, ray, 0.5f)) hit = i;
            benchmark::DoNotOptimize(hit);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Point collection along rays: arg 1 the cone walk, 0 testing every point.
void BM_PointRays(benchmark::State& state) {
    ScriptedParticleGroup& g = cloud(int(state.range(0)));
    auto s = shaderFor(3, 0);
    s->buildFrame({&g});
    const bool tree = state.range(1) != 0;
    RaySet rays(100.0f * std::cbrt(float(g.count()) / 1e6f));
    size_t k = 0;
    for (auto _ : state) {
        // Record and context are new for every ray because the collector works through pointers to
        // them; they have to outlive tc, which is declared after them.
        PointWalkRecord record;
        PointWalkContext context;
        PointTC tc(s.get(), &record, &context, true, false, false, false);
        tc.setRay(rays.origins[k & 4095], rays.directions[k & 4095], 0.0f, 20.0f, 0.05f, 0.01f);
        ++k;
        tc.resetHit();
        if (tree) {
            tc.walk();
        } else {
            // Scaling the dot product by the inverse squared length makes t a multiple of the
            // direction vector, so the direction need not have unit length. For direction (0, 0,
            // 2) and a point at offset (0.03, 0, 4), the dot product 8 times 1/4 gives t = 2, and
            // the distance from the axis is 0.03.
            const float inv = tc.ray.invLengthSq;
            for (int i = 0; i < s->points.count; ++i) {
                const Vector rel = s->points.data[i].position - tc.ray.origin;
                const float t = KUtils::dot(rel, tc.ray.direction) * inv;
                const Vector off = rel - tc.ray.direction * t;
                const float r = tc.ray.baseRadius + t * tc.ray.radiusGrowth;
                // The cone radius grows linearly with t, and comparing squares avoids a square
                // root. With a base radius of 0.05 and a growth of 0.01, t = 2 gives r = 0.07, so
                // a point 0.03 off the axis passes (0.0009 <= 0.0049). Despite its name, rejectHit
                // is called here for the points inside the cone.
                if (KUtils::dot(off, off) <= r * r) tc.rejectHit(i, t, 0);
            }
        }
        benchmark::DoNotOptimize(tc.alphaSum);
    }
    state.SetItemsProcessed(state.iterations());
}

// The order of count, then threads, fixes the benchmark names, such as BM_Intake/100000/1, by
// which printSummary looks up the times.
void sizesAndThreads(benchmark::internal::Benchmark* b) {
    for (int n : {100000, 1000000})
        for (int t : {1, 0}) b->Args({n, t});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
}

BENCHMARK(BM_Intake)->Apply(sizesAndThreads);
BENCHMARK(BM_Multiply)->Apply(sizesAndThreads);
BENCHMARK(BM_Optimize)->Apply(sizesAndThreads);
// Here the mode comes last, giving names such as BM_TreeBuild/100000/1/3.
BENCHMARK(BM_TreeBuild)
    ->ArgsProduct({{100000, 1000000}, {1, 0}, {0, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_FogSplat)->Args({100000})->Args({1000000})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FogFrame)->Apply(sizesAndThreads);
BENCHMARK(BM_SphereRays)->Args({100000, 1})->Args({100000, 0})->Unit(benchmark::kMicrosecond)->MinTime(0.3);
BENCHMARK(BM_PointRays)->Args({100000, 1})->Args({100000, 0})->Unit(benchmark::kMicrosecond)->MinTime(0.3);

// Best seconds of "function/args".
double best(const bench_util::SummaryReporter& r, const std::string& name) { return r.find(name); }

double perSecond(double items, double seconds) { return seconds > 0 ? items / seconds : 0.0; }

// The lookup keys are assembled from the registered names and arguments, so any change to a
// registration above needs the same change here.
void printSummary(const bench_util::SummaryReporter& r) {
    std::printf("\nParticles per second (1 thread / all threads):\n");
    const char* names[] = {"BM_Intake", "BM_Multiply", "BM_Optimize", "BM_FogFrame"};
    for (const char* name : names)
        for (int n : {100000, 1000000}) {
            const std::string base = std::string(name) + "/" + std::to_string(n);
            // Adding 3 to the name skips its "BM_" prefix in the printed table.
            std::printf("  %-12s %8d: %12.0f / %12.0f\n", name + 3, n, perSecond(n, best(r, base + "/1")),
                        perSecond(n, best(r, base + "/0")));
        }
    for (int mode : {0, 3})
        for (int n : {100000, 1000000}) {
            const std::string base = "BM_TreeBuild/" + std::to_string(n);
            const std::string m = "/" + std::to_string(mode);
            std::printf("  %-12s %8d: %12.0f / %12.0f\n", mode == 0 ? "SphereTree" : "PointTree", n,
                        perSecond(n, best(r, base + "/1" + m)), perSecond(n, best(r, base + "/0" + m)));
        }
    for (int n : {100000, 1000000})
        std::printf("  %-12s %8d: %12.0f splats/s (the splat runs on one thread)\n", "FogSplat", n,
                    perSecond(n, best(r, "BM_FogSplat/" + std::to_string(n))));
    std::printf("Ray queries per second, 100k particles (tree / every particle):\n");
    // One iteration is one ray, hence the single item passed to perSecond.
    for (const char* name : {"BM_SphereRays", "BM_PointRays"})
        std::printf("  %-12s %12.0f / %12.0f\n", name + 3, perSecond(1, best(r, std::string(name) + "/100000/1")),
                    perSecond(1, best(r, std::string(name) + "/100000/0")));
}

}  // namespace

int main(int argc, char** argv) { return bench_util::runWithSummary(argc, argv, printSummary); }
