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
