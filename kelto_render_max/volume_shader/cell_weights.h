// Trilinear cell weights of a grid point, inline for the light caches'
// look-ups (VolumeShader::getCellWeights gives the same).
#pragma once

#include "platform/kelto/kutils_math.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace volume_math {

// The linear index of a cell (x fastest). Counted unsigned: on a grid too
// large for any array it wraps instead of overflowing.
inline long long linearIndex(const int32_t n[3], const int i[3]) {
    const unsigned long long nx = (unsigned long long)(long long)n[0], ny = (unsigned long long)(long long)n[1];
    return (long long)((ny * (unsigned long long)(long long)i[2] + (unsigned long long)(long long)i[1]) * nx +
                       (unsigned long long)(long long)i[0]);
}

// The weights of p among the cells of a grid of n cells per axis: per axis
// the fraction (the upper corner's weight) and the lower weight, edge bits
// 1, 2, 4 where the upper neighbour lies beyond the grid, and the lower
// corner cell (when cell is not null). Returns that cell's linear index.
inline long long cellWeightsScalar(const int32_t n[3], const KUtils::Vector& p, float frac[3],
                                   KUtils::Vector& lowWeights, int cell[3], int& edgeFlags) {
    edgeFlags = 0;
    int index[3];
    for (int a = 0; a < 3; ++a) {
        const int size = n[a];
        const float q = p[a];
        // Below the first cell (NaN too): the first cell with full weight.
        // Compared as floats, so no coordinate is converted out of range.
        int i = 0;
        float f = 0.0f;
        if (q >= 1.0f) {
            // Truncation is the floor of a positive q.
            i = q >= float(size) ? size : int(q);
            f = q - float(i);
        } else if (q >= 0.0f) {
            f = q;
        }
        if (i >= size - 1) {
            // No upper neighbour (also on an axis of one cell).
            edgeFlags |= 1 << a;
            i = size > 0 ? size - 1 : 0;
            f = 0.0f;
        }
        index[a] = i;
        frac[a] = f;
        lowWeights[a] = 1.0f - f;
    }
    if (cell)
        for (int a = 0; a < 3; ++a) cell[a] = index[a];
    return linearIndex(n, index);
}

#if defined(__SSE2__)
// The same, the three axes at once.
inline long long cellWeightsSse2(const int32_t n[3], const KUtils::Vector& p, float frac[3],
                                 KUtils::Vector& lowWeights, int cell[3], int& edgeFlags) {
    const __m128 q = _mm_set_ps(0.0f, p.z, p.y, p.x);
    const __m128i size = _mm_set_epi32(0, n[2], n[1], n[0]);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 atLeastOne = _mm_cmpge_ps(q, one);  // false for NaN
    const __m128 beyond = _mm_cmpge_ps(q, _mm_cvtepi32_ps(size));
    const __m128 atLeastZero = _mm_cmpge_ps(q, _mm_setzero_ps());
    // Truncation is the floor of a positive q; lanes where it is out of
    // range are replaced.
    const __m128i beyondBits = _mm_castps_si128(beyond);
    __m128i i = _mm_or_si128(_mm_and_si128(beyondBits, size), _mm_andnot_si128(beyondBits, _mm_cvttps_epi32(q)));
    i = _mm_and_si128(_mm_castps_si128(atLeastOne), i);
    __m128 f = _mm_or_ps(_mm_and_ps(atLeastOne, _mm_sub_ps(q, _mm_cvtepi32_ps(i))),
                         _mm_andnot_ps(atLeastOne, _mm_and_ps(atLeastZero, q)));
    // No upper neighbour where i >= n - 1 (also on an axis of one cell):
    // the last cell (0 on an empty axis) with full weight.
    const __m128i last = _mm_sub_epi32(size, _mm_set1_epi32(1));
    const __m128i edge = _mm_xor_si128(_mm_cmpgt_epi32(last, i), _mm_set1_epi32(-1));
    const __m128i lastCell = _mm_and_si128(last, _mm_cmpgt_epi32(size, _mm_setzero_si128()));
    i = _mm_or_si128(_mm_and_si128(edge, lastCell), _mm_andnot_si128(edge, i));
    f = _mm_andnot_ps(_mm_castsi128_ps(edge), f);
    const __m128 lower = _mm_sub_ps(one, f);
    edgeFlags = _mm_movemask_ps(_mm_castsi128_ps(edge)) & 7;
    alignas(16) float fs[4], ls[4];
    alignas(16) int32_t is[4];
    _mm_store_ps(fs, f);
    _mm_store_ps(ls, lower);
    _mm_store_si128(reinterpret_cast<__m128i*>(is), i);
    for (int a = 0; a < 3; ++a) {
        frac[a] = fs[a];
        lowWeights[a] = ls[a];
    }
    if (cell)
        for (int a = 0; a < 3; ++a) cell[a] = is[a];
    return linearIndex(n, is);
}
#endif

inline long long cellWeights(const int32_t n[3], const KUtils::Vector& p, float frac[3], KUtils::Vector& lowWeights,
                             int cell[3], int& edgeFlags) {
#if defined(__SSE2__)
    return cellWeightsSse2(n, p, frac, lowWeights, cell, edgeFlags);
#else
    return cellWeightsScalar(n, p, frac, lowWeights, cell, edgeFlags);
#endif
}

}  // namespace volume_math
