// kd-tree queries: leaf of a point, nearest objects, first hit on a ray,
// nearest point in a cone around a ray, inside test. All read the tree only.
#include "kelto_render_max/utils/cdl_kdtree.h"

#include <cmath>
#include <cstring>

namespace CDLUtils {

using KUtils::Box;
using KUtils::Vector;

namespace {

// Relative tolerance of the side tests of the ray walk: an end of the ray
// this close to a plane counts for both sides, so that a hit whose rounded
// position falls just across the plane is still found.
const double kSideTolerance = 4e-6;
const float kTSlack = 1.0f / 1048576.0f;

float sumAbs(const Vector& v) { return std::fabs(v.x) + std::fabs(v.y) + std::fabs(v.z); }

// The bounds widened by an absolute and a relative margin.
inline void widened(const Box& b, int k, float& lo, float& hi) {
    lo = b.pmin[k];
    hi = b.pmax[k];
    lo -= 1e-6f + std::fabs(lo) * 1e-6f;
    hi += 1e-6f + std::fabs(hi) * 1e-6f;
}

// Narrows [entry, exit] to the t with a·t >= c; false when none is left.
inline bool halfLine(float a, float c, float& entry, float& exit) {
    if (a > 0) {
        float t = c / a;
        if (t > entry) entry = t;
    } else if (a < 0) {
        float t = c / a;
        if (t < exit) exit = t;
    } else if (c > 0) {
        return false;
    }
    return true;
}

// pointBoxDistanceSq of the platform helpers, inline for the nearest-object
// walk, where it runs twice per interior node.
inline float boxDistanceSq(const Box& b, const Vector& p) {
    float sum = 0;
    for (int k = 0; k < 3; ++k) {
        float below = b.pmin[k] - p[k];
        float above = p[k] - b.pmax[k];
        float d = below > 0 ? below : above > 0 ? above : 0.0f;
        sum += d * d;
    }
    return sum;
}

inline bool intervalLeft(float entry, float exit) { return exit + std::fabs(exit) * kTSlack >= entry; }

// Signed distance of the ray point at t from the node's plane (positive on
// the upper side) and its rounding tolerance.
struct PlaneSide {
    double base;   // at t = 0
    double slope;  // per unit of t
    double scale;  // magnitude the tolerance is relative to

    double at(double t) const { return base + t * slope; }
    double tolerance(double t) const { return kSideTolerance * (scale + std::fabs(t * slope)); }
};

PlaneSide planeSide(const CdlKDTree::KDNode& node, const CdlKDTree::KDRay& ray) {
    PlaneSide s;
    if (node.axis == CdlKDTree::kPlaneAxis) {
        const CdlKDTree::MBNode& m = static_cast<const CdlKDTree::MBNode&>(node);
        const Vector& n = m.planeNormal;
        double base = 0, slope = 0;
        for (int k = 0; k < 3; ++k) {
            base += (double(ray.origin[k]) - double(m.planePoint[k])) * double(n[k]);
            slope += double(ray.direction[k]) * double(n[k]);
        }
        s.base = base;
        s.slope = slope;
        s.scale = double(sumAbs(ray.origin)) + double(sumAbs(m.planePoint));
    } else {
        const int a = node.axis;
        s.base = double(ray.origin[a]) - double(node.split);
        s.slope = double(ray.direction[a]);
        s.scale = std::fabs(double(ray.origin[a])) + std::fabs(double(node.split));
    }
    return s;
}

}  // namespace

bool CdlKDTree::KDNode::rayHitsBox(const KDRay& ray) const {
    float entry = ray.tmin, exit = ray.tmax;
    for (int k = 0; k < 3; ++k) {
        float lo, hi;
        widened(bounds, k, lo, hi);
        const float inv = ray.invDirection[k];
        float t0 = (lo - ray.origin[k]) * inv;
        float t1 = (hi - ray.origin[k]) * inv;
        if (inv < 0) {
            float t = t0;
            t0 = t1;
            t1 = t;
        }
        if (t0 > entry) entry = t0;
        if (t1 < exit) exit = t1;
    }
    return intervalLeft(entry, exit);
}

// A point of the bounds inside the cone at parameter t lies within r(t) of
// the axis point at t, so that axis point lies in the bounds widened by r(t)
// on every side: the t where it does are cut out by linear constraints. With
// a radius that changes sign over the ray the largest radius widens them.
bool CdlKDTree::KDNode::coneHitsBox(const KDConeRay& ray) const {
    const float b = ray.baseRadius, g = ray.radiusGrowth;
    const float r0 = b + g * ray.tmin, r1 = b + g * ray.tmax;
    const bool growing = r0 >= 0 && r1 >= 0;
    const float widest = std::fmax(std::fabs(r0), std::fabs(r1));
    float entry = ray.tmin, exit = ray.tmax;
    for (int k = 0; k < 3; ++k) {
        float lo, hi;
        widened(bounds, k, lo, hi);
        const float o = ray.origin[k], d = ray.direction[k];
        if (growing) {
            // o + t d >= lo - (b + g t)  and  o + t d <= hi + (b + g t)
            if (!halfLine(d + g, lo - b - o, entry, exit)) return false;
            if (!halfLine(g - d, o - hi - b, entry, exit)) return false;
        } else {
            if (!halfLine(d, lo - widest - o, entry, exit)) return false;
            if (!halfLine(-d, o - hi - widest, entry, exit)) return false;
        }
    }
    return intervalLeft(entry, exit);
}

int CdlKDTree::KDNode::firstHit(CdlKDTree& tree, KDRay& ray, TraverseControl* control, float time,
                                int* hitCode) const {
    if (!rayHitsBox(ray)) return -1;
    if (isLeaf()) {
        if (control) control->enterLeaf();
        int result = -1;
        const int32_t* ids = objects();
        for (int i = 0; i < count; ++i) {
            const int id = ids[i];
            if (control && control->skipItem(id)) continue;
            const float saved = ray.tmax;
            const int code = tree.intersect(id, ray, time);
            if (!code) continue;
            if (control && control->rejectHit(id, ray.tmax, code)) {
                ray.tmax = saved;
            } else {
                if (hitCode) *hitCode = code;
                result = id;
            }
        }
        return result;
    }

    const PlaneSide side = planeSide(*this, ray);
    const double a0 = side.at(ray.tmin);
    const bool nearUpper = a0 > 0;
    const KDNode* nearChild = child(nearUpper ? 1 : 0);
    const KDNode* farChild = child(nearUpper ? 0 : 1);
    auto reachesFar = [&](double t) {
        double a = side.at(t), tol = side.tolerance(t);
        return nearUpper ? a <= tol : a > -tol;
    };
    const bool startsNearPlane = reachesFar(ray.tmin);
    if (!startsNearPlane && !reachesFar(ray.tmax)) return nearChild->firstHit(tree, ray, control, time, hitCode);
    const int nearResult = nearChild->firstHit(tree, ray, control, time, hitCode);
    // The far side only when the (possibly shortened) ray still reaches it.
    if (startsNearPlane || reachesFar(ray.tmax)) {
        const int farResult = farChild->firstHit(tree, ray, control, time, hitCode);
        if (farResult >= 0) return farResult;
    }
    return nearResult;
}

int CdlKDTree::KDNode::nearestOnRay(CdlKDTree& tree, KDConeRay& ray, TraverseControl* control) const {
    if (!coneHitsBox(ray)) return -1;
    if (!isLeaf()) {
        bool upperFirst;
        if (axis == kPlaneAxis) {
            const MBNode& m = static_cast<const MBNode&>(*this);
            upperFirst = KUtils::dot(ray.origin - m.planePoint, m.planeNormal) > 0;
        } else {
            upperFirst = split < ray.origin[axis];
        }
        const int first = child(upperFirst ? 1 : 0)->nearestOnRay(tree, ray, control);
        const int second = child(upperFirst ? 0 : 1)->nearestOnRay(tree, ray, control);
        return second != -1 ? second : first;
    }
    if (control) control->enterLeaf();
    int result = -1;
    const int32_t* ids = objects();
    for (int i = 0; i < count; ++i) {
        const int id = ids[i];
        if (control && control->skipItem(id)) continue;
        Vector q;
        tree.getPoint(q, id);
        const Vector rel = q - ray.origin;
        const float t = KUtils::dot(rel, ray.direction) * ray.invLengthSq;
        const Vector offset = rel - ray.direction * t;
        const float offsetSq = KUtils::dot(offset, offset);
        const float r = ray.baseRadius + t * ray.radiusGrowth;
        if (offsetSq > r * r) continue;
        if (control) {
            int bits;
            std::memcpy(&bits, &offsetSq, sizeof(bits));
            if (control->rejectHit(id, t, bits)) continue;
        }
        if (ray.tmin < t && t <= ray.tmax) {
            ray.tmax = t;
            result = id;
        }
    }
    return result;
}

CdlKDTree::KDNode& CdlKDTree::findLeaf(const Vector& point) {
    KDNode* node = &root;
    while (!node->isLeaf()) {
        bool upper;
        if (node->axis == kPlaneAxis) {
            const MBNode* m = static_cast<const MBNode*>(node);
            double s = 0;
            for (int k = 0; k < 3; ++k)
                s += (double(point[k]) - double(m->planePoint[k])) * double(m->planeNormal[k]);
            upper = s > 0;
        } else {
            upper = point[node->axis] > node->split;
        }
        node = node->child(upper ? 1 : 0);
    }
    return *node;
}

struct CdlKDTree::NearestState {
    PT* results;
    int maxCount;
    int found;
    int worst;
    float r2;
    TraverseControl* control;
    // False in a point tree, where every object is in one leaf.
    bool mayRepeat;
};

static bool alreadyFound(const CdlKDTree::NearestState& s, int id) {
    for (int j = 0; j < s.found; ++j)
        if (s.results[j].index == id) return true;
    return false;
}

void CdlKDTree::nearest(const KDNode& node, const Vector& p, NearestState& s) {
    if (node.isLeaf()) {
        const int32_t* ids = node.objects();
        for (int i = 0; i < node.count; ++i) {
            const int id = ids[i];
            if (s.control && s.control->skipItem(id)) continue;
            const float d = distanceSq(id, p);
            if (!(d <= s.r2)) continue;
            // Boxes that straddle a split are in several leaves: report once.
            if (s.mayRepeat && alreadyFound(s, id)) continue;
            if (s.found < s.maxCount) {
                if (s.worst < 0 || d > s.results[s.worst].distSq) s.worst = s.found;
                s.results[s.found].index = id;
                s.results[s.found].distSq = d;
                ++s.found;
                if (s.found == s.maxCount) s.r2 = s.results[s.worst].distSq;
            } else {
                s.results[s.worst].index = id;
                s.results[s.worst].distSq = d;
                int worst = 0;
                for (int j = 1; j < s.found; ++j)
                    if (s.results[j].distSq > s.results[worst].distSq) worst = j;
                s.worst = worst;
                s.r2 = s.results[worst].distSq;
            }
        }
        return;
    }
    const KDNode* lower = node.child(0);
    const KDNode* upper = node.child(1);
    const float d0 = boxDistanceSq(lower->bounds, p);
    const float d1 = boxDistanceSq(upper->bounds, p);
    if (d0 > s.r2 && d1 > s.r2) return;
    // The next level (child pairs or leaf lists) while this one is decided.
    __builtin_prefetch(lower->list);
    __builtin_prefetch(upper->list);
    const bool upperFirst = d1 < d0;
    nearest(upperFirst ? *upper : *lower, p, s);
    if (s.found >= s.maxCount) s.r2 = s.results[s.worst].distSq;
    if (s.r2 >= (upperFirst ? d0 : d1)) nearest(upperFirst ? *lower : *upper, p, s);
}

int CdlKDTree::findNearest(const Vector& point, PT* results, int maxCount, float radius, TraverseControl* control) {
    if (maxCount <= 0 || !results) return 0;
    NearestState s;
    s.results = results;
    s.maxCount = maxCount;
    s.found = 0;
    s.worst = -1;
    s.r2 = radius * radius;
    s.control = control;
    s.mayRepeat = (getFlags() & kPoints) == 0;
    nearest(root, point, s);
    return s.found;
}

bool CdlKDTree::isInside(const Vector& point, float time) {
    KDRay ray;
    ray.tmin = 0;
    ray.tmax = 1e18f;
    ray.origin = point;
    ray.direction = Vector(0, 0, 1);
    ray.invDirection = Vector(1e18f, 1e18f, 1);
    int code = 0;
    int hit = root.firstHit(*this, ray, nullptr, time, &code);
    return hit >= 0 && code == 2;
}

}  // namespace CDLUtils
