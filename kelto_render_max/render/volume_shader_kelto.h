// The volume shader as a renderer primitive: a box primitive whose hits are
// shaded by the volume shader core, its geometry generator, its shade
// instance and the per-thread ray records kept between intersection and
// shading.
#pragma once

#include "kelto_render_max/volume_shader/volume_shader.h"
#include "platform/kelto/kelto_renderer.h"

#include <cstdint>

class VolumeShaderKelto : public KUtils::DynamicPrimitive<KUtils::StaticBox>,
                          public KUtils::Shadeable,
                          public VolumeShader {
public:
    class CdlGridLightCacheKelto;

    static const int kTypeTag = 0x4F5A2931;
    static const int kRayLevels = 64;

    // A 3x4 transform: three linear columns, then the translation.
    typedef KUtils::Transform Tm;

    // The march state kept for one ray between intersection and shading.
    struct RayData {
        int32_t stateFlags = 0;  // 0x1 continuation traced, 0x2 carries colour
        void* user = nullptr;
        VolumeShader::GridRay march;
        KUtils::Color colour;   // accumulated along the march
        KUtils::Color opacity;  // accumulated along the march
        int32_t trailing = 0;
    };

    // One per-ray record: tag 0 is an empty record.
    struct RayRecord {
        uint32_t tag = 0;
        RayData data;
    };

    // The records of one render thread at one ray level.
    struct RayPool {
        int32_t count = 0;
        RayRecord* records = nullptr;
    };

    struct RayLevel {
        RayPool** pools = nullptr;  // one per render thread, made on first store
        int32_t poolCount = 0;
    };

    class KRGeomGenerator : public KUtils::DynamicPrimitive<KUtils::StaticBox> {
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

    class ShadeInst : public KUtils::KeltoShadeInstance {
    public:
        explicit ShadeInst(VolumeShaderKelto* o);
        void setTransforms(const Tm& first, const Tm& second);

        Tm nodeTM, nodeTMInverse;
        Tm secondTM, secondTMInverse;
        Tm unitToWorld0, worldToUnit0;
        Tm unitToWorld1, worldToUnit1;
        VolumeShaderKelto* const owner;
    };

    VolumeShaderKelto();
    ~VolumeShaderKelto() override;
    VolumeShaderKelto(const VolumeShaderKelto&) = delete;
    VolumeShaderKelto& operator=(const VolumeShaderKelto&) = delete;

    // Primitive.
    int intersect(KUtils::RSRay& ray) override;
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
    void shade(KUtils::KeltoContext* ctx) override;
    const char* getShadeableName() override { return "EmberonGeom"; }

    // Core.
    ICdlGridLightCache* createGridLightCache() override;
    void releaseVolumeShader() override;

    // The world box over the grid at shutter time 0, and time 1 with motion blur.
    void calcBBox(bool motionBlur);

    // The record of the ray a context traces at its level, thread and record
    // index; null when the indices are out of range, nothing is stored there
    // or the record belongs to another ray (tags differ, or either is 0).
    const RayData* findRayRecord(const KUtils::KeltoContext& ctx) const;
    // Stores data for the context's ray; false when the indices are out of
    // range, the ray has no tag or memory is short.
    bool storeRayRecord(const KUtils::KeltoContext& ctx, const RayData& data);
    bool loadRayRecord(const KUtils::KeltoContext& ctx, RayData& out) const;
    void freeThreadPools(int level);
    // Sizes every ray level for n render threads (before rendering, on one
    // thread); records already kept are dropped.
    bool setThreadCount(int n);
    int threadCount() const { return threadCount_; }

    // The grid-box slab test of a grid-space ray over [tnear, tfar]: the
    // entry t0 and exit t1; false when the ray misses (t0 > t1 x 1.000001).
    static bool gridBoxSpan(const VolumeShader::GridRay& ray, const int size[3], float tnear, float tfar, float& t0,
                            float& t1);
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
    KUtils::KeltoShadeData* shadeData = nullptr;
    KUtils::KeltoRenderer* currentRenderer = nullptr;
    RayLevel rayLevels[kRayLevels];
    float bbox[6];
    float gammaExponent = 1.0f;  // 1 / gamma of the render

private:
    int threadCount_ = 0;
};

