// A mesh tree shared by several preparations: updates are serialised and
// readers holding the read lock never see a half-built tree.
#include "kelto_render_max/host/mesh_tree_max.h"

#include "tests/host/mesh_tree_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using CDLUtils::CdlKDTree;

TEST(MeshTreeSharing, ConcurrentUpdatesRebuildOnceAndReadersSeeWholeTrees) {
    INode node(u"Gizmo01");
    TriObject* grid = host_test::makeGrid(16);
    grid->SetValidity(Interval(0, 99));
    node.SetObjectRef(grid);
    MeshTreeMax* tree = MeshTreeMax::get(&node, true, 0);
    ASSERT_NE(tree, nullptr);

    std::atomic<int> rebuilds{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { rebuilds += tree->Update(10) ? 1 : 0; });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(rebuilds.load(), 1);

    // Preparations at times in and out of the validity rebuild while other
    // threads trace rays under the read lock.
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    threads.clear();
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            float x = 0.5f + float(i);
            while (!stop.load()) {
                auto lock = tree->readLock();
                CdlKDTree::KDRay ray;
                ray.set(KUtils::Vector(x, 3.25f, 1.0f), KUtils::Vector(0, 0, -1), 0.0f, 1e30f);
                if (tree->faceCount() != 512 || tree->firstHit(ray, nullptr, 0.0f, nullptr) < 0) ++misses;
            }
        });
    for (int k = 0; k < 40; ++k) tree->Update(k % 2 ? 50 : 150);
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(misses.load(), 0);
}
