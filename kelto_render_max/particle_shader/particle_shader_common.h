// The renderer-independent particle shader: one particle-shader node's
// particles of one frame as spheres (modes 0-2), points (mode 3) or a fog
// grid (mode 4), with the trees, the count multiplication, the bubble-size
// optimisation and the fog splat.
//
// The object is also the parallel job of the intake: the host's job body
// calls addParticles for its share of a particle group. Per frame the host
// empties the records (clearFrameData), takes every group in, multiplies the
// count, splats the fog or optimises the bubbles, and builds the tree; the
// data is then read-only while rendering, except for the light caches.
#pragma once

#include "kelto_render_max/cache/cache_records.h"
#include "kelto_render_max/particle_shader/glass_mesh.h"
#include "kelto_render_max/particle_shader/particle_records.h"
#include "kelto_render_max/particle_shader/particle_shading.h"
#include "kelto_render_max/particle_shader/particle_trees.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/volume_shader/volume_ray.h"
#include "kelto_render_max/volume_shader/volume_shader.h"
#include "tools/mainplugin/particle_group_source.h"

#include <climits>
#include <cstdint>

namespace KUtils {
class ProgressCallback;
}

// How the host reads a particle shader's result.
class IEmberonParticleRendData {
public:
    virtual ~IEmberonParticleRendData() {}                                          // 0
    virtual int getParticleCount() = 0;                                             // 1
    virtual bool hasChannel(const char* name) = 0;                                  // 2
    // Copies "positions" (3 floats a record), "radii" (1) or "velocities" (3)
    // into buffer, which holds capacity floats.
    virtual bool getChannel(const char* name, float* buffer, long long capacity) = 0;  // 3
};

class ParticleShaderCommon : public CDLUtils::CdlParallel {
public:
    // shaderFlags bits.
    enum : int32_t {
        kDropInsideLiquid = 0x1,
        kDropOutsideLiquid = 0x2,
        kKeepAboveSizeLimit = 0x4,
        kKeepAtMostSizeLimit = 0x8,
        kHostMotionBlur = 0x10,
        kReflectionMap = 0x20,
        kEnvironmentMap = 0x40,
        kColourMap = 0x80,
    };
    // Run parameters of the intake.
    enum { kIntakeRecords = 0, kIntakeStaging = 1, kIntakeFromStaging = 2 };


    // What the intake of one particle group is told, beside the job, the
    // volume settings, the time and the source.
    struct IntakeArgs {
        bool displace = false;
        float verticalOffset = 0.0f;                                    // "vertoffs"
        mainplugin::ParticleDisplacementSource* displacement = nullptr;  // with displace
        float defaultSize = 1.0f;                                       // when sizes are ignored
        // Job items to particle indices (empty: the item is the index).
        const int* indexMap = nullptr;
        int indexMapCount = 0;
        KUtils::Vector offset;  // subtracted from every position
        bool extraChannel = false;
        int offsetAxis = 2;  // receives the vertical offset
        float ageScale = 1.0f;
        float sizeLimit = 0.0f;       // "szlimit"
        bool sizeByAgeOn = false;     // "szmul_pa"
        float sizeMultiplier = 1.0f;  // "szmul"
        float sizeAdd = 0.0f;         // "szadd"
        float countMultiplier = 1.0f;  // "cntmul"
        float radiusVariation = 0.0f;  // "pvar"
        float sizeVariation = 0.0f;    // "szvar"
        float sizeDistribution = 1.0f;  // "szdist"
        bool ignoreSize = false;
        float motionStep = 1.0f;  // "mbstep"
        int motionLimit = 1;      // "mblimit"
    };

    // The per-render-thread state of the renderer-side shader: the thread's
    // last deferred step, its first-step flag and its time.
    struct ThreadSlot {
        VolumeSegment ray;
        uint8_t first;
        float time;
    };

    explicit ParticleShaderCommon(VolumeShader* volume);
    ~ParticleShaderCommon() override;

    // The intake body for one job: particles [start, end) of source, by the
    // job's run parameter (kIntake*).
    void addParticles(CDLUtils::Job* job, VolumeRenderSettings& volumeSettings, TimeValue time,
                      mainplugin::ParticleGroupSource* source, const IntakeArgs& args);
    // One point, or n points of size / sqrt(n) spread along its path over the
    // shutter. seed drives the spread. Appends to points (and velocity times
    // the velocity multiplier to velocities when wanted); answers how many
    // points were appended, -1 when an array could not grow.
    int splitPointAlongMotion(const VolumeRenderSettings& vs, int motionLimit, float motionStep,
                              const KUtils::Vector& position, const KUtils::Vector& velocity, uint32_t& seed,
                              float size, CDLUtils::CdlArray<PointPRT>& out, bool velocitiesWanted,
                              CDLUtils::CdlArray<KUtils::Vector>& outVelocities);

    // The result (IEmberonParticleRendData forwards here).
    int getParticleCount();
    bool hasChannel(const char* name);
    // False for an unknown name, a channel the mode does not have, or a
    // buffer of fewer than the channel's floats.
    bool getChannel(const char* name, float* buffer, long long capacity);

    // Frees the records, the light cache, the staging arrays and the trees
    // and resets the bounds (the first step of every frame).
    void clearFrameData();
    void freeStaging();
    void freeLightCache();

    // One slot per render thread (before rendering, on one thread); false,
    // slots as before, on shortage. 0 frees them.
    bool resizeThreadSlots(int n);
    // The slot of a render thread, null outside the slots.
    ThreadSlot* threadSlot(int index) { return index >= 0 && index < threadSlotCount ? &threadSlots[index] : nullptr; }

    // The tree of the mode (particle_trees.cpp); sets abortFlag on shortage.
    void buildParticleTree(VolumeShader* volume);

    // Adds children around every staged particle (count_multiplication.cpp).
    // Answers the new staged count, 0 when it failed (abortFlag set).
    long long multiplyCount(float multiplier, CDLUtils::CdlArray<KUtils::Vector, long long>& positions,
                            CDLUtils::CdlArray<KUtils::Vector, long long>& velocities,
                            CDLUtils::CdlArray<float, long long>& sizes,
                            CDLUtils::CdlArray<float, long long>& values,
                            CDLUtils::CdlArray<long long, long long>& ids, KUtils::ProgressCallback* callback);
    void multCountMT(CDLUtils::Job* job);

    // Removes enclosed bubbles and shrinks crowded ones
    // (bubble_optimisation.cpp); sets abortFlag on shortage.
    void optimizeSizes(KUtils::ProgressCallback* callback);

    // The fog grid (fog_grid.cpp). False when the voxel size or the bounds
    // cannot make a grid (logged); the volume part is then left as it was.
    bool setupFogGrid(VolumeShader* volume, const char* name, float bounds[6], float voxelSize, float renderStep);
    // False when the grid could not be had (logged).
    bool buildFog(VolumeShader* volume, const char* name, float voxelSize, float multiplier,
                  const CDLUtils::CdlArray<KUtils::Vector, long long>& positions,
                  const CDLUtils::CdlArray<KUtils::Vector, long long>& velocities,
                  const CDLUtils::CdlArray<float, long long>& sizes, KUtils::ProgressCallback* callback,
                  bool buildTransparencyMap, int transparencyArgument);


    // Shading helpers (particle_shading.cpp), called by every render thread
    // at once while the records and trees are read-only.
    typedef CDLUtils::CdlArray<VolumeShader::LightSample, int> LightSampleList;

    // The centre moved by the record's velocity times time (frames).
    KUtils::Vector sphereCentreAt(int index, float time) const;
    // The sphere of the strongest field at a point (centres at time, in
    // frames), -1 when the point lies in none.
    int findDominantSphere(const KUtils::Vector& point, float time);
    // The next sphere surface along the ray (modes 0-2): 1 found (point,
    // unit normal, pair and the ray's near t set), 0 none.
    int findSphereSurface(ParticleRayRecord& ray, KUtils::Vector& point, KUtils::Vector& normal,
                          ParticleHitPair& pair, float time, bool motion, float shutterLength, float shutterCentre);
    // One sphere step of a ray; true when no surface is left (the record is
    // then cleared and finished).
    // time: 0 to 1 over the shutter (the record's drawn time under the
    // host's motion blur).
    bool traceSphereHit(const VolumeRenderSettings& vs, ParticleRayRecord& ray, VolumeShader::Illuminator* il,
                        float time, float* timeSlot, bool first, bool storeTime, ParticleHitPair& pair, KUtils::Vector& point,
                        KUtils::Vector& normal);
    // The blend weights of a pair (the smaller sphere dominates).
    void pairWeights(ParticleHitPair& pair) const;
    static void calcFresnel(ParticleRayRecord& ray, float cosine, float n, bool switchValue, bool& outSwitch,
                            float& reflectance, float& refractedCos, float& refractedSinSq);
    // The reflected part of a sphere hit with highlights and the background
    // fall-back; writes the record's colour and the path weight.
    void traceReflection(VolumeShader* volume, ParticleRayRecord& ray, VolumeShader::Illuminator* il,
                         const KUtils::Vector& direction, float dn, const KUtils::Vector& point,
                         const KUtils::Vector& normal, bool stop, int depth, bool leaveLiquid, bool refract,
                         bool fallBackColour, const KUtils::Color& background, bool highlight,
                         const LightSampleList& samples, float reflectance, float refractedCos,
                         float refractedSinSq, float& pathWeight);
    // True when the hit is to be skipped (the medium says so, or the liquid
    // culls it).
    bool shadeLiquidHit(VolumeShader::Illuminator* il, ParticleRayRecord& ray, const ParticleHitPair& pair,
                        const KUtils::Vector& point, float time, bool first, float& n, bool& interfaceSwitch,
                        int& kind, int& bounce, float& factor);
    bool cullByLiquid(ParticleRayRecord& ray, const ParticleHitPair& pair, const KUtils::Vector& point,
                      const KUtils::Vector& displacement, float time, int partner, float& n, bool& interfaceSwitch);
    // Lights sphere k (through its record's cache when asked) and adds
    // weight times the light to accumulator.
    void shadeSphereHit(VolumeShader::Illuminator* il, int index, bool cache, float opacity, float weight,
                        bool multiply, float multiplier, const float diffuse[4], bool collect,
                        LightSampleList* samples, KUtils::Color& accumulator);
    // The point footprint offset + slope * t of a ray.
    void pointSampleDistance(const ParticleRayRecord& ray, const ParticleCameraData& camera, float& offset,
                             float& slope) const;
    // The light of the points a walk met, cached for its nearest uncached
    // point.
    void lightPoint(VolumeShader::Illuminator* il, const PointTC& walk, float opacity, KUtils::Color& out);
    LCpoint* lightCacheEntry(int index) { return lightCache.entry(index); }

    // Fields, in order.
    uint32_t statSteps[2];
    uint32_t statCollected[2];
    uint32_t statCycles[2];
    GridChannelProxy<float> fogGrid;
    CDLUtils::CdlArray<LCprt> lightCacheIndex;
    PointLightCache lightCache;
    PointTree pointTree;
    SphereTree sphereTree;
    int32_t mode;
    int32_t shaderFlags;
    float fogVoxelSize;
    float minWeight;
    int32_t bounces;
    float refractionIndex;
    float pointAlpha;
    float pointSize;
    float pointShadowStrength;
    float pointSizeExtra;
    bool depthAlongView;
    float highlightWidth;
    float highlightMult;
    CDLUtils::CdlArray<PointPRT> points;
    CDLUtils::CdlArray<float> pointValues;
    PRTArray spheres;
    CDLUtils::CdlArray<KUtils::Vector> recordVelocities;
    CDLUtils::CdlArray<KUtils::Vector> negDisplacements;
    CDLUtils::CdlArray<KUtils::Vector, long long> stagePositions;
    CDLUtils::CdlArray<KUtils::Vector, long long> stageVelocities;
    CDLUtils::CdlArray<float, long long> stageSizes;
    CDLUtils::CdlArray<float, long long> stageValues;
    CDLUtils::CdlArray<long long, long long> stageIds;
    CDLUtils::CdlArray<float> sizeByAge;
    float particleBounds[6];
    VolumeShader* liquidShader;
    CindralFrameData* liquidData;
    IParticleGlassMesh* glassTree;
    KUtils::Transform glassTransforms[2];
    uint8_t multiplyInSphere;
    int32_t multiplyNeighbours;
    // The volume part of the same shader.
    VolumeShader* volumePart;
    // The most records a frame holds; more are refused as a shortage.
    int recordLimit;
    // Threads of the core's own jobs (multiplication, optimisation); -1 the
    // default count.
    int jobThreadCount;
    // Sized from the renderer's thread count (resizeThreadSlots).
    ThreadSlot* threadSlots;
    int32_t threadSlotCount;

private:
    void resetBounds();
    // The records of one intake thread, appended in thread order.
    struct IntakeLocal;
    bool gatherRecords(IntakeLocal& local);
    bool gatherStaging(IntakeLocal& local);
    void freeRecords();
};
