// Meshes for the host mesh tree: a grid of triangles over shared vertices
// (optionally with jittered heights), a closed box, and a node holding one.
#pragma once

#include "kelto_render_max/host/mesh_tree_max.h"

#include <cmath>
#include <cstdint>
#include <random>

namespace host_test {

// n x n quads, two triangles each, on [0, n]^2, facing +z; heights jittered
// by up to `jitter` (seeded).
inline TriObject* makeGrid(int n, float jitter = 0.0f, uint32_t seed = 1) {
    TriObject* tri = CreateNewTriObject();
    if (!tri) return nullptr;
    Mesh& m = tri->GetMesh();
    m.setNumVerts((n + 1) * (n + 1));
    m.setNumFaces(2 * n * n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> z(-jitter, jitter);
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) m.setVert(y * (n + 1) + x, Point3(float(x), float(y), jitter > 0 ? z(rng) : 0.0f));
    int f = 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            DWORD a = DWORD(y * (n + 1) + x), b = a + 1, c = a + DWORD(n) + 1, d = c + 1;
            // Alternate diagonals so that vertices join 4 or 8 faces.
            if ((x + y) % 2 == 0) {
                m.faces[f++].setVerts(a, b, d);
                m.faces[f++].setVerts(a, d, c);
            } else {
                m.faces[f++].setVerts(a, b, c);
                m.faces[f++].setVerts(b, d, c);
            }
            m.faces[f - 1].setSmGroup(1);
            m.faces[f - 2].setSmGroup(1);
        }
    return tri;
}

// An axis-aligned box [lo, hi] with outward (counter-clockwise) faces.
inline TriObject* makeBox(const Point3& lo, const Point3& hi) {
    TriObject* tri = CreateNewTriObject();
    if (!tri) return nullptr;
    Mesh& m = tri->GetMesh();
    m.setNumVerts(8);
    for (int i = 0; i < 8; ++i)
        m.setVert(i, Point3((i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z));
    const DWORD quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    m.setNumFaces(12);
    for (int q = 0; q < 6; ++q) {
        m.faces[2 * q].setVerts(quads[q][0], quads[q][1], quads[q][2]);
        m.faces[2 * q + 1].setVerts(quads[q][0], quads[q][2], quads[q][3]);
        m.faces[2 * q].setSmGroup(1u << q);
        m.faces[2 * q + 1].setSmGroup(1u << q);
    }
    return tri;
}

inline KUtils::Vector vec(const Point3& p) { return KUtils::Vector(p.x, p.y, p.z); }

// The first hit over every face of the tree, as the tree's own test finds it.
inline int bruteFirstHit(MeshTreeMax& tree, CDLUtils::CdlKDTree::KDRay& ray, int* code) {
    int best = -1;
    for (int i = 0; i < tree.faceCount(); ++i) {
        int c = tree.intersect(i, ray, 0.0f);
        if (c) {
            best = i;
            *code = c;
        }
    }
    return best;
}

}  // namespace host_test
