// The trace loop, lighting, contexts and the tile renderer.
#include "platform/kelto/kelto_renderer.h"

#include "kelto_render_max/utils/progress_callback.h"
#include "platform/kelto/kelto_log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace KUtils {

using kelto::cadd;
using kelto::cfinite;
using kelto::cmul;

namespace {
// Bad-input lines per renderer before the log goes quiet.
const int64_t kBadInputLogLimit = 20;
// Id under which getRendererInterface hands out the element list, unless an interface was
// registered under the same id.
const int64_t kElementListInterface = 2005131001;
// Whether two colours hold the same bits.
inline bool sameBits(const AColor& a, const AColor& b) { return std::memcmp(&a, &b, sizeof(AColor)) == 0; }
// v within [0, 1], NaN as 0 (a max and a min).
inline float clamp01(float v) {
    // A NaN fails the comparison with 0 and so becomes 0 here, before the upper bound is applied.
    const float a = v > 0.0f ? v : 0.0f;
    return a < 1.0f ? a : 1.0f;
}
}  // namespace

// Maps a pixel position to a world-space ray. The width spans -1 to 1 and the height is scaled by
// h / w to keep pixels square: in a 200 x 100 view, px 200 gives sx = 1 and py 0 gives sy = 0.5.
// Pixel rows count downwards, hence the flipped sign in sy. A width or height of zero or less
// counts as 1, which avoids a division by zero.
void KeltoView::cameraRay(float px, float py, Vector& o, Vector& d) const {
    const float w = float(width > 0 ? width : 1);
    const float h = float(height > 0 ? height : 1);
    const float sx = 2.0f * px / w - 1.0f;
    const float sy = (1.0f - 2.0f * py / h) * (h / w);
    Vector oc, dc;
    if (projection == kOrthographic) {
        oc = Vector(sx * orthoWidth * 0.5f, sy * orthoWidth * 0.5f, 0);
        dc = Vector(0, 0, -1);
    } else {
        // The tangent scales sx, which reaches 1 at the image's side edge, so fov is the full
        // horizontal angle in radians. The origin stays at the camera's own zero point.
        const float t = std::tan(fov * 0.5f);
        dc = Vector(sx * t, sy * t, -1);
    }
    o = kelto::xformPoint(camToWorld, oc);
    // Off-axis perspective directions are longer than 1 before this, and distances along the ray
    // are only true lengths for a unit direction.
    d = kelto::vnorm(kelto::xformVector(camToWorld, dc));
}

KeltoRenderer::KeltoRenderer() {}

// Only the thread data is deleted; primitives, lights and generators stay with whoever added them.
KeltoRenderer::~KeltoRenderer() {
    for (KeltoThreadData* td : threads) delete td;
}

void KeltoRenderer::addPrimitive(GenericPrimitive* prim) {
    // The primitive is entered as its own generator, the case in which GenericPrimitive does not
    // forward. It is appended and keeps the id it already has.
    if (prim) primitives.addPrimitive(-1, prim, prim, prim->primitiveId);
}

void KeltoRenderer::addLight(LightInterface* light) {
    if (light) lights.push_back(light);
}

// Drops every entry of the light, since addLight does not look for duplicates.
void KeltoRenderer::removeLight(LightInterface* light) {
    lights.erase(std::remove(lights.begin(), lights.end(), light), lights.end());
}

// Empties the lists without calling removeFromRayServer on the generators. Generators registered
// with the geometry manager stay there, so the next compileGeometry adds them again.
void KeltoRenderer::clearScene() {
    primitives.prims.clear();
    lights.clear();
    compiledGenerators.clear();
}

// Takes back the previous compilation first, so that compiling twice does not add each generator's
// primitives twice. The generators used are noted separately from the manager's entries, so one
// that has since left the manager is still asked to remove its primitives.
void KeltoRenderer::compileGeometry() {
    releaseGeometry();
    int index = 0;
    for (const SimpleGeometryManager::Entry& e : geometry.entries) {
        e.generator->addToRayServer(&primitives, index++);
        compiledGenerators.push_back(e.generator);
    }
}

void KeltoRenderer::releaseGeometry() {
    // Counting restarts at 0 over the same order as in compileGeometry, so each generator gets the
    // index it was added under.
    int index = 0;
    for (GenericPrimitive* g : compiledGenerators) g->removeFromRayServer(&primitives, index++);
    compiledGenerators.clear();
}

// Any old entry for the id goes first, so an id has one interface at most; passing null just
// removes it.
void KeltoRenderer::setRendererInterface(int64_t id, void* iface) {
    for (auto it = interfaces.begin(); it != interfaces.end(); ++it) {
        if (it->first == id) {
            interfaces.erase(it);
            break;
        }
    }
    if (iface) interfaces.emplace_back(id, iface);
}

// Adds a colour channel and hands the refreshed descriptor to the threads that exist already;
// later ones receive it in getThreadData. The entry's position in elementList also selects its
// image in renderTiles, while the returned index is the channel's.
int KeltoRenderer::addRenderElement(int typeId, const char* name) {
    const int index = elementBuilder.addColorChannel(typeId);
    descriptor = elementBuilder.descriptor();
    elementList.push_back(RenderElementInfo{typeId, name ? name : "", index});
    for (KeltoThreadData* td : threads) td->elementManager.setDescriptor(descriptor);
    return index;
}

void* KeltoRenderer::getRendererInterface(int64_t id) {
    for (const auto& e : interfaces)
        if (e.first == id) return e.second;
    // Reached only when nothing is registered under the id. An empty list answers null, and the
    // pointer refers to the renderer's own member.
    if (id == kElementListInterface && !elementList.empty()) return &elementList;
    return nullptr;
}

int KeltoRenderer::getRemappedLightSelectIndex(int index) {
    // Indices outside the remap table, negative ones included, come back unchanged.
    if (index >= 0 && size_t(index) < lightSelectRemap.size()) return lightSelectRemap[index];
    return index;
}

// Creates thread data on demand up to the index asked for: with two entries, index 4 creates
// entries 2, 3 and 4. The list grows without a lock, so render fetches the data of all its threads
// before starting a worker. Null means out of memory; entries made before the failure are kept.
KeltoThreadData* KeltoRenderer::getThreadData(int threadIndex) {
    if (threadIndex < 0) threadIndex = 0;
    while (threads.size() <= size_t(threadIndex)) {
        KeltoThreadData* td = new (std::nothrow) KeltoThreadData(this, int(threads.size()), getThreadCount());
        if (!td) return nullptr;
        try {
            threads.push_back(td);
        } catch (const std::bad_alloc&) {
            delete td;
            return nullptr;
        }
    }
    threads[threadIndex]->elementManager.setDescriptor(descriptor);
    return threads[threadIndex];
}

void KeltoRenderer::badInput(const char* what) {
    // The old count is returned, so the first 20 events are logged and later ones are only
    // counted.
    int64_t n = badEvents.fetch_add(1, std::memory_order_relaxed);
    if (n < kBadInputLogLimit) keltoLog("[kelto] ray ended: %s\n", what);
}

void KeltoRenderer::addStats(const KeltoThreadData& td) {
    hits.fetch_add(td.hits, std::memory_order_relaxed);
    traces.fetch_add(td.traces, std::memory_order_relaxed);
}

void KeltoRenderer::resetStats() {
    hits.store(0);
    traces.store(0);
    badEvents.store(0);
    for (KeltoThreadData* td : threads) td->hits = td->traces = 0;
}

// Contexts.

KeltoContext* KeltoRenderer::spawnContext(KeltoContext* parent, int kind) { return makeContext(parent, kind); }

// Creates a context one level below the parent. Kind 0 copies the parent byte for byte, and any
// other kind gets a fresh child from the thread data. A parent without thread data uses that of
// thread 0. Null means no parent or no memory, and callers must check for it.
KeltoContext* KeltoRenderer::makeContext(KeltoContext* parent, int kind) {
    if (!parent) return nullptr;
    KeltoThreadData* td = parent->threadData ? parent->threadData : getThreadData(0);
    if (!td) return nullptr;
    KeltoContext* c;
    if (kind == 0) {
        // A copy of the parent: its block needs no defaults first.
        bool clean;
        void* p = td->takeContextBlock(clean);
        c = p ? static_cast<KeltoContext*>(std::memcpy(p, parent, sizeof(KeltoContext))) : nullptr;
        if (c) c->serial = ++td->raySerial;
    } else {
        c = td->acquireChildContext(*parent);
    }
    if (!c) {
        badInput("no memory for a context");
        return nullptr;
    }
    const int64_t serial = c->serial;
    if (kind == 0) {
        // The byte copy brought along the parent's light results and record pointers. Left in
        // place, parent and child would both refer to the same ones.
        c->lightResults = LightingResult();
        c->elements[0] = c->elements[1] = nullptr;
    }
    c->renderer = this;
    c->threadData = td;
    c->serial = serial;
    c->parent = parent;
    // The level grows with every context spawned; trace and nextHit refuse to run once it reaches
    // kMaxLevels, which ends runaway recursion.
    c->levelIndex = parent->levelIndex + 1;
    c->rayTag = 0;
    c->lightResults.allocator = &td->resultsAllocator;
    // The drawn number is dropped: the call serves to advance the parent's state, so that two
    // children of one parent are seeded differently.
    random.next(parent->randomState);
    c->randomLevel = parent->randomLevel + 1;
    c->randomState = RandomGenerator::seed(parent->randomState, uint64_t(c->randomLevel));
    return c;
}

// Prepares a secondary ray. Unlike levelIndex, pathDepth is raised here and not for every spawned
// context, and the weight is multiplied into the throughput: 0.5 under a parent at 0.5 gives 0.25.
// Origin and direction are left for the caller to set.
KeltoContext* KeltoRenderer::spawnRayContext(KeltoContext* parent, int rayType, const AColor& weight) {
    KeltoContext* c = makeContext(parent, 1);
    if (!c) return nullptr;
    c->rayType = rayType;
    // The secondary ray's kind (type bits 0x2 reflection, 0x4 refraction).
    if (rayType & 0x2) c->rayFlags |= KeltoContext::kRayReflect;
    if (rayType & 0x4) c->rayFlags |= KeltoContext::kRayRefract;
    c->pathDepth = parent->pathDepth + 1;
    c->throughput = cmul(parent->throughput, weight);
    return c;
}

void KeltoRenderer::releaseContext(KeltoContext* ctx) {
    // The block goes back to the thread data it was assigned from; null, or a context without
    // thread data, is ignored.
    if (ctx && ctx->threadData) ctx->threadData->releaseContext(ctx);
}

// Installs a hit supplied by the caller instead of one found by a search. In contrast to takeHit,
// the normals are taken as given and not turned towards the ray.
void KeltoRenderer::setHitRecord(KeltoContext* ctx, int kind, const HitRecord& rec) {
    if (!ctx) return;
    ctx->hit = rec;
    ctx->hitKind = kind;
    ctx->hitPrimitive = rec.primitive;
    ctx->hitPoint = rec.point;
    ctx->hitDist = rec.hitDist;
    ctx->geomNormal = rec.normal;
    ctx->normal = rec.shadingNormal;
    ctx->facingNormal = rec.normal;
    // Must follow the copy of the record, which carries a level of its own.
    ctx->hit.levelIndex = ctx->levelIndex;
    // Its normal only faces the ray: a medium is lit from behind it too.
    if (kind == 2) ctx->shadingFlags |= 0x20;
}

// Pushes a volume on the context's fixed-size stack; false means a null context or a full stack,
// with nothing changed.
bool KeltoRenderer::addEnclosingVolume(KeltoContext* ctx, void* object, int a, int b, int c) {
    if (!ctx || ctx->enclosingCount >= KeltoContext::kMaxEnclosing) return false;
    if (ctx->enclosingCount < 0) ctx->enclosingCount = 0;
    ctx->enclosing[ctx->enclosingCount++] = EnclosingVolume{object, {a, b, c}};
    // enclosingUsed is a high-water mark: if the count has dropped from 3 to 1, adding one makes
    // the count 2 and leaves the mark at 3.
    if (ctx->enclosingUsed < ctx->enclosingCount) ctx->enclosingUsed = ctx->enclosingCount;
    return true;
}

AColor KeltoRenderer::giIrradiance(KeltoContext*) { return AColor(); }

// Tracing.

inline bool KeltoRenderer::search(RSRay& ray) {
    // Tests every primitive in turn. Each hit lowers hitDist, so later primitives have to be
    // nearer to win, and the ray ends up holding the nearest hit.
    for (GenericPrimitive* p : primitives.prims) {
        GenericPrimitive* before = ray.hitPrimitive;
        int r = p->intersect(ray);
        // Written as a negated comparison so that NaN is caught as well. hitDist starts at tmax,
        // so a ray with an infinite tmax is also refused here unless the first primitive shortens
        // it.
        if (!(ray.hitDist >= 0) || std::isinf(ray.hitDist)) {
            badInput("a primitive reported a NaN, negative or infinite distance");
            return false;
        }
        // For a primitive that reports a hit but does not enter itself, the search does it.
        if (r && ray.hitPrimitive == before) ray.hitPrimitive = p;
    }
    return true;
}

// Turns the search result into the context's hit state. The ray must hold a primitive. The record
// is cleared first, so nothing of an earlier hit survives where the primitive fills in only part
// of it.
inline void KeltoRenderer::takeHit(KeltoContext* ctx, RSRay& ray) {
    HitRecord& h = ctx->hit;
    h = HitRecord();
    h.index = -1;
    ray.hitPrimitive->setIntersectionData(ray, h);
    // Fallbacks for a primitive whose own setIntersectionData leaves these fields null.
    if (!h.primitive) h.primitive = ray.hitPrimitive;
    if (!h.shadeable) h.shadeable = ray.hitPrimitive->getShadeable();
    h.levelIndex = ctx->levelIndex;
    ctx->hitKind = 0;
    ctx->hitPrimitive = ray.hitPrimitive;
    ctx->hitObject = ray.hitObject;
    ctx->hitDist = ray.hitDist;
    ctx->hitPoint = h.point;
    ctx->geomNormal = h.normal;
    // A positive dot product means the ray runs along the normal and so leaves the object:
    // direction (0,0,-1) with normal (0,0,-1) gives 1, and the facing normal becomes (0,0,1).
    const bool back = dot(h.normal, ray.direction) > 0;
    if (ray.hitFlags & 1 || back) h.backFace = 1;
    ctx->facingNormal = back ? kelto::vneg(h.normal) : h.normal;
    // The shading normal is tested on its own, since it can lie on the other side of the ray from
    // the geometric one.
    ctx->normal = dot(h.shadingNormal, ray.direction) > 0 ? kelto::vneg(h.shadingNormal) : h.shadingNormal;
}

// Follows the ray from front to back through transparent hits. T is the share of light still
// passing, and each shaded colour is added weighted by it. Two hits with transparency 0.5 weigh 1
// and 0.5 and leave T at 0.25, an opacity of 0.75. The outcome is left in tracedColor and
// tracedOpacity.
void KeltoRenderer::trace(KeltoContext* ctx) {
    if (!ctx) return;
    KeltoThreadData* td = ctx->threadData;
    // Cleared before the checks, so a refused ray reads as black and fully transparent and not as
    // the previous trace.
    ctx->tracedColor = AColor();
    ctx->tracedOpacity = AColor();
    ctx->transparentHits = 0;
    if (ctx->levelIndex < 0 || ctx->levelIndex >= KeltoContext::kMaxLevels) {
        badInput("a trace deeper than 63 levels");
        return;
    }
    if (!kelto::vfinite(ctx->origin) || !kelto::vfinite(ctx->direction) ||
        dot(ctx->direction, ctx->direction) == 0 || !(ctx->tmin <= ctx->tmax)) {
        badInput("a degenerate ray");
        return;
    }
    ctx->rayTag = td ? td->newRayTag() : 1u;
    if (td) ++td->traces;
    // The loop overwrites currentObject at each hit; the caller's value is put back afterwards.
    void* const startObject = ctx->currentObject;
    const bool shadow = ctx->isShadowRay();
    // At least one hit is shaded, even with a setting of zero or less.
    const int maxLevels = std::max(1, settings.maxTranspLevels);
    AColor T(1, 1, 1, 1);
    AColor colour;
    float near = ctx->tmin;
    float reached = ctx->tmax;  // where the ray ended
    for (;;) {
        RSRay ray;
        ray.origin = ctx->origin;
        ray.direction = ctx->direction;
        ray.tmin = near;
        ray.tmax = ctx->tmax;
        // Every step searches up to the full tmax again; only the near end moves forward.
        ray.hitDist = ctx->tmax;
        ray.hitPrimitive = nullptr;
        ray.hitObject = nullptr;
        ray.userValue = 0;
        ray.context = ctx;
        ray.hitFlags = 0;
        if (!search(ray)) break;
        if (!ray.hitPrimitive) {
            if (!shadow) colour = cadd(colour, cmul(T, settings.background));
            break;
        }
        takeHit(ctx, ray);
        ctx->currentObject = ray.hitObject;
        // Reset for every hit. A hit without a shadeable keeps these values and therefore counts
        // as black and opaque, which ends the ray.
        ctx->result.colour = AColor();
        ctx->result.transparency = AColor();
        ctx->result.alpha = AColor(1, 1, 1, 1);
        ctx->result.transparency2 = AColor();
        if (Shadeable* s = ctx->hit.shadeable) s->shade(ctx);
        if (td) ++td->hits;
        const ShadeResult& r = ctx->result;
        const AColor& t = r.transparency;
        // A transparency within (0, 1] is finite and needs no clamping (the
        // common case: a step of a medium).
        const bool inside = t.r > 0.0f && t.r <= 1.0f && t.g > 0.0f && t.g <= 1.0f && t.b > 0.0f && t.b <= 1.0f &&
                            t.a > 0.0f && t.a <= 1.0f;
        if (!cfinite(r.colour) || (!inside && !cfinite(t))) {
            badInput("a shade result that is not finite");
            break;
        }
        // Added before T is updated, because a surface's transparency dims what lies behind it and
        // not its own colour.
        colour = cadd(colour, cmul(T, r.colour));
        // Transparency outside [0, 1] would grow T without bound.
        if (inside)
            T = cmul(T, t);
        else
            T = AColor(T.r * clamp01(t.r), T.g * clamp01(t.g), T.b * clamp01(t.b), T.a * clamp01(t.a));
        reached = ray.hitDist;
        // Ends the ray once even the strongest channel of T is too weak to matter. At a threshold
        // of 0.01, T = (0.005, 0.002, 0) stops here.
        if (!(kelto::cmax3(T) > settings.transpThreshold)) break;
        if (++ctx->transparentHits >= maxLevels) break;
        // Hits must lie strictly beyond tmin, so continuing from this distance does not find the
        // same surface again.
        near = ray.hitDist;
        // The ray goes on, so unless another hit stops it, it ends at tmax.
        reached = ctx->tmax;
    }
    ctx->currentObject = startObject;
    // Runs once for the whole ray, after the surfaces, over the stretch from tmin to where the ray
    // ended. Probe rays skip it.
    if (segmentShader && !(ctx->rayFlags & KeltoContext::kRayProbe)) {
        const Vector start = ctx->origin + ctx->direction * ctx->tmin;
        const Vector end = ctx->origin + ctx->direction * reached;
        AColor seen = colour, transparency(1, 1, 1, 1);
        segmentShader->shadeSegment(ctx, start, end, seen, transparency);
        if (sameBits(seen, colour) && sameBits(transparency, AColor(1, 1, 1, 1)) && cfinite(colour)) {
            // The segment changed nothing (no effect along it).
        } else if (cfinite(seen) && cfinite(transparency)) {
            // A shadow ray takes over only the segment's transparency, below, and keeps its own
            // colour.
            if (!shadow) colour = seen;
            T = AColor(T.r * clamp01(transparency.r), T.g * clamp01(transparency.g), T.b * clamp01(transparency.b),
                       T.a * clamp01(transparency.a));
        } else {
            badInput("a segment shader answered a colour that is not finite");
        }
    }
    ctx->tracedColor = colour;
    ctx->tracedOpacity = AColor(1 - T.r, 1 - T.g, 1 - T.b, 1 - T.a);
}

// Finds the nearest hit without shading it: the context's hit fields are filled, while the traced
// colour and opacity stay as they were. A miss, an unusable ray and a failed search all answer
// false.
bool KeltoRenderer::nextHit(KeltoContext* ctx) {
    if (!ctx) return false;
    if (ctx->levelIndex < 0 || ctx->levelIndex >= KeltoContext::kMaxLevels) {
        badInput("a trace deeper than 63 levels");
        return false;
    }
    if (!kelto::vfinite(ctx->origin) || !kelto::vfinite(ctx->direction) || dot(ctx->direction, ctx->direction) == 0)
        return false;
    if (ctx->threadData) ctx->rayTag = ctx->threadData->newRayTag();
    RSRay ray;
    ray.origin = ctx->origin;
    ray.direction = ctx->direction;
    ray.tmin = ctx->tmin;
    ray.tmax = ctx->tmax;
    ray.hitDist = ctx->tmax;
    ray.hitPrimitive = nullptr;
    ray.hitObject = nullptr;
    ray.userValue = 0;
    ray.context = ctx;
    ray.hitFlags = 0;
    if (!search(ray) || !ray.hitPrimitive) return false;
    takeHit(ctx, ray);
    return true;
}

// Sums the lights that apply to the point. The sum is returned and also added to the context's
// result colour, so a caller that adds the returned value there would count it twice. Shadow rays
// get no lighting.
AColor KeltoRenderer::lightPoint(KeltoContext* ctx, BRDFSampler* brdf, int flags) {
    (void)flags;
    if (!ctx || !brdf || ctx->isShadowRay()) return AColor();
    AColor sum;
    for (size_t i = 0; i < lights.size(); ++i) {
        LightInterface* light = lights[i];
        if (!light->appliesTo(ctx)) continue;
        AColor out;
        // A light may answer null here, in which case it is evaluated directly, as when samplers
        // are switched off. A sampler goes back to the light that made it.
        LightSampler* sampler = settings.useLightSamplers ? light->newLightSampler(ctx, 0, 0) : nullptr;
        if (sampler) {
            out = sampler->eval(ctx, brdf, settings.lightSamples);
            light->deleteLightSampler(ctx, sampler);
        } else {
            light->evalLight(out, ctx, brdf, 0);
        }
        if (!cfinite(out)) {
            badInput("a light answered a colour that is not finite");
            // Drops just this light's share; the others still count.
            continue;
        }
        // Stored under the light's position in the list. lightWeight scales this stored value only
        // and not the returned sum.
        ctx->lightResults.add(int(i), cmul(out, ctx->lightWeight));
        sum = cadd(sum, out);
    }
    ctx->result.colour = cadd(ctx->result.colour, sum);
    return sum;
}

// Rendering.

KeltoContext* KeltoRenderer::newCameraContext(KeltoThreadData& td, int x, int y, int sample) {
    KeltoContext* ctx = td.acquireContext();
    if (!ctx) return nullptr;
    // The seed depends on pixel and sample alone, not on the thread or the tile order. At width
    // 640, pixel (5, 2) gives 2 * 640 + 5 = 1285.
    uint64_t seed = RandomGenerator::seed(uint64_t(y) * uint64_t(std::max(1, view.width)) + uint64_t(x),
                                          uint64_t(sample));
    float jx = 0.5f, jy = 0.5f;
    // Sample 0 goes through the pixel centre, so a render with one sample per pixel is not
    // jittered.
    if (sample > 0) {
        jx = random.next(seed);
        jy = random.next(seed);
    }
    view.cameraRay(float(x) + jx, float(y) + jy, ctx->origin, ctx->direction);
    ctx->normDirection = ctx->direction;
    ctx->tmin = 0;
    ctx->tmax = settings.maxRayDistance;
    ctx->rayFlags = KeltoContext::kRayCamera;
    ctx->rayKind = KeltoContext::kKindCamera;
    ctx->randomState = seed;
    ctx->elementManager = &td.elementManager;
    ctx->time0 = settings.shutterOpen;
    ctx->time1 = settings.shutterClose;
    if (settings.motionBlur) {
        // Stratified over the pixel's samples.
        const int spp = std::max(1, settings.samplesPerPixel);
        // Sample 2 of 4 with a draw of 0.5 gets (2 + 0.5) / 4 = 0.625, so each sample keeps to its
        // own quarter of the range.
        ctx->mbTime = std::min((float(sample) + random.next(seed)) / float(spp), 1.0f);
        // Stored again because the draw above advanced the seed; otherwise shading would start by
        // repeating that draw.
        ctx->randomState = seed;
    }
    return ctx;
}

// Loop run by every render thread: take the next tile number from the shared counter, render the
// tile, report progress. A tile goes to one thread, so pixels are written without a lock. Aborts
// are noticed between tiles, and a tile already begun is finished unless shading throws or memory
// runs out.
void KeltoRenderer::renderTiles(KeltoThreadData& td, Image& image, std::atomic<int>& nextTile, int tilesX, int tilesY) {
    static std::mutex progressLock;
    const int ts = std::max(1, settings.tileSize);
    const int total = tilesX * tilesY;
    const int spp = std::max(1, settings.samplesPerPixel);
    const auto start = std::chrono::steady_clock::now();
    const bool line = settings.progressLine && isatty(2);
    for (;;) {
        if (isAborted()) return;
        if (progress && progress->getAbort()) {
            // Turns the callback's request into the renderer's own flag, which stops the other
            // threads too.
            abort();
            return;
        }
        const int t = nextTile.fetch_add(1);
        if (t >= total) return;
        // With 4 tiles per row and a tile size of 32, tile 6 is column 2 of row 1 and starts at
        // (64, 32). The last column and row are cut at the image edge below.
        const int x0 = (t % tilesX) * ts, y0 = (t / tilesX) * ts;
        const int x1 = std::min(image.width, x0 + ts), y1 = std::min(image.height, y0 + ts);
        // The camera context being traced, given back when shading throws.
        KeltoContext* inFlight = nullptr;
        try {
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x) {
                    AColor acc;
                    // Widened before the multiplication, so large images do not overflow int.
                    const size_t pixel = size_t(y) * image.width + x;
                    for (int s = 0; s < spp; ++s) {
                        KeltoContext* ctx = inFlight = newCameraContext(td, x, y, s);
                        if (!ctx) {
                            badInput("no memory for a camera context");
                            abort();
                            return;
                        }
                        ElementManager& em = td.elementManager;
                        // Without element images both pointers stay as the context came, and no
                        // records are taken for the sample.
                        if (!elementImages.empty()) {
                            ctx->elements[0] = em.newRecord();
                            ctx->elements[1] = em.newRecord();
                        }
                        trace(ctx);
                        AColor c = ctx->tracedColor;
                        // The pixel's alpha is the ray's opacity, not the alpha summed while
                        // shading.
                        c.a = ctx->tracedOpacity.a;
                        acc = cadd(acc, c);
                        // An element's value is the sum over both records. It is divided by spp as
                        // it is added, whereas the main colour is divided once after the last
                        // sample.
                        for (size_t e = 0; e < elementImages.size(); ++e) {
                            Color v;
                            for (RenderElementValues* rec : ctx->elements) {
                                if (!rec) continue;
                                const Color w = elementBuilder.channelColor(*rec, elementList[e].index);
                                v = Color(v.r + w.r, v.g + w.g, v.b + w.b);
                            }
                            float* px = &elementImages[e].rgba[pixel * 4];
                            px[0] += v.r / spp;
                            px[1] += v.g / spp;
                            px[2] += v.b / spp;
                            px[3] = 1;
                        }
                        // The records go back before the context, which holds the pointers to
                        // them.
                        em.releaseRecord(ctx->elements[0]);
                        em.releaseRecord(ctx->elements[1]);
                        td.releaseContext(ctx);
                        // Without this, an exception before the next context is assigned would
                        // release the same one twice.
                        inFlight = nullptr;
                    }
                    float* px = &image.rgba[pixel * 4];
                    px[0] = acc.r / spp;
                    px[1] = acc.g / spp;
                    px[2] = acc.b / spp;
                    px[3] = acc.a / spp;
                }
            }
        } catch (const ExceptionMsg& e) {
            // Gives back what the interrupted sample held; records first, as in the normal path.
            // Pixels finished before the exception remain in the image.
            if (inFlight) {
                td.elementManager.releaseRecord(inFlight->elements[0]);
                td.elementManager.releaseRecord(inFlight->elements[1]);
                td.releaseContext(inFlight);
            }
            keltoLog("[kelto] render stopped: %s\n", e.getMessage());
            abort();
            return;
        }
        const int done = tilesDone.fetch_add(1) + 1;
        // Serialises the callback and the progress line. The count is taken before the lock, so a
        // thread that finished tile 6 may report ahead of the one that finished tile 5.
        std::lock_guard<std::mutex> lock(progressLock);
        if (progress) progress->setProgress(done);
        if (line) {
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (secs > 1.0 || done == total) {
                if (secs > 1.0) fprintf(stderr, "\rkelto: %3d%% of %d tiles%s", done * 100 / total, total,
                                        done == total ? "\n" : "");
            }
        }
    }
}

// Renders the view into image with the calling thread and n - 1 workers, and returns after all of
// them have ended. False means that an image could not be sized, memory ran out or the render was
// aborted. The abort flag is cleared on entry, so an abort requested earlier has no effect.
bool KeltoRenderer::render(Image& image) {
    aborted.store(false);
    tilesDone.store(0);
    if (!image.resize(view.width, view.height)) {
        keltoLog("[kelto] cannot render an image of %d x %d pixels\n", view.width, view.height);
        return false;
    }
    elementImages.clear();
    if (!elementList.empty()) {
        elementImages.resize(elementList.size());
        for (Image& e : elementImages) {
            if (!e.resize(view.width, view.height)) {
                keltoLog("[kelto] no memory for the render-element images\n");
                elementImages.clear();
                return false;
            }
        }
    }
    const int n = getThreadCount();
    if (n != settings.threadCount)
        keltoLog("[kelto] %d render threads asked for, using %d\n", settings.threadCount, n);
    const int ts = std::max(1, settings.tileSize);
    // Rounded up so that a partial tile covers the rest: 100 pixels at tile size 32 give (100 +
    // 31) / 32 = 4 columns.
    const int tilesX = (image.width + ts - 1) / ts, tilesY = (image.height + ts - 1) / ts;
    if (progress) progress->setTotal(tilesX * tilesY);
    std::atomic<int> nextTile{0};
    // The render threads' data lives with the renderer, so that blocks taken
    // from a thread's allocators stay valid between renders.
    std::vector<KeltoThreadData*> tds;
    std::vector<std::thread> workers;
    try {
        tds.reserve(size_t(n));
        workers.reserve(size_t(n));
    } catch (const std::bad_alloc&) {
        keltoLog("[kelto] no memory for the render threads\n");
        return false;
    }
    // All thread data is ready before the first worker starts, so returning here leaves no thread
    // to join, and the workers only read tds.
    for (int i = 0; i < n; ++i) {
        KeltoThreadData* td = getThreadData(i);
        if (!td) return false;
        td->threadCount = n;
        // Cleared per render, because addStats adds these counts to the renderer's running totals
        // at the end.
        td->hits = td->traces = 0;
        tds.push_back(td);
    }
    for (int i = 1; i < n; ++i) {
        try {
            workers.emplace_back([&, i] { renderTiles(*tds[i], image, nextTile, tilesX, tilesY); });
        } catch (const std::system_error&) {
            // The threads that started render every tile.
            keltoLog("[kelto] could not start render thread %d\n", i);
            break;
        }
    }
    renderTiles(*tds[0], image, nextTile, tilesX, tilesY);
    // The workers refer to locals of this function and must end before it returns. Joining first
    // also makes their counters final for addStats.
    for (std::thread& t : workers) t.join();
    for (KeltoThreadData* td : tds) addStats(*td);
    return !isAborted();
}

}  // namespace KUtils
