// The per-frame particle build of a particle host: the record the host
// particle shader keeps, the settings read from the host once per build, the
// per-system collection body and the build itself, all under one
// process-wide lock.
#pragma once

#include "kelto_render_max/host/glass_mesh_max.h"
#include "kelto_render_max/particle_shader/particle_shader_common.h"
#include "kelto_render_max/render/particle_shader_kelto.h"
#include "kelto_render_max/utils/critical_section.h"
#include "platform/max/max_sdk.h"
#include "tools/mainplugin/particle_host.h"

struct CdlMotionBlurOverride;
namespace CDLUtils {
class CindralProgressWnd;
}

// The collection settings of one build, read from the host on the preparing
// thread (the job threads only read this copy).
struct ParticleCollectSettings {
    bool sizeByAge = false;       // "szmul_pa"
    bool ignoreSize = false;      // "ignoresize", point mode only
    float countMultiplier = 1.0f;  // "cntmul"
    float verticalOffset = 0.0f;  // "vertoffs"
    float sizeLimit = 0.0f;       // "szlimit"
    float sizeMultiplier = 1.0f;  // "szmul"
    float sizeAdd = 0.0f;         // "szadd"
    float radiusVariation = 0.0f;  // "pvar"
    float sizeVariation = 0.0f;   // "szvar"
    float sizeDistribution = 1.0f;  // "szdist"
    float motionStep = 1.0f;      // "mbstep"
    int motionLimit = 1;          // "mblimit"
    bool multiplyInSphere = false;  // "cntmul_inc_meth"
    int multiplyNeighbours = 0;   // "cntmul_inc_nbrs"
    float pointAlpha = 1.0f;      // "ptAlpha", [0, 1]
    float pointSize = 0.0f;       // "ptSize", >= 0
    float pointShadowStrength = 0.0f;  // "ptShadStren", >= 0
    float pointSizeExtra = 0.0f;  // "ptSizeExtra", >= 0

    // Reads the settings at t ("szmul_pa" and "ignoresize" at 0).
    void read(mainplugin::ParticleHost* host, TimeValue t, int mode);
    // The values the core keeps for shading.
    void storeIn(ParticleShaderCommon& core) const;
};

struct ParticleRenderData {
    ParticleRenderData();
    ~ParticleRenderData();
    ParticleRenderData(const ParticleRenderData&) = delete;
    ParticleRenderData& operator=(const ParticleRenderData&) = delete;

    void* reserved;
    INode* node;
    void* hostData;
    // Owned (vmalloc); freed with the record.
    CdlMotionBlurOverride* motionBlurOverride;
    Texmap* reflectionMap;   // map 0 "reflmap"
    Texmap* environmentMap;  // map 1 "envmap"
    Texmap* colourMap;       // map 2 "colormap"
    TimeValue time;
    KUtils::Transform worldTransform;
    KUtils::Transform objectTransform;
    Box3 objectBox;
    CDLUtils::CindralProgressWnd* progressWindow;

    // One job thread's share of the current provider.
    void collectParticles(CDLUtils::Job* job, ParticleShaderCommon& core, mainplugin::ParticleHost* host,
                          VolumeRenderSettings& settings, const ParticleCollectSettings& collect);
};

// The particle shader as the build drives it: the renderer-side particle
// shader, the record, and the shader's own operations (the host particle
// shader supplies them). Its collection job is the intake of the host's
// current provider.
class ParticleBuildShader : public ParticleShaderKelto {
public:
    ParticleBuildShader();
    ~ParticleBuildShader() override;

    void doParallelJob(CDLUtils::Job* job) override;
    const char* getName() override { return "ParticleShaderKeltoMax"; }

    // Renderer mode: whether progress and messages are allowed.
    virtual void detectRenderer(bool* progress, bool* messages) = 0;
    // The light instance the frame is shaded with (the shader's own).
    virtual void createFrameLightInstance() {}
    // Motion blur at t (shutter in ticks; iface: the renderer's motion-blur
    // interface is used).
    virtual bool getMotionBlurSettings(TimeValue t, INode* node, const CdlMotionBlurOverride* override,
                                       int* shutterStart, int* shutterEnd, bool* iface) = 0;
    virtual bool isKeltoRenderer() = 0;
    virtual bool rendererMotionBlurOn() = 0;
    // True when the user aborted the render.
    virtual bool userAborted() = 0;
    virtual void progressBegin(const char* text, long long total) = 0;
    virtual void progressEnd() = 0;
    // The renderer's log.
    virtual void logToRenderer(const char* text) = 0;
    // Frees the frame's data so that nothing renders.
    virtual void releaseFrameData();
    virtual void setTransform() {}
    virtual void updateBounds() {}
    virtual void checkCameraType() {}
    // The node's renderer object properties.
    virtual void readNodeRenderProperties() {}

    ParticleRenderData renderData;
    // The core's glass object while the host has a glass mesh tree.
    GlassMeshMax glassMesh;
    // Set during a build.
    mainplugin::ParticleHost* buildHost = nullptr;
    ParticleCollectSettings collect;
};

// Held by both preparation steps for their whole run.
KUtils::CriticalSection& particlePrepareLock();

// The host's warning through the "dontshow" bit list.
void showParticleHostMessage(mainplugin::ParticleHost* host, const char* text, int bit, int type,
                             const char* linkCaption, const char* linkTarget);

// Reads the host's render settings at t into the shader.
void prepareRenderData(mainplugin::ParticleHost* host, ParticleBuildShader* shader, TimeValue t);

void buildPerFrameData(mainplugin::ParticleHost* host, ParticleBuildShader* shader, TimeValue t);
