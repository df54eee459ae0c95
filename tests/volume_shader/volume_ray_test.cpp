// Segments of a ray over its volumes: box clipping, ordering, visibility
// rules, the cutter mesh, the instance-tree road and the segment pools.
#include "kelto_render_max/volume_shader/volume_ray.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/brute_force_tree.h"
#include "tests/support/log_capture.h"
#include "tools/fixtures/procedural_grids.h"
#include "tools/fixtures/test_illuminator.h"
#include "tools/fixtures/test_volume_shader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using KUtils::Vector;
using test_support::BruteForceTree;
using fixtures::TestIlluminator;
using fixtures::TestVolumeShader;

// A volume whose grid box is the world box lo .. lo + size (one cell per
// world unit).
std::unique_ptr<TestVolumeShader> boxVolume(const Vector& lo, int size) {
    std::unique_ptr<TestVolumeShader> v(new TestVolumeShader);
    KUtils::Transform w = fixtures::identityTransform();
    // The transforms take world points to grid points, so the box corner enters with its sign
    // turned: a world point at lo lands on grid point 0.
    w.offs = lo * -1.0f;
    v->setNodeTransforms(w, w, fixtures::identityTransform());
    const int n[3] = {size, size, size};
    v->setGridSize(n);
    return v;
}

// What outlives a build, as the ray and its pool end inside build(). nothing is the return value
// of BuildSegments and differs from an empty list: InstanceTree.FailureMarchesNothing has no
// segments with nothing false.
struct Built {
    bool nothing;
    std::vector<VolumeSegment> segments;  // list order
    bool ownVolume;
};

Built build(const std::vector<VolumeShader*>& volumes, const Vector& a, const Vector& b, TestIlluminator& il,
            bool colour = true, QNDTree* tree = nullptr) {
    VolumeRay::SegmentPool pool;
    VolumeRay ray(colour, false, &il, tree, &pool);
    Built r;
    r.nothing = ray.BuildSegments(const_cast<VolumeShader**>(volumes.data()), int(volumes.size()), a, b, 0.0f);
    // The copies keep list order, which the tests check. Their next pointers still lead into the
    // pool, which ends with this function, so callers walk the vector instead.
    for (VolumeSegment* s = ray.firstSegment; s; s = s->next) r.segments.push_back(*s);
    EXPECT_EQ(int(r.segments.size()), ray.segmentCount);
    r.ownVolume = ray.ownVolume;
    return r;
}

// Entry and exit are world distances from the ray's start. For the box at x 10 to 14, a ray from x
// 20 towards 0 enters at 20 - 14 = 6 and leaves at 20 - 10 = 10. A start inside at x 11 gives 0 to
// 3.
TEST(BuildSegments, ClipsToTheGridBoxInWorldDistances) {
    auto v = boxVolume(Vector(10, 0, 0), 4);
    TestIlluminator il;
    struct Case {
        Vector a, b;
        float entry, exit;
    } cases[] = {
        {Vector(0, 1, 1), Vector(20, 1, 1), 10.0f, 14.0f},   // crosses
        {Vector(11, 1, 1), Vector(20, 1, 1), 0.0f, 3.0f},    // starts inside
        {Vector(0, 1, 1), Vector(12, 1, 1), 10.0f, 12.0f},   // ends inside
        {Vector(20, 1, 1), Vector(0, 1, 1), 6.0f, 10.0f},    // negative direction
    };
    for (const Case& c : cases) {
        Built r = build({v.get()}, c.a, c.b, il);
        ASSERT_FALSE(r.nothing);
        ASSERT_EQ(r.segments.size(), 1u);
        const VolumeSegment& s = r.segments[0];
        EXPECT_NEAR(s.position, c.entry, 1e-4f);
        EXPECT_NEAR(s.exit, c.exit, 1e-4f);
        EXPECT_EQ(s.volume, v.get());
        EXPECT_NEAR(s.gridSpeed, 1.0f, 1e-6f);
        EXPECT_TRUE(s.state & VolumeSegment::kLit);
        // The grid ray reaches the same point at the same distance.
        const Vector g = s.origin + s.direction * s.position;
        const Vector u = (c.b - c.a) * (1.0f / std::sqrt(KUtils::dot(c.b - c.a, c.b - c.a)));
        const Vector w = c.a + u * s.position - Vector(10, 0, 0);
        EXPECT_NEAR(g.x, w.x, 1e-4f);
    }
}

TEST(BuildSegments, NothingToMarch) {
    auto v = boxVolume(Vector(0, 0, 0), 4);
    TestIlluminator il;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each ray is clipped against a box from 0 to 4. Running along the face at y = 4 counts as
    // outside, and the degenerate ray is about 1e-7 long. NaN and infinite end points have to be
    // turned down before they turn into distances.
    struct Case {
        Vector a, b;
    } cases[] = {
        {Vector(-1, 4, 1), Vector(9, 4, 1)},       // grazes the top face
        {Vector(-1, 5, 1), Vector(9, 5, 1)},       // misses
        {Vector(1, 1, 1), Vector(1, 1, 1.0000001f)},  // degenerate
        {Vector(nan, 1, 1), Vector(9, 1, 1)},
        {Vector(-1, 1, 1), Vector(inf, 1, 1)},
    };
    for (const Case& c : cases) {
        Built r = build({v.get()}, c.a, c.b, il);
        EXPECT_TRUE(r.nothing);
        EXPECT_TRUE(r.segments.empty());
    }
    // A non-finite transform skips the volume alone.
    auto bad = boxVolume(Vector(0, 0, 0), 4);
    KUtils::Transform w = fixtures::identityTransform();
    w.m[0].x = nan;
    bad->setNodeTransforms(w, w, fixtures::identityTransform());
    // The bad volume comes first, so the good one is reached just if the loop goes on past it.
    Built r = build({bad.get(), v.get()}, Vector(-1, 1, 1), Vector(9, 1, 1), il);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].volume, v.get());
}

TEST(BuildSegments, ColourRaysSortStablyShadowRaysPrepend) {
    auto a = boxVolume(Vector(5, 0, 0), 4);
    auto b = boxVolume(Vector(2, 0, 0), 4);
    auto c = boxVolume(Vector(5, 0, 0), 4);  // same entry as a
    TestIlluminator il;
    // a and c both enter at distance 5 and b at 2. b moves to the front, and the tie leaves a
    // before c as in the input list.
    Built r = build({a.get(), b.get(), c.get()}, Vector(0, 1, 1), Vector(20, 1, 1), il);
    ASSERT_EQ(r.segments.size(), 3u);
    EXPECT_EQ(r.segments[0].volume, b.get());
    EXPECT_EQ(r.segments[1].volume, a.get());
    EXPECT_EQ(r.segments[2].volume, c.get());

    c->visibilityMask |= VolumeShader::kCastsNoShadow;
    // c casts no shadow and drops out. Shadow rays put each new segment in front, so input a, b
    // gives the list b, a.
    Built s = build({a.get(), b.get(), c.get()}, Vector(0, 1, 1), Vector(20, 1, 1), il, false);
    ASSERT_EQ(s.segments.size(), 2u);
    EXPECT_EQ(s.segments[0].volume, b.get());
    EXPECT_EQ(s.segments[1].volume, a.get());
    for (const VolumeSegment& g : s.segments) EXPECT_FALSE(g.state & VolumeSegment::kLit);
}

TEST(BuildSegments, VisibilityAndLighting) {
    typedef VolumeShader::Illuminator I;
    auto v = boxVolume(Vector(5, 0, 0), 4);
    struct Case {
        // Without bit 1 in the visibility the camera misses the volume and secondary rays find it
        // unlit. Exclusion 2 shares a bit with visibility 3, so the volume is left out. On a
        // secondary ray depth 2 with 2 bounces is still lit and depth 3 is not.
        // kRayOverrideVisibility lifts the camera rule and the bounce limit.
        uint32_t visibility, rayFlags, exclusion;
        int depth, bounces;
        int segments;
        bool lit;
    } cases[] = {
        {3, 0, 0, 0, 0, 1, true},
        {3, 0, 2, 0, 0, 0, false},                        // excluded
        {2, I::kRayCamera, 0, 0, 0, 0, false},            // not seen by the camera
        {2, I::kRayCamera | I::kRayOverrideVisibility, 0, 0, 0, 1, true},
        {3, I::kRaySecondary, 0, 3, 2, 1, false},         // beyond its bounces
        {3, I::kRaySecondary, 0, 2, 2, 1, true},
        {2, I::kRaySecondary, 0, 0, 5, 1, false},         // not lit on bounces
        {3, I::kRaySecondary | I::kRayOverrideVisibility, 0, 9, 2, 1, true},
    };
    for (const Case& c : cases) {
        v->visibilityMask = c.visibility;
        v->settings.bounces = c.bounces;
        TestIlluminator il;
        il.rayFlags = c.rayFlags;
        il.exclusionMask = c.exclusion;
        il.depth = c.depth;
        Built r = build({v.get()}, Vector(0, 1, 1), Vector(20, 1, 1), il);
        ASSERT_EQ(int(r.segments.size()), c.segments) << c.visibility << " " << c.rayFlags;
        if (c.segments) {
            EXPECT_EQ((r.segments[0].state & VolumeSegment::kLit) != 0, c.lit) << c.rayFlags;
        }
    }
}

// Cutter: a gizmo box inside (or around) a volume spanning x 0..10.
struct CutterCase {
    // World positions, whereas expected holds distances from a ray start at x -3: a surface at x 2
    // is expected at 5.
    Vector gizmoLo, gizmoHi;
    bool inverted;
    std::vector<std::pair<float, float>> expected;  // entry, exit per segment
};

class Cutter : public ::testing::TestWithParam<CutterCase> {};

TEST_P(Cutter, SplitsTheBoxSegment) {
    const CutterCase& c = GetParam();
    auto v = boxVolume(Vector(0, 0, 0), 10);
    fixtures::GizmoMesh mesh;
    if (c.gizmoHi.x > c.gizmoLo.x) mesh.addBox(c.gizmoLo, c.gizmoHi);
    ASSERT_TRUE(mesh.build());
    v->gizmoTree = &mesh;
    v->setGizmoTransform(fixtures::identityTransform(), fixtures::identityTransform());
    if (c.inverted) v->renderFlags |= VolumeShader::kFlagInvertedGizmo;
    TestIlluminator il;
    // The ray starts 3 units before the box.
    Built r = build({v.get()}, Vector(-3, 5, 5), Vector(30, 5, 5), il);
    ASSERT_EQ(r.segments.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_NEAR(r.segments[i].position, c.expected[i].first, 1e-4f) << i;
        EXPECT_NEAR(r.segments[i].exit, c.expected[i].second, 1e-4f) << i;
    }
    // mesh is declared after v and ends first, so the shader is not left pointing at it.
    v->gizmoTree = nullptr;
}

// With the gizmo at x 2 to 6 the inner part is 5 to 9, and the inverted gizmo leaves the pieces
// around it, 3 to 5 and 9 to 13. A gizmo from -0.5 to 4 gives 3 to 7, and inverted the rest, 7 to
// 13.
INSTANTIATE_TEST_SUITE_P(
    Gizmo, Cutter,
    ::testing::Values(
        CutterCase{Vector(), Vector(), false, {}},                                 // no surface: nothing
        CutterCase{Vector(), Vector(), true, {{3.0f, 13.0f}}},                     // inverted: whole box
        CutterCase{Vector(2, 0, 0), Vector(6, 10, 10), false, {{5.0f, 9.0f}}},     // inside part
        CutterCase{Vector(2, 0, 0), Vector(6, 10, 10), true, {{3.0f, 5.0f}, {9.0f, 13.0f}}},
        CutterCase{Vector(0, 0, 0), Vector(4, 10, 10), false, {{3.0f, 7.0f}}},     // surface at the entry
        // The cutter starts half a unit before the box: the segment still
        // starts at the box entry.
        CutterCase{Vector(-0.5f, 0, 0), Vector(4, 10, 10), false, {{3.0f, 7.0f}}},
        CutterCase{Vector(-0.5f, 0, 0), Vector(4, 10, 10), true, {{7.0f, 13.0f}}}));

// The ray starts at x 1, inside both the box and the gizmo, so the first surface it meets, at x 4,
// is a way out. The segment has to begin at the start itself, distance 0, and end at 4 - 1 = 3.
TEST(CutterRay, StartingInsideTheGizmo) {
    auto v = boxVolume(Vector(0, 0, 0), 10);
    fixtures::GizmoMesh mesh;
    mesh.addBox(Vector(-5, 0, 0), Vector(4, 10, 10));
    ASSERT_TRUE(mesh.build());
    v->gizmoTree = &mesh;
    v->setGizmoTransform(fixtures::identityTransform(), fixtures::identityTransform());
    TestIlluminator il;
    Built r = build({v.get()}, Vector(1, 5, 5), Vector(30, 5, 5), il);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_NEAR(r.segments[0].position, 0.0f, 1e-4f);
    EXPECT_NEAR(r.segments[0].exit, 3.0f, 1e-4f);
    v->gizmoTree = nullptr;
}

// Many volumes: random small boxes along a ray bundle.
struct Crowd {
    std::vector<std::unique_ptr<TestVolumeShader>> owned;
    std::vector<VolumeShader*> list;
    BruteForceTree tree;

    // The boxes have sides of 1 to 3 cells. The order in which the arguments of boxVolume draw
    // their random numbers is left to the compiler, so one seed can give different crowds on
    // different compilers; the tests compare results within one run and not with stored numbers.
    Crowd(int n, uint32_t seed, int maxHits = 4096) : tree(maxHits) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> pos(0.0f, 100.0f), side(-2.0f, 0.0f);
        for (int i = 0; i < n; ++i) {
            owned.push_back(boxVolume(Vector(pos(rng), side(rng), side(rng)), 1 + int(rng() % 3)));
            list.push_back(owned.back().get());
            tree.add(list.back());
        }
    }
};

void expectSameSegments(const Built& a, const Built& b) {
    ASSERT_EQ(a.segments.size(), b.segments.size());
    for (size_t i = 0; i < a.segments.size(); ++i) {
        EXPECT_EQ(a.segments[i].volume, b.segments[i].volume) << i;
        EXPECT_NEAR(a.segments[i].position, b.segments[i].position, 1e-4f) << i;
        EXPECT_NEAR(a.segments[i].exit, b.segments[i].exit, 1e-4f) << i;
    }
}

TEST(InstanceTree, GivesTheSegmentsOfDirectClipping) {
    // The sizes lie on both sides of the switch at 1024: up to there each ray makes one collect
    // call, above it one march call, so four rays give 4. 11 is the smallest count for which the
    // tree is asked at all.
    for (int n : {11, 64, 1024, 1025, 1100}) {
        Crowd crowd(n, uint32_t(n));
        TestIlluminator il;
        size_t crossed = 0;
        for (int k = 0; k < 4; ++k) {
            const Vector a(-5, 0.5f * k - 1.0f, 0.3f * k - 0.5f), b(105, 1.0f - 0.4f * k, 0.2f * k);
            Built viaTree = build(crowd.list, a, b, il, true, &crowd.tree);
            Built direct = build(crowd.list, a, b, il, true, nullptr);
            crossed += direct.segments.size();
            expectSameSegments(viaTree, direct);
        }
        EXPECT_GT(crossed, 4u) << n;
        EXPECT_EQ(crowd.tree.collectCalls, n <= 1024 ? 4 : 0) << n;
        EXPECT_EQ(crowd.tree.marchCalls, n > 1024 ? 4 : 0) << n;
    }
}

// The counter runs on through the three builds: ten volumes, or a tree not in use, leave it at 0,
// and eleven volumes with the tree in use raise it to 1.
TEST(InstanceTree, AskedOnlyAboveTenVolumesWhenInUse) {
    Crowd crowd(11, 5);
    TestIlluminator il;
    std::vector<VolumeShader*> ten(crowd.list.begin(), crowd.list.begin() + 10);
    build(ten, Vector(-5, 0, 0), Vector(105, 0, 0), il, true, &crowd.tree);
    EXPECT_EQ(crowd.tree.collectCalls, 0);
    crowd.tree.inUse = false;
    build(crowd.list, Vector(-5, 0, 0), Vector(105, 0, 0), il, true, &crowd.tree);
    EXPECT_EQ(crowd.tree.collectCalls, 0);
    crowd.tree.inUse = true;
    build(crowd.list, Vector(-5, 0, 0), Vector(105, 0, 0), il, true, &crowd.tree);
    EXPECT_EQ(crowd.tree.collectCalls, 1);
}

TEST(InstanceTree, FailureMarchesNothing) {
    Crowd crowd(20, 9);
    TestIlluminator il;
    crowd.tree.failHitArrays = true;
    Built r = build(crowd.list, Vector(-5, 0, 0), Vector(105, 0, 0), il, true, &crowd.tree);
    // nothing stays false although the list is empty, so a failed query can be told from a ray
    // that meets no volume; the failure itself is left as a flag on the tree.
    EXPECT_FALSE(r.nothing);
    EXPECT_TRUE(r.segments.empty());
    EXPECT_TRUE(crowd.tree.failure);
}

TEST(InstanceTree, HitCapKeepsTheNearest) {
    // One count for each road, collect for 40 and march for 1030, with a tree limited to 5 hits.
    // The direct list is sorted by entry, so its first five are the nearest.
    for (int n : {40, 1030}) {
        Crowd crowd(n, 3, 5);
        TestIlluminator il;
        Built all = build(crowd.list, Vector(-5, 0, 0), Vector(105, 0, 0), il);
        Built capped = build(crowd.list, Vector(-5, 0, 0), Vector(105, 0, 0), il, true, &crowd.tree);
        ASSERT_GT(all.segments.size(), 5u);
        ASSERT_EQ(capped.segments.size(), 5u);
        all.segments.resize(5);
        expectSameSegments(capped, all);
    }
}

TEST(SegmentPool, GrowsInBlocksAndFreesThem) {
    test_support::LiveBlocks live;
    {
        VolumeRay::SegmentPool pool;
        std::vector<VolumeSegment*> got;
        // 10 and 6 use up the 16 elements the pool holds itself, and the next request of 1 needs a
        // block. 40 then asks for more than 16 at once.
        for (uint32_t n : {10u, 6u, 1u, 16u, 40u, 3u, 20u}) {
            VolumeSegment* s = pool.alloc(n);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % 16, 0u);
            for (uint32_t i = 0; i < n; ++i) {
                EXPECT_EQ(s[i].volume, nullptr);
                s[i].state = 7;
                got.push_back(s + i);
            }
        }
        // No element handed out twice.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
        // clear gives the blocks back and starts over at items, whose 16 elements can be handed
        // out again.
        pool.clear();
        EXPECT_EQ(pool.blocks, nullptr);
        EXPECT_EQ(pool.alloc(16), pool.items);
        VolumeRay::PointerPool pointers;
        VolumeSegment** p = pointers.alloc(100);
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], nullptr);
    }
    live.expectLeakFree();
}

// Seventeen boxes in a row, one more than the pool holds itself. With one allocation refused the
// 16 segments already placed stay and the last is dropped; with normal allocation the same list
// gives 17.
TEST(SegmentPool, ShortageDropsTheSegment) {
    std::vector<std::unique_ptr<TestVolumeShader>> owned;
    std::vector<VolumeShader*> list;
    for (int i = 0; i < 17; ++i) {
        owned.push_back(boxVolume(Vector(float(i), 0, 0), 1));
        list.push_back(owned.back().get());
    }
    TestIlluminator il;
    test_support::LogCapture log;
    Built r;
    {
        kelto_test::FaultScope fail(1);
        r = build(list, Vector(-1, 0.5f, 0.5f), Vector(30, 0.5f, 0.5f), il);
    }
    EXPECT_EQ(r.segments.size(), 16u);
    EXPECT_EQ(build(list, Vector(-1, 0.5f, 0.5f), Vector(30, 0.5f, 0.5f), il).segments.size(), 17u);
}

// The footprint at distance 2 is the first pair plus 2 times the second: 1 + 2 * 0.5 = 2 in U and
// 2 + 2 * 0.5 = 3 in V. An offset of 2 along U therefore gives 1, and one of 3 along V gives -1,
// since V counts the other way.
TEST(RayDifferentials, ProjectsOntoTheFootprint) {
    TestIlluminator il;
    il.hasDifferentials = true;
    il.differentials[0] = Vector(1, 0, 0);
    il.differentials[1] = Vector(0, 2, 0);
    il.differentials[2] = Vector(0.5f, 0, 0);
    il.differentials[3] = Vector(0, 0.5f, 0);
    VolumeSegment s = VolumeSegment();
    s.position = 2.0f;
    float out[2];
    projectOntoRayDifferentials(out, s, &il, Vector(2, 0, 0));  // U
    EXPECT_NEAR(out[0], 1.0f, 1e-6f);
    EXPECT_NEAR(out[1], 0.0f, 1e-6f);
    projectOntoRayDifferentials(out, s, &il, Vector(0, 3, 0));  // V
    EXPECT_NEAR(out[0], 0.0f, 1e-6f);
    EXPECT_NEAR(out[1], -1.0f, 1e-6f);
    // Without differentials, and with the first pair zero, the results still have to be finite
    // numbers; their value is left open.
    il.hasDifferentials = false;
    il.differentials[0] = il.differentials[1] = Vector();
    projectOntoRayDifferentials(out, s, &il, Vector(0, 3, 0));
    EXPECT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1]));
}

}  // namespace
