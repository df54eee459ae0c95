// Grid smoothing of a frame's channels: an optional multiplicative noise, a
// gradient magnitude per cell, then blur passes that replace only the cells
// whose gradient reaches a threshold growing by 1.2 per pass.
// CacheFrameLoader::smoothFrame (cache_records.h) drives it for the selected
// channels of the loader's current frame.
#pragma once

#include "kelto_render_max/cache/cache_io.h"
#include "kelto_render_max/cache/frame_loader_record.h"
#include "kelto_render_max/cache/grid_channel_record.h"
#include "kelto_render_max/utils/cdl_parallel.h"

#include <cstdint>

// Multiplies a value by a factor in [1 - amount/2, 1 + amount/2) that
// depends only on the world position of the cell: transform takes a cell
// coordinate to a world position (three axis rows, then the translation).
struct SmoothingAddNoiseFunc {
    float amount;
    float transform[12];

    void operator()(float* value, int32_t x, int32_t y, int32_t z) const;
    static const char* name() { return "SmoothingAddNoiseFunc"; }
};

// Applies a functor to every voxel of one channel: dense storage striped by
// z slab over the jobs (border cells included), sparse storage through the
// import library's voxel iteration from the job's index with the thread
// count as stride. Neither the functor nor the channel is owned.
template<>
template<class F>
class GridChannelProxy<float>::ParallelIter : public CDLUtils::CdlParallel {
public:
    ParallelIter(F* functor, GridChannelProxy<float>* channel)
        : CDLUtils::CdlParallel(nullptr), functor(functor), channel(channel) {}

    const char* getName() override { return F::name(); }

    void doParallelJob(CDLUtils::Job* job) override {
        if (!job || !functor || !channel || !channel->valid || !channel->data) return;
        GridChannelData<float>& d = *channel->data;
        const int stride = threads > 0 ? threads : 1;
        if (d.sparse) {
            void* it = CacheIO::ForEachVDBvoxelPrep(d.sparseGrid, d.sparseAccessor, job->threadIndex);
            if (!it) return;
            float v = 0.0f;
            int32_t x = 0, y = 0, z = 0;
            int poll = 0;
            while (CacheIO::ForEachVDBvoxelStep(d.sparseGrid, d.sparseAccessor, it, &v, &x, &y, &z)) {
                (*functor)(&v, x, y, z);
                CacheIO::ForEachVDBvoxelNext(d.sparseGrid, d.sparseAccessor, it, stride, true, v);
                if (++poll == 4096) {
                    poll = 0;
                    if (isAborted()) break;
                }
            }
            CacheIO::ForEachVDBvoxelEnd(d.sparseGrid, d.sparseAccessor, it);
            return;
        }
        const long long cells = cdlGridCellCount(d.size, sizeof(float));
        if (cells <= 0 || !d.values.data || d.values.count < cells) return;
        const int32_t sx = d.size[0], sy = d.size[1], sz = d.size[2];
        for (int32_t z = job->threadIndex; z < sz; z += stride) {
            if (isAborted()) return;
            float* slab = d.values.data + (long long)sx * sy * z;
            for (int32_t y = 0; y < sy; ++y) {
                float* row = slab + (long long)sx * y;
                for (int32_t x = 0; x < sx; ++x) (*functor)(row + x, x, y, z);
            }
        }
    }

    F* functor;
    GridChannelProxy<float>* channel;
};

// One channel's smoothing job. run(0) is the gradient pass, run(1) a
// smoothing pass; smoothChannel sets the fields and drives the runs.
class MTSmooth : public CDLUtils::CdlParallel {
public:
    MTSmooth();
    ~MTSmooth() override;

    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override;  // "MTSmooth"

    // One gradient magnitude per cell (x fastest), during smoothChannel.
    CDLUtils::CdlArray<float, long long, 1> gradient;
    GridChannelProxy<float>* channel;
    int32_t gridSize[3];
    // Cell coordinate to world position, for the noise.
    float noiseTransform[12];
    float threshold;
    float sparseExtra;
    float noiseAmount;
    // New values of the cells selected in the current pass, in z, y, x order.
    CDLUtils::CdlArray<float, int> results;
    // Per job (by thread index): where its first selected cell goes in results.
    int32_t* jobOffsets;
    // 0 during the noise and gradient passes, then the number of the
    // smoothing pass (from 1).
    int pass;
    // Set by a body that stopped because the job was aborted.
    int stoppedEarly;
};

// The weighted sum of the 27 cells around cell (x, y, z), whose linear index
// is x + nx * (y + ny * z); the weight of offset (dx, dy, dz) has index
// (dz + 1) * 9 + (dy + 1) * 3 + (dx + 1). Sparse storage is summed by the
// import library (sparseExtra handed on). The cell must not lie on the
// border; a dense neighbourhood outside the values sums to 0.
float sumCube3x3(const int32_t cell[3], long long index, GridChannelProxy<float>* channel, const float weights[27],
                 const int32_t gridSize[3], float sparseExtra);

// Smooths one channel in place: noise when noiseAmount > 1e-5, the gradient
// once, then `passes` blur passes starting at threshold. Afterwards the
// channel's ranges are unknown. False, logged, when it could not finish: the
// job was aborted (an interrupted pass writes nothing), memory ran out, or
// the channel's storage does not match gridSize (then nothing changes).
bool smoothChannel(MTSmooth& job, int32_t passes, GridChannelProxy<float>* channel, const int32_t gridSize[3],
                   const float noiseTransform[12], float threshold, float sparseExtra, float noiseAmount);
