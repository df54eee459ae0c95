// Shared helpers of the camera tests: view records, small vector checks.
#pragma once

#include "kelto_render_max/host/camera_mesher.h"

#include <gtest/gtest.h>

#include <cmath>

namespace camera_test {

constexpr float kPi = 3.14159265f;

// A w x h view at pos looking along dir, with the mesher transform T.
inline MesherViewParams makeView(int w, int h, float fov, const Point3& pos, const Point3& dir, const Point3& up,
                                 const Point3& right, const Matrix3& T = Matrix3()) {
    MesherViewParams v;
    v.width = w;
    v.height = h;
    v.setFrame(pos, dir, up, right, T);
    v.setMesherTransform(T);
    v.fov = fov;
    v.verticalFov = fov * float(h) / float(w);
    v.pixelAspect = 1.0f;
    return v;
}

// Looking along +Y with up +Z and right +X.
inline MesherViewParams viewAlongY(int w, int h, float fov, const Point3& pos = Point3(),
                                   const Matrix3& T = Matrix3()) {
    return makeView(w, h, fov, pos, Point3(0, 1, 0), Point3(0, 0, 1), Point3(1, 0, 0), T);
}

inline void expectNear3(const float* v, float x, float y, float z, float tol = 1e-4f) {
    EXPECT_NEAR(v[0], x, tol);
    EXPECT_NEAR(v[1], y, tol);
    EXPECT_NEAR(v[2], z, tol);
}

inline Point3 P(const float* v) { return Point3(v[0], v[1], v[2]); }

// A rotation about an axis (unit) by an angle, then a translation.
inline Matrix3 rigid(const Point3& axis, float angle, const Point3& translation) {
    const float c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    const Point3 a = axis.Normalize();
    Matrix3 m(Point3(t * a.x * a.x + c, t * a.x * a.y + s * a.z, t * a.x * a.z - s * a.y),
              Point3(t * a.x * a.y - s * a.z, t * a.y * a.y + c, t * a.y * a.z + s * a.x),
              Point3(t * a.x * a.z + s * a.y, t * a.y * a.z - s * a.x, t * a.z * a.z + c), translation);
    return m;
}

}  // namespace camera_test
