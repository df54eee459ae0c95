// The renderer's grid light cache: the light per unit diffuse colour of
// every voxel, the four lighting render elements the light query fills and,
// with light-select outputs (or per-light element mode with its diffuse-GI or
// lighting element), each voxel's per-light results.
#pragma once

#include "kelto_render_max/render/volume_shader_kelto.h"
#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/critical_section.h"
#include "kelto_render_max/volume_shader/illuminator.h"
#include "platform/kelto/kelto_lights.h"

#include <atomic>
#include <cstdint>
#include <memory>

// What an illuminator other than IlluminatorKelto offers the cache for
// per-light results: the set the cached lighting is summed into (set A), and
// the switch that makes its light-result output read that set.
class LightCacheResultsTarget {
public:
    virtual ~LightCacheResultsTarget() {}
    virtual KUtils::LightingResult* lightCacheResults() = 0;
    virtual void useLightCacheResults(bool on) = 0;
};

class VolumeShaderKelto::CdlGridLightCacheKelto : public VolumeShader::ICdlGridLightCache {
public:
    // Element types of the four cached element grids, in illuminator entry
    // order 4 to 7.
    static const int kElementTypes[4];
    static const int kLightSelectType = 163;
    // Elements that make per-voxel sets in per-light element mode.
    static const int kPerLightDiffuseGIType = 108;
    static const int kPerLightLightingType = 107;

    CdlGridLightCacheKelto();
    ~CdlGridLightCacheKelto() override;

    void reset() override;
    bool allocateGridLightCache(VolumeShader* volume, const int size[3]) override;
    KUtils::Color& getLight(KUtils::Color& out, VolumeShader* volume, const KUtils::Vector& gridPoint,
                            Illuminator* illuminator) override;

    // The sample index of a voxel's light query.
    static uint32_t cellHash(long long cell);

    bool hasElementGrid(int entry) const { return elementGrid[entry].count > 0; }
    bool hasVoxelResults() const { return voxelSetCount > 0; }
    // Bytes of per-light colours kept, and the most that may be kept.
    long long lightSelectBytes() const { return lightSelectBytes_.load(); }
    bool lightSelectCapReached() const { return capReached_.load(); }
    long long lightSelectCap = 1LL << 30;

    int n[3] = {0, 0, 0};
    CDLUtils::CdlArray<KUtils::Color, long long, 0, 1> lightGrid;
    CDLUtils::CdlArray<KUtils::AColor, long long, 0, 1> elementGrid[4];

private:
    // One voxel's per-light colours, published once.
    struct VoxelSet {
        uint64_t present = 0;
        KUtils::AColor* colours = nullptr;
        int32_t published = 0;  // 1 once present and colours are final
    };

    void freeVoxelSets();
    void publishCell(long long cell, const KUtils::Color& light, const float elements[4][4], int elementMask);
    void publishVoxelSet(long long cell, int slice, const KUtils::LightingResult& set, float scale);

    VoxelSet* voxelSets = nullptr;
    long long voxelSetCount = 0;
    std::unique_ptr<KUtils::CriticalSection[]> sliceLocks;
    int sliceLockCount = 0;
    static const int kCellLocks = 64;
    KUtils::CriticalSection cellLocks_[kCellLocks];
    std::atomic<long long> lightSelectBytes_{0};
    std::atomic<bool> capReached_{false};
};
