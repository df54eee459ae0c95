/*
 * Interpolates grid channel values at a position given in cells. A sampler takes its resolution
 * from one slot, turns each coordinate into cell indices and weights, combines the axes into
 * corners or taps once, and then applies them to the slots it reads. Slots therefore share the
 * geometry of a call, and a slot that fails its readability test keeps its old output. Dense
 * values are summed directly, sparse ones through the library entries. Several roads give the same
 * result with different speed, so the order of their float operations has to stay in step.
 * DenseTrilinearSlots needs a successful prepare before it sums.
 */
#include "kelto_render_max/cache/grid_samplers.h"

#include "kelto_render_max/cache/frame_record.h"
#include "kelto_render_max/cache/grid_channel.h"

#include <cmath>

namespace {

// The resolution of a call.
struct CallGrid {
    // Every size is above 0 once gridOf has returned true, so n - 1 is a valid last cell for the
    // axis helpers.
    int n[3];
    long long nxny;
    long long cells;
};

// Leaves grid untouched when it returns false, so a caller must not go on with it. A size of 0 or
// less on one axis is enough to reject the whole grid.
template<class T>
bool gridOf(const GridChannelProxy<T>& slot, CallGrid& grid) {
    const GridChannelData<T>* d = slot.data;
    if (!d || d->size[0] <= 0 || d->size[1] <= 0 || d->size[2] <= 0) return false;
    for (int a = 0; a < 3; ++a) grid.n[a] = d->size[a];
    // Widened before the product: 50000 x 50000 cells per plane is 2.5e9, which no longer fits in
    // an int.
    grid.nxny = (long long)d->size[0] * d->size[1];
    grid.cells = grid.nxny * d->size[2];
    return true;
}

// The grid of the first valid slot; false when there is none or it is empty.
template<class T>
bool callGrid(const GridChannelProxy<T>* slots, int count, CallGrid& grid) {
    // The search ends at the first valid slot with data even if its grid is empty; later slots are
    // not tried in its place. The slot need not be selected by a mask.
    for (int i = 0; i < count; ++i)
        if (slots[i].valid && slots[i].data) return gridOf(slots[i], grid);
    return false;
}

// Slots 32 apart share a bit: slot 33 is selected by bit 1. The & 31 also keeps the shift below
// the width of the type, where it would be undefined.
inline uint32_t bitOf(int i) { return 1u << (i & 31); }

// A slot that can be read at every cell of the call.
template<class T>
inline bool readable(const GridChannelProxy<T>& s, long long cells) {
    // For a dense slot the count must reach the cells of the call, since indices are built from
    // the call's resolution and not from the slot's own. A sparse slot has no such count and only
    // needs its grid pointer.
    if (!s.valid || !s.data) return false;
    const GridChannelData<T>& d = *s.data;
    if (d.sparse) return d.sparseGrid != nullptr;
    return d.values.data && d.values.count >= cells;
}

// Reads 0 when the library entry is absent, so a sparse slot still gets a defined value in that
// case.
inline float sparseVoxel(const GridChannelData<float>& d, long long cell) {
    const SparseGridEntries& e = sparseGridEntries();
    return e.ReadVDBvoxel ? e.ReadVDBvoxel(d.sparseGrid, d.sparseAccessor, cell) : 0.0f;
}

// Clamps a coordinate into [lo, hi]; NaN reads as 0 clamped.
inline float clampCoord(float p, float lo, float hi) {
    // NaN has to go first: both comparisons below are false for it, so it would pass through and
    // then be converted to int, which is undefined. Infinities need no special case, they end at
    // the nearer bound.
    if (!(p == p)) p = 0.0f;
    return p < lo ? lo : p > hi ? hi : p;
}

// A coordinate reduced into [0, n) (NaN and infinities read as 0).
inline float wrapCoord(float p, int n) {
    if (!std::isfinite(p)) return 0.0f;
    const float fn = float(n);
    // fmod keeps the sign of p, hence the added period for negative results: with n = 4, p = -0.25
    // gives -0.25 and then 3.75. A tiny negative such as -1e-9 gives 4.0 after rounding, which the
    // last test turns into 0.
    float r = std::fmod(p, fn);
    if (r < 0.0f) r += fn;
    // Rounding may land on n itself, which is cell 0 again.
    if (!(r < fn)) r = 0.0f;
    return r;
}

// ---------------------------------------------------------------------------
// Trilinear corners.

struct Corners {
    // Corner k lies at x + (k & 1), y + ((k >> 1) & 1), z + (k >> 2). The index and weight arrays
    // share this numbering, and so do the weights handed to the library's 2 x 2 x 2 sum.
    long long idx[8];
    float w[8];
    int base[3];
    // The eight corners are base + (a, b, c): one neighbourhood sum reads them.
    bool block;
};

// The two cells of one axis and the share f of the second; the first has 1 - f.
struct LinearAxis {
    int i0, i1;
    float f;
};

// With n = 4, p = 2.5 gives cells 2 and 3 with f = 0.5, while p = 9 clamps to 3 and gives cell 3
// twice with f = 0. An axis of one cell always ends in that second form.
inline LinearAxis clampedLinear(float p, int n) {
    const float q = clampCoord(p, 0.0f, float(n - 1));
    int i = int(q);
    // For large n, float(n - 1) can round up to a value past the last cell, so the integer is
    // capped as well.
    if (i > n - 1) i = n - 1;
    LinearAxis a;
    a.i0 = i;
    a.f = i == n - 1 ? 0.0f : q - float(i);
    a.i1 = i + 1 < n ? i + 1 : i;
    return a;
}

// The last cell has cell 0 as its neighbour: with n = 4, p = 3.25 gives cells 3 and 0 with f =
// 0.25. The period is n and not n - 1, so there is a full cell of interpolation across the seam.
// seam is only ever set here, so one flag can gather several axes.
inline LinearAxis wrappedLinear(float p, int n, bool& seam) {
    const float r = wrapCoord(p, n);
    int i = int(r);
    if (i > n - 1) i = n - 1;
    LinearAxis a;
    a.i0 = i;
    a.f = r - float(i);
    if (i + 1 == n) {
        a.i1 = 0;
        seam = true;
    } else {
        a.i1 = i + 1;
    }
    return a;
}

inline void fillCorners(const LinearAxis ax[3], const CallGrid& g, Corners& c) {
    const float fx = ax[0].f, fy = ax[1].f, fz = ax[2].f;
    const float gx = 1.0f - fx, gy = 1.0f - fy, gz = 1.0f - fz;
    // The products are taken left to right, x with y and then with z. sumClamped repeats this
    // order to get identical rounding; innerTrilinearWeights groups y with z first and may differ
    // in the last bit.
    c.w[0] = gx * gy * gz;
    c.w[1] = fx * gy * gz;
    c.w[2] = gx * fy * gz;
    c.w[3] = fx * fy * gz;
    c.w[4] = gx * gy * fz;
    c.w[5] = fx * gy * fz;
    c.w[6] = gx * fy * fz;
    c.w[7] = fx * fy * fz;
    const long long nx = g.n[0];
    const long long x[2] = {ax[0].i0, ax[0].i1};
    const long long y[2] = {ax[1].i0 * nx, ax[1].i1 * nx};
    const long long z[2] = {ax[2].i0 * g.nxny, ax[2].i1 * g.nxny};
    // The bits of k choose the cell on each axis. With nx = 4, nxny = 12 and cells 1/2, 0/1, 0/1,
    // corner 5 (binary 101) is 2 + 0 + 12 = 14.
    for (int k = 0; k < 8; ++k) c.idx[k] = x[k & 1] + y[(k >> 1) & 1] + z[k >> 2];
    for (int a = 0; a < 3; ++a) c.base[a] = ax[a].i0;
    // A clamped or wrapped corner is not the next cell: read one by one.
    c.block = ax[0].i1 == ax[0].i0 + 1 && ax[1].i1 == ax[1].i0 + 1 && ax[2].i1 == ax[2].i0 + 1;
}

// The additions run from corner 0 to corner 7, the same order as in denseTrilinearSum; regrouping
// them would change the rounding.
inline float denseSum8(const float* v, const long long idx[8], const float w[8]) {
    return w[0] * v[idx[0]] + w[1] * v[idx[1]] + w[2] * v[idx[2]] + w[3] * v[idx[3]] + w[4] * v[idx[4]] +
           w[5] * v[idx[5]] + w[6] * v[idx[6]] + w[7] * v[idx[7]];
}

// The weights come separately from the corners because the weighted pass calls this with its own
// scaled set. The library sum is given only a base cell, so it can be used only when the corners
// form a true block; a clamped or wrapped corner goes voxel by voxel.
inline float sum8(const GridChannelData<float>& d, const Corners& c, const float w[8]) {
    if (!d.sparse) return denseSum8(d.values.data, c.idx, w);
    const SparseGridEntries& e = sparseGridEntries();
    if (c.block && e.SumVDBcube2x2)
        return e.SumVDBcube2x2(d.sparseGrid, d.sparseAccessor, c.base[0], c.base[1], c.base[2], w);
    float s = 0.0f;
    for (int k = 0; k < 8; ++k) s += w[k] * sparseVoxel(d, c.idx[k]);
    return s;
}

// Does no checks of its own: the slot must have passed readable, and idx must lie within the
// call's grid.
inline float cellOf(const GridChannelData<float>& d, long long idx) {
    return d.sparse ? sparseVoxel(d, idx) : d.values.data[idx];
}

// Steps shared by the trilinear samplers once the corners are known.
void trilinearSlots(const GridChannelProxy<float>* slots, const CallGrid& g, const Corners& c, float* values,
                    int count, uint32_t mask, uint32_t weightedMask, int weightSlot) {
    // Plain pass first. A slot that is in both masks is written here and written again by the
    // weighted pass when the weight slot can be read.
    for (int i = 0; i < count; ++i) {
        if (!(mask & bitOf(i)) || !readable(slots[i], g.cells)) continue;
        values[i] = sum8(*slots[i].data, c, c.w);
    }
    if (!weightedMask) return;
    // An index outside the slots counts as no weight slot, just like one that cannot be read.
    const bool haveWeight = weightSlot >= 0 && weightSlot < count && readable(slots[weightSlot], g.cells);
    if (!haveWeight) {
        for (int i = 0; i < count; ++i) {
            // Slots also in mask already hold this very value, so only the remaining weighted ones
            // are computed.
            if (!(weightedMask & bitOf(i)) || (mask & bitOf(i)) || !readable(slots[i], g.cells)) continue;
            values[i] = sum8(*slots[i].data, c, c.w);
        }
        return;
    }
    const GridChannelData<float>& wd = *slots[weightSlot].data;
    float w[8];
    float total = 0.0f;
    for (int k = 0; k < 8; ++k) {
        // Corners are scaled by the weight channel and the sum is divided by the new total. With
        // two corners of 0.5 and channel values 1 and 0, the weights become 0.5 and 0, the total
        // 0.5, and the result is the first corner's value alone.
        w[k] = c.w[k] * cellOf(wd, c.idx[k]);
        total += w[k];
    }
    // The bound keeps the division away from zero. Written this way round, a negative or NaN total
    // also takes the zero branch.
    if (total > 1e-6f) {
        const float inv = 1.0f / total;
        for (int i = 0; i < count; ++i) {
            if (!(weightedMask & bitOf(i)) || !readable(slots[i], g.cells)) continue;
            values[i] = sum8(*slots[i].data, c, w) * inv;
        }
    } else {
        // No readable test here, unlike the other loops: every selected entry becomes 0, even that
        // of a slot that holds no data.
        for (int i = 0; i < count; ++i)
            if (weightedMask & bitOf(i)) values[i] = 0.0f;
    }
}

// ---------------------------------------------------------------------------
// Quadratic taps.

struct QuadAxis {
    // Only the first taps entries of idx and w are filled; the rest are uninitialised and must not
    // be read.
    int taps;       // 1 (constant), 2 (edge) or 3 (quadratic)
    bool inner;     // three taps around s, not wrapped
    int idx[3];     // cell indices along the axis
    float w[3];
};

// t is the distance from the lower edge of the centre cell, in [0, 1]. The weights sum to 1: t =
// 0.5 (on the centre) gives 0.125, 0.75, 0.125, and t = 0 gives 0.5, 0.5, 0.
inline void quadWeights(float t, float w[3]) {
    const float t2 = t * t;
    w[0] = 0.5f * t2 - t + 0.5f;
    w[1] = t - t2 + 0.5f;
    w[2] = 0.5f * t2;
}

inline QuadAxis clampedQuad(float p, int n) {
    QuadAxis a;
    a.inner = false;
    // Such an axis reads cell 0 whatever the coordinate, also when it has two cells.
    if (n < 3) {
        a.taps = 1;
        a.idx[0] = 0;
        a.w[0] = 1.0f;
        return a;
    }
    // Beyond [-1, n] every coordinate gives the same taps as the bound.
    const float q = clampCoord(p, -1.0f, float(n));
    // The nearest cell decides the case. The clamp before it keeps the value small enough to
    // convert to int, whatever the input.
    const int c = int(std::floor(q + 0.5f));
    // Below 0.5 the value is linear between cells 0 and 1: p = 0.4 gives weights 0.6 and 0.4, and
    // negative coordinates stay on cell 0. At 0.5 both this case and the quadratic one give 0.5
    // and 0.5, so the result has no jump.
    if (c < 1) {
        const float t = q > 0.0f ? q : 0.0f;
        a.taps = 2;
        a.idx[0] = 0;
        a.idx[1] = 1;
        a.w[0] = 1.0f - t;
        a.w[1] = t;
    } else if (c > n - 2) {
        // From n - 1.5 on, linear between the last two cells: with n = 5, p = 3.75 gives t = 0.75,
        // so cell 3 has 0.25 and cell 4 has 0.75. Past the last cell t would exceed 1 and
        // extrapolate, hence the cap.
        float t = q - float(n - 2);
        if (t > 1.0f) t = 1.0f;
        a.taps = 2;
        a.idx[0] = n - 2;
        a.idx[1] = n - 1;
        a.w[0] = 1.0f - t;
        a.w[1] = t;
    } else {
        a.taps = 3;
        a.inner = true;
        a.idx[0] = c - 1;
        a.idx[1] = c;
        a.idx[2] = c + 1;
        // With n = 5, p = 2.2 has centre 2 and t = 2.2 - 1.5 = 0.7, giving cells 1, 2 and 3 the
        // weights 0.045, 0.71 and 0.245.
        quadWeights(q - (float(c) - 0.5f), a.w);
    }
    return a;
}

inline QuadAxis wrappedQuad(float p, int n) {
    QuadAxis a;
    a.inner = false;
    a.taps = 3;
    const float r = wrapCoord(p, n);
    // May be n itself, when r is at least n - 0.5. t is taken from this unwrapped centre and only
    // the indices are wrapped afterwards; the other order would put t far outside [0, 1].
    int c = int(std::floor(r + 0.5f));
    if (c > n) c = n;
    const float t = r - (float(c) - 0.5f);
    quadWeights(t, a.w);
    // With n = 4, p = 3.75 has centre 4 and t = 0.25, and the taps are cells 3, 0 and 1. The
    // remainder on the third tap covers an axis of one cell, where c + 1 can be 2 and a single
    // subtraction would not be enough.
    a.idx[0] = c - 1 < 0 ? c - 1 + n : c - 1;
    a.idx[1] = c >= n ? c - n : c;
    a.idx[2] = c + 1 >= n ? (c + 1) % n : c + 1;
    return a;
}

// The taps of all three axes, with indices already multiplied by the stride, so a cell is x[a] +
// y[b] + z[c]. w27 is filled only when inner is true.
struct QuadTaps {
    long long x[3], y[3], z[3];  // offsets along each axis (cells)
    int nt[3];
    float wx[3], wy[3], wz[3];
    bool inner;                  // all three axes inner
    int centre[3];
    float w27[27];
};

inline void fillQuad(const QuadAxis ax[3], const CallGrid& g, QuadTaps& q) {
    const long long stride[3] = {1, g.n[0], g.nxny};
    long long* off[3] = {q.x, q.y, q.z};
    float* w[3] = {q.wx, q.wy, q.wz};
    for (int a = 0; a < 3; ++a) {
        q.nt[a] = ax[a].taps;
        for (int k = 0; k < ax[a].taps; ++k) {
            off[a][k] = ax[a].idx[k] * stride[a];
            w[a][k] = ax[a].w[k];
        }
        // 0 is a filler for axes without three taps; the centre is used only when all axes are
        // inner.
        q.centre[a] = ax[a].taps == 3 ? ax[a].idx[1] : 0;
    }
    q.inner = ax[0].inner && ax[1].inner && ax[2].inner;
    if (q.inner) {
        // x runs fastest, the order in which sum27 walks the cells and in which the sparse 3 x 3 x
        // 3 sum receives its weights.
        for (int c = 0; c < 3; ++c)
            for (int b = 0; b < 3; ++b)
                for (int a = 0; a < 3; ++a) q.w27[a + 3 * b + 9 * c] = q.wx[a] * q.wy[b] * q.wz[c];
    }
}

// Reads a cell of a value type (float or colour) by index.
template<class T, class Read>
inline T separable(const QuadTaps& q, Read read) {
    // Sums along x, then y, then z, and follows the tap count of each axis, so it handles edges,
    // thin axes and wrapped taps alike. T() must be a zero value.
    T zsum = T();
    for (int c = 0; c < q.nt[2]; ++c) {
        T ysum = T();
        for (int b = 0; b < q.nt[1]; ++b) {
            const long long row = q.y[b] + q.z[c];
            T xsum = T();
            for (int a = 0; a < q.nt[0]; ++a) xsum = xsum + read(row + q.x[a]) * q.wx[a];
            ysum = ysum + xsum * q.wy[b];
        }
        zsum = zsum + ysum * q.wz[c];
    }
    return zsum;
}

// Valid only when q.inner is true, as it assumes three taps per axis and reads w27. The rounding
// can differ slightly from separable because the weights are multiplied together beforehand.
template<class T, class Read>
inline T sum27(const QuadTaps& q, Read read) {
    T s = T();
    int k = 0;
    for (int c = 0; c < 3; ++c)
        for (int b = 0; b < 3; ++b) {
            const long long row = q.y[b] + q.z[c];
            for (int a = 0; a < 3; ++a, ++k) s = s + read(row + q.x[a]) * q.w27[k];
        }
    return s;
}

// Picks the sum by storage and position. Like cellOf it relies on the caller having tested the
// slot with readable.
float quadSlot(const GridChannelData<float>& d, const QuadTaps& q) {
    if (!d.sparse) {
        const float* v = d.values.data;
        auto read = [v](long long i) { return v[i]; };
        return q.inner ? sum27<float>(q, read) : separable<float>(q, read);
    }
    const SparseGridEntries& e = sparseGridEntries();
    // The library call takes a centre cell and so needs three consecutive cells on every axis. At
    // an edge, or without the entry, the voxels are read singly.
    if (q.inner && e.SumVDBcube3x3)
        return e.SumVDBcube3x3(d.sparseGrid, d.sparseAccessor, q.centre[0], q.centre[1], q.centre[2], q.w27,
                               0.0f);
    auto read = [&d](long long i) { return sparseVoxel(d, i); };
    return separable<float>(q, read);
}

// Takes one combined selection: order 2 gives weighted slots the plain value, so callers pass mask
// | weightedMask.
void quadSlots(const GridChannelProxy<float>* slots, const CallGrid& g, const QuadTaps& q, float* values,
               int count, uint32_t selected) {
    for (int i = 0; i < count; ++i) {
        if (!(selected & bitOf(i)) || !readable(slots[i], g.cells)) continue;
        values[i] = quadSlot(*slots[i].data, q);
    }
}

// Colour values as a small vector type for the shared sums.
struct Rgb {
    // The zero defaults matter: T() in the shared sums starts from them.
    float r = 0.0f, g = 0.0f, b = 0.0f;
    Rgb() = default;
    Rgb(float ar, float ag, float ab) : r(ar), g(ag), b(ab) {}
    Rgb operator+(const Rgb& o) const { return Rgb(r + o.r, g + o.g, b + o.b); }
    Rgb operator*(float s) const { return Rgb(r * s, g * s, b * s); }
};

inline void storeRgb(float* out, const Rgb& c) {
    out[0] = c.r;
    out[1] = c.g;
    out[2] = c.b;
}

}  // namespace

// ---------------------------------------------------------------------------

void sampleNearest(const GridChannelProxy<float>* slots, const float* position, float* values, int count,
                   uint32_t mask, uint32_t weightedMask, int) {
    if (count <= 0 || !slots || !position || !values) return;
    const uint32_t selected = mask | weightedMask;
    int first = -1;
    // The resolution comes from a slot that is both selected and valid. callGrid, used by the
    // other orders, also accepts a slot that no mask selects.
    for (int i = 0; i < count && first < 0; ++i)
        if ((selected & bitOf(i)) && slots[i].valid && slots[i].data) first = i;
    CallGrid g;
    if (first < 0 || !gridOf(slots[first], g)) return;
    long long idx[3];
    for (int a = 0; a < 3; ++a) {
        // Clamped before rounding, so the conversion gets a finite value. Halves go up: with n =
        // 5, p = 2.5 reads cell 3. The cap after it covers an n too large for float to hold
        // exactly.
        const float q = clampCoord(position[a], 0.0f, float(g.n[a] - 1));
        long long c = (long long)std::floor(q + 0.5f);
        idx[a] = c > g.n[a] - 1 ? g.n[a] - 1 : c;
    }
    const long long cell = idx[0] + g.n[0] * idx[1] + g.nxny * idx[2];
    for (int i = 0; i < count; ++i) {
        if (!(selected & bitOf(i)) || !readable(slots[i], g.cells)) continue;
        values[i] = cellOf(*slots[i].data, cell);
    }
}

namespace {

// The corners and weights of a point away from the grid's border (every
// coordinate in [0, n - 1)): base cell and one step along each axis.
inline void innerCorners(float px, float py, float pz, const CallGrid& g, Corners& c) {
    // Fills everything but c.block, which the callers set to true beforehand. The coordinates are
    // not negative, so the int conversions act as floor.
    const long long nx = g.n[0], nxny = g.nxny;
    TrilinearWeights t;
    innerTrilinearWeights(px, py, pz, nx, nxny, t);
    const long long base = t.base;
    c.idx[0] = base;
    c.idx[1] = base + 1;
    c.idx[2] = base + nx;
    c.idx[3] = base + nx + 1;
    c.idx[4] = base + nxny;
    c.idx[5] = base + nxny + 1;
    c.idx[6] = base + nxny + nx;
    c.idx[7] = base + nxny + nx + 1;
    for (int k = 0; k < 8; ++k) c.w[k] = t.w[k];
    c.base[0] = int(px);
    c.base[1] = int(py);
    c.base[2] = int(pz);
}

// The trilinear value of a dense block at the inner corners c.
inline float denseTrilinear(const float* data, const CallGrid& g, const Corners& c) {
    // Repacks the corners for the shared sum, which uses only the base and fixed strides. It would
    // read wrong cells for clamped or wrapped corners.
    TrilinearWeights t;
    t.base = c.idx[0];
    for (int k = 0; k < 8; ++k) t.w[k] = c.w[k];
    return denseTrilinearSum(data, g.n[0], g.nxny, t);
}

}  // namespace

void sampleTrilinear(const GridChannelProxy<float>* slots, const float* position, float* values, int count,
                     uint32_t mask, uint32_t weightedMask, int weightSlot) {
    if (count <= 0 || !slots || !position || !values) return;
    CallGrid g;
    if (!callGrid(slots, count, g)) return;
    const float px = position[0], py = position[1], pz = position[2];
    Corners c;
    // The strict upper bound guarantees a next cell on each axis. NaN fails these comparisons and
    // goes to the clamped road, as does any axis of one cell, whose range here is empty.
    if (px >= 0.0f && px < float(g.n[0] - 1) && py >= 0.0f && py < float(g.n[1] - 1) && pz >= 0.0f &&
        pz < float(g.n[2] - 1)) {
        // Away from the border: no clamping, neighbours one step along each axis.
        c.block = true;
        innerCorners(px, py, pz, g, c);
        // With weighted slots the inner corners are kept and the work falls through to
        // trilinearSlots at the end.
        if (!weightedMask) {
            // The common case: dense slots read straight from the base cell.
            for (int i = 0; i < count; ++i) {
                if (!(mask & bitOf(i))) continue;
                const GridChannelProxy<float>& s = slots[i];
                if (!s.valid || !s.data) continue;
                const GridChannelData<float>& d = *s.data;
                if (!d.sparse && d.values.data && d.values.count >= g.cells) {
                    values[i] = denseTrilinear(d.values.data, g, c);
                } else if (readable(s, g.cells)) {
                    values[i] = sum8(d, c, c.w);
                }
            }
            return;
        }
    } else {
        LinearAxis ax[3];
        for (int a = 0; a < 3; ++a) ax[a] = clampedLinear(position[a], g.n[a]);
        fillCorners(ax, g, c);
    }
    trilinearSlots(slots, g, c, values, count, mask, weightedMask, weightSlot);
}

namespace {

// The first of the 2 x 2 x 2 cells around position (clamped into the grid)
// and the steps to its neighbours along each axis (0 at the last cell).
struct CellBlock {
    long long base;
    long long step[3];
};

// With nx = 4, nxny = 12 and at least two planes and three rows, position (3, 1, 0) gives base 7
// and steps 0, 4 and 12. The zero step keeps the addresses within the grid at the border.
inline CellBlock cellBlockAt(const CallGrid& g, const float* position) {
    const long long stride[3] = {1, g.n[0], g.nxny};
    CellBlock b;
    b.base = 0;
    for (int a = 0; a < 3; ++a) {
        const float q = clampCoord(position[a], 0.0f, float(g.n[a] - 1));
        int i = int(q);
        if (i > g.n[a] - 1) i = g.n[a] - 1;
        b.base += i * stride[a];
        b.step[a] = i + 1 < g.n[a] ? stride[a] : 0;
    }
    return b;
}

// The cache lines of a block of cells in values. A macro, not a function:
// GCC drops calls of a function whose only work is prefetching.
#define PREFETCH_CELL_BLOCK(values, b)                                                   \
    do {                                                                                 \
        const float* v_ = (values) + (b).base;                                           \
        const float* u_ = v_ + (b).step[2];                                              \
        __builtin_prefetch(v_);                                                          \
        __builtin_prefetch(v_ + (b).step[1]);                                            \
        __builtin_prefetch(u_);                                                          \
        __builtin_prefetch(u_ + (b).step[1]);                                            \
        /* The second cell of a row starts the next cache line. */                       \
        if ((b).step[0] && ((reinterpret_cast<uintptr_t>(v_) + sizeof(float)) & 63) == 0) { \
            __builtin_prefetch(v_ + 1);                                                  \
            __builtin_prefetch(v_ + (b).step[1] + 1);                                    \
            __builtin_prefetch(u_ + 1);                                                  \
            __builtin_prefetch(u_ + (b).step[1] + 1);                                    \
        }                                                                                \
    } while (false)

// The dense half of readable; a slot that fails here may still be readable as a sparse one.
inline bool denseSlot(const GridChannelProxy<float>& s, long long cells) {
    return s.valid && s.data && !s.data->sparse && s.data->values.data && s.data->values.count >= cells;
}

}  // namespace

void prefetchTrilinear(const GridChannelProxy<float>* slots, const float* position, int count, uint32_t mask) {
    if (count <= 0 || !slots || !position) return;
    CallGrid g;
    if (!callGrid(slots, count, g)) return;
    // One block serves every slot, since they are all laid out by the call's resolution.
    const CellBlock b = cellBlockAt(g, position);
    for (int i = 0; i < count; ++i)
        if ((mask & bitOf(i)) && denseSlot(slots[i], g.cells)) PREFETCH_CELL_BLOCK(slots[i].data->values.data, b);
}

void sampleTrilinearAhead(const GridChannelProxy<float>* slots, const float* position, const float* ahead,
                          float* values, int count, uint32_t mask, uint32_t weightedMask, int weightSlot) {
    if (count <= 0 || !slots || !position || !values) return;
    CallGrid g;
    if (!callGrid(slots, count, g)) return;
    const float px = position[0], py = position[1], pz = position[2];
    // Weighted or border samples are handed to the two separate functions, which keeps the results
    // equal without repeating those cases here.
    if (weightedMask || !(px >= 0.0f && px < float(g.n[0] - 1) && py >= 0.0f && py < float(g.n[1] - 1) &&
                          pz >= 0.0f && pz < float(g.n[2] - 1))) {
        if (ahead) prefetchTrilinear(slots, ahead, count, mask | weightedMask);
        sampleTrilinear(slots, position, values, count, mask, weightedMask, weightSlot);
        return;
    }
    // The inner case of sampleTrilinear with the same arithmetic, so the
    // same values, and the cells ahead asked for slot by slot.
    CellBlock next = {0, {0, 0, 0}};
    // The point ahead may already have left the grid, so it is clamped instead of tested.
    if (ahead) next = cellBlockAt(g, ahead);
    Corners c;
    c.block = true;
    innerCorners(px, py, pz, g, c);
    for (int i = 0; i < count; ++i) {
        if (!(mask & bitOf(i))) continue;
        const GridChannelProxy<float>& s = slots[i];
        if (denseSlot(s, g.cells)) {
            const float* data = s.data->values.data;
            if (ahead) PREFETCH_CELL_BLOCK(data, next);
            values[i] = denseTrilinear(data, g, c);
        } else if (readable(s, g.cells)) {
            // Sparse slots through the library's neighbourhood sums, as sampleTrilinear.
            values[i] = sum8(*s.data, c, c.w);
        }
    }
}

#undef PREFETCH_CELL_BLOCK

// Gathers the selected dense slots into packed arrays, so the sums run without tests. The arrays
// keep borrowed pointers to the channel values: prepare again once those values move, are freed or
// change resolution.
bool DenseTrilinearSlots::prepare(const GridChannelProxy<float>* channels, int count, uint32_t mask) {
    slots = 0;
    // slots is already 0 at this point, so a set whose prepare failed writes nothing. The limit of
    // 8 protects the arrays and keeps the shift by count below valid.
    if (count <= 0 || count > kMaxSlots || !channels) return false;
    // The call's grid: that of the first valid slot (callGrid).
    int first = 0;
    while (first < count && !(channels[first].valid && channels[first].data)) ++first;
    if (first == count) return false;
    const GridChannelData<float>& grid = *channels[first].data;
    if (grid.size[0] <= 0 || grid.size[1] <= 0 || grid.size[2] <= 0) return false;
    const long long plane = (long long)grid.size[0] * grid.size[1];
    const long long cells = plane * grid.size[2];
    // Visits the set bits from lowest to highest, clearing one each round. With count = 3 and mask
    // 1010 in binary, bit 3 is cut off and only slot 1 is visited. __builtin_ctz is undefined for
    // 0, which the loop condition excludes.
    for (uint32_t bits = mask & ((1u << count) - 1); bits; bits &= bits - 1) {
        const int i = __builtin_ctz(bits);
        const GridChannelProxy<float>& s = channels[i];
        if (denseSlot(s, cells)) {
            // slot keeps the original index, so results land in the caller's numbering although
            // data is packed.
            data[slots] = s.data->values.data;
            slot[slots++] = i;
        } else if (readable(s, cells)) {
            slots = 0;  // a sparse slot: the general road
            return false;
        }
    }
    nx = grid.size[0];
    nxny = plane;
    for (int a = 0; a < 3; ++a) {
        n[a] = grid.size[a];
        // Stored as float once, for the inside test and as the clamp bound of sumClamped.
        inner[a] = float(grid.size[a] - 1);
    }
    return slots > 0;
}

namespace {

// One axis of clampedLinear as an offset into the grid, the step to the
// next cell (0 at the last one) and the fraction.
struct ClampedAxis {
    long long offset, step;
    float f;
};

// Must stay equal to clampedLinear in its arithmetic; last is float(n - 1), computed ahead in
// prepare.
__attribute__((always_inline)) inline ClampedAxis clampedAxis(float p, int n, float last, long long stride) {
    const float q = clampCoord(p, 0.0f, last);
    int i = int(q);
    if (i > n - 1) i = n - 1;
    ClampedAxis a;
    a.f = i == n - 1 ? 0.0f : q - float(i);
    a.offset = i * stride;
    a.step = i + 1 < n ? stride : 0;
    return a;
}

}  // namespace

void DenseTrilinearSlots::sumClamped(float px, float py, float pz, float* values) const {
    // sampleTrilinear's clamped corners (clampedLinear, fillCorners) with
    // the weights taken in the same order, so the same values.
    const ClampedAxis x = clampedAxis(px, n[0], inner[0], 1);
    const ClampedAxis y = clampedAxis(py, n[1], inner[1], nx);
    const ClampedAxis z = clampedAxis(pz, n[2], inner[2], nxny);
    const float fx = x.f, fy = y.f, fz = z.f;
    const float gx = 1.0f - fx, gy = 1.0f - fy, gz = 1.0f - fz;
    const float w[8] = {gx * gy * gz, fx * gy * gz, gx * fy * gz, fx * fy * gz,
                        gx * gy * fz, fx * gy * fz, gx * fy * fz, fx * fy * fz};
    // A step of 0 reads the border cell again in place of a neighbour outside the grid; the
    // fraction is 0 there, so the repeated cell has no weight.
    const long long base = x.offset + y.offset + z.offset, sx = x.step, sy = y.step, sz = z.step;
    for (int k = 0; k < slots; ++k) {
        const float* v = data[k] + base;
        const float* u = v + sz;
        values[slot[k]] = w[0] * v[0] + w[1] * v[sx] + w[2] * v[sy] + w[3] * v[sx + sy] + w[4] * u[0] +
                          w[5] * u[sx] + w[6] * u[sy] + w[7] * u[sx + sy];
    }
}

template<int Wrap>
void sampleTrilinearWrap(const GridChannelProxy<float>* slots, const float* position, float* values, int count,
                         uint32_t mask, uint32_t weightedMask, int weightSlot) {
    static_assert(Wrap >= 1 && Wrap <= 7, "wrap masks 1 to 7");
    if (count <= 0 || !slots || !position || !values) return;
    CallGrid g;
    if (!callGrid(slots, count, g)) return;
    LinearAxis ax[3];
    bool seam = false;
    // Bit a of Wrap makes axis a periodic: Wrap = 5 wraps x and z and clamps y. Points away from
    // the border take this same road, with no separate inner case.
    for (int a = 0; a < 3; ++a)
        ax[a] = (Wrap >> a) & 1 ? wrappedLinear(position[a], g.n[a], seam) : clampedLinear(position[a], g.n[a]);
    Corners c;
    fillCorners(ax, g, c);
    trilinearSlots(slots, g, c, values, count, mask, weightedMask, weightSlot);
}

void sampleTriquadratic(const GridChannelProxy<float>* slots, const float* position, float* values, int count,
                        uint32_t mask, uint32_t weightedMask, int) {
    if (count <= 0 || !slots || !position || !values) return;
    CallGrid g;
    if (!callGrid(slots, count, g)) return;
    QuadAxis ax[3];
    // Each axis chooses its own case, so a point near one face is linear along that axis and still
    // quadratic along the others.
    for (int a = 0; a < 3; ++a) ax[a] = clampedQuad(position[a], g.n[a]);
    QuadTaps q;
    fillQuad(ax, g, q);
    quadSlots(slots, g, q, values, count, mask | weightedMask);
}

template<int Wrap>
void sampleTriquadraticWrap(const GridChannelProxy<float>* slots, const float* position, float* values,
                            int count, uint32_t mask, uint32_t weightedMask, int) {
    static_assert(Wrap >= 1 && Wrap <= 7, "wrap masks 1 to 7");
    if (count <= 0 || !slots || !position || !values) return;
    CallGrid g;
    if (!callGrid(slots, count, g)) return;
    QuadAxis ax[3];
    for (int a = 0; a < 3; ++a)
        ax[a] = (Wrap >> a) & 1 ? wrappedQuad(position[a], g.n[a]) : clampedQuad(position[a], g.n[a]);
    QuadTaps q;
    fillQuad(ax, g, q);
    q.inner = false;  // always the separable sum, voxel by voxel
    quadSlots(slots, g, q, values, count, mask | weightedMask);
}

// A colour slot the call asks for that holds dense values covering the grid.
static bool denseColorSlot(const GridChannelProxy<KUtils::Color>& s, uint32_t selected, int i, const CallGrid& g) {
    // Sparse colour slots are refused, since the samplers below index the values directly.
    return (selected & bitOf(i)) && s.valid && s.data && !s.data->sparse && s.data->values.data &&
           s.data->values.count >= g.cells;
}

void sampleTrilinearColor(const GridChannelProxy<KUtils::Color>* slots, const float* position, float* values,
                          int count, uint32_t mask, uint32_t weightedMask, int) {
    if (count <= 0 || !slots || !position || !values) return;
    CallGrid g;
    if (!callGrid(slots, count, g)) return;
    LinearAxis ax[3];
    for (int a = 0; a < 3; ++a) ax[a] = clampedLinear(position[a], g.n[a]);
    Corners c;
    fillCorners(ax, g, c);
    const uint32_t selected = mask | weightedMask;
    for (int i = 0; i < count; ++i) {
        const GridChannelProxy<KUtils::Color>& s = slots[i];
        if (!denseColorSlot(s, selected, i, g)) continue;
        const KUtils::Color* v = s.data->values.data;
        Rgb sum;
        for (int k = 0; k < 8; ++k) {
            const KUtils::Color& x = v[c.idx[k]];
            sum = sum + Rgb(x.r, x.g, x.b) * c.w[k];
        }
        // Each slot owns three floats, so slot 2 writes entries 6 to 8 and values must hold 3 *
        // count floats. Skipped slots leave their three as they were.
        storeRgb(values + 3 * i, sum);
    }
}

void sampleTriquadraticColor(const GridChannelProxy<KUtils::Color>* slots, const float* position,
                             float* values, int count, uint32_t mask, uint32_t weightedMask, int) {
    if (count <= 0 || !slots || !position || !values) return;
    CallGrid g;
    if (!callGrid(slots, count, g)) return;
    QuadAxis ax[3];
    for (int a = 0; a < 3; ++a) ax[a] = clampedQuad(position[a], g.n[a]);
    QuadTaps q;
    fillQuad(ax, g, q);
    const uint32_t selected = mask | weightedMask;
    for (int i = 0; i < count; ++i) {
        const GridChannelProxy<KUtils::Color>& s = slots[i];
        if (!denseColorSlot(s, selected, i, g)) continue;
        const KUtils::Color* v = s.data->values.data;
        // Drops everything but r, g and b, so the sums written for single floats work for colours
        // unchanged.
        auto read = [v](long long k) { return Rgb(v[k].r, v[k].g, v[k].b); };
        storeRgb(values + 3 * i, q.inner ? sum27<Rgb>(q, read) : separable<Rgb>(q, read));
    }
}

// The template bodies exist only in this source, so each wrap mask is instantiated here to match
// the extern declarations of the header.
template void sampleTrilinearWrap<1>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                     uint32_t, int);
template void sampleTrilinearWrap<2>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                     uint32_t, int);
template void sampleTrilinearWrap<3>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                     uint32_t, int);
template void sampleTrilinearWrap<4>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                     uint32_t, int);
template void sampleTrilinearWrap<5>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                     uint32_t, int);
template void sampleTrilinearWrap<6>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                     uint32_t, int);
template void sampleTrilinearWrap<7>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                     uint32_t, int);
template void sampleTriquadraticWrap<1>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                        uint32_t, int);
template void sampleTriquadraticWrap<2>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                        uint32_t, int);
template void sampleTriquadraticWrap<3>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                        uint32_t, int);
template void sampleTriquadraticWrap<4>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                        uint32_t, int);
template void sampleTriquadraticWrap<5>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                        uint32_t, int);
template void sampleTriquadraticWrap<6>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                        uint32_t, int);
template void sampleTriquadraticWrap<7>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                        uint32_t, int);

// The position in the list is the index order * 8 + wrap mask: entry 13 is 1 * 8 + 5,
// sampleTrilinearWrap<5>. Order 0 repeats one function so that any mask is a valid index.
const GridSampler gridSamplerTable[kGridSamplerCount] = {
    sampleNearest,             sampleNearest,             sampleNearest,             sampleNearest,
    sampleNearest,             sampleNearest,             sampleNearest,             sampleNearest,
    sampleTrilinear,           sampleTrilinearWrap<1>,    sampleTrilinearWrap<2>,    sampleTrilinearWrap<3>,
    sampleTrilinearWrap<4>,    sampleTrilinearWrap<5>,    sampleTrilinearWrap<6>,    sampleTrilinearWrap<7>,
    sampleTriquadratic,        sampleTriquadraticWrap<1>, sampleTriquadraticWrap<2>, sampleTriquadraticWrap<3>,
    sampleTriquadraticWrap<4>, sampleTriquadraticWrap<5>, sampleTriquadraticWrap<6>, sampleTriquadraticWrap<7>,
};

// ---------------------------------------------------------------------------
// The frame's linear sampling of consecutive channels.

int CindralFrameData::sampleChannelsLinear(const float pos[3], int first, int count, float* out) {
    if (!out || count <= 0) return 0;
    // Cleared before the other checks, because the sampler leaves unread slots alone: an entry
    // without a readable channel is then 0 and not stale.
    for (int i = 0; i < count; ++i) out[i] = 0.0f;
    if (!pos || first < 0 || first >= GridChannels::kFrameSlots || !channels[first].valid) return 0;
    // Stops at the end of the frame's slots. Starting at the last but one with count = 5, n is 2
    // and the other three entries stay 0.
    const int n = count < GridChannels::kFrameSlots - first ? count : GridChannels::kFrameSlots - first;
    // With all bits set every slot is selected, also beyond 32 as the bits repeat. The result 1
    // says that the first channel is valid, not that each of the others was read.
    sampleTrilinear(&channels[first], pos, out, n, 0xFFFFFFFFu, 0u, 0);
    return 1;
}
