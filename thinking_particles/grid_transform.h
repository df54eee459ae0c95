// The mapping between world space and a frame's grid for one simulator node:
// W = inverse(N) · F (N the node's world transform, F the frame's grid
// transform), the inverse of W's 3x3 part for vectors, and the full inverse
// of W for grid points. Matrices are 4x3, rows the images of the axes, then
// the translation row; points are row vectors (p·M + t).
#pragma once

#include "platform/max/max_tp_ui.h"

namespace tplib {

struct Affine {
    float m[12];  // rows x, y, z, translation

    Point3 point(const Point3& p) const {
        return Point3(p.x * m[0] + p.y * m[3] + p.z * m[6] + m[9], p.x * m[1] + p.y * m[4] + p.z * m[7] + m[10],
                      p.x * m[2] + p.y * m[5] + p.z * m[8] + m[11]);
    }
    Point3 vector(const Point3& v) const {
        return Point3(v.x * m[0] + v.y * m[3] + v.z * m[6], v.x * m[1] + v.y * m[4] + v.z * m[7],
                      v.x * m[2] + v.y * m[5] + v.z * m[8]);
    }
};

// out = inverse of a: the 3x3 part from the cofactors divided by the
// determinant (its reciprocal in double), the translation minus a's
// translation times that 3x3 inverse. False, out untouched, when the 3x3
// part is singular or the result is not finite.
bool invertAffine(const Affine& a, Affine* out);
// a·b: a applied first.
Affine multiply(const Affine& a, const Affine& b);
Affine fromMatrix3(const Matrix3& m);
Matrix3 toMatrix3(const Affine& a);

struct GridTransform {
    // False when the node's transform or W cannot be inverted: every point
    // then lies outside the grid.
    bool valid = false;
    Affine worldToGrid;     // W
    Affine gridToWorldVec;  // inverse of W's 3x3 part (no translation)
    Affine gridToWorld;     // full inverse of W

    // Built from the node's world transform and the frame's grid transform.
    void build(const Matrix3& nodeTM, const float frameTransform[12]);
};

}  // namespace tplib
