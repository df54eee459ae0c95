/*
 * Joins the volume shader core to the host and the renderer: the main plug-in drives it through
 * the interface, the core calls back for textures, velocity and progress, and the renderer's
 * shading calls go on to instance objects. The host-side state sits in renderData, which the
 * texture and fire-light methods share. Flags, grid size and steps have to be read into the core
 * before the settings are checked or the light instance is made. initThreadData supplies the
 * renderer core, without which the settings check ends early.
 */
#include "kelto_render_max/host/volume_shader_kelto_max.h"

#include "kelto_render_max/cache/frame_record.h"
#include "kelto_render_max/host/fire_lights_kelto_max.h"
#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/host/prepare_render_data.h"
#include "kelto_render_max/host/render_frame.h"
#include "kelto_render_max/host/render_instances_max.h"
#include "kelto_render_max/host/renderer_queries.h"
#include "kelto_render_max/host/texture_sampler.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/progress_wnd.h"
#include "platform/kelto/kelto_alloc.h"
#include "platform/kelto/krender/krender.h"
#include "tools/mainplugin/fire_light_object.h"
#include "tools/mainplugin/plugin_records.h"

#include <cmath>
#include <cstdio>

// C linkage keeps the names unmangled, so the main plug-in can look the functions up by name, and
// the attribute exports them even in a build that hides symbols by default.
#define EMBERON_EXPORT extern "C" __attribute__((visibility("default")))

using KUtils::Vector;

namespace {

KUtils::Transform coreTransform(const ::Matrix3& m) {
    KUtils::Transform t;
    for (int r = 0; r < 3; ++r) {
        const Point3 row = m.GetRow(r);
        t.m[r] = Vector(row.x, row.y, row.z);
    }
    const Point3 tr = m.GetTrans();
    t.offs = Vector(tr.x, tr.y, tr.z);
    return t;
}

// A null node gives an empty name, so the error messages can be built without a check at each
// place.
CDLUtils::CdlString nodeName(INode* node) { return CDLUtils::CdlString(node ? node->GetName() : u""); }

}  // namespace

// Because this operator is noexcept, a null block makes the whole new expression yield null
// without running the constructor.
void* VolumeShaderKeltoMax::operator new(size_t size) noexcept { return vmalloc(size); }
void VolumeShaderKeltoMax::operator delete(void* block) noexcept { vfree(block); }

// renderData receives this object twice, once as the core and once as the interface. It only
// stores the pointers, which matters because the object is still being built.
VolumeShaderKeltoMax::VolumeShaderKeltoMax(INode* node, void* hostData)
    : renderData(this, this, node, hostData), instance(nullptr), lightInstance(nullptr), fireLight(nullptr) {
    // The core's sample and opacity slots are kept (textures go through
    // SampleTexture, which the inline sampling never calls).
    inlineSamplingType = &typeid(VolumeShaderKeltoMax);
    // The host heap may have no block: the shader then lives without one.
    instance = new VolumeShaderKeltoInstanceMax(this);
}

// Only the instance made in the constructor is deleted; lightInstance and fireLight are merely
// remembered here.
VolumeShaderKeltoMax::~VolumeShaderKeltoMax() {
    delete instance;
    instance = nullptr;
}

Box3* VolumeShaderKeltoMax::getBoundingBox(Box3* out) {
    if (!out) return out;
    KUtils::StaticBox box;
    getBBox(box);
    // The core's box holds the three minima first and the three maxima after them.
    out->pmin = Point3(box.b[0], box.b[1], box.b[2]);
    out->pmax = Point3(box.b[3], box.b[4], box.b[5]);
    return out;
}

void VolumeShaderKeltoMax::createFireLightsNode(ICdlSimulator* simulator) {
    // Cleared first, so that every early exit leaves no light; buildFireLights then passes a null
    // descriptor and isFireLightsNode answers false.
    fireLight = nullptr;
    if (!simulator || getSharedRenderState()->skipSwitch) return;
    if (!needsFireLights(&renderData, simulator)) return;
    Interface* core = GetCOREInterface();
    Object* object = static_cast<Object*>(core->CreateInstance(LIGHT_CLASS_ID, FIRE_LIGHT_OBJECT_CLASS_ID));
    // The class is checked before the cast below, which would not notice a wrong object itself. An
    // object of another class is given back through the host's DeleteThis, not delete.
    if (!object || object->ClassID() != FIRE_LIGHT_OBJECT_CLASS_ID) {
        if (object) object->DeleteThis();
        CDLUtils::logPrintf("[ERROR] The fire-light object of %s could not be created.\n",
                            nodeName(renderData.node).c_str());
        return;
    }
    FireLightObject* light = static_cast<FireLightObject*>(object);
    light->shader = static_cast<VolumeShader*>(this);
    INode* node = core->CreateObjectNode(light);
    if (!node) {
        // Without a node nothing else holds the object yet, so it has to be deleted here.
        light->DeleteThis();
        CDLUtils::logPrintf("[ERROR] The fire-light node of %s could not be created.\n",
                            nodeName(renderData.node).c_str());
        return;
    }
    node->SetNodeTM(0, ::Matrix3());
    // The node is listed only once the scene has taken it; if either step fails, the same clean-up
    // removes the node.
    if (!core->AddLightToScene(node) || !appendKeepingList(renderData.fireLightNodes, node)) {
        // An unlisted helper would stay in the scene after the render: it
        // goes now, and the nodes listed before stay listed.
        core->DeleteNode(node);
        CDLUtils::logPrintf("[ERROR] No memory to list the fire-light node of %s.\n",
                            nodeName(renderData.node).c_str());
        return;
    }
    // Remembered only after the node is both in the scene and listed, so a set fireLight always
    // had a listed node.
    fireLight = light;
    // The subdivisions travel as user properties of the node.
    node->SetUserPropInt(u"Kelto_Caustics_Subdivs", simulator->getParamInt(u"csubdivs", 0, 0));
    node->SetUserPropInt(u"Kelto_Diffuse_Subdivs", simulator->getParamInt(u"gisubdivs", 0, 0));
}

// Collects what the free function of the same name needs; the leading :: keeps the call from
// recursing into this method. The light points go straight into renderData.fireLights, and the
// passes object lets the builder call back into this shader.
bool VolumeShaderKeltoMax::buildFireLights(ICdlSimulator* simulator, TimeValue t) {
    FireLightBuild b;
    b.sim = simulator;
    b.simNode = renderData.node;
    b.fireLightNodeCount = renderData.fireLightNodes.count;
    b.points = &renderData.fireLights;
    b.descriptor = fireLight ? fireLight->lightDesc : nullptr;
    b.shared = getSharedRenderState();
    VolumeFireLightPasses passes(*this);
    return ::buildFireLights(b, passes, t);
}

CindralKeltoInstanceMax* VolumeShaderKeltoMax::updateBoundsAndTransform(bool motionBlur, const ::Matrix3& first,
                                                                        const ::Matrix3& second) {
    // The box and the transforms are updated even when there is no instance; a null result only
    // says that there is nothing to hand to the renderer.
    calcBBox(motionBlur);
    shadeInst.setTransforms(coreTransform(first), coreTransform(second));
    if (!instance) return nullptr;
    instance->reservedPointer = nullptr;
    instance->reservedInt = 0;
    for (float& f : instance->reservedFloats) f = 1.0f;
    return instance;
}

// silent holds back the messages only: the light cache is switched off at the end either way. The
// checks use the flags, grid size and step that readVolumeRenderParams stored.
void VolumeShaderKeltoMax::checkRenderSettings(ICdlSimulator* simulator, bool silent) {
    if (!simulator) return;
    const CDLUtils::CdlString name = nodeName(renderData.node);
    const int rendMode = simulator->getParamInt(u"rendMode", 0, 0);
    bool probabilistic = false;
    if (ICdlAtmospheric* atmos = findCindralAtmospheric()) {
        IParamBlock2* block = atmos->GetParamBlock(0);
        probabilistic = block && block->GetInt(kAtmosProbabilistic, 0) != 0;
    }
    KUtils::KeltoCore* core = currentRenderer;
    if (!core) return;
    KUtils::KRenderer* renderer = KUtils::getRenderGlobalContext()->getCurrentRenderer();
    // The renderer's settings count only when the current renderer owns the core this shader was
    // set up for. Otherwise host is null and the checks that need it are skipped.
    const KUtils::KRendererSettings* host =
        renderer && &renderer->getCore() == core ? &renderer->getSettings() : nullptr;
    const KUtils::SequenceSettings& seq = core->getSettings();
    char text[1024];
    if (rendMode == 1 && settings.renderStep > 0.0f) {
        // Computed in double, since squared sizes of a large grid would overflow an int. A 100 x
        // 100 x 100 grid has a diagonal of about 173.2 cells, which at a step of 0.9 needs 192
        // levels.
        const double diagonal = std::sqrt(double(gridSize[0]) * gridSize[0] + double(gridSize[1]) * gridSize[1] +
                                          double(gridSize[2]) * gridSize[2]);
        const double steps = diagonal / double(settings.renderStep);
        // Limited before the conversion, because converting a double beyond the int range is
        // undefined.
        const int n = steps < 2147483647.0 ? int(steps) : 2147483647;
        if (seq.maxTranspLevels < n && !silent) {
            std::snprintf(text, sizeof text,
                          "%s: To get better results with Volumetric Geometry mode rendering,\nyou may need to "
                          "increase the Max transparency levels of Kelto to about %d.",
                          name.c_str(), n);
            showMutedWarning(simulator, text, 1, 1, nullptr, nullptr);
        }
    }
    if ((rendMode == 0 || rendMode == 1) && seq.giOn && host && host->maxRayIntensityOn &&
        (renderFlags & kFlagEmission) && !(renderFlags & kFlagFireLights) && !silent) {
        std::snprintf(text, sizeof text,
                      "%s: Rendering in GI mode without using the %s Fire Lights will produce incorrect "
                      "illumination unless you turn off 'Max ray intens' in Kelto.",
                      name.c_str(), "Emberon");
        showMutedWarning(simulator, text, 15, 1, nullptr, nullptr);
    }
    if ((renderFlags & kFlagLightCache) && rendMode <= 1 && (renderFlags & kFlagDiffuse) && !probabilistic && host &&
        host->imageSamplerType == 3) {
        if (!silent) {
            std::snprintf(text, sizeof text,
                          "%s: Using the Progressive sampler with the Volume Light Cache will slow down the "
                          "rendering considerably.\nThe Volume Light Cache will not be used for this render.",
                          name.c_str());
            showMutedWarning(simulator, text, 9, 1, nullptr, nullptr);
        }
        // Outside the silent test, so the flag goes even when no message is shown.
        renderFlags &= ~uint32_t(kFlagLightCache);
    }
}

void VolumeShaderKeltoMax::readNodeRenderProperties(INode* node) {
    // Before a frame is prepared there is no render time, so the host's current time stands in.
    const TimeValue t = renderData.preparedTime != TimeValue(INT_MIN) ? renderData.preparedTime
                                                                       : GetCOREInterface()->GetTime();
    ::readNodeRenderProperties(objectProperties, node, t, nullptr);
    // The core reads its own copies, so they have to be refreshed whenever the properties are read
    // again.
    giFlags = objectProperties.flags;
    settings.giMultiplier = objectProperties.giMultiplier;
}

void VolumeShaderKeltoMax::initThreadData(bool allocate) {
    // Set on every call, even without allocation, and null when the instance could not be made.
    geomGenerator.instanceObject = instance ? &instance->record : nullptr;
    shadeData = instance ? static_cast<KUtils::KeltoShadeData*>(instance) : nullptr;
    if (!allocate) return;
    KUtils::KeltoCore* core = KUtils::getRenderGlobalContext()->getCurrentCore();
    // Stored even when null, which makes checkRenderSettings return early instead of using an
    // older core.
    currentRenderer = core;
    if (!core) return;
    // The previous pools go first; a shortage leaves none.
    if (!resizeThreadPools(core->getThreadCount()))
        CDLUtils::logPrintf("[ERROR] No memory for the per-thread records of %s.\n",
                            nodeName(renderData.node).c_str());
}

LightKeltoInstanceMax* VolumeShaderKeltoMax::createLightInstance() {
    // Kept because prepareShadeContext needs it for each atmospheric shading call. The atmospheric
    // flag is taken from renderFlags, so the parameters have to be read first.
    lightInstance = ::createLightInstance(renderData.node, (renderFlags & kFlagAtmospheric) != 0);
    return lightInstance;
}

// The light is recognised by its descriptor, so any object sharing it counts as this shader's. A
// disabled light of this shader returns false and sets *disabled to 1; in all other cases
// *disabled is not written, so the caller has to preset it.
bool VolumeShaderKeltoMax::isFireLightsNode(Object* light, int* disabled) {
    if (!fireLight || !fireLight->lightDesc || !light || light->ClassID() != FIRE_LIGHT_OBJECT_CLASS_ID)
        return false;
    ObjLightDesc* desc = fireLight->lightDesc;
    if (static_cast<FireLightObject*>(light)->lightDesc != desc) return false;
    if (!static_cast<FireLightsKeltoMax*>(desc)->disabled) return true;
    if (disabled) *disabled = 1;
    return false;
}

bool VolumeShaderKeltoMax::getMotionBlurSettings(TimeValue t, INode* node, const CdlMotionBlurOverride* override,
                                                 int* shutterStart, int* shutterEnd, bool* velocityElement) {
    return motionBlurSettings(t, node, override, shutterStart, shutterEnd, velocityElement);
}

::Matrix3* VolumeShaderKeltoMax::getSimulatorTransform(::Matrix3* out, INode* node, TimeValue t) {
    if (!out) return out;
    *out = ::Matrix3();
    getSimulatorTFormIncludingXFormKelto(node, t, out);
    return out;
}

// Host hooks.

KUtils::ProgressCallback* VolumeShaderKeltoMax::progressBegin() {
    // Takes the address of the pointer, so the window made on first use is stored in renderData,
    // whose destructor deletes it.
    return openProgressWindow(&renderData.progressWindow);
}

void VolumeShaderKeltoMax::progressSetText(const char* text) {
    setProgressWindowText(renderData.progressWindow, text);
}

int VolumeShaderKeltoMax::progressUpdate(int done, int total) {
    return updateProgressWindow(renderData.progressWindow, done, total);
}

void VolumeShaderKeltoMax::progressEnd() { closeProgressWindow(renderData.progressWindow); }

// The maps, time and transforms come from renderData as last prepared, so a sample is right only
// for that frame; the grid size comes from the core.
KUtils::AColor VolumeShaderKeltoMax::SampleTexture(int map, const Vector& uvw, const Vector& gridPoint) {
    VolumeTextureSource src;
    src.maps = renderData.texmaps;
    src.time = renderData.preparedTime;
    src.worldTM = renderData.gridToWorld;
    src.objectTM = renderData.gridToObject;
    for (int a = 0; a < 3; ++a) src.gridSize[a] = gridSize[a];
    const ::AColor c =
        sampleVolumeTexture(src, map, Point3(uvw.x, uvw.y, uvw.z), Point3(gridPoint.x, gridPoint.y, gridPoint.z));
    return KUtils::AColor(c.r, c.g, c.b, c.a);
}

bool VolumeShaderKeltoMax::hasTexmap(int map) {
    // The bounds test lets the core ask for any map number; one outside the slots simply has no
    // map.
    return map >= 0 && map < kRenderDataTexmaps && renderData.texmaps[map] != nullptr;
}

Vector& VolumeShaderKeltoMax::getVelocity(Vector& out, const Vector& p) {
    out = Vector(0, 0, 0);
    CindralFrameData* frame = channelFrames[7];
    // Only the first velocity channel is tested, and the reads below then take three channels in a
    // row starting from it.
    if (!frame || !frame->channels[GridChannels::ChVelX].valid) return out;
    float v[3] = {0, 0, 0};
    // A point exactly on whole coordinates reads its voxel directly: (4, 7, 2) does, (4.5, 7, 2)
    // is interpolated. An infinity equals its own floor, hence the finite tests, and the limit of
    // 2e9 keeps the conversion to int32_t in range.
    if (p.x == std::floor(p.x) && p.y == std::floor(p.y) && p.z == std::floor(p.z) && std::isfinite(p.x) &&
        std::isfinite(p.y) && std::isfinite(p.z) && std::fabs(p.x) < 2e9f && std::fabs(p.y) < 2e9f &&
        std::fabs(p.z) < 2e9f) {
        const int32_t cell[3] = {int32_t(p.x), int32_t(p.y), int32_t(p.z)};
        frame->readVoxelChannels(cell, GridChannels::ChVelX, 3, v);
    } else {
        const float pos[3] = {p.x, p.y, p.z};
        frame->sampleChannelsLinear(pos, GridChannels::ChVelX, 3, v);
    }
    // Both factors scale the stored velocity, so a play speed of 2 with a multiplier of 0.5 leaves
    // it unchanged.
    const float s = settings.playSpeed * settings.motionBlurMultiplier;
    out = Vector(v[0] * s, v[1] * s, v[2] * s);
    return out;
}

// Every index other than 1 gives the node.
void* VolumeShaderKeltoMax::getHostObject(int index) { return index == 1 ? renderData.hostData : renderData.node; }

// Renderer shading hooks.

void VolumeShaderKeltoMax::shadeSurface(KUtils::KeltoContext* ctx) {
    // Without an instance the context is left untouched.
    if (instance) instance->fullShade(ctx, 0);
}

void VolumeShaderKeltoMax::prepareShadeContext(KUtils::KeltoContext* ctx) {
    if (!ctx) return;
    KUtils::KRenderInstance* shaded = nullptr;
    // An atmospheric is shaded through the light instance and any other mode through the geometry
    // instance. If the chosen one is missing, the context keeps the instance it came with.
    if (renderFlags & kFlagAtmospheric)
        shaded = lightInstance;
    else
        shaded = instance;
    if (shaded) ctx->currentInstance = shaded;
}

// Exports.

EMBERON_EXPORT IVolumeShader3dsMax* createVolumeShaderKeltoMax(INode* node, void* hostData) {
    VolumeShaderKeltoMax* shader = new VolumeShaderKeltoMax(node, hostData);
    return shader;  // null when the renderer's allocator had no block
}

// The virtual destructor leads from the interface to the whole object and to the class's own
// operator delete, so the block returns to the renderer's allocator.
EMBERON_EXPORT void deleteVolumeShaderKeltoMax1(IVolumeShader3dsMax* shader) { delete shader; }

// The same object reached through its core pointer. The two pointers may differ in address, so
// each has to go to the function of its own type, and only one of the two may be called per
// shader.
EMBERON_EXPORT void deleteVolumeShaderKeltoMax2(VolumeShader* shader) { delete shader; }
