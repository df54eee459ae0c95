// The volume shader on the renderer's side: the white phase function the
// lights are evaluated against (on the stack, and pooled per render thread
// for the renderer's BSDF requests), the shade data an illuminator carries,
// and the illuminator that answers the core's lighting calls through the
// renderer's shading context of the ray being shaded.
#pragma once

#include "kelto_render_max/volume_shader/illuminator.h"
#include "platform/kelto/kelto_renderer.h"

#include <cstdint>
#include <vector>

// What the illuminator needs of the core's segment and cutter tree
// (segment_access.cpp: the core's utility headers and the renderer's declare
// types of the same names and cannot share a unit).
namespace volume_segment_access {
float position(const VolumeSegment& segment);
float step(const VolumeSegment& segment);
void setOpaque(VolumeSegment& segment);
// The first cutter hit of the ray beyond tmin; true (distance in t) only for
// a back face.
bool cutterBackFace(CDLUtils::CdlKDTree* cutter, const KUtils::Vector& origin, const KUtils::Vector& dir,
                    float tmin, float time, float& t);
}  // namespace volume_segment_access

class VolumeShaderKelto : public VolumeShader {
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
    KUtils::BSDFSampler* newBSDF(KUtils::KeltoContext* ctx);
    void deleteBSDF(KUtils::KeltoContext* ctx, KUtils::BSDFSampler* sampler);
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

private:
    std::vector<BRDFPool*> pools;
};

// White isotropic phase function: s x light x phase colour, s the scatter
// factor with or without GI.
class VolumeShaderKelto::MyWhiteBRDF : public KUtils::BRDFSampler, public KUtils::BSDFSampler {
public:
    MyWhiteBRDF();
    ~MyWhiteBRDF() override;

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

    VolumeShaderKelto* keltoVolume() const;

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
    KUtils::Color traceRay(VolumeShader* core, int rayType, const KUtils::AColor& weight,
                           const KUtils::Vector& origin, const KUtils::Vector& dir);
};
