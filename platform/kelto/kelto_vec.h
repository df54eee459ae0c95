// Small vector, colour and transform helpers of the renderer stand-in. The
// value types themselves are those of kutils_math.h; the helpers live in their
// own namespace so that they never compete with the shaders' own ones.
#pragma once

#include "platform/kelto/kutils_math.h"

#include <cmath>

namespace KUtils {
// The shade transform: three linear columns (images of the axes), then the
// translation; the same twelve floats as the core's 4x3 grid transforms.
typedef Transform ShadeTransform;
}  // namespace KUtils

namespace kelto {

using KUtils::AColor;
using KUtils::Color;
using KUtils::Transform;
using KUtils::Vector;

inline Vector vneg(const Vector& a) { return Vector(-a.x, -a.y, -a.z); }
inline Vector vcross(const Vector& a, const Vector& b) {
    return Vector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
inline float vlen(const Vector& a) { return std::sqrt(KUtils::dot(a, a)); }
// a / |a|; the zero vector stays zero.
inline Vector vnorm(const Vector& a) {
    float l = vlen(a);
    return l > 0 ? a * (1.0f / l) : a;
}
inline bool vfinite(const Vector& a) { return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z); }

inline AColor cmul(const AColor& a, const AColor& b) { return AColor(a.r * b.r, a.g * b.g, a.b * b.b, a.a * b.a); }
inline AColor cadd(const AColor& a, const AColor& b) { return AColor(a.r + b.r, a.g + b.g, a.b + b.b, a.a + b.a); }
inline AColor cscale(const AColor& a, float s) { return AColor(a.r * s, a.g * s, a.b * s, a.a * s); }
inline AColor cwhite() { return AColor(1, 1, 1, 1); }
inline float cmax3(const AColor& a) {
    const float m = a.r > a.g ? a.r : a.g;
    return m > a.b ? m : a.b;
}
inline bool cfinite(const AColor& a) {
    return std::isfinite(a.r) && std::isfinite(a.g) && std::isfinite(a.b) && std::isfinite(a.a);
}

// p' = p.x m0 + p.y m1 + p.z m2 + offs.
inline Vector xformPoint(const Transform& t, const Vector& p) {
    return t.m[0] * p.x + t.m[1] * p.y + t.m[2] * p.z + t.offs;
}
inline Vector xformVector(const Transform& t, const Vector& v) { return t.m[0] * v.x + t.m[1] * v.y + t.m[2] * v.z; }
inline Transform identityTransform() {
    Transform t;
    t.m[0] = Vector(1, 0, 0);
    t.m[1] = Vector(0, 1, 0);
    t.m[2] = Vector(0, 0, 1);
    t.offs = Vector(0, 0, 0);
    return t;
}

}  // namespace kelto
