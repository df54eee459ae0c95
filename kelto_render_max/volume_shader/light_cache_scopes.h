// Illuminator state that a grid light cache changes while it lights one voxel,
// given back on every way out of the look-up.
#pragma once

#include "kelto_render_max/volume_shader/illuminator.h"

#include <cstdint>

// Lights the voxel by itself with its own seed as the sample index; restores
// the ray flags and the sample index.
struct VoxelScope {
    VolumeShader::Illuminator* il;
    uint32_t flags;
    int32_t sampleIndex;
    VoxelScope(VolumeShader::Illuminator* i, uint32_t seed) : il(i), flags(i->rayFlags), sampleIndex(i->sampleIndex) {
        il->rayFlags |= VolumeShader::Illuminator::kRaySampleIndexAsIs | VolumeShader::Illuminator::kRayDetachedPoint;
        il->sampleIndex = int32_t(seed);
    }
    ~VoxelScope() {
        il->sampleIndex = sampleIndex;
        il->rayFlags = flags;
    }
    VoxelScope(const VoxelScope&) = delete;
    VoxelScope& operator=(const VoxelScope&) = delete;
};

// Sets the in-light-cache flag for the look-up and gives its entry state back.
struct LookupScope {
    VolumeShader::Illuminator* il;
    uint32_t entryBit;
    explicit LookupScope(VolumeShader::Illuminator* i)
        : il(i), entryBit(i->rayFlags & VolumeShader::Illuminator::kRayInLightCache) {
        il->rayFlags |= VolumeShader::Illuminator::kRayInLightCache;
    }
    void restore() {
        il->rayFlags = (il->rayFlags & ~uint32_t(VolumeShader::Illuminator::kRayInLightCache)) | entryBit;
    }
    ~LookupScope() { restore(); }
    LookupScope(const LookupScope&) = delete;
    LookupScope& operator=(const LookupScope&) = delete;
};

// The weight a cache lights a voxel with, 1 - reduction held in [0.001, 1]:
// probe holds it per channel, unscale takes a cached light back to full.
struct LightProbe {
    float probe[4];
    float unscale;
    explicit LightProbe(float reduction) {
        float a = 1.0f - reduction;
        if (!(a >= 0.001f)) a = 0.001f;
        if (a > 1.0f) a = 1.0f;
        for (float& p : probe) p = a;
        unscale = 1.0f / a;
    }
};
