// The ray tracer's shading side: the shadeable a hit is shaded through, the
// shade-instance and shade-data bases a hit carries, the BRDF sampler the
// lights are evaluated against, the BSDF sampler and the BSDF extension
// interface, the stand-in's own diffuse BRDF and pooled elements (the message
// exception is the utilities' own, exception_msg.h).
//
// Plug-in objects and extension interfaces are those of the core utilities
// (PluginBase, PluginInterface); the renderer only calls them.
#pragma once

#include "kelto_render_max/utils/exception_msg.h"
#include "kelto_render_max/utils/plugin_base.h"
#include "platform/kelto/kelto_primitive.h"

#include <cstdint>

namespace KUtils {

class KeltoContext;
class BRDFSampler;

// A pooled T with its free-list link.
template<class T>
class PoolElement : public T {
public:
    using T::T;
    PoolElement* nextFree = nullptr;
};

// The shading entry of a hit (slots 0-4 are PluginBase's).
class Shadeable : public PluginBase {
public:
    // Fills ctx->result: colour, transparency, alpha, second transparency.
    virtual void shade(KeltoContext* ctx) = 0;            // 5
    virtual void shadeReserved(KeltoContext* ctx) { (void)ctx; }  // 6
    virtual const char* getShadeableName() { return ""; }  // 7
    // Bit 0: a hit stops an any-hit query.
    virtual int getShadeableFlags() { return 0; }          // 8
};

// Shade instance of a hit: a plug-in object with coordinate-space interfaces.
class KeltoShadeInstance : public PluginBase {};

class DefaultKeltoShadeInstance : public PluginInterface {
public:
    enum { kId = (int)0xFFFF0001 };
    int getInterfaceId() override { return kId; }
    const char* getInterfaceName() override { return "EXT_DEFAULT_SHADE_INSTANCE"; }
    virtual Vector getContextPoint(const KeltoContext& ctx) = 0;    // 5
    virtual Vector getContextNormal(const KeltoContext& ctx) = 0;   // 6
    virtual Vector getContextVectorA(const KeltoContext& ctx) = 0;  // 7
    virtual Vector getContextVectorB(const KeltoContext& ctx) = 0;  // 8
};

class ObjectShadeInstance : public PluginInterface {
public:
    enum { kId = 0x77915061 };
    int getInterfaceId() override { return kId; }
    const char* getInterfaceName() override { return "EXT_OBJECT_SHADE_INSTANCE"; }
    virtual Vector getObjectPoint(const KeltoContext& ctx) = 0;                           // 5
    virtual Vector worldToObjectVector(const KeltoContext& ctx, const Vector& v) = 0;     // 6
    virtual Vector worldToObjectPoint(const KeltoContext& ctx, const Vector& p) = 0;      // 7
    virtual Vector objectToWorldVector(const KeltoContext& ctx, const Vector& v) = 0;     // 8
    virtual Vector objectToWorldPoint(const KeltoContext& ctx, const Vector& p) = 0;      // 9
    virtual Vector getVelocity(const KeltoContext& ctx) = 0;                              // 10
    virtual Vector getWorldPoint(const KeltoContext& ctx) = 0;                            // 11
};

class ReferencedSurface : public PluginInterface {
public:
    enum { kId = 0x77A1300C };
    int getInterfaceId() override { return kId; }
    const char* getInterfaceName() override { return "EXT_REFERENCED_SURFACE"; }
    virtual Vector getReferencePoint(const KeltoContext& ctx) = 0;  // 5
};

// Shade data of a hit (slots 0-4 are PluginBase's; the rest answer the SDK's
// defaults).
class KeltoShadeData : public PluginBase {
public:
    // Mapping coordinates of the shading point.
    virtual Vector getUVW(const KeltoContext& ctx, int channel) { (void)ctx; (void)channel; return Vector(); }  // 5
    // Writes 32 bytes of coordinate derivatives; answers 0.
    virtual int getUVWDerivs(const KeltoContext& ctx, int channel, void* out32) {  // 6
        (void)ctx;
        (void)channel;
        for (int i = 0; i < 32; ++i) static_cast<unsigned char*>(out32)[i] = 0;
        return 0;
    }
    // Three rows of four floats.
    virtual void getLocalFrame(float rows[3][4]) {  // 7
        const float r[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 1}};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j) rows[i][j] = r[i][j];
    }
    virtual AColor getFrameVector() { return AColor(0, 0, 1, 1); }  // 8
    virtual void getLocalFrameAt(const KeltoContext& ctx, float rows[3][4]) { (void)ctx; getLocalFrame(rows); }  // 9
    virtual int getKind() { return 0; }  // 10
};

class DefaultKeltoShadeData : public PluginInterface {
public:
    enum { kId = (int)0xFFFF0002 };
    int getInterfaceId() override { return kId; }
    const char* getInterfaceName() override { return "EXT_DEFAULT_SHADE_DATA"; }
    // The render ID of the hit's object (-1 none).
    virtual int getIndex() { return -1; }  // 5
};

class LightListInterface : public PluginInterface {
public:
    enum { kId = 2006102500 };
    int getInterfaceId() override { return kId; }
    const char* getInterfaceName() override { return "EXT_LIGHT_LIST"; }
    virtual void* getLightList() { return nullptr; }  // 5
};

// Extension interface of a volumetric object: the volume object of a hit.
class VolumetricInterface : public PluginInterface {
public:
    enum { kId = 2004287520 };
    int getInterfaceId() override { return kId; }
    const char* getInterfaceName() override { return "EXT_VOLUMETRIC"; }
    virtual void* getVolumeObject(KeltoContext* ctx) = 0;  // 5
};

// Shade data that answers its default interface itself.
class ShadeDataBase : public KeltoShadeData, public DefaultKeltoShadeData {
public:
    PluginInterface* getInterface(int id) override {
        if (id == DefaultKeltoShadeData::kId) return static_cast<DefaultKeltoShadeData*>(this);
        return KeltoShadeData::getInterface(id);
    }
    PluginBase* getPlugin() override { return static_cast<KeltoShadeData*>(this); }
};

// The per-instance shade data of host render instances.
class ShadeData : public ShadeDataBase {};

// What the lights are evaluated against (slots in order; the defaults are the
// SDK's answers).
class BRDFSampler {
public:
    virtual ~BRDFSampler();                                                           // 1
    // Diffuse colour; the base answers black and leaves c.
    virtual AColor getDiffuseColor(AColor& c) { (void)c; return AColor(); }           // 2
    virtual AColor getContextColor(KeltoContext* ctx);                                // 3: ctx->diffuseColor
    virtual AColor getDiffuseColor2(AColor& c) { return getDiffuseColor(c); }         // 4
    // Light from unit direction dir (towards the light) with the shadowed and
    // unshadowed light colours and the light's probability; flags bit 1
    // diffuse part, bit 2 specular part.
    virtual AColor eval(KeltoContext* ctx, const Vector& dir, AColor& lightColor, AColor& unshadowedLight,
                        float probability, int flags) = 0;                            // 5
    // Scales what the BRDF accumulated for the current light (a light's
    // sampling divides by its sample count here).
    virtual void scaleShadow(float x) { (void)x; }                                     // 6
    // End of a light's evaluation (flag: the context's flag-byte bit 6).
    virtual void commitShadow(int flag) { (void)flag; }                                // 7
    virtual int getType() { return 0; }                                                // 8
    virtual void traceForward(KeltoContext* ctx, int flags) { (void)ctx; (void)flags; }  // 9
    virtual void* getReserved10() { return nullptr; }                                  // 10
    virtual AColor getTransparencyProbability(KeltoContext* ctx) { (void)ctx; return AColor(); }  // 11
    virtual AColor copyColor(const AColor& c) { return c; }                            // 12
    // max(0, 1 - slot 11) per channel.
    virtual AColor getTransparency(KeltoContext* ctx);                                 // 13
    virtual AColor traceKind(KeltoContext* ctx, int kind) { (void)ctx; (void)kind; return AColor(); }  // 14
    // Aims spawned at a sampled direction; answers 1 when it did.
    virtual int sampleDirection(KeltoContext* ctx, KeltoContext* spawned, float u) {  // 15
        (void)ctx;
        (void)spawned;
        (void)u;
        return 0;
    }
    virtual void* getReserved16() { return nullptr; }                                  // 16
    virtual void* getReserved17() { return nullptr; }                                  // 17
    virtual void* getReserved18() { return nullptr; }                                  // 18
    virtual AColor getEmission(KeltoContext* ctx) { (void)ctx; return AColor(); }     // 19
    virtual int getCounts(int& a, int& b) { a = b = 0; return 0; }                     // 20
    virtual void* getReserved21() { return nullptr; }                                  // 21

    // The renderer's sampling value of dimension dim for ctx, in [0, 1).
    static float getDMCParam(KeltoContext* ctx, int dim);

    int32_t baseZero = 0;
    int32_t baseIndex = -1;
};

// The BSDF of a hit (slots in order).
class BSDFSampler {
public:
    virtual ~BSDFSampler();                                      // 1
    virtual BRDFSampler* getBRDF() = 0;                          // 2
    // The renderer's own: lights ctx's point with getBRDF() into ctx->result,
    // takes the transparency from getBSDFTransparency, then the BRDF's
    // traceForward.
    virtual void traceBSDFForward(KeltoContext* ctx, int flags);  // 3
    virtual AColor getBSDFTransparency(KeltoContext* ctx) { (void)ctx; return AColor(); }  // 4
    virtual void* getHostPointer() { return nullptr; }           // 5
};

// Extension interface "EXT_BSDF" of a shadeable.
class BSDFInterface : public PluginInterface {
public:
    enum { kId = 0x77770020 };
    int getInterfaceId() override { return kId; }                       // 1
    const char* getInterfaceName() override { return "EXT_BSDF"; }     // 3
    virtual BSDFSampler* newBSDF(KeltoContext* ctx) = 0;               // 5
    virtual void deleteBSDF(KeltoContext* ctx, BSDFSampler* bsdf) = 0;  // 6
    virtual int bsdfReserved() { return 0; }                            // 7
};

// The stand-in's Lambert BRDF: colour / pi x light x cos, black behind the
// shading normal; also its own BSDF sampler (opaque).
class DiffuseBRDF : public BRDFSampler, public BSDFSampler {
public:
    explicit DiffuseBRDF(const AColor& c) : colour(c) {}
    ~DiffuseBRDF() override;
    AColor getDiffuseColor(AColor& c) override;
    AColor eval(KeltoContext* ctx, const Vector& dir, AColor& lightColor, AColor& unshadowedLight, float probability,
                int flags) override;
    int getType() override { return 1; }
    BRDFSampler* getBRDF() override { return this; }

    AColor colour;
};

}  // namespace KUtils
