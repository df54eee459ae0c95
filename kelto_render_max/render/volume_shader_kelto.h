// The volume shader on the renderer's side: the white phase function the
// lights are evaluated against (on the stack, and pooled per render thread
// for the renderer's BSDF requests), the shade data an illuminator carries,
// and the illuminator that answers the core's lighting calls through the
// renderer's shading context of the ray being shaded.
#pragma once

#include "kelto_render_max/volume_shader/illuminator.h"
#include "kelto_render_max/volume_shader/volume_ray.h"
#include "platform/kelto/kelto_renderer.h"

#include <cstdint>
#include <cstring>
#include <vector>

// The volume as a renderer primitive: a box primitive whose hits are shaded
// by the volume shader core, its geometry generator, its shade instance and
// the per-thread ray records kept between intersection and shading.
class VolumeShaderKelto : public KUtils::DynamicPrimitive<KUtils::StaticBox>,
                          public KUtils::Shadeable,
                          public VolumeShader,
                          public KUtils::BSDFInterface {
public:
    class MyWhiteBRDF;
    class MyWhiteBRDF2;
    class VolumeShadeData;
    class IlluminatorKelto;
    class BRDFPool;

    // Renderer interface ids.
    static const int64_t kElementListInterface = 2005131001;
    static const int kVolumetricInterface = 2004287520;
    static const int64_t kGlobalVolumesInterface = 2008120801;

    VolumeShaderKelto();
    ~VolumeShaderKelto() override;

    // Prepares a spawned context for shading in this volume (the primitive
    // overrides it; the base does nothing).
    virtual void setupShadingContext(KUtils::KeltoContext* ctx);

    // The BSDF of a hit: a pooled phase function of the context's thread;
    // null (logged) when the thread has no pool or the pool is exhausted.
    KUtils::BSDFSampler* newBSDF(KUtils::KeltoContext* ctx) override;
    void deleteBSDF(KUtils::KeltoContext* ctx, KUtils::BSDFSampler* sampler) override;
    // The BSDF interface's owner: the shadeable part.
    PluginBase* getPlugin() override { return static_cast<KUtils::Shadeable*>(this); }
    // One pool per render thread; false (pools as before) on shortage.
    bool resizeThreadPools(int threadCount);
    void freeThreadPools();
    int threadPoolCount() const { return int(pools.size()); }
    BRDFPool* threadPool(int index) const;

    // The primitive, shade instance and shade data of the volume's hits
    // (set by the primitive side).
    KUtils::GenericPrimitive* primitive;
    KUtils::KeltoShadeInstance* shadeInstance;
    KUtils::KeltoShadeData* shadeData;

    class CdlGridLightCacheKelto;

    static const int kTypeTag = 0x4F5A2931;
    static const int kRayLevels = 64;

    // A 3x4 transform: three linear columns, then the translation.
    typedef KUtils::Transform Tm;

    // The isosurface state of one ray: the grid-space ray, where the last
    // search began and what lay there, the surface hit it found and what
    // lies beyond it. A ray that comes back before its hit searches again
    // from the start; one that comes back beyond it (it went through the
    // surface) goes on from the hit.
    struct IsoState {
        bool valid = false;
        bool cutterHit = false;  // the hit lies on the cutter mesh
        bool startLiquid = false, startCutter = false;
        bool afterLiquid = false, afterCutter = false;
        int32_t side = 3;  // 1 inside, 2 outside, 3 not known (of the start)
        int32_t cutterIndex = -1;  // the cutter triangle of a cutter hit
        float start = 0.0f;
        float hitDist = 0.0f;
        float step = 0.0f;  // march step along the ray, in ray units
        VolumeShader::GridRay ray;
        KUtils::Vector normal;        // grid-space unit normal of a surface hit, pointing out of the liquid
        KUtils::Vector cutterNormal;  // cutter-space normal of a cutter hit, pointing out of the solid
    };

    // The march state kept for one ray between intersection and shading,
    // and one per-ray record (tag 0: empty); both are defined below.
    struct RayData;
    struct RayRecord;

    // What a new ray's set-up works out from its direction alone: the grid
    // direction, its clamped inverse and sign mask, and the segment's speeds.
    // The shadow rays of one light share their direction, so the last one is
    // kept; it holds while the transform, the world direction and the axis
    // step scale are the same bits.
    struct DirectionCache {
        bool valid = false;
        // The key: the transform, then the world direction and the axis step
        // scale side by side.
        Tm worldToGrid;
        KUtils::Vector worldDirection;
        KUtils::Vector axisStepScale;
        KUtils::Vector direction;
        KUtils::Vector invDirection;
        int32_t negMask = 0;
        float gridSpeed = 0.0f;
        float invGridSpeed = 0.0f;
        float axisSpeed = 1.0f;
    };

    // The records of one render thread at one ray level.
    struct RayPool {
        int32_t count = 0;
        RayRecord* records = nullptr;
        DirectionCache direction;
    };

    struct RayLevel {
        RayPool** pools = nullptr;  // one per render thread, made on first store
        int32_t poolCount = 0;
    };

    class KRGeomGenerator final : public KUtils::DynamicPrimitive<KUtils::StaticBox> {
    public:
        explicit KRGeomGenerator(VolumeShaderKelto* o) : owner(o) {}
        int getFlags() override { return 1; }
        void setIntersectionData(KUtils::RSRay& ray, KUtils::HitRecord& hit) override;
        KUtils::Shadeable* getShadeable() override;
        KUtils::KeltoShadeInstance* getShadeInstance() override;
        KUtils::KeltoShadeData* getShadeData() override;
        void* getFourthObject() override { return nullptr; }
        void* getInstanceObject() override { return instanceObject; }
        int intersect(KUtils::RSRay&) override { return 0; }
        int getTypeTag() override { return 0; }
        void getBBox(KUtils::StaticBox& box) override;
        bool canSplit() override { return true; }
        int splitBBox(int axis, float value, KUtils::StaticBox& left, KUtils::StaticBox& right) override;
        int addToRayServer(KUtils::RayServer* server, int index) override;
        int removeFromRayServer(KUtils::RayServer* server, int index) override;

        VolumeShaderKelto* owner;
        int32_t registrationId = -1;
        void* instanceObject = nullptr;
    };

    class ShadeInst : public KUtils::KeltoShadeInstance,
                      public KUtils::DefaultKeltoShadeInstance,
                      public KUtils::ObjectShadeInstance,
                      public KUtils::ReferencedSurface {
    public:
        explicit ShadeInst(VolumeShaderKelto* o);
        void setTransforms(const Tm& first, const Tm& second);

        // Plug-in object: the three interface parts by id.
        PluginInterface* getInterface(int id) override;
        // Interface parts: their owner is the shade instance.
        PluginBase* getPlugin() override { return static_cast<KUtils::KeltoShadeInstance*>(this); }

        // Default shade instance: the context's vectors, unchanged.
        KUtils::Vector getContextPoint(const KUtils::KeltoContext& ctx) override;
        KUtils::Vector getContextNormal(const KUtils::KeltoContext& ctx) override;
        KUtils::Vector getContextVectorA(const KUtils::KeltoContext& ctx) override;
        KUtils::Vector getContextVectorB(const KUtils::KeltoContext& ctx) override;
        // Object shade instance: node and unit-cube spaces.
        KUtils::Vector getObjectPoint(const KUtils::KeltoContext& ctx) override;
        KUtils::Vector worldToObjectVector(const KUtils::KeltoContext& ctx, const KUtils::Vector& v) override;
        KUtils::Vector worldToObjectPoint(const KUtils::KeltoContext& ctx, const KUtils::Vector& p) override;
        KUtils::Vector objectToWorldVector(const KUtils::KeltoContext& ctx, const KUtils::Vector& v) override;
        KUtils::Vector objectToWorldPoint(const KUtils::KeltoContext& ctx, const KUtils::Vector& p) override;
        // World velocity at the hit: the stored one of the ray's record, or
        // the volume's velocity field plus the node's motion.
        KUtils::Vector getVelocity(const KUtils::KeltoContext& ctx) override;
        KUtils::Vector getWorldPoint(const KUtils::KeltoContext& ctx) override;
        // Referenced surface: the hit point pulled back along the normal by
        // the surface bias (in grid cells).
        KUtils::Vector getReferencePoint(const KUtils::KeltoContext& ctx) override;

        Tm nodeTM, nodeTMInverse;
        Tm secondTM, secondTMInverse;
        Tm unitToWorld0, worldToUnit0;
        Tm unitToWorld1, worldToUnit1;
        VolumeShaderKelto* const owner;
    };

    VolumeShaderKelto(const VolumeShaderKelto&) = delete;
    VolumeShaderKelto& operator=(const VolumeShaderKelto&) = delete;

    // Primitive.
    int intersect(KUtils::RSRay& ray) override;
    // The generator's hit record (taken straight from it when it is this
    // volume's own).
    void setIntersectionData(KUtils::RSRay& ray, KUtils::HitRecord& hit) override;
    // The ray's march through the medium: a new ray enters, a recorded one
    // takes its next step (or shows its kept sample again); 2 for a hit.
    int intersectVolume(KUtils::RSRay& ray, KUtils::KeltoContext& ctx);
    // intersectVolume's two roads: a ray new to the volume (its span, record
    // and first step), and a recorded one.
    int enterVolume(KUtils::RSRay& ray, KUtils::KeltoContext& ctx);
    int continueVolume(KUtils::RSRay& ray, KUtils::KeltoContext& ctx, RayData& record);
    int takeSample(KUtils::RSRay& ray, const RayData& record);
    // The direction set-up of a new ray: the cache, made anew when it does
    // not hold.
    const DirectionCache& gridDirection(DirectionCache& cache, const Tm& worldToGrid,
                                        const KUtils::Vector& worldDirection);
    void makeGridDirection(DirectionCache& cache, const Tm& worldToGrid, const KUtils::Vector key[2]);
    // getWorldToGridAtTime and getGridToWorldAtTime without the copy: the
    // transform itself where no blend is needed, else made in scratch.
    const Tm& worldToGridAt(float time, Tm& scratch) const {
        if ((renderFlags & kFlagIdentityTransforms) || settings.moving) {
            getWorldToGridAtTime(time, scratch);
            return scratch;
        }
        return worldToGrid[0];
    }
    const Tm& gridToWorldAt(float time, Tm& scratch) const {
        if ((renderFlags & kFlagIdentityTransforms) || settings.moving) {
            getGridToWorldAtTime(time, scratch);
            return scratch;
        }
        return gridToWorld[0];
    }
    // The record pool of the context's thread at its level, made when
    // missing; null when the context's ray cannot be recorded (indices out
    // of range, no tag, memory short).
    inline RayPool* rayPoolOf(const KUtils::KeltoContext& ctx);
    // Steps the record's march until a sample counts (true) or the segment
    // ends (false); first for the segment's first step.
    bool stepMarch(RayData& record, KUtils::KeltoContext& ctx, bool first);
    void marchShadowRest(RayData& record, KUtils::KeltoContext& ctx);
    int getTypeTag() override { return kTypeTag; }
    void getBBox(KUtils::StaticBox& box) override;
    bool canSplit() override { return true; }
    int splitBBox(int axis, float value, KUtils::StaticBox& left, KUtils::StaticBox& right) override;
    int addToRayServer(KUtils::RayServer*, int) override { return 0; }
    int removeFromRayServer(KUtils::RayServer*, int) override { return 0; }
    virtual void shadeSurface(KUtils::KeltoContext* ctx) { (void)ctx; }           // 21
    virtual bool acceptShade(KUtils::KeltoContext* ctx) { (void)ctx; return true; }  // 22
    virtual void prepareShadeContext(KUtils::KeltoContext* ctx) { (void)ctx; }    // 23

    // Shadeable.
    // The BSDF interface while the diffuse colour is on, else the list's.
    PluginInterface* getInterface(int id) override;
    void shade(KUtils::KeltoContext* ctx) override;
    const char* getShadeableName() override { return "EmberonGeom"; }

    // Core.
    ICdlGridLightCache* createGridLightCache() override;
    void releaseVolumeShader() override;

    // The world box over the grid at shutter time 0, and time 1 with motion blur.
    void calcBBox(bool motionBlur);

    // Isosurface rendering (volume_isosurface_kelto.cpp): the first surface
    // crossing of the renderer ray beyond its near distance, limited by the
    // cutter mesh when one is set; 1 for a hit (ray and record updated), 0
    // none.
    int intersectIsosurfaceRay(KUtils::RSRay& ray);
    // The world normal of a hit of this primitive: the surface normal of an
    // isosurface hit, else minus the ray direction; unit length, (1, 0, 0)
    // for a degenerate one.
    KUtils::Vector hitNormal(const KUtils::RSRay& ray) const;
    // hitNormal's answer when it is the medium normal the ray's record keeps
    // for its direction (no normal element, no isosurface); null otherwise.
    inline const KUtils::Vector* keptMediumNormal(const KUtils::RSRay& ray) const;
    // This volume as the renderer's hit and current object.
    void* volumeObject() { return static_cast<void*>(static_cast<VolumeShader*>(this)); }
    // The velocity a march stored in a record, when it stored one.
    static bool storedVelocity(const RayData& data, KUtils::Vector& out);

    // The record of the ray a context traces at its level, thread and record
    // index; null when the indices are out of range, nothing is stored there
    // or the record belongs to another ray (tags differ, or either is 0).
    // (Inline: the primitive looks its record up in intersect, hit set-up
    // and shade of every hit.)
    inline const RayData* findRayRecord(const KUtils::KeltoContext& ctx) const;
    RayData* findRayRecord(const KUtils::KeltoContext& ctx) {
        return const_cast<RayData*>(static_cast<const VolumeShaderKelto*>(this)->findRayRecord(ctx));
    }
    // The slot of the context's ray, made this ray's (its old content kept
    // for the caller to overwrite); null as storeRayRecord fails.
    RayData* claimRayRecord(const KUtils::KeltoContext& ctx);
    // The same in the context's pool (rayPoolOf's answer).
    inline RayData* claimRayRecord(RayPool* pool, const KUtils::KeltoContext& ctx);
    // Empties the context's slot when it holds this ray's record.
    void dropRayRecord(const KUtils::KeltoContext& ctx);
    // Stores data for the context's ray; false when the indices are out of
    // range, the ray has no tag or memory is short.
    bool storeRayRecord(const KUtils::KeltoContext& ctx, const RayData& data);
    bool loadRayRecord(const KUtils::KeltoContext& ctx, RayData& out) const;
    void freeRayLevel(int level);
    // Sizes every ray level for n render threads (before rendering, on one
    // thread); records already kept are dropped.
    bool setThreadCount(int n);
    int threadCount() const { return threadCount_; }

    // The grid-box slab test of a grid-space ray over [tnear, tfar]: the
    // entry t0 and exit t1; false when the ray misses (t0 > t1 x 1.000001).
    static bool gridBoxSpan(const VolumeShader::GridRay& ray, const int size[3], float tnear, float tfar, float& t0,
                            float& t1);
    // The same over a box of grid space.
    static bool gridBoxSpan(const VolumeShader::GridRay& ray, const KUtils::Box& box, float tnear, float tfar,
                            float& t0, float& t1);
    // Whether rays of the context's kind see this volume: shadow, camera,
    // reflection, refraction and GI visibility by the GI flags, and the
    // enclosing-volume probe (by its ray-flag bit) for volumes without an
    // isosurface.
    bool visibleTo(const KUtils::KeltoContext& ctx) const;
    // The shade result of a march's colour and opacity with gamma exponent g:
    // alpha = opacity, transparencies 1 - opacity, colour (colour /
    // opacity)^g x opacity per channel (0 where a channel is 0).
    static void composeResult(KUtils::ShadeResult& out, const KUtils::Color& colour, const KUtils::Color& opacity,
                              float g);

    // The inverse of a 3x3 linear part, determinant in double; a zero
    // determinant gives zeros and false.
    static bool invert3x3(const KUtils::Vector in[3], KUtils::Vector out[3]);
    // The inverse of a whole transform (zero for a singular linear part).
    static bool invertTransform(const Tm& in, Tm& out);
    // A surface gradient in grid space to a world normal: the inverse
    // transpose of the grid-to-world linear part, i.e. gridToWorld^-T g.
    static KUtils::Vector gradientToWorld(const Tm& worldToGrid, const KUtils::Vector& g);

    KRGeomGenerator geomGenerator;
    ShadeInst shadeInst;
    KUtils::KeltoRenderer* currentRenderer = nullptr;
    RayLevel rayLevels[kRayLevels];
    float bbox[6];
    float gammaExponent = 1.0f;  // 1 / gamma of the render

private:
    // The slow roads of rayPoolOf and claimRayRecord: a pool made, a pool
    // grown to hold the context's record index.
    RayPool* makeRayPool(const KUtils::KeltoContext& ctx);
    RayData* growRayPool(RayPool* pool, const KUtils::KeltoContext& ctx);
    // The render thread of a context (its thread data's index, 0 without).
    static int threadOf(const KUtils::KeltoContext& ctx) {
        const KUtils::KeltoThreadData* td = ctx.getThreadData();
        return td ? td->getThreadIndex() : 0;
    }

    std::vector<BRDFPool*> pools;
    int threadCount_ = 0;
};

// White isotropic phase function: s x light x phase colour, s the scatter
// factor with or without GI.
class VolumeShaderKelto::MyWhiteBRDF : public KUtils::BRDFSampler, public KUtils::BSDFSampler {
public:
    // Inline: one is made per light query.
    MyWhiteBRDF()
        : phase{0, 0, 0, 0},
          shadow{0, 0, 0, 0},
          committed{0, 0, 0, 0},
          samples(nullptr),
          hostPointer(nullptr),
          accumulateShadow(false),
          scatterGI(0.25f),
          scatterNoGI(0.25f) {}
    ~MyWhiteBRDF() override {}

    KUtils::AColor getDiffuseColor(KUtils::AColor& c) override;
    KUtils::AColor getDiffuseColor2(KUtils::AColor& c) override;
    KUtils::AColor eval(KUtils::KeltoContext* ctx, const KUtils::Vector& dir, KUtils::AColor& lightColor,
                        KUtils::AColor& unshadowedLight, float probability, int flags) override;
    void scaleShadow(float x) override;
    void commitShadow(int flag) override;
    int getType() override { return 10; }
    KUtils::AColor getTransparencyProbability(KUtils::KeltoContext* ctx) override;
    KUtils::AColor traceKind(KUtils::KeltoContext* ctx, int kind) override;
    int sampleDirection(KUtils::KeltoContext* ctx, KUtils::KeltoContext* spawned, float u) override;
    int getCounts(int& a, int& b) override;

    KUtils::BRDFSampler* getBRDF() override { return this; }
    KUtils::AColor getBSDFTransparency(KUtils::KeltoContext* ctx) override;
    void* getHostPointer() override { return nullptr; }

    float phase[4];
    float shadow[4];     // this light's scatter x (unshadowed - shadowed)
    float committed[4];  // sum over the committed lights
    VolumeShader::Illuminator::LightSampleList* samples;
    void* hostPointer;
    bool accumulateShadow;
    float scatterGI;
    float scatterNoGI;
};

// The pooled form the renderer's BSDF requests get.
class VolumeShaderKelto::MyWhiteBRDF2 : public MyWhiteBRDF {
public:
    void traceForward(KUtils::KeltoContext* ctx, int flags) override;
    KUtils::AColor getTransparencyProbability(KUtils::KeltoContext* ctx) override;
    KUtils::AColor getEmission(KUtils::KeltoContext* ctx) override;
    void* getHostPointer() override { return hostPointer; }
};

// Per render thread: blocks of pooled phase functions and a free list.
class VolumeShaderKelto::BRDFPool {
public:
    typedef KUtils::PoolElement<MyWhiteBRDF2> Element;
    explicit BRDFPool(int blockSize = 64);
    ~BRDFPool();
    BRDFPool(const BRDFPool&) = delete;
    BRDFPool& operator=(const BRDFPool&) = delete;

    // n free elements from a block with room (a new block when none has
    // any); throws KUtils::ExceptionMsg when memory is short.
    Element* take(int n);
    Element* freeList;
    int inUse;
    int64_t memory;  // bytes of the blocks

private:
    struct Block {
        Block* next;
        Element* elements;
        int count;
        int used;
    };
    Block* current;
    Block* partial;  // partly used blocks
    Block* full;
    int blockSize;
};

// The shade data of an illuminator: the default shade data and the light
// list of the renderer's extension queries.
class VolumeShaderKelto::VolumeShadeData : public KUtils::ShadeDataBase, public KUtils::LightListInterface {
public:
    VolumeShadeData();
    ~VolumeShadeData() override;

    PluginInterface* getInterface(int id) override;
    PluginBase* getPlugin() override { return static_cast<KUtils::KeltoShadeData*>(this); }
    int getKind() override { return 7; }
    int getIndex() override { return lightListIndex; }
    void* getLightList() override { return lightListSecond; }

    PluginBase* lightList;
    int lightListIndex;
    void* lightListSecond;
};

// The core's lighting interface over the renderer's lights, one per shaded
// ray, on the stack of its render thread.
class VolumeShaderKelto::IlluminatorKelto : public VolumeShader::Illuminator {
public:
    struct EnclosingVolume {
        void* object;
        int count;
    };

    // Path flags beyond the core's own.
    enum : uint32_t {
        kPathLitSecond = 0x200,
    };

    IlluminatorKelto(KUtils::KeltoContext* ctx, bool deferred);
    // Inside a ray record: no context until init.
    IlluminatorKelto();
    IlluminatorKelto(const IlluminatorKelto& other);
    IlluminatorKelto& operator=(const IlluminatorKelto& other);
    ~IlluminatorKelto() override;

    void init(KUtils::KeltoContext* ctx, bool deferred);

    KUtils::Color& directLight(KUtils::Color& out, const KUtils::Vector& gridPoint, const float phase[4],
                               LightSampleList* samples, KUtils::LightingResult* target) override;
    int32_t getContextValue() override;
    float nextRandom() override;
    void setVolume(VolumeShader* volume) override;
    void selectRenderElements() override;
    void flushLightResults() override;
    void attenuate(KUtils::Color& colour, const VolumeSegment& segment) override;
    bool getPathState(VolumeShader* volume, float time, bool cutterTest, PathHit* hit, CDLUtils::CdlKDTree* cutter,
                      const KUtils::Transform* cutterPair, VolumeShader* core, CindralFrameData* cutterData,
                      const KUtils::Vector& offset, bool& rayFlag, int& reentries, float& throughputMax) override;
    bool traceSecondaryRays(bool skip, bool secondRay, float weightScale, float side, const KUtils::Vector& position,
                            const KUtils::Vector& normal, const KUtils::Vector& secondDirection,
                            const KUtils::Vector& rayDirection, int bounce, int bounceLimit, float random,
                            bool textured, int textureIndex, VolumeSegment* sample, VolumeShader* core,
                            bool transformed, float absorption, float radius, float spread, float probability,
                            bool& outFlag, bool& outSecondFlag, KUtils::Color& outColour,
                            KUtils::Color& outSecondColour) override;
    void getRayFlags(bool* a, bool* b) override;
    void getRayDifferentials(KUtils::Vector& right, KUtils::Vector& up, KUtils::Vector& rightDeriv,
                             KUtils::Vector& upDeriv) override;
    void setupCamera(CameraRecord& camera) override;
    bool isThroughputBlack() override;
    void scaleLightResults(float factor) override;
    void addLightResult(const float weight[4]) override;

    // The index of the last element of the list with that type, -1 none.
    static int findRenderElement(const std::vector<KUtils::RenderElementInfo>* list, int typeId);
    // A light-select element: type 163, or the name "KeltoLightSelect" or
    // "lightselect".
    static bool isLightSelectElement(const KUtils::RenderElementInfo& element);
    static bool hasLightSelectElement(const std::vector<KUtils::RenderElementInfo>* list);
    // Routes a light-like contribution of ctx to elements and per-light
    // results (kind 2 self-illumination, 3 fire lights).
    static void addLightToElements(KUtils::KeltoContext* ctx, int kind, const KUtils::AColor& c,
                                   const KUtils::AColor& a, const KUtils::AColor& b);
    // The enclosing volumes at world point p for the spawned context.
    void findEnclosingVolumes(KUtils::KeltoContext* probe, const KUtils::Vector& p);

    // The current volume as this primitive (asked per light call, mostly of
    // one volume: the last cast is kept); null for another kind.
    VolumeShaderKelto* keltoVolume() const { return currentVolume == castFrom ? castTo : castVolume(); }

    // Own fields, in order.
    bool ownsElementRecord;
    bool cacheResults;
    bool deferred;
    int32_t renderIdIndex;
    KUtils::KeltoContext* context;
    KUtils::KeltoContext* spawned;
    KUtils::LightingResult resultsA;
    KUtils::LightingResult resultsB;
    VolumeShadeData shadeData;
    CDLUtils::CdlArray<EnclosingVolume, int> enclosing;

private:
    void releaseSpawned();
    VolumeShaderKelto* castVolume() const;
    // The last cast of keltoVolume (reset by init).
    mutable const VolumeShader* castFrom = nullptr;
    mutable VolumeShaderKelto* castTo = nullptr;
    KUtils::Color traceRay(VolumeShader* core, int rayType, const KUtils::AColor& weight,
                           const KUtils::Vector& origin, const KUtils::Vector& dir);
};

// The march state of one ray between intersection and shading.
struct VolumeShaderKelto::RayData {
    enum : int32_t {
        kContinued = 0x1,  // a continuation ray has been traced into the colour
        kColour = 0x2,     // the record carries colour (not a shadow ray)
        kMarching = 0x4,   // the segment has samples left
    };
    int32_t stateFlags = 0;
    void* user = nullptr;
    VolumeShader::GridRay march;  // the ray in grid space, tmin/tmax its span in the grid box
    KUtils::Color colour;         // of the current sample
    KUtils::Color opacity;        // of the current sample
    IsoState iso;
    // A velocity the march kept for the shade instance (the segment's
    // velocity, when it had one).
    bool velocityPresent = false;
    KUtils::Vector velocity;
    int32_t trailing = 0;
    // The medium normal of the last ray direction asked (the normal faces
    // the ray; the direction stays the same along a ray).
    mutable bool facingKnown = false;
    mutable KUtils::Vector facingDirection;
    mutable KUtils::Vector facingNormal;
    // The core's march of the medium.
    VolumeSegment segment = VolumeSegment();
    float transmittance[3] = {1.0f, 1.0f, 1.0f};  // through the samples so far
    int32_t steps = 0;
    IlluminatorKelto illuminator;
};

struct VolumeShaderKelto::RayRecord {
    uint32_t tag = 0;
    RayData data;
};

inline const VolumeShaderKelto::RayData* VolumeShaderKelto::findRayRecord(const KUtils::KeltoContext& ctx) const {
    const int level = ctx.levelIndex, index = ctx.recordIndex;
    if (level < 0 || level >= kRayLevels || ctx.rayTag == 0) return nullptr;
    const int thread = threadOf(ctx);
    const RayLevel& slot = rayLevels[level];
    if (thread < 0 || thread >= slot.poolCount || !slot.pools[thread]) return nullptr;
    const RayPool& pool = *slot.pools[thread];
    if (index < 0 || index >= pool.count) return nullptr;
    const RayRecord& r = pool.records[index];
    return r.tag == ctx.rayTag ? &r.data : nullptr;
}

inline const KUtils::Vector* VolumeShaderKelto::keptMediumNormal(const KUtils::RSRay& ray) const {
    if ((renderFlags & kFlagIsosurface) || !ray.context) return nullptr;
    const RayData* rec = findRayRecord(*ray.context);
    if (!rec || !rec->facingKnown || (rec->illuminator.renderElementMask & 0x1000)) return nullptr;
    const KUtils::Vector& k = rec->facingDirection;
    const KUtils::Vector& d = ray.direction;
    return std::memcmp(&k, &d, sizeof(KUtils::Vector)) == 0 ? &rec->facingNormal : nullptr;
}

// (Inline: every new ray asks for both.)
inline VolumeShaderKelto::RayPool* VolumeShaderKelto::rayPoolOf(const KUtils::KeltoContext& ctx) {
    const int level = ctx.levelIndex, thread = threadOf(ctx), index = ctx.recordIndex;
    if (level < 0 || level >= kRayLevels || ctx.rayTag == 0 || index < 0 || index >= (1 << 20)) return nullptr;
    const RayLevel& slot = rayLevels[level];
    if (thread < 0 || thread >= slot.poolCount) return nullptr;
    RayPool* pool = slot.pools[thread];
    return pool ? pool : makeRayPool(ctx);
}

inline VolumeShaderKelto::RayData* VolumeShaderKelto::claimRayRecord(RayPool* pool, const KUtils::KeltoContext& ctx) {
    const int index = ctx.recordIndex;
    if (index >= pool->count) return growRayPool(pool, ctx);
    pool->records[index].tag = ctx.rayTag;
    return &pool->records[index].data;
}

// (Inline: every march step sets it.)
inline void VolumeShaderKelto::IlluminatorKelto::setVolume(VolumeShader* volume) {
    currentVolume = volume;
    if (context && volume && context->currentObject == static_cast<void*>(volume)) rayFlags |= kRayOwnVolume;
    if (volume && !(volume->renderFlags & VolumeShader::kFlagAtmospheric)) renderIdIndex = volume->elementIndex;
}

// Calls f(i) for each light index i present in r, in increasing order.
template <class F>
inline void forEachPresentLight(const KUtils::LightingResult& r, F f) {
    for (uint64_t m = r.present; m; m &= m - 1) f(__builtin_ctzll(m));
}
