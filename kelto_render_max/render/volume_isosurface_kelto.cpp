// Isosurface volumes as renderer surfaces: the first crossing of the surface
// channel's level along a renderer ray, limited by the cutter mesh when one
// is set, kept per ray so that a ray going on through the surface finds the
// next crossing, and the world normal of the hit.
//
// The solid is the liquid (surface value above the level, inside the grid
// box) where the cutter mesh holds it: liquid inside the cutter, or outside
// it with the inverted cutter. A ray walks the crossings of the liquid's
// surface and of the cutter mesh in order; the first one that takes it into
// or out of the solid is the hit.
#include "kelto_render_max/render/volume_shader_kelto.h"

#include "kelto_render_max/utils/cdl_kdtree.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/volume_shader/transform_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using KUtils::KeltoContext;
using KUtils::RSRay;
using KUtils::Transform;
using KUtils::Vector;

namespace {

const float kNoHit = 1e30f;
// Crossings looked at along one ray before the walk gives up.
const int kMaxCrossings = 100;

Vector clampedInverse(const Vector& d) {
    Vector inv;
    for (int a = 0; a < 3; ++a) {
        const float i = 1.0f / d[a];
        inv[a] = std::isnan(i) ? 1e18f : std::max(-1e18f, std::min(1e18f, i));
    }
    return inv;
}

bool insideBox(const KUtils::Box& box, const Vector& p) {
    for (int a = 0; a < 3; ++a)
        if (!(p[a] >= box.pmin[a] && p[a] <= box.pmax[a])) return false;
    return true;
}

// n turned to face against d (entering) or along it (leaving).
Vector orient(const Vector& n, const Vector& d, bool entering) {
    const float nd = KUtils::dot(n, d);
    return (entering ? nd > 0.0f : nd < 0.0f) ? n * -1.0f : n;
}

bool cutterInside(CDLUtils::CdlKDTree* cutter, const Vector& p, float time) {
    return cutter && cutter->isInside(p, time);
}

// The first cutter triangle along the ray (cutter space) in (tmin, tmax],
// skipping the triangle skip (-1 none): its distance, index, hit code (2 a
// back face) and the line of its normal (the side is the caller's).
bool cutterFirstHit(CDLUtils::CdlKDTree* cutter, const Vector& origin, const Vector& dir, float tmin, float tmax,
                    float time, int skip, float& t, int& index, int& code, Vector& normal) {
    if (!cutter || !(tmin < tmax)) return false;
    CDLUtils::CdlKDTree::KDRay ray;
    ray.set(origin, dir, tmin, tmax);
    CDLUtils::CdlKDTree::Skip control(skip);
    code = 0;
    index = cutter->firstHit(ray, &control, time, &code);
    if (index < 0) return false;
    t = ray.tmax;
    // The triangle's plane when the mesh gives its corners, else the mesh's
    // own normal.
    Vector a, b, c;
    if (cutter->getTriangle(index, a, b, c))
        normal = volume_math::cross(b - a, c - a);
    else
        cutter->getNormal(normal, index, origin + dir * t);
    return true;
}

Vector unitNormal(const Vector& n) {
    const double len = std::sqrt(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z);
    const float big = std::max(std::fabs(n.x), std::max(std::fabs(n.y), std::fabs(n.z)));
    if (!(len > 0.0) || !std::isfinite(len) || double(big) >= 1e18 * len) return Vector(1, 0, 0);
    return n * float(1.0 / len);
}

}  // namespace

int VolumeShaderKelto::intersectIsosurfaceRay(RSRay& ray) {
    KeltoContext* ctx = ray.context;
    if (!ctx || !visibleTo(*ctx)) return 0;
    const float tNear = ray.tmin;
    const float tMax = std::min(ray.tmax, ray.hitDist);
    if (!(tNear < tMax)) return 0;
    const float time = ctx->mbTime;
    CDLUtils::CdlKDTree* const cutter = gizmoTree;
    const bool inverted = (renderFlags & kFlagInvertedGizmo) != 0;
    const float level = settings.surfaceLevel;
    const int sampler = samplerOrder(-1);

    RayData rec;
    IsoState& s = rec.iso;
    const bool recorded = loadRayRecord(*ctx, rec) && s.valid;
    float t;
    bool inLiquid, inCutter;
    int skip = -1;
    // Where the next cutter crossing may lie: a little past the last one, so
    // that the neighbour of a triangle hit on their shared edge does not
    // count again.
    float cutterFrom = -kNoHit;
    // Likewise a little past the last liquid crossing of this walk, so that
    // a crossing found again where the walk stands cannot hold it there.
    float liquidFrom = -kNoHit;
    if (recorded && tNear >= s.hitDist) {
        // The ray went on through its last hit.
        t = s.hitDist;
        inLiquid = s.afterLiquid;
        inCutter = s.afterCutter;
        if (s.cutterHit) {
            skip = s.cutterIndex;
            cutterFrom = t;
        } else {
            liquidFrom = t;
        }
    } else if (recorded) {
        t = s.start;
        inLiquid = s.startLiquid;
        inCutter = s.startCutter;
    } else {
        // A shadow ray from a volume that counts this one as its own.
        if (ctx->isShadowRay() && ctx->parent && ctx->parent->hitPrimitive &&
            ctx->parent->hitPrimitive->getTypeTag() == kTypeTag &&
            static_cast<VolumeShaderKelto*>(ctx->parent->hitPrimitive)->isOwnObject(volumeObject()))
            return 0;
        Transform W;
        getWorldToGridAtTime(time, W);
        const Vector o = volume_math::applyPoint(W, ray.origin), d = volume_math::applyVector(W, ray.direction);
        s = IsoState();
        s.ray.origin = o;
        s.ray.direction = d;
        s.ray.invDirection = clampedInverse(d);
        s.ray.negMask = (d.x < 0.0f ? 1 : 0) | (d.y < 0.0f ? 2 : 0) | (d.z < 0.0f ? 4 : 0);
        const float len = std::sqrt(KUtils::dot(d, d));
        s.step = settings.renderStep / len;
        if (!(len > 0.0f) || !(s.step > 0.0f) || !std::isfinite(s.step) || !std::isfinite(o.x + o.y + o.z))
            return 0;
        t = s.start = tNear;
        if (!cutter) {
            // A ray leaving a hit on this surface knows its side from the
            // hit's normal; otherwise the start point tells.
            int side = 0;
            for (const KeltoContext* c = ctx; c && !side; c = c->parent)
                if (c->currentObject == volumeObject() && c->parent)
                    side = KUtils::dot(c->direction, c->parent->geomNormal) > 0.0f ? 2 : 1;
            if (side) {
                inLiquid = side == 1;
            } else {
                const Vector p = o + d * tNear;
                inLiquid = insideBox(gridBox, p) && sampleSurfaceValue(p, sampler, time, true) > level;
            }
            inCutter = false;
        } else {
            // Just past the start, off any surface the ray leaves.
            const float at = tNear + 0.01f * s.step;
            const Vector p = o + d * at;
            inLiquid = insideBox(gridBox, p) && sampleSurfaceValue(p, sampler, time, true) > level;
            Transform Z;
            getGizmoInverseAtTime(time, Z);
            inCutter = cutterInside(cutter, volume_math::applyPoint(Z, ray.origin + ray.direction * at), time);
        }
        s.startLiquid = inLiquid;
        s.startCutter = inCutter;
    }

    Vector co, cd;
    if (cutter) {
        Transform Z;
        getGizmoInverseAtTime(time, Z);
        co = volume_math::applyPoint(Z, ray.origin);
        cd = volume_math::applyVector(Z, ray.direction);
    }
    auto solid = [&](bool liquid, bool inC) { return liquid && (!cutter || inC != inverted); };
    bool inSolid = solid(inLiquid, inCutter);
    for (int round = 0; round < kMaxCrossings; ++round) {
        VolumeShader::GridRay r = s.ray;
        r.tmin = std::max(t, liquidFrom + 1e-4f * s.step);
        r.tmax = tMax;
        Vector liquidNormal;
        const bool liquidHit = intersectIsosurface(r, &liquidNormal, inLiquid ? kHitLeaving : kHitEntering, s.step,
                                                   sampler, false, time, nullptr);
        // Out of the liquid for good: nothing more can be crossed.
        if (!liquidHit && !inLiquid) return 0;
        const float tLiquid = liquidHit ? std::max(r.tmax, t) : kNoHit;
        float tCutter = kNoHit;
        int index = -1, code = 0;
        Vector cutterNormal;
        const float past = cutterFrom + std::max(1e-5f * std::fabs(cutterFrom), 1e-4f * s.step);
        if (!inLiquid) {
            // Outside the liquid the cutter changes nothing: go to where the
            // liquid begins and ask the cutter there.
            if (cutter) {
                inCutter = cutterInside(cutter, co + cd * tLiquid, time);
                skip = -1;
                cutterFrom = -kNoHit;
            }
        } else if (cutter && !cutterFirstHit(cutter, co, cd, std::max(t, past), std::min(tLiquid, tMax), time, skip,
                                             tCutter, index, code, cutterNormal)) {
            tCutter = kNoHit;
        }
        if (tLiquid == kNoHit && tCutter == kNoHit) return 0;
        const bool onCutter = tCutter <= tLiquid;
        if (onCutter) {
            inCutter = code != 2;
            skip = index;
            cutterFrom = tCutter;
            t = std::max(t, tCutter);
        } else {
            inLiquid = !inLiquid;
            t = tLiquid;
            liquidFrom = tLiquid;
        }
        const bool now = solid(inLiquid, inCutter);
        if (now == inSolid) continue;
        inSolid = now;
        // A crossing at the near distance is the one the ray starts on.
        if (!(t > tNear) || !(t < tMax)) continue;

        s.valid = true;
        s.cutterHit = onCutter;
        s.cutterIndex = onCutter ? index : -1;
        s.hitDist = t;
        s.afterLiquid = inLiquid;
        s.afterCutter = inCutter;
        s.side = now ? 1 : 2;
        if (onCutter)
            s.cutterNormal = orient(cutterNormal, cd, now);
        else
            s.normal = orient(liquidNormal, s.ray.direction, now);
        storeRayRecord(*ctx, rec);
        ray.hitDist = t;
        ray.hitPrimitive = this;
        ray.hitObject = volumeObject();
        return 1;
    }
    CDLUtils::logPrintf("[ERROR] Isosurface Cutter infinite loop!!!\n");
    return 0;
}

Vector VolumeShaderKelto::hitNormal(const RSRay& ray) const {
    const KeltoContext* ctx = ray.context;
    if ((renderFlags & kFlagIsosurface) && ctx) {
        const RayData* rec = findRayRecord(*ctx);
        if (rec && rec->iso.valid && rec->iso.hitDist == ray.hitDist) {
            const float time = ctx->mbTime;
            if (rec->iso.cutterHit) {
                // Cutter space to world by the gizmo's normal matrix.
                const Matrix3& a = gizmoNormal[0];
                const Matrix3& b = gizmoNormal[settings.moving ? 1 : 0];
                const float w = settings.moving ? time : 0.0f;
                const Vector& n = rec->iso.cutterNormal;
                Vector out;
                for (int i = 0; i < 3; ++i) out += (a.m[i] * (1.0f - w) + b.m[i] * w) * n[i];
                return unitNormal(out);
            }
            Transform W;
            getWorldToGridAtTime(time, W);
            return unitNormal(gradientToWorld(W, rec->iso.normal));
        }
    }
    // A medium sample: its normal when the ray's march fills the normal
    // element.
    if (ctx && !(renderFlags & kFlagIsosurface)) {
        if (const RayData* rec = findRayRecord(*ctx)) {
            const float* e = rec->illuminator.renderChannels[12];
            const Vector v(e[0], e[1], e[2]);
            if ((rec->illuminator.renderElementMask & 0x1000) && kelto::vlen(v) > 1e-8f) return unitNormal(v);
            // Every step of a ray is a hit along the same direction: its
            // normal is worked out once.
            const Vector& d = ray.direction;
            const Vector& k = rec->facingDirection;
            if (!rec->facingKnown || std::memcmp(&k, &d, sizeof(Vector)) != 0) {
                rec->facingNormal = unitNormal(d * -1.0f);
                rec->facingDirection = d;
                rec->facingKnown = true;
            }
            return rec->facingNormal;
        }
    }
    return unitNormal(ray.direction * -1.0f);
}
