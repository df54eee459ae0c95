// The renderer-independent volume shader: one cache frame's grid channels in
// fifteen channel slots, the render settings of one simulator node, the
// world/grid transforms at the two ends of the motion-blur interval, the
// cutter gizmo, the auxiliary grids of the pre-render passes and the grid
// light cache. The renderer integration and the host bridge derive from it
// and override some of its virtual slots; the core calls through the slot, but the sample step
// does the sample and opacity slots' work inline for a class that keeps them (inlineSamplingType).
//
// Prepared on one thread, then read by every render thread at once without
// locks; only the light cache and the caller's Illuminator are written while
// rays are shaded.
#pragma once

#include "kelto_render_max/cache/frame_record.h"
#include "kelto_render_max/cache/grid_channel_record.h"
#include "kelto_render_max/cache/grid_samplers.h"
#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/cdl_locked_bit_array.h"
#include "platform/kelto/kutils_math.h"

#include <atomic>
#include <cstdint>
#include <typeinfo>

namespace KUtils {
class ProgressCallback;
}
namespace CDLUtils {
class CdlKDTree;
}

// One ray's crossing of one volume, as the marchers step it.
struct VolumeSegment;
// A point light made from the fire (fire_lights.h).
struct FireLightProps;

// What the host side reaches a volume through; no operation of its own.
class IEmberonVolRendSampler {
protected:
    IEmberonVolRendSampler() = default;
    ~IEmberonVolRendSampler() = default;
};

// The render settings of a volume, in their fixed order. The defaults are
// those after construction and after release.
struct VolumeRenderSettings {
    int32_t sampler = 2;  // 0 nearest, 1 trilinear, 2 triquadratic
    KUtils::Color constantColor;
    float surfaceLevel = 1500.0f;
    float heatHazeFactor = 1e-5f;
    float smokeLogTransmittance = -0.6931472f;  // ln 0.5
    float stopTransparency = 0.01f;
    float skipThreshold = 0.01f;
    float renderStep = 0.8f;  // cells along the dominant axis
    float shadowStep = 2.0f;
    float diffuseMultiplier = 1.0f;
    float externalTransfer = 1.0f;
    float ownTransfer = 1.0f;
    int32_t fireOpacityMode = 0;
    float borderFade = 0.0f;  // world units
    float displacementMultiplier = 1.0f;
    float playSpeed = 0.0f;
    float frameDuration = 0.0f;  // seconds per frame
    float velocityScale = 1.0f;  // the velocity multiplier
    float bias = 0.0f;           // surface bias
    int32_t scatterMode = 2;     // "noscatter"
    float brdfScatter = 0.25f;
    float brdfScatterNoGI = 0.25f;
    float factor0 = 1.0f;
    float secondaryWeight = 1.0f;
    float shadowOpacityScale = 1.0f;
    KUtils::Vector axisStepScale = KUtils::Vector(1.0f, 1.0f, 1.0f);
    float motionBlurDuration = 0.0f;  // shutter length, frames
    float motionBlurCenter = 0.0f;    // shutter centre offset, frames
    int32_t bounces = 0;
    int32_t displacementMode = 0;
    int32_t volumeNormals = 0;
    int32_t volumeZDepth = 0;
    int32_t reserved0 = 0;
    float lightCacheReduction = 0.0f;
    bool selfIllumination = false;
    float gridReduction = 1.0f;
    float selfIllumMinPower = 0.1f;
    int32_t lightDecay = 2;
    bool reserved1 = false;
    float reserved2 = 1.0f;
    uint32_t channelMask = 0;  // sample mask of lit samples
    bool diffuseFromColorGrid = false;
    float shadowStrength = 1.0f;
    float reserved3 = 1.0f;
    bool motionBlurGrid = false;
    int32_t motionBlurSmoothing = 3;
    int32_t optimizeVolumePasses = 1;  // big-grid optimisation
    bool fadeByLevel = false;
    float fadeByLevelAmount = 0.0f;
    bool fadeByVelocity = false;
    float fadeByVelocityAmount = 0.0f;
    bool fadeByObject = false;
    float fadeByObjectAmount = 0.0f;
    bool moving = false;  // the two motion-blur ends differ
    float emissionMultiplier = 1.0f;
    float fireOpacityTextureMultiplier = 1.0f;
    // Set by the renderer integration, the host bridge and the particle
    // shaders.
    float motionBlurMultiplier = 1.0f;  // "mbmult"
    float inverseGamma = 1.0f;
    float giMultiplier = 1.0f;
    float scatterWeight = 1.0f;
    bool particleVelocity = false;
    bool motionBlur = false;
    bool storedVelocity = false;
};

class VolumeShader : public IEmberonVolRendSampler {
public:
    class Illuminator;
    struct LightSample;
    class ICdlGridLightCache;
    class CdlGridLightCacheBasic;

    static const int kChannelSlots = 15;
    static const int kRemaps = 4;
    static const int kSampleValues = 7;

    // Render flags.
    enum : uint32_t {
        kFlagEmission = 0x1,
        kFlagDiffuse = 0x2,
        kFlagSingleStep = 0x4,  // render mode 2
        kFlagIsosurface = 0x8,  // render mode 3
        kFlagAtmospheric = 0x10,
        kFlagDisplaced = 0x20,
        kFlagEmissionTexture = 0x40,
        kFlagFireOpacityTexture = 0x80,
        kFlagDiffuseTexture = 0x100,
        kFlagOpacityTexture = 0x200,
        kFlagSurfaceTexture = 0x400,
        kFlagLightCache = 0x800,
        kFlagJitter = 0x1000,
        kFlagDataPresent = 0x2000,
        kFlagModEmission = 0x4000,
        kFlagModFireOpacity = 0x8000,
        kFlagModDiffuse = 0x10000,
        kFlagModOpacity = 0x20000,
        kFlagProbabilisticBounces = 0x40000,
        kFlagIdentityTransforms = 0x80000,
        kFlagInvertedGizmo = 0x100000,
        kFlagAttenuate = 0x200000,
        kFlagNoLiquidShadows = 0x400000,
        kFlagProbabilisticPrimary = 0x1000000,
        kFlagFireLights = 0x4000000,
        kFlagInstanceShader = 0x8000000,
    };
    static const uint32_t kFlagsReset = 0x200000;     // start of a parameter read
    static const uint32_t kFlagsReleased = 0x201800;  // after release

    // Sample mask of sampleChannels: bits 0 to 7 select slots (4 to 6 are
    // weighted by slot 2), bits 17 to 19 the wrap mode, and any of bits 0 to
    // 14 asks for values at all.
    enum : uint32_t {
        kSampleColorSlots = 0x70,
        kSampleAnyChannel = 0x7FFF,
        kSampleNoDisplacement = 0x8000,
        kSampleNoRemap = 0x10000,
    };
    static const int kSampleWrapShift = 17;

    // Channel slots.
    enum {
        kSlotFire = 0,
        kSlotDiffuse = 1,
        kSlotOpacity = 2,
        kSlotSurface = 3,
        kSlotRed = 4,
        kSlotGreen = 5,
        kSlotBlue = 6,
        kSlotTexU = 12,
        kSlotTexV = 13,
        kSlotTexW = 14,
    };

    // Texture maps of SampleTexture and hasTexmap.
    enum {
        kTexFire = 0,
        kTexDiffuse = 1,
        kTexOpacity = 2,
        kTexSurface = 3,
        kTexDisplacement = 6,
        kTexFireOpacity = 11,
    };

    // Visibility mask bits.
    enum : uint32_t {
        kVisibleToCamera = 0x1,  // seen by rays of ray flag 0x40
        kVisibleToLights = 0x2,  // read by the renderer's direct lighting
        kCastsNoShadow = 0x4,
        kLitOnRayFlag20 = 0x10,  // lit on rays of ray flag 0x20
    };

    // The channel sample of one point.
    struct Sample {
        float values[kSampleValues];  // slots 0 to 6, 0 where not sampled
        KUtils::Vector gridPosition;  // after displacement and motion blur
        KUtils::Vector texCoords;
    };

    struct DisplacementSample {
        KUtils::Vector offset;           // added to the point before sampling
        KUtils::Vector texturePosition;  // where the displacement map was read
        KUtils::Vector normal;
        float baseAmount;
    };

    // A sampled value v of slots 0 to 3 becomes v * scale + offset.
    struct ChannelRemap {
        float offset;
        float scale;
    };

    struct Matrix3 {
        KUtils::Vector m[3];
    };

    // One light sample of a shaded point: the light's colour, then its
    // direction scaled by the colour's r + g + b (or data of the light), 24 bytes.
    struct LightSample {
        KUtils::Color colour;
        KUtils::Vector direction;
    };

    VolumeShader();
    VolumeShader(const VolumeShader&) = delete;
    VolumeShader& operator=(const VolumeShader&) = delete;

    // Virtual slots, in order.
    virtual void sampleChannels(const KUtils::Vector& p, Sample& out, uint32_t mask,
                                DisplacementSample* displacement, float time, int order = -1);  // 0
    // Light of the self-illumination map at a grid point, black outside it.
    virtual KUtils::Color& sampleSelfIllumination(KUtils::Color& out, const KUtils::Vector& p);  // 1
    virtual KUtils::Color& getEmission(KUtils::Color& out, const Sample& s, float step);         // 2
    virtual KUtils::Color& getDiffuseColor(KUtils::Color& out, const Sample& s);                 // 3
    virtual KUtils::Color& getOpacity(KUtils::Color& out, const Sample& s, float step);          // 4
    virtual bool getFireOpacity(const Sample& s, float step, KUtils::Color& out);                // 5
    virtual void getGridSize(int out[3]);                                                        // 6
    // The grid-to-world transforms of the two ends.
    virtual void getNodeTransforms(KUtils::Transform& end0, KUtils::Transform& end1);  // 7
    virtual ~VolumeShader();                                                           // 8
    // A new, unallocated light cache, null on shortage.
    virtual ICdlGridLightCache* createGridLightCache();  // 9
    // The progress callback a pre-render pass hands to its jobs; null: none.
    virtual KUtils::ProgressCallback* progressBegin();  // 10
    virtual void progressSetText(const char* text);     // 11
    // Non-zero asks the pass to stop.
    virtual int progressUpdate(int done, int total);  // 12
    virtual void progressEnd();                       // 13
    virtual KUtils::AColor SampleTexture(int map, const KUtils::Vector& uvw,
                                         const KUtils::Vector& gridPoint);  // 14
    virtual bool hasTexmap(int map);                                        // 15
    virtual bool isOwnObject(void* hostObject);                             // 16
    // Velocity at a grid point, in cells per second.
    virtual KUtils::Vector& getVelocity(KUtils::Vector& out, const KUtils::Vector& p);  // 17
    virtual bool traceSegment(VolumeSegment& segment, Illuminator* il, float time, bool first,
                              KUtils::Color* diffuseOut);                                               // 18
    virtual void shadeSample(VolumeSegment& segment, Illuminator* il, float time, bool probabilistic);  // 19
    virtual bool traceSegmentSimple(VolumeSegment& segment, Illuminator* il, float time, bool first);   // 20
    virtual void* getHostObject(int index);                                                             // 21
    // Drops all per-frame data.
    virtual void releaseVolumeShader();  // 22

    // An unlit segment marched in one call as calls of the core's
    // traceSegment (first, then false) would march it for a caller that
    // multiplies transmittance by max(0, 1 - opacity) of every sample whose
    // opacities sum to at least 1e-6: the run ends after a call that ends
    // the segment, after a sample that leaves max(transmittance) below
    // stop, or when a call finds nothing more (false). Each call adds 1 to
    // the illuminator's sample index. A lit segment is not marched (false).
    struct ShadowRun {
        static const int kCallLimit = 2000000;
        float stop = 0.0f;
        float* transmittance = nullptr;         // three floats, multiplied in place
        float through[3] = {1.0f, 1.0f, 1.0f};  // what this run alone lets through
        int samples = 0;                        // samples that counted
        int steps = 0;                          // calls that returned true
        int calls = 0;
    };
    bool traceShadowRun(VolumeSegment& segment, Illuminator* il, float time, bool first, ShadowRun& run);

    // Preparation (one thread).

    // Sets the grid size (negative components become 0), marks data present,
    // logs the size and makes a new light cache through slot 9. Channel
    // slots that no longer fit the grid are emptied.
    void setGridSize(const int size[3]);
    // Transforms of the two motion-blur ends, their inverses, the mean
    // scales and the motion over the interval.
    void setNodeTransforms(const KUtils::Transform& worldToGrid0, const KUtils::Transform& worldToGrid1,
                           const KUtils::Transform& frame);
    // Inverses and normal matrices of the cutter transforms of the two ends.
    void setGizmoTransform(const KUtils::Transform& gizmo0, const KUtils::Transform& gizmo1);
    // Puts a frame's channel into a slot, holding one registry reference on
    // the frame (none for a null frame). An invalid channel empties the slot.
    // A channel whose size or storage does not match the grid size is
    // refused with an error line and the slot left empty. True when the slot
    // holds the channel afterwards.
    bool attachChannel(CindralFrameData* frame, int slot, const GridChannelProxy<float>& channel);
    // Empties the fifteen slots and drops their frame references.
    void releaseChannels();
    // Drops all per-frame data and resets flags, settings, transforms and
    // remaps.
    void releaseVolumeShaderInternal();
    // Allocates the light cache when the light-cache flag is set (not in
    // isosurface mode). Without a cache, or when the allocation fails, the
    // flag is cleared so that samples are lit directly, and false is
    // returned; a failed allocation also sets the out-of-memory flag.
    bool allocateGridLightCache();
    // Whether samples are lit through the light cache: the flag is set and
    // the cache was allocated for the grid.
    bool usesGridLightCache() const { return (renderFlags & kFlagLightCache) && lightCache && lightCacheReady; }
    // Whether a channel's storage covers the grid exactly.
    bool channelFitsGrid(const GridChannelProxy<float>& channel) const;
    // The dense trilinear slots of the selected slots among 0 to 7
    // (DenseTrilinearSlots::prepare over the slots up to the highest one
    // selected); null where they need the general road. Any thread: the
    // first call for a selection prepares them in the volume, later ones
    // are given the same slots, until a channel slot changes; scratch holds
    // them when every entry is taken.
    const DenseTrilinearSlots* denseTrilinearRoad(uint32_t selected, DenseTrilinearSlots& scratch) const;

    // Queries (any thread).

    // Transforms at a normalised motion-blur time (0 to 1 over the shutter).
    void getWorldToGridAtTime(float time, KUtils::Transform& out) const;
    void getGridToWorldAtTime(float time, KUtils::Transform& out) const;
    // The gizmo inverse at a blending weight (end 0 unless moving).
    void getGizmoInverseAtTime(float weight, KUtils::Transform& out) const;
    KUtils::Vector& getTextureCoords(KUtils::Vector& out, const KUtils::Vector& p, int order);
    void getDisplacement(const KUtils::Vector& p, DisplacementSample& out, float time);
    void applyMotionBlurOffset(KUtils::Vector& p, float time);
    // Trilinear cell weights of p: per axis the fraction and the lower
    // weight, edge flag bits 1, 2, 4 where the upper neighbour lies beyond the
    // grid. Returns the linear index of the lower corner cell.
    long long getCellWeights(const KUtils::Vector& p, float frac[3], KUtils::Vector& lowWeights, int cell[3],
                             int& edgeFlags) const;
    // The motion-blur grid's trilinear value at a grid point; black without
    // the grid or outside the grid box.
    KUtils::Color& sampleMotionBlurVelocity(KUtils::Color& out, const KUtils::Vector& p) const;
    // The interpolation order to use for a requested one (-1: the setting),
    // clamped into 0 to 2.
    int samplerOrder(int order) const;
    long long cellCount() const;

    // Displacement pass (displacement.cpp).

    // Builds the displacement grids of the volume's mode when the
    // displacement map is set and then marks displacement active; without
    // the map both grids are emptied. True when the pass stopped (abort or
    // shortage).
    bool prepareDisplacement(bool noProgress);
    // The grids of the displacement mode from texture map `map`; true when
    // stopped through the progress slot or by a shortage (grids empty).
    bool calcDisplacement(int map, int level, bool noProgress);

    // Isosurface and gradient operations (isosurface.cpp).

    // A ray in grid coordinates; the search narrows [tmin, tmax] and leaves
    // the hit distance in tmax.
    struct GridRay {
        KUtils::Vector origin;
        KUtils::Vector direction;
        KUtils::Vector invDirection;
        int32_t negMask;  // bit a: direction[a] < 0
        float tmin;
        float tmax;
        // Fills the inverse direction and the mask from origin and direction.
        void set(const KUtils::Vector& o, const KUtils::Vector& d, float t0, float t1);
    };
    // Hit kinds of intersectIsosurface.
    enum { kHitLeaving = 1, kHitEntering = 2 };
    // The first crossing of the surface level of the kinds asked for inside
    // the grid box; ray.tmax is then the hit and normal (when given) the unit
    // surface normal. insideAtEntry receives whether the ray starts inside.
    bool intersectIsosurface(GridRay& ray, KUtils::Vector* normal, int hitKinds, float step, int sampler,
                             bool cellSteps, float time, int* insideAtEntry);
    // Refines a crossing between ray.tmin (value fa) and ray.tmax (value fb)
    // into ray.tmax.
    void refineIsosurfaceHit(GridRay& ray, float fa, float fb, KUtils::Vector* normal, int sampler, float time);
    // The gradient of one channel slot (0 to 6) at a grid point.
    KUtils::Vector& getChannelGradient(KUtils::Vector& out, const KUtils::Vector& p,
                                       DisplacementSample* displacement, int slot, float time);
    // Rows 0 to 2: derivatives along x, y and z of a grid of one vector per
    // cell (x fastest); zero when the grid does not cover the grid size.
    void getVectorGridJacobian(const KUtils::Vector& p, const CDLUtils::CdlArray<KUtils::Vector, long long>& grid,
                               Matrix3& out) const;
    // Whether a world point lies in liquid: the frame's channel 1 (or the
    // surface value without a frame) above 0.99.
    bool isPointInside(CindralFrameData* frame, const KUtils::Vector& worldPoint, float time);
    // Bends direction by the surface slot's gradient; true when it changed.
    bool bendRayByHeatHaze(const KUtils::Vector& p, KUtils::Vector& direction, float step, float time);
    // The surface value (slot 3 after its remap) at a grid point.
    float sampleSurfaceValue(const KUtils::Vector& p, int order, float time, bool displace);

    // Grid downsampling (grid_downsampling.cpp).

    enum { kDownsampleColour = 0, kDownsampleOpticalDepth = 2 };
    // Splats every cell's emitted colour (mode 0, three floats per
    // destination cell) or optical depth (mode 2, one float) into the
    // zero-filled dense grid output of destSize cells at cell * (1 / factor),
    // scaled by 1 / cellsPerDestCell. gizmo maps grid cells to the cutter's
    // space (null: derived from the transforms at time 0). False when the run
    // was stopped through callback or could not be run (logged).
    bool downsampleGrid(int mode, float* output, const KUtils::Transform* gizmo, const int destSize[3],
                        const int sourceSize[3], float factor, float cellsPerDestCell, float threshold,
                        float weight, int threads, KUtils::ProgressCallback* callback);
    // What cell (x, y, z) of linear index `index` emits; black without data or
    // where the cutter removes it.
    KUtils::Color cellEmission(long long index, const int cell[3], const KUtils::Transform* gizmo);
    // The cell's natural-log transparency per unit length (0 or below).
    float cellOpticalDepth(long long index, const int cell[3], const KUtils::Transform* gizmo);
    // Whether the cutter removes a cell (gizmo: grid to cutter space).
    bool cellCutAway(const int cell[3], const KUtils::Transform* gizmo);

    // Self-illumination map (self_illum_map.cpp).

    // Builds the map of the fire's light reaching every coarse cell (r
    // simulation cells per map cell, w: factor of the emitted colour). Any
    // earlier map is dropped first. True when stopped through the progress
    // callback (map cleared and not valid); false when it finished, had
    // nothing to do or ran short of memory (logged; no valid map then).
    bool calcSelfIllumMap(float reduction, float weight, int decayMode, int threads);

    // Additional lights from fire (fire_lights.cpp).

    // Point lights from the downsampled fire, brightest first (maxLights 0:
    // all). True when the pass stopped (abort, or a shortage: logged); out
    // then stays as it was, or is empty when it could not be sized. False
    // when it finished (out replaced) or the volume has no data.
    bool calcAdditionalLights(int maxLights, CDLUtils::CdlArray<FireLightProps, int>& out, int threads);

    // Transparency map (transparency_map.cpp).

    enum { kTranspNotBuilt = 0, kTranspBuilt = 1, kTranspNoEmptyCell = 2, kTranspAborted = 3 };
    // Builds the empty-cell map of a big grid rendered with interpolation.
    // 0: not built (the grid does not qualify, or memory is short); 1: built
    // with at least one empty cell; 2: no cell was empty (map discarded);
    // 3: stopped through the progress callback (map discarded).
    int buildTranspMap(int threads);
    // Whether the sample at grid point p may be skipped: the map was built
    // for this grid and sampler and p's cell lies inside and is empty.
    bool transpMapSkips(const KUtils::Vector& p) const;

    // Motion-blur grid (motion_blur_grid.cpp).

    // Builds the motion-blur grid: every cell's path over the shutter
    // splatted, normalised and blurred along x, y and z. True when stopped
    // through the progress callback (grid cleared); false when finished, and
    // also when memory ran out (grid invalid).
    bool calcMotionBlurGrid(int threads);
    // Frees the grid's storage and leaves it invalid with an empty range.
    void clearMotionBlurGrid();

    // Sample shading (any thread).

    // The fade factor in [0, 1] at a grid point; true inside the fade band.
    bool getBorderFade(const KUtils::Vector& gridPoint, float time, float& factor) const;
    // Shades the current sample of a segment: emission, render elements and
    // lighting into the segment's colour.
    void evalSample(VolumeSegment& segment, Illuminator* il, float time, bool probabilistic, float fade,
                    const Sample& s);
    // Lights a diffuse colour at a grid point (through the light cache or
    // directly), adds it to colour and fills the lighting channels.
    void accumulateRenderChannels(bool useLightCache, const KUtils::Vector& gridPoint, Illuminator* il,
                                  VolumeSegment& segment, const KUtils::Color& diffuse, KUtils::Color& colour);

    // Members, in order.
    uint32_t renderFlags;
    uint32_t visibilityMask;
    const KUtils::Color* emissionCurve;    // 8000 entries, not owned
    const float* fireOpacityCurve;         // 8000 entries, not owned
    const KUtils::Color* diffuseGradient;  // 8000 entries, not owned
    const float* opacityCurve;             // 8000 entries, not owned
    VolumeRenderSettings settings;
    KUtils::Box gridBox;  // the grid's region, in cells
    int32_t gridSize[3];
    ICdlGridLightCache* lightCache;         // owned
    CDLUtils::CdlLockedBitArray transpMap;  // set bit: empty cell
    GridChannelProxy<KUtils::Color> motionBlurVelocity;
    GridChannelProxy<KUtils::Color> selfIllumMap;
    int32_t selfIllumSize[3];
    float selfIllumReduction;  // simulation cells per map cell
    CDLUtils::CdlArray<KUtils::Vector, long long> displacementSource;
    CDLUtils::CdlArray<KUtils::Vector, long long> displacementNormals;
    GridChannelProxy<float> displacementWork[4];
    CDLUtils::CdlKDTree* gizmoTree;  // cutter mesh in gizmo space, not owned
    KUtils::Transform gizmoInverse[2];
    Matrix3 gizmoNormal[2];
    KUtils::Color elementColor;
    int32_t elementIndex;
    // The renderer integration's own pointers.
    void* hostObject;
    void* material;
    void* rendererData;
    KUtils::Transform worldToGrid[2];
    KUtils::Transform gridToWorld[2];
    KUtils::Transform frameTransform;
    KUtils::Vector motionTranslation;
    Matrix3 motionRotation;
    float meanScale[2];  // cells per world unit
    GridChannelProxy<float> channels[kChannelSlots];
    CindralFrameData* channelFrames[kChannelSlots];
    ChannelRemap remaps[kRemaps];
    bool outOfMemory;
    uint32_t giFlags;
    bool motionBlurInterface;
    bool lightCacheReady;  // lightCache allocated by allocateGridLightCache
    // The grid size and sampler transpMap was built for.
    int32_t transpMapSize[3] = {0, 0, 0};
    int32_t transpMapSampler = 0;
    // The class whose objects keep the core's sampleChannels and getOpacity
    // slots: for them the sample step samples and takes the opacity inline
    // when no texture, displacement or motion takes part. A derived class
    // that keeps both slots names itself here in its constructor; objects of
    // any other class are sampled through the slots.
    const std::type_info* inlineSamplingType = &typeid(VolumeShader);

private:
    // Drops slot's frame reference and grid.
    void emptySlot(int slot);
    // Forgets the prepared dense roads (a channel slot changed).
    void dropDenseRoads();

    // The dense roads prepared while rendering: an entry is claimed (1),
    // written, then published (2) for every thread; 0 is free.
    struct DenseRoad {
        std::atomic<int> state{0};
        uint32_t selected = 0;
        bool ready = false;
        DenseTrilinearSlots slots;
    };
    static const int kDenseRoads = 4;
    mutable DenseRoad denseRoads[kDenseRoads];
    // Whether the sample step may sample and take the opacity inline.
    bool samplesInline() const;
    // sampleChannels and getOpacity as the core's slots give them, for a
    // volume that samplesInline (texture coordinates are left 0); the cells
    // of the point ahead are asked for on the way.
    void sampleInline(const KUtils::Vector& p, const KUtils::Vector& ahead, Sample& out, uint32_t mask,
                      int order) const;
    float opacityInline(const Sample& s, float step) const;
    template <bool kRun>
    bool traceSteps(VolumeSegment& s, Illuminator* il, float time, bool first, KUtils::Color* diffuseOut,
                    ShadowRun* run);
};

// The per-voxel light cache of a volume, owned by the volume.
class VolumeShader::ICdlGridLightCache {
public:
    virtual ~ICdlGridLightCache() {}  // 0
    // Every voxel back to missing.
    virtual void reset() = 0;  // 1
    // Storage for size[0] * size[1] * size[2] voxels, all missing; false
    // when memory is short.
    virtual bool allocateGridLightCache(VolumeShader* volume, const int size[3]) = 0;  // 2
    // The light per unit diffuse colour at a grid point.
    virtual KUtils::Color& getLight(KUtils::Color& out, VolumeShader* volume, const KUtils::Vector& gridPoint,
                                    Illuminator* illuminator) = 0;  // 3
};
