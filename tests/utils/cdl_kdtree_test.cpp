// The kd-tree built on the calling thread: every query against a brute-force
// search over the same objects on random scenes of many sizes, the edge cases
// of the division, aborted builds, allocation failures and the ray walk's
// box tests.
#include "tests/utils/cdl_kdtree_scenes.h"

#include "kelto_render_max/utils/cdl_parallel.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/win/win32_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace kdtree_test;

namespace {

// 15, 16 and 17 surround the count at which a box tree starts to divide; the larger sizes give
// deep trees.
const int kSizes[] = {1, 15, 16, 17, 100, 1000, 10000, 100000};

// Each brute-force search visits all n objects, so large scenes get fewer queries: 60 at 100000
// objects already means six million object tests per kind of search.
int queriesFor(int n) { return n >= 100000 ? 60 : n >= 10000 ? 150 : 300; }

void checkBoxQueries(BoxScene& scene, uint32_t seed) {
    const int n = scene.size();
    Rng rng(seed);
    // The filter refuses hits on multiples of 3 and skips the middle object. With a single object
    // both this filter and the Skip below hide object 0, which covers queries with nothing to
    // find.
    RejectEvery filter(3, n / 2);
    CdlKDTree::Skip skip(n - 1);
    const int queries = queriesFor(n);
    for (int q = 0; q < queries; ++q) {
        SCOPED_TRACE(q);
        CdlKDTree::KDRay ray = randomRay(rng, scene.extent);
        CdlKDTree::TraverseControl* controls[] = {nullptr, &filter, &skip};
        // The controls take turns, so a third of the rays go unfiltered, a third use the filter
        // and a third only skip the last object.
        expectFirstHit(scene, n, ray, controls[q % 3], 0);
        Vector p = rng.inBox(scene.extent * 1.2f);
        const int counts[] = {1, 4, 16};
        const float radii[] = {0.5f, 3.0f, 1e17f};
        // The count changes with each query and the radius with every third, so nine queries in a
        // row cover all pairs. The radius 1e17 is in effect unlimited, yet its square, 1e34, still
        // fits in a float.
        expectNearest(scene, n, p, counts[q % 3], radii[(q / 3) % 3], q % 2 ? &filter : nullptr);
    }
}

void checkPointQueries(PointScene& scene, uint32_t seed) {
    const int n = scene.size();
    Rng rng(seed);
    RejectEvery filter(2, n / 3);
    const int queries = queriesFor(n);
    for (int q = 0; q < queries; ++q) {
        SCOPED_TRACE(q);
        // Every fourth query sits exactly on a point, where the distance is 0 and copies of that
        // point tie. The test for n > 0 protects below from a zero divisor.
        Vector p = q % 4 == 0 && n > 0 ? scene.points[size_t(rng.below(n))] : rng.inBox(scene.extent * 1.2f);
        const int counts[] = {1, 3, 8, 40};
        const float radii[] = {0.3f, 2.0f, 1e17f};
        expectNearest(scene, n, p, counts[q % 4], radii[(q / 4) % 3], q % 3 == 0 ? &filter : nullptr);
        CdlKDTree::KDConeRay cone = randomCone(rng, scene.extent);
        // Cones alternate between no filter and the filter, independently of the choice made for
        // the nearest search above.
        expectNearestOnRay(scene, n, cone, q % 2 ? &filter : nullptr);
    }
}

void checkMovingQueries(MovingSpheres& scene, uint32_t seed) {
    const int n = scene.size();
    Rng rng(seed);
    RejectEvery filter(4, n / 2);
    const int queries = queriesFor(n);
    for (int q = 0; q < queries; ++q) {
        SCOPED_TRACE(q);
        CdlKDTree::KDRay ray = randomRay(rng, scene.extent);
        // Two fifths of the rays use the exact ends of the shutter, where a sphere touches the
        // limit of its box.
        float time = q % 5 == 0 ? 0.0f : q % 5 == 1 ? 1.0f : rng.uniform(0, 1);
        expectFirstHit(scene, n, ray, q % 2 ? &filter : nullptr, time);
        Vector p = rng.inBox(scene.extent * 1.2f);
        // The nearest search asks for one to six objects, with an unlimited radius in every third
        // query.
        expectNearest(scene, n, p, 1 + q % 6, q % 3 ? 2.0f : 1e17f, nullptr);
    }
}

// Every object is in the leaf that findLeaf gives for a point of it.
void expectLeavesHoldPoints(PointScene& scene) {
    // findLeaf goes down to a single leaf, so a point on a split plane passes only if the build
    // and the descent choose the same side.
    for (int i = 0; i < scene.size(); ++i)
        if (!leafHolds(scene.findLeaf(scene.points[size_t(i)]), i)) {
            // One failure ends the check; otherwise a broken tree of 100000 points would flood the
            // log.
            ADD_FAILURE() << "point " << i << " is not in its leaf";
            return;
        }
}

void expectLeavesHoldBoxes(BoxScene& scene) {
    for (int i = 0; i < scene.size(); ++i) {
        const Box& b = scene.boxes[size_t(i)];
        // The box may be spread over several leaves, and each of these three points can lead to a
        // different one. The box must be listed in all of them.
        Vector corners[] = {b.pmin, b.pmax, (b.pmin + b.pmax) * 0.5f};
        for (const Vector& c : corners)
            if (!leafHolds(scene.findLeaf(c), i)) {
                ADD_FAILURE() << "box " << i << " is not in the leaf of its corner";
                return;
            }
    }
}

}  // namespace

TEST(KDTreeBoxes, QueriesMatchBruteForce) {
    for (int n : kSizes) {
        SCOPED_TRACE(n);
        BoxScene scene;
        // The seed depends on the size, so the scenes differ but each run of the test repeats
        // them.
        scene.random(n, 1000u + uint32_t(n));
        // The arguments after the count ask for motion blur, a parallel build and a point tree, in
        // that order.
        ASSERT_TRUE(scene.build(n, false, false, false));
        // The whole flag word is compared, so a stray point, motion blur or abort flag fails as
        // well.
        EXPECT_EQ(scene.getFlags(), uint32_t(CdlKDTree::kBuilt));
        EXPECT_EQ(scene.getErrorFlags(), 0u);
        expectAllInLeaves(scene, n);
        expectLeavesHoldBoxes(scene);
        TreeShape shape = shapeOf(scene);
        if (n < CdlKDTree::kMinBoxSplit) {
            EXPECT_EQ(shape.leaves, 1);
        }
        if (n >= 1000) {
            // More than n / 16 leaves, that is at least 63 for 1000 boxes, shows that the division
            // went on and did not stop after a few levels.
            EXPECT_GT(shape.leaves, n / 16);
        }
        checkBoxQueries(scene, 7u * uint32_t(n));
    }
}

TEST(KDTreePoints, QueriesMatchBruteForce) {
    for (int n : kSizes) {
        SCOPED_TRACE(n);
        PointScene scene;
        scene.random(n, 2000u + uint32_t(n));
        ASSERT_TRUE(scene.build(n, false, false, true));
        // The kPoints flag shows that the point division was used and not the box division over
        // getBox.
        EXPECT_EQ(scene.getFlags(), uint32_t(CdlKDTree::kBuilt | CdlKDTree::kPoints));
        expectAllInLeaves(scene, n);
        expectLeavesHoldPoints(scene);
        TreeShape shape = shapeOf(scene);
        // Below this count the root must remain a leaf; KDTreeEdges tests the exact border with 31
        // and 32 points.
        if (n < CdlKDTree::kMinPointSplit) {
            EXPECT_EQ(shape.leaves, 1);
        }
        checkPointQueries(scene, 11u * uint32_t(n));
    }
}

TEST(KDTreePoints, PointsOnSplitPlanesAreInTheirLeaves) {
    // A symmetric grid puts the first means exactly on rows of points.
    PointScene scene;
    // The coordinates run from 0 to 8 on each axis, so their mean is exactly 4, a plane that holds
    // 81 of the 729 points.
    scene.grid(9);
    const int n = scene.size();
    ASSERT_TRUE(scene.build(n, false, false, true));
    const CdlKDTree::KDNode& root = scene.getRoot();
    ASSERT_FALSE(root.isLeaf());
    EXPECT_EQ(root.split, 4.0f);
    // The lower child holds the points on the plane (at most the split value).
    EXPECT_EQ(root.child(0)->bounds.pmax[root.axis], 4.0f);
    expectLeavesHoldPoints(scene);
    // The brute-force comparison follows because grid points produce many equal distances, the
    // case in which ties matter.
    checkPointQueries(scene, 5);
}

TEST(KDTreePoints, BoxTreeOverPointsUsesTheBaseGetters) {
    // getBox and distanceSq of the base come from getPoint.
    PointScene scene;
    scene.random(3000, 77);
    // The last argument is false, so the tree is built from boxes although the scene defines only
    // getPoint.
    ASSERT_TRUE(scene.build(scene.size(), false, false, false));
    EXPECT_EQ(scene.getFlags(), uint32_t(CdlKDTree::kBuilt));
    expectLeavesHoldPoints(scene);
    checkPointQueries(scene, 78);
    Box b;
    scene.getBox(5, b);
    // The box of a point has no extent: both corners are the point itself.
    EXPECT_EQ(b.pmin, scene.points[5]);
    EXPECT_EQ(b.pmax, scene.points[5]);
}

TEST(KDTreeMotionBlur, QueriesMatchBruteForce) {
    for (int n : kSizes) {
        SCOPED_TRACE(n);
        MovingSpheres scene;
        scene.random(n, 3000u + uint32_t(n));
        ASSERT_TRUE(scene.build(n, true, false, true));  // motion blur wins over points
        // Points were asked for as well, but their flag must not be set.
        EXPECT_EQ(scene.getFlags(), uint32_t(CdlKDTree::kBuilt | CdlKDTree::kMotionBlur));
        expectAllInLeaves(scene, n);
        checkMovingQueries(scene, 13u * uint32_t(n));
    }
}

TEST(KDTreeMotionBlur, ObliquePlanesSplitDiagonalScenes) {
    MovingSpheres scene;
    // The last argument spreads the spheres along (1, 1, 1), where an axis-aligned plane separates
    // them less well than an oblique one.
    scene.random(4000, 99, true);
    ASSERT_TRUE(scene.build(scene.size(), true, false, false));
    TreeShape shape = shapeOf(scene);
    // At least one node must use an oblique plane, or the plane branches of the queries below
    // would go untested.
    EXPECT_GT(shape.planes, 0);
    const CdlKDTree::KDNode* node = &scene.getRoot();
    EXPECT_EQ(node->mbKind, 1);
    EXPECT_EQ(node->childrenMB, 1);
    checkMovingQueries(scene, 100);
    // findLeaf follows the planes too.
    for (int i = 0; i < scene.size(); i += 7) {
        Transform t;
        scene.getTransform(i, t);
        // offs is the centre of the path, so the leaf that contains it must list the sphere.
        EXPECT_TRUE(leafHolds(scene.findLeaf(t.offs), i)) << i;
    }
}

TEST(KDTreeMeshes, IsInsideOfClosedMeshes) {
    TriangleMesh mesh;
    Rng rng(4242);
    struct Cube {
        Vector centre, axes[3];
    };
    std::vector<Cube> cubes;
    // The grid has 10 x 10 x 8 = 800 cubes and 9600 triangles. The centres are 4 apart and move by
    // up to 0.3 on each axis, while a corner reaches at most 0.8 * sqrt(3), about 1.39. As 1.69 is
    // less than half the spacing, no two cubes touch.
    for (int gx = 0; gx < 10; ++gx)
        for (int gy = 0; gy < 10; ++gy)
            for (int gz = 0; gz < 8; ++gz) {
                Cube c;
                c.centre = Vector(gx * 4.0f, gy * 4.0f, gz * 4.0f) + rng.inBox(0.3f);
                Vector a = rng.direction();
                Vector b = unit(cross(a, rng.direction()));
                // The cross product completes a right-handed set, which addCube needs for outward
                // faces.
                Vector d = cross(a, b);
                float s = rng.uniform(0.3f, 0.8f);
                c.axes[0] = a * s;
                c.axes[1] = b * (s * rng.uniform(0.6f, 1.0f));
                c.axes[2] = d * (s * rng.uniform(0.6f, 1.0f));
                mesh.addCube(c.centre, c.axes);
                cubes.push_back(c);
            }
    ASSERT_TRUE(mesh.build(mesh.size(), false, false, false));
    int inside = 0;
    for (int q = 0; q < 3000; ++q) {
        Vector p = Vector(rng.uniform(-2, 38), rng.uniform(-2, 38), rng.uniform(-2, 30));
        // The cube a point belongs to, skipping points close to a face.
        bool want = false, nearFace = false;
        for (const Cube& c : cubes) {
            bool in = true;
            for (int k = 0; k < 3; ++k) {
                // The coordinate in units of the half axis: with an axis of (0.5, 0, 0), an offset
                // of 0.25 along x gives 0.125 / 0.25 = 0.5. The point is inside when all three lie
                // between -1 and 1.
                float l = dot(p - c.centre, c.axes[k]) / dot(c.axes[k], c.axes[k]);
                // This tests the planes of the faces, not the faces alone, so it also drops points
                // level with a distant cube's face. That only costs some samples and keeps
                // rounding out of the result.
                if (std::fabs(std::fabs(l) - 1) < 1e-3f) nearFace = true;
                if (std::fabs(l) > 1) in = false;
            }
            want = want || in;
        }
        if (nearFace) continue;
        inside += want;
        EXPECT_EQ(mesh.isInside(p, 0), want) << p.x << " " << p.y << " " << p.z;
    }
    // Most of the space is empty, so an isInside that answered false throughout would pass nearly
    // every check above. This makes sure that enough points really lay inside.
    EXPECT_GT(inside, 20);
    Rng rays(4243);
    for (int q = 0; q < 300; ++q) {
        CdlKDTree::KDRay ray = randomRay(rays, 20);
        // Moves the origin to the middle of the grid. Changing it after set is fine for
        // invDirection, which depends on the direction alone.
        ray.origin = ray.origin + Vector(18, 18, 14);
        expectFirstHit(mesh, mesh.size(), ray, nullptr, 0);
    }
}

TEST(KDTreeMeshes, IsInsideLooksAlongPlusZ) {
    // One triangle above the point, facing +Z: a ray along +Z meets its back.
    TriangleMesh mesh;
    // The edges from the first corner are (10, 0, 0) and (5, 10, 0); their cross product is (0, 0,
    // 100), so the normal points along +Z.
    mesh.tris.push_back({Vector(-5, -5, 1), Vector(5, -5, 1), Vector(0, 5, 1)});
    ASSERT_TRUE(mesh.build(1, false, false, false));
    EXPECT_TRUE(mesh.isInside(Vector(0, 0, 0), 0));
    // From z = 2 the triangle lies behind the ray, and with no hit the point counts as outside.
    EXPECT_FALSE(mesh.isInside(Vector(0, 0, 2), 0));
    // Facing the point: a front face.
    TriangleMesh facing;
    // The last two corners have changed places, which turns the normal to -Z.
    facing.tris.push_back({Vector(-5, -5, 1), Vector(0, 5, 1), Vector(5, -5, 1)});
    ASSERT_TRUE(facing.build(1, false, false, false));
    EXPECT_FALSE(facing.isInside(Vector(0, 0, 0), 0));
    // A wall across +X is not what the test looks at.
    TriangleMesh wall;
    // The triangle lies in the plane x = 1. A ray along +Z runs parallel to it, so intersect sees
    // a zero determinant and reports a miss.
    wall.tris.push_back({Vector(1, -5, -5), Vector(1, 5, -5), Vector(1, 0, 5)});
    ASSERT_TRUE(wall.build(1, false, false, false));
    EXPECT_FALSE(wall.isInside(Vector(0, 0, 0), 0));
}

TEST(KDTreeEdges, SmallScenesStayOneLeaf) {
    // The same point scene is built both as a box tree and as a point tree; the two start to
    // divide at 16 and 32 objects.
    struct Case {
        int count;
        bool points;
        bool leaf;
    } cases[] = {{0, false, true}, {15, false, true}, {16, false, false}, {31, true, true}, {32, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        PointScene scene;
        scene.random(c.count, 5u + uint32_t(c.count));
        ASSERT_TRUE(scene.build(c.count, false, false, c.points));
        EXPECT_EQ(scene.getRoot().isLeaf(), c.leaf);
        if (c.leaf) {
            EXPECT_EQ(scene.getRoot().count, c.count);
        }
        expectAllInLeaves(scene, c.count);
    }
    // An empty tree is still built, so the queries must work on a root leaf without objects.
    PointScene empty;
    ASSERT_TRUE(empty.build(0, false, false, true));
    CdlKDTree::PT r[2];
    EXPECT_EQ(empty.findNearest(Vector(), r, 2, 1e17f, nullptr), 0);
    CdlKDTree::KDRay ray;
    ray.set(Vector(), Vector(1, 0, 0), 0, 1e18f);
    EXPECT_EQ(empty.firstHit(ray, nullptr, 0, nullptr), -1);
    EXPECT_FALSE(empty.isInside(Vector(), 0));
    // With one leaf the descent ends at the root wherever the point lies. The cast makes both
    // sides the same pointer type, so the comparison is by address.
    EXPECT_EQ(&empty.findLeaf(Vector(3, 3, 3)), static_cast<const CdlKDTree::KDNode*>(&empty.getRoot()));
}

TEST(KDTreeEdges, CoincidentPointsMakeOneLeaf) {
    PointScene scene;
    // All the points are the same, so no plane can separate them and the leaf grows far beyond its
    // usual size.
    scene.points.assign(1000, Vector(3.5f, -2, 7));
    ASSERT_TRUE(scene.build(1000, false, false, true));
    EXPECT_TRUE(scene.getRoot().isLeaf());
    EXPECT_EQ(scene.getRoot().count, 1000);
    std::vector<CdlKDTree::PT> r(5);
    // A radius of 0 still accepts a distance of exactly 0. All 1000 points qualify, and the count
    // limits the result to five.
    EXPECT_EQ(scene.findNearest(Vector(3.5f, -2, 7), r.data(), 5, 0.0f, nullptr), 5);
}

TEST(KDTreeEdges, ConcentricBoxesStayOneLeaf) {
    BoxScene scene;
    for (int i = 0; i < 200; ++i) {
        float h = 1.0f + float(i);
        // Each box contains the centre, with half sizes from 1 to 200. A plane through the centre
        // crosses them all, so dividing there would only copy the list into both children.
        scene.boxes.push_back({Vector(-h, -h, -h), Vector(h, h, h)});
    }
    ASSERT_TRUE(scene.build(scene.size(), false, false, false));
    EXPECT_TRUE(scene.getRoot().isLeaf());
    EXPECT_EQ(scene.getRoot().count, 200);
    // extent keeps its default of 1, so the ray origins stay within 1.3 of the centre. They lie
    // inside all boxes but perhaps the smallest, and most hits are exits.
    checkBoxQueries(scene, 3);
}

TEST(KDTreeEdges, StraddlingBoxIsFoundFromBothSides) {
    BoxScene scene;
    scene.random(2000, 55);
    // The centres of the random boxes reach about 50 from the origin, so this box with its 60
    // passes through the range on both sides.
    scene.boxes.push_back({Vector(-1, -1, -60), Vector(1, 1, 60)});  // crosses the whole scene along z
    const int big = scene.size() - 1;
    ASSERT_TRUE(scene.build(scene.size(), false, false, false));
    int leavesWithBig = 0;
    std::vector<const CdlKDTree::KDNode*> stack{&scene.getRoot()};
    while (!stack.empty()) {
        const CdlKDTree::KDNode* n = stack.back();
        stack.pop_back();
        if (n->isLeaf())
            leavesWithBig += leafHolds(*n, big);
        else
            stack.insert(stack.end(), {n->child(0), n->child(1)});
    }
    // More than two leaves must list the box, which shows that it was handed to both children at
    // several splits.
    EXPECT_GT(leavesWithBig, 2);
    for (float z : {-50.0f, -10.0f, 0.0f, 10.0f, 50.0f}) {
        std::vector<CdlKDTree::PT> r(64);
        // A radius of 0 returns only boxes that contain the point. The long box contains each of
        // the five points, so it must be among them.
        int found = scene.findNearest(Vector(0, 0, z), r.data(), 64, 0.0f, nullptr);
        // Only the first found entries were filled in by the query, so the search ends there and
        // not at the end of the vector.
        EXPECT_TRUE(std::any_of(r.begin(), r.begin() + found, [&](const CdlKDTree::PT& p) { return p.index == big; }));
        CdlKDTree::KDRay ray;
        ray.set(Vector(-100, 0.5f, z), Vector(1, 0, 0), 0, 1e18f);
        expectFirstHit(scene, scene.size(), ray, nullptr, 0);
    }
}

TEST(KDTreeEdges, BadObjectsStayInTheTree) {
    // NaN, infinite and inverted objects: the build completes, every object
    // is in some leaf and the queries answer without touching anything else.
    const float nan = std::nanf(""), inf = INFINITY;
    BoxScene boxes;
    boxes.random(3000, 17);
    // The largest index used is 29 * 90 + 2 = 2612, which is within the 3000 boxes.
    for (int i = 0; i < 30; ++i) {
        boxes.boxes[size_t(i * 90)].pmin.x = nan;
        std::swap(boxes.boxes[size_t(i * 90 + 1)].pmin, boxes.boxes[size_t(i * 90 + 1)].pmax);
        boxes.boxes[size_t(i * 90 + 2)].pmax.y = inf;
    }
    PointScene points;
    points.random(3000, 18);
    points.points[7] = Vector(nan, 0, 0);
    points.points[8] = Vector(0, -inf, 0);
    MovingSpheres moving;
    moving.random(3000, 19);
    moving.spheres[9].start = Vector(0, nan, 0);
    // Here getTransform multiplies infinity by 1 / infinity = 0 and gets NaN, so the build meets
    // half axes that are not numbers as well as an infinite centre.
    moving.spheres[10].motion = Vector(inf, 0, 0);
    CdlKDTree* trees[] = {&boxes, &points, &moving};
    Rng rng(20);
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        CdlKDTree& tree = *trees[kind];
        // kind selects the division: 0 for boxes, 1 for points and 2 for motion blur.
        ASSERT_TRUE(tree.build(3000, kind == 2, false, kind == 1));
        expectAllInLeaves(tree, 3000);
        std::vector<CdlKDTree::PT> r(8);
        for (int q = 0; q < 50; ++q) {
            CdlKDTree::KDRay ray = randomRay(rng, 40);
            // The result is not compared, since the order of distances means little with such
            // objects; the walk only has to finish.
            tree.firstHit(ray, nullptr, 0.5f, nullptr);
            EXPECT_LE(tree.findNearest(rng.inBox(40), r.data(), 8, 5, nullptr), 8);
            // Each comparison with a NaN coordinate is false, yet the descent must still end at a
            // leaf.
            tree.findLeaf(Vector(nan, 1, 2));
            tree.isInside(rng.inBox(40), 0);
        }
    }
}

TEST(KDTreeEdges, NegativeCountIsRefused) {
    // The capture has to exist before the build, so that it receives the message.
    test_support::LogCapture log;
    PointScene scene;
    EXPECT_FALSE(scene.build(-3, false, false, true));
    EXPECT_FALSE(scene.isBuilt());
    EXPECT_NE(log.text().find("[ERROR] CdlKDTree::build with a negative object count -3"), std::string::npos);
    // Even after a refused build the root is a leaf, so it can still be looked at.
    EXPECT_TRUE(scene.getRoot().isLeaf());
}

TEST(KDTreeEdges, FindNearestKeepsTheNearestAndHonoursTheCount) {
    PointScene scene;
    for (int i = 0; i < 10; ++i) scene.points.push_back(Vector(float(i), 0, 0));
    ASSERT_TRUE(scene.build(10, false, false, true));
    CdlKDTree::PT r[10];
    // The three nearest points lie 0.5, 1.5 and 2.5 away. The indices are sorted before the
    // comparison because their order in the result is not fixed.
    ASSERT_EQ(scene.findNearest(Vector(-0.5f, 0, 0), r, 3, 100, nullptr), 3);
    std::vector<int> got{r[0].index, r[1].index, r[2].index};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    // A count of zero, a negative count and a missing result array must each give 0 results.
    EXPECT_EQ(scene.findNearest(Vector(), r, 0, 100, nullptr), 0);
    EXPECT_EQ(scene.findNearest(Vector(), r, -1, 100, nullptr), 0);
    EXPECT_EQ(scene.findNearest(Vector(), nullptr, 3, 100, nullptr), 0);
    // The points at 3, 4 and 5 qualify, two of them at a distance of exactly 1.
    EXPECT_EQ(scene.findNearest(Vector(4, 0, 0), r, 10, 1.0f, nullptr), 3);  // radius is inclusive
}

TEST(KDTreeEdges, RebuildEqualsFreshBuild) {
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        BoxScene boxes, freshBoxes;
        PointScene points, freshPoints;
        MovingSpheres moving, freshMoving;
        boxes.random(3000, 1);
        // Both scenes need identical objects, or the dumps could not be equal.
        freshBoxes.boxes = boxes.boxes;
        points.random(3000, 2);
        freshPoints.points = points.points;
        moving.random(3000, 3);
        freshMoving.spheres = moving.spheres;
        CdlKDTree* trees[3][2] = {{&boxes, &freshBoxes}, {&points, &freshPoints}, {&moving, &freshMoving}};
        CdlKDTree& reused = *trees[kind][0];
        CdlKDTree& fresh = *trees[kind][1];
        bool mb = kind == 2, pts = kind == 1;
        // First over other objects, then over the real ones.
        ASSERT_TRUE(reused.build(1500, mb, false, pts));
        ASSERT_TRUE(reused.build(3000, mb, false, pts));
        ASSERT_TRUE(fresh.build(3000, mb, false, pts));
        EXPECT_EQ(dumpTree(reused), dumpTree(fresh));
        EXPECT_EQ(reused.getFlags(), fresh.getFlags());
        reused.clear();
        // clear must also drop the flags, so that the tree no longer counts as built.
        EXPECT_EQ(reused.getFlags(), 0u);
        EXPECT_TRUE(reused.getRoot().isLeaf());
        EXPECT_EQ(reused.getRoot().count, 0);
    }
}

TEST(KDTreeEdges, ParallelWithoutManagerDividesHere) {
    // The test depends on this: with a global manager the parallel build could take another path.
    ASSERT_EQ(CDLUtils::getGlobalThreadManager(), nullptr);
    PointScene a, b;
    a.random(20000, 8);
    b.points = a.points;
    ASSERT_TRUE(a.build(a.size(), false, true, true));
    ASSERT_TRUE(b.build(b.size(), false, false, true));
    EXPECT_EQ(dumpTree(a), dumpTree(b));
    // The progress values must match too, which shows that the same steps were reported in the
    // same order.
    EXPECT_EQ(a.totals, b.totals);
}

TEST(KDTreeProgress, SerialBuildReportsTheWholeTree) {
    BoxScene scene;
    scene.random(20000, 31);
    ASSERT_TRUE(scene.build(scene.size(), false, false, false));
    ASSERT_FALSE(scene.totals.empty());
    // The last call must report exactly kFullProgress, so no part of the tree was left out of the
    // sum or counted twice.
    EXPECT_EQ(scene.totals.back(), uint32_t(CdlKDTree::kFullProgress));
    EXPECT_TRUE(std::is_sorted(scene.totals.begin(), scene.totals.end()));
    for (DWORD caller : scene.callers) EXPECT_EQ(caller, GetCurrentThreadId());
}

TEST(KDTreeProgress, AbortedBuildStaysQueryable) {
    struct Case {
        int kind;  // 0 boxes, 1 points, 2 moving
        int fromCall;
        int value;
    } cases[] = {{0, 0, 1}, {0, 3, 2}, {0, 20, -1}, {1, 0, 1}, {1, 5, 1}, {2, 0, 1}, {2, 9, 4}};
    for (const Case& c : cases) {
        // Joins kind and call in one number: 209 stands for moving spheres stopped from call 9.
        SCOPED_TRACE(c.kind * 100 + c.fromCall);
        BoxScene boxes;
        PointScene points;
        MovingSpheres moving;
        boxes.random(10000, 41);
        points.random(10000, 42);
        moving.random(10000, 43);
        TestTree* trees[] = {&boxes, &points, &moving};
        TestTree& tree = *trees[c.kind];
        // The cases include -1, 2 and 4 because any value other than 0 has to stop the build.
        tree.stopFrom(c.fromCall, c.value);
        // An abort is not a failure: build returns true and the tree stays usable, with large
        // leaves where the division ended early.
        ASSERT_TRUE(tree.build(10000, c.kind == 2, false, c.kind == 1));
        EXPECT_EQ(tree.getFlags() & (CdlKDTree::kBuilt | CdlKDTree::kAborted),
                  uint32_t(CdlKDTree::kBuilt | CdlKDTree::kAborted));
        EXPECT_EQ(tree.getErrorFlags(), 0u);
        // The hook is asked no more once it said stop.
        EXPECT_EQ(int(tree.totals.size()), c.fromCall + 1);
        // A fully divided tree normally stops at 31 points or 15 boxes, so a larger leaf shows
        // that part of the work was left undone.
        EXPECT_GT(shapeOf(tree).largestLeaf, c.kind == 1 ? 31 : 15);
        expectAllInLeaves(tree, 10000);
        if (c.kind == 0) {
            expectLeavesHoldBoxes(boxes);
            checkBoxQueries(boxes, 9);
        } else if (c.kind == 1) {
            expectLeavesHoldPoints(points);
            checkPointQueries(points, 9);
        } else {
            checkMovingQueries(moving, 9);
        }
    }
}

TEST(KDTreeMemory, FailedAllocationsReturnFalseAndLeakNothing) {
    test_support::LogCapture log;
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        BoxScene boxes;
        PointScene points;
        MovingSpheres moving;
        boxes.random(400, 61);
        points.random(800, 62);
        moving.random(400, 63);
        TestTree* trees[] = {&boxes, &points, &moving};
        TestTree& tree = *trees[kind];
        const int n = kind == 1 ? 800 : 400;
        const bool mb = kind == 2, pts = kind == 1;
        ASSERT_TRUE(tree.build(n, mb, false, pts));
        // The dump of an undisturbed build, compared at the end with one made after all the
        // failures.
        const std::vector<uint32_t> good = dumpTree(tree);
        tree.clear();
        {
            // Whatever the log and the debugger output keep once they wrote.
            kelto_test::FaultScope fault(1, 0);
            EXPECT_FALSE(tree.build(n, mb, false, pts));
        }
        tree.clear();
        // Empties the recorded debug output, so that the message of the trial failure is not taken
        // for one from the loop below.
        winstub::takeDebugOutput();
        int64_t before = kelto_test::stats().totalAllocs;
        ASSERT_TRUE(tree.build(n, mb, false, pts));
        // Counting the allocations of a successful build tells the loop how many there are to
        // fail, one per pass.
        const int allocations = int(kelto_test::stats().totalAllocs - before);
        tree.clear();
        ASSERT_GT(allocations, 3);
        int divisionFailures = 0;
        for (int k = 0; k < allocations; ++k) {
            SCOPED_TRACE(k);
            test_support::LiveBlocks blocks;
            bool built;
            {
                // The inner block ends the fault before the checks run, since the checks and their
                // messages may allocate too.
                kelto_test::FaultScope fault(1, k);
                built = tree.build(n, mb, false, pts);
            }
            EXPECT_FALSE(built);
            EXPECT_FALSE(tree.isBuilt());
            EXPECT_TRUE(tree.getRoot().isLeaf());
            EXPECT_EQ(tree.getRoot().count, 0);
            // Failures outside the division, such as those while the build is being set up, do not
            // write this message, so the error flag is checked only when it appears.
            if (winstub::takeDebugOutput().find("#Out of memory in CdlKDTree::KDNode::Divide") != std::string::npos) {
                ++divisionFailures;
                EXPECT_EQ(tree.getErrorFlags(), uint32_t(CdlKDTree::kErrorOutOfMemory));
            }
            tree.clear();
            // Runs after clear, so a block still alive here was lost by the failed build and not
            // held by the tree.
            blocks.expectLeakFree();
        }
        // Makes sure that the failures really reached the division; otherwise the check of the
        // error flag would never have run.
        EXPECT_GT(divisionFailures, 0);
        ASSERT_TRUE(tree.build(n, mb, false, pts));
        // After so many failed builds the tree object must still produce exactly the same result.
        EXPECT_EQ(dumpTree(tree), good);
    }
    EXPECT_NE(log.text().find("#Out of memory in CdlKDTree::KDNode::DivideP\n"), std::string::npos);
    EXPECT_NE(log.text().find("#Out of memory in CdlKDTree::KDNode::DivideMB 1\n"), std::string::npos);
    EXPECT_NE(log.text().find("#Out of memory in CdlKDTree::KDNode::Divide 3\n"), std::string::npos);
}

TEST(KDTreeRays, GrazingRaysEnterTheBox) {
    // The box test needs only the bounds, so a single node without a tree is enough.
    CdlKDTree::KDNode node;
    node.bounds.pmin = Vector(0, 0, 0);
    node.bounds.pmax = Vector(1, 1, 1);
    struct Case {
        Vector origin, direction;
        float tmin, tmax;
        bool hits;
    } cases[] = {
        {Vector(-1, 1 + 5e-7f, 0.5f), Vector(1, 0, 0), 0, 10, true},   // grazes the top within 1e-6
        {Vector(-1, 1 + 1e-3f, 0.5f), Vector(1, 0, 0), 0, 10, false},  // passes above
        {Vector(-1, 0.5f, 0.5f), Vector(1, 0, 0), 0, 0.9f, false},     // stops short
        {Vector(-1, 0.5f, 0.5f), Vector(1, 0, 0), 0, 1.0f, true},      // ends on the face
        {Vector(2, 0.5f, 0.5f), Vector(1, 0, 0), 0, 10, false},        // points away
        {Vector(0.5f, 0.5f, 0.5f), Vector(0, 0, -1), 0, 1e18f, true},  // starts inside
        {Vector(0.5f, 0.5f, 3), Vector(0, 0, -2), 1.0f, 1.2f, true},   // non-unit direction
        {Vector(0.5f, 0.5f, 3), Vector(0, 0, -2), 0, 0.9f, false},
    };
    for (const Case& c : cases) {
        CdlKDTree::KDRay ray;
        ray.set(c.origin, c.direction, c.tmin, c.tmax);
        // In the case with direction (0, 0, -2) from z = 3, the top face at z = 1 is reached at t
        // = 1. A range from 1 to 1.2 therefore hits, while one ending at 0.9 does not.
        EXPECT_EQ(node.rayHitsBox(ray), c.hits) << c.origin.x << " " << c.origin.y << " " << c.tmax;
    }
    CdlKDTree::KDRay ray;
    ray.set(Vector(), Vector(0, -0.0f, 2), 0, 1);
    // A zero component gets a large finite inverse that keeps the sign of the zero. With a true
    // infinity, a ray lying in a face would multiply 0 by infinity and get NaN.
    EXPECT_EQ(ray.invDirection.x, 1e18f);
    EXPECT_EQ(ray.invDirection.y, -1e18f);
    EXPECT_EQ(ray.invDirection.z, 0.5f);
}

TEST(KDTreeRays, ConesReachBoxesThroughTheirFaces) {
    CdlKDTree::KDNode node;
    node.bounds.pmin = Vector(0, 0, 0);
    node.bounds.pmax = Vector(10, 10, 1);
    struct Case {
        Vector origin;
        float tmin, tmax, base, growth;
        bool reaches;
    } cases[] = {
        // A cylinder above the middle of the top face, dipping into it
        // between its ends, away from every corner and edge.
        {Vector(0, 5, 1.05f), 4, 6, 0.1f, 0, true},
        {Vector(0, 5, 1.2f), 4, 6, 0.1f, 0, false},
        // A cone that reaches the face only near its far end.
        {Vector(0, 5, 1.5f), 2, 6, 0, 0.1f, true},
        {Vector(0, 5, 1.5f), 2, 4, 0, 0.1f, false},
        // Beyond the box along the ray.
        {Vector(20, 5, 0.5f), 0, 5, 0.5f, 0, false},
    };
    // All rays run along +X. The cone at z = 1.5 has a radius of 0.6 at t = 6 and dips to 0.9,
    // below the top face at 1; at t = 4 the radius is 0.4 and it stops at 1.1.
    for (const Case& c : cases) {
        CdlKDTree::KDConeRay ray;
        ray.setCone(c.origin, Vector(1, 0, 0), c.tmin, c.tmax, c.base, c.growth);
        EXPECT_EQ(node.coneHitsBox(ray), c.reaches) << c.origin.z << " " << c.tmax;
    }
    // The query finds the point the face test lets through.
    PointScene scene;
    Rng rng(12);
    for (int i = 0; i < 5000; ++i) scene.points.push_back(Vector(rng.uniform(0, 10), rng.uniform(0, 10), rng.uniform(0, 1)));
    // Lies 0.051 below the axis of the cone at t = 5, within its radius of 0.1, so the query has
    // at least this point to find.
    scene.points.push_back(Vector(5, 5, 0.999f));
    ASSERT_TRUE(scene.build(scene.size(), false, false, true));
    CdlKDTree::KDConeRay ray;
    ray.setCone(Vector(0, 5, 1.05f), Vector(1, 0, 0), 4.9f, 5.1f, 0.1f, 0);
    expectNearestOnRay(scene, scene.size(), ray, nullptr);
    // expectNearestOnRay worked on a copy, so the ray still has its full range here. The check
    // rules out that both searches agreed on finding nothing.
    EXPECT_NE(scene.nearestOnRay(ray, nullptr), -1);
}

TEST(KDTreeRays, ControlsFilterHits) {
    // Boxes on a line along x, hit one after another.
    BoxScene scene;
    // Box i covers x from 2i to 2i + 1, so the boxes are separated by gaps of the same width.
    for (int i = 0; i < 40; ++i) scene.boxes.push_back({Vector(i * 2.0f, -0.5f, -0.5f), Vector(i * 2.0f + 1, 0.5f, 0.5f)});
    ASSERT_TRUE(scene.build(40, false, false, false));
    CdlKDTree::KDRay ray;
    ray.set(Vector(-5, 0, 0), Vector(1, 0, 0), 0, 1e18f);
    struct RejectFirst : CdlKDTree::TraverseControl {
        bool rejectHit(int index, float, int) override { return index == 0; }
    } rejectFirst;
    CdlKDTree::KDRay r1 = ray;
    int code = 0;
    EXPECT_EQ(scene.firstHit(r1, &rejectFirst, 0, &code), 1);
    // Box 1 begins at x = 2, which is 7 from the origin at -5. The rejected hit on box 0 at
    // distance 5 must not have shortened the ray for good.
    EXPECT_EQ(r1.tmax, 7.0f);
    EXPECT_EQ(code, 1);
    CdlKDTree::Skip skip(1);
    CdlKDTree::KDRay r2 = ray;
    r2.origin = Vector(2.5f, 0, 0);  // inside box 1: skipped, so box 2 is next
    EXPECT_EQ(scene.firstHit(r2, &skip, 0, &code), 2);
    // Box 2 begins at x = 4, which is 1.5 from the new origin.
    EXPECT_EQ(r2.tmax, 1.5f);
    CdlKDTree::KDRay r3 = ray;
    r3.origin = Vector(2.5f, 0, 0);
    EXPECT_EQ(scene.firstHit(r3, nullptr, 0, &code), 1);
    // Without the skip, the ray starts inside box 1 and leaves it, which rayBox reports as code 2.
    EXPECT_EQ(code, 2);
    // With 40 boxes only index 0 is divisible by 1000, and -1 matches no object, so the filter
    // serves mainly to count the leaves entered.
    RejectEvery counting(1000, -1);
    CdlKDTree::KDRay r4 = ray;
    scene.firstHit(r4, &counting, 0, nullptr);
    EXPECT_GT(counting.leaves, 0);
}
