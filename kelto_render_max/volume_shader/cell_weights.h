// Trilinear cell weights of a grid point, inline for the light caches'
// look-ups (VolumeShader::getCellWeights gives the same).
#pragma once

#include "platform/kelto/kutils_math.h"

namespace volume_math {

// The weights of p among the cells of a grid of n cells per axis: per axis
// the fraction (the upper corner's weight) and the lower weight, edge bits
// 1, 2, 4 where the upper neighbour lies beyond the grid, and the lower
// corner cell (when cell is not null). Returns that cell's linear index.
inline long long cellWeights(const int32_t n[3], const KUtils::Vector& p, float frac[3],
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
    return ((long long)n[1] * index[2] + index[1]) * n[0] + index[0];
}

}  // namespace volume_math
