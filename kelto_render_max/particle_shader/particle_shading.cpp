/*
 * Follows a ray through a frame's spheres, finds the surfaces it meets and works out their light.
 * traceSphereHit moves the ray to its next surface through findSphereSurface and keeps the spheres
 * before and behind it in the ray record, so the steps of one ray must run in order, with first
 * set on the first one. shadeLiquidHit blends displacements by the weights that pairWeights sets,
 * and traceReflection takes the reflectance and refraction values that calcFresnel works out.
 * shadeSphereHit and lightPoint share finished light between render threads through caches whose
 * entries are published with release stores.
 */
#include "kelto_render_max/particle_shader/particle_shading.h"
#include "kelto_render_max/utils/atomic_ref.h"

#include "kelto_render_max/particle_shader/particle_random.h"
#include "kelto_render_max/particle_shader/particle_shader_common.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/utils/hash_bytes.h"
#include "kelto_render_max/volume_shader/transform_math.h"

#include <cmath>
#include <cstring>
#include <utility>

using CDLUtils::CdlKDTree;
using KUtils::Vector;
typedef VolumeShader::Illuminator Illuminator;

namespace {

// readSample and makeSample copy raw bytes between this type and SampleFloats, so both must keep
// the same size and the order colour, then direction.
static_assert(sizeof(VolumeShader::LightSample) == 24, "a light sample is six floats");

// A light sample as six plain floats.
struct SampleFloats {
    float colour[3];
    float direction[3];
};

SampleFloats readSample(const VolumeShader::LightSample& s) {
    SampleFloats f;
    std::memcpy(&f, &s, sizeof f);
    return f;
}

VolumeShader::LightSample makeSample(const SampleFloats& f) {
    VolumeShader::LightSample s;
    std::memcpy(static_cast<void*>(&s), &f, sizeof f);
    return s;
}

// Appends the samples scaled in colour by g; false when the list could not
// grow.
template<class Source>
bool appendScaled(ParticleShaderCommon::LightSampleList& to, const Source* from, int n, float g) {
    // Nothing to append counts as success, so a sphere that found no light samples does not look
    // like a shortage.
    if (n <= 0) return true;
    const int at = to.count;
    if (!to.setSize(at + n)) return false;
    for (int i = 0; i < n; ++i) {
        SampleFloats f = readSample(from[i]);
        for (float& c : f.colour) c *= g;
        to.data[at + i] = makeSample(f);
    }
    return true;
}

// Pairs with the release store of the same word: a thread that sees the new value also sees the
// data written before it.
int32_t loadAcquire(const int32_t& v) { return CDLUtils::atomicRef(v).load(std::memory_order_acquire); }

// The sphere record's spin lock: taken by exchange, released by a store.
class SphereLock {
public:
    explicit SphereLock(int32_t& w) : word(w) {
        // The outer exchange takes the lock. While it is held, waiters spin on the plain load
        // below, which does not write the shared cache line as repeated exchanges would.
        while (CDLUtils::atomicRef(word).exchange(1, std::memory_order_acquire) != 0) {
            while (CDLUtils::atomicRef(word).load(std::memory_order_relaxed) != 0) {
            }
        }
    }
    ~SphereLock() { CDLUtils::atomicRef(word).store(0, std::memory_order_release); }
    SphereLock(const SphereLock&) = delete;
    SphereLock& operator=(const SphereLock&) = delete;

private:
    int32_t& word;
};

// Saves the illuminator's ray flags and seed and puts them back.
class IlluminatorState {
public:
    // Lighting calls run inside a scope of this object because they set their own flags and seed;
    // the destructor gives the ray its former ones back on every way out of the scope.
    explicit IlluminatorState(Illuminator* i) : il(i), flags(i->rayFlags), seed(i->randomSeed) {}
    ~IlluminatorState() {
        il->rayFlags = flags;
        il->randomSeed = seed;
    }
    IlluminatorState(const IlluminatorState&) = delete;
    IlluminatorState& operator=(const IlluminatorState&) = delete;

private:
    Illuminator* il;
    uint32_t flags;
    uint32_t seed;
};

// The seed of a lighting call from a 32-bit value: its high half as the low
// half, the high half of its next step as the high half.
uint32_t seedFrom(uint32_t t) { return (t >> 16) | (particleLcg(t) & 0xFFFF0000u); }

bool isZero(const KUtils::Color& c) { return c.r == 0.0f && c.g == 0.0f && c.b == 0.0f; }

void clearColourAndWeight(ParticleRayRecord& ray) {
    for (int i = 0; i < 4; ++i) ray.colour[i] = ray.weight[i] = 0.0f;
}

// Appends a block pointer without ever losing the list: the array drops its
// elements when it cannot grow, so a full list is grown in a copy.
bool appendBlock(CDLUtils::CdlArray<LCpoint*>& blocks, LCpoint* block) {
    const int at = blocks.count;
    // With spare capacity setSize has no need to grow, so the existing block pointers cannot be
    // dropped here.
    if (blocks.capacity > at) {
        blocks.setSize(at + 1);
        blocks.data[at] = block;
        return true;
    }
    CDLUtils::CdlArray<LCpoint*> grown;
    // On failure the caller's list is untouched and the new block still belongs to the caller,
    // which must delete it.
    if (!grown.setSize(at + 1)) return false;
    for (int i = 0; i < at; ++i) grown.data[i] = blocks.data[i];
    grown.data[at] = block;
    // Only the list of pointers changes hands. The blocks themselves stay where they are, so
    // pointers to entries inside them remain valid.
    std::swap(grown.data, blocks.data);
    std::swap(grown.count, blocks.count);
    std::swap(grown.capacity, blocks.capacity);
    return true;
}

}  // namespace

// q.direction is already the mirrored ray, and mirroring it again gives the incoming one back.
// With normal (0, 0, 1) and q.direction (0.6, 0, 0.8), incoming is (0.6, 0, -0.8) and side is
// -0.8, negative because the ray runs against the normal. traceReflection reads fallBack,
// colourPresent and the two colours from q afterwards.
bool continueParticleReflection(Illuminator* il, ParticleReflectionRequest& q) {
    // The reflected ray along the mirror direction, accepted while the
    // path's weight beats the minimum; the refracted one leaves with sin =
    // sqrt(refractedSinSq) along the tangent and cos = refractedCos against
    // the normal, weighted by (1 - reflectance) times the path weight.
    const Vector incoming = q.direction - q.normal * (2.0f * KUtils::dot(q.direction, q.normal));
    const float side = KUtils::dot(incoming, q.normal);
    return il->traceSecondaryRays(q.stop, q.refract, q.weight, side, q.point, q.normal, incoming, q.direction,
                                  q.depth, q.bounces, q.minWeight, q.reflectionMap, 0, q.sample, q.liquidShader,
                                  q.liquidData != nullptr, q.reflectance, q.refractedCos, q.refractedSinSq,
                                  q.pathWeight, q.fallBack, q.colourPresent, q.colour, q.refractedColour);
}

// Answers true when the hit is to be shaded. On false the caller skips it, and the record may
// already hold the ray's final colour. A null record, glass or output pointer is allowed.
bool queryParticleMedium(Illuminator* il, ParticleMediumRequest& q) {
    // The glass faces are the cutter of the medium: a colour ray that leaves
    // the glass through them goes on beyond it, and its colour finishes the
    // record (bit 0x2 of the hit: a colour ray; 0x1: filled).
    Illuminator::PathHit hit;
    hit.flags = q.record && (q.record->flags & ParticleRayRecord::kDirect) ? 0x2u : 0u;
    // The distance handed over is the record's near t, which findSphereSurface has moved to the
    // surface just found.
    hit.distance = q.record ? q.record->nearT : 0.0f;
    for (int i = 0; i < 4; ++i) hit.colour[i] = hit.opacity[i] = 0.0f;
    bool rayFlag = false;
    int reentries = 0;
    float throughput = 0.0f;
    CDLUtils::CdlKDTree* const faces = q.glass ? q.glass->faceTree() : nullptr;
    const bool go = il->getPathState(q.volume, q.time, q.first, &hit, faces, q.glassTransforms,
                                     q.liquidShader, q.liquidData, q.displacement, rayFlag, reentries, throughput);
    if (q.kind) *q.kind = rayFlag ? 1 : 0;
    if (q.bounce) *q.bounce = reentries;
    if (q.factor) *q.factor = throughput;
    // Only a filled hit replaces the record's colour and weight and ends the ray. A refusal
    // without the filled bit leaves the record as it was, so the ray can go on to its next
    // surface.
    if (!go && q.record && (hit.flags & 0x1)) {
        for (int i = 0; i < 4; ++i) {
            q.record->colour[i] = hit.colour[i];
            q.record->weight[i] = hit.opacity[i];
        }
        q.record->flags |= ParticleRayRecord::kFinished;
    }
    return go;
}

Vector ParticleShaderCommon::sphereCentreAt(int index, float time) const {
    const Vector& c = spheres.data[index].position;
    // Records past the end of the velocity array count as standing still, which also covers a
    // frame without velocities.
    if (index < recordVelocities.count) return c + recordVelocities.data[index] * time;
    return c;
}

// The field of a sphere is (1 - d^2 / r^2) times its varied radius: full at the centre, zero on
// the surface. A point 1 from the centre of a sphere with both radii 2 gets 0.75 * 2 = 1.5; if it
// also lies 3 from the centre of one with both radii 4, that gives (1 - 9/16) * 4 = 1.75 and wins.
// Equal values keep the sphere listed first.
int ParticleShaderCommon::findDominantSphere(const Vector& x, float time) {
    if (spheres.count < 1) return -1;
    const CdlKDTree::KDNode& leaf = sphereTree.findLeaf(x);
    if (!leaf.isLeaf()) return -1;
    int best = -1;
    float bestValue = 0.0f;
    const int32_t* list = leaf.objects();
    for (int n = 0; n < leaf.count; ++n) {
        const int k = list[n];
        const PRT& s = spheres.data[k];
        const Vector d = x - sphereCentreAt(k, time);
        const float dd = KUtils::dot(d, d);
        const float rr = s.radius * s.radius;
        // Written as negated tests so that a NaN is rejected too, and a sphere of zero radius
        // never reaches the division.
        if (!(dd <= rr) || !(rr > 0.0f)) continue;
        const float value = (1.0f - dd / rr) * s.variedRadius;
        if (value > bestValue) {
            bestValue = value;
            best = k;
        }
    }
    return best;
}

// On entry pair.index[0] is the sphere the ray is in and pair.index[1] the one it was in before,
// -1 for none. On a hit they become the spheres before and behind the surface. Mode 0 reports each
// sphere surface, mode 2 the outside of the union, and mode 1 also the walls between overlapping
// spheres.
int ParticleShaderCommon::findSphereSurface(ParticleRayRecord& ray, Vector& p, Vector& normal,
                                            ParticleHitPair& pair, float time, bool motion, float shutterLength,
                                            float shutterCentre) {
    if (spheres.count < 1) return 0;
    const Vector& o = ray.origin;
    const Vector& d = ray.direction;
    const float t0 = ray.nearT;
    const float t1 = ray.farT;
    const int previous = pair.index[1];
    // Turns the 0 to 1 shutter time into an offset in frames: time 0.75 with length 0.5 and centre
    // 0 gives 0.125, and 0.5 gives the centre itself.
    const float v = motion ? (time - 0.5f) * shutterLength + shutterCentre : 0.0f;
    float searchFrom = t0;
    for (;;) {
        CdlKDTree::KDRay kr;
        kr.set(o, d, searchFrom, t1);
        int code = 0;
        const int k = sphereTree.firstHit(kr, nullptr, time, &code);
        if (k < 0 || code == 0) return 0;
        const float h = kr.tmax;
        // A hit must lie strictly beyond the last one. This keeps the loop moving forward after a
        // skipped surface and also stops it on a NaN distance.
        if (!(h <= t1) || !(h > searchFrom)) return 0;
        p = o + d * h;
        ray.nearT = h;
        ray.farT = t1;
        // Left unnormalised here; the common exit below the loop scales it, or the wall normal
        // that replaces it, to unit length.
        normal = p - sphereCentreAt(k, v);
        const int f = pair.index[0];
        // Outside all spheres, or in mode 0, the first surface met is the answer. Code 2 is a way
        // out of k, so k goes on the near side; otherwise k is the sphere being entered and goes
        // on the far side.
        if (mode == 0 || f < 0) {
            if (f < 0 && code == 2) {
                pair.index[0] = k;
                pair.index[1] = -1;
            } else {
                pair.index[1] = k;
            }
            break;
        }
        // The sphere the ray came from is kept in previous. Clearing the slot makes open space the
        // default behind the surface unless a wall is found.
        pair.index[1] = -1;
        // Inside a sphere, entering another one shows no surface of its own: the union hides it,
        // and a wall can only lie further in, where the fields become equal. The search goes on
        // from there.
        if (code == 1) {
            searchFrom = h;
            continue;
        }
        const CdlKDTree::KDNode& leaf = sphereTree.findLeaf(p);
        if (!leaf.isLeaf()) return 0;
        const int32_t* list = leaf.objects();
        if (mode == 2) {
            // The way out of k is hidden when it lies inside another sphere. For unit spheres
            // centred at 0 and 1.5 on the ray's axis, the exit at 1 is 0.5 from the second centre
            // and is skipped; the exit at 2.5 is the surface shown.
            bool insideUnion = false;
            for (int n = 0; n < leaf.count && !insideUnion; ++n) {
                const int j = list[n];
                if (j == k) continue;
                const Vector q = p - sphereCentreAt(j, v);
                const float rj = spheres.data[j].radius;
                insideUnion = KUtils::dot(q, q) < rj * rj;
            }
            if (insideUnion) {
                searchFrom = h;
                continue;
            }
            // The sphere left last replaces the one the ray started in, since the ray may have
            // passed through several on its way.
            pair.index[0] = k;
            break;
        }
        // Mode 1: the walls where the field of f equals a neighbour's.
        const PRT& sf = spheres.data[f];
        const Vector cf = sphereCentreAt(f, v);
        const double dd = KUtils::dot(d, d);
        const double rrf = double(sf.radius) * sf.radius;
        if (!(rrf > 0.0)) return 0;
        const Vector of = o - cf;
        // Along the ray the negated field of f is A t^2 + 2 B t + C. The three values are kept
        // apart because every neighbour subtracts its own from them. Doubles are used because the
        // differences can be small beside the terms.
        const double Af = sf.variedRadius * dd / rrf;
        const double Bf = sf.variedRadius * double(KUtils::dot(of, d)) / rrf;
        const double Cf = sf.variedRadius * (double(KUtils::dot(of, of)) / rrf - 1.0);
        float hitDist = h;
        int partner = -1;
        for (int n = 0; n < leaf.count; ++n) {
            const int S = list[n];
            if (S == f) continue;
            const PRT& ss = spheres.data[S];
            const double rrs = double(ss.radius) * ss.radius;
            if (!(rrs > 0.0)) continue;
            const Vector os = o - sphereCentreAt(S, v);
            // The difference is zero where both fields are equal, negative where f is the stronger
            // and positive where S is.
            double A = Af - ss.variedRadius * dd / rrs;
            double B = Bf - ss.variedRadius * double(KUtils::dot(os, d)) / rrs;
            double C = Cf - ss.variedRadius * (double(KUtils::dot(os, os)) / rrs - 1.0);
            double s;
            if (std::fabs(A) > 1e-6) {
                // Changing all three signs keeps the roots and makes A positive, so that (-B -
                // root) / A is the nearer one.
                if (A < 0.0) {
                    A = -A;
                    B = -B;
                    C = -C;
                }
                const double disc = B * B - A * C;
                // The two fields are never equal along this ray, so there is no wall with S.
                if (disc < 0.0) continue;
                const double root = std::sqrt(disc);
                // The ray has just crossed its wall with this sphere, so one root is about t0, and
                // rounding could find it again. If t0 lies at or before the midpoint -B / A it is
                // the near root and the far one is still to come; otherwise no wall with S is left
                // ahead.
                if (S == previous) {
                    if (!(A * t0 + B <= 0.0)) continue;
                    s = (root - B) / A;
                } else {
                    s = (-B - root) / A;
                    // When the near root is already behind the ray, the far one is tried; the
                    // range test below drops it if that is behind too.
                    if (!(s > t0)) s = (root - B) / A;
                }
            } else {
                if (B == 0.0) continue;
                // With equal square terms the wall is a plane and the equation is linear. For unit
                // spheres with varied radius 1 centred at 0 and 1 and a ray from 0 towards the
                // second, A = 0, B = 1 and C = -1, so s = 0.5, halfway. B = 0 is a ray parallel to
                // that plane.
                s = -C / (2.0 * B);
            }
            // hitDist starts at the way out of k, so only walls before it count, and the nearest
            // of them wins.
            if (t0 < s && s < hitDist) {
                hitDist = float(s);
                partner = S;
            }
        }
        if (partner >= 0) {
            p = o + d * hitDist;
            // The partner is the sphere behind the wall. The normal below points out of f towards
            // it, as f's field loses to the partner's in that direction.
            pair.index[1] = partner;
            const PRT& sp = spheres.data[partner];
            // The gradient of the field difference: rv (x - c) / r^2 each.
            normal = (p - cf) * float(sf.variedRadius / rrf) -
                     (p - sphereCentreAt(partner, v)) *
                         (sp.variedRadius / (sp.radius * sp.radius));
            ray.nearT = hitDist;
            break;
        }
        // The ray leaves its own sphere without a wall, so open space lies behind. If k is some
        // other sphere, its end is hidden inside f and the search goes on past it.
        if (k == f) break;
        searchFrom = h;
    }
    const float len = volume_math::length(normal);
    // A zero normal, from a sphere without size or two cancelling gradients, is left at zero
    // instead of being divided by nothing.
    if (len > 0.0f) normal = normal * (1.0f / len);
    return 1;
}

bool ParticleShaderCommon::traceSphereHit(const VolumeRenderSettings& vs, ParticleRayRecord& ray, Illuminator* il,
                                          float time, float* timeSlot, bool first, bool storeTime,
                                          ParticleHitPair& pair, Vector& point, Vector& normal) {
    // The time is drawn once a ray and kept in its record, so all its later steps see the spheres
    // at the same moment. timeSlot passes the same time on when asked.
    if (first && !(ray.flags & ParticleRayRecord::kTimeDrawn)) {
        ray.time = il->nextRandom();
        ray.flags |= ParticleRayRecord::kTimeDrawn;
        if (storeTime && timeSlot) *timeSlot = ray.time;
    }
    if (shaderFlags & kHostMotionBlur) time = ray.time;
    if (first) {
        ray.pathWeight = 1.0f;
        ray.previousPartner = -1;
        // The camera may start inside spheres, so the first step looks up the sphere holding the
        // start point, at the same offset in frames that findSphereSurface uses. Mode 0 starts at
        // -1.
        const float v = vs.motionBlur ? (time - 0.5f) * vs.motionBlurDuration + vs.motionBlurCenter : 0.0f;
        ray.insideSphere =
            (mode == 1 || mode == 2) ? findDominantSphere(ray.origin + ray.direction * ray.nearT, v) : -1;
    }
    pair = ParticleHitPair();
    pair.index[0] = ray.insideSphere;
    // The former partner must be handed over before the next line replaces it. After this step
    // previousPartner is the sphere the ray was in just before the hit, which shadeLiquidHit
    // relies on.
    pair.index[1] = ray.previousPartner;
    ray.previousPartner = ray.insideSphere;
    if (!findSphereSurface(ray, point, normal, pair, time, vs.motionBlur, vs.motionBlurDuration,
                           vs.motionBlurCenter)) {
        // No surface is left: the record is emptied, and near t is moved to far t so that no
        // stretch of the ray remains.
        clearColourAndWeight(ray);
        ray.velocity = Vector();
        ray.flags |= ParticleRayRecord::kFinished;
        ray.nearT = ray.farT;
        ray.hit[0] = ray.hit[1] = -1;
        return true;
    }
    ray.hit[0] = pair.index[0];
    ray.hit[1] = pair.index[1];
    // Behind the surface the ray is inside the hit (or partner) sphere; mode 0
    // shades each surface on its own.
    ray.insideSphere = (mode == 1 || mode == 2) ? pair.index[1] : -1;
    return false;
}

// Each sphere gets the other's squared radius, scaled to a sum of 1. Radii 1 and 3 give 9 and 1,
// so the weights are 0.9 for the small sphere and 0.1 for the large one. With one index at -1 the
// other takes the whole weight.
void ParticleShaderCommon::pairWeights(ParticleHitPair& pair) const {
    int i = pair.index[0];
    int j = pair.index[1];
    // Covers both an empty pair, which gets no weight, and one sphere named twice, which must
    // count once.
    if (i == j) {
        pair.index[1] = -1;
        pair.weight[0] = i != -1 ? 1.0f : 0.0f;
        pair.weight[1] = 0.0f;
        return;
    }
    auto rr = [this](int k) {
        const float r = spheres.data[k].radius;
        return r * r;
    };
    float wi = i != -1 ? (j == -1 ? 1.0f : rr(j)) : 0.0f;
    float wj = j != -1 ? (i == -1 ? 1.0f : rr(i)) : 0.0f;
    const float sum = wi + wj;
    if (sum > 0.0f) {
        wi /= sum;
        wj /= sum;
    } else if (i != -1 && j != -1) {
        // Two spheres of no size share the hit.
        wi = wj = 0.5f;
    }
    pair.weight[0] = wi;
    pair.weight[1] = wj;
}

// n is the index behind the surface divided by the one in front. Straight on with n = 1.5, both
// polarisations give -0.2 and their mean square is 0.04. On total reflection outSwitch keeps its
// former value.
void ParticleShaderCommon::calcFresnel(ParticleRayRecord& ray, float cosine, float n, bool switchValue,
                                       bool& outSwitch, float& reflectance, float& refractedCos,
                                       float& refractedSinSq) {
    // invLength allows for a direction that is not of unit length. The clamp keeps rounding from
    // making the sine negative or the cosine more than 1, and a NaN becomes 0.
    float c = std::fabs(cosine) * ray.invLength;
    if (!(c > 0.0f)) c = 0.0f;
    if (c > 1.0f) c = 1.0f;
    const float s2 = (1.0f - c * c) / (n * n);
    refractedSinSq = s2;
    float R;
    // Total reflection, as with n = 1 / 1.5 and a cosine of 0.6: 0.64 * 2.25 = 1.44. Nothing goes
    // through, so the record is marked finished and the square root of a negative number is
    // avoided.
    if (!(s2 < 1.0f)) {
        R = 1.0f;
        ray.flags |= ParticleRayRecord::kFinished;
        refractedCos = 0.0f;
    } else {
        outSwitch = switchValue;
        const float ct = std::sqrt(1.0f - s2);
        refractedCos = ct;
        const float rs = (ct - c * n) / (c * n + ct);
        const float rp = (c - ct * n) / (ct * n + c);
        R = (rs * rs + rp * rp) * 0.5f;
    }
    reflectance = R;
    // The record carries the reflectance as its weight; traceReflection later takes it off the
    // path weight.
    for (float& w : ray.weight) w = R;
}

void ParticleShaderCommon::traceReflection(VolumeShader* volume, ParticleRayRecord& ray, Illuminator* il,
                                           const Vector& D, float dn, const Vector& point, const Vector& n,
                                           bool stop, int depth, bool leaveLiquid, bool refract,
                                           bool fallBackColour, const KUtils::Color& background, bool highlight,
                                           const LightSampleList& samples, float m, float refractedCos,
                                           float refractedSinSq, float& pathWeight) {
    const float w = pathWeight;
    // A path that carries nothing (after a total reflection) adds nothing.
    if (!(w > 0.0f)) {
        for (float& c : ray.colour) c = 0.0f;
        pathWeight = 0.0f;
        return;
    }
    Vector R = D - n * (2.0f * dn);
    const float rl = volume_math::length(R);
    if (rl > 0.0f) R = R * (1.0f / rl);
    // E is the part of the reflectance that is traced; the rest is filled with background below.
    // For w = 0.5 and m = 0.04, E = 0.5 / 0.98 = 0.51, so about 0.0204 is traced and 0.0196
    // filled, together m again. At m = 1 the whole reflection is traced.
    const float E = w >= 0.9999f ? 1.0f : w / (1.0f - (1.0f - w) * m);
    const float W = E * m * w;

    ParticleReflectionRequest req;
    req.leaveLiquid = leaveLiquid;
    req.refract = refract;
    req.weight = W;
    req.direction = R;
    req.point = point;
    req.normal = n;
    req.depth = depth;
    req.bounces = bounces;
    req.minWeight = minWeight;
    req.reflectionMap = (shaderFlags & kReflectionMap) != 0;
    req.liquidShader = liquidShader;
    req.liquidData = liquidData;
    req.reflectance = m;
    req.refractedCos = refractedCos;
    req.refractedSinSq = refractedSinSq;
    req.stop = stop;
    req.pathWeight = w;
    const bool traced = continueParticleReflection(il, req);
    // A ray refused although its depth and weight were within the limits was turned down for
    // another reason, so no background may take its place.
    if (!traced && depth < bounces && W > minWeight) req.fallBack = false;

    KUtils::Color H;
    if (highlight && samples.count > 0 && highlightWidth > 0.0f) {
        const float inv = 1.0f / float(samples.count);
        const float ww = highlightWidth * highlightWidth;
        for (int i = 0; i < samples.count; ++i) {
            const SampleFloats s = readSample(samples.data[i]);
            Vector l(s.direction[0], s.direction[1], s.direction[2]);
            const float len = volume_math::length(l);
            const float big = std::fmax(std::fabs(l.x), std::fmax(std::fabs(l.y), std::fabs(l.z)));
            // A zero direction fails this test and stays zero, so the cosine test below drops it.
            if (big < len * 1e18f) l = l * (1.0f / len);
            const float a = KUtils::dot(l, R);
            if (!(a > 0.0f)) continue;
            // The lobe is full at a = 1 and falls with the angle: at width 0.1 and a = 0.995 the
            // exponential is about 0.37. Dividing by the squared width makes narrow highlights
            // brighter, and inv averages over the samples.
            const float k = inv * std::exp((a * a - 1.0f) / ww) * W * highlightMult / ww;
            H.r += k * s.colour[0];
            H.g += k * s.colour[1];
            H.b += k * s.colour[2];
        }
    }
    if (req.fallBack && W > 0.0f && !stop) {
        // The plain background stands in for the environment map when that is off, or past the
        // first depth when the caller asks for it.
        if ((fallBackColour && depth != 0) || !(shaderFlags & kEnvironmentMap)) {
            H.r += W * background.r;
            H.g += W * background.g;
            H.b += W * background.b;
        } else {
            // With a liquid attached, the map is looked up with the direction turned into the
            // liquid's grid space.
            Vector e = R;
            if (liquidShader) {
                KUtils::Transform t;
                liquidShader->getWorldToGridAtTime(0.0f, t);
                e = volume_math::applyVector(t, R);
            }
            const KUtils::AColor env = volume->SampleTexture(1, e, e);
            H.r += W * env.r;
            H.g += W * env.g;
            H.b += W * env.b;
        }
    }
    // The traced reflection comes weighted by W, like the fall-back.
    H.r += req.colour.r;
    H.g += req.colour.g;
    H.b += req.colour.b;
    // Everything gathered so far holds the path weight once, through W. Dividing by it makes the
    // record's colour relative to the path; w is above zero here because of the test at the top.
    const float invW = 1.0f / w;
    H = KUtils::Color(H.r * invW, H.g * invW, H.b * invW);
    // Adds the share of the reflectance that was not traced. It comes after the division because
    // it never held the path weight.
    if (E < 0.9999f) {
        const float k = (1.0f - E) * m;
        H.r += k * background.r;
        H.g += k * background.g;
        H.b += k * background.b;
    }
    if (req.colourPresent) {
        H.r += req.refractedColour.r * invW;
        H.g += req.refractedColour.g * invW;
        H.b += req.refractedColour.b * invW;
    }
    ray.colour[0] = H.r;
    ray.colour[1] = H.g;
    ray.colour[2] = H.b;
    ray.colour[3] = H.b;
    // What is not reflected goes on: a reflectance of 0.04 leaves 0.96 of the weight, and total
    // reflection leaves 0, which the test at the top catches on the next call.
    pathWeight = (1.0f - ray.weight[1]) * w;
}

// The pair's weights must already be set by pairWeights, as they blend the displacements of the
// two spheres. The medium is asked first, and its refusal skips the hit without looking at the
// liquid.
bool ParticleShaderCommon::shadeLiquidHit(Illuminator* il, ParticleRayRecord& ray, const ParticleHitPair& pair,
                                          const Vector& point, float time, bool first, float& n,
                                          bool& interfaceSwitch, int& kind, int& bounce, float& factor) {
    Vector D;
    if (negDisplacements.count > 0) {
        for (int s = 0; s < 2; ++s) {
            // An index of -1, or one past the array, adds no displacement.
            const int k = pair.index[s];
            if (k >= 0 && k < negDisplacements.count) D += negDisplacements.data[k] * pair.weight[s];
        }
    }
    ParticleMediumRequest req;
    req.volume = volumePart;
    req.time = time;
    req.first = first;
    req.record = &ray;
    req.glass = glassTree;
    req.glassTransforms = glassTransforms;
    req.liquidShader = liquidShader;
    req.liquidData = liquidData;
    req.displacement = D;
    req.kind = &kind;
    req.bounce = &bounce;
    req.factor = &factor;
    if (!queryParticleMedium(il, req)) return true;
    return cullByLiquid(ray, pair, point, D, time, ray.previousPartner, n, interfaceSwitch);
}

// Decides whether the liquid hides this hit and adjusts n for what lies on the far side. partner
// is the sphere the ray was in before the hit, -1 for none.
bool ParticleShaderCommon::cullByLiquid(ParticleRayRecord& ray, const ParticleHitPair& pair, const Vector& point,
                                        const Vector& displacement, float time, int partner, float& n,
                                        bool& interfaceSwitch) {
    const bool direct = (ray.flags & ParticleRayRecord::kDirect) != 0;
    // Leaving the union into open space turns the index ratio round, for instance 1.5 to 0.667. A
    // zero n is left alone to avoid the division.
    if (mode == 2 && pair.index[1] == -1 && direct && n != 0.0f) n = 1.0f / n;
    interfaceSwitch = mode == 2;
    // Without a liquid, or for an indirect ray with neither drop flag set, nothing can be culled
    // and the inside test is saved.
    if (!liquidShader || !(direct || (shaderFlags & (kDropInsideLiquid | kDropOutsideLiquid)))) return false;
    bool culled;
    const Vector q = point + displacement;
    if (liquidShader->isPointInside(liquidData, q, time)) {
        bool outside = false;
        if (liquidShader->gizmoTree) {
            KUtils::Transform inv;
            liquidShader->getGizmoInverseAtTime(time, inv);
            const bool inside = liquidShader->gizmoTree->isInside(volume_math::applyPoint(inv, q), time);
            const bool inverted = (liquidShader->renderFlags & VolumeShader::kFlagInvertedGizmo) != 0;
            // An inverted gizmo swaps its two sides, so a point inside it then counts as outside.
            // Without a gizmo the whole liquid counts.
            outside = (!inside) != inverted;
        }
        // Liquid cut away by the gizmo is treated like no liquid at all.
        if (outside) {
            culled = (shaderFlags & kDropOutsideLiquid) != 0;
        } else if (!(shaderFlags & kDropInsideLiquid)) {
            culled = false;
            if (direct) {
                // Inside the liquid, a direct ray coming from no sphere passes from liquid into
                // the particle, so n is inverted, for instance 1.33 to 0.752. A ray leaving for no
                // sphere only sets the switch, as mode 2 has inverted n above.
                if (partner == -1) {
                    interfaceSwitch = true;
                    if (n != 0.0f) n = 1.0f / n;
                } else if (pair.index[1] == -1) {
                    interfaceSwitch = true;
                }
            }
        } else {
            culled = true;
        }
    } else {
        culled = (shaderFlags & kDropOutsideLiquid) != 0;
    }
    if (culled) {
        for (float& c : ray.colour) c = 0.0f;
        ray.velocity = Vector();
    }
    return culled;
}

void ParticleShaderCommon::shadeSphereHit(Illuminator* il, int k, bool cache, float opacity, float g,
                                          bool multiply, float multiplier, const float diffuse[4], bool collect,
                                          LightSampleList* samples, KUtils::Color& accumulator) {
    PRT& s = spheres.data[k];
    // Light found with the visibility override differs from light found without it, so each state
    // has its own number and a record answers only rays of the kind that filled it.
    const int32_t kind = (il->rayFlags & Illuminator::kRayOverrideVisibility) ? 2 : 1;
    if (cache && loadAcquire(s.state) == kind) {
        if (!il->isThroughputBlack()) {
            accumulator.r += g * s.accum[0];
            accumulator.g += g * s.accum[1];
            accumulator.b += g * s.accum[2];
            if (collect && samples) appendScaled(*samples, s.lightSamples.items, s.lightSamples.count, g);
        }
        return;
    }
    float h = 1.0f;
    if (cache) {
        // The diffuse colour is scaled by the transparency and the result divided by it again:
        // opacity 0.75 gives h = 0.25, then a factor of 4. The lower limit keeps that factor at
        // 1000 or less.
        h = 1.0f - opacity;
        if (!(h >= 0.001f)) h = 0.001f;
        if (h > 1.0f) h = 1.0f;
    }
    LightSampleList found;
    KUtils::Color colour;
    {
        IlluminatorState saved(il);
        il->rayFlags |= Illuminator::kRaySampleIndexAsIs | (cache ? Illuminator::kRayDetachedPoint : 0u);
        // The seed depends on the sphere alone, so its light does not depend on which ray or
        // thread reaches it first. The square may wrap, which is well defined for unsigned values.
        il->randomSeed = seedFrom(particleHash(uint32_t(k) * uint32_t(k)));
        const float scaled[4] = {diffuse[0] * h, diffuse[1] * h, diffuse[2] * h, diffuse[3] * h};
        il->directLight(colour, s.position, scaled, &found, nullptr);
        const float inv = 1.0f / h;
        colour = KUtils::Color(colour.r * inv, colour.g * inv, colour.b * inv);
        // The multiplier goes into the colour before it is stored, which is why a cache hit above
        // does not apply it again.
        if (cache && multiply) colour = KUtils::Color(colour.r * multiplier, colour.g * multiplier, colour.b * multiplier);
        if (isZero(colour)) {
            // The samples of the first try are dropped so that the second, from a slightly moved
            // point, does not add to them.
            found.setSize(0);
            const Vector nudged = s.position + Vector(0.001f, 0.001f, 0.001f);
            il->directLight(colour, nudged, diffuse, &found, nullptr);
        }
    }
    // Each record is filled once, from its empty state; readers that see the
    // kind find the data complete and it never changes under them.
    if (cache && loadAcquire(s.state) == 0) {
        SphereLock guard(s.lock);
        // The state is tested again under the lock because another thread may have filled the
        // record in the meantime. The lock already orders the accesses, so a relaxed load is
        // enough.
        if (CDLUtils::atomicRef(s.state).load(std::memory_order_relaxed) == 0) {
            bool stored = true;
            if (found.count > 0) {
                // Filled once: exactly the samples found (a growth step per sphere
                // would hold a hundred samples for each of millions of records).
                stored = s.lightSamples.setCount(found.count, true);
                if (stored)
                    for (int i = 0; i < found.count; ++i) s.lightSamples.items[i] = found.data[i];
            } else {
                s.lightSamples.count = 0;
            }
            // If the samples could not be stored the state stays 0, so the record is not taken as
            // complete and a later ray can try again.
            if (stored) {
                s.accum[0] = colour.r;
                s.accum[1] = colour.g;
                s.accum[2] = colour.b;
                CDLUtils::atomicRef(s.state).store(kind, std::memory_order_release);
            }
        }
    }
    // The ray uses the light it has just found even when another thread filled the record first or
    // storing failed, so caching never changes whether it is lit.
    if (!il->isThroughputBlack()) {
        accumulator.r += g * colour.r;
        accumulator.g += g * colour.g;
        accumulator.b += g * colour.b;
        if (collect && samples) appendScaled(*samples, found.data, found.count, g);
    }
    found.freeData();
}

// The footprint of a point at t is offset + slope * t. At distance 10 with scale 0.01 and no
// camera offset, offset is 0.1. The ray's origin need not be the camera, so the distance covered
// before it goes into offset.
void ParticleShaderCommon::pointSampleDistance(const ParticleRayRecord& ray, const ParticleCameraData& camera,
                                               float& offset, float& slope) const {
    const Vector d = ray.origin - camera.position;
    double distance;
    if (depthAlongView) {
        distance = double(d.x) * camera.viewDirection.x + double(d.y) * camera.viewDirection.y +
                   double(d.z) * camera.viewDirection.z;
    } else {
        // The footprint grows with the distance itself.
        distance = std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
    }
    offset = float(distance * camera.scale + camera.offset);
    const uint8_t f = camera.flags;
    const bool colourRay = (ray.flags & ParticleRayRecord::kDirect) != 0;
    // Only a direct ray that is neither secondary nor from a camera, or has the override, gets a
    // footprint growing along the ray. Others get a constant one: offset 0.1 at strength 1 becomes
    // 0.04 with slope 0.
    if (colourRay && (!(f & (ParticleCameraData::kSecondary | ParticleCameraData::kCamera)) ||
                      (f & ParticleCameraData::kOverride))) {
        slope = depthAlongView ? pointSize * camera.scale * KUtils::dot(ray.direction, camera.viewDirection)
                               : pointSize * camera.scale;
    } else {
        offset = pointShadowStrength * 0.4f * offset;
        slope = 0.0f;
    }
}

void ParticleShaderCommon::lightPoint(Illuminator* il, const PointTC& walk, float opacity, KUtils::Color& out) {
    // Cached points among those met are averaged and no light is traced, so one walk's result
    // serves later walks nearby.
    if (walk.cachedCount > 0) {
        const float inv = 1.0f / float(walk.cachedCount);
        out = KUtils::Color(walk.cachedSum.r * inv, walk.cachedSum.g * inv, walk.cachedSum.b * inv);
        return;
    }
    float b = 1.0f - opacity;
    if (!(b >= 0.01f)) b = 0.01f;
    if (b > 1.0f) b = 1.0f;
    // Without cached points, the light is taken once at the mean position of the uncached ones
    // instead of at each of them.
    Vector centre = walk.uncachedSum;
    if (walk.uncachedCount > 0) centre = centre * (1.0f / float(walk.uncachedCount));
    {
        IlluminatorState saved(il);
        il->rayFlags |= Illuminator::kRaySampleIndexAsIs | Illuminator::kRayDetachedPoint;
        // The seed comes from the centre's bytes, so the same centre draws the same light samples
        // on any thread.
        const uint32_t d = CDLUtils::hashBytes(nullptr, &centre, int(sizeof centre), true);
        const uint32_t s1 = particleLcg(d);
        const uint32_t s2 = particleLcg(s1);
        il->randomSeed = (s1 >> 16) | (s2 & 0xFFFF0000u);
        const float diffuse[4] = {b, b, b, b};
        il->directLight(out, centre, diffuse, nullptr, nullptr);
        const float inv = 1.0f / b;
        out = KUtils::Color(out.r * inv, out.g * inv, out.b * inv);
        // A black result at a strongly reduced diffuse colour may come from the reduction, so it
        // is tried again at full strength. From 0.1 upwards black is accepted.
        if (b < 0.1f && isZero(out)) {
            const float white[4] = {1, 1, 1, 1};
            il->directLight(out, centre, white, nullptr, nullptr);
        }
    }
    const int i = walk.nearestUncached;
    // Without a valid point to attach it to, the light is still returned but not cached.
    if (i < 0 || i >= lightCacheIndex.count) return;
    int entryIndex = -1;
    LCpoint* entry = nullptr;
    // The lock covers only the claim of a slot. The entry is filled after it is released, since no
    // other thread can claim the same slot and the blocks do not move.
    lightCache.lock.enter();
    if (lightCache.used >= PointLightCache::kBlockEntries) {
        LCpoint* block = nullptr;
        if (CDLUtils::newArray(block, PointLightCache::kBlockEntries)) {
            if (appendBlock(lightCache.blocks, block)) {
                // used counts within the last block and is reset only once the new block is in the
                // list. After a shortage it stays full, so the test below claims nothing and the
                // light is returned uncached.
                lightCache.used = 0;
            } else {
                delete[] block;
                block = nullptr;
            }
        }
    }
    if (lightCache.used < PointLightCache::kBlockEntries && lightCache.blocks.count > 0) {
        // Indices run through the blocks in order: slot 5 of the second block is kBlockEntries +
        // 5.
        entryIndex = (lightCache.blocks.count - 1) * PointLightCache::kBlockEntries + lightCache.used;
        entry = lightCache.blocks.data[lightCache.blocks.count - 1] + lightCache.used;
        ++lightCache.used;
    }
    lightCache.lock.leave();
    if (!entry) return;
    entry->position = points.data[i].position;
    entry->colour = out;
    // Published after the entry is complete; walks read it with acquire.
    CDLUtils::atomicRef(lightCacheIndex.data[i].index).store(entryIndex, std::memory_order_release);
}
