/*
 * Connects the particle shader to its host and to the renderer. The host holds the render object,
 * the render object holds the render instance, and the shader finds both by going through the
 * host. When a render begins, the instance gives the shader its shade data, core and per-thread
 * pools; at the start of a frame it has the shader read the host's settings and then build the
 * particle data; when the render ends it takes the pointers back. The remaining methods answer the
 * build's and the renderer's questions about motion blur, camera, progress, textures and object
 * identity. Three exported C functions create the shader, delete it and run the build alone.
 */
#include "kelto_render_max/host/particle_shader_kelto_max.h"

#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/host/renderer_lookup.h"
#include "kelto_render_max/host/renderer_queries.h"
#include "kelto_render_max/host/texture_sampler.h"
#include "kelto_render_max/host/volume_render_data.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/progress_wnd.h"
#include "kelto_render_max/utils/ui_threads.h"
#include "platform/kelto/kelto_alloc.h"
#include "platform/max/max_interface.h"
#include "platform/max/max_node.h"

#include <climits>
#include <cstdarg>

// C linkage keeps the exported names unmangled, so they can be looked up by their plain text, and
// the attribute keeps them visible when the library hides its symbols by default.
#define EMBERON_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool isKeltoRendererClass(Renderer* renderer) {
    if (!renderer) return false;
    const Class_ID id = renderer->ClassID();
    return id == keltoProductionRendererClass() || id == keltoGpuRendererClass();
}

::Matrix3 hostMatrix(const KUtils::Transform& t) {
    // The three axis vectors become the first three rows and the offset becomes the fourth, which
    // is the host's row order for a transform.
    return ::Matrix3(Point3(t.m[0].x, t.m[0].y, t.m[0].z), Point3(t.m[1].x, t.m[1].y, t.m[1].z),
                     Point3(t.m[2].x, t.m[2].y, t.m[2].z), Point3(t.offs.x, t.offs.y, t.offs.z));
}

}  // namespace

// ParticleHostFields

ParticleShaderKeltoObjectMax* ParticleHostFields::renderObject() const {
    // The cast is unchecked, so the host's slot must hold nothing but this type; setRenderObject
    // accepts no other.
    return host ? static_cast<ParticleShaderKeltoObjectMax*>(host->renderObject) : nullptr;
}

void ParticleHostFields::setRenderObject(ParticleShaderKeltoObjectMax* object) const {
    if (host) host->renderObject = object;
}

// ParticleShaderKeltoMax

void* ParticleShaderKeltoMax::operator new(size_t size) noexcept { return vmalloc(size); }
// Pairs with the vmalloc in operator new. As that operator is noexcept, a null block makes the new
// expression yield null without running the constructor, so callers have to test the result.
void ParticleShaderKeltoMax::operator delete(void* block) noexcept { vfree(block); }

// The render object is not made here but on the first createRenderSpecificData call.
ParticleShaderKeltoMax::ParticleShaderKeltoMax(INode* node, void* hostData, mainplugin::ParticleHost* host)
    : particleHost(host), lightInstance(nullptr) {
    renderData.node = node;
    renderData.hostData = hostData;
}

// Destroying the render object goes through particleHost, so a host that was passed in must still
// be alive here. The light instance is deleted only when the shader owns it.
ParticleShaderKeltoMax::~ParticleShaderKeltoMax() {
    destroyRenderSpecificData();
    if (ownsLightInstance) delete lightInstance;
    lightInstance = nullptr;
}

VolumeShader* ParticleShaderKeltoMax::getVolumeShader() { return static_cast<VolumeShader*>(this); }

IEmberonParticleRendData* ParticleShaderKeltoMax::getParticleRendData() {
    return static_cast<IEmberonParticleRendData*>(this);
}

ParticleRenderData* ParticleShaderKeltoMax::getRenderData() { return &renderData; }

ParticleShaderCommon* ParticleShaderKeltoMax::getParticleShaderCommon() {
    return static_cast<ParticleShaderCommon*>(this);
}

void ParticleShaderKeltoMax::releaseFrameData() {
    clearFrameData();
    ParticleShaderKelto::releaseFrameData();
    // The fog of the frame goes with it (the volume part let its share go).
    fogGrid.release();
}

void ParticleShaderKeltoMax::logToRenderer(const char* format, ...) {
    // Without a current core, which renderEnd clears, or without its callback, the message is
    // dropped.
    KUtils::KeltoCore* core = currentRenderer;
    KUtils::ProgressCallback* callback = core ? core->getProgressCallback() : nullptr;
    if (!callback || !format) return;
    va_list args;
    va_start(args, format);
    callback->vprint(0, format, args);
    va_end(args);
}

// The text goes in as an argument and not as the format, so a percent sign in it, as in "50%
// done", is printed as it stands.
void ParticleShaderKeltoMax::logToRenderer(const char* text) { logToRenderer("%s", text ? text : ""); }

void ParticleShaderKeltoMax::readNodeRenderProperties(INode* node) {
    ::readNodeRenderProperties(objectProperties, node, renderData.time, nullptr);
    giFlags = objectProperties.flags;
    settings.giMultiplier = objectProperties.giMultiplier;
}

// Both answers start as true, and another renderer leaves it at that, with currentRenderer
// untouched. Only a production IPR session with a live core turns progress off; messages stay
// allowed.
void ParticleShaderKeltoMax::detectRenderer(bool* progress, bool* messages) {
    if (progress) *progress = true;
    if (messages) *messages = true;
    if (!isKeltoRendererClass(GetCOREInterface()->GetCurrentRenderer(false))) return;
    KUtils::KeltoCore* core = KUtils::getRenderGlobalContext()->getCurrentCore();
    currentRenderer = core;
    if (core && KUtils::isProductionIPR() && progress) *progress = false;
}

// Returns an instance the shader does not own: the flag is cleared before the new pointer is
// stored. Only createFrameLightInstance claims ownership afterwards, so a caller coming straight
// here gets a pointer that the destructor will not delete.
LightKeltoInstanceMax* ParticleShaderKeltoMax::createLightInstance() {
    if (ownsLightInstance) delete lightInstance;
    ownsLightInstance = false;
    lightInstance = ::createLightInstance(renderData.node, (renderFlags & kFlagAtmospheric) != 0);
    return lightInstance;
}

void ParticleShaderKeltoMax::createFrameLightInstance() {
    createLightInstance();
    ownsLightInstance = lightInstance != nullptr;
}

// Later calls return the object made by the first. The result is null without a host or when the
// allocation fails.
KUtils::KRenderObject* ParticleShaderKeltoMax::createRenderSpecificData() {
    const ParticleHostFields fields(particleHost);
    if (!particleHost) return nullptr;
    if (!fields.renderObject()) fields.setRenderObject(new ParticleShaderKeltoObjectMax(particleHost));
    return fields.renderObject();
}

// Deleting the object also deletes its render instance. The slot is then cleared, so a second call
// deletes null and does nothing.
void ParticleShaderKeltoMax::destroyRenderSpecificData() {
    const ParticleHostFields fields(particleHost);
    delete fields.renderObject();
    fields.setRenderObject(nullptr);
}

// The node comes from the render object, not from the render data, so nothing is prepared until
// that object exists and has its node. The settings have to be read before the build that uses
// them.
void ParticleShaderKeltoMax::prepareFrame(TimeValue t) {
    const ParticleHostFields fields(particleHost);
    ParticleShaderKeltoObjectMax* object = fields.renderObject();
    INode* node = object ? object->node : nullptr;
    if (!node) return;
    if (!node->Renderable() || node->IsHidden() || fields.switchedOff() || !fields.frameEnabled()) return;
    prepareRenderData(particleHost, this, t);
    buildPerFrameData(particleHost, this, t);
}

void ParticleShaderKeltoMax::setTransform() {
    ParticleShaderKelto::setTransform();
    // Particles taken straight into records leave the intake's bounds empty:
    // the tree's region is theirs (the render data's box is made from them).
    if (mode != 4 && particleBounds[0] > particleBounds[3] && gridBox.pmin.x <= gridBox.pmax.x) {
        // Slots 0 to 2 are the minimum corner and 3 to 5 the maximum; a minimum x above the
        // maximum x marks empty bounds. A grid box from (0, 0, 0) to (10, 20, 5) gives 0, 0, 0,
        // 10, 20, 5.
        for (int a = 0; a < 3; ++a) {
            particleBounds[a] = gridBox.pmin[a];
            particleBounds[3 + a] = gridBox.pmax[a];
        }
    }
}

void ParticleShaderKeltoMax::updateBounds() { calcBBox(settings.moving); }

bool ParticleShaderKeltoMax::getMotionBlurSettings(TimeValue t, INode* node, const CdlMotionBlurOverride* override,
                                                   int* shutterStart, int* shutterEnd, bool* velocityElement) {
    return motionBlurSettings(t, node, override, shutterStart, shutterEnd, velocityElement);
}

void ParticleShaderKeltoMax::checkCameraType() {
    int type = 0;
    const bool found = readIntParamByName(GetCOREInterface()->GetCurrentRenderer(true), u"camera_type", 0, &type);
    // A renderer without the parameter counts as along the view, as do types 0, 5, 7 and 8; type
    // 3, for example, gives false.
    depthAlongView = !found || type == 0 || type == 5 || type == 7 || type == 8;
}

bool ParticleShaderKeltoMax::isKeltoRenderer() {
    return isKeltoRendererClass(GetCOREInterface()->GetCurrentRenderer(false));
}

bool ParticleShaderKeltoMax::rendererMotionBlurOn() {
    KUtils::KRenderer* renderer = KUtils::getRenderGlobalContext()->getCurrentRenderer();
    return renderer && renderer->getSettings().motionBlur != 0;
}

bool ParticleShaderKeltoMax::userAborted() {
    if (isRenderAborted()) return true;
    // The window's abort state is read only on the UI thread; other threads learn of an abort
    // through isRenderAborted alone.
    return renderData.progressWindow && CDLUtils::isUIThread() && renderData.progressWindow->getAbort() != 0;
}

void ParticleShaderKeltoMax::progressBegin(const char* text, long long total) {
    if (!progressBegin()) return;
    progressSetText(text);
    // The total is clamped to what an int can hold: 3,000,000,000 becomes 2,147,483,647 and -5
    // becomes 0.
    progressUpdate(0, total > INT_MAX ? INT_MAX : int(total < 0 ? 0 : total));
}

// Host hooks.

KUtils::ProgressCallback* ParticleShaderKeltoMax::progressBegin() {
    return openProgressWindow(&renderData.progressWindow);
}

void ParticleShaderKeltoMax::progressSetText(const char* text) {
    setProgressWindowText(renderData.progressWindow, text);
}

int ParticleShaderKeltoMax::progressUpdate(int done, int total) {
    return updateProgressWindow(renderData.progressWindow, done, total);
}

void ParticleShaderKeltoMax::progressEnd() { closeProgressWindow(renderData.progressWindow); }

KUtils::AColor ParticleShaderKeltoMax::SampleTexture(int map, const KUtils::Vector& uvw,
                                                     const KUtils::Vector& gridPoint) {
    // The position in this array is the map index, so the order must match the numbering in
    // ParticleRenderData. The array is local, and src.maps is valid only during this call.
    Texmap* const maps[kParticleMapCount] = {renderData.reflectionMap, renderData.environmentMap,
                                             renderData.colourMap};
    ParticleTextureSource src;
    src.maps = maps;
    src.time = renderData.time;
    src.worldTM = hostMatrix(renderData.worldTransform);
    src.objectTM = hostMatrix(renderData.objectTransform);
    src.box = renderData.objectBox;
    const ::AColor c = sampleParticleTexture(src, map, Point3(uvw.x, uvw.y, uvw.z),
                                             Point3(gridPoint.x, gridPoint.y, gridPoint.z));
    return KUtils::AColor(c.r, c.g, c.b, c.a);
}

bool ParticleShaderKeltoMax::isOwnObject(void* volumeShader) {
    if (!liquidShader || !volumeShader || !(renderFlags & kFlagNoLiquidShadows)) return false;
    // A void pointer carries no type, so the caller must pass one that was converted from
    // VolumeShader*, as getVolumeShader returns. A pointer to another base could have a different
    // address and be misread.
    VolumeShader* other = static_cast<VolumeShader*>(volumeShader);
    // Two shaders count as the same object when they share a node, which is host object 0.
    return other->getHostObject(0) == liquidShader->getHostObject(0);
}

void* ParticleShaderKeltoMax::getHostObject(int index) {
    return index == 1 ? renderData.hostData : static_cast<void*>(renderData.node);
}

PartShaderKeltoInstanceMax* ParticleShaderKeltoMax::renderInstance() const {
    ParticleShaderKeltoObjectMax* object = ParticleHostFields(particleHost).renderObject();
    return object ? object->instance : nullptr;
}

void ParticleShaderKeltoMax::prepareShadeContext(KUtils::KeltoContext* ctx) {
    if (!ctx) return;
    KUtils::KRenderInstance* shaded = nullptr;
    if (renderFlags & kFlagAtmospheric)
        shaded = lightInstance;
    else
        shaded = renderInstance();
    // With no instance to offer, the context keeps the one it came with.
    if (shaded) ctx->currentInstance = shaded;
}

// ParticleShaderKeltoObjectMax

void* ParticleShaderKeltoObjectMax::operator new(size_t size) noexcept { return vmalloc(size); }
void ParticleShaderKeltoObjectMax::operator delete(void* block) noexcept { vfree(block); }

ParticleShaderKeltoObjectMax::~ParticleShaderKeltoObjectMax() {
    delete instance;
    instance = nullptr;
}

KUtils::KRenderInstance* ParticleShaderKeltoObjectMax::newRenderInstance(INode* n, KUtils::KeltoCore* c, int id) {
    // A "geommode" of 0, which is also the default, means that no render instance is made.
    if (!host || host->getParamInt(u"geommode", 0, 0) == 0) return nullptr;
    IParticleShader3dsMax* iface = ParticleHostFields(host).shader();
    auto* shader = dynamic_cast<ParticleShaderKeltoMax*>(iface);
    if (!shader) return nullptr;
    PartShaderKeltoInstanceMax* made = new PartShaderKeltoInstanceMax(shader, iface);
    if (!made) return nullptr;
    // The instance it replaces is no one's once the pointer moves on.
    delete instance;
    instance = made;
    made->init(this, n, c, id);
    return made;
}

void ParticleShaderKeltoObjectMax::deleteRenderInstance(KUtils::KRenderInstance* inst) {
    if (!inst) return;
    // Clearing the pointer first keeps the object's destructor from deleting the same instance
    // again.
    if (inst == instance) instance = nullptr;
    delete inst;
}

// PartShaderKeltoInstanceMax

void PartShaderKeltoInstanceMax::renderBegin(TimeValue t, KUtils::KeltoCore* c) {
    CindralKeltoInstanceMax::renderBegin(t, c);
    if (!shader) return;
    // The shader borrows this instance as its shade data until renderEnd resets the pointer.
    shader->shadeData = static_cast<KUtils::KeltoShadeData*>(this);
    shader->currentRenderer = c;
    // The renderer's threads get their phase-function pools and particle
    // slots before the first frame.
    const int threads = c ? c->getThreadCount() : 0;
    if (threads > 0) {
        // A failed allocation here or below is only logged; the render start carries on.
        if (!shader->resizeThreadPools(threads))
            CDLUtils::logPrintf("[ERROR] No memory for the per-thread records of the particle shader.\n");
        if (auto* particles = dynamic_cast<ParticleShaderKelto*>(shader))
            if (!particles->prepareThreads(threads))
                CDLUtils::logPrintf("[ERROR] No memory for the per-thread particle slots.\n");
    }
}

void PartShaderKeltoInstanceMax::frameBegin(TimeValue t, KUtils::KeltoCore* c) {
    CindralKeltoInstanceMax::frameBegin(t, c);
    if (particleShader) particleShader->prepareFrame(t);
}

void PartShaderKeltoInstanceMax::renderEnd(KUtils::KeltoCore* c) {
    if (shader) {
        shader->shadeData = nullptr;
        shader->currentRenderer = nullptr;
        // The box is left inverted, minimum above maximum, so it reads as empty and the first
        // point merged into it sets both corners: min(1e20, 5) and max(-1e20, 5) are both 5.
        for (int a = 0; a < 3; ++a) {
            shader->bbox[a] = 1e20f;
            shader->bbox[3 + a] = -1e20f;
        }
    }
    CindralKeltoInstanceMax::renderEnd(c);
}

// Exports.

EMBERON_EXPORT IParticleShader3dsMax* createParticleShaderKeltoMax(INode* node, void* hostData,
                                                                   mainplugin::ParticleHost* host) {
    ParticleShaderKeltoMax* shader = new ParticleShaderKeltoMax(node, hostData, host);
    return shader;  // null when the renderer's allocator had no block
}

EMBERON_EXPORT void deleteParticleShaderKeltoMax(IParticleShader3dsMax* shader) { delete shader; }

// Runs the build step alone: unlike prepareFrame, it neither calls prepareRenderData nor checks
// the node's visibility and the host's switches. A host whose shader is of another type is
// ignored.
EMBERON_EXPORT void atmosParticleBuildPerFrameData(mainplugin::ParticleHost* host, TimeValue t) {
    auto* shader = dynamic_cast<ParticleShaderKeltoMax*>(ParticleHostFields(host).shader());
    if (shader) buildPerFrameData(host, shader, t);
}
