// The renderer's side of one shading call, as the volume shader core sees it:
// lighting, random numbers, render-element output and the kind of ray. One
// Illuminator belongs to one render thread and one call; nothing in it is
// locked.
#pragma once

#include "kelto_render_max/volume_shader/volume_shader.h"

#include <cstdint>

class VolumeShader::Illuminator {
public:
    static const int kRenderChannels = 15;

    // Ray flags.
    enum : uint32_t {
        kRayInLightCache = 0x1,     // inside a light-cache look-up: light directly
        kRaySampleIndexAsIs = 0x2,  // directLight takes the sample index unchanged
        kRayDetachedPoint = 0x4,    // directLight lights the point by itself
        kRaySecondary = 0x8,        // after a bounce
        kRayOwnVolume = 0x10,       // the current volume is the context's own
        kRayLitOnFlag20 = 0x20,     // only volumes with visibility bit 4 are lit
        kRayCamera = 0x40,          // camera ray
        kRayOverrideVisibility = 0x80,
        kRayProbabilistic = 0x100,
        kRayShadow = 0x200,  // shadow sampling
    };

    Illuminator();
    Illuminator(const Illuminator&) = delete;
    Illuminator& operator=(const Illuminator&) = delete;

    // Virtual slots, in order.
    virtual ~Illuminator();  // 0
    // The light a sample of the given diffuse colour at a grid point of the
    // current volume sends along the ray. The core passes null for a and b.
    virtual KUtils::Color& directLight(KUtils::Color& out, const KUtils::Vector& gridPoint, const float diffuse[4],
                                       void* a, void* b) = 0;  // 1
    // Depth of the ray in the renderer's path.
    virtual int32_t getContextValue();  // 2
    // A number in [0, 1).
    virtual float nextRandom();                                                   // 3
    virtual void setVolume(VolumeShader* volume);                                 // 4
    virtual void selectRenderElements();                                          // 5
    virtual void flushLightResults();                                             // 6
    virtual void attenuate(KUtils::Color& colour, const VolumeSegment& segment);  // 7
    virtual bool getPathState();                                                  // 8
    virtual bool traceShadow();                                                   // 9
    virtual void getRayFlags(bool* a, bool* b);                                   // 10
    // The ray footprint: at distance t the two footprint vectors are
    // c * t + a and d * t + b. The base leaves the vectors as they are.
    virtual void getRayDifferentials(KUtils::Vector& a, KUtils::Vector& b, KUtils::Vector& c,
                                     KUtils::Vector& d);  // 11
    virtual void setupCamera();                           // 12
    virtual bool isThroughputBlack();                     // 13
    virtual void scaleLightResults(float factor);         // 14
    virtual void addLightResult(const float weight[4]);   // 15

    // Members, in order.
    uint32_t renderElementMask;  // bit i asks for render channel i
    uint32_t rayFlags;
    uint32_t exclusionMask;  // volumes sharing a visibility bit are left out
    float imagePosition[2];
    int32_t sampleIndex;
    float velocityScale;
    int32_t threadIndex;
    float jitter;  // step jitter of the current segment
    uint32_t randomSeed;
    VolumeShader* currentVolume;
    float transmittance[4];
    float lightCacheDiffuse[4];
    float renderChannels[kRenderChannels][4];
};
