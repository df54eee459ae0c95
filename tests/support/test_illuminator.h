// An Illuminator for tests. Lights a sample in one of three modes: a
// constant light, a light field over grid points, or point and directional
// lights whose shadows come from a pluggable tracer (none: unshadowed). It
// can record every call the core makes, and its depth, ray differentials,
// image position and random numbers are set by the test.
#pragma once

#include "kelto_render_max/volume_shader/illuminator.h"
#include "kelto_render_max/volume_shader/volume_ray.h"

#include <algorithm>

#include <functional>
#include <vector>

namespace test_support {

class TestIlluminator : public VolumeShader::Illuminator {
public:
    enum Mode { kConstant, kField, kLights };

    struct Light {
        bool directional = false;
        KUtils::Vector position;   // world space, point lights
        KUtils::Vector direction;  // towards the light, directional lights
        KUtils::Color colour = KUtils::Color(1, 1, 1);
        bool falloff = false;  // point lights: divided by the squared distance
    };

    // Transmittance from a world point towards a light over distance (a
    // large number for directional lights); dir has unit length.
    typedef std::function<KUtils::Color(
        TestIlluminator& il, const KUtils::Vector& point, const KUtils::Vector& dir, float distance)>
        ShadowTracer;
    // Light per unit diffuse colour at a grid point of the current volume.
    typedef std::function<KUtils::Color(const KUtils::Vector& gridPoint)> LightField;

    // One directLight call as the core made it.
    struct LightCall {
        KUtils::Vector gridPoint;
        float diffuse[4];
        uint32_t rayFlags;
        int32_t sampleIndex;
        VolumeShader* volume;
    };

    TestIlluminator();

    KUtils::Color& directLight(KUtils::Color& out, const KUtils::Vector& gridPoint, const float diffuse[4],
                               LightSampleList* a, KUtils::LightingResult* b) override;
    int32_t getContextValue() override { return depth; }
    float nextRandom() override;
    void setVolume(VolumeShader* volume) override;
    void attenuate(KUtils::Color& colour, const VolumeSegment& segment) override;
    void getRayDifferentials(KUtils::Vector& a, KUtils::Vector& b, KUtils::Vector& c, KUtils::Vector& d) override;
    void scaleLightResults(float factor) override;
    void addLightResult(const float weight[4]) override;

    // Lighting.
    Mode mode = kConstant;
    KUtils::Color constantLight = KUtils::Color(1, 1, 1);
    LightField field;
    std::vector<Light> lights;
    ShadowTracer shadows;  // empty: no shadows
    float time = 0.0f;     // shutter time of world positions

    // Ray context.
    int32_t depth = 0;
    bool hasDifferentials = false;
    KUtils::Vector differentials[4];
    // Random numbers returned in turn, repeating; empty: the base generator.
    std::vector<float> randoms;
    size_t nextRandomIndex = 0;

    // Recording (off: nothing kept, counters still count).
    bool record = false;
    std::vector<LightCall> lightCalls;
    std::vector<VolumeShader*> volumesSet;
    std::vector<std::vector<float>> lightResults;  // addLightResult weights
    std::vector<float> scales;                     // scaleLightResults factors
    int directLightCalls = 0;
    int attenuateCalls = 0;
    int randomCalls = 0;
};

// Shadows traced through the volumes by shadeVolumeList, on an Illuminator
// of its own (the shadow marcher leaves its ray flags set) that inherits the
// ray flags, thread and random state of the one being lit. far bounds the
// rays towards directional lights; ownShadow as shadeVolumeList takes it.
inline TestIlluminator::ShadowTracer volumeShadows(std::vector<VolumeShader*> volumes, int ownShadow = 1,
                                                   float far = 1e4f) {
    return [volumes, ownShadow, far](
               TestIlluminator& il, const KUtils::Vector& point, const KUtils::Vector& dir, float distance) {
        TestIlluminator shadow;
        shadow.rayFlags = il.rayFlags;
        shadow.threadIndex = il.threadIndex;
        shadow.randomSeed = il.randomSeed;
        shadow.exclusionMask = il.exclusionMask;
        shadow.depth = il.depth;
        KUtils::Color alpha;
        VolumeShader** list = const_cast<VolumeShader**>(volumes.data());
        shadeVolumeList(nullptr, point, point + dir * std::min(distance, far), nullptr, &alpha, &shadow, il.time, list,
                        int(volumes.size()), ownShadow, 1.0f, 0);
        return KUtils::Color(
            std::max(0.0f, 1.0f - alpha.r), std::max(0.0f, 1.0f - alpha.g), std::max(0.0f, 1.0f - alpha.b));
    };
}

}  // namespace test_support
