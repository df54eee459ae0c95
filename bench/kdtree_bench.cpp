// The kd-tree over 10^6 points and 10^5 boxes: builds (serial and divided on
// the worker-thread pool), nearest-point queries and first hits on rays.
// nanoflann builds and queries the same points side by side; the ratios of
// our times to its times follow the table (below 1: the kd-tree is faster),
// from the best of the repetitions (--benchmark_repetitions=N).
#include "kelto_render_max/utils/cdl_kdtree.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"

#include <benchmark/benchmark.h>

#if defined(KDTREE_BENCH_NANOFLANN)
#include <nanoflann.hpp>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using CDLUtils::CdlKDTree;
using KUtils::Box;
using KUtils::Vector;

const int kPoints = 1000000;
const int kBoxes = 100000;
// A power of two, so `i++ & (kQueries - 1)` walks the queries and wraps without a division: 16384
// & 16383 is 0 again.
const int kQueries = 1 << 14;

// One generator with a fixed seed fills the arrays in turn, so changing a count or the order of
// the loops changes the values drawn after it.
struct Data {
    std::vector<Vector> points, queries;
    std::vector<Box> boxes;
    std::vector<CdlKDTree::KDRay> rays;

    Data() {
        std::mt19937 rng(2024);
        // Dropping 8 bits leaves 24, which a float holds exactly, and the last factor is 2^-24.
        // For the range -100 to 100, a draw of 0x80000000 becomes 8388608, then 0.5 of the width
        // of 200, giving 0.
        auto uniform = [&](float lo, float hi) { return lo + (hi - lo) * float(rng() >> 8) * (1.0f / 16777216.0f); };
        points.resize(kPoints);
        for (Vector& p : points) p = Vector(uniform(-100, 100), uniform(-100, 100), uniform(-100, 100));
        queries.resize(kQueries);
        for (Vector& q : queries) q = Vector(uniform(-100, 100), uniform(-100, 100), uniform(-100, 100));
        boxes.resize(kBoxes);
        for (Box& b : boxes) {
            Vector c(uniform(-100, 100), uniform(-100, 100), uniform(-100, 100));
            // Half extents of at least 0.1 keep pmin below pmax on every axis, as the slab test in
            // BoxTree expects.
            Vector h(uniform(0.1f, 2), uniform(0.1f, 2), uniform(0.1f, 2));
            b.pmin = c - h;
            b.pmax = c + h;
        }
        rays.resize(kQueries);
        for (CdlKDTree::KDRay& r : rays) {
            Vector o(uniform(-120, 120), uniform(-120, 120), uniform(-120, 120));
            Vector d(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1));
            r.set(o, d, 0, 1e18f);
        }
    }
};

// Built on the first call, which the benchmarks make before their timed loops. The trees keep
// references into these vectors, so the data must stay unchanged while they are in use.
const Data& data() {
    static Data d;
    return d;
}

class PointTree : public CdlKDTree {
public:
    explicit PointTree(const std::vector<Vector>& p) : points(p) {}
    void getPoint(Vector& out, int index) override { out = points[size_t(index)]; }
    // The squared distance, as in nanoflann's L2 metric, so neither side pays for a square root.
    float distanceSq(int index, const Vector& q) override {
        Vector d = points[size_t(index)] - q;
        return KUtils::dot(d, d);
    }
    const std::vector<Vector>& points;
};

class BoxTree : public CdlKDTree {
public:
    explicit BoxTree(const std::vector<Box>& b) : boxes(b) {}
    void getBox(int index, Box& out) override { out = boxes[size_t(index)]; }
    // Slab test: the ray is inside the box between the latest entry and the earliest exit over the
    // three axes. A miss returns 0 and leaves the ray untouched. A ray that starts inside the box
    // is hit at ray.tmin.
    int intersect(int index, KDRay& ray, float) override {
        const Box& b = boxes[size_t(index)];
        float entry = ray.tmin, exit = ray.tmax;
        for (int k = 0; k < 3; ++k) {
            float t0 = (b.pmin[k] - ray.origin[k]) * ray.invDirection[k];
            float t1 = (b.pmax[k] - ray.origin[k]) * ray.invDirection[k];
            // A negative direction meets pmax first: with origin 5, inverse direction -1 and a
            // slab from 2 to 4, the values 3 and 1 become 1 and 3.
            if (t0 > t1) std::swap(t0, t1);
            entry = std::max(entry, t0);
            exit = std::min(exit, t1);
        }
        // Equality counts as a hit, so a box entered exactly at the current ray.tmax is still
        // accepted.
        if (entry > exit) return 0;
        // Shortening the ray makes later tests reject boxes that are entered farther away: after a
        // hit at 7, a box entered at 9 has its exit clipped to 7 and misses.
        ray.tmax = entry;
        return 1;
    }
    const std::vector<Box>& boxes;
};

// One tree serves both values of k and all repetitions. It is built on first use, before the timed
// loop, so its build never enters the query times.
PointTree& builtPoints() {
    static PointTree tree(data().points);
    // Must follow the declaration of the tree, as the initializer uses it. The last argument is
    // true for the tree that supplies getPoint and false for the one that supplies getBox.
    static bool built = tree.build(kPoints, false, true, true);
    (void)built;
    return tree;
}

BoxTree& builtBoxes() {
    static BoxTree tree(data().boxes);
    static bool built = tree.build(kBoxes, false, true, false);
    (void)built;
    return tree;
}

// The tree object is made once and rebuilt in each iteration, so only build() is timed.
void BM_PointBuild(benchmark::State& state) {
    const bool parallel = state.range(0) != 0;
    PointTree tree(data().points);
    for (auto _ : state) {
        if (!tree.build(kPoints, false, parallel, true)) state.SkipWithError("build failed");
    }
}
// The argument name becomes part of the run name, "BM_PointBuild/parallel:0", which main() looks
// up for the ratios. Renaming it here means renaming it there.
BENCHMARK(BM_PointBuild)->ArgName("parallel")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Nearest(benchmark::State& state) {
    const int k = int(state.range(0));
    PointTree& tree = builtPoints();
    std::vector<CdlKDTree::PT> results(static_cast<size_t>(k));
    const std::vector<Vector>& queries = data().queries;
    size_t i = 0;
    for (auto _ : state) {
        // The limit of 1e17 excludes nothing: even squared, the distance across the cube of points
        // is at most 3 x 200^2 = 120000.
        int n = tree.findNearest(queries[i++ & (kQueries - 1)], results.data(), k, 1e17f, nullptr);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Nearest)->ArgName("k")->Arg(1)->Arg(8);

void BM_BoxBuild(benchmark::State& state) {
    const bool parallel = state.range(0) != 0;
    BoxTree tree(data().boxes);
    for (auto _ : state) {
        if (!tree.build(kBoxes, false, parallel, false)) state.SkipWithError("build failed");
    }
}
BENCHMARK(BM_BoxBuild)->ArgName("parallel")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RayHit(benchmark::State& state) {
    BoxTree& tree = builtBoxes();
    const std::vector<CdlKDTree::KDRay>& rays = data().rays;
    size_t i = 0;
    int hits = 0;
    for (auto _ : state) {
        // A copy for each search, since BoxTree::intersect shortens ray.tmax and the shared rays
        // are used again after the index wraps.
        CdlKDTree::KDRay r = rays[i++ & (kQueries - 1)];
        // A negative result is a miss. The count is passed on after the loop so that the compiler
        // cannot drop the searches.
        hits += tree.firstHit(r, nullptr, 0, nullptr) >= 0;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RayHit);

#if defined(KDTREE_BENCH_NANOFLANN)
// The dataset interface that nanoflann calls by these exact names. It refers to the points without
// copying them.
struct Cloud {
    const std::vector<Vector>& points;
    size_t kdtree_get_point_count() const { return points.size(); }
    float kdtree_get_pt(size_t index, size_t dim) const { return points[index][int(dim)]; }
    template<class BBox>
    bool kdtree_get_bbox(BBox&) const {
        // False tells nanoflann to compute the bounding box from the points itself.
        return false;
    }
};
typedef nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3, uint32_t> Index;

void BM_PointBuildNanoflann(benchmark::State& state) {
    Cloud cloud{data().points};
    for (auto _ : state) {
        // At most 10 points per leaf, the same as in the query benchmark. The index is created and
        // destroyed within the timed loop.
        Index index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
        benchmark::DoNotOptimize(index.root_node);
    }
}
BENCHMARK(BM_PointBuildNanoflann)->Unit(benchmark::kMillisecond);

void BM_NearestNanoflann(benchmark::State& state) {
    const size_t k = size_t(state.range(0));
    // Static, so that both values of k share one index. The cloud comes first because the index
    // keeps a reference to it.
    static Cloud cloud{data().points};
    static Index index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    std::vector<uint32_t> indices(k);
    std::vector<float> distances(k);
    const std::vector<Vector>& queries = data().queries;
    size_t i = 0;
    for (auto _ : state) {
        const Vector& q = queries[i++ & (kQueries - 1)];
        // nanoflann reads three consecutive floats from &q.x, so Vector must keep x, y and z
        // adjacent and in this order.
        size_t n = index.knnSearch(&q.x, k, indices.data(), distances.data());
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NearestNanoflann)->ArgName("k")->Arg(1)->Arg(8);
#endif

// Keeps the best real time per iteration of every run by name (the least
// disturbed of the repetitions on a busy machine).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as mean and standard
            // deviation, which must not compete for the best time.
            if (run.run_type != Run::RT_Iteration) continue;
            // The accumulated time covers all iterations of a run, in seconds. The lower bound of
            // 1 avoids a division by zero.
            double t = run.real_accumulated_time / double(std::max<benchmark::IterationCount>(run.iterations, 1));
            auto found = seconds.find(run.run_name.str());
            if (found == seconds.end() || t < found->second) seconds[run.run_name.str()] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints nothing when either run is absent, for example when a filter left it out. Times of
    // 0.15 s and 0.3 s print as 0.50 (150.000 ms / 300.000 ms per call).
    void ratio(const char* label, const std::string& ours, const std::string& theirs) const {
        auto a = seconds.find(ours), b = seconds.find(theirs);
        if (a == seconds.end() || b == seconds.end() || b->second <= 0) return;
        std::printf("%-34s %6.2f  (%.3f ms / %.3f ms per call)\n", label, a->second / b->second, a->second * 1e3,
                    b->second * 1e3);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    KUtils::WinThreadManager* manager = KUtils::createThreadManager();
    // Installed before any benchmark runs, because the parallel builds need the pool. Without a
    // manager the global one stays unset and the count is printed as 0.
    if (manager) CDLUtils::setGlobalThreadManager(manager);
    std::printf("worker threads: %d\n", manager ? KUtils::getDefaultThreadCount() : 0);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
#if defined(KDTREE_BENCH_NANOFLANN)
    std::printf("\nkd-tree time / nanoflann time:\n");
    // These names must match the registered run names exactly, arguments included, or the line is
    // silently left out.
    reporter.ratio("build, 10^6 points, serial", "BM_PointBuild/parallel:0", "BM_PointBuildNanoflann");
    reporter.ratio("build, 10^6 points, parallel", "BM_PointBuild/parallel:1", "BM_PointBuildNanoflann");
    reporter.ratio("nearest point", "BM_Nearest/k:1", "BM_NearestNanoflann/k:1");
    reporter.ratio("8 nearest points", "BM_Nearest/k:8", "BM_NearestNanoflann/k:8");
#else
    std::printf("\nnanoflann was not found at configure time: no ratios\n");
#endif
    benchmark::Shutdown();

    if (manager) {
        // Undone in the reverse order of the setup, so that the global manager is given up before
        // the object behind it is destroyed.
        CDLUtils::releaseGlobalThreadManager();
        KUtils::destroyThreadManager(manager);
    }
    return 0;
}
