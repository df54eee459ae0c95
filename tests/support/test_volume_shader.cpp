/*
 * Gives volume shader tests predictable inputs and a host whose reactions can be observed.
 * prepareShader pushes a ShaderSetup into a shader in a fixed order; the TestVolumeShader
 * overrides then answer the shader's calls for progress, textures, velocity and light caches from
 * public fields that a test fills in beforehand. The progress callback and velocity frame are
 * borrowed pointers and must outlive their use. Texture lookups and light caches made or deleted
 * are counted in the shader object itself, so its caches have to go before it does.
 */
#include "tests/support/test_volume_shader.h"

#include <cmath>
#include <cstring>
#include <new>

using KUtils::Transform;
using KUtils::Vector;

namespace test_support {

// Each wave is scaled to 0.5 plus or minus 0.5, so no component leaves 0 to 1. At uvw (0, 0, 0)
// blue is exactly 1 and red about 0.92.
KUtils::AColor wavyTexture(const Vector& uvw, const Vector&) {
    return KUtils::AColor(0.5f + 0.5f * std::sin(6.0f * uvw.x + 1.0f), 0.5f + 0.5f * std::sin(4.0f * uvw.y + 2.0f),
                          0.5f + 0.5f * std::cos(5.0f * uvw.z), 1.0f);
}

Transform identityTransform() {
    Transform t;
    t.m[0] = Vector(1, 0, 0);
    t.m[1] = Vector(0, 1, 0);
    t.m[2] = Vector(0, 0, 1);
    t.offs = Vector(0, 0, 0);
    return t;
}

TestVolumeShader::~TestVolumeShader() {
    // The light cache is deleted here, while the counters still exist.
    releaseVolumeShaderInternal();
}

KUtils::ProgressCallback* TestVolumeShader::progressBegin() {
    if (!progress) return nullptr;
    // Cleared before opening, so an abort from an earlier run is not returned by this run's first
    // progressUpdate.
    progress->setAbort(0);
    progress->open();
    return progress;
}

void TestVolumeShader::progressSetText(const char* text) {
    if (progress) progress->setStatusText(text);
}

int TestVolumeShader::progressUpdate(int done, int total) {
    if (!progress) return 0;
    progress->setTotal(total);
    progress->setProgress(done);
    progress->update();
    // Read after update(), so an abort raised during that update is returned by the same call.
    return progress->getAbort();
}

void TestVolumeShader::progressEnd() {
    if (progress) progress->close();
}

KUtils::AColor TestVolumeShader::SampleTexture(int map, const Vector& uvw, const Vector& gridPoint) {
    // Counts rejected lookups too. Relaxed order is enough because the counter guards no other
    // data.
    textureCalls.fetch_add(1, std::memory_order_relaxed);
    if (map < 0 || map >= kMaps || !textures[map]) return KUtils::AColor();
    return textures[map](uvw, gridPoint);
}

bool TestVolumeShader::hasTexmap(int map) { return map >= 0 && map < kMaps && textures[map]; }

Vector& TestVolumeShader::getVelocity(Vector& out, const Vector& p) {
    if (velocityFrame) {
        const float position[3] = {p.x, p.y, p.z};
        float v[3] = {0, 0, 0};
        velocityFrame->sampleChannelsLinear(position, GridChannels::ChVelX, 3, v);
        out = Vector(v[0], v[1], v[2]);
        return out;
    }
    // With centre 0, swirl 2 and p = (3, 1, 0) the swirl adds (-2, 6, 0). Both branches read p
    // completely before writing out, so the two may be the same vector.
    const Vector d = p - velocityCentre;
    out = velocityConstant + Vector(-d.y, d.x, 0.0f) * velocitySwirl;
    return out;
}

VolumeShader::ICdlGridLightCache* TestVolumeShader::createGridLightCache() {
    if (!makeLightCaches) return nullptr;
    // The cache keeps a pointer to lightCachesDeleted but copies lightCachesAllocate, so changing
    // that flag later affects new caches only.
    ICdlGridLightCache* cache = new (std::nothrow) CountingLightCache(lightCachesAllocate, &lightCachesDeleted);
    if (cache) ++lightCachesMade;
    return cache;
}

ShaderSetup::ShaderSetup() {
    for (int& c : slotChannel) c = 0;
    worldToGrid[0] = worldToGrid[1] = identityTransform();
    gizmoTransform[0] = gizmoTransform[1] = identityTransform();
    for (VolumeShader::ChannelRemap& r : remaps) r = VolumeShader::ChannelRemap{0.0f, 1.0f};
}

ShaderSetup ShaderSetup::fire(CindralFrameData* frame) {
    ShaderSetup s;
    s.frame = frame;
    const int wanted[][2] = {
        {VolumeShader::kSlotFire, GridChannels::ChT},        {VolumeShader::kSlotDiffuse, GridChannels::ChFuel},
        {VolumeShader::kSlotOpacity, GridChannels::ChSmoke}, {VolumeShader::kSlotRed, GridChannels::ChRed},
        {VolumeShader::kSlotGreen, GridChannels::ChGreen},   {VolumeShader::kSlotBlue, GridChannels::ChBlue},
        {VolumeShader::kSlotTexU, GridChannels::ChTexU},     {VolumeShader::kSlotTexV, GridChannels::ChTexV},
        {VolumeShader::kSlotTexW, GridChannels::ChTexW},
    };
    for (const auto& w : wanted)
        if (frame && frame->hasChannel(w[1])) s.slotChannel[w[0]] = w[1];
    return s;
}

bool prepareShader(VolumeShader& shader, const ShaderSetup& setup) {
    Transform frameTransform = identityTransform();
    // A raw copy: the frame's transform must have the layout and size of Transform.
    if (setup.frame) std::memcpy(&frameTransform, setup.frame->transform, sizeof frameTransform);
    shader.renderFlags = VolumeShader::kFlagsReset;
    shader.releaseChannels();
    shader.setNodeTransforms(setup.worldToGrid[0], setup.worldToGrid[0], frameTransform);
    if (!setup.frame) {
        shader.releaseVolumeShader();
        return false;
    }
    shader.setGridSize(setup.frame->gridSize);
    shader.settings = setup.settings;
    // Motion stays off while the channels are attached; the requested value is set once both
    // shutter ends are in place.
    shader.settings.moving = false;
    for (int i = 0; i < VolumeShader::kRemaps; ++i) shader.remaps[i] = setup.remaps[i];
    shader.renderFlags |= setup.renderFlags;
    bool ok = true;
    for (int slot = 0; slot < VolumeShader::kChannelSlots; ++slot) {
        const int ch = setup.slotChannel[slot];
        if (ch == 0) continue;
        // attachChannel stands before && so that the remaining slots are still tried after one
        // fails.
        ok = shader.attachChannel(setup.frame, slot, setup.frame->getChannel(ch)) && ok;
    }
    shader.setNodeTransforms(setup.worldToGrid[0], setup.worldToGrid[1], frameTransform);
    shader.gizmoTree = setup.gizmo;
    shader.setGizmoTransform(setup.gizmoTransform[0], setup.gizmoTransform[1]);
    shader.settings.moving = setup.settings.moving;
    shader.allocateGridLightCache();
    return ok;
}

}  // namespace test_support
