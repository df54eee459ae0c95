// The sparse grids that openvdbio keeps for the frames it fills: a float grid
// with the placement of the frame's cells in its index space.
#pragma once

#include <openvdb/openvdb.h>

#include <cstdint>

namespace ovdbio {

const uint32_t kGridMagic = 0x4F564442u;

struct SparseGrid {
    uint32_t magic = kGridMagic;
    int32_t token = 0;  // the accessor handle handed out with the grid
    uint64_t id = 0;    // never reused, keys the per-thread accessors
    openvdb::FloatGrid::Ptr grid;
    openvdb::Coord origin;  // index of cell (0, 0, 0)
    int32_t size[3] = {0, 0, 0};
    long long cells = 0;
};

// A handle of grid for a frame of size cells from origin; null when memory
// is short. Active tiles become voxels, so that voxel writes never change
// the tree's structure under readers.
SparseGrid* newSparseGrid(openvdb::FloatGrid::Ptr grid, const openvdb::Coord& origin, const int32_t size[3]);
// The handle behind (grid, acc), null when it is not one of ours.
SparseGrid* asSparse(void* grid, int32_t acc);
// Smallest and largest value over the frame's cells.
void cellRange(const SparseGrid& g, float* min, float* max);
// Widens [min, max] by v (a NaN replaces the minimum).
inline void widen(float v, float& min, float& max) {
    if (!(v >= min)) min = v;
    if (v > max) max = v;
}

}  // namespace ovdbio
