// Lazy channel decoding of a cache frame (CindralFrameData::getChannel and the
// channel queries are declared with the frame in cache_records.h) and the
// parallel job that derives speed from velocity.
#pragma once

#include "kelto_render_max/cache/cache_records.h"
#include "kelto_render_max/utils/cdl_parallel.h"

// Cell i of speed gets sqrt(vx^2 + vy^2 + vz^2) of cell i of the three
// velocity slots (dense or sparse storage; a cell a slot does not hold reads
// as 0). speed holds cells floats.
class MTBuildScalarSpeedFromVelocity : public CDLUtils::CdlParallel {
public:
    MTBuildScalarSpeedFromVelocity(const GridChannelProxy<float>* velocity, float* speed, long long cells);

    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override;  // "MTBuildScalarSpeedFromVelocity"

    // Runs over every cell with the default thread count, or on the caller
    // when no jobs can be had. False when the run was stopped.
    bool compute();

private:
    void build(long long begin, long long end);

    long long cells_;
    float* speed_;
    const GridChannelData<float>* velocity_[3];
    const float* dense_[3];
};
