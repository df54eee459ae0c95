// The basic grid light cache: the light per unit diffuse colour at every
// voxel of a volume's grid, computed through the Illuminator on first use
// and interpolated trilinearly around a sample.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/critical_section.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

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

    // One colour per voxel, x fastest; red -1 marks a missing voxel. Red is
    // stored last with release ordering, under the voxel's lock, so a reader
    // that sees red set sees the whole voxel.
    CDLUtils::CdlArray<KUtils::Color, long long, 0, 1> voxelLight;

private:
    static const int kLocks = 64;

    // The voxel after trying to store light in it: light when it was
    // missing, else what another thread stored first.
    KUtils::Color publish(long long voxel, const KUtils::Color& light);

    KUtils::CriticalSection locks_[kLocks];
};
