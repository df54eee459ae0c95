// The frame build on the worker pool: the same records, trees and fog on 1
// and 8 threads and at every run, bubble optimisation within float summation
// order, and trees queried from many threads at once.
#include "tools/fixtures/particles/particle_frame.h"
#include "tests/utils/parallel_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using CDLUtils::CdlKDTree;
using mainplugin::ScriptedParticleGroup;
using particle_test::TestParticleShader;
using KUtils::Vector;

namespace {

// ThreadSanitizer runs the same frame on fewer particles.
#if defined(__SANITIZE_THREAD__)
const int kFrameParticles = 10000;
#else
const int kFrameParticles = 100000;
#endif

// Builds the same frame with different thread counts and compares the flattened results, then
// queries one finished tree from several threads. settle() gives each shader the same settings
// apart from mode and threads, and build() runs a frame and copies the numbers out. Modes 0 to 2
// yield the sphere tree, mode 3 the point tree and mode 4 the fog values. Exact equality is asked
// for except for optimised radii, whose sums depend on the order of addition.
class FrameMtTest : public parallel_test::PoolTest {
protected:
    struct Result {
        std::vector<float> records, tree, fog;
        int count = 0;
    };

    static void settle(TestParticleShader& s, int mode, int threads) {
        s.mode = mode;
        s.frame.threads = threads;
        // The fraction makes the hash decide on a second child, so multiplication takes part in
        // the comparison too.
        s.frame.countMultiplier = 2.5f;
        s.frame.fogVoxelSize = 1.0f;
        s.frame.intake.extraChannel = true;
        s.frame.intake.sizeVariation = 0.3f;
        s.frame.intake.radiusVariation = 0.2f;
        s.frame.intake.motionLimit = 4;
        s.frame.intake.motionStep = 0.25f;
        s.settings.motionBlur = true;
        s.settings.motionBlurDuration = 0.5f;
        s.settings.velocityScale = 1.0f;
        s.sphereTree.firstHitFlag = mode == 0;
    }

    Result build(ScriptedParticleGroup& g, int mode, int threads, bool optimize) {
        Result r;
        // A new shader per build keeps an earlier frame's state out of the comparison.
        auto s = std::make_unique<TestParticleShader>();
        settle(*s, mode, threads);
        s->frame.optimize = optimize;
        EXPECT_TRUE(s->buildFrame({&g}));
        r.records = particle_test::recordNumbers(*s);
        r.count = s->getParticleCount();
        if (mode <= 2) r.tree = particle_test::treeNumbers(s->sphereTree);
        if (mode == 3) r.tree = particle_test::treeNumbers(s->pointTree);
        if (mode == 4) {
            const float* v = s->fogGrid.denseValues();
            // The values are copied because the shader, and the grid with it, is gone when build()
            // returns.
            r.fog.assign(v, v + s->fogGrid.data->values.count);
        }
        return r;
    }

};

TEST_F(FrameMtTest, RecordsAndTreesDoNotDependOnThreads) {
    ScriptedParticleGroup g;
    ScriptedParticleGroup::fillCloud(g, kFrameParticles, 29, -50, 50, 0.1f, 0.8f, 2.0f);
    for (int mode = 0; mode <= 4; ++mode) {
        const Result one = build(g, mode, 1, false);
        const Result eight = build(g, mode, 8, false);
        // A second run on 8 threads can show a result that depends on scheduling, even if the
        // first happened to match the single thread.
        const Result again = build(g, mode, 8, false);
        if (mode <= 3) {
            // At 2.5 each source has at least one child, which gives 2n; going above that takes
            // some second children. Mode 4 is left out because it makes no records.
            EXPECT_GT(one.count, 2 * kFrameParticles) << mode;
        }
        EXPECT_TRUE(one.records == eight.records) << "mode " << mode;
        EXPECT_TRUE(eight.records == again.records) << "mode " << mode;
        // Mode 4 has no tree and compares two empty lists here, as the other modes do for fog.
        EXPECT_TRUE(one.tree == eight.tree) << "mode " << mode;
        EXPECT_TRUE(eight.tree == again.tree) << "mode " << mode;
        EXPECT_TRUE(one.fog == eight.fog) << "mode " << mode;
        if (mode == 4) {
            EXPECT_GT(one.fog.size(), 1000u);
        }
    }
}

// Each bubble's shrink sums add its pairs in the order the threads meet
// them, so radii agree to float rounding (within 1e-6 + 1e-5 relative, for
// radii of up to a few units); which bubbles are
// removed, and every centre, agree exactly.
TEST_F(FrameMtTest, BubbleOptimisationUpToSummationOrder) {
    ScriptedParticleGroup g;
    ScriptedParticleGroup::fillCloud(g, kFrameParticles / 3, 31, 0, 20, 0.2f, 1.2f, 0);
    for (int mode : {0, 2}) {
        const Result one = build(g, mode, 1, true);
        const Result eight = build(g, mode, 8, true);
        ASSERT_EQ(one.count, eight.count);
        ASSERT_EQ(one.records.size(), eight.records.size());
        // Integer arithmetic from left to right: 100000 / 3 = 33333, times 5 is 166665, halved is
        // 83332. That is about the count expected from multiplication alone, so a lower one means
        // that bubbles were removed.
        EXPECT_LT(one.count, kFrameParticles / 3 * 5 / 2) << "some bubbles were removed";
        // Walks the sphere block at the front of the records. Offsets 0 to 2 are the centre, 3 and
        // 4 the radius and its square; 5 and 6 are not compared.
        for (size_t i = 0; i + 7 <= size_t(one.count) * 7; i += 7) {
            for (int k = 0; k < 3; ++k) ASSERT_EQ(one.records[i + k], eight.records[i + k]);
            for (int k = 3; k < 5; ++k)
                ASSERT_NEAR(one.records[i + k], eight.records[i + k], 1e-6f + 1e-5f * std::fabs(one.records[i + k]));
        }
    }
}

TEST_F(FrameMtTest, TreesAnswerManyThreadsAtOnce) {
    auto s = std::make_unique<TestParticleShader>();
    ScriptedParticleGroup g;
    ScriptedParticleGroup::fillCloud(g, 20000, 37, -10, 10, 0.05f, 0.2f, 1.0f);
    settle(*s, 1, 8);
    // Overrides the 2.5 from settle(), so the 20000 particles go straight into records.
    s->frame.countMultiplier = 1.0f;
    ASSERT_TRUE(s->buildFrame({&g}));
    std::vector<Vector> origins, directions;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int k = 0; k < 2000; ++k) {
        // Origins reach 11 while the cloud ends at 10, so some rays start outside it. The fixed
        // seed repeats the same rays in each run.
        origins.push_back(Vector(11 * u(rng), 11 * u(rng), 11 * u(rng)));
        directions.push_back(Vector(u(rng), u(rng), u(rng)));
    }
    // The ray is local to the call, so threads share just the tree and the input lists. Returning
    // tmax as well compares the hit distance, not merely the object hit.
    auto trace = [&](int k) {
        CdlKDTree::KDRay ray;
        ray.set(origins[size_t(k)], directions[size_t(k)], 0.0f, 50.0f);
        const int hit = s->sphereTree.firstHit(ray, nullptr, float(k % 7) / 7.0f, nullptr);
        return std::make_pair(hit, ray.tmax);
    };
    std::vector<std::pair<int, float>> expect;
    // The reference answers are finished on one thread before the workers start, which then only
    // read them.
    for (int k = 0; k < 2000; ++k) expect.push_back(trace(k));
    std::vector<std::thread> workers;
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&, t] {
            // Worker t takes rays t, t + 8, t + 16 and so on: 250 each, with no ray traced twice.
            // Each worker writes its own counter, so no lock is needed.
            for (int k = t; k < 2000; k += 8)
                if (trace(k) != expect[size_t(k)]) ++mismatches[size_t(t)];
        });
    // The counters may be read only after all the workers have ended.
    for (auto& w : workers) w.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
