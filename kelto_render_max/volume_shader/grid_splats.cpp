/*
 * Each splat gets its eight cell indices and weights from splatCorners, then adds value times
 * weight wherever the index is not negative. The plain colour splat is the weighted one without a
 * weight array.
 */
#include "kelto_render_max/volume_shader/grid_splats.h"

#include <cmath>

namespace {

// The eight corners of a splat: cell indices (-1 where the corner falls
// outside the grid) and weights.
struct SplatCorners {
    long long idx[8];
    float w[8];
};

bool splatCorners(const int n[3], const float p[3], SplatCorners& s) {
    if (!n || !p || n[0] <= 0 || n[1] <= 0 || n[2] <= 0) return false;
    long long lo[3];
    float f[3];
    bool in[3][2];
    for (int a = 0; a < 3; ++a) {
        // Only (-1, n) has a corner inside the grid (NaN fails the test).
        if (!(p[a] > -1.0f && p[a] < float(n[a]))) return false;
        // Rounding down, not towards zero, keeps the fraction in [0, 1). Position 2.25 gives 0.75
        // to cell 2 and 0.25 to cell 3; position -0.25 has its lower corner at -1 and still gives
        // 0.75 to cell 0.
        const float b = std::floor(p[a]);
        lo[a] = (long long)b;
        f[a] = p[a] - b;
        in[a][0] = lo[a] >= 0 && lo[a] < n[a];
        in[a][1] = lo[a] + 1 >= 0 && lo[a] + 1 < n[a];
    }
    const long long nx = n[0], nxny = (long long)n[0] * n[1];
    // Bit 0 of k picks the upper corner in x, bit 1 in y and bit 2 in z; inside the grid the eight
    // weights add up to 1.
    for (int k = 0; k < 8; ++k) {
        const int a = k & 1, b = (k >> 1) & 1, c = k >> 2;
        s.w[k] = (a ? f[0] : 1.0f - f[0]) * (b ? f[1] : 1.0f - f[1]) * (c ? f[2] : 1.0f - f[2]);
        s.idx[k] = in[0][a] && in[1][b] && in[2][c] ? (lo[0] + a) + nx * (lo[1] + b) + nxny * (lo[2] + c) : -1;
    }
    return true;
}

}  // namespace

void splatTrilinear(float* values, const int resolution[3], const float position[3], const float& value) {
    SplatCorners s;
    if (!values || !splatCorners(resolution, position, s)) return;
    for (int k = 0; k < 8; ++k)
        if (s.idx[k] >= 0) values[s.idx[k]] += s.w[k] * value;
}

void splatTrilinearColorWeighted(KUtils::Color* colours, const int resolution[3], const float position[3],
                                 const KUtils::Color& value, float* weights) {
    SplatCorners s;
    if (!colours || !splatCorners(resolution, position, s)) return;
    for (int k = 0; k < 8; ++k) {
        if (s.idx[k] < 0) continue;
        KUtils::Color& c = colours[s.idx[k]];
        c.r += s.w[k] * value.r;
        c.g += s.w[k] * value.g;
        c.b += s.w[k] * value.b;
        if (weights) weights[s.idx[k]] += s.w[k];
    }
}

void splatTrilinearColor(KUtils::Color* colours, const int resolution[3], const float position[3],
                         const KUtils::Color& value) {
    splatTrilinearColorWeighted(colours, resolution, position, value, nullptr);
}
