// The host mesh tree: one tree per node and mode, rebuilt only when needed,
// a watertight ray test that agrees with brute force, distances and normals
// against independent computations, and the shortage road.
#include "kelto_render_max/host/mesh_tree_max.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "platform/max/max_interface_testing.h"
#include "tests/host/mesh_tree_fixture.h"
#include "tests/support/alloc_check.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using CDLUtils::CdlKDTree;
using host_test::vec;
using KUtils::Vector;

namespace {

// Takes a MeshTreeMax through its life: get attaches it to a node, Update builds it from the
// node's mesh, and the ray, distance, normal and inside queries read what was built. The answers
// are held against separate calculations: a scan over all faces, a closest point found by regions
// and cross products worked out here. The fixture owns the node, and deleting it must take the
// object and its trees along, which TearDown checks by the host heap count. Random input comes
// from fixed seeds, so a failing index can be run again.
CdlKDTree::KDRay makeRay(const Vector& o, const Vector& d, float tmax = 1e30f) {
    CdlKDTree::KDRay ray;
    ray.set(o, d, 0.0f, tmax);
    return ray;
}

// A node holding obj, and the host heap back where it was at the end.
class MeshTreeTest : public ::testing::Test {
protected:
    void SetUp() override { blocks = maxstub::hostHeapLiveBlocks(); }
    void TearDown() override {
        delete node;
        EXPECT_EQ(maxstub::hostHeapLiveBlocks(), blocks) << "trees and objects go with their node";
    }
    // Gives the tree without building it; the caller has to call Update before queries mean
    // anything. The node is stored in the fixture, which deletes it in TearDown.
    MeshTreeMax* treeOf(Object* obj, int mode = 0) {
        node = new INode(u"Gizmo01");
        node->SetObjectRef(obj);
        return MeshTreeMax::get(node, true, mode);
    }

    long blocks = 0;
    INode* node = nullptr;
};

TEST_F(MeshTreeTest, OneTreePerNodeAndMode) {
    node = new INode(u"Gizmo01");
    EXPECT_EQ(MeshTreeMax::get(nullptr, true, 0), nullptr);
    // With the second argument false, get looks for a tree and makes none; after the tree exists
    // the same call finds it.
    EXPECT_EQ(MeshTreeMax::get(node, false, 0), nullptr);
    MeshTreeMax* a = MeshTreeMax::get(node, true, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(MeshTreeMax::get(node, true, 0), a);
    EXPECT_EQ(MeshTreeMax::get(node, false, 0), a);
    // The mode is part of the key, so the same node gets a second tree beside the first.
    MeshTreeMax* b = MeshTreeMax::get(node, true, 3);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(b->mode(), 3);
    // Each tree is a dependent of the node, which is how change messages reach it.
    EXPECT_EQ(node->NumDependents(), 2);
    EXPECT_EQ(maxstub::notificationCount(NOTIFY_SCENE_OBJECT_CHANGED), 1) << "registered once per process";
    EXPECT_EQ(a->node(), node);
}

TEST_F(MeshTreeTest, RebuildsOnlyWhenOutOfDateOrOutsideTheValidity) {
    TriObject* grid = host_test::makeGrid(4);
    grid->SetValidity(Interval(0, 100));
    MeshTreeMax* tree = treeOf(grid);
    ASSERT_NE(tree, nullptr);
    EXPECT_TRUE(tree->Update(10));
    EXPECT_EQ(tree->faceCount(), 32);
    EXPECT_EQ(tree->validity(), Interval(0, 100));
    // Time 10 lies in 0 to 100 and nothing has changed, so there is no work and the result is
    // false. False also stands for a failed build, as the shortage test shows.
    EXPECT_FALSE(tree->Update(10));
    EXPECT_FALSE(tree->Update(100));
    EXPECT_TRUE(tree->Update(101)) << "outside the validity";
    // The rebuild at 101 took over the object's interval of 0 to 100 again, so 50 is inside it.
    EXPECT_FALSE(tree->Update(50));

    node->SetNodeTM(0, TransMatrix(Point3(1.0f, 0.0f, 0.0f)));  // a change message from the node
    EXPECT_TRUE(tree->isOutOfDate());
    EXPECT_TRUE(tree->Update(50));
    // The second road to an out-of-date tree: a scene notification naming the node, with no
    // reference message.
    BroadcastNotification(NOTIFY_SCENE_OBJECT_CHANGED, node);
    EXPECT_TRUE(tree->Update(50));
    EXPECT_FALSE(tree->Update(50));

    PartID part = PART_ALL;
    // The messages are sent by hand from here on. The returned value asks the host to delete the
    // tree, but nobody acts on it, so the tree can still be used below.
    EXPECT_EQ(tree->NotifyRefChanged(FOREVER, node, part, REFMSG_TARGET_DELETED, TRUE), REF_AUTO_DELETE);
    // An unknown message is accepted and must not cost a rebuild.
    EXPECT_EQ(tree->NotifyRefChanged(FOREVER, node, part, 1234, TRUE), REF_SUCCEED);
    EXPECT_FALSE(tree->isOutOfDate());
    EXPECT_EQ(tree->NotifyRefChanged(FOREVER, node, part, REFMSG_REF_DELETED, TRUE), REF_SUCCEED);
    EXPECT_TRUE(tree->isOutOfDate()) << "no other dependents";
}

class NoMesh : public Object {
public:
    Class_ID ClassID() override { return Class_ID(0x77, 0x77); }
};

TEST_F(MeshTreeTest, ObjectWithoutTriangleMeshGivesAnEmptyTree) {
    MeshTreeMax* tree = treeOf(new NoMesh);
    ASSERT_NE(tree, nullptr);
    // Having no mesh is a finished build with no faces, so the result is true, unlike a build that
    // ran out of memory.
    EXPECT_TRUE(tree->Update(0));
    EXPECT_EQ(tree->faceCount(), 0);
    CdlKDTree::KDRay ray = makeRay(Vector(0.5f, 0.5f, 5.0f), Vector(0, 0, -1));
    EXPECT_EQ(tree->firstHit(ray, nullptr, 0.0f, nullptr), -1);
    Vector n;
    // Face 0 does not exist here. The query answers with the fixed normal (1, 0, 0) and does not
    // index an empty mesh.
    tree->getNormal(n, 0, Vector());
    EXPECT_TRUE(n == Vector(1, 0, 0));
    Vector a, b, c;
    EXPECT_FALSE(tree->getTriangle(0, a, b, c));
    EXPECT_FALSE(tree->isInside(Vector(), 0.0f));
}

TEST_F(MeshTreeTest, RaysThroughSharedEdgesAndVerticesNeverFallThrough) {
    const int n = 8;
    MeshTreeMax* tree = treeOf(host_test::makeGrid(n, 0.3f, 7));
    ASSERT_TRUE(tree->Update(0));
    const Mesh& mesh = tree->mesh();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    int rays = 0;
    auto aim = [&](const Point3& target) {
        for (int k = 0; k < 8; ++k) {
            // Down at the target from a random slant.
            Vector d(0.4f * u(rng), 0.4f * u(rng), -1.0f);
            // Starting three times d before the target puts the target at parameter 3. As d is not
            // of unit length, the parameter counts multiples of d and not distance.
            Vector o = vec(target) - d * 3.0f;
            CdlKDTree::KDRay ray = makeRay(o, d);
            int code = 0;
            const int hit = tree->firstHit(ray, nullptr, 0.0f, &code);
            ++rays;
            EXPECT_GE(hit, 0) << "ray through (" << target.x << ", " << target.y << ") fell through";
            EXPECT_EQ(code, 1) << "the grid faces up";
            // The search shortens tmax to the hit it found. The tolerance leaves room for a
            // slanted ray that meets a neighbouring face slightly earlier.
            EXPECT_NEAR(ray.tmax, 3.0f, 0.05f);
        }
    };
    // Every inner vertex and the middle of every inner edge.
    for (int i = 0; i < mesh.numVerts; ++i) {
        const Point3& p = mesh.verts[i];
        // Border vertices are left out, because a slanted ray through them may pass beside the
        // grid.
        if (p.x > 0 && p.x < n && p.y > 0 && p.y < n) aim(p);
    }
    for (int f = 0; f < mesh.numFaces; ++f)
        for (int k = 0; k < 3; ++k) {
            // The remainder joins corner 2 back to corner 0. An inner edge belongs to two faces
            // and is therefore aimed at twice.
            Point3 mid = (mesh.verts[mesh.faces[f].v[k]] + mesh.verts[mesh.faces[f].v[(k + 1) % 3]]) * 0.5f;
            if (mid.x > 0 && mid.x < n && mid.y > 0 && mid.y < n) aim(mid);
        }
    // The 49 inner vertices and twice 176 inner edges make 401 targets, or 3208 rays at eight
    // each. The bound catches a filter that leaves out too much.
    EXPECT_GT(rays, 1000);

    // Straight down through grid lines of a flat grid: exactly on the edges.
    delete node;
    // treeOf stores over this pointer, so the first node had to be deleted by hand; TearDown takes
    // the second.
    node = nullptr;
    tree = treeOf(host_test::makeGrid(n));
    ASSERT_TRUE(tree->Update(0));
    for (int y = 1; y < 2 * n; ++y)
        for (int x = 1; x < 2 * n; ++x) {
            // Half steps put all the points on an edge or vertex: x = 1, y = 1 gives (0.5, 0.5) on
            // a diagonal, x = 2, y = 1 gives (1, 0.5) on a grid line and x = 2, y = 2 is a vertex.
            CdlKDTree::KDRay ray = makeRay(Vector(0.5f * float(x), 0.5f * float(y), 2.0f), Vector(0, 0, -1));
            EXPECT_GE(tree->firstHit(ray, nullptr, 0.0f, nullptr), 0) << x << "," << y;
            // The plane lies at height 0 and these numbers are exact in float, so no tolerance is
            // needed.
            EXPECT_EQ(ray.tmax, 2.0f);
        }
}

TEST_F(MeshTreeTest, RandomRaysAgreeWithBruteForce) {
    MeshTreeMax* tree = treeOf(host_test::makeGrid(24, 2.0f, 3));
    ASSERT_TRUE(tree->Update(0));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    int hits = 0;
    for (int i = 0; i < 2000; ++i) {
        // Origins run from -2 to 26 over a grid from 0 to 24, at heights up to 4 above or below,
        // so rays also start under the surface and beside it.
        Vector o(12.0f + 14.0f * u(rng), 12.0f + 14.0f * u(rng), 4.0f * u(rng));
        Vector d(u(rng), u(rng), u(rng));
        // Each search shortens the tmax of its ray, so both need a fresh one.
        CdlKDTree::KDRay a = makeRay(o, d), b = makeRay(o, d);
        int codeA = 0, codeB = 0;
        const int hitA = tree->firstHit(a, nullptr, 0.0f, &codeA);
        const int hitB = host_test::bruteFirstHit(*tree, b, &codeB);
        // Whether there is a hit must agree, but the face numbers are not compared: at a shared
        // edge either neighbour can be the answer.
        ASSERT_EQ(hitA >= 0, hitB >= 0) << i;
        if (hitA < 0) continue;
        ++hits;
        EXPECT_EQ(a.tmax, b.tmax) << i;
        EXPECT_EQ(codeA, codeB) << i;
    }
    // Rays that miss skip the comparisons, so enough hits are needed for the test to mean
    // anything.
    EXPECT_GT(hits, 400);
}

// The closest point of a triangle, by regions (independent of the tree).
Vector closestOnTriangle(const Vector& p, const Vector& a, const Vector& b, const Vector& c) {
    const Vector ab = b - a, ac = c - a, ap = p - a;
    const float d1 = KUtils::dot(ab, ap), d2 = KUtils::dot(ac, ap);
    // p lies behind a along both edges, so no point of the triangle is nearer than a.
    if (d1 <= 0 && d2 <= 0) return a;
    const Vector bp = p - b;
    const float d3 = KUtils::dot(ab, bp), d4 = KUtils::dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return b;
    const float vc = d1 * d4 - d3 * d2;
    // The difference d1 - d3 is the squared length of ab, so the quotient is the share of the way
    // from a to b. With d1 = 1 and d3 = -3 the point lies a quarter of the way along.
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / (d1 - d3));
    const Vector cp = p - c;
    const float d5 = KUtils::dot(ab, cp), d6 = KUtils::dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
    const float va = d3 * d6 - d5 * d4;
    // The same division for the edge from b to c, with both terms measured from that edge's ends.
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    // No corner or edge was nearest, so p projects into the triangle. The three areas divided by
    // their sum are the weights of the corners.
    const float denom = 1.0f / (va + vb + vc);
    return a + ab * (vb * denom) + ac * (vc * denom);
}

TEST_F(MeshTreeTest, DistancesAgreeWithTheClosestPoint) {
    MeshTreeMax* tree = treeOf(host_test::makeGrid(6, 1.5f, 9));
    ASSERT_TRUE(tree->Update(0));
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> u(-2.0f, 8.0f);
    for (int i = 0; i < 3000; ++i) {
        const int face = int(rng() % uint32_t(tree->faceCount()));
        // The points spread past the grid on all sides and from -5 to 5 in height, so corners,
        // edges and interiors are all likely to be nearest.
        Vector p(u(rng), u(rng), u(rng) - 3.0f);
        Vector a, b, c;
        ASSERT_TRUE(tree->getTriangle(face, a, b, c));
        const Vector q = closestOnTriangle(p, a, b, c) - p;
        const float expected = KUtils::dot(q, q);
        // The tolerance grows with the value: 0.001 near zero and 0.1 for a squared distance of
        // 99.
        EXPECT_NEAR(tree->distanceSq(face, p), expected, 1e-3f * (1.0f + expected)) << i;
    }
    CdlKDTree::PT found[1];
    EXPECT_EQ(tree->findNearest(Vector(2.2f, 3.7f, 10.0f), found, 1, 100.0f, nullptr), 1);
}

TEST_F(MeshTreeTest, NormalsFollowSmoothingGroups) {
    // A closed box: every face its own group, so each face's normal is flat.
    MeshTreeMax* tree = treeOf(host_test::makeBox(Point3(-1, -1, -1), Point3(1, 2, 3)));
    ASSERT_TRUE(tree->Update(0));
    for (int f = 0; f < tree->faceCount(); ++f) {
        Vector a, b, c;
        ASSERT_TRUE(tree->getTriangle(f, a, b, c));
        Vector n;
        tree->getNormal(n, f, (a + b + c) * (1.0f / 3.0f));
        Vector e1 = b - a, e2 = c - a;
        // The cross product of two edges points outward, because makeBox lists its corners
        // counter-clockwise as seen from outside.
        Vector expected(e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x);
        expected = expected * (1.0f / std::sqrt(KUtils::dot(expected, expected)));
        EXPECT_NEAR(n.x, expected.x, 1e-5f);
        EXPECT_NEAR(n.y, expected.y, 1e-5f);
        EXPECT_NEAR(n.z, expected.z, 1e-5f);
    }
    // Inside and outside: rays leave through back faces.
    EXPECT_TRUE(tree->isInside(Vector(0, 0, 0), 0.0f));
    // This point is 0.1 away from three walls at once, near a corner of the box.
    EXPECT_TRUE(tree->isInside(Vector(0.9f, 1.9f, -0.9f), 0.0f));
    EXPECT_FALSE(tree->isInside(Vector(0, 0, -2), 0.0f));
    EXPECT_FALSE(tree->isInside(Vector(3, 0, 0), 0.0f));

    // A smooth grid: corner normals averaged over their faces, weighted by
    // the hit's barycentric coordinates.
    delete node;
    node = nullptr;
    tree = treeOf(host_test::makeGrid(5, 0.8f, 21));
    ASSERT_TRUE(tree->Update(0));
    const Mesh& mesh = tree->mesh();
    std::vector<Vector> average(size_t(mesh.numVerts));
    for (int f = 0; f < mesh.numFaces; ++f) {
        Vector a, b, c;
        tree->getTriangle(f, a, b, c);
        // The second edge starts at b here and at a above; the cross product is the same, since
        // the two choices differ by e1 itself.
        Vector e1 = b - a, e2 = c - b;
        Vector fn(e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x);
        // Made unit length before it is added, so a large face weighs no more than a small one at
        // a shared vertex.
        fn = fn * (1.0f / std::sqrt(KUtils::dot(fn, fn)));
        // Adding over all faces of a vertex is right for this mesh because makeGrid puts each face
        // in the same smoothing group.
        for (int k = 0; k < 3; ++k) average[mesh.faces[f].v[k]] += fn;
    }
    for (Vector& v : average) v = v * (1.0f / std::sqrt(KUtils::dot(v, v)));
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < 200; ++i) {
        const int f = int(rng() % uint32_t(mesh.numFaces));
        // The weights add up to 1 and none is negative, so the point stays in the triangle: w0 =
        // 0.4 and a draw of 0.5 give w1 = 0.3 and w2 = 0.3.
        float w0 = u(rng), w1 = u(rng) * (1.0f - w0), w2 = 1.0f - w0 - w1;
        Vector a, b, c;
        tree->getTriangle(f, a, b, c);
        Vector n;
        // getNormal is given the point and not the weights, so it has to recover them from the
        // position.
        tree->getNormal(n, f, a * w0 + b * w1 + c * w2);
        const Face& face = mesh.faces[f];
        // The blend is compared as it stands. Mixed unit normals come out shorter than 1, so
        // callers cannot count on a unit length.
        Vector expected = average[face.v[0]] * w0 + average[face.v[1]] * w1 + average[face.v[2]] * w2;
        EXPECT_NEAR(n.x, expected.x, 1e-4f);
        EXPECT_NEAR(n.y, expected.y, 1e-4f);
        EXPECT_NEAR(n.z, expected.z, 1e-4f);
    }
}

TEST_F(MeshTreeTest, ShortageLeavesAnEmptyTreeThatRebuildsLater) {
    test_support::LogCapture log;
    MeshTreeMax* tree = treeOf(host_test::makeGrid(6));
    // Counting starts after the tree object exists, so the blocks counted are those of the builds.
    test_support::LiveBlocks live;
    for (int skip = 0;; ++skip) {
        // Without the mark, a false from Update could mean that no work was due and not that
        // memory ran out.
        tree->markOutOfDate();
        bool rebuilt;
        {
            // The first skip allocations succeed and the next one fails, so growing skip puts the
            // failure at each allocation of the build in turn. The loop ends when the build
            // finishes before its fault is reached.
            kelto_test::FaultScope fail(1, skip);
            rebuilt = tree->Update(0);
        }
        if (rebuilt) break;
        EXPECT_NE(log.text().find("MeshTreeMax::Update out of memory\n"), std::string::npos) << skip;
        EXPECT_EQ(tree->faceCount(), 0);
        CdlKDTree::KDRay ray = makeRay(Vector(2.5f, 2.5f, 1.0f), Vector(0, 0, -1));
        EXPECT_EQ(tree->firstHit(ray, nullptr, 0.0f, nullptr), -1);
        // Ends the test if the build never succeeds, as the loop has no other bound.
        ASSERT_LT(skip, 10000);
    }
    // The same ray that found nothing in the empty tree now hits the grid, so the failed builds
    // did no lasting harm.
    CdlKDTree::KDRay ray = makeRay(Vector(2.5f, 2.5f, 1.0f), Vector(0, 0, -1));
    EXPECT_GE(tree->firstHit(ray, nullptr, 0.0f, nullptr), 0);
    tree->clear();
    // One block after all those broken builds also shows that none of them left memory behind.
    EXPECT_EQ(live.blocksSinceStart(), 1) << "only the face records are left";
}

}  // namespace
