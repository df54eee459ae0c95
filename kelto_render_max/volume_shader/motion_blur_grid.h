// The motion-blur grid's jobs: every cell's path over the shutter interval
// splatted into a vector grid, then a separable blur along x, y and z.
//
// Splat jobs are kept apart by slabs: a pre-pass finds how far any path
// reaches along each axis, the grid is cut across the axis that gives the
// most slabs, each slab thicker than twice that reach, and the even slabs
// are splatted in one run, the odd ones in a second. Two slabs of one run
// never touch a common cell, so the splats need no lock.
#pragma once

#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

class MTSplatVelPaths : public CDLUtils::CdlParallel {
public:
    enum { kMeasureReach = 0, kSplatSlabs = 1 };

    MTSplatVelPaths() : CDLUtils::CdlParallel(CDLUtils::getGlobalThreadManager()) {}
    ~MTSplatVelPaths() override = default;
    // param kMeasureReach: job ranges of cells, each job's largest reach
    // into reach; kSplatSlabs: job ranges of slabs of parity `parity`.
    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override { return "MTSplatVelPaths"; }

    // The cell's path over one frame, in cells; false when the cell is at
    // rest or its motion is not finite.
    bool cellMotion(long long cell, KUtils::Vector& p, KUtils::Vector& d);
    // Splats the path of one cell (or its rest weight).
    void splatCell(long long cell);

    VolumeShader* shader = nullptr;
    float t0 = 0.0f;  // path start, frames
    float t1 = 0.0f;  // path end, frames
    KUtils::Color* colours = nullptr;
    float* weights = nullptr;

    int resolution[3] = {0, 0, 0};
    float frameDuration = 0.0f;
    // Per job: the largest path extent along each axis (cells).
    CDLUtils::CdlArray<float, int> reach;
    int slabAxis = 2;
    int slabThickness = 1;
    int parity = 0;
    int progressBase = 0;  // cells splatted by earlier runs
};

class MTGaussBlurVelAxis : public CDLUtils::CdlParallel {
public:
    MTGaussBlurVelAxis() : CDLUtils::CdlParallel(CDLUtils::getGlobalThreadManager()) {}
    ~MTGaussBlurVelAxis() override = default;
    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override { return "MTGaussBlurVelAxis"; }

    VolumeShader* shader = nullptr;
    int blurAxis = 0;
    int secondAxis = 1;
    int splitAxis = 2;
    int radius = 0;
    const float* kernel = nullptr;  // 2 * radius + 1 weights
    KUtils::Color* colours = nullptr;

    int resolution[3] = {0, 0, 0};
    // Lines blurred together.
    static const int kBlurBatch = 16;
    // (radius + 1) * kBlurBatch old values per job.
    CDLUtils::CdlArray<KUtils::Color, long long> ring;
};

// The largest blur radius used; larger settings are taken as this.
const int kMotionBlurMaxRadius = 1000;
// The normalised blur kernel of radius n (2n + 1 weights); false when memory
// is short.
bool motionBlurKernel(int n, CDLUtils::CdlArray<float, int>& out);
