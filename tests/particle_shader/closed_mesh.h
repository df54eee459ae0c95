// A small closed mesh for the glass object: an axis-aligned box as twelve
// triangles, tested triangle by triangle.
#pragma once

#include "kelto_render_max/particle_shader/glass_mesh.h"
#include "kelto_render_max/volume_shader/transform_math.h"

#include <cmath>

namespace particle_test {

// Answers ray and containment queries against a box held as twelve triangles. The constructor
// builds the triangles from two opposite corners, firstHit scans them with a ray and triangle
// test, and isInside sends a ray along +X through firstHit. The lower corner must lie below the
// upper one on each axis, because isInside relies on the winding giving outward normals.
class ClosedBoxMesh : public IParticleGlassMesh {
public:
    ClosedBoxMesh(const KUtils::Vector& lo, const KUtils::Vector& hi) {
        const KUtils::Vector c[8] = {{lo.x, lo.y, lo.z}, {hi.x, lo.y, lo.z}, {hi.x, hi.y, lo.z}, {lo.x, hi.y, lo.z},
                                     {lo.x, lo.y, hi.z}, {hi.x, lo.y, hi.z}, {hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z}};
        // Outward-facing quads as two triangles each.
        const int quads[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {0, 4, 7, 3}};
        int t = 0;
        for (const auto& q : quads) {
            tri[t][0] = c[q[0]], tri[t][1] = c[q[1]], tri[t][2] = c[q[2]], ++t;
            tri[t][0] = c[q[0]], tri[t][1] = c[q[2]], tri[t][2] = c[q[3]], ++t;
        }
    }

    bool isInside(const KUtils::Vector& p, float time) override {
        // The first face met along +X is a back face from inside.
        float t = 1e30f;
        KUtils::Vector n;
        // From outside on the left, the first face met has a normal with negative x. A miss stops
        // the expression before n is read.
        return firstHit(p, KUtils::Vector(1, 0, 0), 0.0f, t, &n, time) && n.x > 0.0f;
    }

    bool firstHit(const KUtils::Vector& o, const KUtils::Vector& d, float tmin, float& tmax, KUtils::Vector* normal,
                  float) override {
        bool hit = false;
        for (auto& f : tri) {
            const KUtils::Vector e1 = f[1] - f[0], e2 = f[2] - f[0];
            const KUtils::Vector p = volume_math::cross(d, e2);
            const float det = KUtils::dot(e1, p);
            // The ray is nearly parallel to the triangle, so the division below would blow up. The
            // absolute value keeps back faces, which isInside needs.
            if (std::fabs(det) < 1e-12f) continue;
            const float inv = 1.0f / det;
            const KUtils::Vector s = o - f[0];
            const float u = KUtils::dot(s, p) * inv;
            if (u < 0.0f || u > 1.0f) continue;
            const KUtils::Vector q = volume_math::cross(s, e1);
            const float v = KUtils::dot(d, q) * inv;
            if (v < 0.0f || u + v > 1.0f) continue;
            const float t = KUtils::dot(e2, q) * inv;
            // Both ends are exclusive. Lowering tmax at each hit leaves the nearest one, whatever
            // the triangle order.
            if (t <= tmin || t >= tmax) continue;
            tmax = t;
            hit = true;
            if (normal) *normal = volume_math::cross(e1, e2);
        }
        return hit;
    }

    KUtils::Vector tri[12][3];
};

}  // namespace particle_test
