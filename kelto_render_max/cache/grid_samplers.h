// Samplers of grid channels: given consecutive channel slots of one grid and a
// position in cells (the value of cell (i, j, k) sits at the point (i, j, k)),
// write one interpolated value per selected slot. Orders 0 (nearest cell),
// 1 (trilinear) and 2 (triquadratic B-spline), the last two also wrapping
// around chosen axes; all reached through gridSamplerTable.
//
// Slot i is selected by bit (i mod 32) of mask / weightedMask and read when it
// is valid; entries of slots that are not read are left as they were. The
// resolution of a call is that of the first valid slot; a slot whose dense
// values do not cover that resolution is not read. Positions outside the grid
// clamp (or wrap); NaN and infinite coordinates read as 0 (the first cell).
// Sparse slots are read through the import library's entries (grid_channel.h).
// The cache owns them: frame blending samples through them, and so does the
// volume shader.
#pragma once

#include "kelto_render_max/cache/grid_channel_record.h"

#include <cstdint>

typedef void (*GridSampler)(const GridChannelProxy<float>* slots, const float* position, float* values,
                            int count, uint32_t mask, uint32_t weightedMask, int weightSlot);
typedef void (*GridColorSampler)(const GridChannelProxy<KUtils::Color>* slots, const float* position,
                                 float* values, int count, uint32_t mask, uint32_t weightedMask,
                                 int weightSlot);

// Index order * 8 + wrap mask (bit 0 x, bit 1 y, bit 2 z); order 0 ignores
// the wrap mask.
const int kGridSamplerCount = 24;
extern const GridSampler gridSamplerTable[kGridSamplerCount];

// Order 0: the cell floor(p + 0.5) clamped into the grid, for every valid slot
// in mask | weightedMask.
void sampleNearest(const GridChannelProxy<float>* slots, const float* position, float* values, int count,
                   uint32_t mask, uint32_t weightedMask, int weightSlot);

// Order 1. Slots in mask get the trilinear value. When weightedMask is not 0,
// slots in it get the value with every corner weight multiplied by the weight
// slot's value there, renormalised; all their entries are 0 when those
// weights sum to at most 1e-6 (also for slots that are not valid), and the
// plain value when the weight slot is not valid.
void sampleTrilinear(const GridChannelProxy<float>* slots, const float* position, float* values, int count,
                     uint32_t mask, uint32_t weightedMask, int weightSlot);
// Order 1 with the axes of Wrap (1 to 7) periodic.
template<int Wrap>
void sampleTrilinearWrap(const GridChannelProxy<float>* slots, const float* position, float* values, int count,
                         uint32_t mask, uint32_t weightedMask, int weightSlot);

// Order 2: quadratic B-spline over the 3 x 3 x 3 cells around the nearest
// cell, linear between the two outermost cells of an axis, constant along an
// axis of fewer than three cells; every valid slot in mask | weightedMask.
void sampleTriquadratic(const GridChannelProxy<float>* slots, const float* position, float* values, int count,
                        uint32_t mask, uint32_t weightedMask, int weightSlot);
// Order 2 with the axes of Wrap (1 to 7) periodic and always quadratic.
template<int Wrap>
void sampleTriquadraticWrap(const GridChannelProxy<float>* slots, const float* position, float* values,
                            int count, uint32_t mask, uint32_t weightedMask, int weightSlot);

// Asks the memory system for the cells that a trilinear sample at position
// reads from the dense slots in mask, without reading or writing anything: a
// march calls it for the point a few steps ahead of the one it samples, so
// that the cells are near when it gets there. Any position is safe (clamped
// into the call's grid, NaN as 0); sparse and unreadable slots are passed
// over.
void prefetchTrilinear(const GridChannelProxy<float>* slots, const float* position, int count, uint32_t mask);
// sampleTrilinear at position (the same values, bit for bit) and
// prefetchTrilinear at ahead (null: none) for the slots in mask |
// weightedMask, in one call. Along a ray, ahead is the point about two cells
// further on (eight steps of a quarter cell).
void sampleTrilinearAhead(const GridChannelProxy<float>* slots, const float* position, const float* ahead,
                          float* values, int count, uint32_t mask, uint32_t weightedMask, int weightSlot);

// The trilinear weights of a point away from the grid's border (every
// coordinate in [0, n - 1)): the base cell and the weights of the corners
// base + (a, b, c) at index a + 2b + 4c. The samplers' inner case.
struct TrilinearWeights {
    long long base;
    float w[8];
};

inline void innerTrilinearWeights(float px, float py, float pz, long long nx, long long nxny,
                                  TrilinearWeights& t) {
    const int ix = int(px), iy = int(py), iz = int(pz);
    const float fx = px - float(ix), fy = py - float(iy), fz = pz - float(iz);
    const float gx = 1.0f - fx, gy = 1.0f - fy, gz = 1.0f - fz;
    t.base = ix + nx * iy + nxny * iz;
    const float a0 = gy * gz, a1 = fy * gz, a2 = gy * fz, a3 = fy * fz;
    t.w[0] = gx * a0;
    t.w[1] = fx * a0;
    t.w[2] = gx * a1;
    t.w[3] = fx * a1;
    t.w[4] = gx * a2;
    t.w[5] = fx * a2;
    t.w[6] = gx * a3;
    t.w[7] = fx * a3;
}

// Asks for the eight dense cells from base on (an inner cell).
__attribute__((always_inline)) inline void prefetchTrilinearCells(const float* data, long long base, long long nx,
                                                                  long long nxny) {
    const float* v = data + base;
    const float* u = v + nxny;
    __builtin_prefetch(v);
    __builtin_prefetch(v + nx);
    __builtin_prefetch(u);
    __builtin_prefetch(u + nx);
    // The second cell of a row starts the next cache line.
    if (((reinterpret_cast<uintptr_t>(v) + sizeof(float)) & 63) == 0) {
        __builtin_prefetch(v + 1);
        __builtin_prefetch(v + nx + 1);
        __builtin_prefetch(u + 1);
        __builtin_prefetch(u + nx + 1);
    }
}

// The weighted sum of the eight dense cells at t.
inline float denseTrilinearSum(const float* data, long long nx, long long nxny, const TrilinearWeights& t) {
    const float* v = data + t.base;
    const float* u = v + nxny;
    return t.w[0] * v[0] + t.w[1] * v[1] + t.w[2] * v[nx] + t.w[3] * v[nx + 1] + t.w[4] * u[0] + t.w[5] * u[1] +
           t.w[6] * u[nx] + t.w[7] * u[nx + 1];
}

// The plain trilinear sample of dense float slots, set up once for many
// points: what sampleTrilinearAhead writes for the slots in mask (no
// weighted slots), bit for bit, while a point lies inside (away from the
// border). prepare fails, and a caller samples the general way, when a
// selected slot that would be read is not dense; a selected slot that is
// not read at all is simply left out.
struct DenseTrilinearSlots {
    static const int kMaxSlots = 8;
    const float* data[kMaxSlots];
    int slot[kMaxSlots];
    int slots = 0;
    long long nx = 0, nxny = 0;
    int n[3] = {0, 0, 0};
    float inner[3] = {0.0f, 0.0f, 0.0f};  // n - 1: the inner case is [0, n - 1)

    // Slots 0 to count - 1 (at most 8); false also when there is nothing to read.
    bool prepare(const GridChannelProxy<float>* channels, int count, uint32_t mask);

    bool inside(float px, float py, float pz) const {
        return px >= 0.0f && px < inner[0] && py >= 0.0f && py < inner[1] && pz >= 0.0f && pz < inner[2];
    }

    // Asks for the cells of the point ahead when it lies inside (near the
    // border the general road reads the cells anyway).
    __attribute__((always_inline)) inline void prefetchAhead(float ax, float ay, float az) const {
        if (!inside(ax, ay, az)) return;
        const long long next = (long long)int(ax) + nx * int(ay) + nxny * int(az);
        for (int k = 0; k < slots; ++k) prefetchTrilinearCells(data[k], next, nx, nxny);
    }

    // Writes values[slot[k]] from the weights of an inside point.
    __attribute__((always_inline)) inline void sum(const TrilinearWeights& t, float* values) const {
        for (int k = 0; k < slots; ++k) values[slot[k]] = denseTrilinearSum(data[k], nx, nxny, t);
    }

    // Writes values[slot[k]] at any other point as sampleTrilinear does
    // there (the border road): coordinates clamped into the grid, NaN as 0.
    void sumClamped(float px, float py, float pz, float* values) const;

    // Writes values[slot[k]] at an inside point and asks for the cells of
    // the point ahead.
    __attribute__((always_inline)) inline void sample(float px, float py, float pz, const float* ahead,
                                                      float* values) const {
        prefetchAhead(ahead[0], ahead[1], ahead[2]);
        TrilinearWeights t;
        innerTrilinearWeights(px, py, pz, nx, nxny, t);
        sum(t, values);
    }
};

// Colour grids (dense, three floats per cell and per output entry): the
// plain trilinear and triquadratic values for every valid slot in
// mask | weightedMask; weightSlot is not read.
void sampleTrilinearColor(const GridChannelProxy<KUtils::Color>* slots, const float* position, float* values,
                          int count, uint32_t mask, uint32_t weightedMask, int weightSlot);
void sampleTriquadraticColor(const GridChannelProxy<KUtils::Color>* slots, const float* position,
                             float* values, int count, uint32_t mask, uint32_t weightedMask, int weightSlot);

extern template void sampleTrilinearWrap<1>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                            uint32_t, int);
extern template void sampleTrilinearWrap<2>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                            uint32_t, int);
extern template void sampleTrilinearWrap<3>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                            uint32_t, int);
extern template void sampleTrilinearWrap<4>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                            uint32_t, int);
extern template void sampleTrilinearWrap<5>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                            uint32_t, int);
extern template void sampleTrilinearWrap<6>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                            uint32_t, int);
extern template void sampleTrilinearWrap<7>(const GridChannelProxy<float>*, const float*, float*, int, uint32_t,
                                            uint32_t, int);
extern template void sampleTriquadraticWrap<1>(const GridChannelProxy<float>*, const float*, float*, int,
                                               uint32_t, uint32_t, int);
extern template void sampleTriquadraticWrap<2>(const GridChannelProxy<float>*, const float*, float*, int,
                                               uint32_t, uint32_t, int);
extern template void sampleTriquadraticWrap<3>(const GridChannelProxy<float>*, const float*, float*, int,
                                               uint32_t, uint32_t, int);
extern template void sampleTriquadraticWrap<4>(const GridChannelProxy<float>*, const float*, float*, int,
                                               uint32_t, uint32_t, int);
extern template void sampleTriquadraticWrap<5>(const GridChannelProxy<float>*, const float*, float*, int,
                                               uint32_t, uint32_t, int);
extern template void sampleTriquadraticWrap<6>(const GridChannelProxy<float>*, const float*, float*, int,
                                               uint32_t, uint32_t, int);
extern template void sampleTriquadraticWrap<7>(const GridChannelProxy<float>*, const float*, float*, int,
                                               uint32_t, uint32_t, int);
