/*
 * Builds a kd-tree over points (mode 3) or spheres (modes 0 to 2) and answers ray queries against
 * it. buildParticleTree fills the tree through the getBox, getPoint and getTransform callbacks,
 * then derives the volume's grid box, flags and, for points, marching steps. Sphere rays are
 * solved one sphere at a time by intersect. A point ray needs setRay, then walk, which calls
 * rejectHit for the points found and leaves sums in the PointTC and its record. The trees read the
 * owner's arrays by index, so a changed array needs a new build.
 */
#include "kelto_render_max/particle_shader/particle_trees.h"
#include "kelto_render_max/utils/atomic_ref.h"

#include "kelto_render_max/particle_shader/particle_shader_common.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/volume_shader/transform_math.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

using CDLUtils::logPrintf;
using CDLUtils::CdlKDTree;
using KUtils::Box;
using KUtils::Transform;
using KUtils::Vector;

namespace {

// The smallest marching step a point frame gets.
const float kMinPointStep = 0.001f;

// An index outside the velocity array yields a zero vector, so particles without a velocity count
// as still.
Vector sphereVelocity(const ParticleShaderCommon* owner, int index) {
    const auto& v = owner->recordVelocities;
    return index >= 0 && index < v.count ? v.data[index] : Vector();
}

}  // namespace

// ---------------------------------------------------------------------------
// PointTree

PointTree::PointTree(ParticleShaderCommon* o, VolumeShader* v) : records(nullptr), owner(o), volume(v) {}

// The half edge is pointSizeExtra; at 0 the box shrinks to the point itself, the case
// buildParticleTree tells build about in its last argument.
void PointTree::getBox(int index, Box& out) {
    const Vector& p = records[index].position;
    const float e = owner->pointSizeExtra;
    out.pmin = Vector(p.x - e, p.y - e, p.z - e);
    out.pmax = Vector(p.x + e, p.y + e, p.z + e);
}

void PointTree::getPoint(Vector& out, int index) { out = records[index].position; }

float PointTree::distanceSq(int index, const Vector& q) {
    const Vector d = records[index].position - q;
    return KUtils::dot(d, d);
}

int PointTree::progress(uint32_t total) {
    return volume ? volume->progressUpdate(int(total), CdlKDTree::kFullProgress) : 0;
}

bool PointTree::getTriangle(int, Vector&, Vector&, Vector&) { return false; }

// ---------------------------------------------------------------------------
// SphereTree

SphereTree::SphereTree(ParticleShaderCommon* o, VolumeShader* v) : firstHitFlag(0), owner(o), volume(v) {}

// The box covers the sphere at its stored position only; motion enters through getTransform and
// intersect.
void SphereTree::getBox(int index, Box& out) {
    const PRT& s = owner->spheres.data[index];
    const float r = s.radius;
    out.pmin = Vector(s.position.x - r, s.position.y - r, s.position.z - r);
    out.pmax = Vector(s.position.x + r, s.position.y + r, s.position.z + r);
}

void SphereTree::getTransform(int index, Transform& out) {
    const PRT& s = owner->spheres.data[index];
    const float r = s.radius;
    const VolumeRenderSettings& vs = volume->settings;
    const Vector velocity = sphereVelocity(owner, index);
    // Half the travel over the shutter, since the ellipsoid reaches this far to both sides of its
    // centre.
    const Vector v = velocity * (vs.motionBlurDuration * 0.5f);
    const float vv = KUtils::dot(v, v);
    // Half travel below about 3% of the radius (the square root of 0.001) keeps the plain sphere.
    // This also keeps a zero v out of the divisions below.
    if (vv > 0.001f * r * r) {
        const float len = std::sqrt(vv);
        int axis = 0;
        // The axis where v is smallest is the least parallel to it, so the cross product cannot
        // vanish.
        for (int a = 1; a < 3; ++a)
            if (std::fabs(v[a]) < std::fabs(v[axis])) axis = a;
        Vector unitAxis;
        unitAxis[axis] = 1.0f;
        Vector row2 = volume_math::cross(v, unitAxis);
        Vector row1 = volume_math::cross(row2, v);
        row1 = row1 * (r / volume_math::length(row1));
        row2 = row2 * (r / volume_math::length(row2));
        out.m[0] = row1;
        out.m[1] = row2;
        // With r = 1 and v = (2,0,0) the rows become (0,1,0), (0,0,1) and (3,0,0): the radius
        // across the motion, half travel plus radius along it.
        out.m[2] = v * ((len + r) / len);
        out.offs = s.position + velocity * vs.motionBlurCenter;
        return;
    }
    out.m[0] = Vector(r, 0, 0);
    out.m[1] = Vector(0, r, 0);
    out.m[2] = Vector(0, 0, r);
    out.offs = s.position;
}

// Solves t2*t*t + 2*h*t + e = 0 for the ray against the sphere moved to the given time. At time
// 0.5 only the motionBlurCenter offset remains, which matches the centre used by getTransform.
int SphereTree::intersect(int index, KDRay& ray, float time) {
    const PRT& s = owner->spheres.data[index];
    const VolumeRenderSettings& vs = volume->settings;
    Vector oc = ray.origin - s.position;
    if (vs.motionBlur)
        oc = oc - sphereVelocity(owner, index) * ((time - 0.5f) * vs.motionBlurDuration + vs.motionBlurCenter);
    const Vector& dir = ray.direction;
    const float t2 = KUtils::dot(dir, dir);
    const float rr = s.radius * s.radius;
    // The squared cross product gives the discriminant as t2*rr - c2, without subtracting the
    // large squares of a distant origin.
    const Vector c = volume_math::cross(oc, dir);
    const float c2 = KUtils::dot(c, c);
    // The negated comparison also turns NaN into a miss, and a zero direction leaves before the
    // divisions by t2.
    if (!(c2 <= t2 * rr) || t2 <= 0.0f) return 0;
    const float m = std::sqrt(t2 * rr - c2);
    const float h = KUtils::dot(oc, dir);
    const float e = KUtils::dot(oc, oc) - rr;
    const float nearT = ray.tmin;
    const float farT = firstHitFlag ? FLT_MAX : ray.tmax;
    float enter, leave;
    // Each branch adds terms of equal sign to form q and gets the other root as e / q, avoiding
    // cancellation. Origin (-5,0,0), direction (1,0,0), r = 1: h = -5, m = 1, q = 6, e = 24, so
    // enter = 4 and leave = 6.
    if (h >= 0.0f) {
        const float q = -h - m;
        enter = q / t2;
        leave = q != 0.0f ? e / q : enter;
    } else {
        const float q = m - h;
        enter = e / q;
        leave = q / t2;
    }
    if (nearT < enter && enter < farT && (!firstHitFlag || enter < ray.tmax)) {
        ray.tmax = enter;
        return 1;
    }
    // With firstHitFlag set the exit may lie past ray.tmax, so the assignment can lengthen the ray
    // as well as shorten it.
    if (nearT < leave && leave < farT) {
        ray.tmax = leave;
        return 2;
    }
    return 0;
}

int SphereTree::progress(uint32_t total) {
    return volume ? volume->progressUpdate(int(total), CdlKDTree::kFullProgress) : 0;
}

bool SphereTree::getTriangle(int, Vector&, Vector&, Vector&) { return false; }

// ---------------------------------------------------------------------------
// PointTC

PointTC::PointTC(ParticleShaderCommon* o, PointWalkRecord* r, PointWalkContext* ctx, bool a, bool b, bool c,
                 bool d)
    : owner(o),
      record(r),
      context(ctx),
      nearT(0.0f),
      farT(0.0f),
      footprintOffset(0.0f),
      footprintSlope(0.0f),
      shade(a ? 1 : 0),
      useLightCache(a && b ? 1 : 0) {
    // Only shade is overridden here; useLightCache keeps the value from a and b even when shade
    // becomes 0.
    if (a && c) shade = d ? 1 : 0;
    ray.setCone(Vector(), Vector(0, 0, 1), 0.0f, 0.0f, 0.0f, 0.0f);
    // This also resets the caller's record. Until setRay is called, nearT and farT are both 0 and
    // rejectHit ignores every point.
    resetHit();
}

// The interval is kept here and in the cone ray, and rejectHit shortens both. Set the ray again
// before reusing the control, and call resetHit, because the sums are not cleared here.
void PointTC::setRay(const Vector& origin, const Vector& direction, float t0, float t1, float offset, float slope) {
    nearT = t0;
    farT = t1;
    footprintOffset = offset;
    footprintSlope = slope;
    ray.setCone(origin, direction, t0, t1, offset, slope);
}

void PointTC::restartSlab(float t) {
    slabNear = slabFar = t;
    hits = 0;
    alphaSum = 0.0f;
    extraSum = 0.0f;
    cachedSum = KUtils::Color();
    cachedCount = 0;
    nearestUncached = -1;
    uncachedCount = 0;
    uncachedSum = Vector();
    nearestDistSq = 1e22f;
    if (record) {
        for (uint8_t& b : record->cleared) b = 0;
        for (float& w : record->transmittance) w = 1.0f;
        record->velocitySum = Vector();
    }
}

void PointTC::resetHit() {
    restartSlab(0.0f);
    // Must follow restartSlab, which sets both ends to its argument. The inverted interval makes
    // the first accepted point set both ends.
    slabNear = 1e30;
    slabFar = -1e30;
}

// Two footprint widths past the nearest point, with the width turned from world length into units
// of direction. For a direction of length 2 (inverse 0.5) and width 3 the slab is 3 deep in t.
double PointTC::slabLimit() const {
    const double inv = record ? record->invDirLength : 1.0;
    return (2.0 * footprintOffset + 2.0 * footprintSlope * slabNear) * inv + slabNear;
}

void PointTC::walk() { owner->pointTree.nearestOnRay(ray, this); }

bool PointTC::rejectHit(int i, float t, int) {
    // The near end is exclusive and the far end inclusive; a NaN distance is dropped too.
    if (!(t > nearT && t <= farT)) return true;
    if (t > slabFar) slabFar = t;
    if (t < slabNear) slabNear = t;
    double limit = slabLimit();
    // Points may arrive out of order. With width 0.5 and a unit direction, a point at 10 sets the
    // limit to 11; one at 4 then lowers it to 5, so the sums holding the point at 10 are discarded
    // and collection restarts at 4.
    if (slabFar > limit) {
        restartSlab(t);
        limit = slabLimit();
    }
    if (limit < farT) {
        farT = float(limit);
        ray.tmax = farT;
    }
    const PointPRT& p = owner->points.data[i];
    // A point without extent, or a footprint of no width (a shadow ray of
    // strength 0), covers nothing rather than 0/0.
    const double width = double(t) * footprintSlope + footprintOffset;
    const double ww = width * width;
    double cover = 0.0;
    // At width 0 a point of positive size gets cover 1 and one of size 0 gets cover 0.
    if (ww > 0.0 && std::isfinite(ww))
        cover = double(p.size) * double(p.size) / ww;
    else if (p.size > 0.0f)
        cover = 1.0;
    // Cover is an area ratio capped at 1: size 1 under width 4 gives 0.0625, and pointAlpha 0.5
    // makes m 0.03125.
    if (!(cover < 1.0)) cover = 1.0;
    const float m = float(cover) * owner->pointAlpha;

    if (useLightCache) {
        // Published with release by the thread that lit the point.
        const int entryIndex = i < owner->lightCacheIndex.count
                                   ? CDLUtils::atomicRef(owner->lightCacheIndex.data[i].index).load(std::memory_order_acquire)
                                   : -1;
        const LCpoint* cached = entryIndex >= 0 ? owner->lightCache.entry(entryIndex) : nullptr;
        if (!cached) {
            // Keeps the unlit point closest to the middle of the slab. The middle shifts as the
            // slab grows, so each distance is taken from the middle at that moment.
            const float mid = float((slabNear + slabFar) * 0.5);
            const Vector at = ray.origin + ray.direction * mid;
            const Vector d = at - p.position;
            const float dd = KUtils::dot(d, d);
            if (dd < nearestDistSq) {
                nearestDistSq = dd;
                nearestUncached = i;
            }
            uncachedSum += p.position;
            ++uncachedCount;
        } else {
            cachedSum.r += cached->colour.r;
            cachedSum.g += cached->colour.g;
            cachedSum.b += cached->colour.b;
            ++cachedCount;
        }
    } else {
        // Without the cache uncachedCount stays 0, and hits is the number of positions in this
        // sum.
        uncachedSum += p.position;
    }
    if (record && context && (context->flags & PointWalkContext::kWantsVelocity) &&
        i < owner->recordVelocities.count) {
        record->velocitySum += owner->recordVelocities.data[i] * m;
        record->flags |= PointWalkRecord::kVelocityPresent;
    }
    if (context && (context->flags & PointWalkContext::kWantsExtraChannel) && i < owner->pointValues.count)
        extraSum += m * owner->pointValues.data[i];
    // alphaSum adds up and can pass 1, while transmittance multiplies: two points with m = 0.5
    // give 1.0 and 0.25.
    alphaSum += m;
    if (record)
        for (float& w : record->transmittance) w *= 1.0f - m;
    ++hits;
    return true;
}

// ---------------------------------------------------------------------------
// buildParticleTree

void ParticleShaderCommon::buildParticleTree(VolumeShader* volume) {
    logPrintf("#build tree %x mode:%d\n", unsigned(uintptr_t(this)), mode);
    volume->settings.particleVelocity = true;
    freeLightCache();
    for (int i = 0; i < 2; ++i) statSteps[i] = statCollected[i] = statCycles[i] = 0;

    if (mode == 3) {
        const int n = points.count;
        logPrintf("#point tree n:%d\n", n);
        if (n < 1) return;
        // Has to be set before build, whose callbacks read positions through this pointer.
        pointTree.records = points.data;
        if (!pointTree.build(n, false, true, pointSizeExtra == 0.0f)) {
            requestAbort();
            logPrintf("ParticleShaderCommon::buildParticleTree 1 out of memory\n");
            return;
        }
        if (pointTree.isAborted()) {
            logPrintf("#point tree aborted \n");
            return;
        }
        const Box bounds = pointTree.getBounds();
        const Vector extent = bounds.pmax - bounds.pmin;
        // Pads the box by a thousandth of its diagonal, so a diagonal of 5 gives 0.005 on each
        // side.
        float f = 0.001f * volume_math::length(extent);
        // A frame of one place still gets a box the size of a point.
        if (n == 1 || !(f > 0.0f)) {
            const float least = pointSize > kMinPointStep ? pointSize : kMinPointStep;
            if (!(f >= least)) f = least;
        }
        volume->gridBox.pmin = Vector(bounds.pmin.x - f, bounds.pmin.y - f, bounds.pmin.z - f);
        volume->gridBox.pmax = Vector(bounds.pmax.x + f, bounds.pmax.y + f, bounds.pmax.z + f);

        float step = 1.0f;
        int bad = 0;
        if (n >= 2) {
            // The fixed seed makes the same points give the same step each time. Each draw joins
            // the upper halves of two generator states, because the low bits of such a generator
            // repeat quickly.
            uint32_t s = 16941351u;
            double sum = 0.0;
            int good = 0;
            for (int k = 0; k < 1000; ++k) {
                const uint32_t s1 = s * 1103515245u + 12345u;
                const uint32_t s2 = s1 * 1103515245u + 12345u;
                const int sample = int(((s2 & 0xFFFF0000u) + (s1 >> 16)) % uint32_t(n));
                s = s2;
                // Leaves the sampled point out of its own search; otherwise the nearest distance
                // would be 0.
                CdlKDTree::Skip skip(sample);
                CdlKDTree::PT nearest = {-1, 0.0f};
                const int found = pointTree.findNearest(points.data[sample].position, &nearest, 1, 1e17f, &skip);
                const double d = found > 0 ? std::sqrt(double(nearest.distSq)) : 0.0;
                // Coincident points say nothing about the spacing.
                if (found < 1 || !(d >= 0.001)) {
                    ++bad;
                    continue;
                }
                sum += d;
                ++good;
            }
            // The step is the mean nearest-neighbour distance of the usable samples, so a spacing
            // of 0.2 gives steps of 0.2 and 0.4 for shadows. If all samples coincide the minimum
            // is used; a single point keeps 1.
            step = good > 0 ? float(sum / good) : kMinPointStep;
            if (!(step >= kMinPointStep)) step = kMinPointStep;
        }
        volume->settings.renderStep = step;
        volume->settings.shadowStep = 2.0f * step;
        logPrintf("# point mode: n:%d step:%f badprt:%d bbox %f %f %f / %f %f %f\n", n, double(step), bad,
                  double(bounds.pmin.x), double(bounds.pmin.y), double(bounds.pmin.z), double(bounds.pmax.x),
                  double(bounds.pmax.y), double(bounds.pmax.z));
        volume->renderFlags |= VolumeShader::kFlagDataPresent | VolumeShader::kFlagDiffuse;
        if (volume->renderFlags & VolumeShader::kFlagLightCache) {
            const LCprt none;
            // Emptying the array first means no entry survives from the previous frame; each point
            // starts with a default LCprt.
            if (!lightCacheIndex.setSize(0) || !lightCacheIndex.setSize(n, &none, true)) {
                requestAbort();
                logPrintf("ParticleShaderCommon::buildParticleTree 1 out of memory\n");
            }
        }
        return;
    }

    if (mode < 0 || mode > 2) return;
    const int n = spheres.count;
    if (!sphereTree.build(n, volume->settings.motionBlur, true, false)) {
        requestAbort();
        logPrintf("ParticleShaderCommon::buildParticleTree 2 out of memory\n");
        return;
    }
    const Box bounds = sphereTree.getBounds();
    logPrintf("#particles %d, negativeDisplacement:%d bbox:%f %f %f / %f %f %f\n", n, negDisplacements.count,
              double(bounds.pmin.x), double(bounds.pmin.y), double(bounds.pmin.z), double(bounds.pmax.x),
              double(bounds.pmax.y), double(bounds.pmax.z));
    // Identity transforms leave sphere positions as they are, so the tree bounds serve directly as
    // the grid box.
    const Transform id = volume_math::identity();
    volume->setNodeTransforms(id, id, id);
    volume->gridBox = bounds;
    // The flag is cleared for an empty frame so that a value set by an earlier build does not
    // linger.
    if (n >= 1)
        volume->renderFlags |= VolumeShader::kFlagDataPresent;
    else
        volume->renderFlags &= ~uint32_t(VolumeShader::kFlagDataPresent);
}
