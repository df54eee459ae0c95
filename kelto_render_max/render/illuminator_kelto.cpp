// The illuminator over the renderer's lights: life cycle, direct light,
// enclosing volumes, medium attenuation, path state, secondary rays and the
// camera footprint.
#include "kelto_render_max/render/volume_shader_kelto.h"
#include "kelto_render_max/utils/cdl_kdtree.h"
#include "kelto_render_max/volume_shader/volume_ray.h"

#include "platform/kelto/kelto_vec.h"

#include <algorithm>
#include <cmath>
#include <cfloat>

using KUtils::AColor;
using KUtils::Color;
using KUtils::KeltoContext;
using KUtils::Vector;

namespace {

inline bool bit(uint64_t flags, int b) { return (flags >> b) & 1; }

// Copies every present colour of src that dst enables into dst (times w).
void mergeResults(KUtils::LightingResult& dst, const KUtils::LightingResult& src, const AColor& w) {
    forEachPresentLight(src, [&](int i) { dst.add(i, kelto::cmul(src.colours[i], w)); });
}

// In contrast to mergeResults, present is cleared first, so lights that dst held from an earlier
// query do not survive the copy.
void copyResults(KUtils::LightingResult& dst, const KUtils::LightingResult& src) {
    dst.present = 0;
    forEachPresentLight(src, [&](int i) { dst.add(i, src.colours[i]); });
}

// A null record, a record without a descriptor and a descriptor with no channels all count as
// nothing to accumulate into.
bool hasChannels(const KUtils::RenderElementValues* r) {
    return r && r->descriptor && r->descriptor->channelCount > 0;
}

// The first cutter hit of the ray beyond tmin; true (distance in t) only for
// a back face.
bool cutterBackFace(CDLUtils::CdlKDTree* cutter, const Vector& origin, const Vector& dir, float tmin, float time,
                    float& t) {
    if (!cutter) return false;
    CDLUtils::CdlKDTree::KDRay ray;
    ray.set(origin, dir, tmin, 1e18f);
    int code = 0;
    if (cutter->firstHit(ray, nullptr, time, &code) < 0 || code != 2) return false;
    // The search leaves the hit distance in ray.tmax. On a false return t is not written, so the
    // result has to be tested before t is read.
    t = ray.tmax;
    return true;
}

}  // namespace

// spawned has to be null before init runs, because init starts with releaseSpawned, which follows
// that pointer.
VolumeShaderKelto::IlluminatorKelto::IlluminatorKelto(KeltoContext* ctx, bool deferredFlag)
    : ownsElementRecord(false),
      cacheResults(false),
      deferred(deferredFlag),
      renderIdIndex(-1),
      context(nullptr),
      spawned(nullptr) {
    velocityScale = 1.0f;
    init(ctx, deferredFlag);
}

// Leaves the illuminator unbound: until init supplies a context, directLight returns black and
// nextRandom uses the base class generator.
VolumeShaderKelto::IlluminatorKelto::IlluminatorKelto()
    : ownsElementRecord(false),
      cacheResults(false),
      deferred(false),
      renderIdIndex(-1),
      context(nullptr),
      spawned(nullptr) {
    timeValues[0] = timeValues[1] = -1.0f;
    velocityScale = 1.0f;
}

// The copying itself is left to operator=, so a new field has to be added there; a field missing
// from it keeps its constructed value in every copy.
VolumeShaderKelto::IlluminatorKelto::IlluminatorKelto(const IlluminatorKelto& other)
    : VolumeShader::Illuminator(),
      ownsElementRecord(false),
      cacheResults(false),
      deferred(false),
      renderIdIndex(-1),
      context(nullptr),
      spawned(nullptr) {
    *this = other;
}

VolumeShaderKelto::IlluminatorKelto& VolumeShaderKelto::IlluminatorKelto::operator=(const IlluminatorKelto& o) {
    if (this == &o) return *this;
    renderElementMask = o.renderElementMask;
    rayFlags = o.rayFlags;
    exclusionMask = o.exclusionMask;
    imagePosition[0] = o.imagePosition[0];
    imagePosition[1] = o.imagePosition[1];
    sampleIndex = o.sampleIndex;
    velocityScale = o.velocityScale;
    threadIndex = o.threadIndex;
    jitter = o.jitter;
    randomSeed = o.randomSeed;
    currentVolume = o.currentVolume;
    // The remembered cast is dropped instead of copied; castVolume sets both pointers again from
    // the new currentVolume.
    castFrom = nullptr;
    castTo = nullptr;
    for (int i = 0; i < 4; ++i) {
        transmittance[i] = o.transmittance[i];
        lightCacheDiffuse[i] = o.lightCacheDiffuse[i];
    }
    for (int k = 0; k < kRenderChannels; ++k)
        for (int i = 0; i < 4; ++i) renderChannels[k][i] = o.renderChannels[k][i];
    timeValues[0] = o.timeValues[0];
    timeValues[1] = o.timeValues[1];
    camera = o.camera;
    ownsElementRecord = o.ownsElementRecord;
    cacheResults = o.cacheResults;
    deferred = o.deferred;
    renderIdIndex = o.renderIdIndex;
    context = o.context;
    spawned = o.spawned;
    enclosing = o.enclosing;
    KUtils::LightingResult* mine[2] = {&resultsA, &resultsB};
    const KUtils::LightingResult* theirs[2] = {&o.resultsA, &o.resultsB};
    for (int s = 0; s < 2; ++s) {
        KUtils::LightingResult& d = *mine[s];
        // The target keeps an allocator it already has and takes the source's only when it has
        // none. The enabled mask is copied and present cleared before the first add, so the lights
        // that remain are the source's.
        if (!d.allocator) d.allocator = theirs[s]->allocator;
        d.enabled = theirs[s]->enabled;
        d.present = 0;
        const KUtils::LightingResult& t = *theirs[s];
        forEachPresentLight(t, [&](int i) { d.add(i, t.colours[i], false); });
    }
    return *this;
}

// After a deferred directLight the spawned context is still held, and this is the last place where
// it is let go.
VolumeShaderKelto::IlluminatorKelto::~IlluminatorKelto() {
    releaseSpawned();
    resultsA.release();
    resultsB.release();
}

// The element record goes back first, because its manager is reached through the spawned context.
// Both pointers are nulled, so a second call returns at once.
void VolumeShaderKelto::IlluminatorKelto::releaseSpawned() {
    if (!spawned) return;
    if (ownsElementRecord) {
        if (KUtils::ElementManager* em = spawned->getElementManager()) em->releaseRecord(spawned->elements[0]);
        spawned->elements[0] = nullptr;
        ownsElementRecord = false;
    }
    spawned->release();
    spawned = nullptr;
}

// castFrom remembers which pointer the cast was made from, so a result belonging to a former
// currentVolume can be recognised. The result is null when currentVolume is null or is not a
// VolumeShaderKelto.
VolumeShaderKelto* VolumeShaderKelto::IlluminatorKelto::castVolume() const {
    castTo = dynamic_cast<VolumeShaderKelto*>(currentVolume);
    castFrom = currentVolume;
    return castTo;
}

// Binds the illuminator to a ray's context and derives its flags from it. The former spawned
// context is released first, while its pointer is still held. With a null ctx the method stops
// early: thread index, times and path flags then keep their old values.
void VolumeShaderKelto::IlluminatorKelto::init(KeltoContext* ctx, bool deferredFlag) {
    releaseSpawned();
    castFrom = nullptr;
    castTo = nullptr;
    context = ctx;
    renderIdIndex = -1;
    deferred = deferredFlag;
    if (!ctx) return;
    threadIndex = ctx->getThreadIndex();
    timeValues[0] = float(ctx->time0);
    timeValues[1] = float(ctx->time1);
    const uint64_t f = ctx->rayFlags;
    // getContextValue of the context just set.
    const int32_t cv = ctx->depth2;
    // Translates context state into the illuminator's own path bits, which are numbered
    // differently: context bit 18 becomes 0x80 and bit 12 becomes 0x100. A context with depth2 = 1
    // and no flags set gives 0x40, then 0x1 from the 0x60 test, then 0x8, so 0x49 in all.
    uint32_t p = 0;
    if (bit(f, 5)) p |= 0x20;
    if (cv != 0 || ctx->rayKind == 3) p |= 0x40;
    if (bit(f, 18)) p |= 0x80;
    if (bit(f, 12)) p |= 0x100;
    // Has to follow the lines that set 0x20 and 0x40, since either of them brings 0x1 along.
    if (p & 0x60) p |= 0x1;
    if (cv != 0) p |= 0x8;
    if (bit(f, 3)) p |= kPathLitSecond;
    rayFlags = p;
    uint32_t p2 = 0;
    // Bit 0 counts only at path depth 0: a context at depth 1 with bits 0 and 2 set yields 0x80
    // alone.
    if (ctx->pathDepth == 0 && bit(f, 0)) p2 |= 0x20;
    if (bit(f, 1)) p2 |= 0x40;
    if (bit(f, 2)) p2 |= 0x80;
    exclusionMask = p2;
    velocityScale = 1.0f;
    ownsElementRecord = false;
    cacheResults = false;
    // directLight merges into resultsB, so the lights of the previous ray must be gone before the
    // first query of this one.
    resultsB.empty(ctx->threadData ? &ctx->threadData->resultsAllocator : nullptr);
}

int32_t VolumeShaderKelto::IlluminatorKelto::getContextValue() { return context ? context->depth2 : 0; }

float VolumeShaderKelto::IlluminatorKelto::nextRandom() {
    if (context && context->renderer) {
        const float r = context->renderer->getRandomGenerator()->next(context->randomState);
        // A generator value of 1 is lowered to the largest float below 1. Tests such as u >= 1 -
        // transmittance in the particle shader then cannot reject a step whose transmittance is 0.
        return r < 1.0f ? r : 0.99999994f;
    }
    return VolumeShader::Illuminator::nextRandom();
}

// Lights one grid point by running the renderer's light loop on a spawned context that carries a
// hit record made up for that point. The summed colour is returned in out; results per light go to
// target if one is given, otherwise into resultsB unless the illuminator is deferred. The colour
// stays black without a context, without a castable volume or when the spawn fails.
Color& VolumeShaderKelto::IlluminatorKelto::directLight(Color& out, const Vector& gridPoint, const float phaseIn[4],
                                                        LightSampleList* samples, KUtils::LightingResult* target) {
    out = Color();
    VolumeShaderKelto* vol = keltoVolume();
    KeltoContext* ctx = context;
    if (!ctx || !vol) return out;
    const uint64_t cf = ctx->rayFlags;
    // Rays scattered inside a non-scattering volume see no light; camera
    // rays have no parent to ask.
    if (bit(cf, 4) && vol->settings.scatterMode != 0 &&
        (ctx->depth2 > 1 || (ctx->parent && vol->primitive && ctx->parent->hitPrimitive == vol->primitive)))
        return out;
    // A context kept by an earlier deferred call is used again, so the per-point state below is
    // reset on each call and not just after a spawn.
    if (!spawned) {
        spawned = ctx->spawn(1);
        if (!spawned) return out;
        spawned->elementManager = ctx->getElementManager();
        spawned->elements[0] = nullptr;
        ownsElementRecord = false;
    }
    KeltoContext* s = spawned;

    MyWhiteBRDF brdf;
    for (int i = 0; i < 4; ++i) brdf.phase[i] = phaseIn[i];
    brdf.samples = samples;
    brdf.hostPointer = vol->hostObject;
    brdf.scatterGI = vol->settings.brdfScatter;
    brdf.scatterNoGI = vol->settings.brdfScatterNoGI;
    // brdf.committed is read further down only for channels 4 and 5, which are the mask bits 0x10
    // and 0x20.
    brdf.accumulateShadow = (renderElementMask & 0x30) != 0;

    KUtils::Transform scratch;
    // The transform is taken at the context's own time, so the lit position follows a moving
    // volume.
    const Vector world = kelto::xformPoint(vol->gridToWorldAt(s->mbTime, scratch), gridPoint);

    if (rayFlags & kRaySampleIndexAsIs) {
        // The list inherited from the ray is emptied before the probe refills it with the volumes
        // that enclose the point itself.
        s->enclosingCount = 0;
        if (!(vol->renderFlags & VolumeShader::kFlagAtmospheric)) s->parent = nullptr;
        findEnclosingVolumes(s, world);
        for (int i = enclosing.count - 1; i >= 0; --i) s->addEnclosingVolume(enclosing.data[i].object, 1, 1, 1);
        // The largest of the first three phase values stands for the path's throughput, with a
        // floor of 0.1: (0.4, 0.7, 0.2) gives 0.7, while (0.02, 0.05, 0.01) gives 0.1 and not a
        // throughput close to zero.
        const float m = std::max(std::max(std::max(phaseIn[0], phaseIn[1]), phaseIn[2]), 0.1f);
        s->throughput = s->throughput2 = AColor(m, m, m, m);
        s->sampleOffset = sampleIndex;
        // The point's light is the point's own: its random numbers follow
        // from its sample index, not from the ray that asks first.
        s->seedFromSampleOffset();
        s->pathDepth = 0;
        s->depth2 = 0;
        s->reentryCounter = 0;
    } else {
        s->sampleOffset = sampleIndex + ctx->sampleOffset;
    }
    // Cuts the point loose from the path that asked: the flags for the kind of path are dropped,
    // both depths restart at 0, and all bits of the enabled mask are set so that the caller's
    // choice of lights does not limit the results.
    if (rayFlags & kRayDetachedPoint) {
        s->rayFlags &= ~((1ull << 1) | (1ull << 2) | (1ull << 4) | (1ull << 12) | (1ull << 35));
        s->rayFlags |= 1ull << 25;
        s->pathDepth = 0;
        s->depth2 = 0;
        s->lightResults.enabled = ~uint64_t(0);
        s->samplerCounters[0] = s->samplerCounters[1] = 1;
    }
    s->rayFlags |= (1ull << 15) | (1ull << 23);
    if (rayFlags & kRayLitOnFlag20) s->throughput2 = kelto::cscale(s->throughput2, vol->settings.scatterWeight);
    // Origin and hit point coincide, in agreement with the hit distance of 0 in the record below.
    s->origin = world;
    s->hitPoint = world;
    s->direction = ctx->direction;
    s->normDirection = ctx->normDirection;
    // The inner cast matters. getPathState compares this address with a VolumeShader pointer, and
    // with several base classes a void pointer taken directly from VolumeShaderKelto could differ
    // from it.
    s->currentObject = static_cast<void*>(static_cast<VolumeShader*>(vol));
    // A record left by an earlier deferred query is handed back here; the code below may put a new
    // one in its place.
    if (ownsElementRecord) {
        if (KUtils::ElementManager* em = s->getElementManager()) em->releaseRecord(s->elements[0]);
        s->elements[0] = nullptr;
        ownsElementRecord = false;
    }
    // Every field set in turn: a value-initialised record is one more
    // block fill per light query.
    KUtils::HitRecord rec;
    rec.primitive = vol->primitive;
    rec.shadeable = nullptr;
    rec.shadeInstance = nullptr;
    rec.shadeData = vol->shadeData;
    rec.fourthObject = nullptr;
    rec.instanceObject = nullptr;
    rec.userValue = 0;
    rec.hitDist = 0.0f;
    rec.point = world;
    // A point inside a volume has no surface, so the normal simply faces back along the ray.
    rec.normal = rec.shadingNormal = kelto::vneg(kelto::vnorm(ctx->normDirection));
    rec.cleared = 0;
    rec.levelIndex = 0;
    rec.backFace = 0;
    rec.index = -1;
    s->setHitRecord(2, rec);
    // A record of its own is made only if its contents can be passed on: not for a grid light
    // cache fill, not when target collects the results, and not when the calling context has no
    // elements.
    if (!(vol->usesGridLightCache() && (rayFlags & kRayInLightCache))) {
        if (!target && ctx->elements[0] && !s->elements[0]) {
            if (KUtils::ElementManager* em = s->getElementManager()) {
                s->elements[0] = em->newRecord();
                ownsElementRecord = s->elements[0] != nullptr;
            }
        }
    }
    // In deferred mode the spawned context lives on, so the scaling below has to be undone before
    // the method returns, or the next query would start from a throughput that is already scaled.
    const AColor savedThroughput = s->throughput;
    const bool scaleThroughput = bit(cf, 5);
    if (scaleThroughput) {
        const AColor w(transmittance[0], transmittance[1], transmittance[2], transmittance[3]);
        s->throughput = kelto::cscale(kelto::cmul(s->throughput, w), 3.1415925f);
    }
    const bool takeCounter = !(rayFlags & kRayLitOnFlag20) && (vol->renderFlags & VolumeShader::kFlagNoLiquidShadows);
    const int32_t savedCounter = s->mediumCounter;
    if (takeCounter) s->mediumCounter = 0;
    vol->setupShadingContext(s);
    const bool receivesGI = (vol->giFlags & 0x2) != 0;
    if (!receivesGI) s->rayFlags |= 1ull << 21;
    // A reused context still holds the light of the previous point. Colours restart at 0 and
    // transparencies at 1 before the light loop adds to them.
    s->result.colour = AColor();
    s->result.transparency = AColor(1, 1, 1, 1);
    s->result.alpha = AColor();
    s->result.transparency2 = AColor(1, 1, 1, 1);
    if (s->elements[0]) s->elements[0]->clear(KUtils::RenderElementValues::kNeutral);
    s->lightResults.empty(s->threadData ? &s->threadData->resultsAllocator : s->lightResults.allocator);
    s->lightWeight = AColor(1, 1, 1, 1);

    s->lightWithBRDF(&brdf, 1);
    AColor result = s->result.colour;

    if (receivesGI) {
        const AColor irr = s->getGIIrradiance();
        const float gm = vol->settings.giMultiplier;
        // Channel 7 keeps the bare irradiance and channel 6 the weighted light: phase 0.5,
        // multiplier 1.5 and irradiance 0.4 leave 0.4 in channel 7 and 0.3 in channel 6. Both are
        // written whatever the element mask says, because writeParticleElements subtracts them
        // later.
        const AColor gi(phaseIn[0] * gm * irr.r, phaseIn[1] * gm * irr.g, phaseIn[2] * gm * irr.b,
                        phaseIn[3] * gm * irr.a);
        renderChannels[7][0] = irr.r;
        renderChannels[7][1] = irr.g;
        renderChannels[7][2] = irr.b;
        renderChannels[7][3] = irr.a;
        renderChannels[6][0] = gi.r;
        renderChannels[6][1] = gi.g;
        renderChannels[6][2] = gi.b;
        renderChannels[6][3] = gi.a;
        result = kelto::cadd(result, gi);
    }
    // Emptied and then copied, so target ends up with the lights of this one query and no running
    // sum.
    if (target) {
        target->empty(s->threadData ? &s->threadData->resultsAllocator : target->allocator);
        copyResults(*target, s->lightResults);
    }
    if (renderElementMask & 0x20)
        for (int i = 0; i < 4; ++i) renderChannels[5][i] = brdf.committed[i];
    if (renderElementMask & 0x10)
        for (int i = 0; i < 4; ++i) renderChannels[4][i] = phaseIn[i] * brdf.committed[i];
    if (scaleThroughput) s->throughput = savedThroughput;
    if (takeCounter) s->mediumCounter = savedCounter;
    // With a target or in deferred mode the totals of the ray, resultsB and the caller's elements,
    // stay untouched; the light is then available from target or from the spawned context.
    if (!deferred && !target) {
        if (s->elements[0] && hasChannels(ctx->elements[0]))
            ctx->elements[0]->accumulate(*s->elements[0], Color(1, 1, 1), 0);
        mergeResults(resultsB, s->lightResults, AColor(1, 1, 1, 1));
    }
    // s must not be used after this line; the colour was copied into result beforehand.
    if (!deferred) releaseSpawned();
    out = Color(result.r, result.g, result.b);
    return out;
}

// Finds the volumes around p by following a probe ray outwards and counting, per object, back
// faces as +1 and front faces as -1. If p lies inside a sphere, the probe meets one back face and
// the sum is 1, so the sphere is kept. A sphere ahead of p gives -1 + 1 = 0 and is removed. The
// renderer's global volumes are appended at the end.
void VolumeShaderKelto::IlluminatorKelto::findEnclosingVolumes(KeltoContext* probe, const Vector& p) {
    enclosing.setSize(0);
    if (!probe) return;
    // The probe is borrowed from the caller, so the ray fields saved here are put back after the
    // walk. Its hit record is not restored; directLight sets its own afterwards.
    const uint64_t flags = probe->rayFlags;
    const Vector dir = probe->direction, ndir = probe->normDirection, org = probe->origin;
    const float tmin = probe->tmin, tmax = probe->tmax;
    void* const start = probe->currentObject;
    probe->rayFlags |= KeltoContext::kRayProbe;
    probe->origin = p;
    // For a closed surface the net count does not depend on the direction, so a fixed one will do.
    probe->direction = probe->normDirection = kelto::vnorm(Vector(-1, -2, -4));
    probe->tmin = 0;
    probe->tmax = 1e18f;
    // Bounds the walk at 100 surfaces; crossings beyond that are not counted.
    for (int n = 0; n < 100; ++n) {
        if (!probe->nextHit()) break;
        KUtils::Shadeable* sh = probe->hit.shadeable;
        PluginInterface* iface = sh ? sh->getInterface(kVolumetricInterface) : nullptr;
        if (auto* vi = dynamic_cast<KUtils::VolumetricInterface*>(iface)) {
            if (KeltoContext* c = probe->spawn(0)) {
                void* object = vi->getVolumeObject(c);
                c->release();
                // A probe that leaves an object started inside it.
                const int delta = probe->hit.backFace ? 1 : -1;
                int i = 0;
                while (i < enclosing.count && enclosing.data[i].object != object) ++i;
                if (i < enclosing.count) {
                    enclosing.data[i].count += delta;
                } else {
                    EnclosingVolume e = {object, delta};
                    enclosing.setSize(enclosing.count + 1, &e);
                }
            }
        }
        probe->currentObject = probe->hitObject;
        // Moves the start just past the surface found, relative to its distance: at 1000 units the
        // step is about 0.001. Without it the walk could find the same surface again.
        probe->tmin = probe->hitDist * 1.000001f;
    }
    probe->rayFlags = flags;
    probe->direction = dir;
    probe->normDirection = ndir;
    probe->origin = org;
    probe->tmin = tmin;
    probe->tmax = tmax;
    probe->currentObject = start;
    // Going backwards keeps the indices that are still to be visited valid while entries are
    // removed.
    for (int i = enclosing.count - 1; i >= 0; --i)
        if (enclosing.data[i].count < 1) enclosing.remove(i, 1, true);
    if (probe->renderer) {
        if (auto* g = static_cast<KUtils::GlobalVolumeList*>(probe->renderer->getRendererInterface(kGlobalVolumesInterface))) {
            for (void* object : g->volumes) {
                // Global volumes join after the pruning with a count of 1, so the face count has
                // no say over them.
                EnclosingVolume e = {object, 1};
                enclosing.setSize(enclosing.count + 1, &e);
            }
        }
    }
}

void VolumeShaderKelto::IlluminatorKelto::attenuate(Color& colour, const VolumeSegment& segment) {
    KeltoContext* ctx = context;
    if (!ctx || !ctx->mediumObject || !bit(ctx->rayFlags, 0)) return;
    const float dist = segment.position;
    // A hit distance of 0 gives the exponent 0, which leaves the colour as it is.
    const float p = ctx->hitDist != 0 ? dist / ctx->hitDist - 1.0f : 0.0f;
    float* c[3] = {&colour.r, &colour.g, &colour.b};
    bool marked[3] = {false, false, false};
    bool any = false;
    for (int i = 0; i < 3; ++i) {
        const float T = ctx->mediumTransmittance[i];
        if (T > 0.9999f) continue;
        if (T >= 1e-17f) {
            *c[i] *= std::pow(T, p);
        } else {
            ctx->mediumTransmittance[i] = 1e-18f;
            marked[i] = any = true;
        }
    }
    if (!any) return;
    KeltoContext* s = ctx->spawn(0);
    if (!s) return;
    // The medium is shaded over a ray cut off at dist, starting from a transmittance of 1; what it
    // leaves in s is then read as the transmittance of that shorter stretch.
    for (float& t : s->mediumTransmittance) t = 1.0f;
    s->hitDist = dist;
    s->hitPoint = ctx->origin + ctx->direction * dist;
    static_cast<KUtils::Shadeable*>(ctx->mediumObject)->shade(s);
    for (int i = 0; i < 3; ++i) {
        if (!marked[i]) continue;
        // The stored 1e-18 would blow bright samples up past the float range.
        const double v = double(s->mediumTransmittance[i]) * double(*c[i]) / double(ctx->mediumTransmittance[i]);
        *c[i] = float(std::max(-1e30, std::min(1e30, v)));
    }
    s->release();
}

// Collects path data for a ray in the volume and, if the ray leaves through a cutter, finishes it.
// True tells the caller to carry on; false means that hit already holds the colour from beyond the
// cutter at full opacity. reentries is added to and not set, so the caller has to initialise it.
bool VolumeShaderKelto::IlluminatorKelto::getPathState(VolumeShader* volume, float time, bool cutterTest,
                                                       PathHit* hit, CDLUtils::CdlKDTree* cutter,
                                                       const KUtils::Transform* cutterPair, VolumeShader* core,
                                                       CindralFrameData* cutterData, const Vector& offset,
                                                       bool& rayFlag, int& reentries, float& throughputMax) {
    KeltoContext* ctx = context;
    if (!ctx) return true;
    throughputMax = kelto::cmax3(ctx->throughput);
    rayFlag = bit(ctx->rayFlags, 5);
    // Each ancestor ray that started on this same volume with flag 1 or 2 counts as one reentry.
    for (KeltoContext* c = ctx->parent; c; c = c->parent)
        if (c->currentObject == static_cast<void*>(volume) && (bit(c->rayFlags, 1) || bit(c->rayFlags, 2)))
            ++reentries;
    // The enclosing count must be exactly 1, because the code below saves and restores entry 0
    // alone.
    if (!cutterTest || !cutter || !hit || !(hit->flags & 0x2) || ctx->enclosingCount != 1) return true;
    // The world-to-cutter transform at the time.
    KUtils::Transform t = cutterPair ? cutterPair[0] : kelto::identityTransform();
    if (cutterPair && time > 0) {
        const float* a = &cutterPair[0].m[0].x;
        const float* b = &cutterPair[1].m[0].x;
        float* o = &t.m[0].x;
        // Blends both key transforms as 12 consecutive floats, which relies on the layout of
        // Transform. At time 0.25 the result is 0.75 of the first and 0.25 of the second.
        for (int i = 0; i < 12; ++i) o[i] = (1 - time) * a[i] + time * b[i];
    }
    float at = 0;
    // The distance found in cutter space is applied unscaled to the world ray below, so the
    // direction must not be normalised after the transform.
    if (!cutterBackFace(cutter, kelto::xformPoint(t, ctx->origin), kelto::xformVector(t, ctx->direction),
                        hit->distance + 1e-4f, time, at))
        return true;
    const float beyond = at + 1e-4f;
    const Vector exitPoint = ctx->origin + ctx->direction * beyond;
    // If the point just past the cutter still lies in the core's volume, the ray has not left it
    // and goes on as usual.
    if (core && core->isPointInside(cutterData, exitPoint + offset, time)) return true;
    // The ray leaves through the cutter: continue it beyond and take its colour.
    const KUtils::EnclosingVolume medium = ctx->enclosing[0];
    // The continued ray starts outside the medium, so the list is emptied before the spawn. It is
    // put back below whether or not the spawn succeeds.
    ctx->enclosingCount = 0;
    KeltoContext* s = ctx->spawn(1);
    if (s) {
        s->origin = exitPoint;
        s->direction = s->normDirection = kelto::vnorm(ctx->direction);
        s->tmin = 1e-4f;
        s->tmax = 1e18f;
        s->currentObject = nullptr;
        s->enclosingCount = 0;
        s->trace();
        const AColor c = s->tracedColor;
        hit->colour[0] = c.r;
        hit->colour[1] = c.g;
        hit->colour[2] = c.b;
        hit->colour[3] = c.a;
        for (float& o : hit->opacity) o = 1.0f;
        hit->flags |= 0x1;
        s->release();
    }
    ctx->enclosing[0] = medium;
    ctx->enclosingCount = 1;
    // Without a spawned ray hit was not filled, and the caller has to carry on.
    return s == nullptr;
}

// Traces one ray and returns its colour already multiplied by weight, so callers must not apply
// the weight again. The context has to be set; traceSecondaryRays checks that before it calls.
Color VolumeShaderKelto::IlluminatorKelto::traceRay(VolumeShader* core, int rayType, const AColor& weight,
                                                    const Vector& origin, const Vector& dir) {
    KeltoContext* ctx = context;
    VolumeShaderKelto* vol = keltoVolume();
    VolumeShader* v = vol ? vol : core;
    if (v && !(v->renderFlags & VolumeShader::kFlagAtmospheric) && vol) {
        // The context's record is given the volume's shade instance and data before the ray is
        // spawned from that context; its other fields are kept.
        KUtils::HitRecord rec = ctx->hit;
        rec.shadeInstance = vol->shadeInstance;
        rec.shadeData = vol->shadeData;
        ctx->setHitRecord(2, rec);
    }
    KeltoContext* s = ctx->spawnRay(rayType, weight);
    if (!s) return Color();
    s->origin = origin;
    if (vol) vol->setupShadingContext(ctx);
    s->direction = s->normDirection = kelto::vnorm(dir);
    s->currentObject = static_cast<void*>(v);
    s->tmin = 0;
    s->tmax = 1e18f;
    s->trace();
    const AColor t = s->tracedColor;
    s->release();
    return Color(weight.r * t.r, weight.g * t.g, weight.b * t.b);
}

// Decides by one shared random number whether to follow up to two rays from a surface point. False
// means the step was skipped altogether. True does not promise a ray: each colour and flag is
// written only in its own branch, so the caller must set them beforehand.
bool VolumeShaderKelto::IlluminatorKelto::traceSecondaryRays(
    bool skip, bool secondRay, float weightScale, float side, const Vector& position, const Vector& normal,
    const Vector& secondDirection, const Vector& rayDirection, int bounce, int bounceLimit, float random,
    bool textured, int textureIndex, VolumeSegment* sample, VolumeShader* core, bool transformed, float absorption,
    float radius, float spread, float probability, bool& outFlag, bool& outSecondFlag, Color& outColour,
    Color& outSecondColour) {
    KeltoContext* ctx = context;
    if (!ctx || (rayFlags & kRaySecondary) || skip) return false;
    const float tmax = kelto::cmax3(ctx->throughput);
    // The chance of the first ray falls with the path's throughput: a largest component of 0.5 and
    // a weightScale of 0.4 trace it for random values below 0.2.
    const float u = tmax * weightScale;
    // The two rays start on opposite sides of the surface, 0.001 away from it: the first uses this
    // offset and the second its negative.
    Vector offset = normal * 0.001f;
    if (side >= 0) offset = kelto::vneg(offset);
    if (bounce < bounceLimit && random < u) {
        outFlag = false;
        AColor w(weightScale, weightScale, weightScale, weightScale);
        if (textured) {
            Vector g = position;
            if (core && transformed) {
                KUtils::Transform w2g;
                core->getWorldToGridAtTime(0.0f, w2g);
                g = kelto::xformPoint(w2g, position);
            }
            VolumeShader* v = currentVolume ? currentVolume : core;
            if (v) w = kelto::cmul(w, v->SampleTexture(textureIndex, g, g));
        }
        // A texture that is nearly black saves the ray; the colour is then set to black.
        if (w.r + w.g + w.b > 0.001f)
            outColour = traceRay(core, 0x8002, w, position + offset, rayDirection);
        else
            outColour = Color();
    }
    // The second ray may go one bounce deeper than the first: with a limit of 3 the first is
    // traced up to bounce 2, the second up to bounce 3.
    if (secondRay && bounce - 1 < bounceLimit) {
        const float e = (1.0f - absorption) * probability;
        if (e > 0 && random < e * tmax) {
            const float scale = sample ? sample->sampleStep : 1.0f;
            Vector d = secondDirection * scale + rayDirection;
            const float len = kelto::vlen(d);
            const float big = std::max(std::fabs(d.x), std::max(std::fabs(d.y), std::fabs(d.z)));
            // A direction too short to divide by is left as it is, which avoids an infinite or
            // undefined result.
            if (len > 0 && big < 1e18f * len) d = d * (1.0f / len);
            // spread enters as a square: 0.36 gives the combined direction a factor of 0.6 next to
            // radius along the normal. A negative spread counts as 0.
            const Vector dir = d * std::sqrt(std::max(spread, 0.0f)) + normal * (side < 0 ? -radius : radius);
            outSecondColour = traceRay(core, 0x8004, AColor(e, e, e, e), position - offset, dir);
            outSecondFlag = true;
            if (sample)
                for (float& o : sample->opacity) o = 1.0f;
        }
    }
    return true;
}

// Without a context the outputs are not written, so callers should initialise them, as shadePoints
// does.
void VolumeShaderKelto::IlluminatorKelto::getRayFlags(bool* a, bool* b) {
    if (!context) return;
    if (a) *a = bit(context->rayFlags, 5);
    if (b) *b = bit(context->rayFlags, 1) || bit(context->rayFlags, 2);
}

// Estimates the footprint of a pixel at the ray's origin and its growth along the ray. For an
// orthographic view, or without a renderer, the vectors keep the values they came with.
void VolumeShaderKelto::IlluminatorKelto::getRayDifferentials(Vector& right, Vector& up, Vector& rightDeriv,
                                                              Vector& upDeriv) {
    if (!context || !context->renderer) return;
    const KUtils::KeltoView& view = context->renderer->getView();
    if (view.projection == KUtils::KeltoView::kOrthographic) return;
    const Vector cam = view.camToWorld.offs;
    const Vector o = context->origin;
    const float d = kelto::vlen(o - cam);
    // The angle of one pixel: fov 0.8 over 800 pixels is 0.001, so at a distance of 50 the vectors
    // right and up are 0.05 long.
    const float e = view.fov / float(view.width > 0 ? view.width : 1);
    const float f = d * e;
    const Vector rx = kelto::vnorm(view.camToWorld.m[0]), ry = kelto::vnorm(view.camToWorld.m[1]);
    right = rx * f;
    up = ry * f;
    float l = 1.0f;
    // For a unit direction this is the rate at which the distance to the camera grows: 1 straight
    // away from it, 0 across. Too close to the camera the difference is mostly rounding, and 1 is
    // used.
    if (d > 1e-4f * kelto::vlen(o)) l = KUtils::dot(o - cam, context->direction) / d;
    rightDeriv = rx * (l * e);
    upDeriv = ry * (l * e);
}

void VolumeShaderKelto::IlluminatorKelto::setupCamera(CameraRecord& rec) {
    if (!context || !context->renderer) return;
    const KUtils::KeltoView& view = context->renderer->getView();
    rec.matrix.m[0] = view.camToWorld.m[0];
    rec.matrix.m[1] = view.camToWorld.m[1];
    // The third axis is stored negated; cameraData in the particle shader negates it once more to
    // get the view direction.
    rec.matrix.m[2] = kelto::vneg(view.camToWorld.m[2]);
    rec.matrix.offs = view.camToWorld.offs;
    const float w = float(view.width > 0 ? view.width : 1);
    // Just one of the two sizes is non-zero: an angle per pixel for perspective views, a fixed
    // width for orthographic ones.
    if (view.projection != KUtils::KeltoView::kOrthographic) {
        rec.anglePerPixel = view.fov / w;
        rec.pixelSize = 0;
    } else {
        rec.anglePerPixel = 0;
        // With a fov of 90 degrees, aspect 1, orthoWidth 400 and 800 pixels this is 1 x 2 x 400 /
        // 800 = 1.
        rec.pixelSize = std::tan(0.5f * view.fov) * 2.0f * view.aspect * view.orthoWidth / w;
    }
    rec.valid = true;
}

// The fourth component is ignored. Without a context the answer is false, so a missing context
// does not end the path.
bool VolumeShaderKelto::IlluminatorKelto::isThroughputBlack() {
    if (!context) return false;
    const AColor& t = context->throughput;
    return t.r + t.g + t.b < 1e-6f;
}
