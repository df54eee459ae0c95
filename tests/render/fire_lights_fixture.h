// Fire lights over a cloud of points, a stand-in renderer and a shading
// context of its thread 0, for the fire-light tests.
#pragma once

#include "kelto_render_max/render/fire_lights_kelto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace fire_lights_tests {

// The host side of the light: a source volume, and the self-illumination map
// that keeps the lights off their own volume.
class TestFireLights : public FireLightsKelto {
public:
    PluginBase* getPlugin() override { return nullptr; }
    void* getHostLight() override { return this; }
    void* getSourceVolume(KUtils::KeltoContext*) override { return source; }
    bool appliesTo(KUtils::KeltoContext* ctx) override {
        return !(selfIllumMap && source && ctx && ctx->currentObject == source);
    }
    void* source = nullptr;
    bool selfIllumMap = false;
};

// n points in the box [lo, hi], colours in [0.2, 1], sizes around size.
inline void fillCloud(FireLightsKelto& f, int n, const KUtils::Vector& lo, const KUtils::Vector& hi, float size,
                      uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    f.points.setSize(0);
    ASSERT_TRUE(f.points.setSize(n, nullptr, true));
    for (int i = 0; i < n; ++i) {
        FireLightProps& p = f.points.data[i];
        p.position[0] = lo.x + (hi.x - lo.x) * u(rng);
        p.position[1] = lo.y + (hi.y - lo.y) * u(rng);
        p.position[2] = lo.z + (hi.z - lo.z) * u(rng);
        const float heat = 0.2f + 0.8f * u(rng);
        p.colour[0] = heat;
        p.colour[1] = heat * (0.3f + 0.5f * u(rng));
        p.colour[2] = heat * 0.1f;
        p.size = size * (0.5f + u(rng));
    }
    f.buildLightPacks();
    f.buildLightProbs();
}

// A shading context of the renderer's thread 0 on a surface (normal +z).
struct ShadingPoint {
    explicit ShadingPoint(KUtils::KeltoRenderer& r) {
        td = r.getThreadData(0);
        ctx = td->acquireContext();
        ctx->normal = ctx->facingNormal = ctx->geomNormal = KUtils::Vector(0, 0, 1);
        ctx->randomState = 12345;
    }
    ~ShadingPoint() { td->releaseContext(ctx); }
    ShadingPoint(const ShadingPoint&) = delete;
    ShadingPoint& operator=(const ShadingPoint&) = delete;
    void at(float x, float y, float z) { ctx->hitPoint = KUtils::Vector(x, y, z); }
    KUtils::KeltoThreadData* td;
    KUtils::KeltoContext* ctx;
};

}  // namespace fire_lights_tests
