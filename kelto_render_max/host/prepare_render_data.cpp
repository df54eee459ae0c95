// Per-frame preparation of a host volume shader: the cache frame of the
// render time, the core's settings and channels, the texture maps, the grid
// transforms (static or over the shutter), the cutter, the render-settings
// check, the volume light cache and the fire lights.
#include "kelto_render_max/host/prepare_render_data.h"

#include "kelto_render_max/cache/cache_records.h"
#include "kelto_render_max/cache/frame_loader.h"
#include "kelto_render_max/host/host_utils.h"
#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/host/mesh_tree_max.h"
#include "kelto_render_max/host/render_frame.h"
#include "kelto_render_max/host/volume_shader_3dsmax.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/message_box.h"
#include "kelto_render_max/volume_shader/volume_shader.h"
#include "tools/mainplugin/plugin_records.h"

#include <climits>
#include <cmath>
#include <cstdio>

using CDLUtils::CdlString;
using CDLUtils::logPrintf;

namespace {

const int kKindWarning = 1;
// Mute bits of the "dontshow" table.
const int kBitNoGridVelocity = 3;
const int kBitOpenCutterEdges = 10;
const int kBitFireOpacityFallback = 22;

// This text goes to showMutedWarning as it stands, while the two below hold a %s that snprintf
// fills with the node's name first.
const char* const kOpenEdgesWarning =
    "The Render Cutter Geometry has open edges! This may lead to rendering artifacts.\nYou can use 'Edit "
    "Geometry->Select Open Edges' to view them.";
const char* const kNoGridVelocityWarning =
    "%s: There is no Grid Velocity channel in the cache, Motion Blur in the container will be disabled for this "
    "frame!\nPlease enable Grid Velocity export from the Output rollout and simulate again before rendering.";
const char* const kFireOpacityWarning =
    "%s: The 'Fully Visible' Fire Opacity Mode will not work correctly with Probabilistic Shading\nFalling back to "
    "'Use Smoke Opacity' for this render.";

// checkFireOpacityMode compares the current renderer's ClassID with this one and leaves the fire
// opacity mode alone when they match.
const Class_ID kGpuRendererClassID(0x698a4b98, 0x4edd05f5);

// The import errors of a single-file load that ran out of memory (.qer,
// Field3D, OpenVDB).
bool isMemoryImportError(int code) { return code == 5 || code == 7 || code == 9; }

// Texture maps of the render data, by parameter.
struct TexmapParam {
    const WCHAR* name;
    int index;
};
// The displacement map is left out because prepareRenderData fetches it only when the
// "displacement" parameter is on.
const TexmapParam kTexmaps[] = {
    {u"etxt", VolumeShader::kTexFire},   {u"ettxt", VolumeShader::kTexFireOpacity},
    {u"dtxt", VolumeShader::kTexDiffuse}, {u"ttxt", VolumeShader::kTexOpacity},
    {u"stex", VolumeShader::kTexSurface},
};

// Null when there is no simulator, no loader or no loaded frame. Preparation goes on without a
// frame after some failed loads, so callers have to expect null.
CindralFrameData* currentFrame(ICdlSimulator* sim) {
    CacheFrameLoader* loader = sim ? sim->fields().loader : nullptr;
    return loader ? loader->current : nullptr;
}

// The memory reports below share this one latch from the shared render state, whichever shader or
// step ran short.
std::atomic<int64_t>& outOfMemoryLatch() { return getSharedRenderState()->outOfMemoryLatch; }

// A null node or a null name gives an empty string, so the result can go straight into a %s.
CdlString nodeName(INode* node) { return CdlString(node && node->GetName() ? node->GetName() : u""); }

// A node transform that the grid transforms can be made from; the identity
// (logged) otherwise.
Matrix3 usableNodeTransform(const Matrix3& m, const char* what) {
    // The check comes before the matrix enters a product that is later inverted, since a singular
    // factor would leave that product without an inverse.
    if (usableTransform(m)) return m;
    logPrintf("[WARNING] prepareRenderData: the %s is singular; the identity is used\n", what);
    return Matrix3();
}

// The object-to-grid transform of the frame (or of the curve record), Y/Z
// turned for the simulator.
Matrix3 gridTransform(ICdlSimulator* sim, CindralFrameData* frame) {
    // Both callers invert the result, which is why a singular grid is swapped for the identity
    // here instead of being passed on.
    Matrix3 grid = renderGridTransform(sim, frame, sim->fields().renderCurves);
    if (usableTransform(grid)) return grid;
    logPrintf("[WARNING] prepareRenderData: the grid transform is singular; the identity is used\n");
    return Matrix3();
}

float finiteFloat(ICdlSimulator* sim, const WCHAR* name, double t, float fallback) {
    const float v = sim->getParamFloat(name, t, 0);
    // NaN and both infinities are replaced. An infinite "mbmult", for example, gives the fallback
    // 1.0 and a log line, so it can't spread through the motion blur settings.
    if (std::isfinite(v)) return v;
    logPrintf("[WARNING] prepareRenderData: \"%s\" is not a number; %g is used\n", CdlString(name).c_str(),
              double(fallback));
    return fallback;
}

bool isMuted(ICdlSimulator* sim, int bit) {
    IParamBlock2* block = nullptr;
    ParamID id = -1;
    // Without a "dontshow" parameter the message counts as not muted.
    return sim->findParam(u"dontshow", &block, &id) && CDLUtils::isMessageMuted(block, id, bit);
}

// The curve tables that the shader takes from the record: asked for when
// missing; false when one could not be built (memory).
bool buildMissingCurves(RenderCurveRecord* rc, TimeValue t) {
    bool ok = true;
    // The build call stands to the left of "&& ok", so it runs even after an earlier failure and
    // as many tables as possible get built. One call serves both the emission and the fire opacity
    // table.
    if (!rc->emissionCurve || !rc->fireOpacityCurve) ok = rc->buildEmissionCurves(t) && ok;
    if (!rc->colorGradient) ok = rc->buildColorGradient(t) && ok;
    if (!rc->opacityCurve) ok = rc->buildOpacityCurve(t) && ok;
    // The pointers are tested as well as the results, so a builder that reports success but leaves
    // its table null still counts as a failure.
    return ok && rc->emissionCurve && rc->fireOpacityCurve && rc->colorGradient && rc->opacityCurve;
}

bool usesBuffer(const VolumeShader* core, const RenderCurveRecord* rc) {
    // Each record pointer is tested for null first. Otherwise a null table in the record would
    // match a null pointer in the shader and look like a buffer in use.
    return (rc->emissionCurve && core->emissionCurve == rc->emissionCurve) ||
           (rc->fireOpacityCurve && core->fireOpacityCurve == rc->fireOpacityCurve) ||
           (rc->colorGradient && core->diffuseGradient == rc->colorGradient) ||
           (rc->opacityCurve && core->opacityCurve == rc->opacityCurve);
}

// After a failed light-cache allocation: this shader lets go of the
// simulator's curve tables; the tables themselves are freed only when no
// other shader of the simulator (its instances) still reads them.
void dropCurveBuffers(ICdlSimulator* sim, VolumeShader* core) {
    // The shader's pointers go before anything is freed, so it can't be left pointing into
    // released tables.
    core->emissionCurve = nullptr;
    core->fireOpacityCurve = nullptr;
    core->diffuseGradient = nullptr;
    core->opacityCurve = nullptr;
    RenderCurveRecord* rc = sim->fields().renderCurves;
    if (!rc) return;
    const SimulatorFields& f = sim->fields();
    for (int i = 0; f.shaders && i < f.shaderCount; ++i) {
        IVolumeShader3dsMax* other = f.shaders[i];
        VolumeShader* otherCore = other ? other->getVolumeShader() : nullptr;
        // One other shader that reads a single table is enough to keep them all, because the
        // buffers are freed together. This shader is skipped in the test.
        if (otherCore && otherCore != core && usesBuffer(otherCore, rc)) {
            logPrintf("prepareRenderData: the curve tables stay for the simulator's other shaders\n");
            return;
        }
    }
    // Reached only when no other shader in the simulator's list points at a table of the record.
    freeChannelBuffers(rc);
}

// The cutter: the "gizmo" node's mesh tree as the simulator's reference 0
// and the shader's cutter.
void installCutter(ICdlSimulator* sim, VolumeRenderData* record, VolumeShader* core, TimeValue t) {
    INode* node = record->node;
    // Cleared before any test, so every early return leaves the shader without a cutter instead of
    // with the one from an earlier frame.
    core->gizmoTree = nullptr;
    // The node tested here is the volume's own, not the gizmo. A hidden or non-renderable volume
    // returns before reference 0 of the simulator is touched.
    if (sim->getParamInt(u"usegizmo", 0, 0) == 0 || !node || !node->Renderable() || node->IsHidden()) return;
    INode* gizmo = sim->getParamNode(u"gizmo", 0, 0);
    MeshTreeMax* tree = MeshTreeMax::get(gizmo, true, MeshTreeMax::kModeCutter);
    // Done before the null test, so a gizmo without a tree also takes the place of the tree
    // referenced before.
    sim->ReplaceReference(0, tree);
    if (!tree) {
        if (gizmo) logPrintf("[WARNING] prepareRenderData: no cutter tree for the gizmo node; no cutter is used\n");
        return;
    }
    // The tree is brought to time t before its mesh is read; the normals and the open-edge search
    // below work on that mesh.
    tree->Update(t);
    Mesh& mesh = tree->mesh();
    // An empty mesh is not asked for normals. A failed build is only logged, and the cutter is
    // still installed.
    if (mesh.getNumFaces() > 0 && !mesh.hasRenderNormals() && !mesh.buildRenderNormals())
        logPrintf("[WARNING] prepareRenderData: no render normals for the cutter mesh\n");
    // The mute bit is looked up first so that a muted warning doesn't cost a search through the
    // whole mesh.
    if (!isMuted(sim, kBitOpenCutterEdges)) {
        BitArray open;
        if (!mesh.FindOpenEdges(open))
            logPrintf("[WARNING] prepareRenderData: the cutter's open edges could not be looked for\n");
        else if (!open.IsEmpty())
            showMutedWarning(sim, kOpenEdgesWarning, kBitOpenCutterEdges, kKindWarning, nullptr, nullptr);
    }
    const KUtils::Transform objectTM = toTransform(gizmo->GetObjectTM(t));
    // Both arguments get the object transform at t, so the cutter stays fixed even when the
    // volume's own transforms differ between shutter start and end.
    core->setGizmoTransform(objectTM, objectTM);
    core->gizmoTree = tree;
}

}  // namespace

// False covers missing inputs, a frame already prepared and a shortage of memory, so it does not
// by itself mean an error. A load that fails for another reason doesn't stop the work: the steps
// below then run with a null frame.
bool prepareRenderData(ICdlSimulator* sim, IVolumeShader3dsMax* shader, TimeValue t, bool volumetric, int flags) {
    // 1.
    VolumeShader* core = shader ? shader->getVolumeShader() : nullptr;
    if (!core) return false;
    VolumeRenderData* record = shader->getRenderData();
    if (!record || !sim) {
        logPrintf("[ERROR] prepareRenderData: no render data or no simulator\n");
        return false;
    }

    // 2. An even bit acts while the simulator is not rendering, the odd bit
    // above it always.
    const bool rendering = simulatorIsRendering(sim);
    // If evenBit is 4, a flags value of 4 acts only while the simulator is not rendering, and a
    // value of 8 acts in both cases. Each even bit therefore needs the bit above it kept free for
    // its partner.
    auto applies = [flags, rendering](int evenBit) { return (flags & (evenBit << 1)) || (!rendering && (flags & evenBit)); };
    const bool skipDisplacement = applies(kPrepareSkipDisplacement);
    const bool skipCutter = applies(kPrepareSkipCutter);
    const bool skipFireLights = applies(kPrepareSkipFireLights);
    const bool quietLoad = applies(kPrepareQuietLoad);
    const bool quietSettings = applies(kPrepareQuietSettings);
    const bool quietDisplacement = applies(kPrepareQuietDisplacement);
    const bool skipMotionBlur = applies(kPrepareSkipMotionBlur);
    const bool skipLightCache = applies(kPrepareSkipLightCache);

    // 3.
    if ((core->renderFlags & VolumeShader::kFlagDataPresent) && record->preparedTime == t) {
        // preparedTime is stamped before the load, so a matching time alone doesn't show that data
        // arrived; the data flag has to be set too.
        logPrintf("skip prepareRenderData() preparedTime:%d t:%d\n", record->preparedTime, t);
        return false;
    }

    // 4, 5.
    INode* node = record->node;
    const CdlString name = nodeName(node);
    logPrintf("prepareRenderData() of %s %d\n", name.c_str(), t);
    record->preparedTime = t;
    getSharedRenderState()->paramLogger.logObject(sim, 0, t, node ? node->GetName() : u"",
                                                  node ? node->GetHandle() : 0, nullptr);

    // 6. A load that ran out of memory has told the user; the render stops.
    CacheLoadResult load;
    loadRenderFrame(&load, sim, t, quietLoad);
    CacheFrameLoader* loader = sim->fields().loader;
    // All the conditions must hold for the stop. If the loader still has a current frame, or its
    // last error is of another kind, preparation continues.
    if (load.code != kLoadOk && load.code != kLoadUnchanged && loader && isMemoryImportError(loader->lastError) &&
        !loader->current) {
        logPrintf("[ERROR] prepareRenderData: the frame of %d could not be loaded (memory)\n", t);
        reportOutOfMemoryOnce(outOfMemoryLatch(), nullptr);
        return false;
    }
    CindralFrameData* frame = currentFrame(sim);

    // 7, 8.
    shader->initThreadData(rendering);
    core->settings.motionBlurMultiplier = finiteFloat(sim, u"mbmult", t, 1.0f);

    // 9. A curve that cannot be built leaves the volume without it: a
    // shortage like the light cache's.
    RenderCurveRecord* rc = sim->fields().renderCurves;
    if (volumetric && rc) {
        for (int i = 0; i < 3; ++i) readChannelSelection(rc, i, sim, frame, false);
        if (!buildMissingCurves(rc, t)) {
            logPrintf("[ERROR] prepareRenderData: the curves of %s could not be built\n", name.c_str());
            // Unlike a failed load, this shortage is not reported to the user here; it is logged
            // and left in the shader's outOfMemory flag.
            core->outOfMemory = true;
            return false;
        }
    }

    // 10.
    for (Texmap*& map : record->texmaps) map = nullptr;
    // The slots were all cleared just before, so a map taken off a parameter since the last frame
    // doesn't linger in the record.
    for (const TexmapParam& m : kTexmaps) record->texmaps[m.index] = sim->getParamTexmap(m.name, 0, 0);
    if (sim->getParamInt(u"displacement", t, 0) != 0)
        record->texmaps[VolumeShader::kTexDisplacement] = sim->getParamTexmap(u"displ2", 0, 0);

    // 11, 12.
    Matrix3 nodeTM;
    shader->getSimulatorTransform(&nodeTM, node, t);
    // True means failure here, the reverse of this function's own result.
    if (readVolumeRenderParams(rc, sim, core, frame, nodeTM, t, skipDisplacement, quietDisplacement, volumetric)) {
        reportOutOfMemoryOnce(outOfMemoryLatch(), nullptr);
        return false;
    }

    // 13.
    const uint32_t f = core->renderFlags;
    // The entries follow the slot order of record->texmaps: four tested slots, seven that are
    // always taken, then fire opacity at index 11. A new slot must be added at the matching place.
    // The flags were copied after readVolumeRenderParams, so changes it makes to them count.
    const bool mapUsed[kRenderDataTexmaps] = {
        (f & (VolumeShader::kFlagEmissionTexture | VolumeShader::kFlagModEmission)) != 0,
        (f & (VolumeShader::kFlagDiffuseTexture | VolumeShader::kFlagModDiffuse)) != 0,
        (f & (VolumeShader::kFlagOpacityTexture | VolumeShader::kFlagModOpacity)) != 0,
        (f & VolumeShader::kFlagSurfaceTexture) != 0,
        true, true, true, true, true, true, true,
        (f & (VolumeShader::kFlagFireOpacityTexture | VolumeShader::kFlagModFireOpacity)) != 0,
        true, true, true,
    };
    for (int i = 0; i < kRenderDataTexmaps; ++i)
        if (record->texmaps[i] && mapUsed[i]) getTexmapValidity(record->texmaps[i], t);

    // 14, 15.
    core->settings.frameDuration = float(GetTicksPerFrame()) * 0.00020833334f;
    shader->readNodeRenderProperties(node);

    // 16.
    if (skipMotionBlur || !setupMotionBlur(record, sim, t, record->explicitMotionBlur)) {
        // The static case: motion blur is skipped, or setupMotionBlur returned false and so set no
        // transforms. One set, taken at t, serves the whole frame.
        const Matrix3 grid = gridTransform(sim, frame);
        const Matrix3 node0 = usableNodeTransform(nodeTM, "node transform");
        const Matrix3 gridToObject = Inverse(grid);
        // The left factor applies first: grid to object, then object to world. Swapping the
        // factors would give a different transform.
        const Matrix3 gridToWorld = gridToObject * node0;
        record->gridToWorld = gridToWorld;
        record->gridToObject = gridToObject;
        const KUtils::Transform worldToGrid = toTransform(Inverse(gridToWorld));
        // The same world-to-grid transform is given for both ends of the shutter, so the volume
        // stands still.
        core->setNodeTransforms(worldToGrid, worldToGrid, toTransform(grid));
        shader->updateBoundsAndTransform(core->settings.moving, nodeTM, nodeTM);
    }

    // 17.
    if (!skipCutter) installCutter(sim, record, core, t);

    // 18.
    if (frame) checkFireOpacityMode(record, sim, quietSettings);

    // 19.
    if (!skipLightCache && !(core->renderFlags & VolumeShader::kFlagIsosurface) &&
        (core->renderFlags & VolumeShader::kFlagLightCache) && core->lightCache) {
        if (!core->allocateGridLightCache()) {
            logPrintf("[ERROR] prepareRenderData: no memory for the volume light cache of %s\n", name.c_str());
            // The flag is cleared so the shader no longer claims a light cache that could not be
            // allocated. Dropping the curve tables then gives memory back where no other shader
            // needs them.
            core->renderFlags &= ~uint32_t(VolumeShader::kFlagLightCache);
            dropCurveBuffers(sim, core);
            core->outOfMemory = true;
            return false;
        }
    }

    // 20, 21.
    if (!skipFireLights) shader->buildFireLights(sim, t);
    return true;
}

// True only when the volume moves and the shutter transforms have been set. With just a velocity
// element the velocity channel is attached, but the result is false and prepareRenderData sets the
// static transforms.
bool setupMotionBlur(VolumeRenderData* record, ICdlSimulator* sim, TimeValue t,
                     const CdlMotionBlurOverride* explicitRecord) {
    VolumeShader* core = record ? record->shader : nullptr;
    IVolumeShader3dsMax* shader = record ? record->iface : nullptr;
    if (!core || !shader || !sim) return false;

    // 1, 2.
    VolumeRenderSettings& s = core->settings;
    // Reset first, so a return without a frame or without blur can't leave the value of an earlier
    // frame.
    s.moving = false;
    // At least 1, because the shutter times below are divided by it.
    const int ticksPerFrame = GetTicksPerFrame() > 0 ? GetTicksPerFrame() : 1;
    int start = t, end = t;
    bool velocityElement = false;
    if (record->node &&
        shader->getMotionBlurSettings(t, record->node, explicitRecord, &start, &end, &velocityElement))
        s.moving = true;

    // 3 to 5.
    CindralFrameData* frame = currentFrame(sim);
    if (!frame) return false;
    // The three components are requested even when blur is off, since the velocity element needs
    // them. The results are dropped; ChVelX is requested again below for slot 7.
    if (velocityElement)
        for (int ch = GridChannels::ChVelX; ch <= GridChannels::ChVelZ; ++ch) frame->getChannel(ch);
    if (!velocityElement && !s.moving) return false;

    // 6.
    s.motionBlurCenter = float(((double(start) + double(end)) / 2.0 - double(t)) / ticksPerFrame);
    // Both values are in frames, the centre relative to t. With t = 0, 160 ticks per frame and a
    // shutter from 0 to 80, the centre is 0.25 and the duration 0.5; a shutter from -40 to 40 has
    // its centre at 0.
    s.motionBlurDuration = float((double(end) - double(start)) / ticksPerFrame);

    // 9 (first half). The velocity goes into slot 7 before the motion-blur
    // pass below, which reads it through the shader's velocity.
    core->attachChannel(frame, 7, frame->getChannel(GridChannels::ChVelX));

    // 7.
    if (s.moving) {
        // The grid transform is taken once and shared by both shutter ends; only the node's
        // transform differs between them.
        const Matrix3 grid = gridTransform(sim, frame);
        const Matrix3 gridToObject = Inverse(grid);
        Matrix3 node0, node1;
        shader->getSimulatorTransform(&node0, record->node, start);
        shader->getSimulatorTransform(&node1, record->node, end);
        const Matrix3 gridToWorld0 = gridToObject * usableNodeTransform(node0, "node transform at shutter start");
        const Matrix3 gridToWorld1 = gridToObject * usableNodeTransform(node1, "node transform at shutter end");
        // The record has room for one grid-to-world transform and keeps the one at shutter start.
        record->gridToWorld = gridToWorld0;
        record->gridToObject = gridToObject;
        core->setNodeTransforms(toTransform(Inverse(gridToWorld0)), toTransform(Inverse(gridToWorld1)),
                                toTransform(grid));
        shader->updateBoundsAndTransform(true, node0, node1);
        warnNoGridVelocity(record, sim, false);
        const int mode = sim->getParamInt(u"rendMode", 0, 0);
        // Render modes 4 to 6 skip this pass. calcMotionBlur returns true on failure, which is
        // reported but doesn't change the result: the shutter transforms stay in force.
        if (s.motionBlurGrid && (mode < 4 || mode > 6) && getSharedRenderState()->skipSwitch == 0 &&
            shader->calcMotionBlur(-1))
            reportOutOfMemoryOnce(outOfMemoryLatch(), nullptr);
    }

    // 9.
    return s.moving;
}

void warnNoGridVelocity(VolumeRenderData* record, ICdlSimulator* sim, bool quiet) {
    if (!record || !sim || quiet || !record->node) return;
    CindralFrameData* frame = currentFrame(sim);
    if (!frame) return;
    bool missing = false;
    // One missing component out of three is enough for the warning.
    for (int ch = GridChannels::ChVelX; ch <= GridChannels::ChVelZ; ++ch) missing = missing || !frame->hasChannel(ch);
    if (!missing) return;
    char text[1024];
    // snprintf cuts the text at the buffer's size, so a very long node name shortens the message
    // instead of overrunning it.
    std::snprintf(text, sizeof text, kNoGridVelocityWarning, nodeName(record->node).c_str());
    showMutedWarning(sim, text, kBitNoGridVelocity, kKindWarning, nullptr, nullptr);
}

void checkFireOpacityMode(VolumeRenderData* record, ICdlSimulator* sim, bool quiet) {
    VolumeShader* core = record ? record->shader : nullptr;
    if (!core || !record->iface || !sim) return;

    // 1.
    bool probabilistic = false;
    if (ICdlAtmospheric* atmos = findCindralAtmospheric()) {
        // The block count is checked before block 0 is asked for. Without an atmospheric or a
        // block, shading counts as not probabilistic and no fallback takes place.
        IParamBlock2* pb = atmos->NumParamBlocks() > 0 ? atmos->GetParamBlock(0) : nullptr;
        probabilistic = pb && pb->GetInt(kAtmosProbabilistic, 0) != 0;
    }

    // 2.
    const int mode = sim->getParamInt(u"rendMode", 0, 0);
    // Called ahead of the mode and renderer tests below, so it runs for every render mode. As
    // prepareRenderData comes here only with a loaded frame, the settings check depends on a frame
    // too.
    record->iface->checkRenderSettings(sim, quiet);

    // 3.
    if (mode != 0 && mode != 1) return;
    // With false, no renderer is created if none exists, so the result may be null.
    Renderer* renderer = GetCOREInterface()->GetCurrentRenderer(false);
    if (renderer && renderer->ClassID() == kGpuRendererClassID) return;
    if (!(core->renderFlags & VolumeShader::kFlagEmission) || !probabilistic) return;
    if (sim->getParamInt(u"fire_opacity_mode", 0, 0) != 1) return;
    // quiet silences only the message; the fallback below is applied either way.
    if (!quiet) {
        char text[1024];
        std::snprintf(text, sizeof text, kFireOpacityWarning, nodeName(record->node).c_str());
        showMutedWarning(sim, text, kBitFireOpacityFallback, kKindWarning, nullptr, nullptr);
    }
    // Only the shader's setting changes. The simulator's parameter keeps its 1, so the test gives
    // the same answer at the next frame.
    core->settings.fireOpacityMode = 0;
}

// Every condition must pass: a visible node or "persistlights", a nonzero "earg", render mode 0 or
// 1, and "al_enable".
bool needsFireLights(VolumeRenderData* record, ICdlSimulator* sim) {
    if (!record || !sim) return false;
    INode* node = record->node;
    const bool visible = node && node->Renderable() && !node->IsHidden();
    // "persistlights" keeps the lights of a hidden or non-renderable volume, and also lets a
    // record without a node through.
    if (!visible && sim->getParamInt(u"persistlights", 0, 0) == 0) return false;
    if (sim->getParamInt(u"earg", 0, 0) == 0) return false;
    const int mode = sim->getParamInt(u"rendMode", 0, 0);
    if (mode != 0 && mode != 1) return false;
    return sim->getParamInt(u"al_enable", 0, 0) != 0;
}
