// The instance tree on many render threads: the first queries of 16 threads
// at once build it once, every thread's answers match brute force, and
// images shaded on several threads through the tree match direct clipping.
#include "kelto_render_max/render/qnd_tree.h"

#include "tests/render/qnd_tree_scenes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace qnd_test;
using mainplugin::InstanceTree;

// The expected answers and the reference node count are worked out on this thread before the
// others start, so the sixteen threads only read them. They share one tree, the two atomic
// counters and the rays.
TEST(InstanceTreeThreads, SixteenThreadsBuildOnce) {
    Scene scene = Scene::random(3000, 91);
    test_support::BruteForceTree brute(1 << 30);
    for (VolumeShader* v : scene.list) brute.add(v);
    const std::vector<Ray> rays = randomRays(scene, 64, 4);
    std::vector<std::vector<Crossing>> want;
    for (const Ray& r : rays) want.push_back(bruteForce(brute, r));
    // The same tree built on one thread, for its node count.
    size_t nodes = 0;
    {
        // The reference tree uses build mode 0, so its node count can be held only against the
        // mode 0 runs further down.
        InstanceTree one(wideSettings(0));
        scene.fill(one);
        ASSERT_TRUE(one.ensureBuilt());
        nodes = one.nodeBlocks.count;
    }
    for (int mode : {0, 2}) {
        for (bool allocateAll : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << ", allocate all " << allocateAll);
            InstanceTree tree(wideSettings(mode, allocateAll));
            // Filling adds the volumes, and ensureBuilt is deliberately not called on this tree:
            // the build is left to the first queries, which arrive together.
            scene.fill(tree);
            tree.host.readyAnswer = 0;  // every record prepared on its thread
            // A start gate: each thread takes one off and yields until the count reaches 0, so no
            // query begins before all sixteen threads are running.
            std::atomic<int> waiting{16};
            std::atomic<int> mismatches{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 16; ++t) {
                threads.emplace_back([&, t] {
                    --waiting;
                    while (waiting.load() > 0) std::this_thread::yield();
                    // Threads 0 and 2 both take even rays, from ray 0 and from ray 2, and threads
                    // 1 and 3 do the same with odd ones, so the same ray is asked from several
                    // threads.
                    for (size_t i = size_t(t) % 4; i < rays.size(); i += 2) {
                        const Ray& r = rays[i];
                        int n = 0;
                        VolumeHitRecord* hits = (i + size_t(t)) % 2
                                                    ? tree.marchHits(n, r.origin, r.direction, r.tmin, r.tmax, t)
                                                    : tree.collectHits(n, r.origin, r.direction, r.tmin, r.tmax, t);
                        // A null result counts as a mismatch even where no crossing is expected,
                        // and the short circuit keeps it from being read.
                        if (!hits || !sameCrossings(crossings(hits, n), want[i])) ++mismatches;
                        // The two sides are opposites when the tree is right: a hit gives true and
                        // a filled list gives false. Equal sides therefore mean a wrong answer.
                        if ((tree.anyHit(r.origin, r.direction, r.tmin, r.tmax, t) != 0) == want[i].empty())
                            ++mismatches;
                    }
                });
            }
            // The threads must be joined before the tree's plain fields, such as failure and
            // recordCount, are read here.
            for (std::thread& t : threads) t.join();
            EXPECT_EQ(mismatches.load(), 0);
            EXPECT_FALSE(tree.failure);
            // One build: the records were taken once, and a second build
            // would have doubled them.
            EXPECT_EQ(tree.recordCount, 3000);
            if (mode == 0) {
                EXPECT_EQ(tree.nodeBlocks.count, nodes);
            }
            // Every prepared record has to be given back by the end of the queries, in total here
            // and per thread below.
            EXPECT_EQ(tree.host.prepares.load(), tree.host.releases.load());
            EXPECT_EQ(tree.host.badCalls.load(), 0);
            for (int t = 0; t < 16; ++t) EXPECT_EQ(tree.host.preparedNow[t].load(), 0);
        }
    }
}

// The first picture is shaded without a tree and serves as the reference for the second, which
// differs only in the tree and the last count, 8 instead of 1.
TEST(InstanceTreeThreads, ImagesOnSeveralThreadsMatchDirectClipping) {
    ShadedCrowd crowd(2000, 8);
    ASSERT_TRUE(crowd.ready);
    const test_support::PinholeCamera camera = test_support::frameVolumes(crowd.list, 1.5f);
    const test_support::RenderedImage direct =
        test_support::renderVolumes(crowd.list, camera, 32, 24, ShadedCrowd::light, 1);
    InstanceTree tree(wideSettings(0));
    // Boxes and volumes share one index, so entry i of both belongs to the same cube.
    for (size_t i = 0; i < crowd.list.size(); ++i) ASSERT_TRUE(tree.addVolumeInstance(crowd.list[i], crowd.boxes[i]));
    const test_support::RenderedImage viaTree =
        test_support::renderVolumes(crowd.list, camera, 32, 24, ShadedCrowd::light, 8, &tree);
    EXPECT_TRUE(test_support::identicalImages(direct, viaTree));
    EXPECT_FALSE(tree.failure);
}

}  // namespace
