// The instance tree over 10^3, 10^4 and 10^5 boxes: build time in each build
// mode and rays per second of collectHits (and marchHits), against testing
// every box (brute force) and against the kd-tree of the core utilities
// collecting the same crossings. Rays have a fixed length in a scene of
// fixed density, so each crosses about the same number of boxes at every
// size: the tree's cost per ray should grow with log n, brute force's with n.
#include "kelto_render_max/render/qnd_tree.h"
#include "kelto_render_max/utils/cdl_kdtree.h"
#include "tools/mainplugin/atmospheric.h"

#include "bench/bench_util.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using KUtils::Box;
using KUtils::Vector;

// Must stay a power of two: the loops pick a ray with i++ & (kRays - 1), which wraps from 4095
// back to 0 only because 4095 is all ones in binary.
const int kRays = 4096;
const float kRayLength = 20.0f;

// The direction has unit length, so ray parameters are distances and the range 0 to kRayLength is
// 20 scene units.
struct Ray {
    Vector origin, direction;
};

// n boxes of 0.3 to 3 units in a cube whose volume grows with n, rays of
// kRayLength from points inside it.
struct Data {
    std::vector<Box> boxes;
    std::vector<Ray> rays;
    // Edge of the cube that holds the box centres and ray origins; a box may reach up to 1.5 units
    // outside it.
    float extent;

    // Seeded by n alone, so each run, and each benchmark of one size, gets the same boxes and
    // rays.
    explicit Data(int n) {
        std::mt19937 rng{uint32_t(n)};
        std::uniform_real_distribution<float> unit(0.0f, 1.0f), sym(-1.0f, 1.0f);
        // Gives each box 64 cubic units on average: the edge is 40 for 1000 boxes and about 186
        // for 100000.
        extent = 4.0f * std::cbrt(float(n));
        boxes.resize(size_t(n));
        for (Box& b : boxes) {
            const Vector c = Vector(unit(rng), unit(rng), unit(rng)) * extent;
            // Half sizes are at least 0.15, so no box is flat and wrap() can divide by its edges.
            const Vector h(0.15f + 1.35f * unit(rng), 0.15f + 1.35f * unit(rng), 0.15f + 1.35f * unit(rng));
            b.pmin = c - h;
            b.pmax = c + h;
        }
        rays.resize(kRays);
        for (Ray& r : rays) {
            r.origin = Vector(unit(rng), unit(rng), unit(rng)) * extent;
            Vector d(sym(rng), sym(rng), sym(rng));
            const float l = std::sqrt(KUtils::dot(d, d));
            // A vector too short to normalise reliably is replaced by the x axis.
            r.direction = l > 1e-3f ? d * (1.0f / l) : Vector(1, 0, 0);
        }
    }
};

const Data& data(int n) {
    static std::unique_ptr<Data> d1k, d10k, d100k;
    // One slot per size. Every n other than 1000 and 10000 shares the last slot, which keeps the
    // first size it was built for, so a new size needs a slot of its own.
    std::unique_ptr<Data>& d = n == 1000 ? d1k : n == 10000 ? d10k : d100k;
    if (!d) d.reset(new Data(n));
    return *d;
}

// One volume whose grid box is the unit cube; every wrapping box maps its
// world box onto it.
VolumeShader& unitVolume() {
    // Created on first use and not deleted, so the pointer given to the wrapping boxes stays good
    // even while static trees are destroyed at exit.
    static VolumeShader* v = [] {
        VolumeShader* s = new VolumeShader;
        const int one[3] = {1, 1, 1};
        s->setGridSize(one);
        return s;
    }();
    return *v;
}

VolumeShaderWrappingBox* wrap(const Box& b) {
    VolumeShaderWrappingBox* w = new VolumeShaderWrappingBox(&unitVolume(), b);
    KUtils::Transform t;
    for (int a = 0; a < 3; ++a) {
        // Scale and offset per axis: for a box from 2 to 4, s is 0.5 and the offset -1, so 2 maps
        // to 0 and 4 to 1.
        const float s = 1.0f / (b.pmax[a] - b.pmin[a]);
        t.m[a] = Vector(0, 0, 0);
        t.m[a][a] = s;
        t.offs[a] = -b.pmin[a] * s;
    }
    w->worldToGrid = t;
    return w;
}

mainplugin::InstanceTreeSettings settings(int mode) {
    mainplugin::InstanceTreeSettings s;
    s.buildMode = mode;
    // One thread, so the tree's build times are serial, as the summary states.
    s.threadCount = 1;
    s.maxTranspLevels = 1 << 30;
    return s;
}

// The count before each add is passed as the last argument. The tree gets wrapping boxes of its
// own, separate from those BoxKDTree makes.
void fill(mainplugin::InstanceTree& tree, const Data& d) {
    for (const Box& b : d.boxes) tree.addPrimitive(-1, wrap(b), &tree.generator, tree.primitiveCount);
}

// Built trees, kept between benchmarks.
mainplugin::InstanceTree& builtTree(int mode, int n) {
    // Indexed directly by build mode; only modes 0, 2 and 3 are run, so row 1 stays empty.
    static std::unique_ptr<mainplugin::InstanceTree> trees[4][3];
    const int k = n == 1000 ? 0 : n == 10000 ? 1 : 2;
    std::unique_ptr<mainplugin::InstanceTree>& t = trees[mode][k];
    if (!t) {
        t.reset(new mainplugin::InstanceTree(settings(mode)));
        t->hostContext = nullptr;
        fill(*t, data(n));
        // Building here, before a caller enters its timed loop, keeps the build out of the ray
        // timings.
        t->ensureBuilt();
    }
    return *t;
}

void BM_TreeBuild(benchmark::State& state) {
    const int mode = int(state.range(0)), n = int(state.range(1));
    const Data& d = data(n);
    for (auto _ : state) {
        // Making and filling the tree is not timed. Each iteration needs a fresh tree so that
        // ensureBuilt has a build to do.
        state.PauseTiming();
        std::unique_ptr<mainplugin::InstanceTree> tree(new mainplugin::InstanceTree(settings(mode)));
        fill(*tree, d);
        state.ResumeTiming();
        if (!tree->ensureBuilt()) state.SkipWithError("build failed");
        state.PauseTiming();
        state.counters["depth"] = double(tree->maxDepth);
        state.counters["nodes"] = double(tree->nodeBlocks.count);
        // Destroyed while the clock is stopped; left to the end of the scope, the destructor would
        // count as build time.
        tree.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TreeBuild)
    ->ArgsProduct({{0, 2, 3}, {1000, 10000, 100000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// One iteration is one ray, so the time per iteration is the time per ray that printSummary
// inverts.
void BM_TreeCollect(benchmark::State& state) {
    const int mode = int(state.range(0)), n = int(state.range(1));
    mainplugin::InstanceTree& tree = builtTree(mode, n);
    const Data& d = data(n);
    size_t i = 0;
    long long crossings = 0;
    for (auto _ : state) {
        const Ray& r = d.rays[i++ & (kRays - 1)];
        int count = 0;
        tree.collectHits(count, r.origin, r.direction, 0.0f, kRayLength, 0);
        crossings += count;
    }
    state.SetItemsProcessed(state.iterations());
    // Mean crossings per ray, which should agree between the methods for one size; the max avoids
    // dividing by zero when nothing ran.
    state.counters["crossings"] = double(crossings) / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_TreeCollect)->ArgsProduct({{0, 2, 3}, {1000, 10000, 100000}});

void BM_TreeMarch(benchmark::State& state) {
    const int n = int(state.range(0));
    mainplugin::InstanceTree& tree = builtTree(0, n);
    const Data& d = data(n);
    size_t i = 0;
    for (auto _ : state) {
        const Ray& r = d.rays[i++ & (kRays - 1)];
        int count = 0;
        tree.marchHits(count, r.origin, r.direction, 0.0f, kRayLength, 0);
        // The count is not used otherwise, so this keeps the compiler from dropping the work
        // behind it.
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeMarch)->Arg(1000)->Arg(10000)->Arg(100000);

// Every box's intersection with the same collect state: the work of the
// tree's leaves without the tree.
void BM_BruteForce(benchmark::State& state) {
    const int n = int(state.range(0));
    mainplugin::InstanceTree& tree = builtTree(0, n);
    const Data& d = data(n);
    // Room for every box to be crossed by one ray, with one entry to spare.
    std::vector<VolumeShaderBBoxIntersectEntry> list(size_t(n) + 1);
    // One bit per primitive id: 1000 boxes take 16 words, enough for ids up to 1023.
    std::vector<uint64_t> bits(size_t(n) / 64 + 1, 0);
    std::vector<QNDTreePrimitive*> prims;
    // Borrows the tree's own primitives, so the tree must outlive this list; builtTree keeps it.
    for (int k = 0; k < tree.recordCount; ++k) prims.push_back(tree.records[k].primitive);
    size_t i = 0;
    long long crossings = 0;
    for (auto _ : state) {
        const Ray& r = d.rays[i++ & (kRays - 1)];
        QNDTreeCollect c = {list.data(), n + 1, 0, bits.data(), int64_t(bits.size()), 0.0f, kRayLength};
        QNDTreeRay ray;
        ray.set(r.origin, r.direction, 0.0f, kRayLength);
        ray.collect = &c;
        for (QNDTreePrimitive* p : prims) p->intersect(ray);
        // Resets only the words of collected boxes (id 130 clears word 2), so the cost follows the
        // crossings, not n. Bits left set would make the next ray take those boxes as already
        // handled.
        for (int k = 0; k < c.count; ++k) bits[static_cast<const QNDTreePrimitive*>(list[size_t(k)].box)->id >> 6] = 0;
        crossings += c.count;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["crossings"] = double(crossings) / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_BruteForce)->Arg(1000)->Arg(10000)->Arg(100000);

// The kd-tree over the same world boxes: every box its ray crosses, each
// once, clipped in grid space as the wrapping boxes do.
class BoxKDTree : public CDLUtils::CdlKDTree {
public:
    // Keeps a reference to the boxes, so the Data must outlive the tree; data() holds it in a
    // static.
    explicit BoxKDTree(const Data& d) : boxes(d.boxes) {
        for (const Box& b : boxes) wraps.emplace_back(wrap(b));
        // Ids equal box indices, which keeps them inside the bit array sized from n.
        for (size_t k = 0; k < wraps.size(); ++k) wraps[k]->id = k;
    }
    void getBox(int index, Box& out) override { out = boxes[size_t(index)]; }
    // Crossings go into the query's collect state. The result is 0 even for a crossed box, so
    // firstHit is not told of a hit and the walk can reach the boxes behind it.
    int intersect(int index, KDRay& ray, float) override {
        query->tmin = ray.tmin;
        query->tmax = ray.tmax;
        wraps[size_t(index)]->intersect(*query);
        return 0;
    }

    const std::vector<Box>& boxes;
    std::vector<std::unique_ptr<VolumeShaderWrappingBox>> wraps;
    // Must point to a prepared query before firstHit runs. There is one per tree, so one tree can
    // serve only one ray at a time.
    QNDTreeRay* query = nullptr;
};

void BM_KDTreeBuild(benchmark::State& state) {
    const Data& d = data(int(state.range(0)));
    // The wrapping boxes are made once, outside the loop; each iteration builds again on the same
    // object.
    BoxKDTree tree(d);
    for (auto _ : state)
        if (!tree.build(int(d.boxes.size()), false, false, false)) state.SkipWithError("build failed");
}
BENCHMARK(BM_KDTreeBuild)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_KDTreeCollect(benchmark::State& state) {
    const int n = int(state.range(0));
    const Data& d = data(n);
    static std::unique_ptr<BoxKDTree> trees[3];
    std::unique_ptr<BoxKDTree>& tree = trees[n == 1000 ? 0 : n == 10000 ? 1 : 2];
    if (!tree) {
        tree.reset(new BoxKDTree(d));
        tree->build(n, false, false, false);
    }
    std::vector<VolumeShaderBBoxIntersectEntry> list(size_t(n) + 1);
    std::vector<uint64_t> bits(size_t(n) / 64 + 1, 0);
    size_t i = 0;
    long long crossings = 0;
    for (auto _ : state) {
        const Ray& r = d.rays[i++ & (kRays - 1)];
        QNDTreeCollect c = {list.data(), n + 1, 0, bits.data(), int64_t(bits.size()), 0.0f, kRayLength};
        QNDTreeRay query;
        query.set(r.origin, r.direction, 0.0f, kRayLength);
        query.collect = &c;
        // The query lives for one iteration only, so the pointer is set anew for each ray.
        tree->query = &query;
        CDLUtils::CdlKDTree::KDRay ray;
        ray.set(r.origin, r.direction, 0.0f, kRayLength);
        // The collect state's id bits keep a box that spans several leaves
        // from being clipped twice.
        tree->firstHit(ray, nullptr, 0.0f, nullptr);
        for (int k = 0; k < c.count; ++k) bits[static_cast<const QNDTreePrimitive*>(list[size_t(k)].box)->id >> 6] = 0;
        crossings += c.count;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["crossings"] = double(crossings) / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_KDTreeCollect)->Arg(1000)->Arg(10000)->Arg(100000);

void printSummary(const bench_util::SummaryReporter& r) {
    const char* sizes[] = {"1000", "10000", "100000"};
    std::printf("\n%-8s %10s %10s %10s %10s | %12s %12s %12s %12s %12s %12s\n", "boxes", "build0 ms", "build2 ms",
                "build3 ms", "kd ms", "collect0/s", "collect2/s", "collect3/s", "march0/s", "brute/s", "kd/s");
    for (const char* n : sizes) {
        const std::string s(n);
        // find gives seconds: 0.002 prints as 2.00 ms.
        auto ms = [&](const std::string& name) { return r.find(name) * 1e3; };
        // Rays per second from seconds per ray: 5 microseconds give 200000. A time that is not
        // positive prints as 0 instead of dividing by zero.
        auto rate = [&](const std::string& name) {
            const double t = r.find(name);
            return t > 0 ? 1.0 / t : 0.0;
        };
        // The names repeat the registered argument order, mode before size, and the values must
        // keep the column order of the heading above.
        std::printf("%-8s %10.2f %10.2f %10.2f %10.2f | %12.0f %12.0f %12.0f %12.0f %12.0f %12.0f\n", n,
                    ms("BM_TreeBuild/0/" + s ), ms("BM_TreeBuild/2/" + s ),
                    ms("BM_TreeBuild/3/" + s ), ms("BM_KDTreeBuild/" + s ),
                    rate("BM_TreeCollect/0/" + s), rate("BM_TreeCollect/2/" + s), rate("BM_TreeCollect/3/" + s),
                    rate("BM_TreeMarch/" + s), rate("BM_BruteForce/" + s), rate("BM_KDTreeCollect/" + s));
    }
    std::printf("(rays of length %.0f; build times serial; rays per second on one thread)\n", double(kRayLength));
}

}  // namespace

int main(int argc, char** argv) { return bench_util::runWithSummary(argc, argv, printSummary); }
