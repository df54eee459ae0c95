// The empty-cell map of a volume: one bit per grid cell, set when no sample
// whose interpolation footprint starts at that cell can give opacity or
// emission. Built before rendering, then read by the marchers without locks.
//
// Jobs own whole 32-cell words of the map (words interleaved by thread for
// an even load), so no two jobs ever change bits of one word; each word is
// still written under its spin lock.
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
};

// Index of a value into an 8000-entry curve.
int transpCurveIndex(float v);
