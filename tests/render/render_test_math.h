// Small math helpers of the renderer tests.
#pragma once

#include "platform/kelto/kutils_math.h"

namespace render_test {

// Rows c0, c1, c2 and the shift t.
inline KUtils::Transform makeTransform(const KUtils::Vector& c0, const KUtils::Vector& c1, const KUtils::Vector& c2,
                                       const KUtils::Vector& t) {
    KUtils::Transform m;
    m.m[0] = c0;
    m.m[1] = c1;
    m.m[2] = c2;
    m.offs = t;
    return m;
}

}  // namespace render_test
