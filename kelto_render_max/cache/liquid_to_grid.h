// The liquid step of frame blending: a "Liquid" particle system of the
// blended frame becomes its liquid channel (and colour and viscosity).
//
// The particles are bucketed into a grid of half the resolution (bucket
// floor(p / 2) per axis); each bucket gives the liquid value of its 2 x 2 x 2
// fine cells from the particles of the buckets around it. Colour and
// viscosity are averaged into the cells that hold particles and spread two
// cells outwards.
#pragma once

#include "kelto_render_max/cache/cache_load_result.h"
#include "kelto_render_max/cache/frame_record.h"
#include "kelto_render_max/cache/grid_channel_numbers.h"
#include "kelto_render_max/cache/grid_channel_record.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "platform/kelto/kutils_math.h"

#include <cstdint>

// Builds C's channel 1 (and 7 to 9, 22 when present and the particles carry
// them) from C's "Liquid" system and clears the present flags of the channels
// it filled. False, with out set to code 2 and its message, when memory is
// short (also inside a pass) or the liquid's particle channels cannot be
// read; true otherwise (also when there is nothing to do).
bool buildLiquidChannels(CacheLoadResult* out, CindralFrameData* C, bool present[GridChannels::kFileChannels]);
// The same with threads jobs per pass (-1: the default count).
bool buildLiquidChannels(CacheLoadResult* out, CindralFrameData* C, bool present[GridChannels::kFileChannels],
                         int threads);

// One bucket of the half grid: a list of particles in decreasing order.
struct VoxelFLIP {
    int32_t head;   // first particle, -1 when empty
    int32_t count;  // particles in the list
    int32_t lock;   // spin word: 0 free, 1 held
};

namespace ParticlesToGrid {

// The particle channels the passes read: array t holds channel type t's
// floats (k per particle, in particle order), empty until filled.
class BasePrtHolder {
public:
    static const int kChannelTypes = 18;

    CDLUtils::CdlArray<float, int> arrays[kChannelTypes];

    BasePrtHolder() = default;
    virtual ~BasePrtHolder();                   // 0
    virtual float* getPosition(long long i);    // 1: three floats of array 0
    virtual float* getVelocity(long long i);    // 2: three floats of array 1

    BasePrtHolder(const BasePrtHolder&) = delete;
    BasePrtHolder& operator=(const BasePrtHolder&) = delete;
};

}  // namespace ParticlesToGrid

// Buckets the particles of its range; the bucket's lock serialises the
// insertion. Particles outside the half grid (or at positions that are not
// finite) are left out.
class ParticlesToHalfGridMT : public CDLUtils::CdlParallel {
public:
    ParticlesToGrid::BasePrtHolder* holder;
    VoxelFLIP* cells;
    int32_t halfSize[3];
    int32_t* next;

    ParticlesToHalfGridMT(ParticlesToGrid::BasePrtHolder* holder, VoxelFLIP* cells, const int32_t halfSize[3],
                          int32_t* next);
    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override;
};

// Liquid values of the buckets t, t + threads, ... (8 fine cells each).
class ParticlesAndHalfGridToFullGridMT : public CDLUtils::CdlParallel {
public:
    ParticlesToGrid::BasePrtHolder* holder;
    VoxelFLIP* cells;
    int32_t halfSize[3];
    int32_t fullSize[3];
    GridChannelProxy<float>* channel;
    int32_t* next;

    ParticlesAndHalfGridToFullGridMT(ParticlesToGrid::BasePrtHolder* holder, VoxelFLIP* cells,
                                     const int32_t halfSize[3], const int32_t fullSize[3],
                                     GridChannelProxy<float>* channel, int32_t* next);
    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override;

    // The value of one bucket's fine cells (8 values, bit 0 of the index
    // selects x, bit 1 y, bit 2 z). False when a corner list cannot grow.
    bool bucketValues(int32_t x, int32_t y, int32_t z, CDLUtils::CdlArray<KUtils::Vector, int> lists[8],
                      float values[8]);
};

// Averages a particle channel into the fine grid (kind 0: the vector of
// particle channel 4 into vectorValues, kind 1: the float of channel 17 into
// floatValues), marking the cells in mask, then spreads the values two face
// steps outwards. mask and the value array are zero-filled, one entry per
// fine cell; the job ranges are ranges of fine cells.
class ParticleChannelToGridMT : public CDLUtils::CdlParallel {
public:
    const int32_t* halfSize;
    const int32_t* fullSize;
    ParticlesToGrid::BasePrtHolder* holder;
    VoxelFLIP* cells;
    int32_t* next;
    int32_t kind;
    CDLUtils::CdlArray<char, long long>* mask;
    CDLUtils::CdlArray<KUtils::Vector, long long>* vectorValues;
    CDLUtils::CdlArray<float, long long>* floatValues;

    ParticleChannelToGridMT(const int32_t* halfSize, const int32_t* fullSize, ParticlesToGrid::BasePrtHolder* holder,
                            VoxelFLIP* cells, int32_t* next, CDLUtils::CdlArray<char, long long>* mask,
                            CDLUtils::CdlArray<KUtils::Vector, long long>* vectorValues);
    ParticleChannelToGridMT(const int32_t* halfSize, const int32_t* fullSize, ParticlesToGrid::BasePrtHolder* holder,
                            VoxelFLIP* cells, int32_t* next, CDLUtils::CdlArray<char, long long>* mask,
                            CDLUtils::CdlArray<float, long long>* floatValues);
    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override;

    // The spreading over the job's range of fine cells. A job whose private
    // buffers cannot be had logs, stops the run and still meets the others
    // at their next barrier. False when the run was stopped.
    bool particlesToArray(CDLUtils::Job* job, CDLUtils::CdlArray<float, long long>* values);
    bool particlesToArray(CDLUtils::Job* job, CDLUtils::CdlArray<KUtils::Vector, long long>* values);

private:
    ParticleChannelToGridMT(const int32_t* halfSize, const int32_t* fullSize, ParticlesToGrid::BasePrtHolder* holder,
                            VoxelFLIP* cells, int32_t* next, CDLUtils::CdlArray<char, long long>* mask, int32_t kind,
                            CDLUtils::CdlArray<KUtils::Vector, long long>* vectorValues,
                            CDLUtils::CdlArray<float, long long>* floatValues);
    template<class V>
    void scatter(CDLUtils::Job* job, V* values);
    template<class V>
    bool spread(CDLUtils::Job* job, V* values);
};

// Component j of value i into cell i of channel j.
class VectorGridToCacheChannelMT : public CDLUtils::CdlParallel {
public:
    CDLUtils::CdlArray<KUtils::Vector, long long>* values;
    GridChannelProxy<float>* channels[3];

    VectorGridToCacheChannelMT(CDLUtils::CdlArray<KUtils::Vector, long long>* values, GridChannelProxy<float>* red,
                               GridChannelProxy<float>* green, GridChannelProxy<float>* blue);
    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override;
};

// Value i into cell i of channel.
class FloatGridToCacheChannelMT : public CDLUtils::CdlParallel {
public:
    GridChannelProxy<float>* channel;
    CDLUtils::CdlArray<float, long long>* values;

    FloatGridToCacheChannelMT(GridChannelProxy<float>* channel, CDLUtils::CdlArray<float, long long>* values);
    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override;
};

// Resets the buckets (halfSize[0] * halfSize[1] * halfSize[2] of them) and
// the links (count entries of -1), then buckets the holder's particles with
// ParticlesToHalfGridMT on threads jobs (-1: the default count). False when
// the links cannot be had or the jobs cannot run.
bool buildHalfGrid(ParticlesToGrid::BasePrtHolder& holder, long long count, CDLUtils::CdlArray<int32_t>& next,
                   VoxelFLIP* cells, const int32_t halfSize[3], int threads = -1);
