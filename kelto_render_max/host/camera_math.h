// Small numeric helpers of the camera models and the mesher cameras: guarded
// divisions and tangents, the zero-tolerant normalisation, 4x3 inverses and
// float-to-int conversions that never see an infinity.
#pragma once

#include "platform/max/max_types.h"

#include <climits>
#include <cmath>

namespace cameras {

// Half angles for tangents stop just short of pi/2, so that tan stays finite
// and keeps its sign (about 1e6 at the limit).
constexpr float kMaxTanAngle = 1.5707953f;

// tan of an angle clamped to [-kMaxTanAngle, kMaxTanAngle]; 0 for NaN.
inline float guardedTan(float angle) {
    if (std::isnan(angle)) return 0.0f;
    if (angle > kMaxTanAngle) angle = kMaxTanAngle;
    if (angle < -kMaxTanAngle) angle = -kMaxTanAngle;
    return std::tan(angle);
}

// a / b, or 0 when b is 0.
inline float safeDiv(float a, float b) { return b != 0.0f ? a / b : 0.0f; }

// 1 for a pixel aspect of 0, else the aspect.
inline float aspectOr1(float aspect) { return aspect != 0.0f ? aspect : 1.0f; }

inline float clampUnit(float v) { return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v); }

// v divided by its length, except that a vector whose largest absolute
// component is at least 1e18 times its length (a zero vector) stays as it is.
inline Point3 normalizeOrKeep(const Point3& v) {
    float len = v.Length();
    float m = std::fmax(std::fabs(v.x), std::fmax(std::fabs(v.y), std::fabs(v.z)));
    if (!(m < 1e18f * len)) return v;
    return v / len;
}

// Truncates toward zero; values outside [lo, hi] (and NaN, to lo) are clamped
// first, so no infinity reaches the conversion.
inline int truncToInt(double v, int lo = INT_MIN / 2, int hi = INT_MAX / 2) {
    if (std::isnan(v) || v < double(lo)) return lo;
    if (v > double(hi)) return hi;
    return int(v);
}

// The 3x3 part of a 4x3 matrix applied to a direction, and the point rule.
inline Point3 applyDir(const Matrix3& m, const Point3& v) { return m.VectorTransform(v); }
inline Point3 applyPoint(const Matrix3& m, const Point3& p) { return m.PointTransform(p); }

// Inverse of a 4x3 matrix: the 3x3 part by cofactors over the determinant,
// translation row = minus the translation row times the inverse 3x3 part.
// False, out set to the zero matrix, when the 3x3 part is singular or not
// finite.
inline bool invert4x3(const Matrix3& m, Matrix3* out) {
    const Point3 a = m[0], b = m[1], c = m[2];
    const float det = a % (b ^ c);
    if (det == 0.0f || !std::isfinite(det)) {
        *out = Matrix3(false);
        return false;
    }
    const float inv = 1.0f / det;
    const Point3 c0 = (b ^ c) * inv, c1 = (c ^ a) * inv, c2 = (a ^ b) * inv;
    Matrix3 r(Point3(c0.x, c1.x, c2.x), Point3(c0.y, c1.y, c2.y), Point3(c0.z, c1.z, c2.z), Point3());
    r.SetTrans(-r.VectorTransform(m[3]));
    *out = r;
    return true;
}

constexpr float kPi = 3.1415927f;
// One unit in the last place below the float nearest to pi.
constexpr float kPiBelow = 3.1415925f;
constexpr float kInvTwoPi = 0.15915494f;
constexpr float kInvPi = 0.31830987f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kTwoPi = 6.2831855f;

}  // namespace cameras
