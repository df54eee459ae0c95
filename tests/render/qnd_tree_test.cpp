// The instance tree: queries against brute force in every build mode, the
// hit caps and windows, the build structure, the dump, the generators, and
// the failure roads.
#include "kelto_render_max/render/qnd_tree.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/render/qnd_tree_scenes.h"
#include "tests/support/alloc_check.h"
#include "tools/fixtures/procedural_grids.h"
#include "tests/support/render_image.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace qnd_test;
using mainplugin::InstanceTree;
using mainplugin::InstanceTreeSettings;

// A primitive that only has a box (for the structure of builds).
class PlainBox : public QNDTreePrimitive {
public:
    // The box is kept as given, with no check or padding, so the box tests below can compare tree
    // bounds with exactly the numbers they put in.
    explicit PlainBox(const Box& b) : box(b) {}
    // Reports no hit whatever the ray, so these primitives suit tests of the build but not of what
    // a query returns.
    int intersect(QNDTreeRay&) override { return 0; }
    void getBBox(Box& out) const override { out = box; }
    Box box;
};

// Gives an axis-aligned cube from its lowest corner and edge length: lo (3, 3, 3) with side 1
// spans 3 to 4 on each axis.
Box cube(const Vector& lo, float side) {
    Box b;
    b.pmin = lo;
    b.pmax = lo + Vector(side, side, side);
    return b;
}

// Passes the current primitiveCount as the last argument, so successive boxes are numbered 0, 1, 2
// and so on, and null for the generator. ASSERT_TRUE inside a void helper returns from the helper
// alone: a refused box marks the test as failed, but the calling loop carries on.
void addPlain(InstanceTree& tree, const Box& b) {
    ASSERT_TRUE(tree.addPrimitive(-1, new PlainBox(b), nullptr, tree.primitiveCount));
}

// The brute-force answers are worked out once per scene and then compared with three kinds of
// query in four build modes. The seeds come from the box count, so a failing scene can be made
// again from the count in the trace.
TEST(InstanceTreeQueries, RandomScenesAgreeWithBruteForceInEveryMode) {
    for (int count : {1, 2, 9, 100, 1000, 10000}) {
        Scene scene = Scene::random(count, uint32_t(count) * 7u + 1u);
        test_support::BruteForceTree brute(1 << 30);
        for (VolumeShader* v : scene.list) brute.add(v);
        // Larger scenes get half the rays, because the brute-force side costs time in proportion
        // to rays times boxes.
        const std::vector<Ray> rays = randomRays(scene, count >= 1000 ? 150 : 300, uint32_t(count));
        std::vector<std::vector<Crossing>> want;
        size_t total = 0;
        for (const Ray& r : rays) {
            want.push_back(bruteForce(brute, r));
            total += want.back().size();
        }
        // Guards against agreement about nothing: if almost all rays missed, a tree that returns
        // no hits would pass the comparisons below. With 300 rays over 100 boxes, more than 150
        // crossings are required. Smaller scenes are left out, as few boxes may be missed by
        // nearly every ray.
        if (count >= 100) {
            EXPECT_GT(total, rays.size() / 2) << count;
        }
        for (int mode : {0, 1, 2, 3}) {
            SCOPED_TRACE(::testing::Message() << count << " boxes, mode " << mode);
            // The second argument is true for modes 1 and 3, so both ways of allocating storage
            // are covered without doubling the number of runs.
            InstanceTree tree(wideSettings(mode, mode % 2 == 1));
            scene.fill(tree);
            for (size_t i = 0; i < rays.size(); ++i) {
                const Ray& r = rays[i];
                // Starting from -1 shows up a query that returns a list but forgets to write the
                // count. It is set again before marchHits so that the count from collectHits can't
                // stand in for it.
                int n = -1;
                // The thread index runs through 0 to 15 and starts over, so each slot answers many
                // rays in turn. Anything a query left behind in its slot would spoil a later ray's
                // result.
                VolumeHitRecord* hits = tree.collectHits(n, r.origin, r.direction, r.tmin, r.tmax, int(i % 16));
                ASSERT_NE(hits, nullptr);
                ASSERT_TRUE(sameCrossings(crossings(hits, n), want[i])) << "collect, ray " << i;
                n = -1;
                hits = tree.marchHits(n, r.origin, r.direction, r.tmin, r.tmax, int(i % 16));
                ASSERT_NE(hits, nullptr);
                ASSERT_TRUE(sameCrossings(crossings(hits, n), want[i])) << "march, ray " << i;
                // anyHit gives no list, so it can only be held to whether brute force found at
                // least one crossing.
                EXPECT_EQ(tree.anyHit(r.origin, r.direction, r.tmin, r.tmax, int(i % 16)) != 0, !want[i].empty())
                    << "any, ray " << i;
            }
            EXPECT_FALSE(tree.failure);
            EXPECT_EQ(tree.recordCount, count);
        }
    }
}

// Works out each hit's grid-space ray again from the volume's own transform at time 0 and compares
// it with the one the query returned. Plain EXPECT_EQ on floats asks for the same bits of
// rounding, so reordering the arithmetic on either side can break it.
TEST(InstanceTreeQueries, GridRaysAreThoseOfDirectClipping) {
    Scene scene = Scene::random(200, 3);
    InstanceTree tree(wideSettings(0));
    scene.fill(tree);
    const std::vector<Ray> rays = randomRays(scene, 50, 8);
    for (const Ray& r : rays) {
        int n = 0;
        VolumeHitRecord* hits = tree.collectHits(n, r.origin, r.direction, r.tmin, r.tmax, 0);
        ASSERT_NE(hits, nullptr);
        for (int i = 0; i < n; ++i) {
            KUtils::Transform w;
            hits[i].volume->getWorldToGridAtTime(0.0f, w);
            // The direction is transformed but not normalised again. Distances along the ray
            // therefore mean the same in world and grid space, which is what lets entry and exit
            // be compared with the world-space tmin and tmax further down.
            const Vector o = volume_math::applyPoint(w, r.origin), d = volume_math::applyVector(w, r.direction);
            for (int a = 0; a < 3; ++a) {
                EXPECT_EQ(hits[i].ray.origin[a], o[a]);
                EXPECT_EQ(hits[i].ray.direction[a], d[a]);
                // Bit a of negMask must be set exactly when the inverse direction on axis a is
                // below zero. A direction of (-1, 2, -3), for example, needs bits 0 and 2, a mask
                // of 5.
                EXPECT_EQ(hits[i].ray.invDirection[a] < 0, ((hits[i].ray.negMask >> a) & 1) != 0);
            }
            // The downcast relies on the tree holding nothing but volume instances here. A
            // PlainBox among them would make it undefined behaviour.
            const VolumeShaderWrappingBox* box = static_cast<const VolumeShaderWrappingBox*>(hits[i].box);
            EXPECT_EQ(box->volume, hits[i].volume);
            EXPECT_GE(hits[i].ray.entry, r.tmin);
            EXPECT_LE(hits[i].ray.exit, r.tmax);
        }
    }
}

// A depth limit may change the shape of the tree but not its answers, so each limit is compared
// with brute force first and its shape is looked at afterwards.
TEST(InstanceTreeQueries, DepthLimitsStillAgree) {
    Scene scene = Scene::random(500, 77);
    test_support::BruteForceTree brute(1 << 30);
    for (VolumeShader* v : scene.list) brute.add(v);
    const std::vector<Ray> rays = randomRays(scene, 100, 5);
    for (int mode : {0, 2, 3}) {
        for (int limit : {1, 3, 0}) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << ", limit " << limit);
            InstanceTreeSettings s = wideSettings(mode);
            // Has to be set before the tree is constructed from s. The value 0 stands for no
            // limit, as the last branch below shows by expecting a depth beyond 3.
            s.depthLimit = limit;
            InstanceTree tree(s);
            scene.fill(tree);
            for (const Ray& r : rays) {
                int n = 0;
                VolumeHitRecord* hits = tree.collectHits(n, r.origin, r.direction, r.tmin, r.tmax, 0);
                ASSERT_NE(hits, nullptr);
                ASSERT_TRUE(sameCrossings(crossings(hits, n), bruteForce(brute, r)));
            }
            // Depth counts the root as level 1, so a limit of 1 leaves no room for a split: all
            // 500 records end up in a single leaf and no node is allocated.
            if (limit == 1) {
                EXPECT_EQ(tree.root, qndLeafWord(0, 500));
                EXPECT_EQ(tree.nodeBlocks.count, 0u);
            } else if (limit == 3) {
                EXPECT_LE(tree.maxDepth, 3);
            } else {
                EXPECT_GT(tree.maxDepth, 3);
            }
        }
    }
}

// An empty scene is a valid answer and not a failure: the list pointer is non-null and the count
// is 0, while null is kept for refused or failed queries. The build still counts as done, with
// root 0, which is neither a leaf word nor a node address.
TEST(InstanceTreeQueries, EmptyTreeAnswersNoHits) {
    for (bool allocateAll : {false, true}) {
        InstanceTree tree(wideSettings(0, allocateAll));
        int n = -1;
        VolumeHitRecord* hits = tree.collectHits(n, Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 100.0f, 3);
        EXPECT_NE(hits, nullptr);
        EXPECT_EQ(n, 0);
        n = -1;
        hits = tree.marchHits(n, Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 100.0f, 3);
        EXPECT_NE(hits, nullptr);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(tree.anyHit(Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 100.0f, 3), 0);
        EXPECT_TRUE(tree.isBuilt());
        EXPECT_FALSE(tree.failure);
        EXPECT_EQ(tree.maxHits, 0);
        EXPECT_EQ(tree.hitCapacity, 0);
        EXPECT_EQ(tree.root, 0u);
    }
}

// With threadCount 4 the valid indices are 0 to 3. A bad index makes the list queries return null
// but must not set failure, since that would shut out the callers with good indices too.
TEST(InstanceTreeQueries, BadThreadIndicesAreRefused) {
    Scene scene = Scene::random(50, 4);
    InstanceTreeSettings s = wideSettings(0);
    s.threadCount = 4;
    InstanceTree tree(s);
    scene.fill(tree);
    int n = 0;
    for (int t : {-1, 4, 1000}) {
        EXPECT_EQ(tree.collectHits(n, Vector(-5, 5, 5), Vector(1, 0, 0), 0.0f, 100.0f, t), nullptr) << t;
        EXPECT_EQ(tree.marchHits(n, Vector(-5, 5, 5), Vector(1, 0, 0), 0.0f, 100.0f, t), nullptr) << t;
    }
    EXPECT_FALSE(tree.failure);
    // Index 3 is the last valid one, and it still works after the refusals above.
    EXPECT_NE(tree.collectHits(n, Vector(-5, 5, 5), Vector(1, 0, 0), 0.0f, 100.0f, 3), nullptr);
    // Fewer stack slots than threads: the threads without one get nothing,
    // and the tree has not failed.
    InstanceTree fewer(s);
    // Shrinks the stack slots to two while threadCount stays at 4, so indices 2 and 3 pass the
    // thread limit but find no stack. Index 1, checked last, still has one and gets its answer.
    fewer.threadStacks.setSize(2);
    scene.fill(fewer);
    EXPECT_EQ(fewer.collectHits(n, Vector(-5, 5, 5), Vector(1, 0, 0), 0.0f, 100.0f, 3), nullptr);
    EXPECT_EQ(fewer.marchHits(n, Vector(-5, 5, 5), Vector(1, 0, 0), 0.0f, 100.0f, 2), nullptr);
    // anyHit returns a number and has no null to give, so a thread without a stack gets the same 0
    // as a miss.
    EXPECT_EQ(fewer.anyHit(Vector(-5, 5, 5), Vector(1, 0, 0), 0.0f, 100.0f, 2), 0);
    EXPECT_NE(fewer.marchHits(n, Vector(-5, 5, 5), Vector(1, 0, 0), 0.0f, 100.0f, 1), nullptr);
    EXPECT_FALSE(fewer.failure);
    // anyHit takes a negative index as 0.
    const Ray through{Vector(-5, 0, 0), Vector(1, 0, 0), 0.0f, 1e4f};
    // Starts one unit below the lowest corner of box 0 on each axis and runs along the diagonal,
    // so it heads for that corner. 0.57735 is about 1 / sqrt(3), which makes the direction unit
    // length. The answer on thread 0 is the reference for index -3.
    const int expected = tree.anyHit(scene.worldBoxes[0].pmin - Vector(1, 1, 1), Vector(1, 1, 1) * 0.57735f, 0.0f,
                                     1e4f, 0);
    EXPECT_EQ(tree.anyHit(scene.worldBoxes[0].pmin - Vector(1, 1, 1), Vector(1, 1, 1) * 0.57735f, 0.0f, 1e4f, -3),
              expected);
    // Only negative indices are brought back to 0. One past the end gets no answer at all, even
    // though 0 here looks like a miss.
    EXPECT_EQ(tree.anyHit(through.origin, through.direction, 0.0f, 1e4f, 4), 0);
}

// maxHits and hitCapacity from the transparency levels, the step count and
// the primitive count; bitWords from the primitive count.
struct HitsCase {
    // Goes into the settings as maxTranspLevels. Divided by the step count, it gives the first
    // estimate of maxHits.
    int levels;
    // Written straight into maxStepCount. Values below 1 count as 1, which keeps the division away
    // from zero and from negative results.
    int steps;
    int primitives;
    int maxHits;
    // One more than the primitive count, unless an upper cap is lower, as in the row with 100000
    // primitives.
    int capacity;
    // Matches primitives / 64 + 1 in whole numbers: 63 gives 1 and 64 already gives 2.
    int bitWords;
};

TEST(InstanceTreeBuild, HitCountsAndBitWords) {
    // maxHits is levels / steps, raised to at least 128, then lowered to at most 8192 and last to
    // the primitive count. The order matters: 200 / 4 = 50 over 40 primitives goes to 128 and then
    // down to 40. The last row, 768 / 3 = 256, lies inside the limits and passes unchanged.
    const HitsCase cases[] = {
        {200, 4, 1000, 128, 1001, 16},        // 50 is raised to 128
        {1000000, 1, 100000, 8192, 16384, 1563},  // lowered to 8192, capacity capped
        {200, 4, 40, 40, 41, 1},                 // lowered to the primitive count
        {100, 0, 10, 10, 11, 1},                 // no steps: counted as one
        {100, -5, 200, 128, 201, 4},
        {5000, 2, 63, 63, 64, 1},
        {5000, 2, 64, 64, 65, 2},
        {1 << 20, 32, 10000, 8192, 10001, 157},  // 32768 lowered to 8192
        {256 * 3, 3, 5000, 256, 5001, 79},
    };
    for (const HitsCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.levels << "/" << c.steps << " over " << c.primitives);
        InstanceTreeSettings s;
        s.maxTranspLevels = c.levels;
        InstanceTree tree(s);
        // Lays the cubes out 100 to a row, one unit apart and half a unit wide, so none overlap
        // and no two centres coincide. The build is then free to split them.
        for (int i = 0; i < c.primitives; ++i) addPlain(tree, cube(Vector(float(i % 100), float(i / 100), 0), 0.5f));
        // PlainBox brings no step size of its own, so the count is set by hand. It must be in
        // place before ensureBuilt, which turns it into maxHits.
        tree.maxStepCount = c.steps;
        ASSERT_TRUE(tree.ensureBuilt());
        EXPECT_EQ(tree.maxHits, c.maxHits);
        EXPECT_EQ(tree.hitCapacity, c.capacity);
        EXPECT_EQ(tree.bitWords, c.bitWords);
    }
}

// The step count of a volume is its grid diagonal divided by its step, cut to a whole number, and
// the tree keeps the largest seen so far. Additions can therefore raise maxStepCount but not lower
// it.
TEST(InstanceTreeBuild, StepCountFollowsTheFinestVolume) {
    InstanceTree tree;
    Scene scene;
    // The diagonal of a 10 x 10 x 10 grid is sqrt(300), about 17.32.
    const int n[3] = {10, 10, 10};
    const Transform id = fixtures::identityTransform();
    scene.add(id, n, 0.5f);  // trunc(17.32 / 0.5) = 34
    ASSERT_TRUE(tree.addVolumeInstance(scene.list[0], scene.worldBoxes[0]));
    EXPECT_EQ(tree.maxStepCount, 34);
    scene.add(id, n, 2.0f);  // coarser: 8
    ASSERT_TRUE(tree.addVolumeInstance(scene.list[1], scene.worldBoxes[1]));
    EXPECT_EQ(tree.maxStepCount, 34);
    // Chosen for a whole-number diagonal: sqrt(40 * 40 + 30 * 30) = 50, and 50 / 0.5 = 100.
    const int big[3] = {40, 30, 0};
    scene.add(id, big, 0.5f);  // larger grid: 100
    ASSERT_TRUE(tree.addVolumeInstance(scene.list[2], scene.worldBoxes[2]));
    EXPECT_EQ(tree.maxStepCount, 100);
    // Dividing by a step of 0 has no usable result, so the count goes to the largest int instead.
    scene.add(id, n, 0.0f);  // no step: the most there can be
    ASSERT_TRUE(tree.addVolumeInstance(scene.list[3], scene.worldBoxes[3]));
    EXPECT_EQ(tree.maxStepCount, 2147483647);
    EXPECT_EQ(tree.primitiveCount, 4u);
    EXPECT_FALSE(tree.addVolumeInstance(nullptr, scene.worldBoxes[0]));
    // A single bad component is enough to refuse the whole box. NaN needs its own case, because
    // every ordered comparison with it is false and a simple range check can let it through.
    Box damaged = scene.worldBoxes[0];
    damaged.pmax.y = std::nanf("");
    EXPECT_FALSE(tree.addVolumeInstance(scene.list[0], damaged));
    damaged.pmax.y = INFINITY;
    EXPECT_FALSE(tree.addVolumeInstance(scene.list[0], damaged));
    ASSERT_TRUE(tree.ensureBuilt());
    // Also shows that the three refused additions left nothing behind: had they been counted, the
    // limit would be 7 and not 4.
    EXPECT_EQ(tree.maxHits, 4);  // levels / huge steps: raised to 128, then 4 primitives
}

// Leaves: which small ranges stay together in the binned build.
struct LeafCase {
    const char* name;
    std::vector<Box> boxes;
    // Whether all the boxes must end up in one leaf at the root; false means at least one split.
    bool leaf;
};

TEST(InstanceTreeBuild, SmallRangesAndTheLeafTest) {
    // The half areas (xy + yz + zx) behind the cases: three boxes of side 10 sum to 900 against
    // 320 for their union, five of side 4 to 240 against 51.2, and the five far-apart ones to only
    // 15 against 163. The pair has 600 against 310 and is split all the same, so the area alone
    // does not decide.
    const LeafCase cases[] = {
        // Three large overlapping boxes: the summed half area is at least the
        // range's (l = 1, 3 < 4).
        {"three overlapping", {cube(Vector(0, 0, 0), 10), cube(Vector(0.5f, 0, 0), 10), cube(Vector(1, 0, 0), 10)}, true},
        // Two records never stay together.
        {"two overlapping", {cube(Vector(0, 0, 0), 10), cube(Vector(0.5f, 0, 0), 10)}, false},
        // Five small far-apart boxes: l = 0, 5 < 4 fails.
        {"five apart",
         {cube(Vector(0, 0, 0), 1), cube(Vector(20, 0, 0), 1), cube(Vector(40, 0, 0), 1), cube(Vector(60, 0, 0), 1),
          cube(Vector(80, 0, 0), 1)},
         false},
        // Five boxes of about the range's size: l = 1, 5 < 6.
        {"five overlapping",
         {cube(Vector(0, 0, 0), 4), cube(Vector(0.1f, 0, 0), 4), cube(Vector(0.2f, 0, 0), 4),
          cube(Vector(0.3f, 0, 0), 4), cube(Vector(0.4f, 0, 0), 4)},
         true},
        {"one", {cube(Vector(3, 3, 3), 1)}, true},
    };
    for (const LeafCase& c : cases) {
        SCOPED_TRACE(c.name);
        InstanceTree tree(wideSettings(0));
        for (const Box& b : c.boxes) addPlain(tree, b);
        ASSERT_TRUE(tree.ensureBuilt());
        // The comparison covers the record count too: a root leaf that lost or repeated a box
        // would not equal the word for the full range.
        EXPECT_EQ(tree.root == qndLeafWord(0, uint32_t(c.boxes.size())), c.leaf);
        EXPECT_EQ(tree.nodeBlocks.count == 0, c.leaf);
    }
}

// All 40 boxes are nested around the origin, so their centres are the same point and no plane can
// put some on one side and some on the other. Each mode has to notice this and stop with one leaf;
// a build that kept trying to split would make no progress.
TEST(InstanceTreeBuild, CoincidingCentroidsMakeOneLeafInEveryMode) {
    for (int mode : {0, 1, 2, 3}) {
        InstanceTree tree(wideSettings(mode));
        for (int i = 0; i < 40; ++i) {
            const float h = 1.0f + float(i);
            Box b;
            b.pmin = Vector(-h, -h, -h);
            b.pmax = Vector(h, h, h);
            addPlain(tree, b);
        }
        ASSERT_TRUE(tree.ensureBuilt());
        EXPECT_EQ(tree.root, qndLeafWord(0, 40)) << mode;
        EXPECT_EQ(tree.nodeBlocks.count, 0u) << mode;
        EXPECT_EQ(tree.maxDepth, 1) << mode;
    }
}

// An unknown mode behaves like an empty tree for the caller: a non-null list, no hits and no
// failure reported through the pointer. The records are still filled in, as recordCount shows;
// just the nodes are missing.
TEST(InstanceTreeBuild, UnknownModeBuildsNothing) {
    Scene scene = Scene::random(30, 5);
    InstanceTree tree(wideSettings(4));
    scene.fill(tree);
    int n = -1;
    VolumeHitRecord* hits = tree.collectHits(n, Vector(0, 0, 0), Vector(0.6f, 0.64f, 0.48f), 0.0f, 1e3f, 0);
    EXPECT_NE(hits, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(tree.root, 0u);
    EXPECT_EQ(tree.nodeBlocks.count, 0u);
    EXPECT_EQ(tree.recordCount, 30);
}

// The union of the boxes of records [first, first + count).
Box recordUnion(const QNDTreeKelto& tree, uint64_t word) {
    // Starts as an inverted box, so the first record replaces all six bounds through min and max.
    // The word passed in must be neither 0 nor an empty leaf: 0 would be followed as a null node,
    // and an empty leaf would return the inverted box.
    Box b;
    b.pmin = Vector(1e30f, 1e30f, 1e30f);
    b.pmax = Vector(-1e30f, -1e30f, -1e30f);
    // An explicit stack takes the place of recursion. The order of the visits has no effect, since
    // a union is the same in any order.
    std::vector<uint64_t> todo = {word};
    while (!todo.empty()) {
        const uint64_t w = todo.back();
        todo.pop_back();
        // Bit 0 marks a leaf, the next 31 bits hold the first record and the upper 32 the count.
        // The mask is needed because the shifted word still carries the lowest bit of the count in
        // bit 31: first 5 with count 3 gives 0x80000005 before the mask and 5 after it.
        if (w & 1) {
            const uint32_t first = uint32_t(w >> 1) & 0x7fffffffu, n = uint32_t(w >> 32);
            for (uint32_t i = first; i < first + n; ++i)
                for (int a = 0; a < 3; ++a) {
                    // A record stores its box as six floats, the three minima first and then the
                    // three maxima.
                    b.pmin[a] = std::min(b.pmin[a], tree.records[i].box[a]);
                    b.pmax[a] = std::max(b.pmax[a], tree.records[i].box[3 + a]);
                }
        } else {
            // With bit 0 clear the whole word is the address of a node. That works because nodes
            // are aligned, which keeps the lowest bit of their addresses at 0.
            const QNDTreeNode* node = reinterpret_cast<const QNDTreeNode*>(w);
            todo.push_back(node->child[0]);
            todo.push_back(node->child[1]);
        }
    }
    return b;
}

// Compares each stored child box with the union of the records below it, computed afresh. In modes
// 0 and 3 the box must be wider by 1e-4 on every side; in mode 2 it must match without any margin.
TEST(InstanceTreeBuild, ChildBoxesGrowInBinnedAndMedianBuildsOnly) {
    Scene scene = Scene::random(300, 12);
    for (int mode : {0, 2, 3}) {
        SCOPED_TRACE(mode);
        InstanceTree tree(wideSettings(mode));
        scene.fill(tree);
        ASSERT_TRUE(tree.ensureBuilt());
        // The walk casts the root to a node pointer, which is meaningless for a leaf word, so the
        // test stops here if no split took place.
        ASSERT_FALSE(tree.root & 1);
        // Every node, every child.
        std::vector<const QNDTreeNode*> nodes = {reinterpret_cast<const QNDTreeNode*>(tree.root)};
        size_t seen = 0;
        while (!nodes.empty()) {
            const QNDTreeNode* node = nodes.back();
            nodes.pop_back();
            ++seen;
            for (int c = 0; c < 2; ++c) {
                // Excludes 0, no child at all, and 1, a leaf with no records. recordUnion can
                // handle neither.
                ASSERT_GT(node->child[c], 1u);
                const Box u = recordUnion(tree, node->child[c]);
                const float grow = mode == 2 ? 0.0f : 1e-4f;
                for (int a = 0; a < 3; ++a) {
                    // Compares within a few units in the last place, because adding or subtracting
                    // the margin rounds.
                    EXPECT_FLOAT_EQ(node->box[c][a], u.pmin[a] - grow);
                    EXPECT_FLOAT_EQ(node->box[c][3 + a], u.pmax[a] + grow);
                }
                if (!(node->child[c] & 1)) nodes.push_back(reinterpret_cast<const QNDTreeNode*>(node->child[c]));
            }
        }
        // Every allocated node is reached once from the root, so none is left orphaned and none
        // hangs below two parents.
        EXPECT_EQ(seen, tree.nodeBlocks.count);
        // Nodes sit on cache lines.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(tree.nodeBlocks.first->items) % 64, 0u);
    }
}

TEST(InstanceTreeBuild, GeneratorRecordsAreSortedByGenerator) {
    InstanceTree tree(wideSettings(0));
    QNDTreeGenerator others[3];
    for (int i = 0; i < 30; ++i) {
        // Every fourth primitive has no generator, which leaves out 7 of 30 (3, 7, up to 27) and
        // explains the 23 expected below. The others take the three generators in turn, so the
        // input order is unsorted and the build has real sorting to do.
        QNDTreeGenerator* g = i % 4 == 3 ? nullptr : &others[(i * 7) % 3];
        ASSERT_TRUE(tree.addPrimitive(-1, new PlainBox(cube(Vector(float(i), 0, 0), 0.5f)), g, tree.primitiveCount));
    }
    ASSERT_TRUE(tree.ensureBuilt());
    ASSERT_EQ(tree.generatorRecords.count, 23);
    for (int i = 1; i < tree.generatorRecords.count; ++i)
        EXPECT_LE(uintptr_t(tree.generatorRecords.data[i - 1]->generator),
                  uintptr_t(tree.generatorRecords.data[i]->generator));
}

// More crossings than maxHits: collectHits keeps the nearest.
TEST(InstanceTreeHits, CollectKeepsTheNearestOverTheCap) {
    // 300 unit cubes along x, a ray through all of them; 128 hits at most.
    Scene scene;
    // Cube i spans 1.5 * i to 1.5 * i + 1 in x, with a gap of half a unit after it. From x = -1
    // the ray enters it at a distance of 1.5 * i + 1.
    for (int i = 0; i < 300; ++i) {
        Transform g = fixtures::identityTransform();
        g.offs = Vector(1.5f * float(i), 0, 0);
        const int n[3] = {1, 1, 1};
        scene.add(g, n);
    }
    for (int mode : {0, 2, 3}) {
        InstanceTreeSettings s = wideSettings(mode);
        // 100 levels lie below the floor of 128 whatever the step count, so maxHits is 128 here.
        s.maxTranspLevels = 100;
        InstanceTree tree(s);
        scene.fill(tree);
        int n = 0;
        VolumeHitRecord* hits = tree.collectHits(n, Vector(-1, 0.5f, 0.5f), Vector(1, 0, 0), 0.0f, 1e3f, 0);
        ASSERT_NE(hits, nullptr);
        ASSERT_EQ(tree.maxHits, 128);
        ASSERT_EQ(n, 128) << mode;
        std::set<const void*> volumes;
        for (int i = 0; i < n; ++i) {
            volumes.insert(hits[i].volume);
            // The limit of 192 separates the last cube wanted from the next one: cube 127 is
            // entered at 191.5 and cube 128 at 193.
            EXPECT_LT(hits[i].ray.entry, 1.5f * 128.0f);  // the nearest 128 cubes
        }
        EXPECT_EQ(volumes.size(), 128u);
        // Fewer crossings: all of them.
        hits = tree.collectHits(n, Vector(-1, 0.5f, 0.5f), Vector(1, 0, 0), 0.0f, 1.5f * 10.0f, 0);
        ASSERT_NE(hits, nullptr);
        EXPECT_EQ(n, 10);
        // A windowed query over the cap reports 128 as well, each once.
        hits = tree.marchHits(n, Vector(-1, 0.5f, 0.5f), Vector(1, 0, 0), 0.0f, 1e3f, 1);
        ASSERT_NE(hits, nullptr);
        ASSERT_EQ(n, 128);
        volumes.clear();
        // Counting distinct volumes catches a cube reported from two neighbouring windows, which
        // the plain count of 128 would hide.
        for (int i = 0; i < n; ++i) volumes.insert(hits[i].volume);
        EXPECT_EQ(volumes.size(), 128u);
    }
}

// A crossing needs some length inside the box. Rays that slide along a face or meet a single edge
// must give none, for otherwise shading would get spans with equal entry and exit.
TEST(InstanceTreeHits, TouchingABoxIsNoCrossing) {
    Scene scene;
    const int n[3] = {2, 2, 2};
    for (int i = 0; i < 12; ++i) {
        Transform g = fixtures::identityTransform();
        g.offs = Vector(3.0f * float(i), 0, 0);
        scene.add(g, n);
    }
    InstanceTree tree(wideSettings(0));
    scene.fill(tree);
    int count = -1;
    // Along the top faces (y = 2), and through the edge x = y = 0 of the
    // first box only.
    VolumeHitRecord* hits = tree.collectHits(count, Vector(-1, 2, 1), Vector(1, 0, 0), 0.0f, 100.0f, 0);
    ASSERT_NE(hits, nullptr);
    EXPECT_EQ(count, 0);
    // Going down at 45 degrees from (-1, 1), the ray meets x = 0 and y = 0 at the same moment and
    // is below the box from there on.
    hits = tree.collectHits(count, Vector(-1, 1, 1), Vector(0.70710678f, -0.70710678f, 0), 0.0f, 100.0f, 0);
    ASSERT_NE(hits, nullptr);
    EXPECT_EQ(count, 0);
    // Just inside: a crossing.
    hits = tree.collectHits(count, Vector(-1, 2.01f, 1), Vector(0.70710678f, -0.70710678f, 0), 0.0f, 100.0f, 0);
    ASSERT_NE(hits, nullptr);
    EXPECT_EQ(count, 1);
}

// 5,000 instances: random volumes, and stacks of instances of a few volumes
// over one point. Each crossed instance is reported once.
TEST(InstanceTreeHits, MarchReportsEachStackedInstanceOnce) {
    Scene scene = Scene::random(4000, 31);
    // Ten volumes stacked over the centre, each added 100 times.
    const Vector centre = Vector(1, 1, 1) * (scene.extent * 0.5f);
    std::vector<size_t> stacked;
    for (int k = 0; k < 10; ++k) {
        Transform g = fixtures::identityTransform();
        // The x scale differs for each k and the offset for each k % 3, so the ten boxes differ in
        // shape while all contain the centre: it lies 0.5 to 1.1 units from the low corner, and no
        // side is shorter than 2.
        g.m[0] = Vector(1 + 0.1f * float(k), 0, 0);
        g.offs = centre - Vector(1, 1, 1) * (0.5f + 0.3f * float(k % 3));
        const int n[3] = {2 + k % 2, 3, 2};
        scene.add(g, n);
        stacked.push_back(scene.list.size() - 1);
    }
    for (int mode : {0, 2, 3}) {
        SCOPED_TRACE(mode);
        InstanceTree tree(wideSettings(mode));
        scene.fill(tree);
        // fill has already added each volume once, so 99 more rounds make a hundred instances of
        // each stacked one: 4000 + 10 * 100 = 5000.
        for (int repeat = 1; repeat < 100; ++repeat)
            for (size_t i : stacked) ASSERT_TRUE(tree.addVolumeInstance(scene.list[i], scene.worldBoxes[i]));
        ASSERT_EQ(tree.primitiveCount, 5000u);
        test_support::BruteForceTree brute(1 << 30);
        for (VolumeShader* v : scene.list) brute.add(v);
        std::vector<Ray> rays = randomRays(scene, 40, 99);
        // Twenty directions around the centre, turning by 0.3 radians a step with the slope rising
        // from -1 to 0.9. Each ray starts one extent before the centre and runs for two, so the
        // stack sits at the middle of its window.
        for (int k = 0; k < 20; ++k) {
            // Through the stack.
            const Vector d = Vector(std::cos(0.3f * float(k)), std::sin(0.3f * float(k)), 0.1f * float(k - 10));
            const Vector u = d * (1.0f / volume_math::length(d));
            rays.push_back(Ray{centre - u * scene.extent, u, 0.0f, 2.0f * scene.extent});
        }
        for (size_t r = 0; r < rays.size(); ++r) {
            const Ray& ray = rays[r];
            int n = 0;
            VolumeHitRecord* hits = tree.marchHits(n, ray.origin, ray.direction, ray.tmin, ray.tmax, 0);
            ASSERT_NE(hits, nullptr);
            // Each instance once.
            std::set<const void*> boxes;
            // Counts by box and not by volume, since the stacked instances share their volume but
            // each has its own box.
            for (int i = 0; i < n; ++i) boxes.insert(hits[i].box);
            ASSERT_EQ(boxes.size(), size_t(n)) << r;
            // The volumes' crossings: stacked volumes a hundred times.
            std::vector<Crossing> want;
            // Brute force holds each volume once, so its crossing of a stacked volume is repeated
            // a hundred times to match the instances in the tree.
            for (const Crossing& c : bruteForce(brute, ray)) {
                const bool isStacked =
                    std::find_if(stacked.begin(), stacked.end(), [&](size_t i) { return scene.list[i] == c.volume; }) !=
                    stacked.end();
                for (int k = 0; k < (isStacked ? 100 : 1); ++k) want.push_back(c);
            }
            ASSERT_TRUE(sameCrossings(crossings(hits, n), want)) << r;
            // From index 40 on the rays are the ones aimed at the centre. They pass through all
            // ten stacked volumes, so at least 10 * 100 instances must come back.
            if (r >= 40) {
                EXPECT_GE(n, 1000) << r;
            }
        }
    }
}

// More instances over one point than the hit list holds: the windows shrink
// to their floor and the query ends with the nearest maxHits of that window.
TEST(InstanceTreeHits, OverfullWindowAtTheFloorEnds) {
    Scene scene;
    Transform g = fixtures::identityTransform();
    g.offs = Vector(10, 10, 10);
    const int n[3] = {2, 2, 2};
    scene.add(g, n);
    for (int mode : {0, 2}) {
        InstanceTreeSettings s = wideSettings(mode);
        s.maxTranspLevels = 100;  // maxHits 128, capacity 4096
        InstanceTree tree(s);
        // All 5000 instances begin at the same distance, so no narrowing of the window can bring
        // them under the capacity of 4096. A query that kept shrinking until everything fitted
        // would not end.
        for (int i = 0; i < 5000; ++i) ASSERT_TRUE(tree.addVolumeInstance(scene.list[0], scene.worldBoxes[0]));
        int count = 0;
        VolumeHitRecord* hits = tree.marchHits(count, Vector(0, 11, 11), Vector(1, 0, 0), 0.0f, 100.0f, 2);
        ASSERT_NE(hits, nullptr);
        EXPECT_EQ(tree.hitCapacity, 4096);
        ASSERT_EQ(count, 128);
        std::set<const void*> boxes;
        for (int i = 0; i < count; ++i) {
            boxes.insert(hits[i].box);
            // The box spans 10 to 12 in x and the ray starts at x = 0 with unit direction, so
            // entry and exit are those same numbers. They must be the full span of the instance
            // and not one cut to the shrunken window.
            EXPECT_NEAR(hits[i].ray.entry, 10.0f, 1e-4f);
            EXPECT_NEAR(hits[i].ray.exit, 12.0f, 1e-4f);
        }
        EXPECT_EQ(boxes.size(), 128u);
        hits = tree.collectHits(count, Vector(0, 11, 11), Vector(1, 0, 0), 0.0f, 100.0f, 2);
        ASSERT_NE(hits, nullptr);
        EXPECT_EQ(count, 128);
        // The bits are clear again: a second query finds the same.
        hits = tree.marchHits(count, Vector(0, 11, 11), Vector(1, 0, 0), 0.0f, 100.0f, 2);
        EXPECT_EQ(count, 128);
    }
}

// Three ways of finding nothing, each of which must still give a valid list with a count of 0.
TEST(InstanceTreeHits, RayMissingTheTreeAndZeroLengthWindows) {
    Scene scene = Scene::random(1200, 2);
    InstanceTree tree(wideSettings(0));
    scene.fill(tree);
    int n = -1;
    VolumeHitRecord* hits = tree.marchHits(n, Vector(-1000, -1000, -1000), Vector(-1, 0, 0), 0.0f, 100.0f, 0);
    ASSERT_NE(hits, nullptr);
    EXPECT_EQ(n, 0);
    // A ray that only touches the tree's bounds at its corner.
    const float* b = tree.rootBounds;
    // The ray reaches the lowest corner after about 1.41 units and from there stays in the plane z
    // = b[2], the lower face of the bounds, so it does not get inside them.
    hits = tree.marchHits(n, Vector(b[0] - 1, b[1] - 1, b[2]), Vector(0.70710678f, 0.70710678f, 0), 0.0f, 10.0f, 0);
    ASSERT_NE(hits, nullptr);
    EXPECT_EQ(n, 0);
    // Zero length.
    hits = tree.marchHits(n, Vector(1, 1, 1) * scene.extent * 0.5f, Vector(1, 0, 0), 5.0f, 5.0f, 0);
    ASSERT_NE(hits, nullptr);
    EXPECT_EQ(n, 0);
}

// Generators: readiness, preparation, the keep-prepared mark, holding and
// the any-hit stop.
TEST(InstanceTreeGenerators, PreparedAroundTheIntersectionAndMarked) {
    Scene scene = Scene::random(300, 6);
    InstanceTree tree(wideSettings(0));
    scene.fill(tree);
    // Makes each generator answer that it is not ready, so each one the query meets has to be
    // prepared first. The keepAnswer of 1 on the next line has it released again afterwards.
    tree.host.readyAnswer = 0;
    tree.host.keepAnswer = 1;
    const std::vector<Ray> rays = randomRays(scene, 30, 1);
    int n = 0;
    for (const Ray& r : rays) ASSERT_NE(tree.collectHits(n, r.origin, r.direction, r.tmin, r.tmax, 5), nullptr);
    const int asked = tree.host.readyCalls;
    EXPECT_GT(asked, 0);
    // Each question answered with not ready leads to one preparation and one release. The balance
    // on thread 5, the index used by the queries, must be back at 0.
    EXPECT_EQ(tree.host.prepares.load(), asked);
    EXPECT_EQ(tree.host.releases.load(), asked);
    EXPECT_EQ(tree.host.preparedNow[5].load(), 0);
    EXPECT_EQ(tree.host.badCalls.load(), 0);
    // Prepared generators now stay prepared: the records are marked.
    tree.host.keepAnswer = 0;
    for (const Ray& r : rays) ASSERT_NE(tree.collectHits(n, r.origin, r.direction, r.tmin, r.tmax, 5), nullptr);
    // Each record asks once more and is marked.
    const int marked = tree.host.readyCalls - asked;
    EXPECT_GT(marked, 0);
    // Without marks the same rays would ask as often as in the first pass. Records crossed by
    // several rays now ask just once, so the number has to fall.
    EXPECT_LT(marked, asked);
    for (const Ray& r : rays) ASSERT_NE(tree.collectHits(n, r.origin, r.direction, r.tmin, r.tmax, 5), nullptr);
    // A third pass over the same rays meets marked records only and asks nothing more.
    EXPECT_EQ(tree.host.readyCalls.load(), asked + marked);
    // Ready generators are never prepared.
    InstanceTree ready(wideSettings(0));
    scene.fill(ready);
    for (const Ray& r : rays) ASSERT_NE(ready.collectHits(n, r.origin, r.direction, r.tmin, r.tmax, 5), nullptr);
    EXPECT_GT(ready.host.readyCalls.load(), 0);
    EXPECT_EQ(ready.host.prepares.load(), 0);
}

TEST(InstanceTreeGenerators, AnyHitHoldsAndStops) {
    // Twenty cubes in a row, each a leaf of its own after the build.
    Scene scene;
    for (int i = 0; i < 20; ++i) {
        Transform g = fixtures::identityTransform();
        // Cube i spans 10 * i to 10 * i + 1 in x, which leaves wide gaps for the windowed rays at
        // the end.
        g.offs = Vector(10.0f * float(i), 0, 0);
        const int n[3] = {1, 1, 1};
        scene.add(g, n);
    }
    InstanceTree tree(wideSettings(0));
    scene.fill(tree);
    tree.host.readyAnswer = 0;
    tree.generator.holdOnHit = true;
    tree.generator.shadeable = 1;
    EXPECT_NE(tree.anyHit(Vector(-5, 0.5f, 0.5f), Vector(1, 0, 0), 0.0f, 1e3f, 2), 0);
    // The ray passes through all twenty cubes, so one preparation shows that the search ended at
    // the first accepted hit.
    EXPECT_EQ(tree.host.prepares.load(), 1);  // stopped at the first hit
    EXPECT_EQ(tree.host.holds.load(), 1);
    // The hold outlives the call: the generator that was hit stays held for thread 2 after anyHit
    // has returned.
    EXPECT_EQ(tree.host.heldNow[2].load(), 1);
    // Passes well above the cubes, so nothing is hit and the number of holds stays at one.
    EXPECT_EQ(tree.anyHit(Vector(-5, 5.5f, 0.5f), Vector(1, 0, 0), 0.0f, 1e3f, 2), 0);
    EXPECT_EQ(tree.host.holds.load(), 1);
    // Between the cubes.
    EXPECT_EQ(tree.anyHit(Vector(2, 0.5f, 0.5f), Vector(1, 0, 0), 0.0f, 7.0f, 2), 0);
    // From x = 2 a length of 7 ends at 9, short of the cube at 10, while 8.5 ends at 10.5, inside
    // it.
    EXPECT_NE(tree.anyHit(Vector(2, 0.5f, 0.5f), Vector(1, 0, 0), 0.0f, 8.5f, 2), 0);
    // Holding is counted apart from preparing, so a hit that keeps its hold must still release its
    // preparation.
    EXPECT_EQ(tree.host.prepares.load(), tree.host.releases.load());
}

// Failures: the build and the per-thread storage.
TEST(InstanceTreeFailures, EveryFailedAllocationLeavesNothingBehind) {
    Scene scene = Scene::random(400, 17);
    const std::vector<Ray> rays = randomRays(scene, 5, 3);
    for (bool allocateAll : {false, true}) {
        for (int mode : {0, 2}) {
            int failures = 0;
            bool done = false;
            for (int skip = 0; skip < 400 && !done; ++skip) {
                // Declared outside the inner block, so the tree and all it owns are gone before
                // the leak check runs.
                test_support::LiveBlocks live;
                {
                    InstanceTreeSettings s = wideSettings(mode, allocateAll);
                    s.threadCount = 3;
                    InstanceTree tree(s);
                    scene.fill(tree);
                    bool ok;
                    int n = 0;
                    const int64_t before = kelto_test::stats().totalAllocs;
                    {
                        kelto_test::FaultScope fault(1, skip);
                        ok = tree.collectHits(n, rays[0].origin, rays[0].direction, 0.0f, rays[0].tmax, 1) != nullptr;
                        // The query stands to the left of && ok, so it runs even if the first one
                        // failed. Written the other way round, it would be skipped and its
                        // behaviour on a failed tree would go untried.
                        ok = tree.marchHits(n, rays[1].origin, rays[1].direction, 0.0f, rays[1].tmax, 2) != nullptr && ok;
                    }
                    const int64_t made = kelto_test::stats().totalAllocs - before;
                    EXPECT_EQ(ok, !tree.failure) << skip;
                    // Failure is final for this tree: later queries return at once, on other
                    // threads as well, and the unchanged allocation count shows that no new build
                    // is attempted.
                    if (!ok) {
                        ++failures;
                        // A failed tree is not tried again.
                        const int64_t allocs = kelto_test::stats().totalAllocs;
                        EXPECT_EQ(tree.collectHits(n, rays[0].origin, rays[0].direction, 0.0f, rays[0].tmax, 0),
                                  nullptr);
                        EXPECT_EQ(tree.anyHit(rays[0].origin, rays[0].direction, 0.0f, rays[0].tmax, 0), 0);
                        EXPECT_EQ(kelto_test::stats().totalAllocs, allocs);
                    }
                    // If the queries made 12 allocations, rounds 0 to 11 each fail one of them,
                    // and round 12 lets all through and ends the loop.
                    done = ok && made <= skip;  // every allocation of the queries was tried
                }
                live.expectLeakFree();
                if (done) break;
            }
            // Makes sure the loop met several separate allocations. A fault that did not take
            // effect would end it in the first round with nothing proved.
            EXPECT_GT(failures, 3);
        }
    }
}

TEST(InstanceTreeFailures, ThreadStorageFailureWithoutPreallocation) {
    Scene scene = Scene::random(100, 8);
    InstanceTree tree(wideSettings(0, false));
    scene.fill(tree);
    // The build finishes before the fault begins, so the only thing left to fail is the storage
    // that thread 7 needs at its first query.
    ASSERT_TRUE(tree.ensureBuilt());
    int n = 0;
    {
        kelto_test::FaultScope fault(-1);
        EXPECT_EQ(tree.collectHits(n, Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 100.0f, 7), nullptr);
    }
    EXPECT_TRUE(tree.failure);
    // A failed tree answers nobody.
    EXPECT_EQ(tree.anyHit(Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 100.0f, 8), 0);
    EXPECT_EQ(tree.collectHits(n, Vector(0, 0, 0), Vector(1, 0, 0), 0.0f, 100.0f, 8), nullptr);
}

// Rebuilding after further additions keeps the earlier volumes.
TEST(InstanceTreeBuild, RebuildKeepsEarlierVolumes) {
    Scene scene = Scene::random(600, 41);
    // Lives outside the block below, so the check at the end sees the state after all three trees
    // are destroyed.
    test_support::LiveBlocks live;
    {
        test_support::BruteForceTree brute(1 << 30);
        for (VolumeShader* v : scene.list) brute.add(v);
        for (int mode : {0, 2, 3}) {
            InstanceTree tree(wideSettings(mode));
            for (size_t i = 0; i < 250; ++i) ASSERT_TRUE(tree.addVolumeInstance(scene.list[i], scene.worldBoxes[i]));
            ASSERT_TRUE(tree.ensureBuilt());
            for (size_t i = 250; i < scene.list.size(); ++i)
                ASSERT_TRUE(tree.addVolumeInstance(scene.list[i], scene.worldBoxes[i]));
            // Additions to a built tree wait: the records still cover the first 250 volumes until
            // a rebuild takes in the rest.
            EXPECT_EQ(tree.recordCount, 250);
            // Only asks for the rebuild. The first collectHits in the loop below carries it out,
            // and its answers must cover old and new volumes alike.
            tree.rebuildOnNextQuery();
            for (const Ray& r : randomRays(scene, 60, 13)) {
                int n = 0;
                VolumeHitRecord* hits = tree.collectHits(n, r.origin, r.direction, r.tmin, r.tmax, 0);
                ASSERT_NE(hits, nullptr);
                ASSERT_TRUE(sameCrossings(crossings(hits, n), bruteForce(brute, r)));
            }
            EXPECT_EQ(tree.recordCount, 600);
            // A rebuild without additions changes nothing.
            tree.rebuildOnNextQuery();
            ASSERT_TRUE(tree.ensureBuilt());
            EXPECT_EQ(tree.recordCount, 600);
            // Between renders everything goes and the tree starts again.
            ASSERT_TRUE(tree.clearForNextRender());
            EXPECT_EQ(tree.recordCount, 0);
            EXPECT_TRUE(tree.inUse);
            scene.fill(tree);
            ASSERT_TRUE(tree.ensureBuilt());
            EXPECT_EQ(tree.recordCount, 600);
        }
    }
    live.expectLeakFree();
}

// The OBJ dump: one file per level, read back as OBJ.
struct ObjCounts {
    // Stays false until the last line has been read, so an early return on a bad line leaves the
    // counts partial and ok false.
    bool ok = false;
    int vertices = 0;
    int faces = 0;
};

// Reads an OBJ file as a plain OBJ reader does: v and f lines, 1-based
// indices within the vertices, comments and blank lines skipped.
ObjCounts readObj(const std::string& path) {
    ObjCounts c;
    std::ifstream in(path);
    if (!in) return c;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string tag;
        // Extraction fails on a blank line, which is why it comes before the look at tag[0].
        if (!(s >> tag) || tag[0] == '#') continue;
        if (tag == "v") {
            double x, y, z;
            if (!(s >> x >> y >> z)) return c;
            ++c.vertices;
        } else if (tag == "f") {
            int corners = 0;
            std::string ref;
            while (s >> ref) {
                // Takes the part before the first slash, so 12/3/4 gives 12. Without a slash find
                // returns npos and the whole reference is used.
                const int index = std::stoi(ref.substr(0, ref.find('/')));
                // Checks against the vertices read so far, so a face may not refer forward, and
                // negative relative indices are refused as well.
                if (index < 1 || index > c.vertices) return c;
                ++corners;
            }
            if (corners < 3) return c;
            ++c.faces;
        } else {
            // Any other keyword counts as an error, so the dump has to keep to vertices, faces and
            // comments.
            return c;
        }
    }
    c.ok = true;
    return c;
}

// Boxes per level as the dump counts them: level L + 1 holds the boxes of
// the children of the nodes at level L.
std::vector<int> boxesPerLevel(const QNDTreeKelto& tree) {
    // Entry 0 is the box of the whole tree and the root node is level 1, so its children are
    // counted in entry 2 and entry 1 stays 0. A root with a leaf and a node over two leaves gives
    // 1, 0, 2, 2.
    std::vector<int> per(size_t(tree.maxDepth) + 2, 0);
    per[0] = 1;
    std::vector<std::pair<const QNDTreeNode*, int>> todo;
    // An empty tree or a leaf root has no nodes to walk, and the trimming at the end then leaves
    // entry 0 alone.
    if (tree.root > 1 && !(tree.root & 1)) todo.push_back({reinterpret_cast<const QNDTreeNode*>(tree.root), 1});
    while (!todo.empty()) {
        auto [node, level] = todo.back();
        todo.pop_back();
        for (int c = 0; c < 2; ++c) {
            ++per[size_t(level) + 1];
            // A leaf child has been counted as a box by now but has nothing below it, so only
            // nodes are followed.
            if (!(node->child[c] & 1)) todo.push_back({reinterpret_cast<const QNDTreeNode*>(node->child[c]), level + 1});
        }
    }
    while (per.size() > 1 && per.back() == 0) per.pop_back();
    return per;
}

// The files are written as part of ensureBuilt, and their sizes are compared with counts taken
// from the finished tree.
TEST(InstanceTreeDump, OneObjFilePerLevel) {
    Scene scene = Scene::random(200, 23);
    for (int mode : {0, 2, 3}) {
        SCOPED_TRACE(mode);
        test_support::TempDir dir;
        const std::string base = dir.file("tree");
        InstanceTreeSettings s = wideSettings(mode);
        s.dumpPath = base.c_str();
        InstanceTree tree(s);
        scene.fill(tree);
        ASSERT_TRUE(tree.ensureBuilt());
        const std::vector<int> per = boxesPerLevel(tree);
        ASSERT_EQ(int(per.size()), tree.maxDepth + 1);
        // Level 1 holds no boxes, yet its file must exist and read back as valid OBJ with no
        // vertices and no faces.
        EXPECT_EQ(per[1], 0);
        for (size_t level = 0; level < per.size(); ++level) {
            const ObjCounts c = readObj(base + "_" + std::to_string(level) + ".obj");
            ASSERT_TRUE(c.ok) << level;
            // Each box is written as six separate quads with four corners each, 24 vertices in
            // all, and not as eight shared ones.
            EXPECT_EQ(c.vertices, 24 * per[level]) << level;
            EXPECT_EQ(c.faces, 6 * per[level]) << level;
        }
        EXPECT_FALSE(std::ifstream(base + "_" + std::to_string(per.size()) + ".obj").good());
    }
}

TEST(InstanceTreeDump, LeafRootWritesLevelZeroAndUnopenableFilesAreSkipped) {
    test_support::TempDir dir;
    const std::string base = dir.file("leaf");
    InstanceTreeSettings s = wideSettings(0);
    s.dumpPath = base.c_str();
    InstanceTree tree(s);
    addPlain(tree, cube(Vector(1, 2, 3), 2));
    ASSERT_TRUE(tree.ensureBuilt());
    const ObjCounts c = readObj(base + "_0.obj");
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.vertices, 24);
    EXPECT_EQ(c.faces, 6);
    EXPECT_FALSE(std::ifstream(base + "_1.obj").good());
    // A path longer than any fixed name buffer.
    std::string deep = dir.path();
    // Four nested folders of 200 characters and a base name of 150 give more than 900 in total,
    // while each single name stays below the 255 that common file systems allow. They are made one
    // by one, because create_directory does not create missing parents.
    for (int k = 0; k < 4; ++k) {
        deep += "/" + std::string(200, char('a' + k));
        ASSERT_TRUE(std::filesystem::create_directory(deep));
    }
    const std::string longBase = deep + "/" + std::string(150, 'z');
    InstanceTreeSettings l = wideSettings(0);
    l.dumpPath = longBase.c_str();
    InstanceTree longTree(l);
    addPlain(longTree, cube(Vector(0, 0, 0), 1));
    ASSERT_TRUE(longTree.ensureBuilt());
    EXPECT_GT(longBase.size(), 900u);
    EXPECT_TRUE(readObj(longBase + "_0.obj").ok);
    // A folder that does not exist: nothing written, the tree still builds.
    InstanceTreeSettings t = wideSettings(0);
    const std::string missing = dir.file("no/such/folder/tree");
    t.dumpPath = missing.c_str();
    InstanceTree other(t);
    for (int i = 0; i < 20; ++i) addPlain(other, cube(Vector(float(i) * 3, 0, 0), 1));
    // The dump is an extra: failing to open its files must not turn a good build into a failed
    // one.
    EXPECT_TRUE(other.ensureBuilt());
    EXPECT_GT(other.maxDepth, 1);
}

// Shading through the tree gives the image of direct clipping.
TEST(InstanceTreeShading, SameImageWithAndWithoutTheTree) {
    // Renders the same volumes once without a tree and once through a tree of each mode, and asks
    // for the same image. Both renders share one camera and one light, so a difference can come
    // only from how the hits were found.
    ShadedCrowd crowd(2000, 5);
    ASSERT_TRUE(crowd.ready);
    for (size_t count : {size_t(2000), size_t(1000)}) {
        SCOPED_TRACE(count);
        // Takes the first count volumes. The second loop below adds the same range to the tree, so
        // both sides draw the same set.
        const std::vector<VolumeShader*> some(crowd.list.begin(), crowd.list.begin() + long(count));
        const test_support::PinholeCamera camera = test_support::frameVolumes(some, 1.5f);
        const test_support::RenderedImage direct =
            test_support::renderVolumes(some, camera, 48, 32, ShadedCrowd::light, 1);
        for (int mode : {0, 2, 3}) {
            InstanceTree tree(wideSettings(mode));
            for (size_t i = 0; i < count; ++i) ASSERT_TRUE(tree.addVolumeInstance(crowd.list[i], crowd.boxes[i]));
            const test_support::RenderedImage viaTree =
                test_support::renderVolumes(some, camera, 48, 32, ShadedCrowd::light, 1, &tree);
            EXPECT_TRUE(test_support::identicalImages(direct, viaTree)) << mode;
        }
        // Sums the opacity of the direct image, so that a camera pointing at nothing can't make
        // the comparison pass with two empty pictures.
        float alpha = 0.0f;
        for (const KUtils::Color& a : direct.alpha) alpha += a.r;
        EXPECT_GT(alpha, 10.0f);
    }
}

}  // namespace
