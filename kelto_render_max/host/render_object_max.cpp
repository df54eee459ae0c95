/*
 * Gives the renderer its instances of a simulator node and holds the one render object of each
 * simulator. Where no instancing interface answers, newRenderInstance shares the node's existing
 * shader in modes 1 to 3: its own instance goes out first, and extra ones are made and kept in
 * sharedInstances. With instancing it builds a shader for each instance, adds it to the
 * simulator's list and prepares it at once, outside modes 4 to 6. deleteRenderInstance takes back
 * either kind, and both methods hold the lock while they touch the list and the handedOut marks.
 * The exported pair at the end creates and destroys the render object through the simulator's
 * render record.
 */
#include "kelto_render_max/host/render_object_max.h"

#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/host/prepare_render_data.h"
#include "kelto_render_max/host/render_frame.h"
#include "kelto_render_max/host/render_instances_max.h"
#include "kelto_render_max/host/volume_shader_kelto_max.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "platform/kelto/kelto_alloc.h"
#include "tools/mainplugin/plugin_records.h"

#include <algorithm>
#include <new>

// C linkage keeps the names unmangled and default visibility keeps them in the library's symbol
// table, so both functions can be found by name.
#define EMBERON_EXPORT extern "C" __attribute__((visibility("default")))

const int64_t kInstancingInterfaceIds[4] = {0x2018191203LL, 0x2018310523LL, 0x2016020123LL, 0x2014071721LL};

namespace {

// Preparation flags of an instance shader, with and without an active
// atmospheric effect.
const int kInstanceFlagsActive = 261;
// Against 261 (bits 0, 2 and 8), 549 has bits 0, 2, 5 and 9: fire lights are skipped and the
// settings are quiet even while the simulator renders.
const int kInstanceFlagsInactive = 549;

// One answering interface is enough. A null core counts as having none, which leads
// newRenderInstance to the shared shader.
bool hasInstancing(KUtils::KeltoCore* core) {
    if (!core) return false;
    for (int64_t id : kInstancingInterfaceIds)
        if (core->getRendererInterface(id)) return true;
    return false;
}

// The time the render is set up for: the current renderer's, else the host's.
TimeValue renderTimeOf(KUtils::KeltoCore* core) {
    KUtils::KRenderer* r = KUtils::getRenderGlobalContext()->getCurrentRenderer();
    // The renderer's frame time counts only if it works on this very core. Otherwise it would be
    // the time of a different render.
    if (r && &r->getCore() == core) return r->getFrameTime();
    return GetCOREInterface()->GetTime();
}

// Null for a null pointer as well as for another shader type, so callers can pass list entries
// unchecked but must test the result.
VolumeShaderKeltoMax* hostShaderOf(IVolumeShader3dsMax* shader) { return dynamic_cast<VolumeShaderKeltoMax*>(shader); }

}  // namespace

bool appendSimulatorShader(SimulatorFields& f, IVolumeShader3dsMax* shader) {
    if (f.shaderCount < 0 || f.shaderCapacity < f.shaderCount) return false;
    if (f.shaderCount == f.shaderCapacity) {
        // Grows by count divided by the divisor, but by at least 8: with a divisor of 4, a full
        // list of 100 goes to 125 and one of 16 goes to 24. A divisor of 0 or less gives 8.
        const int slack = std::max(8, f.shaderGrowDivisor > 0 ? f.shaderCount / f.shaderGrowDivisor : 0);
        // Tested by subtraction, since adding first could already overflow the int.
        if (f.shaderCount > 0x7fffffff - slack) return false;
        const int capacity = f.shaderCount + slack;
        // The old array is freed only after the copy, so a failed allocation leaves the list
        // intact. The raw operator new[] matches the operator delete[] used on the old block, and
        // both must change together.
        auto* grown = static_cast<IVolumeShader3dsMax**>(
            ::operator new[](sizeof(IVolumeShader3dsMax*) * size_t(capacity), std::nothrow));
        if (!grown) return false;
        std::copy(f.shaders, f.shaders + f.shaderCount, grown);
        ::operator delete[](static_cast<void*>(f.shaders));
        f.shaders = grown;
        f.shaderCapacity = capacity;
    }
    f.shaders[f.shaderCount++] = shader;
    return true;
}

void* VolumeShaderKeltoObjectMax::operator new(size_t size) noexcept { return vmalloc(size); }
void VolumeShaderKeltoObjectMax::operator delete(void* block) noexcept { vfree(block); }

VolumeShaderKeltoObjectMax::~VolumeShaderKeltoObjectMax() {
    // Just the extra instances are owned here. A shader's own instance is never in this list.
    for (int i = 0; i < sharedInstances.count; ++i) delete sharedInstances.data[i];
    sharedInstances.freeData();
}

void VolumeShaderKeltoObjectMax::deleteRenderInstance(KUtils::KRenderInstance* inst) {
    // Instances of another class, and null, are ignored rather than deleted.
    auto* own = dynamic_cast<CindralKeltoInstanceMax*>(inst);
    if (!own) return;
    lock.enter();
    KUtils::CriticalSectionGuard guard(lock);
    for (int i = 0; i < sharedInstances.count; ++i)
        if (sharedInstances.data[i] == own) {
            // Being in the list marks an extra instance. It is taken out before the delete, so the
            // destructor does not delete it a second time.
            sharedInstances.remove(i, 1, false);
            delete own;
            return;
        }
    // Not in the list, so it belongs to a shader and lives on. With the mark cleared,
    // newRenderInstance can hand it out again.
    own->handedOut = false;
}

int VolumeShaderKeltoObjectMax::init(void* objectState, INode* n, KUtils::KeltoCore* c) {
    const int r = KRenderObject::init(objectState, n, c);
    if (!r) return r;
    setDoesSceneOffset(1);
    return 1;
}

KUtils::KRenderInstance* VolumeShaderKeltoObjectMax::newRenderInstance(INode* n, KUtils::KeltoCore* c, int id) {
    if (isRenderAborted() || !simulator) return nullptr;
    ICdlSimulator* sim = simulator;
    SimulatorFields& f = sim->fields();
    const int rendMode = sim->getParamInt(u"rendMode", 0, 0);
    const bool modes4to6 = rendMode >= 4 && rendMode <= 6;

    if (modes4to6 || !hasInstancing(c)) {
        // Every instance shares the node's own shader.
        if (rendMode < 1 || rendMode > 3) return nullptr;
        VolumeShaderKeltoMax* shared = nullptr;
        for (int i = 0; f.shaders && i < f.shaderCount && !shared; ++i) {
            VolumeShaderKeltoMax* s = hostShaderOf(f.shaders[i]);
            // The first shader made for this node is taken, and the loop condition then ends the
            // search.
            if (s && s->renderData.node == n) shared = s;
        }
        if (!shared || !shared->instance) return nullptr;
        // The shader's own instance serves the first scene instance; every
        // further one gets an instance object of its own over the shader.
        lock.enter();
        KUtils::CriticalSectionGuard guard(lock);
        CindralKeltoInstanceMax* inst = shared->instance;
        // With three scene instances, the first gets the shader's own object and the other two get
        // new ones. Testing and setting the mark under the lock keeps two threads from being given
        // the same object.
        if (inst->handedOut) {
            inst = new VolumeShaderKeltoInstanceMax(shared);
            if (!inst) return nullptr;
            // An instance that cannot be listed would have no owner to free it later, so it is
            // deleted and the request refused.
            if (!appendKeepingList(sharedInstances, inst)) {
                delete inst;
                return nullptr;
            }
        }
        inst->handedOut = true;
        shared->currentRenderer = c;
        inst->init(this, n, c, id);
        inst->perInstanceValue = f.perInstanceValue;
        return inst;
    }

    lock.enter();
    KUtils::CriticalSectionGuard guard(lock);
    // Read before the append and under the lock, so it is the position the new shader will get,
    // and index - 1 is its predecessor.
    const int index = f.shaderCount;
    VolumeShaderKeltoMax* shader = new VolumeShaderKeltoMax(n, f.renderRecord);
    if (!shader) return nullptr;
    if (!shader->instance || !appendSimulatorShader(f, shader)) {
        // Nothing lists the shader: it goes, and the list stays as it was.
        CDLUtils::logPrintf("[ERROR] No memory for the shader of a render instance of %s.\n",
                            CDLUtils::CdlString(n ? n->GetName() : u"").c_str());
        delete shader;
        return nullptr;
    }
    // From here on the simulator's list holds the shader, which is why the null returns below do
    // not delete it.
    shader->instanceShader = true;
    shader->instance->handedOut = true;
    shader->currentRenderer = c;
    shader->instance->init(this, n, c, id);
    shader->instance->perInstanceValue = f.perInstanceValue;
    shader->renderFlags |= VolumeShader::kFlagInstanceShader;

    ICdlAtmospheric* atmos = findCindralAtmospheric();
    if (!atmos) return nullptr;
    // Prepared for the render's own time, not the host's current one.
    const TimeValue t = renderTimeOf(c);
    const bool active = atmos->Active(t) != FALSE;
    prepareRenderData(sim, shader, t, rendMode < 3, active ? kInstanceFlagsActive : kInstanceFlagsInactive);
    if (shader->outOfMemory) {
        reportVolumeOutOfMemory();
        return nullptr;
    }
    // Tested after the preparation, so the bits describe the frame just loaded. A shader with none
    // of them set goes neither into the effect's list nor into the tree.
    const uint32_t renderable = VolumeShader::kFlagDataPresent | VolumeShader::kFlagEmissionTexture |
                                VolumeShader::kFlagFireOpacityTexture | VolumeShader::kFlagOpacityTexture |
                                VolumeShader::kFlagSurfaceTexture;
    if (rendMode == 0 && active && (shader->renderFlags & renderable)) {
        CDLUtils::CdlArray<VolumeShader*>* volumes = atmos->shaderList();
        VolumeShader* volume = shader;
        if (volumes && !appendKeepingList(*volumes, volume))
            CDLUtils::logPrintf("[ERROR] No memory to list a volume instance for the atmospheric effect.\n");
        // The bounding box is taken after the preparation as well. Running out of memory for the
        // list or the tree is only logged, and the instance is still returned.
        if (QNDTreeKelto* tree = atmos->instanceTree()) {
            Box3 box;
            shader->getBoundingBox(&box);
            if (!addVolumeInstanceToTree(tree, shader, box))
                CDLUtils::logPrintf("[ERROR] No memory to add a volume instance to the instance tree.\n");
        }
    }
    // Later shaders take the inverse gamma from the one before them. The first one has no
    // predecessor and triggers the full copy from the effect, which reaches it because it is
    // already in the simulator's list.
    if (index > 0) {
        IVolumeShader3dsMax* previous = f.shaders[index - 1];
        if (VolumeShader* v = previous ? previous->getVolumeShader() : nullptr)
            shader->settings.inverseGamma = v->settings.inverseGamma;
    } else {
        copyAtmosphericSettings(sim);
    }

    // The warned bits live in the render object, so each of these three warnings is raised at most
    // once during its life, however many instances follow. The bit is tested first, which spares
    // the fire lights check afterwards.
    if (!(warned & kWarnedFireLights) && needsFireLights(&shader->renderData, sim)) {
        warned |= kWarnedFireLights;
        showMutedWarning(sim, "The 'Create Fire Lights' option is not supported for instanced 'Simulator' nodes", 35,
                         1, nullptr, nullptr);
    }
    if (!(warned & kWarnedLightCache) && (shader->renderFlags & VolumeShader::kFlagLightCache)) {
        warned |= kWarnedLightCache;
        showMutedWarning(sim,
                         "Using 'Volume Light Cache' on many instanced volumes will consume a large amount of RAM "
                         "per each instance",
                         36, 1, nullptr, nullptr);
    }
    if (!(warned & kWarnedBigGrids) && shader->settings.optimizeVolumePasses) {
        warned |= kWarnedBigGrids;
        showMutedWarning(sim,
                         "Having 'Optimize Big Volumetric Grids' enabled on large number of instanced 'Simulator' "
                         "nodes will consume a large amount of RAM per each instance",
                         37, 1, nullptr, nullptr);
    }
    return shader->instance;
}

EMBERON_EXPORT KUtils::KRenderObject* createRenderSpecificData(ICdlSimulator* simulator) {
    SimulatorRenderRecord* record = simulator ? simulator->fields().renderRecord : nullptr;
    if (!record) return nullptr;
    // Repeated calls return the same object. Its operator new is noexcept, so a failed allocation
    // stores null and the next call tries again.
    if (!record->renderObject) record->renderObject = new VolumeShaderKeltoObjectMax(simulator);
    return record->renderObject;
}

EMBERON_EXPORT void destroyRenderSpecificData(ICdlSimulator* simulator) {
    SimulatorRenderRecord* record = simulator ? simulator->fields().renderRecord : nullptr;
    if (!record) return;
    // Deleting null does nothing, so a simulator that never had a render object passes too. The
    // reset keeps a later create call from returning the deleted one.
    delete record->renderObject;
    record->renderObject = nullptr;
}
