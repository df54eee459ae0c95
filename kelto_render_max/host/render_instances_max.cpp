/*
 * Carries a host volume shader through a render and keeps its per-thread ray-record pools in step
 * with it. Pools are set up at render begin, fitted to the thread count and emptied at each frame
 * begin, and freed at render end, while the geometry generator is added on registration and
 * withdrawn at frame end or, at the latest, render end. Frame begin also finds the node's
 * simulator and the atmospheric effect, runs prepareRenderData where the render mode asks for it,
 * and then fetches the node's renderer material. A separate light instance takes over the light
 * list that the renderer fills in for a node.
 */
#include "kelto_render_max/host/render_instances_max.h"

#include "kelto_render_max/host/library_globals.h"
#include "kelto_render_max/host/prepare_render_data.h"
#include "kelto_render_max/host/render_frame.h"
#include "kelto_render_max/host/renderer_lookup.h"
#include "kelto_render_max/host/volume_shader_kelto_max.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "platform/kelto/kelto_alloc.h"
#include "platform/max/max_node.h"
#include "tools/mainplugin/plugin_records.h"

#include <cmath>
#include <cstring>
#include <new>

using KUtils::KeltoCore;
using KUtils::Vector;

namespace {

// Bits 0, 2 and 8 of PrepareFlags: skip displacement, skip cutter and quiet settings. All three
// are even bits, so they act only while the simulator is not rendering.
const int kFrameBeginFlags = 0x105;

int threadCountOf(KeltoCore* core) { return core ? core->getThreadCount() : 0; }

}  // namespace

// Ray-record slots.

void rebuildThreadSlots(VolumeShaderKelto& shader, KeltoCore* core) {
    // A failure is only logged and the render goes on. refreshThreadSlots tries again at the next
    // frame begin for levels that have no pools.
    if (!shader.setThreadCount(threadCountOf(core)))
        CDLUtils::logPrintf("[ERROR] No memory for the ray records of %d render threads.\n", threadCountOf(core));
}

void refreshThreadSlots(VolumeShaderKelto& shader, KeltoCore* core) {
    const int n = threadCountOf(core);
    // Without a core or threads the slots stay as they are, rather than being shrunk to nothing.
    if (n <= 0) return;
    for (int l = 0; l < VolumeShaderKelto::kRayLevels; ++l) {
        VolumeShaderKelto::RayLevel& slot = shader.rayLevels[l];
        // A short array is replaced, not grown: going from 8 to 16 threads drops the 8 old pools
        // and leaves 16 empty places. Going from 16 to 8 keeps the array and frees only pools 8 to
        // 15.
        if (!slot.pools || slot.poolCount < n) {
            shader.freeRayLevel(l);
            // The trailing parentheses zero the pointers. A null entry means that the thread has
            // no pool yet, and the loops here rely on that.
            slot.pools = new (std::nothrow) VolumeShaderKelto::RayPool*[size_t(n)]();
            if (!slot.pools) {
                CDLUtils::logPrintf("[ERROR] No memory for the ray records of %d render threads.\n", n);
                continue;
            }
            slot.poolCount = n;
        } else if (slot.poolCount > n) {
            // Pools beyond the thread count go now, or nothing would free them.
            for (int t = n; t < slot.poolCount; ++t) {
                if (VolumeShaderKelto::RayPool* pool = slot.pools[t]) {
                    delete[] pool->records;
                    delete pool;
                    slot.pools[t] = nullptr;
                }
            }
            slot.poolCount = n;
        }
        // Last frame's records never match a ray again.
        for (int t = 0; t < slot.poolCount; ++t) {
            VolumeShaderKelto::RayPool* pool = slot.pools[t];
            if (!pool) continue;
            for (int r = 0; r < pool->count; ++r) pool->records[r].tag = 0;
        }
    }
}

void freeThreadSlots(VolumeShaderKelto& shader) {
    for (int l = 0; l < VolumeShaderKelto::kRayLevels; ++l) shader.freeRayLevel(l);
}

// CindralKeltoInstanceMax

void CindralKeltoInstanceMax::renderBegin(TimeValue t, KeltoCore* core) {
    KRenderInstance::renderBegin(t, core);
    if (shader) rebuildThreadSlots(*shader, core);
}

void CindralKeltoInstanceMax::frameBegin(TimeValue t, KeltoCore* core) {
    flags |= kFrameBegun;
    KRenderInstance::frameBegin(t, core);
    if (shader) refreshThreadSlots(*shader, core);
}

void CindralKeltoInstanceMax::registerPrimitive(KeltoCore* core) {
    if (!shader || !core) return;
    KUtils::GeometryManager* geometry = core->getGeometryManager();
    if (!geometry) return;
    // Two ids are drawn, and their order matters: the first goes to addGenerator, the second is
    // kept in the generator as its registrationId.
    const int addId = geometry->newPrimitiveId();
    // The generator is filled in before it is added. It points at this instance's own record, so
    // it must be withdrawn before the instance is deleted.
    shader->geomGenerator.registrationId = geometry->newPrimitiveId();
    shader->geomGenerator.instanceObject = &record;
    geometry->addGenerator(&shader->geomGenerator, &shader->geomGenerator, addId);
}

void CindralKeltoInstanceMax::frameEnd(KeltoCore* core) {
    KRenderInstance::frameEnd(core);
    // When the renderer keeps geometry between frames the generator stays registered, and
    // renderEnd removes it.
    if (shader && core && KUtils::needsClearGeometry(core))
        if (KUtils::GeometryManager* geometry = core->getGeometryManager())
            geometry->removeGenerator(&shader->geomGenerator);
}

void CindralKeltoInstanceMax::renderEnd(KeltoCore* core) {
    KRenderInstance::renderEnd(core);
    if (!shader) return;
    // A generator kept over the frames leaves with the render: the shader
    // may be deleted before the next one.
    if (core)
        if (KUtils::GeometryManager* geometry = core->getGeometryManager())
            geometry->removeGenerator(&shader->geomGenerator);
    freeThreadSlots(*shader);
}

// VolumeShaderKeltoInstanceMax

VolumeShaderKeltoInstanceMax::VolumeShaderKeltoInstanceMax(VolumeShaderKeltoMax* owner)
    : CindralKeltoInstanceMax(owner), volumeShader(owner) {}

void VolumeShaderKeltoInstanceMax::frameBegin(TimeValue t, KeltoCore* core) {
    CindralKeltoInstanceMax::frameBegin(t, core);
    if (!volumeShader) return;
    ICdlSimulator* sim = getSimulatorFromNode(node);
    ICdlAtmospheric* atmos = sim ? findCindralAtmospheric() : nullptr;
    const bool renders = node && node->Renderable() && !node->IsHidden();
    // A hidden or non-renderable node is still prepared when both light parameters are on. sim
    // needs no test here, because atmos is looked up only when sim exists.
    if (atmos &&
        (renders || (sim->getParamInt(u"al_enable", 0, 0) && sim->getParamInt(u"persistlights", 0, 0)))) {
        const int rendMode = sim->getParamInt(u"rendMode", 0, 0);
        bool prepared = true;
        // Modes 1 and 2 are volumetric, mode 3 is not. For an instance shader in mode 0, an
        // inactive effect selects 0x225: bits 0, 2, 5 and 9, which skip the fire lights and quiet
        // the settings even while rendering.
        if (rendMode >= 1 && rendMode <= 3) {
            prepareRenderData(sim, volumeShader, t, rendMode < 3, kFrameBeginFlags);
        } else if (rendMode == 0 && volumeShader->instanceShader) {
            // An instance shader of the atmospheric mode has no other
            // preparer: every frame is prepared here at its own time.
            prepareRenderData(sim, volumeShader, t, true, atmos->Active(t) ? kFrameBeginFlags : 0x225);
        } else {
            // Keeps an outOfMemory mark left by an earlier preparation from being reported again
            // in a frame that prepared nothing.
            prepared = false;
        }
        if (prepared && volumeShader->outOfMemory) {
            reportVolumeOutOfMemory();
            return;
        }
    }
    // The renderer's material of the node for the frame's item.
    Mtl* mtl = node ? node->GetMtl() : nullptr;
    auto* materials =
        mtl ? static_cast<KUtils::KeltoMaterialInterface*>(mtl->GetInterface(KUtils::KELTO_MATERIAL_INTERFACE_ID))
            : nullptr;
    KUtils::RenderItemContext* context = materials && core ? core->getRenderContext(0) : nullptr;
    // materials is set whenever context is, so it needs no test inside. The item is released only
    // after the material has been looked up with it. If any link is missing, the shader keeps its
    // previous material.
    if (void* item = context ? context->acquireCurrentItem() : nullptr) {
        volumeShader->material = materials->getRendererMaterial(item);
        context->releaseItem(item);
    }
}

Vector VolumeShaderKeltoInstanceMax::getUVW(const KUtils::KeltoContext& ctx, int channel) {
    (void)channel;
    if (!volumeShader) return Vector();
    KUtils::Transform w;
    volumeShader->getWorldToGridAtTime(ctx.mbTime, w);
    const Vector& p = ctx.hitPoint;
    Vector g = w.m[0] * p.x + w.m[1] * p.y + w.m[2] * p.z + w.offs;
    const float bias = volumeShader->settings.bias;
    // The normal goes through the axes only, without the offset, because it is a direction.
    // Dividing by its length makes the shift bias grid units at any scale: with axes scaled by 2,
    // normal (0,0,1) and bias 0.5, d is (0,0,2), len is 2, and g.z drops by 0.5. A zero length
    // leaves the point where it is.
    if (std::fabs(bias) > 1e-6f) {
        const Vector& n = ctx.normal;
        Vector d = w.m[0] * n.x + w.m[1] * n.y + w.m[2] * n.z;
        const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        if (len > 0.0f) g = g - d * (bias / len);
    }
    return g;
}

// LightKeltoInstanceMax

LightKeltoInstanceMax::LightKeltoInstanceMax() {
    std::strncpy(name, "Emberon", sizeof name - 1);
}

LightKeltoInstanceMax::~LightKeltoInstanceMax() {
    // The storage is the renderer's list taken over: freed here, once.
    if (lights == lightList.data) {
        // The base class destructor runs after this body. Clearing its pointer and count keeps it
        // from seeing a list that is about to be freed.
        lights = nullptr;
        lightCount = 0;
    }
    vfree(lightList.data);
    lightList.data = nullptr;
    lightList.count = lightList.capacity = 0;
}

LightKeltoInstanceMax* createLightInstance(INode* node, bool atmospheric) {
    if (!atmospheric) return nullptr;
    Renderer* renderer = GetCOREInterface()->GetCurrentRenderer(false);
    if (!renderer) return nullptr;
    const Class_ID id = renderer->ClassID();
    if (!(id == keltoProductionRendererClass()) && !(id == keltoGpuRendererClass())) return nullptr;
    if (!node || !node->Renderable() || node->IsHidden()) return nullptr;
    LightKeltoInstanceMax* inst = new LightKeltoInstanceMax;
    // The class's operator new is noexcept, so a failed allocation arrives here as null instead of
    // as an exception.
    if (!inst) return nullptr;
    KUtils::KeltoRenderGlobalContext2* context = findRenderGlobalContext2();
    if (!context) {
        delete inst;
        return nullptr;
    }
    context->fillObjectProperties(inst, node);
    // fillObjectProperties has set lights and lightCount. Sharing the pointer makes this instance
    // the owner, which the destructor recognizes by comparing the two.
    inst->lightList.data = inst->lights;
    inst->lightList.count = inst->lights ? inst->lightCount : 0;
    inst->lightList.capacity = inst->lightList.count;
    return inst;
}
