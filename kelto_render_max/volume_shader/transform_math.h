// Small helpers over KUtils transforms (three rows, then the translation;
// a point maps to p.x * m[0] + p.y * m[1] + p.z * m[2] + offs).
#pragma once

#include "platform/kelto/kutils_math.h"

#include <cmath>

namespace volume_math {

inline KUtils::Vector cross(const KUtils::Vector& a, const KUtils::Vector& b) {
    return KUtils::Vector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

inline float length(const KUtils::Vector& v) { return std::sqrt(KUtils::dot(v, v)); }

inline KUtils::Vector applyVector(const KUtils::Transform& t, const KUtils::Vector& v) {
    return t.m[0] * v.x + t.m[1] * v.y + t.m[2] * v.z;
}

inline KUtils::Vector applyPoint(const KUtils::Transform& t, const KUtils::Vector& p) {
    return applyVector(t, p) + t.offs;
}

inline KUtils::Transform identity() {
    KUtils::Transform t;
    t.m[0] = KUtils::Vector(1, 0, 0);
    t.m[1] = KUtils::Vector(0, 1, 0);
    t.m[2] = KUtils::Vector(0, 0, 1);
    t.offs = KUtils::Vector(0, 0, 0);
    return t;
}

// (1 - w) * a + w * b, number by number.
inline KUtils::Transform blend(const KUtils::Transform& a, const KUtils::Transform& b, float w) {
    KUtils::Transform t;
    const float u = 1.0f - w;
    for (int i = 0; i < 3; ++i) t.m[i] = a.m[i] * u + b.m[i] * w;
    t.offs = a.offs * u + b.offs * w;
    return t;
}

// The cofactor rows of the 3x3 part (r1 x r2, r2 x r0, r0 x r1) and its
// determinant in double precision.
inline double cofactors(const KUtils::Transform& t, KUtils::Vector c[3]) {
    c[0] = cross(t.m[1], t.m[2]);
    c[1] = cross(t.m[2], t.m[0]);
    c[2] = cross(t.m[0], t.m[1]);
    return double(t.m[0].x) * c[0].x + double(t.m[0].y) * c[0].y + double(t.m[0].z) * c[0].z;
}

// The inverse: the 3x3 part by its cofactors over the determinant, the
// translation as minus the inverted part applied to it. A singular part
// gives non-finite numbers.
inline KUtils::Transform inverse(const KUtils::Transform& t) {
    KUtils::Vector c[3];
    const double det = cofactors(t, c);
    const double inv = 1.0 / det;
    KUtils::Transform r;
    for (int i = 0; i < 3; ++i)
        r.m[i] = KUtils::Vector(float(c[0][i] * inv), float(c[1][i] * inv), float(c[2][i] * inv));
    r.offs = applyVector(r, t.offs) * -1.0f;
    return r;
}

}  // namespace volume_math
