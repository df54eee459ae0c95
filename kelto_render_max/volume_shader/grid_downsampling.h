// The downsampling job: every cell of a volume's grid splatted with trilinear
// weights into a coarser dense grid, as emitted colour or as optical depth.
//
// Jobs are kept apart by destination slices: each job owns a contiguous range
// of destination z slices, visits (in index order) every source cell whose
// splat reaches one of them, and adds only into the slices it owns. No two
// jobs ever add into one cell, and every cell receives its contributions in
// the order of a single-threaded run, so the result does not depend on the
// number of jobs. A source slice whose splat straddles two jobs' slices is
// evaluated by both.
#pragma once

#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

class MTDownsampleGrid : public CDLUtils::CdlParallel {
public:
    MTDownsampleGrid() : CDLUtils::CdlParallel(CDLUtils::getGlobalThreadManager()) {}
    ~MTDownsampleGrid() override = default;
    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override { return "MTDownsampleGrid"; }

    VolumeShader* shader = nullptr;
    KUtils::Color* colourOut = nullptr;  // mode 0
    float* scalarOut = nullptr;          // mode 2
    int32_t sourceSize[3] = {0, 0, 0};
    KUtils::Transform gizmoTransform = {};  // grid cells to cutter space
    int32_t destSize[3] = {0, 0, 0};
    float positionScale = 1.0f;  // destination cells per source cell
    float valueScale = 1.0f;     // factor on every contribution
    float threshold = 0.0f;      // mode 0: minimum weighted colour sum
    float weight = 1.0f;         // mode 0: factor on the cell colour
    // The range of a job is its destination slices; param is the mode.
};
