// The kd-tree divided on the worker-thread pool: parallel builds equal the
// serial ones node for node and answer every query as the brute force does,
// an abort from the progress hook is treated as in a serial build, failures
// of the calling thread's allocations and of thread creation are survived,
// and built trees are queried from many threads at once.
#include "tests/utils/cdl_kdtree_scenes.h"

#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/win/win32_testing.h"
#include "platform/win/win32_threads_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/utils/parallel_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kdtree_test;

namespace {

class KDTreeParallel : public parallel_test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        if (KUtils::getDefaultThreadCount() < 2) GTEST_SKIP() << "the parallel division needs two threads";
    }
    void TearDown() override {
        winstub::failThreadCreations(0);
        PoolTest::TearDown();
    }
};

// The depth budget for the default thread count.
int expectedBudget() {
    int n = KUtils::getDefaultThreadCount(), halvings = 0;
    while (n > 1) {
        n /= 2;
        ++halvings;
    }
    return halvings - 1;
}

const int kSizes[] = {1, 40, 1000, 20000};

template<class Scene>
void expectSameAsSerial(Scene& parallel, Scene& serial, bool mb, bool points) {
    ASSERT_TRUE(parallel.build(parallel.size(), mb, true, points));
    ASSERT_TRUE(serial.build(serial.size(), mb, false, points));
    EXPECT_EQ(parallel.getFlags(), serial.getFlags());
    EXPECT_EQ(dumpTree(parallel), dumpTree(serial));
    // Only the building thread hears from the tree.
    for (DWORD caller : parallel.callers) EXPECT_EQ(caller, GetCurrentThreadId());
}

}  // namespace

TEST_F(KDTreeParallel, BuildsEqualSerialOnesAndMatchBruteForce) {
    for (int n : kSizes) {
        SCOPED_TRACE(n);
        BoxScene boxes, boxesSerial;
        boxes.random(n, 10u + uint32_t(n));
        boxesSerial.boxes = boxes.boxes;
        expectSameAsSerial(boxes, boxesSerial, false, false);

        PointScene points, pointsSerial;
        points.random(n, 20u + uint32_t(n));
        pointsSerial.points = points.points;
        expectSameAsSerial(points, pointsSerial, false, true);
        EXPECT_EQ(points.parallelDepth, expectedBudget());
        EXPECT_EQ(pointsSerial.parallelDepth, -1);

        MovingSpheres moving, movingSerial;
        moving.random(n, 30u + uint32_t(n), n % 2 == 0);
        movingSerial.spheres = moving.spheres;
        expectSameAsSerial(moving, movingSerial, true, false);

        Rng rng(40u + uint32_t(n));
        for (int q = 0; q < (n > 1000 ? 30 : 100); ++q) {
            SCOPED_TRACE(q);
            expectFirstHit(boxes, n, randomRay(rng, boxes.extent), nullptr, 0);
            expectNearest(boxes, n, rng.inBox(boxes.extent), 1 + q % 8, 1e17f, nullptr);
            expectNearest(points, n, rng.inBox(points.extent), 1 + q % 8, 3.0f, nullptr);
            expectNearestOnRay(points, n, randomCone(rng, points.extent), nullptr);
            expectFirstHit(moving, n, randomRay(rng, moving.extent), nullptr, rng.uniform(0, 1));
        }
    }
    EXPECT_GT(pool_->workers.count(), 0) << "no subtree went to a worker";
}

TEST_F(KDTreeParallel, AbortIsTreatedAsInASerialBuild) {
    // Any non-zero answer of the hook stops both kinds of build; the tree
    // stays complete and queryable.
    const int values[] = {1, 2, -1};
    for (int value : values) {
        for (bool parallel : {false, true}) {
            SCOPED_TRACE(value * 10 + parallel);
            PointScene scene;
            scene.random(8000, 50);
            scene.stopFrom(0, value);
            ASSERT_TRUE(scene.build(scene.size(), false, parallel, true));
            EXPECT_EQ(scene.getFlags(), uint32_t(CdlKDTree::kBuilt | CdlKDTree::kPoints | CdlKDTree::kAborted));
            EXPECT_EQ(scene.getErrorFlags(), 0u);
            EXPECT_EQ(scene.totals.size(), 1u) << "the hook is asked no more once it said stop";
            expectAllInLeaves(scene, scene.size());
            for (int i = 0; i < scene.size(); i += 97)
                EXPECT_TRUE(leafHolds(scene.findLeaf(scene.points[size_t(i)]), i)) << i;
            Rng rng(51);
            for (int q = 0; q < 20; ++q) {
                expectNearest(scene, scene.size(), rng.inBox(scene.extent), 4, 1e17f, nullptr);
                expectNearestOnRay(scene, scene.size(), randomCone(rng, scene.extent), nullptr);
            }
        }
    }
    // A hook that never stops sees the whole tree at the end.
    BoxScene boxes;
    boxes.random(5000, 52);
    ASSERT_TRUE(boxes.build(boxes.size(), false, true, false));
    ASSERT_FALSE(boxes.totals.empty());
    EXPECT_EQ(boxes.totals.back(), uint32_t(CdlKDTree::kFullProgress));
    EXPECT_FALSE(boxes.isAborted());
}

TEST_F(KDTreeParallel, WorkersStopAtAnAbortDuringTheBuild) {
    // The hook says stop at its first call while workers divide: every
    // division returns at its next test and the tree is still complete.
    MovingSpheres scene;
    scene.random(60000, 60);
    scene.stopFrom(0, 1);
    ASSERT_TRUE(scene.build(scene.size(), true, true, false));
    EXPECT_TRUE(scene.isAborted());
    expectAllInLeaves(scene, scene.size());
    Rng rng(61);
    for (int q = 0; q < 20; ++q) expectFirstHit(scene, scene.size(), randomRay(rng, scene.extent), nullptr, 0.5f);
}

TEST_F(KDTreeParallel, FailedThreadCreationDividesOnTheCaller) {
    PointScene scene, serial;
    scene.random(20000, 70);
    serial.points = scene.points;
    pool_->terminateThreads(false);  // no idle worker left to reuse
    winstub::failThreadCreations(1000000);
    const int64_t threads = winstub::threadsCreated();
    expectSameAsSerial(scene, serial, false, true);
    EXPECT_EQ(winstub::threadsCreated(), threads);
    winstub::failThreadCreations(0);
}

TEST_F(KDTreeParallel, FailedAllocationsOfTheCallerLeakNothing) {
    BoxScene scene, serial;
    scene.random(3000, 80);
    serial.boxes = scene.boxes;
    ASSERT_TRUE(serial.build(serial.size(), false, false, false));
    const std::vector<uint32_t> good = dumpTree(serial);
    ASSERT_TRUE(scene.build(scene.size(), false, true, false));  // workers exist from here on
    scene.clear();
    winstub::takeDebugOutput();
    // Failures are injected on this thread only: sweep until one no longer
    // comes.
    int failures = 0;
    for (int k = 0;; ++k) {
        SCOPED_TRACE(k);
        const int workers = pool_->workers.count();
        const int64_t refused = kelto_test::stats().failedAllocs;
        test_support::LiveBlocks blocks;
        bool built;
        {
            kelto_test::FaultScope fault(1, k);
            built = scene.build(scene.size(), false, true, false);
        }
        if (kelto_test::stats().failedAllocs == refused) {
            EXPECT_TRUE(built);
            break;
        }
        failures += !built;
        // A failure outside the tree (a job's event, a worker's record) only
        // keeps a subtree on the calling thread.
        if (built) {
            EXPECT_EQ(dumpTree(scene), good);
        } else {
            EXPECT_FALSE(scene.isBuilt());
        }
        scene.clear();
        winstub::takeDebugOutput();
        if (pool_->workers.count() == workers) blocks.expectLeakFree();
    }
    EXPECT_GE(failures, 3);
}

TEST_F(KDTreeParallel, ConcurrentQueriesOnBuiltTrees) {
    BoxScene boxes;
    PointScene points;
    MovingSpheres moving;
    boxes.random(10000, 90);
    points.random(10000, 91);
    moving.random(10000, 92);
    ASSERT_TRUE(boxes.build(boxes.size(), false, true, false));
    ASSERT_TRUE(points.build(points.size(), false, true, true));
    ASSERT_TRUE(moving.build(moving.size(), true, true, false));

    // The answers of the brute force first, then every thread asks them all.
    struct Query {
        CdlKDTree::KDRay ray;
        CdlKDTree::KDConeRay cone;
        Vector p;
        float time;
        Hit box, cone_, moving;
        float nearestSq;
    };
    std::vector<Query> queries(100);
    Rng rng(93);
    for (Query& q : queries) {
        q.ray = randomRay(rng, boxes.extent);
        q.cone = randomCone(rng, points.extent);
        q.p = rng.inBox(points.extent);
        q.time = rng.uniform(0, 1);
        q.box = bruteFirstHit(boxes, boxes.size(), q.ray, nullptr, 0);
        q.cone_ = bruteNearestOnRay(points, points.size(), q.cone, nullptr);
        q.moving = bruteFirstHit(moving, moving.size(), q.ray, nullptr, q.time);
        std::vector<float> d = bruteNearest(points, points.size(), q.p, 1, 1e17f, nullptr);
        q.nearestSq = d.empty() ? -1 : d[0];
    }
    std::atomic<int> wrong{0};
    auto ask = [&](int offset) {
        for (size_t i = 0; i < queries.size(); ++i) {
            const Query& q = queries[(i + size_t(offset)) % queries.size()];
            CdlKDTree::KDRay r = q.ray;
            RejectEvery control(1 << 30, -1);  // per thread, filters nothing
            if (boxes.firstHit(r, &control, 0, nullptr) >= 0 ? r.tmax != q.box.t : q.box.index >= 0) ++wrong;
            CdlKDTree::KDConeRay c = q.cone;
            if (points.nearestOnRay(c, nullptr) >= 0 ? c.tmax != q.cone_.t : q.cone_.index >= 0) ++wrong;
            r = q.ray;
            if (moving.firstHit(r, nullptr, q.time, nullptr) >= 0 ? r.tmax != q.moving.t : q.moving.index >= 0)
                ++wrong;
            CdlKDTree::PT pt;
            if (points.findNearest(q.p, &pt, 1, 1e17f, nullptr) != 1 || pt.distSq != q.nearestSq) ++wrong;
            if (!leafHolds(points.findLeaf(points.points[i * 37 % points.points.size()]),
                           int(i * 37 % points.points.size())))
                ++wrong;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) threads.emplace_back(ask, t * 25);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}
