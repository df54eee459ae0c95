// The host mesh tree's ray query on a 100k-triangle mesh: rays per second of
// MeshTreeMax (watertight test on per-face data made at build time), of a
// brute-force loop over every face with the same test, and of the kd-tree's
// raw firstHit over a plain triangle object that reads the mesh each time.
#include "bench/bench_util.h"
#include "kelto_render_max/host/mesh_tree_max.h"

#include <cmath>
#include <random>
#include <vector>

using CDLUtils::CdlKDTree;
using KUtils::Vector;

namespace {

const int kGrid = 224;  // 2 x 224^2 = 100352 triangles

// Vertices lie row by row, so (x, y) has index y * (n + 1) + x, and every height stays within -3
// to 3.
TriObject* makeTerrain() {
    TriObject* tri = CreateNewTriObject();
    Mesh& m = tri->GetMesh();
    const int n = kGrid;
    m.setNumVerts((n + 1) * (n + 1));
    m.setNumFaces(2 * n * n);
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            m.setVert(y * (n + 1) + x, Point3(float(x), float(y), 3.0f * std::sin(0.05f * float(x)) *
                                                                      std::cos(0.07f * float(y))));
    int f = 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // For the first cell, n = 224 gives a = 0, b = 1, c = 225, d = 226. Both triangles
            // share the diagonal a-d and wind counterclockwise seen from +z, so the whole surface
            // faces up.
            DWORD a = DWORD(y * (n + 1) + x), b = a + 1, c = a + DWORD(n) + 1, d = c + 1;
            m.faces[f++].setVerts(a, b, d);
            m.faces[f++].setVerts(a, d, c);
        }
    return tri;
}

struct Scene {
    INode node{u"Terrain"};
    MeshTreeMax* tree = nullptr;
    std::vector<CdlKDTree::KDRay> rays;

    // The node needs its object before the tree is fetched for it, and Update runs before any
    // query. The rays are made here with a fixed seed, so all three benchmarks query the same 4096
    // rays and generating them is not timed.
    Scene() {
        node.SetObjectRef(makeTerrain());
        tree = MeshTreeMax::get(&node, true, 0);
        tree->Update(0);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int i = 0; i < 4096; ++i) {
            CdlKDTree::KDRay ray;
            // Rays start at z = 10, above the highest possible point, and head down. Reaching z =
            // -3 takes 13 units of descent and at most 6.5 of drift along x or y, so only rays
            // near the border can miss.
            Vector o(float(kGrid) * u(rng), float(kGrid) * u(rng), 10.0f);
            Vector d(u(rng) - 0.5f, u(rng) - 0.5f, -1.0f);
            ray.set(o, d, 0.0f, 1e30f);
            rays.push_back(ray);
        }
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

// The kd-tree over the same mesh with a one-sided-free textbook test that
// reads the corners through the face's vertex indices on every call.
class RawTriangleTree : public CdlKDTree {
public:
    // The tree keeps a reference, so the mesh must outlive it. build is called from the
    // constructor body, where mesh_ is bound and the overrides below are already in effect.
    explicit RawTriangleTree(Mesh& mesh) : mesh_(mesh) { build(mesh.numFaces, false, false, false); }
    void getBox(int i, KUtils::Box& out) override {
        const Face& f = mesh_.faces[i];
        Box3 b;
        for (int k = 0; k < 3; ++k) b += mesh_.verts[f.v[k]];
        out.pmin = Vector(b.pmin.x, b.pmin.y, b.pmin.z);
        out.pmax = Vector(b.pmax.x, b.pmax.y, b.pmax.z);
    }
    // Möller-Trumbore test, with ^ as cross and % as dot product. It returns 0 for a miss, 1 for a
    // hit against the face normal and 2 for a hit from behind, and it shortens the ray on a hit.
    int intersect(int i, KDRay& ray, float) override {
        const Face& f = mesh_.faces[i];
        const Point3 a = mesh_.verts[f.v[0]], b = mesh_.verts[f.v[1]], c = mesh_.verts[f.v[2]];
        const Point3 d(ray.direction.x, ray.direction.y, ray.direction.z);
        const Point3 o(ray.origin.x, ray.origin.y, ray.origin.z);
        const Point3 e1 = b - a, e2 = c - a, p = d ^ e2;
        const float det = e1 % p;
        // A ray parallel to the face, or a face without area, gives a determinant near zero;
        // leaving here keeps the division below finite.
        if (std::fabs(det) < 1e-12f) return 0;
        const float inv = 1.0f / det;
        const Point3 s = o - a;
        const float u = (s % p) * inv;
        if (u < 0 || u > 1) return 0;
        const Point3 q = s ^ e1;
        const float v = (d % q) * inv;
        // u and v are the weights of corners b and c. With u = 0.7 and v = 0.5 the sum is 1.2,
        // past the edge b-c, so it is a miss.
        if (v < 0 || u + v > 1) return 0;
        const float t = (e2 % q) * inv;
        if (t < ray.tmin || t > ray.tmax) return 0;
        // From here on a farther face fails the range test above, which is how the nearest hit
        // wins whatever the order of the faces.
        ray.tmax = t;
        return det < 0 ? 2 : 1;
    }

private:
    Mesh& mesh_;
};

void BM_MeshTreeMax(benchmark::State& state) {
    Scene& s = scene();
    size_t i = 0;
    int hits = 0;
    for (auto _ : state) {
        // Each query gets its own copy, because a hit may shorten tmax and the stored ray must
        // stay unchanged for the next time round.
        CdlKDTree::KDRay ray = s.rays[i++ % s.rays.size()];
        hits += s.tree->firstHit(ray, nullptr, 0.0f, nullptr) >= 0;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeshTreeMax);

void BM_BruteForce(benchmark::State& state) {
    Scene& s = scene();
    size_t i = 0;
    int hits = 0;
    const int faces = s.tree->faceCount();
    for (auto _ : state) {
        CdlKDTree::KDRay ray = s.rays[i++ % s.rays.size()];
        int best = -1;
        // No early exit: each ray is tested against all 100352 faces. best ends as the last face
        // that reported a hit, and only whether there was one is counted.
        for (int f = 0; f < faces; ++f)
            if (s.tree->intersect(f, ray, 0.0f)) best = f;
        hits += best >= 0;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BruteForce)->Unit(benchmark::kMillisecond);

void BM_RawKdTree(benchmark::State& state) {
    Scene& s = scene();
    // Static, so repeated calls by the benchmark library reuse one build. It is constructed after
    // the scene and therefore destroyed before it, which keeps its mesh reference valid.
    static RawTriangleTree raw(s.tree->mesh());
    size_t i = 0;
    int hits = 0;
    for (auto _ : state) {
        CdlKDTree::KDRay ray = s.rays[i++ % s.rays.size()];
        hits += raw.firstHit(ray, nullptr, 0.0f, nullptr) >= 0;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawKdTree);

void summary(const bench_util::SummaryReporter& r) {
    // The times are seconds per iteration, and one iteration is one ray, so 1 / time is rays per
    // second: 0.5 us gives 2 million. A time that is not positive counts as not run, and its line
    // is left out.
    const double tree = r.find("BM_MeshTreeMax"), brute = r.find("BM_BruteForce"), raw = r.find("BM_RawKdTree");
    if (tree <= 0) return;
    std::printf("\n%d triangles\n", 2 * kGrid * kGrid);
    std::printf("MeshTreeMax::intersect via the tree: %12.0f rays/s\n", 1.0 / tree);
    if (brute > 0) std::printf("brute force over every face:         %12.0f rays/s (tree x%.0f)\n", 1.0 / brute, brute / tree);
    if (raw > 0) std::printf("raw kd-tree firstHit:                %12.0f rays/s (tree / raw time %.2f)\n", 1.0 / raw, tree / raw);
}

}  // namespace

int main(int argc, char** argv) { return bench_util::runWithSummary(argc, argv, summary); }
