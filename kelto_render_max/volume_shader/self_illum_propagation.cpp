// The self-illumination propagation job (see self_illum_map.h).
#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/volume_shader/fast_math.h"
#include "kelto_render_max/volume_shader/self_illum_map.h"

#include <algorithm>
#include <cmath>

using KUtils::Color;

namespace {

// Counted in a thread's own lights, not in list positions: with 8 threads, thread 3 polls at light
// 3, then at 3 + 256 * 8 = 2051.
const int kPollLights = 256;

// Adds v to *p without losing a concurrent addition.
inline void atomicAdd(float* p, float v) {
    // Relaxed order is enough, as threads only add and none reads the totals during the run. A
    // failed exchange reloads old with the current value, so the sum is rebuilt from it and
    // retried. Since float addition depends on order, the last bits may differ between runs.
    std::atomic<float>& slot = CDLUtils::atomicRef(*p);
    float old = slot.load(std::memory_order_relaxed);
    float sum = old + v;
    while (!slot.compare_exchange_weak(old, sum, std::memory_order_relaxed, std::memory_order_relaxed)) sum = old + v;
}

// The largest distance falloff of any cell at axial distance j.
inline float maxFalloff(int decayMode, int j) {
    // An upper bound, because a cell in layer j is at least j cells from the light and the sharing
    // divisor is at least 1. Callers pass j of 1 or more, so there is no division by zero.
    const float fj = float(j);
    return decayMode == 1 ? 1.0f / fj : decayMode == 2 ? 1.0f / (fj * fj) : 1.0f;
}

}  // namespace

// The working data of one thread: the previous and the current layer of a
// pyramid, each over one grid plane.
struct MTCalcSelfIllumMap::Scratch {
    // Both buffers are reused for every light and direction without being cleared, so the walk
    // must never read an entry it has not written for the current pyramid.
    float* prev = nullptr;
    float* cur = nullptr;
    ~Scratch() {
        delete[] prev;
        delete[] cur;
    }
};

MTCalcSelfIllumMap::MTCalcSelfIllumMap() : CDLUtils::CdlParallel(CDLUtils::getGlobalThreadManager()) {
    for (int m = 0; m < kTableSize; ++m) table[m] = tableDiff[m] = Color(0, 0, 0);
}

// Entry m is the response after m units of scaled depth, worked out per channel. It starts at 1
// and falls faster for a lower albedo. The walk interpolates between entries, so this must run
// before a scattering job starts.
void MTCalcSelfIllumMap::buildScatterTable(const Color& albedo) {
    const float a[3] = {albedo.r, albedo.g, albedo.b};
    float t[3][kTableSize];
    for (int c = 0; c < 3; ++c) {
        t[c][0] = 1.0f;
        for (int m = 1; m < kTableSize; ++m) {
            // Near albedo 1 the general formula tends to 0 / 0; its limit there is 1 / (m + 1),
            // used instead.
            if (a[c] > 0.99f) {
                t[c][m] = 1.0f / float(m + 1);
            } else {
                // With albedo 0.5 and m = 2, g is 1 and the entry is 0.5 / (2.718 - 0.5), about
                // 0.225. From g = 12 on, here m = 24, the value is so small that it is set to
                // zero.
                const float g = float(m) * (1.0f - a[c]);
                t[c][m] = g >= 12.0f ? 0.0f : (1.0f - a[c]) / (volume_math::fastExp(g) - a[c]);
            }
        }
    }
    for (int m = 0; m < kTableSize; ++m) {
        table[m] = Color(t[0][m], t[1][m], t[2][m]);
        // The step to the next entry, stored so that a lookup needs one multiplication. The last
        // entry has no successor and stays flat.
        tableDiff[m] = m + 1 < kTableSize ? Color(t[0][m + 1] - t[0][m], t[1][m + 1] - t[1][m], t[2][m + 1] - t[2][m])
                                          : Color(0, 0, 0);
    }
}

void MTCalcSelfIllumMap::doParallelJob(CDLUtils::Job* job) {
    if (!job) return;
    const int t = job->threadIndex;
    const int T = threads > 0 ? threads : 1;

    Scratch scratch;
    // The largest of the three grid planes, so the same pair of buffers fits a walk along any
    // axis.
    const long long plane =
        std::max({(long long)size[1] * size[2], (long long)size[0] * size[2], (long long)size[0] * size[1], 1LL});
    if (!CDLUtils::newArray(scratch.prev, size_t(plane)) || !CDLUtils::newArray(scratch.cur, size_t(plane))) {
        CDLUtils::logPrintf("[ERROR] MTCalcSelfIllumMap: not enough memory for the working data of thread %d!\n", t);
        // No return here: the thread must still reach the barrier, where the others wait for it.
        CDLUtils::atomicRef(ok).store(0);
    }
    if (barrier(job)) return;
    // Read after the barrier, so all threads see the same answer. If one lacks memory they all
    // quit, since its share of the lights would be missing from the map.
    if (!CDLUtils::atomicRef(ok).load()) return;

    bool boxEmpty = false;
    // Also refuses a box reaching outside the grid, because the walk indexes the grids by box and
    // light position without further checks.
    for (int a = 0; a < 3; ++a) boxEmpty = boxEmpty || boxMin[a] > boxMax[a] || boxMin[a] < 0 || boxMax[a] >= size[a];
    if (boxEmpty || !extinction || !lightPositions || !lightColours || !map.denseValues()) return;

    int ordinal = 0;
    // The 64-bit index cannot overflow when T is added near the end. With 4 threads, thread 1
    // takes lights 1, 5, 9 and so on.
    for (long long e = t; e < lightCount; e += T, ++ordinal) {
        if (ordinal % kPollLights == 0 && isAborted()) return;
        const Vec3i& p = lightPositions[e];
        if (p.x < 0 || p.y < 0 || p.z < 0 || p.x >= size[0] || p.y >= size[1] || p.z >= size[2]) continue;
        propagateLight(scratch, lightColours[e], p);
        // One reporter is enough: the lights are dealt out in turn, so the other threads are
        // likely to be near the same index.
        if (t == 0) setProgressEstimate(int(e));
    }
}

void MTCalcSelfIllumMap::propagateLight(Scratch& scratch, const Color& colour, const Vec3i& light) {
    const int p[3] = {light.x, light.y, light.z};
    // -X, -Y, -Z, +X, +Y, +Z.
    for (int sign = -1; sign <= 1; sign += 2)
        for (int axis = 0; axis < 3; ++axis) propagateDirection(scratch, colour, p, axis, sign);
}

// Walks one pyramid from layer 1 outward, so a light adds nothing to its own cell. M and N are the
// two axes across A. Without scattering, a layer holds the transmittance from the light; with it,
// a sum of opacities that the table turns into brightness.
void MTCalcSelfIllumMap::propagateDirection(Scratch& scratch, const Color& colour, const int P[3], int A, int s) {
    const int M = A == 0 ? 1 : 0;
    const int N = A == 2 ? 1 : 2;
    const long long stride[3] = {1, size[0], (long long)sliceCells};
    // The walked region: the opaque box, widened to take in the light (light
    // outside the box crosses clear cells to reach it).
    int lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(boxMin[a], P[a]);
        hi[a] = std::max(boxMax[a], P[a]);
    }
    // Rows are packed to the walked region rather than to the grid; as the region lies inside the
    // grid, the layer always fits its buffer.
    const int width = hi[M] - lo[M] + 1;
    Color* out = map.denseValues();
    const float sigma = colour.r + colour.g + colour.b;
    if (!(sigma > 0.0f)) return;
    // The three channels share one transmittance, so the stop level is divided by their sum once:
    // 0.01 with a sum of 2 gives 0.005.
    const float theta = stopLevel / sigma;
    const long long lightIndex = P[0] * stride[0] + P[1] * stride[1] + P[2] * stride[2];
    // With scattering, 0 is a valid value, a path that met no matter, so a negative number has to
    // mark cells without light.
    const float unreached = scatter ? -1.0f : 0.0f;

    float* prev = scratch.prev;
    float* cur = scratch.cur;
    // Layer 0: the light's own cell, half of its extinction.
    const float half = std::exp(0.5f * extinction[lightIndex]);
    int pm0 = P[M], pm1 = P[M], pn0 = P[N], pn1 = P[N];
    prev[(P[N] - lo[N]) * width + (P[M] - lo[M])] = scatter ? 1.0f - half : half;
    // Two ranges are tracked: pm and pn bound what was written in the previous layer and may be
    // read, lm and ln bound the cells in it that still carry light.
    int lm0 = pm0, lm1 = pm1, ln0 = pn0, ln1 = pn1;  // cells still carrying light

    for (int j = 1;; ++j) {
        const int a = P[A] + s * j;
        if (a < lo[A] || a > hi[A]) break;
        // A cell reads its own column or one step closer to the axis, so nothing farther than one
        // cell outside the lit range can receive light. The pyramid and the region limit the range
        // further.
        const int m0 = std::max({lo[M], P[M] - j, lm0 - 1}), m1 = std::min({hi[M], P[M] + j, lm1 + 1});
        const int n0 = std::max({lo[N], P[N] - j, ln0 - 1}), n1 = std::min({hi[N], P[N] + j, ln1 + 1});
        if (m0 > m1 || n0 > n1) break;
        const float fj = float(j), j2 = fj * fj;
        // Taken for the next layer: a cell whose light would be too weak even with that falloff
        // need not be carried on.
        const float keepBound = maxFalloff(decayMode, j + 1);
        int km0 = m1 + 1, km1 = m0 - 1, kn0 = n1 + 1, kn1 = n0 - 1;
        // Outside the written range the buffer holds leftovers of other layers, so the unreached
        // value is returned instead.
        auto prevAt = [&](int m, int n) {
            return m < pm0 || m > pm1 || n < pn0 || n > pn1 ? unreached : prev[(n - lo[N]) * width + (m - lo[M])];
        };
        for (int n = n0; n <= n1; ++n) {
            const int oN = n - P[N], u = oN < 0 ? -oN : oN, sn = oN > 0 ? 1 : oN < 0 ? -1 : 0;
            for (int m = m0; m <= m1; ++m) {
                const int oM = m - P[M], w = oM < 0 ? -oM : oM, sm = oM > 0 ? 1 : oM < 0 ? -1 : 0;
                // The line to offset (w, u) crosses the previous layer at w - w/j and u - u/j; the
                // weights are that bilinear split times j * j. For j = 4, w = 1, u = 2 they are 6,
                // 2, 6, 2, adding up to 16. At w = j the two weights that would read outside the
                // previous pyramid layer are zero.
                const float wt[4] = {float((j - w) * (j - u)), float(w * (j - u)), float((j - w) * u), float(w * u)};
                const float v[4] = {prevAt(m, n), prevAt(m - sm, n), prevAt(m, n - sn), prevAt(m - sm, n - sn)};
                const long long c = a * stride[A] + m * stride[M] + n * stride[N];
                const float E = extinction[c];
                const bool empty = emptyCells && emptyCells[c];
                const float D2 = float(w * w + u * u) + j2, R = std::sqrt(D2);
                // Cells on a pyramid's side are visited by two pyramids and those on its edge by
                // three, so each gives a fraction: offset (3, 3, 1) has b = 2, offset (3, 3, 3)
                // has b = 3.
                const float b = 1.0f + (w == j ? 1.0f : 0.0f) + (u == j ? 1.0f : 0.0f);
                const float f = decayMode == 1 ? 1.0f / (b * R) : decayMode == 2 ? 1.0f / (b * D2) : 1.0f / b;
                float H = unreached;
                bool keep = false;
                if (!scatter) {
                    H = (wt[0] * v[0] + wt[1] * v[1] + wt[2] * v[2] + wt[3] * v[3]) / j2;
                    // The slanted line covers R / j cells per layer. With w = 3, u = 0, j = 4, R
                    // is 5, so the path is 1.25 cells and E = -0.2 leaves exp(-0.25), about 0.78.
                    if (E != 0.0f && !empty) H *= std::exp(R * E / fj);
                    const float V = H * f;
                    if (!empty && V > theta) {
                        float* dst = &out[c].r;
                        atomicAdd(dst, V * colour.r);
                        atomicAdd(dst + 1, V * colour.g);
                        atomicAdd(dst + 2, V * colour.b);
                    }
                    keep = H * keepBound > theta;
                    if (!keep) H = 0.0f;
                } else {
                    float sum = 0.0f, weight = 0.0f;
                    // Unreached neighbours are left out and the rest renormalised, so their -1
                    // never enters the average. With weights 6, 2, 6, 2 and the last two
                    // unreached, the sum is divided by 8.
                    for (int k = 0; k < 4; ++k)
                        if (wt[k] > 0.0f && v[k] >= 0.0f) {
                            sum += wt[k] * v[k];
                            weight += wt[k];
                        }
                    if (weight > 0.0f) {
                        H = sum / weight;
                        if (E != 0.0f && !empty) H += 1.0f - std::exp(R * E / fj);
                        const float tau = H * kappa;
                        // Depths beyond the table, and NaN, add nothing and end the path here, as
                        // keep stays false. Within it, tau = 2.5 reads entry 2 plus half of its
                        // step.
                        if (tau >= 0.0f && tau < float(kTableSize)) {
                            const int ti = int(tau);
                            const float x = tau - float(ti);
                            const Color k(table[ti].r + x * tableDiff[ti].r, table[ti].g + x * tableDiff[ti].g,
                                          table[ti].b + x * tableDiff[ti].b);
                            const Color contrib(k.r * f * colour.r, k.g * f * colour.g, k.b * f * colour.b);
                            if (!empty && stopLevel < contrib.r + contrib.g + contrib.b) {
                                float* dst = &out[c].r;
                                atomicAdd(dst, contrib.r);
                                atomicAdd(dst + 1, contrib.g);
                                atomicAdd(dst + 2, contrib.b);
                            }
                            keep = (k.r * colour.r + k.g * colour.g + k.b * colour.b) * keepBound > stopLevel;
                        }
                    }
                    if (!keep) H = -1.0f;
                }
                // Written for dropped cells too, since the next layer may read any cell in the
                // range just walked.
                cur[(n - lo[N]) * width + (m - lo[M])] = H;
                if (keep) {
                    km0 = std::min(km0, m);
                    km1 = std::max(km1, m);
                    kn0 = std::min(kn0, n);
                    kn1 = std::max(kn1, n);
                }
            }
        }
        // The range is still inverted, so no cell carries light and all further layers would be
        // dark.
        if (km0 > km1) break;
        // Swaps only the local pointers; scratch keeps owning both buffers.
        std::swap(prev, cur);
        pm0 = m0;
        pm1 = m1;
        pn0 = n0;
        pn1 = n1;
        lm0 = km0;
        lm1 = km1;
        ln0 = kn0;
        ln1 = kn1;
    }
}
