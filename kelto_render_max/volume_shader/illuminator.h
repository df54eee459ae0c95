// The renderer's side of one shading call, as the volume shader core sees it:
// lighting, random numbers, render-element output and the kind of ray. One
// Illuminator belongs to one render thread and one call; nothing in it is
// locked.
#pragma once

#include "kelto_render_max/volume_shader/volume_shader.h"

#include <cstdint>

namespace KUtils {
struct LightingResult;
}
namespace CDLUtils {
class CdlKDTree;
}
struct CindralFrameData;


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

    typedef CDLUtils::CdlArray<LightSample, int> LightSampleList;

    // The camera as setupCamera leaves it: right, up, the negated forward
    // axis and the position; angle per pixel (perspective) or the pixel size
    // (orthographic).
    struct CameraRecord {
        bool valid;
        KUtils::Transform matrix;
        float anglePerPixel;
        float pixelSize;
    };

    // The continuation state of a ray that leaves a volume through its
    // cutter (getPathState): flag 0x2 asks for the cutter test, 0x1 marks
    // the colour and opacity as filled.
    struct PathHit {
        uint32_t flags;
        float distance;
        float colour[4];
        float opacity[4];
    };

    Illuminator();
    Illuminator(const Illuminator&) = delete;
    Illuminator& operator=(const Illuminator&) = delete;

    // Virtual slots, in order.
    virtual ~Illuminator();  // 0
    // The light a sample of the given diffuse colour at a grid point of the
    // current volume sends along the ray. samples (when given) receives the
    // light samples, target (when given) the per-light results. The core
    // passes null for both.
    virtual KUtils::Color& directLight(KUtils::Color& out, const KUtils::Vector& gridPoint, const float diffuse[4],
                                       LightSampleList* samples, KUtils::LightingResult* target) = 0;  // 1
    // Depth of the ray in the renderer's path.
    virtual int32_t getContextValue();  // 2
    // A number in [0, 1).
    virtual float nextRandom();                                                   // 3
    virtual void setVolume(VolumeShader* volume);                                 // 4
    virtual void selectRenderElements();                                          // 5
    virtual void flushLightResults();                                             // 6
    virtual void attenuate(KUtils::Color& colour, const VolumeSegment& segment);  // 7
    // Throughput maximum, ray flag and re-entry count of the path; false
    // when the ray was continued beyond the volume's cutter (hit filled).
    virtual bool getPathState(VolumeShader* volume, float time, bool cutterTest, PathHit* hit,
                              CDLUtils::CdlKDTree* cutter, const KUtils::Transform* cutterPair,
                              VolumeShader* core, CindralFrameData* cutterData, const KUtils::Vector& offset,
                              bool& rayFlag, int& reentries, float& throughputMax);  // 8
    // The reflected and second rays of a sample; true when handled.
    virtual bool traceSecondaryRays(bool skip, bool secondRay, float weightScale, float side,
                                    const KUtils::Vector& position, const KUtils::Vector& normal,
                                    const KUtils::Vector& secondDirection, const KUtils::Vector& rayDirection,
                                    int bounce, int bounceLimit, float random, bool textured, int textureIndex,
                                    VolumeSegment* sample, VolumeShader* core, bool transformed, float absorption,
                                    float radius, float spread, float probability, bool& outFlag,
                                    bool& outSecondFlag, KUtils::Color& outColour,
                                    KUtils::Color& outSecondColour);  // 9
    virtual void getRayFlags(bool* a, bool* b);                                   // 10
    // The ray footprint: at distance t the two footprint vectors are
    // c * t + a and d * t + b. The base leaves the vectors as they are.
    virtual void getRayDifferentials(KUtils::Vector& a, KUtils::Vector& b, KUtils::Vector& c,
                                     KUtils::Vector& d);  // 11
    virtual void setupCamera(CameraRecord& camera);       // 12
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
    // The ray's time interval (-1 while unknown).
    float timeValues[2];
    CameraRecord camera;
};
