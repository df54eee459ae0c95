// The basic grid light cache: the light per unit diffuse colour at every
// voxel of a volume's grid, computed through the Illuminator on first use
// and interpolated trilinearly around a sample.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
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

    // Voxel e as it reads: red -1 while missing. Not while rays are shaded.
    KUtils::Color voxel(long long e) const;
    // Stores a voxel as computed (red -1 makes it missing). Not while rays
    // are shaded.
    void setVoxel(long long e, const KUtils::Color& light);

    // One colour per voxel, x fastest, in zero-filled pages: red is stored
    // encoded (light_cache_cell.h), so a zero cell is missing; read voxels
    // through voxel().
    CDLUtils::CdlArray<KUtils::Color, long long, 1, 1> voxelLight;

private:
    enum Fill { kHave, kNone, kBusy, kGiveUp };
    // Voxel e into v: kHave with its light, kNone when its light counts as
    // missing, kBusy when another thread computes it and wait is false,
    // kGiveUp when its light is too bright to cache.
    Fill fill(VolumeShader* volume, Illuminator* il, long long e, bool wait, KUtils::Color& v);
    // The light of voxel e; false when it is too bright to cache.
    bool compute(VolumeShader* volume, Illuminator* il, long long e, KUtils::Color& light) const;

    // Set once a voxel was stored since the last reset.
    std::atomic<bool> filled_{false};
};
