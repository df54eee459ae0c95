/*
 * Prepares a host's particles for rendering one frame. prepareRenderData runs first: it copies
 * parameters into the shader, attaches the cutter and glass trees and links the liquid.
 * buildPerFrameData then collects the particle systems on worker threads, multiplies them if
 * asked, and builds either a fog grid or a sphere tree. Particles go straight into the render
 * records or through staging arrays when a later step needs them. Both entry points use the same
 * lock, and a failed build throws away the frame's data, so no half-built set remains.
 */
#include "kelto_render_max/host/particle_render_data.h"

#include "kelto_render_max/host/host_utils.h"
#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/host/mesh_tree_max.h"
#include "kelto_render_max/host/volume_render_data.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_string.h"
#include "kelto_render_max/utils/message_box.h"
#include "kelto_render_max/utils/progress_wnd.h"
#include "kelto_render_max/volume_shader/transform_math.h"
#include "platform/kelto/kelto_alloc.h"
#include "tools/mainplugin/plugin_records.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

using CDLUtils::CdlString;
using CDLUtils::logPrintf;
using CDLUtils::showMessageBox;
using CDLUtils::showMessageUnlessMuted;

namespace {

// With this transform a box is taken as it stands, without rotation, scale or offset.
KUtils::Transform identityTransform() {
    KUtils::Transform t;
    t.m[0] = KUtils::Vector(1.0f, 0.0f, 0.0f);
    t.m[1] = KUtils::Vector(0.0f, 1.0f, 0.0f);
    t.m[2] = KUtils::Vector(0.0f, 0.0f, 1.0f);
    t.offs = KUtils::Vector(0.0f, 0.0f, 0.0f);
    return t;
}

// This text and the age text below take the name of the host's node first and the particle
// system's name second.
const char* const kNoVelocity =
    "%s: There is no Particle Velocity in the particle system:\n%s.\nMotion Blur for this system will be disabled "
    "for this frame.\nPlease enable Particle Velocity export from the Output rollout and simulate again before "
    "rendering.";
const char* const kNoAge =
    "%s: There is no Particle Age in the particle system: %s.\nSize animation by Particle Age for this system will "
    "be disabled for this frame.\nPlease enable Particle Age export from the Output rollout and simulate again "
    "before rendering.";
const char* const kFoamNoLiquid =
    "Rendering foam with no Liquid Simulator specified will have no proper color tint, in case of colored "
    "liquid.\nPlease connect a Liquid Simulator in the Particle Shader.";
const char* const kMistDisplacement =
    "Rendering mist/splash in point mode with Liquid Simulator specified will consume additional memory for the "
    "displacement. You may disable the Liquid Simulator option to prevent this.";
const char* const kFogShortage =
    "Could not allocate enough memory for the Particle Shader Fog! It will be disabled for this render!\nPlease "
    "increase the Fog Voxel Size and try again.";

// The six bounds are the minimum x, y, z followed by the maximum x, y, z. Both transforms are
// reset because an earlier frame may have left those of a fog or liquid grid.
void setParticleBox(ParticleRenderData& rd, const float bounds[6]) {
    rd.worldTransform = identityTransform();
    rd.objectTransform = identityTransform();
    rd.objectBox = Box3(Point3(bounds[0], bounds[1], bounds[2]), Point3(bounds[3], bounds[4], bounds[5]));
}

float atLeastZero(float v) { return v < 0.0f ? 0.0f : v; }

// The abort and shortage roads of one build step: an abort asks the
// renderer to stop (once per render), a shortage goes to the renderer's log.
// True when the step failed.
bool stepFailed(ParticleBuildShader* shader, bool failed, const char* shortageText) {
    // The user's abort is tested first, so a step that failed because of it is not reported as a
    // memory shortage. The null text makes the latch call stop the render without a message.
    if (shader->userAborted()) {
        reportOutOfMemoryOnce(getSharedRenderState()->outOfMemoryLatch, nullptr);
        return true;
    }
    // A step can report success and still have raised abortFlag on the way, so both are looked at.
    // Callers without a result of their own pass false and rely on the flag.
    if (!failed && !shader->abortFlag) return false;
    shader->logToRenderer(shortageText);
    return true;
}

// Reference `ref` of the host: the mesh tree of node `name` when `use` is
// on and the node has one (made on first use); cleared otherwise, so that a
// switched-off cutter or glass of an earlier frame stays out.
void referMeshTree(mainplugin::ParticleHost* host, int ref, const WCHAR* use, const WCHAR* name, int mode,
                   TimeValue t) {
    // The pointer stays null when the switch is off, and storing null below is what clears the
    // reference.
    MeshTreeMax* tree = nullptr;
    if (host->getParamInt(use, t, 0) != 0) {
        INode* node = host->getParamNode(name, t, 0);
        tree = MeshTreeMax::get(node, true, mode);
        // Without a chosen node there is nothing to warn about; the warning is for a node whose
        // tree could not be made.
        if (node && !tree)
            logPrintf("[WARNING] prepareRenderData: no mesh tree for the %s node\n", CdlString(name).c_str());
    }
    if (!host->ReplaceReference(ref, tree)) {
        logPrintf("[WARNING] prepareRenderData: the %s mesh tree could not be kept\n", CdlString(name).c_str());
        // If the new tree was refused, the slot is emptied, so the build does not use the tree of
        // another node.
        host->ReplaceReference(ref, nullptr);
    }
}

// The host's mesh tree of reference `ref` brought up to date at t; null
// without one or when its build ran out of memory (the frame goes on
// without it).
MeshTreeMax* updatedMeshTree(mainplugin::ParticleHost* host, int ref, TimeValue t) {
    ReferenceTarget* target = host->GetReference(ref);
    // The class is checked before the cast, because the reference slot holds a general target.
    if (!target || target->ClassID() != MeshTreeMax::classID()) return nullptr;
    MeshTreeMax* tree = static_cast<MeshTreeMax*>(target);
    tree->Update(t);
    // The result of Update cannot tell success from failure, since it is also false when the tree
    // was already current. buildFailed makes the difference.
    return tree->buildFailed() || !tree->node() ? nullptr : tree;
}

// A time in ticks, clamped into the TimeValue range.
TimeValue ticksAt(double t) {
    // Converting a double outside the int range is undefined, so the limits are applied first. The
    // negated comparison sends NaN to INT_MIN as well.
    if (!(t > double(INT_MIN))) return INT_MIN;
    if (!(t < double(INT_MAX))) return INT_MAX;
    return TimeValue(t);
}

// Ends the collection of the held provider and deletes it.
void dropHeldProvider(mainplugin::ParticleHost* host, bool collecting) {
    // The host owns the held provider. Pass collecting as true only between beginCollection and
    // endCollection, so that the two calls stay paired.
    if (!host->heldProvider) return;
    if (collecting) host->heldProvider->endCollection();
    delete host->heldProvider;
    host->heldProvider = nullptr;
}

}  // namespace

void ParticleCollectSettings::read(mainplugin::ParticleHost* host, TimeValue t, int mode) {
    // The two switches on these lines are read at time 0, so animating them has no effect; the
    // values below are read at t. Ignoring the size applies in mode 3 alone.
    sizeByAge = host->getParamInt(u"szmul_pa", 0, 0) != 0;
    ignoreSize = mode == 3 && host->getParamInt(u"ignoresize", 0, 0) != 0;
    countMultiplier = host->getParamFloat(u"cntmul", t, 0);
    verticalOffset = host->getParamFloat(u"vertoffs", t, 0);
    sizeLimit = host->getParamFloat(u"szlimit", t, 0);
    sizeMultiplier = host->getParamFloat(u"szmul", t, 0);
    sizeAdd = host->getParamFloat(u"szadd", t, 0);
    radiusVariation = host->getParamFloat(u"pvar", t, 0);
    sizeVariation = host->getParamFloat(u"szvar", t, 0);
    sizeDistribution = host->getParamFloat(u"szdist", t, 0);
    motionStep = host->getParamFloat(u"mbstep", t, 0);
    motionLimit = host->getParamInt(u"mblimit", t, 0);
    multiplyInSphere = host->getParamInt(u"cntmul_inc_meth", t, 0) != 0;
    multiplyNeighbours = host->getParamInt(u"cntmul_inc_nbrs", t, 0);
    // Clamped to the range 0 to 1: 1.7 becomes 1 and -0.2 becomes 0.
    pointAlpha = std::min(1.0f, std::max(0.0f, host->getParamFloat(u"ptAlpha", t, 0)));
    if (!(pointAlpha == pointAlpha)) pointAlpha = 0.0f;
    pointSize = atLeastZero(host->getParamFloat(u"ptSize", t, 0));
    pointShadowStrength = atLeastZero(host->getParamFloat(u"ptShadStren", t, 0));
    pointSizeExtra = atLeastZero(host->getParamFloat(u"ptSizeExtra", t, 0));
}

void ParticleCollectSettings::storeIn(ParticleShaderCommon& core) const {
    // Only the values that the shader core keeps as fields are copied here. The rest reach it with
    // each job, through the arguments that collectParticles fills.
    core.multiplyInSphere = multiplyInSphere ? 1 : 0;
    core.multiplyNeighbours = multiplyNeighbours;
    core.pointAlpha = pointAlpha;
    core.pointSize = pointSize;
    core.pointShadowStrength = pointShadowStrength;
    core.pointSizeExtra = pointSizeExtra;
}

// The unit box and identity transforms are placeholders until a build sets the real ones.
ParticleRenderData::ParticleRenderData()
    : reserved(nullptr),
      node(nullptr),
      hostData(nullptr),
      motionBlurOverride(nullptr),
      reflectionMap(nullptr),
      environmentMap(nullptr),
      colourMap(nullptr),
      time(0),
      worldTransform(identityTransform()),
      objectTransform(identityTransform()),
      objectBox(Point3(0.0f, 0.0f, 0.0f), Point3(1.0f, 1.0f, 1.0f)),
      progressWindow(nullptr) {}

ParticleRenderData::~ParticleRenderData() {
    // The override block and the progress window are owned here. The override is released with
    // vfree, so it must come from the matching allocator. The node and the maps are borrowed and
    // left alone.
    vfree(motionBlurOverride);
    delete progressWindow;
}

void ParticleRenderData::collectParticles(CDLUtils::Job* job, ParticleShaderCommon& core,
                                          mainplugin::ParticleHost* host, VolumeRenderSettings& settings,
                                          const ParticleCollectSettings& c) {
    // Runs once per job, on the job threads, and changes nothing in the host. The provider is the
    // one buildLocked holds for the system being collected.
    mainplugin::ParticleProvider* provider = host ? host->heldProvider : nullptr;
    mainplugin::ParticleGroupSource* source = provider ? provider->source() : nullptr;
    // The transfer of multiplied particles reads the staging arrays, and by then the provider has
    // been dropped, so a missing source is fine for that pass. Any other pass has nothing to read
    // without one.
    if (!source && job->param != ParticleShaderCommon::kIntakeFromStaging) return;
    ParticleShaderCommon::IntakeArgs args;
    args.verticalOffset = c.verticalOffset;
    args.defaultSize = 1.0f;
    args.offsetAxis = 2;
    args.ageScale = 1.0f;
    args.sizeLimit = c.sizeLimit;
    args.sizeByAgeOn = c.sizeByAge;
    args.sizeMultiplier = c.sizeMultiplier;
    args.sizeAdd = c.sizeAdd;
    args.countMultiplier = c.countMultiplier;
    args.radiusVariation = c.radiusVariation;
    args.sizeVariation = c.sizeVariation;
    args.sizeDistribution = c.sizeDistribution;
    args.ignoreSize = c.ignoreSize;
    args.motionStep = c.motionStep;
    args.motionLimit = c.motionLimit;
    core.addParticles(job, settings, time, source, args);
}

ParticleBuildShader::ParticleBuildShader() : ParticleShaderKelto() {}

ParticleBuildShader::~ParticleBuildShader() = default;

void ParticleBuildShader::doParallelJob(CDLUtils::Job* job) {
    // Each run of the build's jobs lands here; the job's param says which kind of intake it is.
    // buildHost must stay set until the last run has ended.
    renderData.collectParticles(job, *this, buildHost, settings, collect);
}

void ParticleBuildShader::releaseFrameData() {
    // Staging is separate from the frame data and needs its own release, because a build can fail
    // before it reaches the point that frees it.
    clearFrameData();
    freeStaging();
}

KUtils::CriticalSection& particlePrepareLock() {
    // A function-local static is created on first use, safely even when threads race for it. Being
    // one lock for all hosts, it also makes different particle objects prepare one after another.
    static KUtils::CriticalSection lock;
    return lock;
}

void showParticleHostMessage(mainplugin::ParticleHost* host, const char* text, int bit, int type,
                             const char* linkCaption, const char* linkTarget) {
    IParamBlock2* block = nullptr;
    ParamID id = 0;
    // The block is set back to null when the lookup fails, so the message call never gets a block
    // without a matching parameter id. The bit tells the messages apart: 1 foam, 2 mist, 3
    // velocity, 4 age.
    if (!host || !host->findDontShow(&block, &id)) block = nullptr;
    showMessageUnlessMuted(text, block, id, bit, type, linkCaption, linkTarget);
}

namespace {

// The build after the lock is taken; false on the release roads.
bool buildLocked(mainplugin::ParticleHost* host, ParticleBuildShader* s, TimeValue t) {
    ParticleRenderData& rd = s->renderData;
    bool progress = false, messages = false;
    s->detectRenderer(&progress, &messages);
    s->createFrameLightInstance();
    // Falls back to 1 because the motion blur values below are divided by it.
    const int f = GetTicksPerFrame() > 0 ? GetTicksPerFrame() : 1;
    const int mode = host->getParamInt(u"mode", 0, 0);

    // Motion blur.
    int start = t, end = t;
    bool iface = false;
    const bool on = s->getMotionBlurSettings(t, rd.node, rd.motionBlurOverride, &start, &end, &iface);
    s->motionBlurInterface = iface;
    s->settings.moving = on;
    const int moblur = host->getParamInt(u"moblur", t, 0);
    // Zero keeps what the renderer's settings gave. 1 forces motion blur on and any other value
    // forces it off.
    if (moblur != 0) {
        s->settings.moving = moblur == 1;
        // The host flag is set outside the Kelto renderer, and inside it when blur is forced on
        // while the renderer's own is off. The other branch has to clear it, since the flag word
        // also carries other bits.
        if (!s->isKeltoRenderer() || (moblur == 1 && !s->rendererMotionBlurOn()))
            s->shaderFlags |= ParticleShaderCommon::kHostMotionBlur;
        else
            s->shaderFlags &= ~ParticleShaderCommon::kHostMotionBlur;
    }
    // The centre is an offset from t and the duration is a length, both in frames. With 160 ticks
    // per frame, t = 1600 and a shutter from 1600 to 1680, the centre is 40 / 160 = 0.25 and the
    // duration 0.5.
    s->settings.motionBlurCenter = ((start + end) * 0.5f - float(t)) / float(f);
    s->settings.motionBlurDuration = float(end - start) / float(f);
    s->settings.motionBlurMultiplier = host->getParamFloat(u"velmult", t, 0);

    // Cutter and glass, from their node's transforms at the shutter ends.
    const double k = std::trunc(double(f) * s->settings.motionBlurCenter + double(rd.time));
    // This goes back from frames to ticks. With the same numbers k is 1640 and half the shutter is
    // 40, so the ends are 1600 and 1680 again.
    const double halfShutter = double(s->settings.motionBlurDuration) * double(f) * 0.5;
    const TimeValue shutter[2] = {ticksAt(k - halfShutter), ticksAt(k + halfShutter)};
    // Cleared first, so that a cutter which is gone or could not be built does not leave the
    // pointer of an earlier frame.
    s->gizmoTree = nullptr;
    if (host->GetReference(mainplugin::ParticleHost::kRefCutter)) {
        logPrintf("[INFO] Setting Particle Shader Cutter\n");
        // The mesh is taken at the frame time, while the shutter ends supply the movement as two
        // transforms of that one mesh.
        if (MeshTreeMax* cutter = updatedMeshTree(host, mainplugin::ParticleHost::kRefCutter, rd.time)) {
            s->setGizmoTransform(toTransform(cutter->node()->GetObjectTM(shutter[0])),
                                 toTransform(cutter->node()->GetObjectTM(shutter[1])));
            s->gizmoTree = cutter;
        }
    }
    // The wrapper's tree and the pointer to the wrapper are cleared together; glassTree is
    // non-null only when the wrapper has a tree.
    s->glassTree = nullptr;
    s->glassMesh.setTree(nullptr);
    if (host->GetReference(mainplugin::ParticleHost::kRefGlass)) {
        logPrintf("[INFO] Setting Particle Shader Glass\n");
        if (MeshTreeMax* glass = updatedMeshTree(host, mainplugin::ParticleHost::kRefGlass, rd.time)) {
            // Unlike the cutter's transforms, these are stored inverted, so they lead from world
            // space into the glass object's space.
            for (int e = 0; e < 2; ++e)
                s->glassTransforms[e] = volume_math::inverse(toTransform(glass->node()->GetObjectTM(shutter[e])));
            s->glassMesh.setTree(glass);
            s->glassTree = &s->glassMesh;
        }
    }

    // Last frame's data goes before anything is collected.
    s->clearFrameData();

    const float countMultiplier = host->getParamFloat(u"cntmul", t, 0);
    // A multiplier of 1 or less does not start the multiplying step; it is still passed on with
    // the collect settings.
    const bool multiply = countMultiplier > 1.0f;
    const CdlString nodeName(rd.node && rd.node->GetName() ? rd.node->GetName() : u"");
    // Read once here; the job threads only read the copy.
    s->collect.read(host, rd.time, mode);
    s->collect.storeIn(*s);
    // The job threads find the held provider through this pointer. buildPerFrameData resets it
    // when the build is over.
    s->buildHost = host;

    bool foam = false;
    long long total = 0;
    const int systems = host->getParamCount(u"part_systems");
    for (int i = 0; i < systems; ++i) {
        INode* systemNode = host->getParamNode(u"part_systems", rd.time, i);
        mainplugin::ParticleProvider* p = host->providerForNode(systemNode, rd.time);
        // The host may return the provider it already holds, and then it must not be deleted. A
        // different one replaces it, and the old one is freed here.
        if (p != host->heldProvider) {
            delete host->heldProvider;
            host->heldProvider = p;
        }
        // A provider that is not valid stays held; the next system or the drop after the loop
        // frees it.
        if (!p || !p->valid()) continue;
        const char* systemName = p->systemName() ? p->systemName() : "";
        // One system whose name contains "Foam", in that exact case, marks the whole object as
        // foam for the messages below.
        if (std::strstr(systemName, "Foam")) foam = true;
        bool oneThread = false;
        const long long n = p->countToCollect(host->countObject(), rd.time, 0, &oneThread, host->providerRecord);
        // Empty systems are skipped before beginCollection, so they need no matching end call.
        if (n <= 0) {
            logPrintf("[INFO] Skipping empty particle system %s\n", systemName);
            continue;
        }
        total += n;
        p->beginCollection();
        if (messages) {
            char text[2048];
            // A missing channel is only reported. Collection goes on, and the effect that needed
            // the channel is off for this system.
            if (s->settings.moving && !p->hasVelocities()) {
                std::snprintf(text, sizeof text, kNoVelocity, nodeName.c_str(), systemName);
                showParticleHostMessage(host, text, 3, 1, nullptr, nullptr);
            }
            if (s->collect.sizeByAge && !p->hasAges()) {
                std::snprintf(text, sizeof text, kNoAge, nodeName.c_str(), systemName);
                showParticleHostMessage(host, text, 4, 1, nullptr, nullptr);
            }
        }
        logPrintf("[INFO] Particles to collect: %d\n", int(n));
        if (progress) {
            const CdlString text = CdlString::fromFormat("%s: %s", nodeName.c_str(), "Collecting Particles");
            s->progressBegin(text.c_str(), n);
        }
        // Fog reads the staging arrays later, and multiplying works on them, so both need that
        // road. Otherwise the particles go directly into the render records.
        const int param = mode == 4 || multiply ? ParticleShaderCommon::kIntakeStaging
                                                : ParticleShaderCommon::kIntakeRecords;
        // The chain stops at the first call that fails. A system that asks for one thread gets it;
        // -1 leaves the thread count to the callee.
        const bool ran = s->initThreads(oneThread ? 1 : -1) && s->splitRange(n) && s->run(param);
        // The progress bar is closed before the result is judged, so the failure road cannot leave
        // it open.
        if (progress) s->progressEnd();
        if (stepFailed(s, !ran,
                       "Not enough memory to collect the Emberon particles! The particles will not be rendered.")) {
            // The collection of this system is still open here, so the drop has to end it before
            // deleting the provider.
            dropHeldProvider(host, true);
            return false;
        }
        p->endCollection();
    }
    // Each begun collection was ended inside the loop, hence false.
    dropHeldProvider(host, false);
    // Nothing to render is a success, not a failure. The old frame data was already cleared above.
    if (total == 0) return true;

    VolumeShader* liquid = s->liquidShader;
    if (messages) {
        // These hints depend on all systems together, so they wait until the loop has finished.
        if (foam && !liquid && (s->renderFlags & 0x10)) showParticleHostMessage(host, kFoamNoLiquid, 1, 1, nullptr, nullptr);
        if (!foam && liquid && host->liquidDisplacement && mode == 3)
            showParticleHostMessage(host, kMistDisplacement, 2, 1, nullptr, nullptr);
    }

    if (multiply) {
        if (progress) {
            const CdlString text = CdlString::fromFormat("%s: %s", nodeName.c_str(), "Multiplying particle count");
            s->progressBegin(text.c_str(), s->stagePositions.count);
        }
        // Works on the staging arrays and returns the number of particles to transfer. It gives no
        // failure result, so the check below passes false and depends on the abort and the flag.
        const long long m = s->multiplyCount(countMultiplier, s->stagePositions, s->stageVelocities, s->stageSizes,
                                             s->stageValues, s->stageIds, nullptr);
        if (progress) s->progressEnd();
        if (stepFailed(s, false,
                       "Not enough memory to multiply the count of Emberon particles! The particles will not be "
                       "rendered."))
            return false;
        // Fog takes the multiplied particles from staging as they are. The other modes need this
        // second pass to move them into the render records, and a count below 1 leaves nothing to
        // move.
        if (mode != 4 && m >= 1) {
            if (progress) s->progressBegin("Transferring Multiplied Particles", m);
            const bool ran = s->initThreads(-1) && s->splitRange(m) && s->run(ParticleShaderCommon::kIntakeFromStaging);
            if (progress) s->progressEnd();
            if (stepFailed(s, !ran,
                           "Not enough memory to gather the multiplied Emberon particles! The particles will not be "
                           "rendered."))
                return false;
        }
    }

    if (mode == 4 && s->stagePositions.count > 0) {
        const float voxel = host->getParamFloat(u"fogres", t, 0);
        // When the grid cannot be set up, the fog is skipped and the build still goes on.
        if (s->setupFogGrid(s, nodeName.c_str(), s->particleBounds, voxel, 0.8f)) {
            // The fog box is given in grid cells and this transform takes it to the world. A grid
            // of 64 x 32 x 16 cells gives a box from (0,0,0) to (64,32,16).
            s->getGridToWorldAtTime(0.0f, rd.worldTransform);
            rd.objectTransform = identityTransform();
            rd.objectBox = Box3(Point3(0.0f, 0.0f, 0.0f),
                                Point3(float(s->gridSize[0]), float(s->gridSize[1]), float(s->gridSize[2])));
            // The two density parameters multiply, so either one at zero leaves no fog: 0.5 and 2
            // give a density of 1.
            const float density = host->getParamFloat(u"fogmult", t, 0) * host->getParamFloat(u"fogmult_legacy", t, 0);
            const bool built = s->buildFog(s, nodeName.c_str(), voxel, density, s->stagePositions, s->stageVelocities,
                                           s->stageSizes, progress ? getProgressWindow(&rd.progressWindow) : nullptr,
                                           progress, -1);
            // A user abort also ends the fog build early, and that should not be announced as a
            // memory shortage.
            if (!built && !s->userAborted()) showMessageBox(kFogShortage, 0x10);
            if (stepFailed(s, !built, "")) return false;
        }
    }

    // The staging arrays have served the transfer and the fog by now. Freeing them here leaves
    // more memory for the tree.
    s->freeStaging();
    // In mode 4 the box was already set from the fog grid, so only the other modes set it here.
    if (getSharedRenderState()->skipSwitch) {
        // No tree this frame: the record's box is this frame's bounds.
        if (mode != 4) setParticleBox(rd, s->particleBounds);
        return true;
    }
    // The optimising step is limited to modes 0 to 2 and comes before the tree, so the tree is
    // built from the changed sizes.
    if (host->getParamInt(u"optimize", t, 0) != 0 && mode >= 0 && mode <= 2) {
        if (progress) s->progressBegin("Optimizing Particle Congestion", s->spheres.count);
        s->optimizeSizes(nullptr);
        if (progress) s->progressEnd();
        if (stepFailed(s, false,
                       "Not enough memory to optimize the particle congestion of the Emberon particles! The "
                       "particles will not be rendered."))
            return false;
    }
    // Fog has no sphere tree; its bounds are all that is left to refresh.
    if (mode == 4) {
        s->updateBounds();
    } else {
        if (progress) s->progressBegin("Building Tree", 65536);
        s->buildParticleTree(s);
        s->setTransform();
        CindralFrameData* liquidFrame = s->liquidData;
        // With a liquid the object takes the box of the liquid's grid, in cells, with the liquid's
        // own grid-to-world transform. Both the shader and its frame data are needed for that;
        // without either the particle bounds are used.
        if (liquid && liquidFrame) {
            liquid->getGridToWorldAtTime(0.0f, rd.worldTransform);
            rd.objectTransform = identityTransform();
            rd.objectBox = Box3(Point3(0.0f, 0.0f, 0.0f), Point3(float(liquid->gridSize[0]),
                                                                 float(liquid->gridSize[1]),
                                                                 float(liquid->gridSize[2])));
        } else {
            setParticleBox(rd, s->particleBounds);
        }
        if (progress) s->progressEnd();
        if (stepFailed(s, false,
                       "Not enough memory to prepare the Emberon particles! The particles will not be rendered."))
            return false;
        // Comes after the failure check, so an aborted build does not get this far.
        if (mode == 3) s->checkCameraType();
    }
    logPrintf("#~buildPerFrameData %s ^^^^^^^^^\n", nodeName.c_str());
    return true;
}

}  // namespace

void prepareRenderData(mainplugin::ParticleHost* host, ParticleBuildShader* s, TimeValue t) {
    particlePrepareLock().enter();
    KUtils::CriticalSectionGuard guard(particlePrepareLock());
    if (!host || !s) return;
    // The data of the previous render goes first, so even the early returns below leave none of it
    // behind.
    s->releaseVolumeShader();
    ParticleRenderData& rd = s->renderData;
    if (!rd.node) return;
    // The two trees use different modes, so one node can serve as cutter and glass at the same
    // time. Both references are settled before the early return for an empty system list.
    referMeshTree(host, mainplugin::ParticleHost::kRefCutter, u"usegizmo", u"gizmo", MeshTreeMax::kModeCutter, t);
    referMeshTree(host, mainplugin::ParticleHost::kRefGlass, u"useglass", u"glass", MeshTreeMax::kModeGlass, t);
    const WCHAR* const wideName = rd.node->GetName() ? rd.node->GetName() : u"";
    const CdlString nodeName(wideName);
    logPrintf("#prepareRenderData of %llx %s\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(host)),
              nodeName.c_str());
    getSharedRenderState()->paramLogger.logObject(host, 0, t, wideName, rd.node->GetHandle(), nullptr);
    // Cleared here and set again near the end, so an early return does not leave maps of an
    // earlier frame.
    rd.reflectionMap = rd.environmentMap = rd.colourMap = nullptr;
    // Collection, the cutter and glass trees and the shutter ends in buildLocked all work from
    // this stored time.
    rd.time = t;
    // Without particle systems the function stops here, and the settings below keep their previous
    // values.
    if (host->getParamCount(u"part_systems") <= 0) return;

    s->bounces = host->getParamInt(u"bounces", t, 0);
    s->minWeight = host->getParamFloat(u"minw", t, 0);
    s->refractionIndex = host->getParamFloat(u"ri", t, 0);
    // Read at time 0, as in buildLocked, so that both see the same mode on an animated parameter.
    const int mode = host->getParamInt(u"mode", 0, 0);
    s->mode = mode;
    s->highlightWidth = host->getParamFloat(u"hlwidth", t, 0);
    s->highlightMult = host->getParamFloat(u"hlmult", t, 0);

    uint32_t& flags = s->renderFlags;
    flags &= ~uint32_t(VolumeShader::kFlagAtmospheric);
    // Geometry mode counts only in the Kelto renderer; elsewhere the object is always treated as
    // atmospheric.
    const bool geometry = s->isKeltoRenderer() && host->getParamInt(u"geommode", t, 0) != 0;
    flags |= VolumeShader::kFlagProbabilisticBounces | VolumeShader::kFlagIdentityTransforms;
    if (!geometry) flags |= VolumeShader::kFlagAtmospheric;
    // Sets or clears, because renderFlags lives on between frames and a switch turned off must
    // remove its old bit.
    const auto setFlag = [&flags](uint32_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); };
    setFlag(VolumeShader::kFlagInvertedGizmo, host->getParamInt(u"invgizmo", t, 0) != 0);
    setFlag(VolumeShader::kFlagNoLiquidShadows, host->getParamInt(u"nolqshadows", t, 0) != 0);
    setFlag(VolumeShader::kFlagLightCache, host->getParamInt(u"lightcache", t, 0) != 0);

    s->settings.lightCacheReduction = host->getParamFloat(u"subred", t, 0);
    const Color c = host->getParamColor(u"color", t, 0);
    s->settings.constantColor = KUtils::Color(c.r, c.g, c.b);
    s->settings.scatterMode = host->getParamInt(u"scattering", t, 0);
    s->settings.diffuseMultiplier = host->getParamFloat(u"difmul", t, 0);
    s->settings.brdfScatter = 1.0f;
    s->settings.brdfScatterNoGI = 1.0f;
    s->motionBlurInterface = false;

    Texmap* const reflection = host->getParamTexmap(u"reflmap", t, 0);
    Texmap* const environment = host->getParamTexmap(u"envmap", t, 0);
    Texmap* const colour = host->getParamTexmap(u"colormap", t, 0);
    // Unlike renderFlags, this word is made from zero each time. A map bit needs both its switch
    // and an actual map.
    int32_t pf = 0;
    if (host->getParamInt(u"usecolormap", t, 0) != 0 && colour) pf |= ParticleShaderCommon::kColourMap;
    if (host->getParamInt(u"useenvmap", t, 0) != 0 && environment) pf |= ParticleShaderCommon::kEnvironmentMap;
    if (host->getParamInt(u"usereflmap", t, 0) != 0 && reflection) pf |= ParticleShaderCommon::kReflectionMap;
    const int subgroup = host->getParamInt(u"subgroup", t, 0);
    // Subgroups 3 and 4 split the particles by the size limit, while 1 and 2 split them by the
    // liquid. Mode 2 drops particles inside the liquid even when subgroup 2 is not chosen.
    if (subgroup == 3) pf |= ParticleShaderCommon::kKeepAtMostSizeLimit;
    if (subgroup == 4) pf |= ParticleShaderCommon::kKeepAboveSizeLimit;
    if (subgroup == 1) pf |= ParticleShaderCommon::kDropOutsideLiquid;
    if (subgroup == 2 || mode == 2) pf |= ParticleShaderCommon::kDropInsideLiquid;
    // This overwrites the whole word, including the host motion blur bit, which buildLocked
    // decides afterwards.
    s->shaderFlags = pf;
    s->sphereTree.firstHitFlag = mode == 0;

    // Both pointers are cleared first, so a liquid that was switched off or removed does not stay
    // linked.
    s->liquidShader = nullptr;
    s->liquidData = nullptr;
    if (host->getParamInt(u"useliquid", t, 0) != 0) {
        logPrintf("set liquid\n");
        INode* liquid = host->getParamNode(u"liquid", 0, 0);
        if (liquid) s->liquidShader = host->liquidLink(liquid, &s->liquidData);
    }
    // Has to follow the liquid link and the atmospheric flag, because it depends on both.
    setFlag(VolumeShader::kFlagAttenuate, s->liquidShader && (flags & VolumeShader::kFlagAtmospheric));

    // Only maps whose bit was set are handed on, so a map that is assigned but switched off stays
    // null.
    if (pf & ParticleShaderCommon::kReflectionMap) rd.reflectionMap = reflection;
    if (pf & ParticleShaderCommon::kEnvironmentMap) rd.environmentMap = environment;
    if (pf & ParticleShaderCommon::kColourMap) rd.colourMap = colour;
    for (Texmap* map : {rd.reflectionMap, rd.environmentMap, rd.colourMap})
        if (map) getTexmapValidity(map, t);
    s->readNodeRenderProperties();
}

void buildPerFrameData(mainplugin::ParticleHost* host, ParticleBuildShader* shader, TimeValue t) {
    particlePrepareLock().enter();
    KUtils::CriticalSectionGuard guard(particlePrepareLock());
    if (!host || !shader || !shader->renderData.node || !host->buildEnabled) return;
    // A failed or aborted build gives up its frame data and staging, so the object renders without
    // particles instead of with a partial set.
    if (!buildLocked(host, shader, t)) shader->releaseFrameData();
    // Reset on success and failure alike, so the shader does not keep a pointer to the host after
    // the build.
    shader->buildHost = nullptr;
}
