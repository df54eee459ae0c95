// The sparse grids that openvdbio keeps for the frames it fills: a float grid
// with the placement of the frame's cells in its index space.
#pragma once

#include <openvdb/openvdb.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

namespace ovdbio {

const uint32_t kGridMagic = 0x4F564442u;

// The values of a box of the index space by 8^3 blocks, the size of a leaf:
// a block is a leaf's buffer or one value (a tile's or the background), so
// that a read costs two loads instead of a walk of the tree. Empty (no
// blocks) when the box is too large for a table or memory is short.
struct BlockTable {
    struct Block {
        const float* values;  // the leaf's, or null
        float value;          // the block's value without a leaf
    };
    openvdb::Coord lo;  // first voxel of block 0 (a multiple of 8)
    int32_t n[3] = {0, 0, 0};
    long long nxy = 0;
    std::vector<Block> blocks;  // x fastest

    bool empty() const { return blocks.empty(); }
    // The block of index i on axis a, or -1 outside the table.
    long long blockOf(int a, long long i) const {
        const long long b = (i - lo[a]) >> 3;
        return i < lo[a] || b >= n[a] ? -1 : b;
    }
    // The block of a voxel inside the table.
    Block& blockAt(const openvdb::Coord& ijk) {
        return blocks[size_t(((ijk.x() - lo.x()) >> 3) + n[0] * ((ijk.y() - lo.y()) >> 3) +
                             nxy * ((ijk.z() - lo.z()) >> 3))];
    }
    const Block& blockAt(const openvdb::Coord& ijk) const { return const_cast<BlockTable*>(this)->blockAt(ijk); }
    // Offset of a voxel in its leaf (z fastest).
    static int offsetOf(long long x, long long y, long long z) {
        return int(((x & 7) << 6) | ((y & 7) << 3) | (z & 7));
    }
};

// Blocks above this many make no table (a sixteenth of a GB of table for
// 2^33 cells): reads go through accessors.
const long long kMaxTableBlocks = 1LL << 24;

// A table of tree's values over box (which must be inside int32 indices);
// empty when the box would need more than maxBlocks blocks or memory is
// short.
void buildBlocks(const openvdb::FloatTree& tree, const openvdb::CoordBBox& box, long long maxBlocks,
                 BlockTable& table);

struct SparseGrid {
    uint32_t magic = kGridMagic;
    int32_t token = 0;  // the accessor handle handed out with the grid
    uint64_t id = 0;    // never reused, keys the per-thread accessors
    openvdb::FloatGrid::Ptr grid;
    openvdb::Coord origin;  // index of cell (0, 0, 0)
    int32_t size[3] = {0, 0, 0};
    long long cells = 0;
    BlockTable blocks;  // over the frame's cells
};

// A handle of grid for a frame of size cells from origin; null when memory
// is short. Active tiles become voxels, so that voxel writes never change
// the tree's structure under readers.
SparseGrid* newSparseGrid(openvdb::FloatGrid::Ptr grid, const openvdb::Coord& origin, const int32_t size[3]);
// The handle behind (grid, acc), null when it is not one of ours.
SparseGrid* asSparse(void* grid, int32_t acc);
// Smallest and largest value over the frame's cells; on TBB's workers when
// parallel (the import), else on the calling thread.
void cellRange(const SparseGrid& g, float* min, float* max, bool parallel);
// Widens [min, max] by v (a NaN replaces the minimum).
inline void widen(float v, float& min, float& max) {
    if (!(v >= min)) min = v;
    if (v > max) max = v;
}

// Value ranges of a scan that are unique whatever the order of the values:
// no NaN, and no minimum or maximum that is zero of both signs.
struct RangeScan {
    float mn = FLT_MAX, mx = -FLT_MAX;
    bool nan = false, plusZero = false, minusZero = false;

    // Without branches on the values: NaN leaves the range as it is.
    void add(float v) {
        const bool isNaN = v != v;
        nan = nan || isNaN;
        const bool zero = v == 0.0f, negative = std::signbit(v);
        plusZero = plusZero || (zero && !negative);
        minusZero = minusZero || (zero && negative);
        const float lo = isNaN ? mn : v, hi = isNaN ? mx : v;
        mn = lo < mn ? lo : mn;
        mx = hi > mx ? hi : mx;
    }
    void join(const RangeScan& o) {
        nan = nan || o.nan;
        plusZero = plusZero || o.plusZero;
        minusZero = minusZero || o.minusZero;
        if (o.mn < mn) mn = o.mn;
        if (o.mx > mx) mx = o.mx;
    }
    bool unique() const { return !nan && !((mn == 0.0f || mx == 0.0f) && plusZero && minusZero); }
};

}  // namespace ovdbio
