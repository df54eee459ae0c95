// Bounds of a particle system's positions, computed in parallel while a .qer
// file is read.
#pragma once

#include "kelto_render_max/cache/cache_records.h"
#include "kelto_render_max/utils/cdl_parallel.h"

// Splits the particles of a system into ranges; each job keeps its own box
// (from +1e20 / -1e20) and its count of bad particles: those whose
// x + y + z is not finite or at least 100000 in size, left out of the box.
class MTComputeParticlesBbox : public CDLUtils::CdlParallel {
public:
    struct Box {
        float min[3];
        float max[3];
        long long bad;
    };

    MTComputeParticlesBbox() : CDLUtils::CdlParallel(nullptr) {}
    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override { return "MTComputeParticlesBbox"; }

    // Boxes the positions (3 floats per particle) of count particles: one
    // box per job into boxes. False when the jobs or boxes cannot be had.
    bool compute(const float* positions, long long count);

    const float* positions = nullptr;
    CDLUtils::CdlArray<Box> boxes;
};

// Adds the box of system's positions to the frame's bounds, with the frame's
// bounds job (made on first use); logs the bad particles. Nothing for a
// system without positions. False when memory is short.
bool qerMergeParticleBounds(CindralFrameData* frame, CindralFramePartSys* system);
