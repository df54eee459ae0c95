// The fire's emission curve of the volume benchmarks: 8000 entries, dark
// below a fifth of the range, then rising to (1.5, 1.2, 0.6).
#pragma once

#include "platform/kelto/kutils_math.h"

#include <algorithm>
#include <vector>

namespace bench_fire {

inline std::vector<KUtils::Color> emissionCurve() {
    std::vector<KUtils::Color> curve(8000);
    for (size_t i = 0; i < curve.size(); ++i) {
        const float t = std::max(0.0f, (float(i) / 8000.0f - 0.2f) / 0.8f);
        curve[i] = KUtils::Color(1.5f * t, 1.2f * t * t, 0.6f * t * t * t);
    }
    return curve;
}

}  // namespace bench_fire
