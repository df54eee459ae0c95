// A slow reference of the grid channel samplers, tap by tap from their
// formulas: nearest, trilinear and triquadratic values with clamped or
// wrapped axes, and the density-weighted trilinear value.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace sampling_reference {

// Cell values, x fastest.
struct Grid {
    int n[3];
    std::vector<float> v;
    // With n = {4, 3, 2}, cell (1, 2, 1) is at 1 + 4 * (2 + 3 * 1) = 21. Indices are not checked,
    // so the tap functions must deliver them in range.
    float at(long long x, long long y, long long z) const { return v[x + n[0] * (y + (long long)n[1] * z)]; }
};

struct Tap {
    long long i;
    double w;
};

// Maps p into [0, n). fmod keeps the sign of p, so -0.25 with n = 4 gives -0.25 and then 3.75.
inline double wrapRef(double p, int n) {
    double r = std::fmod(p, double(n));
    if (r < 0) r += n;
    // A tiny negative remainder plus n can round to n itself, which would index one cell too far.
    if (r >= n) r = 0;
    return r;
}

inline std::vector<Tap> linearTaps(double p, int n, bool wrap) {
    if (wrap) {
        const double r = wrapRef(p, n);
        const long long i = (long long)std::floor(r);
        const double f = r - double(i);
        // For p = 3.25 and n = 4 the taps are cell 3 with 0.75 and cell 0 with 0.25.
        return {{i, 1 - f}, {(i + 1) % n, f}};
    }
    const double q = std::min(std::max(p, 0.0), double(n - 1));
    const long long i = (long long)std::floor(q);
    const double f = q - double(i);
    // At the last cell f is 0 and the second tap repeats that cell, so no index reaches n.
    return {{i, 1 - f}, {i + 1 < n ? i + 1 : i, f}};
}

inline void quadWeights(double t, double w[3]) {
    w[0] = t * t / 2 - t + 0.5;
    w[1] = t - t * t + 0.5;
    w[2] = t * t / 2;
}

inline std::vector<Tap> quadTaps(double p, int n, bool wrap) {
    double w[3];
    if (wrap) {
        const double r = wrapRef(p, n);
        const long long c = (long long)std::floor(r + 0.5);
        quadWeights(r - (double(c) - 0.5), w);
        // c runs from 0 to n: c - 1 can be -1, hence the double modulo, and c can be n when r is
        // at least n - 0.5.
        return {{((c - 1) % n + n) % n, w[0]}, {c % n, w[1]}, {(c + 1) % n, w[2]}};
    }
    if (n < 3) return {{0, 1.0}};
    // Beyond [-1, n] the taps are those of the bound.
    p = std::min(std::max(p, -1.0), double(n));
    const long long c = (long long)std::floor(p + 0.5);
    // Near the lower bound the curve becomes a line through cells 0 and 1. It joins the quadratic
    // at p = 0.5, where both forms weight the two cells by one half.
    if (c < 1) {
        const double t = std::max(p, 0.0);
        return {{0, 1 - t}, {1, t}};
    }
    // The same at the upper end: with n = 4 the line through cells 2 and 3 takes over at p = 2.5,
    // again with equal weights.
    if (c > n - 2) {
        const double t = std::min(p - (n - 2), 1.0);
        return {{n - 2, 1 - t}, {n - 1, t}};
    }
    quadWeights(p - (double(c) - 0.5), w);
    return {{c - 1, w[0]}, {c, w[1]}, {c + 1, w[2]}};
}

template<class F>
inline double tensorSum(const std::vector<Tap> t[3], F value) {
    double s = 0;
    for (const Tap& z : t[2])
        for (const Tap& y : t[1])
            for (const Tap& x : t[0]) s += x.w * y.w * z.w * value(x.i, y.i, z.i);
    return s;
}

inline std::vector<Tap> nearestTaps(double p, int n) {
    // Clamping before the cast keeps a huge p within the range of long long. The bounds -1 and n
    // are then moved onto real cells below.
    p = std::min(std::max(p, -1.0), double(n));
    long long c = (long long)std::floor(p + 0.5);
    c = std::min<long long>(std::max<long long>(c, 0), n - 1);
    return {{c, 1.0}};
}

inline std::vector<Tap> taps(int order, double p, int n, bool wrap) {
    return order == 0 ? nearestTaps(p, n) : order == 1 ? linearTaps(p, n, wrap) : quadTaps(p, n, wrap);
}

inline double reference(const Grid& g, int order, int wrapMask, const float p[3]) {
    std::vector<Tap> t[3];
    // Bit a of wrapMask wraps axis a. Order 0 ignores the mask and clamps.
    for (int a = 0; a < 3; ++a) t[a] = taps(order, p[a], g.n[a], order > 0 && ((wrapMask >> a) & 1));
    return tensorSum(t, [&](long long x, long long y, long long z) { return double(g.at(x, y, z)); });
}

// Density-weighted trilinear value; false when the weights sum to <= 1e-6.
inline bool weightedReference(const Grid& g, const Grid& weight, int wrapMask, const float p[3], double& out) {
    std::vector<Tap> t[3];
    for (int a = 0; a < 3; ++a) t[a] = linearTaps(p[a], g.n[a], (wrapMask >> a) & 1);
    const double total =
        tensorSum(t, [&](long long x, long long y, long long z) { return double(weight.at(x, y, z)); });
    // out is left untouched here. Otherwise two equally near cells with weights 1 and 3 and values
    // 10 and 20 give (0.5 * 10 + 1.5 * 20) / 2 = 17.5.
    if (total <= 1e-6) return false;
    out = tensorSum(t, [&](long long x, long long y,
                           long long z) { return double(weight.at(x, y, z)) * g.at(x, y, z); }) /
          total;
    return true;
}

}  // namespace sampling_reference
