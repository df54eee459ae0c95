// Fast approximations of the sample step and sample shading: a scalar
// exponential for opacities and emission, four-lane logarithm and
// exponential for the border fade, and the smaller and larger of two floats
// as std::fmin / std::fmax give them, without the library call.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace volume_math {

// std::fmax: a NaN argument gives the other one.
inline float maxNum(float a, float b) { return b > a ? b : (a == a ? a : b); }
// std::fmin: a NaN argument gives the other one.
inline float minNum(float a, float b) { return b < a ? b : (a == a ? a : b); }
inline float maxNum3(const float v[]) { return maxNum(v[0], maxNum(v[1], v[2])); }

inline float bitsToFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// e^x from a rational fit of 2^f. The base-2 exponent is kept inside
// [-126, 128) so that the result's bits never overflow: very large inputs
// give a large finite number, very negative (and NaN) ones nearly 0.
inline float fastExp(float x) {
    const float y = x * 1.442695f;
    if (!(y == y)) return 0.0f;
    float a = y < -126.0f ? -126.0f : y;
    if (a > 127.99f) a = 127.99f;
    // a lies in [-126, 128): its integer part converts exactly (a zero of
    // either sign gives the same f).
    const float f = a - float(int(a)) + (y < 0.0f ? 1.0f : 0.0f);
    const float v = (27.728024f / (4.8425255f - f) + a + 121.274055f - 1.4901291f * f) * 8388608.0f;
    return bitsToFloat(uint32_t(v));
}

#if defined(__SSE2__)
// fastExp on four lanes, each bit for bit the scalar result.
inline __m128 fastExp4(__m128 x) {
    const __m128 y = _mm_mul_ps(x, _mm_set1_ps(1.442695f));
    const __m128 nan = _mm_cmpunord_ps(y, y);
    const __m128 a = _mm_min_ps(_mm_max_ps(y, _mm_set1_ps(-126.0f)), _mm_set1_ps(127.99f));
    const __m128 below = _mm_and_ps(_mm_cmplt_ps(y, _mm_setzero_ps()), _mm_set1_ps(1.0f));
    const __m128 f = _mm_add_ps(_mm_sub_ps(a, _mm_cvtepi32_ps(_mm_cvttps_epi32(a))), below);
    __m128 v = _mm_div_ps(_mm_set1_ps(27.728024f), _mm_sub_ps(_mm_set1_ps(4.8425255f), f));
    v = _mm_add_ps(v, a);
    v = _mm_add_ps(v, _mm_set1_ps(121.274055f));
    v = _mm_sub_ps(v, _mm_mul_ps(_mm_set1_ps(1.4901291f), f));
    v = _mm_mul_ps(v, _mm_set1_ps(8388608.0f));
    // v lies in (0, 2^31): the signed conversion gives the unsigned one.
    return _mm_andnot_ps(nan, _mm_castsi128_ps(_mm_cvttps_epi32(v)));
}
#endif

// Natural logarithm per lane; a lane that is not above 0 (or NaN) gives 0,
// a lane below the smallest normal float is taken as it.
inline void simdLog(const float in[4], float out[4]) {
    for (int i = 0; i < 4; ++i) {
        float x = in[i];
        if (!(x > 0.0f)) {
            out[i] = 0.0f;
            continue;
        }
        if (std::isinf(x)) {
            out[i] = x;
            continue;
        }
        if (x < FLT_MIN) x = FLT_MIN;
        int e = 0;
        x = std::frexp(x, &e);  // [0.5, 1)
        float fe;
        if (x < 0.70710677f) {
            --e;
            x = x + x - 1.0f;
        } else {
            x = x - 1.0f;
        }
        fe = float(e);
        const float z = x * x;
        float y = 7.0376836292e-2f;
        y = y * x - 1.1514610310e-1f;
        y = y * x + 1.1676998740e-1f;
        y = y * x - 1.2420140846e-1f;
        y = y * x + 1.4249322787e-1f;
        y = y * x - 1.6668057665e-1f;
        y = y * x + 2.0000714765e-1f;
        y = y * x - 2.4999993993e-1f;
        y = y * x + 3.3333331174e-1f;
        y = y * x * z;
        y += -2.12194440e-4f * fe;
        y += -0.5f * z;
        out[i] = x + y + 0.693359375f * fe;
    }
}

// e^x per lane, x clamped to [-88.37626, 88.37626].
inline void simdExp(const float in[4], float out[4]) {
    for (int i = 0; i < 4; ++i) {
        float x = in[i];
        if (!(x == x)) x = 0.0f;
        x = x < -88.37626f ? -88.37626f : x > 88.37626f ? 88.37626f : x;
        float n = std::floor(x * 1.442695f + 0.5f);
        if (n > 127.0f) n = 127.0f;
        if (n < -127.0f) n = -127.0f;
        const float r = x - n * 0.693359375f + n * 0.00021219444f;
        const float p =
            1.0f + r +
            r * r *
                (0.5f +
                 r * (0.16666666f + r * (0.041665796f + r * (0.008333452f + r * (0.0013981999f + r * 0.00019875691f)))));
        out[i] = p * bitsToFloat(uint32_t(int32_t(n) + 127) << 23);
    }
}

// t^e for a transmittance t clamped to [0, 1] and an exponent e >= 0; a
// zero base gives 0 for e > 0 and 1 for e = 0, never NaN.
inline float transmittancePower(float t, float e) {
    if (!(t > 0.0f)) return e > 0.0f ? 0.0f : 1.0f;
    if (t >= 1.0f) return 1.0f;
    if (!(e > 0.0f)) return 1.0f;
    return std::pow(t, e);
}

}  // namespace volume_math
