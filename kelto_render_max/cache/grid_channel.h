// Grid channel storage: GridChannelProxy / GridChannelData (records in
// cache_records.h) and the entries of the OpenVDB import library that sparse
// storage is reached through.
#pragma once

#include "kelto_render_max/cache/grid_channel_record.h"

#include <cstdint>

// The voxel entries of the import library that hold sparse grids (grid and
// accessor are a storage's sparseGrid and sparseAccessor; cell is the linear
// cell index, x fastest). The import set-up binds them; an entry left null is
// never called.
struct SparseGridEntries {
    void (*ReadVDBminMax)(void* grid, int32_t accessor, float* min, float* max) = nullptr;
    float (*ReadVDBvoxel)(void* grid, int32_t accessor, long long cell) = nullptr;
    void (*WriteVDBvoxel)(void* grid, int32_t accessor, long long cell, float value) = nullptr;
    void (*DeleteVDBgridData)(void* grid, int32_t accessor) = nullptr;
    // Weighted sums of a neighbourhood: the sum over a, b, c in {0, 1} of
    // weights[a + 2b + 4c] * voxel(x + a, y + b, z + c), and over a, b, c in
    // {0, 1, 2} of weights[a + 3b + 9c] * voxel(x + a - 1, y + b - 1, z + c - 1)
    // (extra: 0 for plain sums). Voxels outside the grid read as the grid's
    // background. The samplers read voxel by voxel when these are not bound.
    float (*SumVDBcube2x2)(void* grid, int32_t accessor, int32_t x, int32_t y, int32_t z,
                           const float* weights) = nullptr;
    float (*SumVDBcube3x3)(void* grid, int32_t accessor, int32_t x, int32_t y, int32_t z,
                           const float* weights, float extra) = nullptr;
};

// Replaces the bound entries (null: none bound). Set before any sparse
// storage exists; read without a lock afterwards.
void setSparseGridEntries(const SparseGridEntries* entries);
const SparseGridEntries& sparseGridEntries();

// Cells of a storage's size (0 when a dimension is negative or the count
// overflows).
long long gridCellCount(const GridChannelData<float>& data);

// One cell of either storage kind. Reads answer 0 for a cell outside the
// storage (dense: outside its values; sparse: outside its size) or when the
// entry is not bound; writes then do nothing.
float readGridCell(const GridChannelData<float>& data, long long cell);
void writeGridCell(GridChannelData<float>& data, long long cell, float value);
