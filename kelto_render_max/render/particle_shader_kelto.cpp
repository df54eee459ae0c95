/*
 * Shades particles along the segments of a volume ray, as points gathered into a slab or as
 * spheres that reflect and refract; one mode is passed on to the plain volume shader. traceSegment
 * picks the routine by mode and, for a deferred step, first stores the segment in the slot of the
 * render thread. shadeSample takes it from there and runs traceSegment again with the replay bit
 * set, so both calls must use the same thread index. Light comes from the illuminator, whose
 * render channels are then filled from the result.
 */
#include "kelto_render_max/render/particle_shader_kelto.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/volume_shader/transform_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>

typedef KUtils::Color KColor;
using KUtils::Vector;
typedef VolumeShader::Illuminator Illuminator;

namespace {

// Path flags of the illuminator.
const uint32_t kPathLightCache = Illuminator::kRayInLightCache;  // 0x1
// The Kelto illuminator raises this bit when the context's depth2 is not 0. Points and spheres
// write no render elements for such rays, and a shader with scatterMode set ends their segments at
// once.
const uint32_t kPathSecondary = Illuminator::kRaySecondary;      // 0x8
const uint32_t kPathLitOnFlag20 = Illuminator::kRayLitOnFlag20;  // 0x20
const uint32_t kPathCamera = Illuminator::kRayCamera;            // 0x40
const uint32_t kPathOverride = Illuminator::kRayOverrideVisibility;  // 0x80

// Render-element bits of the illuminator's mask.
const uint32_t kElementVelocity = 0x400;
const uint32_t kElementExtra = 0x4000;

// a / b, or 0 where b is too small for the quotient (|a| >= |b| x 1e18).
inline float safeDivide(float a, float b) { return std::fabs(a) < std::fabs(b) * 1e18f ? a / b : 0.0f; }

inline void setColour4(float out[4], const KColor& c) {
    out[0] = c.r;
    out[1] = c.g;
    out[2] = c.b;
    out[3] = c.b;
}

inline KColor scaled(const KColor& c, float s) { return KColor(c.r * s, c.g * s, c.b * s); }

// Copies a segment's step into the helpers' ray record and back.
void toRecord(const VolumeSegment& s, ParticleRayRecord& r, float time) {
    r.origin = s.origin;
    r.direction = s.direction;
    r.nearT = s.position;
    r.farT = s.exit;
    // A speed factor that is zero or negative is replaced by 1, so the helpers can multiply by it
    // without a test.
    r.invLength = s.invGridSpeed > 0.0f ? s.invGridSpeed : 1.0f;
    r.flags = 0;
    if (s.state & VolumeSegment::kLit) r.flags |= ParticleRayRecord::kDirect;
    if (s.state & ParticleShaderKelto::kSegmentReplay) r.flags |= ParticleRayRecord::kTimeDrawn;
    // A replayed step must meet the particles at the time already drawn for it, so the caller's
    // time is used and marked as drawn; otherwise the segment's own value goes in.
    r.time = (s.state & ParticleShaderKelto::kSegmentReplay) ? time : s.drawnTime;
    r.pathWeight = s.runningWeight;
    for (int i = 0; i < 4; ++i) {
        // The record's weight is the segment's opacity, and its pathWeight is the running weight.
        // fromRecord reverses both, so the two functions have to be changed together.
        r.weight[i] = s.opacity[i];
        r.colour[i] = s.colour[i];
    }
    r.velocity = s.velocity;
    r.insideSphere = s.insideSphere;
    r.previousPartner = s.previousPartner;
}

// Takes back what the helpers may change; origin, direction, exit and velocity stay as they are in
// the segment. The ended bit can be added here but is not cleared.
void fromRecord(const ParticleRayRecord& r, VolumeSegment& s) {
    s.position = r.nearT;
    if (r.flags & ParticleRayRecord::kFinished) s.state |= VolumeSegment::kEnded;
    s.drawnTime = r.time;
    s.runningWeight = r.pathWeight;
    for (int i = 0; i < 4; ++i) {
        s.opacity[i] = r.weight[i];
        s.colour[i] = r.colour[i];
    }
    s.insideSphere = r.insideSphere;
    s.previousPartner = r.previousPartner;
}

// Moving the position to the exit leaves no length to step through, in addition to the ended bit.
void endSegment(VolumeSegment& s) {
    s.state |= VolumeSegment::kEnded;
    s.position = s.exit;
}

// The camera data of the point footprint from the illuminator's camera.
ParticleCameraData cameraData(Illuminator* il) {
    // The camera is set up on first use and kept in the illuminator for later steps.
    if (!il->camera.valid) il->setupCamera(il->camera);
    ParticleCameraData cam;
    const KUtils::Transform& m = il->camera.matrix;
    cam.position = m.offs;
    Vector forward(-m.m[2].x, -m.m[2].y, -m.m[2].z);
    const float len = volume_math::length(forward);
    cam.viewDirection = len > 0.0f ? forward * (1.0f / len) : Vector(0, 0, 1);
    cam.scale = il->camera.anglePerPixel;
    cam.offset = il->camera.pixelSize;
    cam.flags = uint8_t(il->rayFlags & 0xFF);
    return cam;
}

}  // namespace

ParticleShaderKelto::ParticleShaderKelto() : VolumeShaderKelto(), ParticleShaderCommon(this) {
    // The particles' own transforms are identities, as setTransform shows.
    renderFlags |= kFlagIdentityTransforms;
}

ParticleShaderKelto::~ParticleShaderKelto() {
    releaseFrameData();
}

void ParticleShaderKelto::countStat(uint32_t& counter, uint32_t n) {
    // Approximate counts from every render thread.
    CDLUtils::atomicRef(counter).fetch_add(n, std::memory_order_relaxed);
}

void ParticleShaderKelto::logStatistics() {
    auto load = [](const uint32_t& c) { return unsigned(CDLUtils::atomicRef(c).load(std::memory_order_relaxed)); };
    CDLUtils::logPrintf("# Particle Shader %x stats (shadow/direct):\n steps:%u/%u collected prt:%u/%u cycles:%u/%u\n",
                        unsigned(uintptr_t(this)), load(statSteps[0]), load(statSteps[1]), load(statCollected[0]),
                        load(statCollected[1]), load(statCycles[0]), load(statCycles[1]));
}

// Frees everything built for a frame. The destructor calls it too, so it has to cope with a shader
// that holds no frame.
void ParticleShaderKelto::releaseFrameData() {
    logStatistics();
    lightCacheIndex.freeData();
    freeLightCache();
    points.freeData();
    pointValues.freeData();
    spheres.freeData();
    recordVelocities.freeData();
    negDisplacements.freeData();
    sphereTree.clear();
    pointTree.clear();
    // The leading :: is needed: without it the name would find this very method and not the
    // function that releases the liquid's data.
    if (liquidData) ::releaseFrameData(liquidData);
    liquidData = nullptr;
    liquidShader = nullptr;
    VolumeShaderKelto::releaseVolumeShader();
}

// The particle box is copied as it stands, since the identity transforms make grid and world
// coordinates the same.
void ParticleShaderKelto::setTransform() {
    if (mode == 4) {
        // The fog grid has transforms of its own: its world box.
        calcBBox(settings.motionBlur);
    } else {
        bbox[0] = gridBox.pmin.x;
        bbox[1] = gridBox.pmin.y;
        bbox[2] = gridBox.pmin.z;
        bbox[3] = gridBox.pmax.x;
        bbox[4] = gridBox.pmax.y;
        bbox[5] = gridBox.pmax.z;
    }
    const Tm id = volume_math::identity();
    shadeInst.setTransforms(id, id);
    if (VolumeShaderKelto* liquid = dynamic_cast<VolumeShaderKelto*>(liquidShader)) {
        // The identities go in first; a liquid shader then replaces the node and second
        // transforms, so that the particles shade in the liquid's space.
        shadeInst.nodeTM = liquid->shadeInst.nodeTM;
        shadeInst.nodeTMInverse = liquid->shadeInst.nodeTMInverse;
        shadeInst.secondTM = liquid->shadeInst.secondTM;
        shadeInst.secondTMInverse = liquid->shadeInst.secondTMInverse;
    }
}

KColor& ParticleShaderKelto::getDiffuseColor(KColor& out, const Sample& s) {
    if (shaderFlags & kColourMap) {
        const KUtils::AColor a = SampleTexture(2, s.texCoords, s.gridPosition);
        out = KColor(a.r, a.g, a.b);
        return out;
    }
    return VolumeShader::getDiffuseColor(out, s);
}

// Recognises the attached liquid, and only while liquid shadows are switched off; without that
// flag even the liquid counts as a foreign object.
bool ParticleShaderKelto::isOwnObject(void* object) {
    return liquidShader && object == static_cast<void*>(liquidShader) && (renderFlags & kFlagNoLiquidShadows);
}

// With a colour map and an attached liquid, the texture is looked up in the liquid's grid at time
// 0, whatever the time of the ray. A shader without a liquid uses the point directly.
KColor ParticleShaderKelto::particleColour(const Vector& p) {
    if (!(shaderFlags & kColourMap)) return settings.constantColor;
    Vector q = p;
    if (liquidShader && liquidData) {
        KUtils::Transform t;
        liquidShader->getWorldToGridAtTime(0.0f, t);
        q = volume_math::applyPoint(t, p);
    }
    const KUtils::AColor a = SampleTexture(2, q, q);
    return KColor(a.r, a.g, a.b);
}

// True when a step is to be taken or passed as a whole by a random number instead of being
// blended. Rays that are not secondary need the extra primary flag for that.
bool ParticleShaderKelto::probabilisticStep(const VolumeSegment& s, const Illuminator* il) const {
    return !(s.state & VolumeSegment::kStochastic) && (renderFlags & kFlagProbabilisticBounces) &&
           ((il->rayFlags & kPathSecondary) || (renderFlags & kFlagProbabilisticPrimary)) &&
           (s.state & VolumeSegment::kLit);
}

// Steps the ray through one segment. True reports something to composite; false comes from an
// empty or ended segment and also from a sphere that a random choice let the ray pass.
bool ParticleShaderKelto::traceSegment(VolumeSegment& s, Illuminator* il, float time, bool first, KColor* colourOut) {
    if (!il) return false;
    // A tree built without motion blur holds no movement, so the time is dropped before it is
    // stored or used.
    if (!(sphereTree.getFlags() & CDLUtils::CdlKDTree::kMotionBlur)) time = 0.0f;
    // Bit 1 of the state selects the counter: logStatistics prints index 0 as shadow and index 1
    // as direct.
    countStat(statSteps[(s.state >> 1) & 1], 1);
    // Set again only by a step that finds a velocity; a bit left over from the last step would
    // make writeParticleElements project a stale one.
    s.state &= ~uint32_t(kSegmentVelocity);
    if ((il->rayFlags & kPathSecondary) && settings.scatterMode != 0) {
        endSegment(s);
        return false;
    }
    if (mode == 4) return VolumeShader::traceSegment(s, il, time, first, colourOut);
    // The replay bit makes this false on the second pass, which therefore lights the step and does
    // not store it again.
    const bool deferred = (s.state & VolumeSegment::kLit) && (s.state & VolumeSegment::kStochastic) &&
                          !(s.state & kSegmentReplay);
    if (deferred) {
        if (ThreadSlot* slot = threadSlot(il->threadIndex)) {
            // Stored before shading changes the segment, so that shadeSample can start from the
            // same state.
            slot->ray = s;
            slot->first = first ? 1 : 0;
            slot->time = time;
        } else if (slotMisses.fetch_add(1, std::memory_order_relaxed) == 0) {
            // fetch_add returns the old count, so just the one thread that finds 0 writes the
            // message, however many steps miss a slot.
            CDLUtils::logPrintf("[ERROR] ParticleShaderKelto: render thread %d has no slot (%d slots)\n",
                                il->threadIndex, threadSlotCount);
        }
    }
    if (mode == 3) return shadePoints(s, il, first, deferred, colourOut) != 0;
    return shadeSpheres(s, il, time, first, deferred, colourOut) != 0;
}

bool ParticleShaderKelto::traceSegmentSimple(VolumeSegment& s, Illuminator* il, float time, bool first) {
    if (mode == 4) return VolumeShader::traceSegmentSimple(s, il, time, first);
    return traceSegment(s, il, time, first, nullptr);
}

// Lights a step that an earlier traceSegment call deferred, by restoring the segment and tracing
// it once more.
void ParticleShaderKelto::shadeSample(VolumeSegment& s, Illuminator* il, float time, bool probabilistic) {
    if (!il) return;
    ThreadSlot* slot = threadSlot(il->threadIndex);
    if (mode == 4) {
        VolumeShader::shadeSample(s, il, slot ? slot->time : time, probabilistic);
        return;
    }
    // Without a slot the step at hand is shaded again as it stands.
    bool first = false;
    if (slot) {
        s = slot->ray;
        first = slot->first != 0;
        time = slot->time;
    }
    s.state |= kSegmentReplay;
    traceSegment(s, il, time, first, nullptr);
    s.state &= ~uint32_t(kSegmentReplay);
    for (int i = 0; i < 4; ++i) {
        // The choice of this step has already been made, so its coverage is divided out: colour
        // 0.3 at opacity 0.6 becomes 0.5 at opacity 1. An opacity of 0 gives black.
        s.colour[i] = safeDivide(s.colour[i], s.opacity[i]);
        s.opacity[i] = 1.0f;
    }
}

// Gathers the points along the segment into one slab and shades that as a single step. Until the
// loop at the end s.opacity holds transmittance and not opacity, which matters for each line in
// between. Returns 0 if no point was met.
int ParticleShaderKelto::shadePoints(VolumeSegment& s, Illuminator* il, bool first, bool deferred, KColor* colourOut) {
    if (points.count < 1 || pointTree.getFlags() == 0) {
        endSegment(s);
        return 0;
    }
    if (first) s.slabFactor = 0.0f;
    // A ray that is itself filling the light cache must not read from it.
    const bool useCache = (renderFlags & kFlagLightCache) && !(il->rayFlags & kPathLightCache);
    bool a = false, b = false;
    il->getRayFlags(&a, &b);
    const bool collect = (s.state & VolumeSegment::kLit) && !deferred;

    PointWalkRecord record;
    record.invDirLength = s.invGridSpeed > 0.0f ? s.invGridSpeed : 1.0f;
    PointWalkContext context;
    context.flags = il->renderElementMask;
    PointTC walk(this, &record, &context, collect, useCache, a, (giFlags & 0x10) != 0);

    ParticleRayRecord ray;
    toRecord(s, ray, 0.0f);
    float offset = 0.0f, slope = 0.0f;
    pointSampleDistance(ray, cameraData(il), offset, slope);
    walk.resetHit();
    // The slab starts out reversed, near beyond far, so that the first point can set both ends.
    // Its middle is used only after hits has proved to be above 0.
    walk.slabNear = 1e22;
    walk.slabFar = 0.0;
    walk.setRay(s.origin, s.direction, s.position, s.exit, offset, slope);
    walk.walk();

    if (colourOut) *colourOut = KColor();
    const int n = walk.hits;
    if (n <= 0) {
        endSegment(s);
        return 0;
    }
    // The slab is represented by its middle: near 10 and far 14 put the colour lookup at distance
    // 12.
    const Vector p = s.origin + s.direction * float((walk.slabNear + walk.slabFar) * 0.5);
    countStat(statCollected[(s.state >> 1) & 1], uint32_t(n));
    for (int i = 0; i < 4; ++i) s.opacity[i] = record.transmittance[i];
    float extra = walk.extraSum;
    if (record.flags & PointWalkRecord::kVelocityPresent) {
        s.velocity = record.velocitySum;
        s.state |= kSegmentVelocity;
    }
    const float A = walk.alphaSum;
    // The walk sums values weighted by alpha, so dividing by the alpha sum gives the mean: 0.6
    // over 0.3 is 2. With no alpha the sums are left alone.
    if (A > 0.0f) {
        extra /= A;
        if (s.state & kSegmentVelocity) s.velocity = s.velocity * (1.0f / A);
    }
    // For these rays the slab is not lit here: the position is left in samplePosition and the
    // step's colour stays black.
    const bool deferLighting = !(renderFlags & (kFlagLightCache | kFlagAtmospheric)) &&
                               !(il->rayFlags & (kPathCamera | kPathSecondary));
    const bool scatter = settings.scatterMode != 0;

    if (probabilisticStep(s, il)) {
        const float u = il->nextRandom();
        // The first channel alone decides. With a transmittance of 0.7, random values from 0.3
        // upwards reject the slab, so it is accepted in 30 percent of the cases.
        if (u >= 1.0f - s.opacity[0]) {
            // Rejected: the slab lets everything through.
            for (int i = 0; i < 4; ++i) {
                s.opacity[i] = 1.0f;
                s.colour[i] = 0.0f;
            }
        } else {
            const KColor c = particleColour(p);
            if (colourOut) *colourOut = c;
            // This is the final opacity: the accepted slab returns early and skips the inversion
            // at the end. The rejected one does not, so its 1 turns into 0 there.
            for (float& o : s.opacity) o = 1.0f;
            if (walk.shade) {
                KColor w = c;
                if (!(il->rayFlags & kPathSecondary) && scatter) w = scaled(w, settings.diffuseMultiplier);
                KColor lit;
                if (deferLighting) {
                    s.samplePosition = p;
                } else {
                    float w4[4];
                    setColour4(w4, w);
                    il->directLight(lit, p, w4, nullptr, nullptr);
                }
                setColour4(s.colour, lit);
                if (!(il->rayFlags & kPathSecondary)) writeParticleElements(s, il, w, 1.0f, lit, extra);
            }
            s.state |= VolumeSegment::kEnded;
            return 1;
        }
    } else {
        const KColor c = particleColour(p);
        if (colourOut) *colourOut = c;
        if (walk.shade) {
            // Coverage times colour: a transmittance of 0.6 and a colour of 0.5 give 0.2.
            KColor base(std::fmax(0.0f, 1.0f - s.opacity[0]) * c.r, std::fmax(0.0f, 1.0f - s.opacity[1]) * c.g,
                       std::fmax(0.0f, 1.0f - s.opacity[2]) * c.b);
            if (scatter) base = scaled(base, settings.diffuseMultiplier);
            KColor stepColour = base;
            KColor lit;
            if (il->rayFlags & kPathLitOnFlag20) {
                if (giFlags & 0x10) {
                    const float white[4] = {1, 1, 1, 1};
                    il->directLight(lit, p, white, nullptr, nullptr);
                }
            } else if (useCache) {
                lightPoint(il, walk, settings.lightCacheReduction, lit);
            } else if (deferLighting) {
                s.samplePosition = p;
            } else {
                const Vector mean = walk.uncachedSum * (1.0f / float(n));
                float w4[4];
                setColour4(w4, stepColour);
                il->directLight(lit, mean, w4, nullptr, nullptr);
                // directLight was handed the step's colour as its phase, so the light comes back
                // weighted; white keeps the product below from applying the colour twice.
                stepColour = KColor(1, 1, 1);
            }
            stepColour = KColor(lit.r * stepColour.r, lit.g * stepColour.g, lit.b * stepColour.b);
            setColour4(s.colour, stepColour);
            if (!(il->rayFlags & kPathSecondary)) {
                // Points of alpha 0 cover nothing: no elements to scale.
                const float k = 1.0f - s.opacity[1];
                if (k > 0.0f)
                    writeParticleElements(s, il, scaled(base, 1.0f / k), k, scaled(stepColour, 1.0f / k), extra);
            }
        } else {
            for (float& v : s.colour) v = 0.0f;
        }
    }
    // The next step starts behind the slab, so the points gathered here are not met twice.
    s.position = float(walk.slabFar);
    for (float& o : s.opacity) o = std::fmax(0.0f, 1.0f - o);
    return 1;
}

// Shades the next sphere, or pair of spheres, that the ray meets. The helpers work on a
// ParticleRayRecord, so the segment has to be refreshed with fromRecord after each one that may
// change it. Returns 0 for a miss and for a sphere that the random choice lets the ray pass.
int ParticleShaderKelto::shadeSpheres(VolumeSegment& s, Illuminator* il, float time, bool first, bool deferred,
                                      KColor* colourOut) {
    if (spheres.count < 1 || sphereTree.getFlags() == 0) {
        endSegment(s);
        return 0;
    }
    ThreadSlot* slot = threadSlot(il->threadIndex);
    ParticleRayRecord ray;
    toRecord(s, ray, time);
    ParticleHitPair pair;
    Vector h, n;
    const bool none =
        traceSphereHit(settings, ray, il, time, slot ? &slot->time : nullptr, first, deferred, pair, h, n);
    fromRecord(ray, s);
    if (none) {
        s.velocity = Vector();
        endSegment(s);
        return 0;
    }
    const KColor c = particleColour(h);
    if (colourOut) *colourOut = c;
    const bool colourRay = (s.state & VolumeSegment::kLit) != 0;
    // In this mode a ray that wants no light needs no Fresnel term: the sphere simply blocks it.
    if (!colourRay && (giFlags & 0x8) && mode == 2) {
        for (float& o : s.opacity) o = 1.0f;
        return 1;
    }
    s.lastHit = pair.index[1];
    pairWeights(pair);
    // An index of -1 stands for a missing sphere; the shading loop skips it, and the velocity
    // falls back from the second index to the first.
    const int i0 = pair.index[0], i1 = pair.index[1];

    int kind = 0, bounce = 0;
    float f = 0.0f, ri = refractionIndex;
    bool inside = false;
    // True means that the liquid settled the step; otherwise the outputs describe the hit for the
    // code below.
    if (shadeLiquidHit(il, ray, pair, h, time, first, ri, inside, kind, bounce, f)) {
        fromRecord(ray, s);
        return 1;
    }
    bool leaveLiquid = false;
    if (kind != 0 && !(giFlags & 0x8)) {
        leaveLiquid = true;
        inside = false;
    }
    if (il->renderElementMask & kElementVelocity) {
        // Frames without velocities leave the element at rest.
        const int k = i1 >= 0 ? i1 : i0;
        s.velocity = (k >= 0 && k < recordVelocities.count) ? recordVelocities.data[k] : Vector();
        s.state |= kSegmentVelocity;
    }
    const float cosine = KUtils::dot(n, s.direction);
    bool refract = false;
    float R = 0.0f, refractedCos = 0.0f, refractedSinSq = 0.0f;
    calcFresnel(ray, cosine, ri, inside, refract, R, refractedCos, refractedSinSq);
    fromRecord(ray, s);

    if (!colourRay || deferred) {
        // What passes the surface is the unreflected part of the running weight: R = 0.2 and a
        // weight of 0.5 leave 0.4. A deferred ray that can still refract with enough weight is
        // made opaque here, and the replay traces the refraction.
        const float pass = (1.0f - R) * s.runningWeight;
        if (deferred && refract && bounce - 1 < bounces && pass * f > minWeight && pass > 0.0f)
            for (float& o : s.opacity) o = 1.0f;
        return 1;
    }

    const bool probabilistic = probabilisticStep(s, il);
    il->setVolume(this);
    if (probabilistic) {
        // One threshold is drawn on the first step and serves all later spheres. With 0.5 and two
        // spheres of R = 0.3 the running weight falls to 0.7, which passes, and then to 0.49,
        // where the ray stops. Drawing again at each sphere would change these odds.
        if (first) s.randomThreshold = il->nextRandom();
        const float v = (1.0f - R) * s.runningWeight;
        if (v > s.randomThreshold) {
            s.runningWeight = v;
            return 0;
        }
        s.state |= VolumeSegment::kEnded;
        if (il->rayFlags & kPathSecondary) {
            for (float& o : s.opacity) o = 1.0f;
            float c4[4];
            setColour4(c4, c);
            KColor lit;
            il->directLight(lit, h, c4, nullptr, nullptr);
            setColour4(s.colour, lit);
            return 1;
        }
    }

    KColor lit;
    const bool highlight = bounce == 0 && highlightWidth > 1e-4f && highlightMult > 1e-6f && kind == 0;
    LightSampleList samples;
    const bool scatter = settings.scatterMode != 0;
    if (kind != 0) {
        if (giFlags & 0x10) {
            const float white[4] = {1, 1, 1, 1};
            il->directLight(lit, h, white, nullptr, nullptr);
        }
    } else {
        const bool noShade =
            (il->rayFlags & kPathOverride) || ((renderFlags & kFlagLightCache) && !(il->rayFlags & kPathLightCache));
        // The reflectance the sphere's colour was weighted with; a sphere
        // that reflects nothing has no weighted colour to take back.
        const float weight = s.opacity[1];
        KColor w = c;
        if (!noShade) {
            w = scaled(w, weight);
            if (scatter) w = scaled(w, settings.diffuseMultiplier);
        }
        float w4[4];
        setColour4(w4, w);
        float extra = 0.0f;
        const int index[2] = {i0, i1};
        for (int k = 0; k < 2; ++k) {
            if (index[k] == -1) continue;
            // The cache bit is raised just for the call, so that the sphere is shaded as if for
            // the cache. noShade tests the same bit and therefore has to be worked out before this
            // loop.
            const uint32_t saved = il->rayFlags;
            il->rayFlags |= kPathLightCache;
            shadeSphereHit(il, index[k], noShade, settings.lightCacheReduction, pair.weight[k], scatter,
                           settings.diffuseMultiplier, w4, highlight, &samples, lit);
            il->rayFlags = saved;
            // A frame without extra values leaves the element at 0.
            if ((il->renderElementMask & kElementExtra) && index[k] < pointValues.count)
                extra += pair.weight[k] * pointValues.data[index[k]];
        }
        if ((il->renderElementMask & kElementExtra) && inside && !probabilistic) extra = safeDivide(extra, weight);
        // Takes the reflectance back out of the light; writeParticleElements multiplies by it
        // again through scale.
        if (!noShade) lit = KColor(safeDivide(lit.r, weight), safeDivide(lit.g, weight), safeDivide(lit.b, weight));
        if (!(il->rayFlags & kPathSecondary)) {
            const float scale = probabilistic ? 1.0f : weight;
            const KColor cc = scatter ? scaled(c, settings.diffuseMultiplier) : c;
            writeParticleElements(s, il, cc, scale, lit, extra);
        }
    }
    float pathWeight = s.runningWeight;
    traceReflection(this, ray, il, s.direction, cosine, h, n, kind != 0, bounce, leaveLiquid, refract, inside, lit,
                    highlight, samples, R, refractedCos, refractedSinSq, pathWeight);
    // traceReflection returns the new path weight in the local variable. It has to enter the
    // record before fromRecord, which would otherwise put the old weight back into the segment.
    ray.pathWeight = pathWeight;
    fromRecord(ray, s);
    if (probabilistic) {
        // q has to be formed before the opacity is set to 1 below: an opacity of 0.25 scales the
        // listed channels by 4, in step with the colour.
        const float q = safeDivide(1.0f, s.opacity[1]);
        for (int i = 0; i < 4; ++i) s.colour[i] = safeDivide(s.colour[i], s.opacity[i]);
        if (il->renderElementMask & 0x20)
            for (float& v : il->renderChannels[5]) v *= q;
        if (il->renderElementMask & 0x10)
            for (float& v : il->renderChannels[4]) v *= q;
        if (il->renderElementMask & kElementVelocity)
            for (float& v : il->renderChannels[10]) v *= q;
        for (float& o : s.opacity) o = 1.0f;
    }
    // A return added between the declaration of samples and this line would skip the release.
    samples.freeData();
    return 1;
}

// Splits the light of a step into render channels. c and lit come without coverage, which scale
// supplies; channels 6 and 7 must already hold the indirect light of the last directLight call.
void ParticleShaderKelto::writeParticleElements(VolumeSegment& s, Illuminator* il, const KColor& c, float scale,
                                                const KColor& lit, float extra) {
    float(*ch)[4] = il->renderChannels;
    const uint32_t m = il->renderElementMask;
    if ((renderFlags & kFlagLightCache) && !(il->rayFlags & kPathLightCache)) {
        // Cached light comes without a separate indirect part, so zeros make the subtractions
        // below leave it whole.
        for (int i = 0; i < 4; ++i) ch[6][i] = ch[7][i] = 0.0f;
    } else {
        // Channel 7 is bare irradiance and still needs the coverage; channel 6 already has the
        // phase colour in it. This has to happen before channel 2 is formed.
        for (float& v : ch[7]) v *= scale;
    }
    float c4[4], l4[4];
    setColour4(c4, c);
    setColour4(l4, lit);
    for (int i = 0; i < 4; ++i) ch[8][i] = scale * c4[i];
    if (m & 0x1)
        for (int i = 0; i < 4; ++i) ch[0][i] = scale * l4[i] - ch[6][i];
    if (m & 0x2)
        for (int i = 0; i < 4; ++i) ch[1][i] = scale * l4[i];
    if (m & 0xC) {
        for (int i = 0; i < 4; ++i) {
            // Divides the surface colour out of the light: 0.5 x 0.4 over a colour of 0.8 is 0.25.
            // A black colour gives 0 and not infinity.
            ch[3][i] = safeDivide(scale * l4[i], c4[i]);
            ch[2][i] = ch[3][i] - ch[7][i];
        }
    }
    const bool atmospheric = (renderFlags & kFlagAtmospheric) != 0;
    ch[13][1] = atmospheric ? scale * extra : extra;
    if (atmospheric) {
        float uv[2] = {0.0f, 0.0f};
        // A missing or vanishing velocity writes zeros, so no motion from an earlier step stays in
        // channel 10.
        if ((s.state & kSegmentVelocity) && volume_math::length(s.velocity) >= 1e-7f) {
            projectOntoRayDifferentials(uv, s, il, s.velocity);
            uv[0] *= scale;
            uv[1] *= scale;
        }
        ch[10][0] = uv[0];
        ch[10][1] = uv[1];
    }
}
