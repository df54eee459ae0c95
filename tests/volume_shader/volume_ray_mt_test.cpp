// Rays through many volumes shaded on several threads at once through one
// instance tree: each thread's queries use its own hit array.
#include "kelto_render_max/volume_shader/volume_ray.h"

#include "tests/support/brute_force_tree.h"
#include "tools/fixtures/test_illuminator.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using KUtils::Color;
using KUtils::Vector;

TEST(InstanceTreeThreads, ThreadsShareTheTree) {
    std::vector<std::unique_ptr<fixtures::TestVolumeShader>> owned;
    std::vector<VolumeShader*> list;
    test_support::BruteForceTree tree;
    for (int i = 0; i < 40; ++i) {
        owned.emplace_back(new fixtures::TestVolumeShader);
        KUtils::Transform w = fixtures::identityTransform();
        // The offset is the box corner with its sign turned, so volume i starts at x = 2.5 * i
        // and, being 2 cells long, leaves a gap of 0.5 to the next.
        w.offs = Vector(-2.5f * float(i), float(i % 3) + 0.5f, 1.0f);
        owned.back()->setNodeTransforms(w, w, fixtures::identityTransform());
        const int n[3] = {2, 3, 2};
        owned.back()->setGridSize(n);
        list.push_back(owned.back().get());
        tree.add(list.back());
    }
    // The segment counts of every ray, against direct clipping.
    auto run = [&](int thread, QNDTree* t, std::vector<int>& counts) {
        // Illuminator, pool and ray are made anew for each ray inside the thread; the volumes and
        // the tree are the shared part. y goes from -1.5 to 1.485, so the rays cross different
        // sets of boxes.
        for (int k = 0; k < 200; ++k) {
            fixtures::TestIlluminator il;
            il.threadIndex = thread;
            VolumeRay::SegmentPool pool;
            VolumeRay ray(true, false, &il, t, &pool);
            const float y = -1.5f + 0.015f * float(k);
            ray.BuildSegments(list.data(), int(list.size()), Vector(-5, y, 0), Vector(120, -y, 0.2f), 0.0f);
            counts.push_back(ray.segmentCount);
        }
    };
    std::vector<int> expected;
    // Without a tree each volume is clipped directly, which gives the reference.
    run(0, nullptr, expected);
    EXPECT_GT(std::accumulate(expected.begin(), expected.end(), 0), 200);
    // Sized before the threads start, so the references handed to them stay valid.
    std::vector<std::vector<int>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(run, t, &tree, std::ref(got[size_t(t)]));
    for (std::thread& t : threads) t.join();
    for (const std::vector<int>& g : got) EXPECT_EQ(g, expected);
    // 4 threads of 200 rays with one tree query each; the reference run adds none.
    EXPECT_EQ(tree.collectCalls.load(), 800);
}

}  // namespace
