// The opacity of a smoke value over a step, shared by the opacity slot and
// the sample step's inline road: from the 8000-entry opacity curve, or the
// value times the smoke's log transmittance.
#pragma once

#include "kelto_render_max/volume_shader/fast_math.h"

#include <cmath>

namespace volume_math {

const int kCurveEntries = 8000;

// Curve entry of a value: rounded, clamped to the table (NaN: entry 0).
inline int curveIndex(float v) {
    const float x = std::floor(v * float(kCurveEntries) + 0.5f);
    if (!(x > 0.0f)) return 0;
    if (x >= float(kCurveEntries - 1)) return kCurveEntries - 1;
    return int(x);
}

// 1 - e^(k step) with k the curve entry of v (curve given) or v times
// logTransmittance; 0 where k is 0.
inline float smokeOpacity(const float* curve, float logTransmittance, float v, float step) {
    if (curve) {
        const float k = curve[curveIndex(v)];
        return k != 0.0f ? 1.0f - fastExp(k * step) : 0.0f;
    }
    return v != 0.0f ? 1.0f - fastExp(v * logTransmittance * step) : 0.0f;
}

}  // namespace volume_math
