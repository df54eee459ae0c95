// The empty-cell map of a volume: one bit per grid cell, set when no sample
// whose interpolation footprint starts at that cell can give opacity or
// emission. Built before rendering, then read by the marchers without locks.
//
// Where a cell's dense opacity values alone decide, jobs take runs of whole
// slices and widen bit planes of the voxels over the cells' blocks. Else
// they take bands of whole grid rows, or with the trilinear sampler units
// of 32 x 2 x 2 cells (interleaved by thread for an even load). Jobs or
// their bits into the words atomically (they share the words at row and
// slice ends), so the map needs no word locks.
#pragma once

#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

// Value ranges of one cell's sampler block.
struct CellChannelRange {
    float emissionMin, emissionMax;  // slot 0
    float diffuseMin, diffuseMax;    // slot 1
    float opacityMin, opacityMax;    // slot 2
    float colourMin[3];              // slots 4, 5, 6
    float colourMax[3];
};

class MTBuildTranspMap : public CDLUtils::CdlParallel {
public:
    MTBuildTranspMap() : CDLUtils::CdlParallel(CDLUtils::getGlobalThreadManager()) {}
    ~MTBuildTranspMap() override = default;
    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override { return "MTBuildTranspMap"; }

    // Ranges of the slots in mask (bits 0-2, 4-6) over the block the sampler
    // reads for cell (x, y, z); other slots (0, 0). Bit 16: no remaps.
    CellChannelRange getCellRange(const int cell[3], uint32_t mask) const;
    // The same for count (at most kMaxRow) cells of one row from cell on.
    static const int kMaxRow = 32;
    void getRowRanges(const int cell[3], int count, uint32_t mask, CellChannelRange* out) const;
    // Whether the opacity curve is zero over the cell's opacity range.
    bool isOpacityZero(const CellChannelRange& r) const;
    // Whether a cell of these ranges can give neither opacity nor emission.
    bool isCellEmpty(const CellChannelRange& r) const;
    // The mask the jobs sample with; 0: no cell is looked at.
    uint32_t channelMask() const;

    VolumeShader* shader = nullptr;

private:
    // Bit i set when cell i of count (at most kMaxRow) cells of one row from
    // cell on is empty.
    uint32_t emptyBits(const int cell[3], int count, uint32_t mask) const;
    // Whether the jobs may bound groups of cells by one cube (buildPairs):
    // the trilinear sampler, a sampled channel, and positive finite scales in
    // the remaps.
    bool pairsCells(uint32_t mask) const;
    // Ranges of the dense channels per grid column x of a run of groups
    // of one unit: over the rows y and slices z of the unit's cubes.
    struct ColumnRanges {
        static const int kColumns = kMaxRow + 2;
        int first = 0, count = 0;  // columns first .. first + count - 1
        bool ready = false;
        float mn[6][kColumns], mx[6][kColumns];
        bool nan[6][kColumns];
    };
    // Fills columns for the cubes about the centres (x, cy, cz) with x in
    // [x0, x1] for the dense channels of mask.
    void denseColumns(int x0, int x1, int cy, int cz, uint32_t mask, ColumnRanges& columns) const;
    // Whether the blocks of every cell whose block lies in the 3 x 3 x 3 cube
    // about centre are empty, judged from the cube's ranges (of sparse
    // channels their maxima alone); dense channels from columns when given.
    bool groupEmpty(const int centre[3], uint32_t mask, const ColumnRanges* columns = nullptr) const;
    // The range of a dense channel over the cube about centre (clamped);
    // false when the cube holds a NaN.
    bool denseCube(const GridChannelData<float>& d, const int centre[3], float& mn, float& mx) const;
    // Whether groupFull may be asked: no opacity curve, a smoke factor that
    // is not 0 and an opacity channel.
    bool smokeBoundsCells(uint32_t mask) const;
    // Whether every cell whose block holds the voxel at centre has smoke.
    bool groupFull(const int centre[3], uint32_t mask) const;
    void buildRows(CDLUtils::Job* job, uint32_t mask);
    void buildPairs(CDLUtils::Job* job, uint32_t mask);
    // Whether a cell's emptiness follows from its block's dense opacity
    // values alone, one voxel at a time (buildVoxelBits): no opacity curve,
    // a smoke factor that is not 0, no emission that counts, and an
    // identity remap or a positive finite scale with a finite offset.
    bool voxelsDecide(uint32_t mask) const;
    // Whether a block of NaN alone (no range at all) is empty.
    bool nanBlockEmpty(uint32_t mask) const;
    // From bit planes of the voxels with smoke and of the voxels that are
    // numbers, widened over each cell's block: runs of whole slices.
    void buildVoxelBits(CDLUtils::Job* job, uint32_t mask);
    // The per-cell road over the slices [z0, z1).
    void buildSlices(int z0, int z1, uint32_t mask);
};

// Index of a value into an 8000-entry curve.
int transpCurveIndex(float v);
