// Render objects, instances, host lights, the renderer object, the render
// global contexts, the progress callback and the run-time looked-up exports.
#include "platform/kelto/krender/krender.h"

#include "platform/kelto/kelto_alloc.h"
#include "platform/kelto/krender/krender_queries.h"
#include "platform/kelto/krender/krender_scene.h"
#include "platform/max/max_interface.h"
#include "platform/win/win32_testing.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace KUtils {

// Render objects.

KRenderObject::KRenderObject() {}
KRenderObject::~KRenderObject() {}

// An override that answers 0 makes beginRender leave the object without an instance, though its
// begin and end calls still run.
int KRenderObject::init(void*, INode* n, KeltoCore* c) {
    node = n;
    core = c;
    return 1;
}

KRenderInstance* KRenderObject::newRenderInstance(INode*, KeltoCore*, int) { return nullptr; }
// endRender comes here through the object that made the instance, so an override of
// newRenderInstance that allocates in another way than new must override this too.
void KRenderObject::deleteRenderInstance(KRenderInstance* inst) { delete inst; }
void KRenderObject::renderBegin(TimeValue, KeltoCore*) {}
void KRenderObject::renderEnd(KeltoCore*) {}
void KRenderObject::frameBegin(TimeValue, KeltoCore*) {}
void KRenderObject::frameEnd(KeltoCore*) {}
void KRenderObject::objectReserved8() {}

// Render instances.

KRenderInstance::KRenderInstance() : record{this, -1, 0}, box{{1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f}} {
    for (Transform& t : transforms) t = kelto::identityTransform();
    std::memset(name, 0, sizeof name);
}

// Only the array is released, with vfree because fillObjectProperties takes it from vmalloc; the
// lights it points to belong to others.
KRenderInstance::~KRenderInstance() { vfree(lights); }

void KRenderInstance::renderBegin(TimeValue, KeltoCore*) {}
void KRenderInstance::frameBegin(TimeValue, KeltoCore*) {}
void KRenderInstance::registerPrimitive(KeltoCore*) {}
void KRenderInstance::frameEnd(KeltoCore*) {}
void KRenderInstance::renderEnd(KeltoCore*) {}

// beginRender does not call this. An override of newRenderInstance has to, with the id it was
// handed, or node and core stay null and renderID stays 0.
void KRenderInstance::init(KRenderObject* object, INode* n, KeltoCore* c, int id) {
    renderObject = object;
    node = n;
    core = c;
    renderID = id;
}

void KRenderInstance::fullShade(KeltoContext* ctx, int flags) {
    if (!ctx) return;
    // The result is made opaque before the shadow ray test, so a shadow ray leaves with zero
    // transparency and is blocked. Its colour is not written.
    ctx->result.transparency = AColor();
    ctx->result.transparency2 = AColor();
    ctx->result.alpha = AColor(1, 1, 1, 1);
    if (ctx->isShadowRay()) return;
    DiffuseBRDF brdf(materialColour);
    // The two low bits request the diffuse and specular parts whatever the caller passed: flags 4
    // becomes 7. The BRDF lives on the stack, so it must not be kept beyond this call.
    ctx->lightWithBRDF(&brdf, flags | 3);
}

// Host lights.

KRenderLight::~KRenderLight() {}
void KRenderLight::renderBegin(TimeValue, KeltoCore*) {}
void KRenderLight::frameBegin(TimeValue, KeltoCore*) {}
void KRenderLight::frameEnd(KeltoCore*) {}
void KRenderLight::renderEnd(KeltoCore*) {}

// Global contexts.

namespace {

// Built in static storage on first use and left without destruction, so a KRenderer destroyed late
// during program exit can still reach it from its destructor.
KeltoRenderGlobalContext& globalContext() {
    alignas(KeltoRenderGlobalContext) static unsigned char storage[sizeof(KeltoRenderGlobalContext)];
    static KeltoRenderGlobalContext* g = new (storage) KeltoRenderGlobalContext;  // never destroyed
    return *g;
}

KeltoRenderGlobalContext2& globalContext2() {
    alignas(KeltoRenderGlobalContext2) static unsigned char storage[sizeof(KeltoRenderGlobalContext2)];
    static KeltoRenderGlobalContext2* g = new (storage) KeltoRenderGlobalContext2;
    return *g;
}

KeltoProgressCallback& progressCallback() {
    alignas(KeltoProgressCallback) static unsigned char storage[sizeof(KeltoProgressCallback)];
    static KeltoProgressCallback* p = new (storage) KeltoProgressCallback;
    return *p;
}

// This one makes getRenderGlobalContext2 itself answer null, while the two hidden flags make the
// lookup by name fail before any function is called.
std::atomic<bool> context2Missing{false};
std::atomic<bool> hiddenProgress{false};
std::atomic<bool> hiddenContext2{false};

// Names are compared exactly. The caller must cast the result back to the function's real type
// before calling it.
FARPROC lookupExport(const char* name) {
    if (!name) return nullptr;
    if (std::strcmp(name, kGetKeltoProgressCallbackName) == 0)
        return hiddenProgress.load() ? nullptr : reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&getKeltoProgressCallback));
    if (std::strcmp(name, kGetRenderGlobalContext2Name) == 0)
        return hiddenContext2.load() ? nullptr : reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&getRenderGlobalContext2));
    return nullptr;
}

// Runs when the library is loaded, before main, so the module can be found by name without a
// set-up call.
__attribute__((constructor)) void registerModule() {
    winstub::registerBuiltinModule(kKRenderModuleName, &lookupExport);
}

}  // namespace

KeltoRenderGlobalContext::~KeltoRenderGlobalContext() {}
KRenderer* KeltoRenderGlobalContext::getCurrentRenderer() { return current.load(); }
KeltoCore* KeltoRenderGlobalContext::getCurrentCore() {
    // Loaded once, so the null test and the use see the same renderer even if another thread
    // changes the current one in between.
    KRenderer* r = current.load();
    return r ? &r->getCore() : nullptr;
}

KeltoRenderGlobalContext2::~KeltoRenderGlobalContext2() {}

// Takes a snapshot of the current renderer's lights; lights added to the core later do not appear
// until the next call. The old array is freed first, so repeated calls do not leak. With no
// renderer, no lights or no memory the list ends up null with count 0.
void KeltoRenderGlobalContext2::fillObjectProperties(KRenderInstance* inst, INode* node) {
    if (!inst) return;
    inst->node = node;
    KRenderer* r = globalContext().getCurrentRenderer();
    const std::vector<LightInterface*>* lights = r ? &r->getCore().getLights() : nullptr;
    vfree(inst->lights);
    inst->lights = nullptr;
    inst->lightCount = 0;
    if (!lights || lights->empty()) return;
    inst->lights = static_cast<void**>(vmalloc(sizeof(void*) * lights->size()));
    if (!inst->lights) return;
    for (size_t i = 0; i < lights->size(); ++i) inst->lights[i] = (*lights)[i];
    // The count is set last, after the array is filled, because Light(i) indexes the array on the
    // strength of the count alone.
    inst->lightCount = int(lights->size());
}

KeltoRenderGlobalContext* getRenderGlobalContext() { return &globalContext(); }

bool needsClearGeometry(KeltoCore* core) {
    KRenderer* r = globalContext().getCurrentRenderer();
    // The setting counts only for the current renderer's own core. For another core, or without a
    // current renderer, the answer is true, which matches the setting's default.
    if (r && &r->getCore() == core) return r->getSettings().clearGeometry != 0;
    return true;
}

bool isProductionIPR() {
    KRenderer* r = globalContext().getCurrentRenderer();
    return r && r->getSettings().productionIPR != 0;
}

bool getMoblurInterval(INode* node, KRenderer* renderer, double& start, double& end) {
    KRenderer::MotionBlurInterval i;
    // On failure start and end keep the caller's values.
    if (!renderer || !renderer->findNodeMotionBlurInterval(node, i)) return false;
    start = i.start;
    end = i.end;
    return true;
}

ProgressCallback* getKeltoProgressCallback() { return &progressCallback(); }

KeltoRenderGlobalContext2* getRenderGlobalContext2() {
    return context2Missing.load() ? nullptr : &globalContext2();
}

// Progress.

void KeltoProgressCallback::setStatusText(const char*) {}

void KeltoProgressCallback::setAbort(int value) {
    // Stored before the base class is called, so getAbort already answers the new value during
    // that call.
    abortValue.store(value);
    ProgressCallback::setAbort(value);
}

void KeltoProgressCallback::vprint(int level, const char* format, va_list args) {
    (void)level;
    // Messages of every level go to stderr. The argument list is used up here, so a caller that
    // needs it again must pass a copy.
    vfprintf(stderr, format, args);
}

// The renderer object.

namespace {

// Hands a traced ray's segment to the scene's atmospherics in order.
class AtmosphereSegments : public RaySegmentShader {
public:
    void shadeSegment(KeltoContext* ctx, const Vector& start, const Vector& end, AColor& colour,
                      AColor& transparency) override {
        KeltoShadeContext sc;
        sc.context = ctx;
        // The shutter position becomes a time: with time0 100, time1 180 and mbTime 0.25 the ray
        // time is 100 + 0.25 * 80 = 120.
        sc.rayTime = ctx->time0 + double(ctx->mbTime) * (ctx->time1 - ctx->time0);
        sc.mode = ctx->isShadowRay() ? 1 : 0;
        ::Color c(colour.r, colour.g, colour.b), trans(1, 1, 1);
        const Point3 p0(start.x, start.y, start.z), p1(end.x, end.y, end.z);
        // Each atmospheric receives the colour and transparency left by the one before, so the
        // list order affects the image.
        for (Atmospheric* a : list) a->Shade(sc, p0, p1, c, trans);
        colour = AColor(c.r, c.g, c.b, colour.a);
        // The incoming transparency is replaced, not multiplied. Its alpha is the mean of the
        // channels: 0.2, 0.5 and 0.8 give 0.5. The colour keeps its own alpha.
        transparency = AColor(trans.r, trans.g, trans.b, (trans.r + trans.g + trans.b) / 3.0f);
    }
    std::vector<Atmospheric*> list;
};

}  // namespace

KRenderer::KRenderer() {}

KRenderer::~KRenderer() {
    // endRender calls into the render objects and host lights, which are not owned, so they must
    // outlive a renderer that is still begun.
    if (begun) endRender();
    // Still needed when beginRender failed on memory: it had already made this renderer current
    // but had not set begun.
    if (globalContext().getCurrentRenderer() == this) globalContext().setCurrentRenderer(nullptr);
}

void KRenderer::addRenderObject(KRenderObject* object, INode* node, void* state) {
    // Repeated objects are kept as separate entries, each with its own init and instance. Add them
    // before beginRender, the only place where instances are made.
    if (object) objects.push_back(ObjectEntry{object, node, state});
}

// One entry is kept per node, so a second call for a node replaces its interval.
void KRenderer::setNodeMotionBlurInterval(INode* node, double start, double end) {
    for (auto& e : nodeIntervals) {
        if (e.first == node) {
            e.second = MotionBlurInterval{start, end};
            return;
        }
    }
    nodeIntervals.emplace_back(node, MotionBlurInterval{start, end});
}

bool KRenderer::findNodeMotionBlurInterval(INode* node, MotionBlurInterval& out) const {
    for (const auto& e : nodeIntervals) {
        if (e.first == node) {
            out = e.second;
            return true;
        }
    }
    return false;
}

void KRenderer::addLight(KRenderLight* light) {
    if (light) hostLights.push_back(light);
}

bool KRenderer::beginRender(TimeValue t) {
    if (begun) return true;
    frameTime = t;
    // Set before the objects are initialised, so that their init and newRenderInstance can already
    // ask for the current renderer and core.
    globalContext().setCurrentRenderer(this);
    core.setProgressCallback(&progressCallback());
    try {
        // An object gives at most one instance, so with this room reserved the push_backs below
        // cannot throw and the two vectors stay in step, index by index.
        instances.reserve(objects.size());
        instanceOwners.reserve(objects.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    int id = 0;
    for (const ObjectEntry& e : objects) {
        if (!e.object->init(e.state, e.node, &core)) continue;
        // The id is used up even when no instance comes back. If the second of three objects
        // answers null, the instances carry ids 0 and 2, so an id is not an index into the
        // instance list.
        if (KRenderInstance* inst = e.object->newRenderInstance(e.node, &core, id++)) {
            instances.push_back(inst);
            instanceOwners.push_back(e.object);
        }
    }
    Interface* host = GetCOREInterface();
    if (host->NumAtmospheric() > 0) {
        // Atmospherics are optional here: if memory runs out, the render goes on without them. The
        // list is read once and holds for the whole render.
        AtmosphereSegments* segments = new (std::nothrow) AtmosphereSegments;
        try {
            if (segments)
                for (int i = 0; i < host->NumAtmospheric(); ++i)
                    if (Atmospheric* a = host->GetAtmospheric(i)) segments->list.push_back(a);
        } catch (const std::bad_alloc&) {
            delete segments;
            segments = nullptr;
        }
        if (segments) {
            atmospherics = segments;
            core.setSegmentShader(segments);
        }
    }
    for (const ObjectEntry& e : objects) e.object->renderBegin(t, &core);
    for (KRenderInstance* inst : instances) inst->renderBegin(t, &core);
    for (KRenderLight* l : hostLights) l->renderBegin(t, &core);
    // Set even when the answer below is false, so endRender still does its work. Two objects
    // without an instance give false, while a scene with no objects at all gives true.
    begun = true;
    return !instances.empty() || objects.empty();
}

bool KRenderer::renderFrame(TimeValue t, Image& image) {
    if (!begun) beginRender(t);
    frameTime = t;
    for (const ObjectEntry& e : objects) e.object->frameBegin(t, &core);
    for (KRenderInstance* inst : instances) inst->frameBegin(t, &core);
    for (KRenderLight* l : hostLights) {
        l->frameBegin(t, &core);
        if (LightInterface* li = l->getLightInterface()) {
            // Removing before adding keeps the interface from being listed twice over several
            // frames. In the first frame the host lights join the core only here, after the
            // instances' frameBegin; framePrepared is the earliest hook that can count on finding
            // them.
            core.removeLight(li);
            core.addLight(li);
        }
    }
    if (framePrepared) framePrepared(t);
    for (KRenderInstance* inst : instances) inst->registerPrimitive(&core);
    // Must follow the registration of the primitives, since it compiles what they registered. The
    // geometry is released again even when the render was aborted, and the frameEnd calls run as
    // well.
    core.compileGeometry();
    const bool ok = core.render(image);
    core.releaseGeometry();
    for (KRenderInstance* inst : instances) inst->frameEnd(&core);
    for (const ObjectEntry& e : objects) e.object->frameEnd(&core);
    for (KRenderLight* l : hostLights) l->frameEnd(&core);
    return ok;
}

void KRenderer::endRender() {
    if (!begun) return;
    for (KRenderInstance* inst : instances) inst->renderEnd(&core);
    for (const ObjectEntry& e : objects) e.object->renderEnd(&core);
    for (KRenderLight* l : hostLights) {
        l->renderEnd(&core);
        if (LightInterface* li = l->getLightInterface()) core.removeLight(li);
    }
    // Deleted only after the renderEnd calls, which still use the instances, and through the owner
    // recorded at the same index.
    for (size_t i = 0; i < instances.size(); ++i) instanceOwners[i]->deleteRenderInstance(instances[i]);
    instances.clear();
    instanceOwners.clear();
    if (atmospherics) {
        // The core lets go of the shader before it is deleted, so it is not left with a dangling
        // pointer.
        core.setSegmentShader(nullptr);
        delete atmospherics;
        atmospherics = nullptr;
    }
    begun = false;
    // Another renderer may have become current since, and it must stay so. The added objects and
    // lights remain, so beginRender can be called again.
    if (globalContext().getCurrentRenderer() == this) globalContext().setCurrentRenderer(nullptr);
}

}  // namespace KUtils

namespace krender_test {

// Affects later lookups only; a pointer fetched earlier keeps working. Null and unknown names are
// ignored.
void hideExport(const char* name, bool hidden) {
    if (!name) return;
    if (std::strcmp(name, KUtils::kGetKeltoProgressCallbackName) == 0) KUtils::hiddenProgress.store(hidden);
    if (std::strcmp(name, KUtils::kGetRenderGlobalContext2Name) == 0) KUtils::hiddenContext2.store(hidden);
}

void setGlobalContext2Missing(bool missing) { KUtils::context2Missing.store(missing); }

}  // namespace krender_test
