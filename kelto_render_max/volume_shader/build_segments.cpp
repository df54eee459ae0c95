// Clipping a ray against its volumes' grid boxes and cutter meshes into
// segments sorted by entry distance.
#include "kelto_render_max/utils/cdl_kdtree.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/volume_shader/illuminator.h"
#include "kelto_render_max/volume_shader/transform_math.h"
#include "kelto_render_max/volume_shader/volume_ray.h"

#include <algorithm>
#include <cmath>
#include <functional>

using KUtils::Vector;

namespace {

// Bound for inverse directions. A finite value keeps the slab products in clipToGridBox from
// becoming 0 times infinity, which is NaN.
const float kMaxInverse = 1e18f;
const float kExitSlack = 1.0000009536743164f;
// Up to this many volumes are clipped one by one even when an instance tree is in use.
const int kDirectLimit = 10;
// Largest volume count handed to collectHits; above it BuildSegments uses marchHits.
const int kCollectLimit = 1024;

bool finite3(const Vector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

float clampedInverse(float d) {
    // Division by zero gives an infinity that the tests below clamp with its sign kept: 0 becomes
    // 1e18 and -0 becomes -1e18. The negated comparisons also turn NaN into -1e18.
    const float r = 1.0f / d;
    if (!(r > -kMaxInverse)) return -kMaxInverse;
    if (!(r < kMaxInverse)) return kMaxInverse;
    return r;
}

// A kept crossing: long enough and not reversed.
bool keeps(float entry, float exit) { return !(entry > exit * kExitSlack) && exit - entry >= 1e-6f; }

}  // namespace

VolumeRay::VolumeRay(bool colour, bool stoch, VolumeShader::Illuminator* il, QNDTree* tree, SegmentPool* pool)
    : colourRay(colour),
      stochastic(stoch),
      illuminator(il),
      currentVolume(nullptr),
      gridRay(),
      rayDepth(il ? il->getContextValue() : 0),
      segmentPool(pool),
      segmentCount(0),
      firstSegment(nullptr),
      farthestExit(0.0f),
      ownVolume(false),
      instanceTree(tree) {}

// The ray's entry is stored as position, and getGridRay hands position back as entry, so a
// position changed in between comes back as the new entry.
void VolumeSegment::setGridRay(const VolumeGridRay& r) {
    origin = r.origin;
    originPad = r.originPad;
    direction = r.direction;
    directionPad = r.directionPad;
    invDirection = r.invDirection;
    invDirectionPad = r.invDirectionPad;
    negMask = r.negMask;
    position = r.entry;
    exit = r.exit;
    tailPad = r.tailPad;
}

void VolumeSegment::getGridRay(VolumeGridRay& r) const {
    r.origin = origin;
    r.originPad = originPad;
    r.direction = direction;
    r.directionPad = directionPad;
    r.invDirection = invDirection;
    r.invDirectionPad = invDirectionPad;
    r.negMask = negMask;
    r.entry = position;
    r.exit = exit;
    r.tailPad = tailPad;
}

void VolumeSegment::clearStepScratch() {
    randomThreshold = 0.0f;
    for (float& r : remaining) r = 0.0f;
    samplePosition = Vector();
    sampleStep = 0.0f;
    fireMark = 0.0f;
    invOpacity = 0.0f;
    sampleTime = 0.0f;
}

// Fills the parts that depend on the ray and the volume. List link, colour, opacity and the
// scratch index are left to addSegment. Passing false for clearScratch keeps the stepping values
// already in the segment.
void VolumeSegment::init(VolumeSegment& s, const VolumeGridRay& ray, VolumeShader* v, bool clearScratch) {
    s.state = 0;
    s.volume = v;
    s.setGridRay(ray);
    const float speed = volume_math::length(ray.direction);
    // The grid direction is not normalised, so its length is the grid distance covered per unit of
    // ray distance.
    s.gridSpeed = speed;
    s.invGridSpeed = speed > 0.0f ? 1.0f / speed : 0.0f;
    s.axisSpeed = 1.0f;
    if (v && speed > 0.0f) {
        const Vector& k = v->settings.axisStepScale;
        const Vector u = ray.direction * (1.0f / speed);
        // Length of the unit grid direction after scaling each axis. A ray along z with a scale of
        // (1, 1, 3) gets 3; a null volume or a zero direction keeps 1.
        s.axisSpeed = volume_math::length(Vector(u.x * k.x, u.y * k.y, u.z * k.z));
    }
    if (clearScratch) s.clearStepScratch();
}

// Turns the current gridRay and currentVolume into a segment and links it, so both must be set
// beforehand. Returns null, with nothing counted or linked, when there is no pool or it gives no
// segment.
VolumeSegment* VolumeRay::addSegment() {
    VolumeSegment* s = segmentPool ? segmentPool->alloc(1) : nullptr;
    if (!s) return nullptr;
    ++segmentCount;
    VolumeSegment::init(*s, gridRay, currentVolume, true);
    s->scratchIndex = 0;
    s->scratchPad = 0;
    s->scratchValue = 0;
    for (int i = 0; i < 4; ++i) s->colour[i] = s->opacity[i] = 0.0f;
    s->next = nullptr;
    if (colourRay) {
        const uint32_t flags = illuminator ? illuminator->rayFlags : 0;
        const VolumeShader* v = currentVolume;
        // Applies only to secondary rays without the visibility override. The segment is still
        // kept, just not marked lit, when the volume is hidden from the camera or the depth
        // exceeds its bounces: with 2 bounces, depth 3 is unlit.
        const bool unlit = (flags & VolumeShader::Illuminator::kRaySecondary) &&
                           !(flags & VolumeShader::Illuminator::kRayOverrideVisibility) &&
                           (!(v->visibilityMask & VolumeShader::kVisibleToCamera) || rayDepth > v->settings.bounces);
        if (!unlit) s->state |= VolumeSegment::kLit;
        // Stable order by entry distance.
        VolumeSegment** link = &firstSegment;
        while (*link && (*link)->position <= s->position) link = &(*link)->next;
        s->next = *link;
        *link = s;
    } else {
        // Rays without colour skip the sorted insertion, so their list runs from newest to oldest
        // and must not be read as ordered by distance.
        s->next = firstSegment;
        firstSegment = s;
    }
    if (stochastic) s->state |= VolumeSegment::kStochastic;
    if (s->exit > farthestExit) farthestExit = s->exit;
    return s;
}

// Slab test in grid space that leaves the ray and its interval in gridRay. Since u has unit length
// and its grid image is not normalised, entry and exit remain distances along the world ray. For a
// box from 0 to 10 on one axis, origin -5 and grid direction 2, they are 2.5 and 7.5.
bool VolumeRay::clipToGridBox(const Vector& start, const Vector& u, float length, float time) {
    KUtils::Transform M;
    currentVolume->getWorldToGridAtTime(time, M);
    VolumeGridRay& r = gridRay;
    r = VolumeGridRay();
    r.origin = volume_math::applyPoint(M, start);
    r.direction = volume_math::applyVector(M, u);
    if (!finite3(r.origin) || !finite3(r.direction)) return false;
    r.negMask = 0;
    for (int a = 0; a < 3; ++a) {
        r.invDirection[a] = clampedInverse(r.direction[a]);
        // Bit a is set when the ray runs towards lower values on axis a, and it decides which face
        // of the box is the near one.
        if (std::signbit(r.invDirection[a])) r.negMask |= 1 << a;
    }
    float entry = 0.0f, exit = length;
    const KUtils::Box& box = currentVolume->gridBox;
    for (int a = 0; a < 3; ++a) {
        const bool neg = (r.negMask >> a) & 1;
        const float nearB = neg ? box.pmax[a] : box.pmin[a];
        const float farB = neg ? box.pmin[a] : box.pmax[a];
        // Starting from 0 and the ray length confines the result to the ray itself. On an axis the
        // ray does not move along, the huge inverse either leaves the interval as it was or
        // empties it.
        entry = std::fmax(entry, (nearB - r.origin[a]) * r.invDirection[a]);
        exit = std::fmin(exit, (farB - r.origin[a]) * r.invDirection[a]);
    }
    r.entry = entry;
    r.exit = exit;
    return keeps(entry, exit);
}

// Walks the cutter surfaces along the ray and emits the stretches inside the mesh, or outside it
// when inverted. Distances here are one unit larger than in gridRay because the ray starts at
// start - u. With a box interval of 4 to 10, an entering hit at 7 and a leaving one at 9 give a
// segment from 6 to 8.
void VolumeRay::cutSegments(const Vector& start, const Vector& u, float time) {
    VolumeShader* v = currentVolume;
    KUtils::Transform Z;
    v->getGizmoInverseAtTime(time, Z);
    // Saved first, because emit overwrites the entry and exit in gridRay for each segment.
    const float boxEntry = gridRay.entry;
    const float boxExit = gridRay.exit;
    CDLUtils::CdlKDTree::KDRay ray;
    // The far limit is open rather than the box exit, so a surface beyond the box can still show
    // that the ray was inside the mesh all along.
    ray.set(volume_math::applyPoint(Z, start - u), volume_math::applyVector(Z, u), boxEntry, 1e18f);
    if (!finite3(ray.origin) || !finite3(ray.direction)) return;
    const bool inverted = (v->renderFlags & VolumeShader::kFlagInvertedGizmo) != 0;
    float S = boxEntry + 1.0f;
    const float E = boxExit + 1.0f;
    // Decides what happens when no surface is met: an inverted cutter keeps the whole box
    // interval, a normal one yields nothing.
    int inside = inverted ? 2 : 0;
    CDLUtils::CdlKDTree::Skip skip(-1);
    int code = 0;
    int hit = v->gizmoTree->firstHit(ray, &skip, time, &code);
    skip.index = hit;
    // Segment bounds never reach before the box entry, even for a surface
    // found in the unit of distance before it.
    auto emit = [&](double from, float to) {
        const float e0 = float(std::fmax(double(boxEntry), from));
        if (to > 0.0f && e0 < to) {
            gridRay.entry = e0;
            gridRay.exit = to;
            addSegment();
        }
    };
    for (int j = 0; hit != -1; ++j) {
        const float h = ray.tmax;
        // Bounds the walk: the last rounds before 10000 are logged, then it stops.
        if (j > 9990) {
            CDLUtils::logPrintf("#BuildSegments: potential infinite loop gmaxt:%g trg:%d\n", double(h), hit);
            if (j >= 10000) break;
        }
        if (!std::isfinite(h)) break;
        // The exclusive or with 3 swaps codes 1 and 2, so an inverted cutter opens a stretch where
        // a normal one would close it.
        const int c = inverted ? (code ^ 3) : code;
        if (c == 1) {
            // A repeated entering hit keeps the earlier start, so overlapping surfaces do not
            // shorten the stretch.
            if (inside != 1) S = h;
            inside = 1;
        } else {
            inside = 0;
            // S still holds the box entry if no entering hit came first, which covers a ray that
            // begins inside. The end is cut off at the box exit.
            emit(double(S) - 1.0, std::fmin(h, E) - 1.0f);
            S = h;
        }
        if (h >= E) break;
        if (!(ray.tmin < h)) {
            CDLUtils::logPrintf("#BuildSegments: potential infinite loop mint>=maxt: %g %g \n", double(ray.tmin),
                                double(h));
            ray.tmin = ray.tmin + h * 1e-6f;
        } else {
            ray.tmin = h;
        }
        // firstHit leaves the hit distance in tmax, so the limit must be opened again before the
        // next search. The skip index keeps the surface just hit from being found again.
        ray.tmax = 1e18f;
        code = 0;
        hit = v->gizmoTree->firstHit(ray, &skip, time, &code);
        skip.index = hit;
    }
    // A stretch still open when the walk ends runs to the box exit. If it opened beyond the box,
    // emit drops it because its start is not below its end.
    if (inside != 0) emit(double(S) - 1.0, E - 1.0f);
}

// Adds the segments of the given volumes between start and end, and returns true when the ray
// holds none. Degenerate or non-finite input also returns true, while a failed tree lookup returns
// false before adding any. segmentCount is not reset here, so segments from earlier calls count
// too.
bool VolumeRay::BuildSegments(VolumeShader** volumes, int count, const Vector& start, const Vector& end,
                              float time) {
    if (!finite3(start) || !finite3(end) || !std::isfinite(time)) return true;
    const Vector v = end - start;
    const float len2 = KUtils::dot(v, v);
    // Written as a negation so that NaN is rejected too. The limit is on the squared length, so
    // rays shorter than 1e-6 are dropped.
    if (!(len2 >= 1e-12f) || !std::isfinite(len2)) return true;
    const float L = std::sqrt(len2);
    const Vector u = v * (1.0f / L);
    if (count < 0 || (count > 0 && !volumes)) count = 0;

    VolumeHitRecord* hits = nullptr;
    if (instanceTree && instanceTree->inUse && count > kDirectLimit) {
        const int thread = illuminator ? illuminator->threadIndex : 0;
        // 10 volumes take the direct path, 11 to 1024 use collectHits and 1025 or more use
        // marchHits. Either way the loop below reads count records and passes over those with a
        // null volume.
        hits = count <= kCollectLimit ? instanceTree->collectHits(count, start, u, 0.0f, L, thread)
                                      : instanceTree->marchHits(count, start, u, 0.0f, L, thread);
        if (!hits || instanceTree->failure) return false;
    }
    VolumeShader::Illuminator* il = illuminator;
    for (int i = 0; i < count; ++i) {
        if (hits) {
            currentVolume = hits[i].volume;
            // The binary search requires the excluded list to be sorted by pointer with std::less.
            if (!currentVolume || (excludedCount > 0 && std::binary_search(excluded, excluded + excludedCount,
                                                                           currentVolume, std::less<const VolumeShader*>())))
                continue;
            // The record brings its own grid ray and interval, so clipToGridBox is not called on
            // this path.
            gridRay = hits[i].ray;
            if (!finite3(gridRay.origin) || !finite3(gridRay.direction) || !keeps(gridRay.entry, gridRay.exit))
                continue;
        } else {
            currentVolume = volumes[i];
            if (!currentVolume || !clipToGridBox(start, u, L, time)) continue;
        }
        VolumeShader* vol = currentVolume;
        if (!colourRay && (vol->visibilityMask & VolumeShader::kCastsNoShadow)) continue;
        if (il && (vol->visibilityMask & il->exclusionMask)) continue;
        uint32_t flags = 0;
        if (il) {
            il->setVolume(vol);
            flags = il->rayFlags;
            if (flags & VolumeShader::Illuminator::kRayOwnVolume) ownVolume = true;
        }
        typedef VolumeShader::Illuminator Il;
        const bool seen = (vol->visibilityMask & VolumeShader::kVisibleToCamera) != 0;
        // Camera rays drop a hidden volume here altogether, whereas secondary rays go on and
        // addSegment decides whether the segment is lit.
        if ((flags & Il::kRayCamera) && !seen && !(flags & Il::kRayOverrideVisibility)) continue;
        // Without a cutter the interval already in gridRay becomes a single segment.
        if (!vol->gizmoTree)
            addSegment();
        else
            cutSegments(start, u, time);
    }
    return segmentCount == 0;
}

void projectOntoRayDifferentials(float out[2], const VolumeSegment& s, VolumeShader::Illuminator* il,
                                 const Vector& offset) {
    // Zeros are the answer when there is no illuminator or when the two differentials are
    // parallel, zero or not finite.
    out[0] = out[1] = 0.0f;
    if (!il) return;
    Vector a, b, c, d;
    il->getRayDifferentials(a, b, c, d);
    const float t = s.position;
    // Both differentials are linear in distance and are evaluated at the segment's current
    // position.
    const Vector U = c * t + a;
    const Vector V = d * t + b;
    const Vector N = volume_math::cross(U, V);
    const float n2 = KUtils::dot(N, N);
    if (!(n2 > 0.0f) || !std::isfinite(n2)) return;
    // The cross product is perpendicular to V, so only the U share of offset remains. With U = (2,
    // 0, 0), V = (0, 1, 0) and offset (1, 0, 0) this is 2 / 4 = 0.5.
    out[0] = KUtils::dot(offset, volume_math::cross(V, N)) / n2;
    out[1] = KUtils::dot(offset, volume_math::cross(U, N)) / n2;
}
