/*
 * Builds the matrices that carry points and vectors between world space and a frame's grid. The
 * build step inverts the node's transform, appends the frame's grid transform, then inverts the
 * product once for vectors and once for points. Each stage can fail, and the result counts only
 * when all have passed.
 */
#include "thinking_particles/grid_transform.h"

#include <cmath>

namespace tplib {

namespace {

bool finite(const Affine& a) {
    for (float v : a.m)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

bool invertAffine(const Affine& a, Affine* out) {
    const float* m = a.m;
    // Cofactors of the 3x3 part (rows r0 = m[0..2], r1 = m[3..5], r2 = m[6..8]).
    const float c00 = m[4] * m[8] - m[5] * m[7];
    const float c01 = m[5] * m[6] - m[3] * m[8];
    const float c02 = m[3] * m[7] - m[4] * m[6];
    const float c10 = m[2] * m[7] - m[1] * m[8];
    const float c11 = m[0] * m[8] - m[2] * m[6];
    const float c12 = m[1] * m[6] - m[0] * m[7];
    const float c20 = m[1] * m[5] - m[2] * m[4];
    const float c21 = m[2] * m[3] - m[0] * m[5];
    const float c22 = m[0] * m[4] - m[1] * m[3];
    const float det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    // Catches flattened axes, and input that is infinite or not a number.
    if (det == 0.0f || !std::isfinite(det)) return false;
    const float r = float(1.0 / double(det));
    Affine inv;
    // The inverse is the transposed cofactor matrix over the determinant.
    inv.m[0] = c00 * r;
    inv.m[1] = c10 * r;
    inv.m[2] = c20 * r;
    inv.m[3] = c01 * r;
    inv.m[4] = c11 * r;
    inv.m[5] = c21 * r;
    inv.m[6] = c02 * r;
    inv.m[7] = c12 * r;
    inv.m[8] = c22 * r;
    const Point3 t(-m[9], -m[10], -m[11]);
    inv.m[9] = inv.m[10] = inv.m[11] = 0.0f;
    // From q = p·M + t follows p = q·M⁻¹ - t·M⁻¹. A scale of 2 with a translation of 10 gives a
    // scale of 0.5 and a translation of -5.
    const Point3 it = inv.vector(t);
    inv.m[9] = it.x;
    inv.m[10] = it.y;
    inv.m[11] = it.z;
    // A tiny determinant can pass the test above and still overflow the reciprocal.
    if (!finite(inv)) return false;
    *out = inv;
    return true;
}

Affine multiply(const Affine& a, const Affine& b) {
    Affine r;
    for (int row = 0; row < 3; ++row) {
        const Point3 v = b.vector(Point3(a.m[3 * row], a.m[3 * row + 1], a.m[3 * row + 2]));
        r.m[3 * row] = v.x;
        r.m[3 * row + 1] = v.y;
        r.m[3 * row + 2] = v.z;
    }
    // The translation is a point, so b's own translation is added: 1 through a scale of 2 and a
    // shift of 3 becomes 5.
    const Point3 t = b.point(Point3(a.m[9], a.m[10], a.m[11]));
    r.m[9] = t.x;
    r.m[10] = t.y;
    r.m[11] = t.z;
    return r;
}

Affine fromMatrix3(const Matrix3& m) {
    Affine a;
    for (int r = 0; r < 4; ++r) {
        const Point3 row = m.GetRow(r);
        a.m[3 * r] = row.x;
        a.m[3 * r + 1] = row.y;
        a.m[3 * r + 2] = row.z;
    }
    return a;
}

Matrix3 toMatrix3(const Affine& a) {
    return Matrix3(Point3(a.m[0], a.m[1], a.m[2]), Point3(a.m[3], a.m[4], a.m[5]), Point3(a.m[6], a.m[7], a.m[8]),
                   Point3(a.m[9], a.m[10], a.m[11]));
}

void GridTransform::build(const Matrix3& nodeTM, const float frameTransform[12]) {
    // Stays false on every early return; the matrices may then be left over or half built, so
    // check valid before using them.
    valid = false;
    Affine n = fromMatrix3(nodeTM), nInv, f;
    for (int i = 0; i < 12; ++i) f.m[i] = frameTransform[i];
    if (!invertAffine(n, &nInv)) return;
    worldToGrid = multiply(nInv, f);
    if (!finite(worldToGrid)) return;
    Affine w3 = worldToGrid;
    w3.m[9] = w3.m[10] = w3.m[11] = 0.0f;
    if (!invertAffine(w3, &gridToWorldVec)) return;
    if (!invertAffine(worldToGrid, &gridToWorld)) return;
    valid = true;
}

}  // namespace tplib
