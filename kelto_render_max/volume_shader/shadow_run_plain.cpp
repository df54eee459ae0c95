// The plain shadow run four steps at a time. A batch's points, cells and
// opacities are worked out side by side with the scalar operations in the
// scalar order (the same bits); only the light through is carried from
// sample to sample, and the segment is written once when the march stops.
#include "kelto_render_max/volume_shader/shadow_run_plain.h"

#include "kelto_render_max/cache/grid_samplers.h"
#include "kelto_render_max/volume_shader/fast_math.h"
#include "kelto_render_max/volume_shader/smoke_opacity.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

#include <cfloat>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

float PlainShadowMarch::borderOpacity(const KUtils::Vector& q, float len) const {
    // The clamped trilinear value of the border road.
    float values[VolumeShader::kSampleValues] = {};
    slots->sumClamped(q.x, q.y, q.z, values);
    float value = values[slots->slot[0]];
    if (remap) value = value * remapScale + remapOffset;
    return volume_math::smokeOpacity(curve, logTransmittance, value, len) * shadowScale;
}

#if defined(__SSE2__)

namespace {

// Per four-bit lane mask: the number of lanes set, the highest lane set,
// the length of the run of set lanes from lane 0.
const int8_t kLaneCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
const int8_t kTopLane[16] = {-1, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3};
const int8_t kLeadingLanes[16] = {0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0, 4};

// Every lane of a lane mask as all ones or zero.
alignas(16) const int32_t kLaneMasks[16][4] = {
    {0, 0, 0, 0},   {-1, 0, 0, 0},   {0, -1, 0, 0},   {-1, -1, 0, 0},   {0, 0, -1, 0},   {-1, 0, -1, 0},
    {0, -1, -1, 0}, {-1, -1, -1, 0}, {0, 0, 0, -1},   {-1, 0, 0, -1},   {0, -1, 0, -1},  {-1, -1, 0, -1},
    {0, 0, -1, -1}, {-1, 0, -1, -1}, {0, -1, -1, -1}, {-1, -1, -1, -1}};

inline __m128i laneMask(int mask) { return _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneMasks[mask])); }

// The low 32 bits of a * b per lane, b the same in every lane.
inline __m128i mulLow32(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), b);
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

template <int kLane>
inline __m128 broadcast(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(kLane, kLane, kLane, kLane));
}

// Four steps from one position: how many of them from the first on a batch
// may take (inside the grid, short of the exit, each one further on than
// the one before), their positions, the points' fractions in their cells
// and the cells (0 for the lanes not taken).
template <bool kWide>
struct Batch {
    __m128 t, fx, fy, fz;
    __m128i base;               // 32-bit cells
    long long wideBase[kWide ? 4 : 1];  // 64-bit cells
    float last;                 // the fourth position
    int count;
};

struct Setup {
    __m128 exit, shift, zero, inner[3], origin[3], dir[3];
    __m128i nx, nxny;
};

template <bool kWide>
__attribute__((always_inline)) inline void makeBatch(const PlainShadowMarch& m, const Setup& c, float prev,
                                                     Batch<kWide>& b) {
    const float t1 = prev + m.delta, t2 = t1 + m.delta, t3 = t2 + m.delta, t4 = t3 + m.delta;
    b.last = t4;
    b.t = _mm_setr_ps(t1, t2, t3, t4);
    const __m128 before = _mm_setr_ps(prev, t1, t2, t3);
    __m128 ok = _mm_and_ps(_mm_cmpgt_ps(b.t, before), _mm_cmple_ps(b.t, c.exit));
    __m128 tj = b.t;
    if (m.jitter) {
        tj = _mm_sub_ps(b.t, c.shift);
        ok = _mm_and_ps(ok, _mm_cmple_ps(tj, c.exit));
    }
    const __m128 qx = _mm_add_ps(c.origin[0], _mm_mul_ps(c.dir[0], tj));
    const __m128 qy = _mm_add_ps(c.origin[1], _mm_mul_ps(c.dir[1], tj));
    const __m128 qz = _mm_add_ps(c.origin[2], _mm_mul_ps(c.dir[2], tj));
    ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmpge_ps(qx, c.zero), _mm_cmplt_ps(qx, c.inner[0])));
    ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmpge_ps(qy, c.zero), _mm_cmplt_ps(qy, c.inner[1])));
    ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmpge_ps(qz, c.zero), _mm_cmplt_ps(qz, c.inner[2])));
    b.count = kLeadingLanes[_mm_movemask_ps(ok)];
    const __m128i ix = _mm_cvttps_epi32(qx), iy = _mm_cvttps_epi32(qy), iz = _mm_cvttps_epi32(qz);
    b.fx = _mm_sub_ps(qx, _mm_cvtepi32_ps(ix));
    b.fy = _mm_sub_ps(qy, _mm_cvtepi32_ps(iy));
    b.fz = _mm_sub_ps(qz, _mm_cvtepi32_ps(iz));
    const __m128i taken = laneMask((1 << b.count) - 1);
    if (kWide) {
        alignas(16) int32_t x[4], y[4], z[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(x), _mm_and_si128(ix, taken));
        _mm_store_si128(reinterpret_cast<__m128i*>(y), _mm_and_si128(iy, taken));
        _mm_store_si128(reinterpret_cast<__m128i*>(z), _mm_and_si128(iz, taken));
        for (int k = 0; k < 4; ++k) b.wideBase[k] = x[k] + m.nx * y[k] + m.nxny * z[k];
        b.base = _mm_setzero_si128();
    } else {
        // Every cell index fits 31 bits.
        const __m128i base = _mm_add_epi32(_mm_add_epi32(ix, mulLow32(iy, c.nx)), mulLow32(iz, c.nxny));
        b.base = _mm_and_si128(base, taken);
    }
}

// The cells of the four lanes.
template <bool kWide>
__attribute__((always_inline)) inline void laneCells(const Batch<kWide>& b, long long cell[4]) {
    if (kWide) {
        for (int k = 0; k < 4; ++k) cell[k] = b.wideBase[k];
    } else {
        alignas(16) int32_t x[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(x), b.base);
        for (int k = 0; k < 4; ++k) cell[k] = x[k];
    }
}

// Asks for the eight cells of a lane (one not taken asks for the first
// cell of the grid).
__attribute__((always_inline)) inline void prefetchCell(const PlainShadowMarch& m, long long cell) {
    const float* v = m.data + cell;
    const float* u = v + m.nxny;
    __builtin_prefetch(v);
    __builtin_prefetch(v + m.nx);
    __builtin_prefetch(u);
    __builtin_prefetch(u + m.nx);
    // The second cell of a row starts the next cache line.
    if ((reinterpret_cast<uintptr_t>(v) & 63) == 60) {
        __builtin_prefetch(v + 1);
        __builtin_prefetch(v + m.nx + 1);
        __builtin_prefetch(u + 1);
        __builtin_prefetch(u + m.nx + 1);
    }
}

// Bit i of the empty-cell map as bit k of the result.
__attribute__((always_inline)) inline int emptyBit(const int* words, long long i, int k) {
    return ((__atomic_load_n(words + (i >> 5), __ATOMIC_RELAXED) >> (i & 31)) & 1) << k;
}

// The two cells of a row from cell + offset for the four lanes, as the
// first and second cell of each lane.
__attribute__((always_inline)) inline void rowPair(const float* data, const long long cell[4], long long offset,
                                                   __m128& first, __m128& second) {
    const float* p0 = data + cell[0] + offset;
    const float* p1 = data + cell[1] + offset;
    const float* p2 = data + cell[2] + offset;
    const float* p3 = data + cell[3] + offset;
    const __m128 a = _mm_loadh_pi(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0))),
                                  reinterpret_cast<const __m64*>(p1));
    const __m128 b = _mm_loadh_pi(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p2))),
                                  reinterpret_cast<const __m64*>(p3));
    first = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    second = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

inline float lane(__m128 v, int k) {
    alignas(16) float x[4];
    _mm_store_ps(x, v);
    return x[k];
}

template <bool kWide>
__attribute__((always_inline)) inline bool marchBatches(const PlainShadowMarch& m, VolumeSegment& s, float time,
                                                        const PlainShadowMarch::Run& run) {
    Setup c;
    c.exit = _mm_set1_ps(s.exit);
    c.shift = _mm_set1_ps(m.jitterShift);
    c.zero = _mm_setzero_ps();
    const float origin[3] = {m.origin.x, m.origin.y, m.origin.z};
    const float dir[3] = {m.direction.x, m.direction.y, m.direction.z};
    for (int a = 0; a < 3; ++a) {
        c.inner[a] = _mm_set1_ps(m.slots->inner[a]);
        c.origin[a] = _mm_set1_ps(origin[a]);
        c.dir[a] = _mm_set1_ps(dir[a]);
    }
    c.nx = _mm_set1_epi32(int32_t(kWide ? 0 : m.nx));
    c.nxny = _mm_set1_epi32(int32_t(kWide ? 0 : m.nxny));

    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 stop = _mm_set1_ps(m.stop);
    const long long nx = m.nx, nxny = m.nxny;
    const int* const words = m.mapWords;
    // Whether every cell has its bit in the map.
    const bool covered = m.mapBits >= m.cells;

    // The light through and what this run alone lets through: r, g, b, b.
    __m128 T = _mm_setr_ps(run.transmittance[0], run.transmittance[1], run.transmittance[2], run.transmittance[2]);
    __m128 H = _mm_setr_ps(run.through[0], run.through[1], run.through[2], run.through[2]);

    const int callRoom = m.callLimit - run.calls - 4;
    int calls = 0, samples = 0, extraSteps = 0;
    float position = s.position;
    // The segment's opacity and the last sample as the last step taken
    // leaves them: a batch's values and the lane.
    __m128 segO = _mm_setzero_ps(), callO = _mm_setzero_ps(), callT = _mm_setzero_ps();
    int segLane = -1, callLane = -1;
    bool ended = false;

    Batch<kWide> cur, next;
    next.count = 0;
    makeBatch<kWide>(m, c, position, cur);
    while (cur.count > 0 && calls < callRoom) {
        long long cell[4];
        laneCells<kWide>(cur, cell);
        if (cur.count == 4) {
            makeBatch<kWide>(m, c, cur.last, next);
            long long ahead[4];
            laneCells<kWide>(next, ahead);
            prefetchCell(m, ahead[0]);
            prefetchCell(m, ahead[1]);
            prefetchCell(m, ahead[2]);
            prefetchCell(m, ahead[3]);
        }

        // The empty cells.
        const int taken = (1 << cur.count) - 1;
        int empty = 0;
        if (words) {
            if (covered) {
                empty = emptyBit(words, cell[0], 0) | emptyBit(words, cell[1], 1) | emptyBit(words, cell[2], 2) |
                        emptyBit(words, cell[3], 3);
            } else {
                for (int k = 0; k < 4; ++k)
                    if (cell[k] < m.mapBits) empty |= emptyBit(words, cell[k], k);
            }
        }
        const int filled = taken & ~empty;

        __m128 o = _mm_setzero_ps(), k = one, negligibleMask = _mm_setzero_ps();
        int negligible = 0, counts = 0;
        if (filled) {
            // The trilinear weights, as innerTrilinearWeights takes them.
            const __m128 fx = cur.fx, fy = cur.fy, fz = cur.fz;
            const __m128 gx = _mm_sub_ps(one, fx), gy = _mm_sub_ps(one, fy), gz = _mm_sub_ps(one, fz);
            const __m128 a0 = _mm_mul_ps(gy, gz), a1 = _mm_mul_ps(fy, gz), a2 = _mm_mul_ps(gy, fz),
                         a3 = _mm_mul_ps(fy, fz);
            __m128 c0, c1, c2, c3, c4, c5, c6, c7;
            rowPair(m.data, cell, 0, c0, c1);
            rowPair(m.data, cell, nx, c2, c3);
            rowPair(m.data, cell, nxny, c4, c5);
            rowPair(m.data, cell, nxny + nx, c6, c7);
            // denseTrilinearSum's order.
            __m128 x = _mm_mul_ps(_mm_mul_ps(gx, a0), c0);
            x = _mm_add_ps(x, _mm_mul_ps(_mm_mul_ps(fx, a0), c1));
            x = _mm_add_ps(x, _mm_mul_ps(_mm_mul_ps(gx, a1), c2));
            x = _mm_add_ps(x, _mm_mul_ps(_mm_mul_ps(fx, a1), c3));
            x = _mm_add_ps(x, _mm_mul_ps(_mm_mul_ps(gx, a2), c4));
            x = _mm_add_ps(x, _mm_mul_ps(_mm_mul_ps(fx, a2), c5));
            x = _mm_add_ps(x, _mm_mul_ps(_mm_mul_ps(gx, a3), c6));
            x = _mm_add_ps(x, _mm_mul_ps(_mm_mul_ps(fx, a3), c7));
            if (m.remap) x = _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(m.remapScale)), _mm_set1_ps(m.remapOffset));
            // smokeOpacity: 1 - e^(k len) where k (the curve's entry or the
            // value times the log transmittance) is not 0.
            __m128 kv;
            if (m.curve) {
                alignas(16) float xs[4], ks[4];
                _mm_store_ps(xs, x);
                for (int i = 0; i < 4; ++i) ks[i] = m.curve[volume_math::curveIndex(xs[i])];
                kv = _mm_load_ps(ks);
            } else {
                kv = _mm_mul_ps(x, _mm_set1_ps(m.logTransmittance));
            }
            const __m128 nonzero = _mm_cmpneq_ps(m.curve ? kv : x, _mm_setzero_ps());
            const __m128 e = volume_math::fastExp4(_mm_mul_ps(kv, _mm_set1_ps(m.fullLen)));
            const __m128 b0 = _mm_mul_ps(_mm_and_ps(nonzero, _mm_sub_ps(one, e)), _mm_set1_ps(m.shadowScale));
            negligibleMask = _mm_cmple_ps(b0, _mm_set1_ps(m.skipLen));
            negligible = _mm_movemask_ps(negligibleMask);
            // Into [0, 1], NaN as 0 (clampOpacity), then what a sample that
            // counts lets through.
            o = _mm_min_ps(one, _mm_max_ps(b0, _mm_setzero_ps()));
            counts = _mm_movemask_ps(_mm_cmpge_ps(_mm_add_ps(_mm_add_ps(o, o), o), _mm_set1_ps(1e-6f)));
            k = _mm_max_ps(_mm_sub_ps(one, o), _mm_setzero_ps());
        }
        const int called = filled & ~negligible;
        const int counted = called & counts;
        // Lanes that do not count multiply by 1: the light is unchanged.
        const __m128 countMask = _mm_castsi128_ps(laneMask(counted));
        const __m128 kk = _mm_or_ps(_mm_and_ps(countMask, k), _mm_andnot_ps(countMask, one));
        const __m128 T0 = T, H0 = H;
        {
            const __m128 k0 = broadcast<0>(kk), k1 = broadcast<1>(kk), k2 = broadcast<2>(kk), k3 = broadcast<3>(kk);
            T = _mm_mul_ps(T, k0);
            H = _mm_mul_ps(H, k0);
            T = _mm_mul_ps(T, k1);
            H = _mm_mul_ps(H, k1);
            T = _mm_mul_ps(T, k2);
            H = _mm_mul_ps(H, k2);
            T = _mm_mul_ps(T, k3);
            H = _mm_mul_ps(H, k3);
        }
        // The light only falls: if it is not below stop after the batch, no
        // sample of the batch stopped it.
        int kept = taken, stopLane = -1;
        if (__builtin_expect((_mm_movemask_ps(_mm_cmplt_ps(T, stop)) & 7) == 7, 0)) {
            T = T0;
            H = H0;
            for (int i = 0; i < cur.count; ++i) {
                const __m128 ki = _mm_set1_ps(lane(kk, i));
                T = _mm_mul_ps(T, ki);
                H = _mm_mul_ps(H, ki);
                if ((counted >> i) & 1 && (_mm_movemask_ps(_mm_cmplt_ps(T, stop)) & 7) == 7) {
                    stopLane = i;
                    break;
                }
            }
            if (stopLane >= 0) kept = (2 << stopLane) - 1;
        }

        const int nonEmpty = filled & kept, calledKept = called & kept;
        if (nonEmpty) {
            segO = _mm_andnot_ps(negligibleMask, o);
            segLane = kTopLane[nonEmpty];
        }
        if (calledKept) {
            callO = o;
            callT = cur.t;
            callLane = kTopLane[calledKept];
        }
        samples += kLaneCount[counted & kept];
        if (stopLane >= 0) {
            // The stopping sample is a step but not a further call.
            calls += kLaneCount[calledKept & ~(1 << stopLane)];
            extraSteps = 1;
            position = lane(cur.t, stopLane);
            ended = true;
            break;
        }
        calls += kLaneCount[calledKept];
        if (cur.count < 4) {
            // The next step is not inside or ends the segment.
            position = lane(cur.t, cur.count - 1);
            break;
        }
        position = cur.last;
        cur = next;
    }

    run.transmittance[0] = _mm_cvtss_f32(T);
    run.transmittance[1] = _mm_cvtss_f32(broadcast<1>(T));
    run.transmittance[2] = _mm_cvtss_f32(broadcast<2>(T));
    run.through[0] = _mm_cvtss_f32(H);
    run.through[1] = _mm_cvtss_f32(broadcast<1>(H));
    run.through[2] = _mm_cvtss_f32(broadcast<2>(H));
    run.steps += calls + extraSteps;
    run.calls += calls;
    run.indexAdded += calls;
    run.samples += samples;
    s.position = position;
    if (segLane >= 0) {
        const float x = lane(segO, segLane);
        for (float& v : s.opacity) v = x;
    }
    if (callLane >= 0) {
        run.lastOpacity = lane(callO, callLane);
        run.reciprocal = true;
        const float t = lane(callT, callLane);
        s.samplePosition = m.origin + m.direction * (m.jitter ? t - m.jitterShift : t);
        s.sampleStep = m.fullLen;
        s.sampleTime = time;
        s.fireMark = 0.0f;
    }
    return ended;
}

template <bool kWide>
bool marchPlain(const PlainShadowMarch& m, VolumeSegment& s, float time, const PlainShadowMarch::Run& run) {
    return marchBatches<kWide>(m, s, time, run);
}

// The same steps in the shorter three-operand encoding where the processor
// has it (the same operations: the same bits).
template <bool kWide>
__attribute__((target("avx2"))) bool marchPlainAvx2(const PlainShadowMarch& m, VolumeSegment& s, float time,
                                                    const PlainShadowMarch::Run& run) {
    return marchBatches<kWide>(m, s, time, run);
}

bool hasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

}  // namespace

bool PlainShadowMarch::march(VolumeSegment& s, float time, const Run& run) const {
    if (s.state & VolumeSegment::kEnded) return false;
    // Nothing to take when the next step is not one for a batch.
    const float t = s.position + delta;
    if (!(t > s.position && t <= s.exit)) return false;
    const float tj = jitter ? t - jitterShift : t;
    if (!(tj <= s.exit)) return false;
    const KUtils::Vector q = origin + direction * tj;
    if (!slots->inside(q.x, q.y, q.z)) return false;
    // The light falls from sample to sample only while it is finite and not
    // negative.
    for (int i = 0; i < 3; ++i)
        if (!(run.transmittance[i] >= 0.0f && run.transmittance[i] <= FLT_MAX) ||
            !(run.through[i] >= -FLT_MAX && run.through[i] <= FLT_MAX))
            return false;
    const bool wide = cells <= 0 || cells > (long long)INT32_MAX;
    if (hasAvx2()) return wide ? marchPlainAvx2<true>(*this, s, time, run) : marchPlainAvx2<false>(*this, s, time, run);
    return wide ? marchPlain<true>(*this, s, time, run) : marchPlain<false>(*this, s, time, run);
}

#else

bool PlainShadowMarch::march(VolumeSegment&, float, const Run&) const { return false; }

#endif
