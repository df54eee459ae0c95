// The records of the particle shader core: spheres (modes 0-2), points
// (mode 3), and the lit-point cache of mode 3.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/critical_section.h"
#include "kelto_render_max/utils/step_table.h"
#include "kelto_render_max/volume_shader/volume_shader.h"
#include "platform/kelto/kutils_math.h"

#include <cstdint>

// One sphere. During bubble optimisation the state word is the removed flag
// and accum[0], accum[1] the shrink sums; while rendering the state word is
// the kind of cached lighting and accum the cached colour.
struct PRT {
    KUtils::Vector position;
    float radius;
    int32_t state;
    int32_t lock;
    float radiusSq;
    float variedRadius;
    KUtils::StepTable<VolumeShader::LightSample> lightSamples;
    float accum[3];

    PRT() : radius(0), state(0), lock(0), radiusSq(0), variedRadius(0), lightSamples(100), accum{0, 0, 0} {}
    // Copies are deep (the light samples too).
    PRT(const PRT&) = default;
    PRT& operator=(const PRT&) = default;
};

// One point.
struct PointPRT {
    KUtils::Vector position;
    float size;
};

// A point's entry in the lit-point cache, -1 when not cached.
struct LCprt {
    int32_t index;
    LCprt() : index(-1) {}
};

// One lit point.
struct LCpoint {
    KUtils::Vector position;
    KUtils::Color colour;
};

// The lit points of mode 3, in blocks of 1024 that never move once made.
struct PointLightCache {
    static const int kBlockEntries = 1024;

    KUtils::CriticalSection lock;
    CDLUtils::CdlArray<LCpoint*> blocks;
    // Entries used in the last block (kBlockEntries without a block).
    int used;

    PointLightCache() : used(kBlockEntries) {}
    ~PointLightCache() { freeBlocks(); }
    PointLightCache(const PointLightCache&) = delete;
    PointLightCache& operator=(const PointLightCache&) = delete;

    // Entry n, null for a negative or unknown index (takes the lock to read
    // the block list).
    LCpoint* entry(int n);
    // Frees every block; no entry is left.
    void freeBlocks();
};

// The spheres, each record owning its light samples.
typedef CDLUtils::CdlArray<PRT> PRTArray;
