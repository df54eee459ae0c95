// The renderer's view of a volume: box spans, which rays see it, the march
// of a ray through the medium one renderer hit at a time, and the shading of
// a hit.
#include "kelto_render_max/render/volume_shader_kelto.h"

#include "platform/kelto/kelto_vec.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <typeinfo>

using KUtils::AColor;
using KUtils::Color;
using KUtils::KeltoContext;
using KUtils::Vector;

namespace {

// The ray type of the ray that carries a render-mode-2 march on.
const int kContinuationRay = 0x8000;
// Levels a continuation keeps free below the last: its light queries and
// their shadow rays run two levels deeper.
const int kContinuationReserve = 3;
// A march never takes more steps than this for one hit.
const int kStepLimit = 1000000;

inline float sum3(const Color& c) { return c.r + c.g + c.b; }

inline float clampInverse(float r) { return std::max(-1e18f, std::min(1e18f, r)); }

}  // namespace

bool VolumeShaderKelto::gridBoxSpan(const VolumeShader::GridRay& ray, const int size[3], float tnear, float tfar,
                                    float& t0, float& t1) {
    KUtils::Box box;
    box.pmin = Vector(0.0f, 0.0f, 0.0f);
    box.pmax = Vector(float(size[0]), float(size[1]), float(size[2]));
    return gridBoxSpan(ray, box, tnear, tfar, t0, t1);
}

namespace {

// The slab test of gridBoxSpan; clamp for inverse directions not yet within
// +-1e18 (a second clamp changes nothing).
inline bool slabSpan(const VolumeShader::GridRay& ray, const KUtils::Box& box, float tnear, float tfar, float& t0,
                     float& t1, bool clamp) {
    t0 = tnear;
    t1 = tfar;
    for (int a = 0; a < 3; ++a) {
        const float o = (&ray.origin.x)[a];
        const float d = (&ray.invDirection.x)[a];
        const float inv = clamp ? clampInverse(d) : d;
        float lo = (box.pmin[a] - o) * inv, hi = (box.pmax[a] - o) * inv;
        if (lo > hi) std::swap(lo, hi);
        // A ray along the slab from inside stays unbounded on this axis.
        if (!(lo == lo)) lo = -1e30f;
        if (!(hi == hi)) hi = 1e30f;
        t0 = std::max(t0, lo);
        t1 = std::min(t1, hi);
    }
    return t0 <= t1 * 1.000001f;
}

}  // namespace

bool VolumeShaderKelto::gridBoxSpan(const VolumeShader::GridRay& ray, const KUtils::Box& box, float tnear,
                                    float tfar, float& t0, float& t1) {
    return slabSpan(ray, box, tnear, tfar, t0, t1, true);
}

bool VolumeShaderKelto::visibleTo(const KeltoContext& ctx) const {
    if (!(renderFlags & kFlagDataPresent)) return false;
    const uint64_t f = ctx.rayFlags;
    if (!(renderFlags & kFlagIsosurface)) {
        // The enclosing-volume probe passes through media, known by its flag.
        for (const KeltoContext* c = &ctx; c; c = c->parent)
            if (c->rayFlags & KeltoContext::kRayProbe) return false;
    }
    if ((f & KeltoContext::kRayShadow) && (giFlags & 0x4)) return false;
    if ((f & KeltoContext::kRayCamera) && (giFlags & 0x20) && ctx.pathDepth == 0) return false;
    if ((f & KeltoContext::kRayReflect) && (giFlags & 0x40)) return false;
    if ((f & KeltoContext::kRayRefract) && (giFlags & 0x80000000u)) return false;
    return true;
}

namespace {

// (c / op)^g x op per channel.
__attribute__((noinline)) void gammaColour(float c[3], const float op[3], float g) {
    for (int i = 0; i < 3; ++i) {
        // A zero opacity channel has nothing to divide: its colour stays.
        if (!(op[i] > 0.0f)) continue;
        const float x = c[i] / op[i];
        if (!(x > 0.0f)) {
            c[i] = 0.0f;
            continue;
        }
        const float e = std::max(-88.37626f, std::min(88.37626f, g * std::log(x)));
        c[i] = std::exp(e) * op[i];
    }
}

// composeResult's body, inlined into shade (a gamma of 1 is the rule).
inline void composeInto(KUtils::ShadeResult& out, const Color& colour, const Color& opacity, float g) {
    const float op[3] = {opacity.r, opacity.g, opacity.b};
    float c[3] = {colour.r, colour.g, colour.b};
    if (g != 1.0f && op[0] + op[1] + op[2] >= 1e-6f) gammaColour(c, op, g);
    out.colour = KUtils::AColor(c[0], c[1], c[2], 0.0f);
    out.alpha = KUtils::AColor(op[0], op[1], op[2], (op[0] + op[1] + op[2]) * (1.0f / 3.0f));
    // The alpha channel lets through what the mean opacity leaves: the
    // renderer builds the pixel's alpha from it.
    const KUtils::AColor t(std::max(0.0f, 1.0f - op[0]), std::max(0.0f, 1.0f - op[1]), std::max(0.0f, 1.0f - op[2]),
                           std::max(0.0f, 1.0f - out.alpha.a));
    out.transparency = t;
    out.transparency2 = t;
}

}  // namespace

void VolumeShaderKelto::composeResult(KUtils::ShadeResult& out, const Color& colour, const Color& opacity, float g) {
    composeInto(out, colour, opacity, g);
}

int VolumeShaderKelto::intersect(KUtils::RSRay& ray) {
    if (renderFlags & kFlagIsosurface) return intersectIsosurfaceRay(ray);
    KeltoContext* ctx = ray.context;
    if (!ctx) return 0;
    // A ray with a record here passed the tests below when it entered (its
    // tag is its trace's own): it takes its next step.
    if (RayData* record = findRayRecord(*ctx)) return continueVolume(ray, *ctx, *record);
    if (!visibleTo(*ctx)) return 0;
    // A volume of the atmospheric mode is shaded along the rays' segments by
    // the atmospheric effect; as a primitive it only casts shadows.
    if ((renderFlags & kFlagAtmospheric) && !ctx->isShadowRay()) return 0;
    return enterVolume(ray, *ctx);
}

bool VolumeShaderKelto::stepMarch(RayData& record, KeltoContext& ctx, bool first) {
    VolumeSegment& seg = record.segment;
    IlluminatorKelto& il = record.illuminator;
    const float time = ctx.mbTime;
    const bool colour = (record.stateFlags & RayData::kColour) != 0;
    if (!colour && &typeid(*this) == inlineSamplingType) {
        // The core's own step: the whole shadow march in one call.
        il.setVolume(this);
        VolumeShader::ShadowRun run;
        run.stop = settings.stopTransparency;
        run.transmittance = record.transmittance;
        traceShadowRun(seg, &il, time, first, run);
        record.steps += run.steps;
        for (int i = 0; i < 3; ++i) il.transmittance[i] = record.transmittance[i];
        il.transmittance[3] = record.transmittance[2];
        if (run.samples > 0) {
            record.colour = Color();
            record.opacity = Color(1.0f - run.through[0], 1.0f - run.through[1], 1.0f - run.through[2]);
            return true;
        }
        record.stateFlags &= ~RayData::kMarching;
        record.colour = record.opacity = Color();
        return false;
    }
    // A step whose colour and opacity are negligible does not end the
    // volume: the march steps on until a sample counts or the segment ends.
    for (int n = 0; n < kStepLimit; ++n, first = false) {
        il.setVolume(this);
        il.sampleIndex += 1;
        // The path weight of the sample: what the medium in front lets through.
        for (int i = 0; i < 3; ++i) il.transmittance[i] = record.transmittance[i];
        il.transmittance[3] = record.transmittance[2];
        const bool stepped = traceSegment(seg, &il, time, first, nullptr);
        if (stepped) {
            ++record.steps;
            record.colour = Color(seg.colour[0], seg.colour[1], seg.colour[2]);
            record.opacity = Color(seg.opacity[0], seg.opacity[1], seg.opacity[2]);
            if (!colour) record.colour = Color();
            if (sum3(record.colour) >= 1e-6f || sum3(record.opacity) >= 1e-6f) {
                const float* o = &record.opacity.r;
                for (int i = 0; i < 3; ++i) record.transmittance[i] *= std::max(0.0f, 1.0f - o[i]);
                if (!colour) marchShadowRest(record, ctx);
                return true;
            }
        }
        if (!stepped || (seg.state & VolumeSegment::kEnded)) break;
    }
    record.stateFlags &= ~RayData::kMarching;
    record.colour = record.opacity = Color();
    return false;
}

// A shadow ray only needs what the whole volume lets through, so it takes
// its remaining samples in this hit: one renderer hit per volume, not per
// sample (a class with a step of its own steps one call at a time).
void VolumeShaderKelto::marchShadowRest(RayData& record, KeltoContext& ctx) {
    VolumeSegment& seg = record.segment;
    IlluminatorKelto& il = record.illuminator;
    const float time = ctx.mbTime;
    float through[3] = {std::max(0.0f, 1.0f - record.opacity.r), std::max(0.0f, 1.0f - record.opacity.g),
                        std::max(0.0f, 1.0f - record.opacity.b)};
    float* T = record.transmittance;
    for (int n = 0; n < kStepLimit; ++n) {
        if ((seg.state & VolumeSegment::kEnded) || std::max(T[0], std::max(T[1], T[2])) < settings.stopTransparency)
            break;
        il.sampleIndex += 1;
        for (int i = 0; i < 3; ++i) il.transmittance[i] = T[i];
        il.transmittance[3] = T[2];
        if (!traceSegment(seg, &il, time, false, nullptr)) break;
        ++record.steps;
        if (sum3(Color(seg.opacity[0], seg.opacity[1], seg.opacity[2])) < 1e-6f) continue;
        for (int i = 0; i < 3; ++i) {
            const float t = std::max(0.0f, 1.0f - seg.opacity[i]);
            T[i] *= t;
            through[i] *= t;
        }
    }
    record.opacity = Color(1.0f - through[0], 1.0f - through[1], 1.0f - through[2]);
}

int VolumeShaderKelto::intersectVolume(KUtils::RSRay& ray, KeltoContext& ctx) {
    if (RayData* record = findRayRecord(ctx)) return continueVolume(ray, ctx, *record);
    return enterVolume(ray, ctx);
}

// The hit of a march's current sample, when it lies inside the ray's span.
inline int VolumeShaderKelto::takeSample(KUtils::RSRay& ray, const RayData& record) {
    const float at = record.segment.position;
    if (!(at > ray.tmin) || !(at < ray.hitDist)) return 0;
    ray.hitDist = at;
    ray.hitPrimitive = this;
    ray.hitObject = volumeObject();
    return 2;
}

int VolumeShaderKelto::continueVolume(KUtils::RSRay& ray, KeltoContext& ctx, RayData& record) {
    if (!(record.stateFlags & RayData::kMarching)) return 0;
    // A kept sample lies beyond the last hit (something nearer was hit
    // first): it is shown again; otherwise the march takes its next step.
    if (!(record.segment.position > ray.tmin)) {
        // A shadow ray's hit took the rest of its segment: once that
        // ended, a next step finds nothing (as stepMarch would end it).
        if (!(record.stateFlags & RayData::kColour) && (record.segment.state & VolumeSegment::kEnded)) {
            record.stateFlags &= ~RayData::kMarching;
            record.colour = record.opacity = Color();
            return 0;
        }
        if (!stepMarch(record, ctx, false)) return 0;
    }
    return takeSample(ray, record);
}

// (Inline: every new ray asks; the shadow rays of a light find it made.)
inline const VolumeShaderKelto::DirectionCache& VolumeShaderKelto::gridDirection(DirectionCache& kept,
                                                                                 const Tm& w2g,
                                                                                 const Vector& worldDirection) {
    static_assert(offsetof(DirectionCache, axisStepScale) == offsetof(DirectionCache, worldDirection) + sizeof(Vector),
                  "the key's vectors lie side by side");
    const Vector key[2] = {worldDirection, settings.axisStepScale};
    if (!(kept.valid && std::memcmp(&kept.worldToGrid, &w2g, sizeof(Tm)) == 0 &&
          std::memcmp(&kept.worldDirection, key, sizeof(key)) == 0))
        makeGridDirection(kept, w2g, key);
    return kept;
}

__attribute__((noinline)) void VolumeShaderKelto::makeGridDirection(DirectionCache& out, const Tm& w2g,
                                                                    const Vector key[2]) {
    VolumeShader::GridRay g;
    g.set(Vector(), kelto::xformVector(w2g, key[0]), 0.0f, 0.0f);
    for (int a = 0; a < 3; ++a) (&g.invDirection.x)[a] = clampInverse((&g.invDirection.x)[a]);
    out.valid = true;
    out.worldToGrid = w2g;
    out.worldDirection = key[0];
    out.axisStepScale = key[1];
    out.direction = g.direction;
    out.invDirection = g.invDirection;
    out.negMask = g.negMask;
    // The speeds as VolumeSegment::init works them out.
    VolumeGridRay span = VolumeGridRay();
    span.direction = g.direction;
    VolumeSegment seg;
    VolumeSegment::init(seg, span, this, false);
    out.gridSpeed = seg.gridSpeed;
    out.invGridSpeed = seg.invGridSpeed;
    out.axisSpeed = seg.axisSpeed;
}

int VolumeShaderKelto::enterVolume(KUtils::RSRay& ray, KeltoContext& ctx) {
    const bool shadow = ctx.isShadowRay();
    // A new ray: its span in the grid box.
    Tm scratch;
    const Tm& w2g = worldToGridAt(ctx.mbTime, scratch);
    RayPool* pool = rayPoolOf(ctx);
    if (!pool) return 0;
    const DirectionCache& dir = gridDirection(pool->direction, w2g, ray.direction);
    VolumeShader::GridRay g;
    g.origin = kelto::xformPoint(w2g, ray.origin);
    g.direction = dir.direction;
    g.invDirection = dir.invDirection;
    g.negMask = dir.negMask;
    g.tmin = ray.tmin;
    g.tmax = ray.tmax;
    float t0, t1;
    // The region in grid space: the cells of a grid, the particles' box
    // of a particle shader.
    if (!slabSpan(g, gridBox, ray.tmin, std::min(ray.tmax, 1e18f), t0, t1, false)) return 0;
    // Something nearer hides the whole box.
    if (!(t0 < ray.hitDist)) return 0;
    g.tmin = t0;
    g.tmax = t1;

    // A render-mode-2 continuation carries on the march of the ray whose
    // sample spawned it.
    const RayData* carried = nullptr;
    if ((renderFlags & kFlagSingleStep) && !shadow && ctx.parent && ctx.rayType == kContinuationRay &&
        ctx.parent->hitPrimitive == static_cast<KUtils::GenericPrimitive*>(this))
        carried = findRayRecord(*ctx.parent);

    RayData* record = claimRayRecord(pool, ctx);
    if (!record) return 0;
    record->stateFlags = RayData::kMarching | (shadow ? 0 : RayData::kColour);
    record->user = nullptr;
    record->march = g;
    record->trailing = 0;
    record->colour = record->opacity = Color();
    for (float& t : record->transmittance) t = 1.0f;
    record->steps = 0;
    IlluminatorKelto& il = record->illuminator;
    il.init(&ctx, false);
    if (carried) {
        for (int i = 0; i < 3; ++i) record->transmittance[i] = carried->transmittance[i];
        record->steps = carried->steps;
        il.jitter = carried->illuminator.jitter;
        il.randomSeed = carried->illuminator.randomSeed;
    }
    // VolumeSegment::init of the span (entry t0, exit t1, pads 0) with the
    // speeds of the direction, the step scratch cleared.
    VolumeSegment& seg = record->segment;
    seg.state = 0;
    seg.volume = this;
    seg.origin = g.origin;
    seg.direction = g.direction;
    seg.invDirection = g.invDirection;
    seg.originPad = seg.directionPad = seg.invDirectionPad = seg.tailPad = 0.0f;
    seg.negMask = g.negMask;
    seg.position = t0;
    seg.exit = t1;
    seg.gridSpeed = dir.gridSpeed;
    seg.invGridSpeed = dir.invGridSpeed;
    seg.axisSpeed = dir.axisSpeed;
    seg.randomThreshold = 0.0f;
    for (float& r : seg.remaining) r = 0.0f;
    seg.samplePosition = Vector();
    seg.sampleStep = seg.fireMark = seg.invOpacity = seg.sampleTime = 0.0f;
    seg.scratchIndex = seg.scratchPad = 0;
    seg.scratchValue = 0;
    for (int i = 0; i < 4; ++i) seg.colour[i] = seg.opacity[i] = 0.0f;
    seg.next = nullptr;
    if (!shadow) seg.state |= VolumeSegment::kLit;
    il.setVolume(this);
    il.selectRenderElements();
    // The camera footprint is made when a sample asks for it.
    il.camera.valid = false;
    if (!stepMarch(*record, ctx, !carried)) {
        dropRayRecord(ctx);
        return 0;
    }
    return takeSample(ray, *record);
}

void VolumeShaderKelto::shade(KeltoContext* ctx) {
    if (!ctx) return;
    const AColor clear(0, 0, 0, 0), through(1, 1, 1, 1);
    ctx->result.colour = clear;
    ctx->result.transparency = through;
    ctx->result.alpha = clear;
    ctx->result.transparency2 = through;
    if (!acceptShade(ctx)) return;
    if (renderFlags & kFlagIsosurface) {
        shadeSurface(ctx);
        return;
    }
    RayData* record = findRayRecord(*ctx);
    if (!record) return;
    if (!(record->stateFlags & RayData::kColour)) {
        // A shadow ray: what the volume lets through, no colour and no light.
        prepareShadeContext(ctx);
        composeInto(ctx->result, Color(), record->opacity, gammaExponent);
        const float* T = record->transmittance;
        if (std::max(T[0], std::max(T[1], T[2])) < settings.stopTransparency) {
            ctx->result.transparency = AColor(0, 0, 0, 0);
            ctx->result.transparency2 = AColor(0, 0, 0, 0);
        }
        return;
    }
    IlluminatorKelto& il = record->illuminator;
    Color opacity = record->opacity;
    Color colour = record->colour;

    // Samples the core leaves to the renderer's lights are lit here.
    if ((renderFlags & kFlagDiffuse) && (!(il.exclusionMask & 0x20) || (giFlags & 0x10)) &&
        sum3(opacity) * (1.0f / 3.0f) >= settings.skipThreshold * record->segment.sampleStep &&
        !(renderFlags & kFlagLightCache) &&
        !(il.exclusionMask & (0x8 | 0x40))) {
        const float* d = il.renderChannels[8];
        if (d[0] + d[1] + d[2] > 1e-6f)
            accumulateRenderChannels(false, record->segment.samplePosition, &il, record->segment,
                                     Color(d[0], d[1], d[2]), colour);
    }
    prepareShadeContext(ctx);

    if ((renderFlags & kFlagSingleStep) && ctx->levelIndex + kContinuationReserve < KeltoContext::kMaxLevels) {
        // Render mode 2: the rest of the volume (and what lies behind it)
        // comes through a continuation ray from this sample.
        Vector dir = ctx->direction;
        if (settings.heatHazeFactor != 0.0f) {
            KUtils::Transform w2g, g2w;
            getWorldToGridAtTime(ctx->mbTime, w2g);
            getGridToWorldAtTime(ctx->mbTime, g2w);
            Vector gd = kelto::vnorm(kelto::xformVector(w2g, dir));
            if (bendRayByHeatHaze(record->segment.samplePosition, gd, record->segment.sampleStep, ctx->mbTime))
                dir = kelto::vnorm(kelto::xformVector(g2w, gd));
        }
        const AColor w(std::max(0.0f, 1.0f - opacity.r), std::max(0.0f, 1.0f - opacity.g),
                       std::max(0.0f, 1.0f - opacity.b), 1.0f);
        if (KeltoContext* c = ctx->spawnRay(kContinuationRay, w)) {
            c->origin = ctx->hitPoint;
            c->direction = c->normDirection = dir;
            c->currentObject = ctx->hitObject;
            c->tmin = 0;
            c->tmax = 1e18f;
            c->trace();
            const AColor t = c->tracedColor;
            colour = Color(colour.r + w.r * t.r, colour.g + w.g * t.g, colour.b + w.b * t.b);
            c->release();
        }
        record->stateFlags |= RayData::kContinued;
        opacity = Color(1, 1, 1);
    } else if (il.context == ctx) {
        // Per-light results count as the sample's colour does: through the
        // medium in front of it, and (cached light, per unit diffuse colour)
        // times the sample's diffuse colour.
        const AColor pw(il.transmittance[0], il.transmittance[1], il.transmittance[2], il.transmittance[3]);
        if (il.cacheResults) {
            const float* d = il.lightCacheDiffuse;
            const AColor w = kelto::cmul(kelto::cmul(pw, AColor(d[0], d[1], d[2], d[3])), ctx->lightWeight);
            const AColor* c = il.resultsA.colours;
            forEachPresentLight(il.resultsA, [&](int i) { ctx->lightResults.add(i, kelto::cmul(c[i], w)); });
        } else {
            AColor* c = il.resultsB.colours;
            forEachPresentLight(il.resultsB, [&](int i) { c[i] = kelto::cmul(c[i], pw); });
        }
        il.flushLightResults();
        // Each sample's results reach the context once.
        il.resultsB.empty(il.resultsB.allocator);
    }
    composeInto(ctx->result, colour, opacity, gammaExponent);
    // Once the medium in front lets less through than the stop level, the
    // ray ends here, as the core's marcher ends it.
    const float* T = record->transmittance;
    if (!(record->stateFlags & RayData::kContinued) &&
        std::max(T[0], std::max(T[1], T[2])) < settings.stopTransparency) {
        ctx->result.transparency = AColor(0, 0, 0, 0);
        ctx->result.transparency2 = AColor(0, 0, 0, 0);
    }
}
