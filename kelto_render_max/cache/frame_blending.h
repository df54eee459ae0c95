// Blending two cache frames into a new one between them.
#pragma once

#include "kelto_render_max/cache/cache_load_result.h"
#include "kelto_render_max/cache/frame_record.h"
#include "kelto_render_max/cache/grid_channel_numbers.h"
#include "kelto_render_max/cache/grid_channel_record.h"
#include "kelto_render_max/cache/grid_channel.h"
#include "kelto_render_max/utils/cdl_parallel.h"

#include <cstdint>

// Fills the fresh frame C from A and B at weight w of B. blendMode: low byte
// the grid mode, the rest the particle mode. blendBuffers (26 pointers) keep
// the source positions of the velocity mode; recompute false reuses them.
// C is registered on every code but kLoadBlendFailed.
//
// Buffer k, when set, holds three floats per cell of C from vmalloc; its
// owner frees it with vfree. The velocity mode replaces the buffers it
// computes (all of them when recompute is set, missing ones otherwise) and,
// on recompute, frees those of channels it does not blend. blendBuffers may
// be null: the velocity mode then works with buffers of its own.
void blendFrames(CacheLoadResult* out, CindralFrameData* A, CindralFrameData* B, CindralFrameData* C, float w,
                 int blendMode, bool recompute, float* blendBuffers[GridChannels::kFileChannels]);

// Reads one channel slot by cell: 0 outside the slot's size or for an empty
// slot. Bound before a run; the slot must not change while it is read.
struct BlendCellReader {
    const GridChannelData<float>* data = nullptr;
    const float* dense = nullptr;
    int32_t size[3] = {0, 0, 0};

    void bind(const GridChannelProxy<float>& slot);
    bool bound() const { return data != nullptr; }
    float at(int32_t x, int32_t y, int32_t z) const {
        if (!data || x < 0 || y < 0 || z < 0 || x >= size[0] || y >= size[1] || z >= size[2]) return 0.0f;
        const long long i = x + (long long)size[0] * (y + (long long)size[1] * z);
        return dense ? dense[i] : readGridCell(*data, i);
    }
};

// The blend jobs. Items are the cells of C (x fastest); each job writes only
// its own cells and reads sources that nothing writes during a run. C's
// written slots are dense with C's grid size. Cell c of C is cell c + offA of
// A and cell c + offB of B. compute() runs over every cell of C; false when
// the jobs could not be had or the run was stopped.

// Grid mode 0: C[k] = (1 - w)·A[k] + w·B[k]; colour weighted by smoke.
class MTLinInterpCache : public CDLUtils::CdlParallel {
public:
    MTLinInterpCache(CindralFrameData* A, CindralFrameData* B, CindralFrameData* C, const int32_t offA[3],
                     const int32_t offB[3], float w);
    // The channel of the next run (C's slot k must hold its cells).
    void setChannel(int k);
    bool compute();

    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override;

private:
    CindralFrameData* A_;
    CindralFrameData* B_;
    CindralFrameData* C_;
    int32_t offA_[3];
    int32_t offB_[3];
    float w_;
    float wA_;
    float* out_ = nullptr;
    bool colour_ = false;
    BlendCellReader a_, b_, smokeA_, smokeB_;
};

// Grid mode 1, first pass: per cell of C the position in A (cells) whose
// value of channel k matches B's value at the cell, searched from half a
// frame back along A's velocity. gradient holds the forward differences of
// A's channel k (three per cell of A).
class MTCalcBlendSource : public CDLUtils::CdlParallel {
public:
    MTCalcBlendSource(CindralFrameData* A, CindralFrameData* B, const int32_t offA[3], const int32_t offB[3],
                      const int32_t sizeC[3]);
    // Channel, gradient and blend buffers of the next run (buffers[k] must
    // hold three floats per cell of C).
    void setChannel(int k, const float* gradient, float* const* buffers);
    bool compute();

    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override;

private:
    CindralFrameData* A_;
    CindralFrameData* B_;
    int channel_ = 0;
    int32_t offA_[3];
    int32_t offB_[3];
    int32_t sizeA_[3];
    int32_t sizeB_[3];
    int32_t sizeC_[3];
    const float* gradient_ = nullptr;
    float* const* buffers_ = nullptr;
    float backward_;  // -A's secondsPerFrame
    BlendCellReader target_, velocity_[3];
};

// Grid mode 1, second pass: C[k] at c = A[k] sampled at (1 - w)·(c + offA) +
// w·buffer k at c, for every channel k flagged in blend whose slot of C is
// valid and whose buffer is set.
class MTInterpUsingVelocity : public CDLUtils::CdlParallel {
public:
    MTInterpUsingVelocity(CindralFrameData* A, float* const* buffers, CindralFrameData* C,
                          const bool blend[GridChannels::kFileChannels], const int32_t offA[3], float w);
    bool compute();

    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override;

private:
    CindralFrameData* A_;
    int32_t offA_[3];
    int32_t sizeC_[3];
    float w_;
    int count_ = 0;
    int channel_[GridChannels::kFileChannels];
    const float* source_[GridChannels::kFileChannels];
    float* out_[GridChannels::kFileChannels];
};

// Grid mode 2: every channel flagged in blend traced backwards from A and
// forwards from B along both velocities.
class MTInterpPreciseTracing : public CDLUtils::CdlParallel {
public:
    MTInterpPreciseTracing(CindralFrameData* A, CindralFrameData* B, CindralFrameData* C,
                           const bool blend[GridChannels::kFileChannels], const int32_t offA[3],
                           const int32_t offB[3], float w);
    bool compute();

    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override;

private:
    CindralFrameData* A_;
    CindralFrameData* B_;
    int32_t offA_[3];
    int32_t offB_[3];
    int32_t sizeA_[3];
    int32_t sizeB_[3];
    int32_t sizeC_[3];
    float w_;
    bool smokeBoth_;
    bool origin_;
    int count_ = 0;
    int channel_[GridChannels::kFileChannels];
    float* out_[GridChannels::kFileChannels];
    BlendCellReader a_[GridChannels::kFileChannels];
    BlendCellReader b_[GridChannels::kFileChannels];
    BlendCellReader smokeA_, smokeB_, originB_[3];
};
