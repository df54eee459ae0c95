// The basic grid light cache: the light per unit diffuse colour at every
// voxel of a volume's grid, computed through the Illuminator on first use
// and interpolated trilinearly around a sample.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/volume_shader/light_cache_cell.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

#include <atomic>
#include <cstdint>

class VolumeShader::CdlGridLightCacheBasic : public VolumeShader::ICdlGridLightCache {
public:
    CdlGridLightCacheBasic();
    ~CdlGridLightCacheBasic() override;

    void reset() override;
    bool allocateGridLightCache(VolumeShader* volume, const int size[3]) override;
    KUtils::Color& getLight(KUtils::Color& out, VolumeShader* volume, const KUtils::Vector& gridPoint,
                            Illuminator* illuminator) override;

    // The sample index a voxel is lit with; depends only on the voxel.
    static uint32_t voxelSeed(long long voxel);
    // Red of -1 or not a number.
    static bool isMissing(float red) { return !(red == red) || red == -1.0f; }

    // Voxels of the grid the cache was allocated for (0: none).
    long long voxelCount() const { return voxelLight.count > 0 ? layout_.voxels() : 0; }
    // Voxel e (x fastest) as it reads: red -1 while missing or outside the
    // grid. Not while rays are shaded.
    KUtils::Color voxel(long long e) const;
    // Stores voxel e as computed (red -1 makes it missing; outside the grid:
    // nothing). Not while rays are shaded.
    void setVoxel(long long e, const KUtils::Color& light);

    // One colour per slot of the brick layout (light_cache_cell.h), in
    // zero-filled pages: red is stored encoded, so a zero cell is missing;
    // read voxels through voxel().
    CDLUtils::CdlArray<KUtils::Color, long long, 1, 1> voxelLight;

private:
    enum Fill { kHave, kNone, kBusy, kGiveUp };
    // Voxel e into v: kHave with its light, kNone when its light counts as
    // missing, kBusy when another thread computes it and wait is false,
    // kGiveUp when its light is too bright to cache.
    // e is the voxel's index (x fastest), s its slot.
    Fill fill(VolumeShader* volume, Illuminator* il, long long e, long long s, bool wait, KUtils::Color& v);
    // The light of voxel e; false when it is too bright to cache.
    bool compute(VolumeShader* volume, Illuminator* il, long long e, KUtils::Color& light) const;

    LightCacheCell::BrickLayout layout_;
    // The pages of voxelLight written since it was zeroed.
    LightCacheCell::PageMarks marks_;
    LightCacheCell::CornerTerms terms_;
    // Set once a voxel was stored since the last reset.
    std::atomic<bool> filled_{false};
};
