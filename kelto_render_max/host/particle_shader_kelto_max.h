// The host particle shader of one particle host object: the renderer-side
// particle shader with the interface the main plug-in drives it through, the
// per-frame build's record, and the render object and render instance
// through which the renderer prepares and renders the particles as
// geometry. The shader and its render object live in the renderer's
// allocator, the render instance in the host heap.
#pragma once

#include "kelto_render_max/host/host_utils.h"
#include "kelto_render_max/host/particle_render_data.h"
#include "kelto_render_max/host/render_instances_max.h"
#include "platform/kelto/krender/krender.h"
#include "tools/mainplugin/particle_host.h"

#include <cstddef>

class IEmberonParticleRendData;
class LightKeltoInstanceMax;
class ParticleShaderCommon;
class ParticleShaderKeltoObjectMax;
class PartShaderKeltoInstanceMax;
class VolumeShader;
struct CdlMotionBlurOverride;
struct ParticleRenderData;

// The interface through which the main plug-in drives a host particle
// shader. The slot order is a contract with the main plug-in.
class IParticleShader3dsMax {
public:
    virtual ~IParticleShader3dsMax() = default;                               // 0
    virtual VolumeShader* getVolumeShader() = 0;                              // 1
    virtual IEmberonParticleRendData* getParticleRendData() = 0;              // 2
    virtual ParticleRenderData* getRenderData() = 0;                          // 3
    virtual ParticleShaderCommon* getParticleShaderCommon() = 0;              // 4
    // Statistics line, then the frame's particle data freed.
    virtual void releaseFrameData() = 0;                                      // 5
    // A printf-style line into the renderer's log.
    __attribute__((format(printf, 2, 3))) virtual void logToRenderer(const char* format, ...) { (void)format; }  // 6
    virtual void readNodeRenderProperties(INode* node) { (void)node; }       // 7
    // Whether progress windows and messages are allowed.
    virtual void detectRenderer(bool* progress, bool* messages) {            // 8
        if (progress) *progress = true;
        if (messages) *messages = true;
    }
    virtual LightKeltoInstanceMax* createLightInstance() { return nullptr; }  // 9
    virtual KUtils::KRenderObject* createRenderSpecificData() { return nullptr; }  // 10
    virtual void destroyRenderSpecificData() {}                               // 11
    virtual void prepareFrame(TimeValue t) { (void)t; }                       // 12
    virtual void setTransform() {}                                            // 13
    virtual void updateBounds() {}                                            // 14
    // Motion blur on at t; fills the shutter (ticks) and whether the render
    // has a velocity element.
    virtual bool getMotionBlurSettings(TimeValue t, INode* node, const CdlMotionBlurOverride* override,
                                       int* shutterStart, int* shutterEnd, bool* velocityElement) = 0;  // 15
    // The point-mode distance measure from the renderer's camera type.
    virtual void checkCameraType() = 0;  // 16
};

// The main plug-in's fields of a particle host that this shader reads and
// writes.
class ParticleHostFields {
public:
    explicit ParticleHostFields(mainplugin::ParticleHost* h) : host(h) {}

    ParticleShaderKeltoObjectMax* renderObject() const;
    void setRenderObject(ParticleShaderKeltoObjectMax* object) const;
    bool switchedOff() const { return !host || (host->flags & mainplugin::ParticleHost::kSwitchedOff) != 0; }
    bool frameEnabled() const { return host && host->frameEnabled != 0; }
    IParticleShader3dsMax* shader() const { return host ? host->particleShader : nullptr; }

    mainplugin::ParticleHost* const host;
};

class ParticleShaderKeltoMax : public ParticleBuildShader, public IParticleShader3dsMax {
public:
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    ParticleShaderKeltoMax(INode* node, void* hostData, mainplugin::ParticleHost* host);
    // Deletes the host's render object and a light instance of its own.
    ~ParticleShaderKeltoMax() override;

    // The interface, in its slot order.
    VolumeShader* getVolumeShader() override;
    IEmberonParticleRendData* getParticleRendData() override;
    ParticleRenderData* getRenderData() override;
    ParticleShaderCommon* getParticleShaderCommon() override;
    void releaseFrameData() override;
    __attribute__((format(printf, 2, 3))) void logToRenderer(const char* format, ...) override;
    void readNodeRenderProperties(INode* node) override;
    void detectRenderer(bool* progress, bool* messages) override;
    LightKeltoInstanceMax* createLightInstance() override;
    KUtils::KRenderObject* createRenderSpecificData() override;
    void destroyRenderSpecificData() override;
    void prepareFrame(TimeValue t) override;
    // The primitive's box and transforms; the particles' bounds from the
    // tree when the intake had none.
    void setTransform() override;
    void updateBounds() override;
    bool getMotionBlurSettings(TimeValue t, INode* node, const CdlMotionBlurOverride* override, int* shutterStart,
                               int* shutterEnd, bool* velocityElement) override;
    void checkCameraType() override;

    // What the per-frame build asks of the shader beside the interface.
    bool isKeltoRenderer() override;
    bool rendererMotionBlurOn() override;
    bool userAborted() override;
    void progressBegin(const char* text, long long total) override;
    void logToRenderer(const char* text) override;
    void readNodeRenderProperties() override { readNodeRenderProperties(renderData.node); }

    // Host hooks of the core.
    KUtils::ProgressCallback* progressBegin() override;
    void progressSetText(const char* text) override;
    int progressUpdate(int done, int total) override;
    void progressEnd() override;
    KUtils::AColor SampleTexture(int map, const KUtils::Vector& uvw, const KUtils::Vector& gridPoint) override;
    // A volume shader is this shader's own when it is the linked liquid's
    // (by node) and the liquid casts no shadows on the particles.
    bool isOwnObject(void* volumeShader) override;
    void* getHostObject(int index) override;

    // Renderer shading hooks.
    void shadeSurface(KUtils::KeltoContext* ctx) override { (void)ctx; }
    void prepareShadeContext(KUtils::KeltoContext* ctx) override;

    // The frame's light instance, made by the build: the shader's own (the
    // one it replaces goes, when the shader made it).
    void createFrameLightInstance() override;

    // The render instance the host's render object keeps (null: none).
    PartShaderKeltoInstanceMax* renderInstance() const;

    mainplugin::ParticleHost* particleHost;  // the main plug-in's
    // The caller's when made through the interface, the shader's own when
    // made by the build (ownsLightInstance).
    LightKeltoInstanceMax* lightInstance;
    bool ownsLightInstance = false;
    // The renderer's object properties of the node.
    KeltoObjectProperties objectProperties;
};

// The particle host's render object: one render instance at a time, owned.
class ParticleShaderKeltoObjectMax : public KUtils::KRenderObject {
public:
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    explicit ParticleShaderKeltoObjectMax(mainplugin::ParticleHost* h) : host(h) {}
    ~ParticleShaderKeltoObjectMax() override;

    // Null when the host does not render as geometry ("geommode" 0) or the
    // host heap has no block; an instance held before is deleted.
    KUtils::KRenderInstance* newRenderInstance(INode* node, KUtils::KeltoCore* core, int id) override;
    // Deletes inst; the kept pointer is cleared when it is that one.
    void deleteRenderInstance(KUtils::KRenderInstance* inst) override;
    void objectReserved8() override {}

    mainplugin::ParticleHost* host;
    PartShaderKeltoInstanceMax* instance = nullptr;
};

// The particle shader's render instance: prepares the shader at every frame
// begin through the host's interface.
class PartShaderKeltoInstanceMax : public CindralKeltoInstanceMax {
public:
    PartShaderKeltoInstanceMax(VolumeShaderKelto* shader, IParticleShader3dsMax* iface)
        : CindralKeltoInstanceMax(shader), particleShader(iface) {}

    // Base, then the shader takes this instance's shade data and the core.
    void renderBegin(TimeValue t, KUtils::KeltoCore* core) override;
    // Base, then the shader's prepareFrame.
    void frameBegin(TimeValue t, KUtils::KeltoCore* core) override;
    // The shader forgets the shade data and the core, its box is emptied,
    // then the base.
    void renderEnd(KUtils::KeltoCore* core) override;

    IParticleShader3dsMax* particleShader;
};

extern "C" {
// A new host particle shader in the renderer's allocator; null when it had
// none.
IParticleShader3dsMax* createParticleShaderKeltoMax(INode* node, void* hostData, mainplugin::ParticleHost* host);
// Deletes the whole shader (and the host's render object); null is ignored.
void deleteParticleShaderKeltoMax(IParticleShader3dsMax* shader);
// The per-frame build of the host's shader (the atmospheric path).
void atmosParticleBuildPerFrameData(mainplugin::ParticleHost* host, TimeValue t);
}
