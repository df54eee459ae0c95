// The fast exponential against the rational fit it is written from, bit for
// bit, over a sweep of the float line and its edge values.
#include "kelto_render_max/volume_shader/fast_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// The fit with the library's truncation of the clamped base-2 exponent.
float fitExp(float x) {
    const float y = x * 1.442695f;
    if (!(y == y)) return 0.0f;
    float a = y < -126.0f ? -126.0f : y;
    if (a > 127.99f) a = 127.99f;
    const float f = a - std::trunc(a) + (y < 0.0f ? 1.0f : 0.0f);
    const float v = (27.728024f / (4.8425255f - f) + a + 121.274055f - 1.4901291f * f) * 8388608.0f;
    return volume_math::bitsToFloat(uint32_t(v));
}

uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

TEST(FastMath, ExponentialMatchesItsFitBitForBit) {
    std::vector<float> xs = {0.0f,
                             -0.0f,
                             1e-45f,
                             -1e-45f,
                             1e-38f,
                             -0.5f,
                             0.5f,
                             -1.0f,
                             1.0f,
                             -87.3f,
                             -87.4f,
                             88.7f,
                             88.8f,
                             -1000.0f,
                             1000.0f,
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::max(),
                             std::numeric_limits<float>::lowest()};
    // Every 4099th bit pattern: both signs, all exponents.
    for (uint64_t b = 0; b <= 0xFFFFFFFFull; b += 4099) xs.push_back(volume_math::bitsToFloat(uint32_t(b)));
    // Densely around whole base-2 exponents, where the integer part changes.
    for (int k = -130; k <= 130; ++k)
        for (int d = -40; d <= 40; ++d) xs.push_back((float(k) + float(d) * 1e-3f) / 1.442695f);
    for (float x : xs) ASSERT_EQ(bitsOf(volume_math::fastExp(x)), bitsOf(fitExp(x))) << x;
}

}  // namespace
