// A volume shader for tests: its progress slots report to a recording
// progress callback, its texture maps and velocity are procedural (or the
// velocity comes from a frame's velocity channels, as the host's does), and
// it can make counting light caches. prepareShader prepares any volume shader
// from a frame in the order of a frame preparation.
#pragma once

#include "kelto_render_max/volume_shader/volume_shader.h"
#include "tests/support/recording_progress.h"

#include <atomic>

namespace test_support {

// A texture map: the colour at texture coordinates uvw (grid point p).
typedef KUtils::AColor (*TextureFunction)(const KUtils::Vector& uvw, const KUtils::Vector& p);

// Smooth colours over uvw, different per component; alpha 1.
KUtils::AColor wavyTexture(const KUtils::Vector& uvw, const KUtils::Vector& p);

// A light cache that counts what is asked of it; light is a constant.
class CountingLightCache : public VolumeShader::ICdlGridLightCache {
public:
    explicit CountingLightCache(bool allocates, int* deleted) : allocates_(allocates), deleted_(deleted) {}
    ~CountingLightCache() override {
        if (deleted_) ++*deleted_;
    }
    void reset() override { ++resets; }
    bool allocateGridLightCache(VolumeShader*, const int size[3]) override {
        ++allocations;
        for (int a = 0; a < 3; ++a) allocatedSize[a] = size[a];
        return allocates_;
    }
    KUtils::Color& getLight(KUtils::Color& out, VolumeShader*, const KUtils::Vector&,
                            VolumeShader::Illuminator*) override {
        out = KUtils::Color(1, 1, 1);
        return out;
    }

    int allocations = 0;
    int resets = 0;
    int allocatedSize[3] = {0, 0, 0};

private:
    bool allocates_;
    int* deleted_;
};

class TestVolumeShader : public VolumeShader {
public:
    static const int kMaps = 12;

    ~TestVolumeShader() override;

    // Progress: null reports nothing, as a host without a progress window.
    KUtils::ProgressCallback* progressBegin() override;
    void progressSetText(const char* text) override;
    int progressUpdate(int done, int total) override;
    void progressEnd() override;

    KUtils::AColor SampleTexture(int map, const KUtils::Vector& uvw, const KUtils::Vector& gridPoint) override;
    bool hasTexmap(int map) override;

    // velocityFrame's channels 4 to 6 sampled trilinearly when set, else
    // velocityConstant + velocitySwirl * (z axis x (p - velocityCentre)).
    KUtils::Vector& getVelocity(KUtils::Vector& out, const KUtils::Vector& p) override;

    // A CountingLightCache when makeLightCaches is set, else none.
    ICdlGridLightCache* createGridLightCache() override;

    RecordingProgress* progress = nullptr;
    TextureFunction textures[kMaps] = {};
    std::atomic<int> textureCalls{0};
    CindralFrameData* velocityFrame = nullptr;  // not owned, not referenced
    KUtils::Vector velocityConstant;
    float velocitySwirl = 0.0f;
    KUtils::Vector velocityCentre;
    bool makeLightCaches = false;
    bool lightCachesAllocate = true;
    int lightCachesMade = 0;
    int lightCachesDeleted = 0;
};

// What prepareShader puts into a shader.
struct ShaderSetup {
    ShaderSetup();

    CindralFrameData* frame = nullptr;
    // Cache channel of every slot; 0 leaves the slot empty.
    int slotChannel[VolumeShader::kChannelSlots];
    // World-to-grid transforms of the two shutter ends.
    KUtils::Transform worldToGrid[2];
    // Copied before the channels are attached; moving, motionBlurDuration
    // and motionBlurCenter take effect with the motion-blur ends.
    VolumeRenderSettings settings;
    // Added to the reset flags.
    uint32_t renderFlags = 0;
    VolumeShader::ChannelRemap remaps[VolumeShader::kRemaps];
    CDLUtils::CdlKDTree* gizmo = nullptr;
    KUtils::Transform gizmoTransform[2];

    // The slots of a fire render for the channels frame has: temperature to
    // 0, fuel to 1, smoke to 2, colour to 4 to 6, texture coordinates to 12
    // to 14.
    static ShaderSetup fire(CindralFrameData* frame);
};

// Prepares shader in the order of a frame preparation: reset flags, release
// the channels, the node transforms (end 0 for both ends), the grid size,
// settings, remaps and flags, the channels, then both motion-blur ends with
// the gizmo, and the light cache. True when every slot asked for holds its
// channel.
bool prepareShader(VolumeShader& shader, const ShaderSetup& setup);

KUtils::Transform identityTransform();

}  // namespace test_support
