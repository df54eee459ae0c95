// Scenes for the kd-tree tests: boxes, points, moving spheres and triangle
// meshes as derived trees, the brute-force answers of every query over the
// same objects, and a structural dump of a tree.
#pragma once

#include "kelto_render_max/utils/cdl_kdtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace kdtree_test {

using CDLUtils::CdlKDTree;
using KUtils::Box;
using KUtils::Transform;
using KUtils::Vector;

using KUtils::dot;
// Right-handed: x cross y gives z. TriangleMesh relies on this sign, both for the facing of its
// hits and for the winding of addCube.
inline Vector cross(const Vector& a, const Vector& b) {
    return Vector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
// The argument must not have zero length, since the length is divided by. Rng::direction and
// MovingSpheres::getTransform each rule that out before they call it.
inline Vector unit(const Vector& v) { return v * (1.0f / std::sqrt(dot(v, v))); }

class Rng {
public:
    explicit Rng(uint32_t seed) : engine(seed) {}
    // The shift keeps 24 random bits, which a float holds exactly, and the last factor is 2^-24.
    // The fraction therefore runs from 0 to 16777215/16777216, though rounding in the final sum
    // can still give hi itself.
    float uniform(float lo, float hi) { return lo + (hi - lo) * float(engine() >> 8) * (1.0f / 16777216.0f); }
    // n must be positive because it is the divisor; callers that may have an empty scene test for
    // that first.
    int below(int n) { return int(engine() % uint32_t(n)); }
    Vector inBox(float half) { return Vector(uniform(-half, half), uniform(-half, half), uniform(-half, half)); }
    // Draws from the cube until a point falls inside the unit ball, as normalizing points from the
    // cube's corners would favour the diagonals. The lower bound on the squared length keeps unit
    // away from dividing by almost zero.
    Vector direction() {
        for (;;) {
            Vector v = inBox(1);
            float l = dot(v, v);
            if (l > 1e-4f && l <= 1) return unit(v);
        }
    }

private:
    std::mt19937 engine;
};

// Base of the scenes: a progress hook that records its calls and can ask to
// stop from a given call on.
class TestTree : public CdlKDTree {
public:
    // Room for every call, so that the hook never allocates during a build
    // (allocation failures are injected there).
    TestTree() {
        totals.reserve(1 << 16);
        callers.reserve(1 << 16);
    }
    // The call is recorded before the stop test, so the number of records includes the current
    // call. With abortFromCall 3 the first three calls return 0, and the fourth, with four
    // records, returns abortValue.
    int progress(uint32_t total) override {
        totals.push_back(total);
        callers.push_back(GetCurrentThreadId());
        if (abortFromCall >= 0 && int(totals.size()) > abortFromCall) return abortValue;
        return 0;
    }
    // Calls count from 0, so 0 stops at the first one. The value should not be 0, which is what
    // progress returns to go on.
    void stopFrom(int call, int value) {
        abortFromCall = call;
        abortValue = value;
    }
    // This also restarts the call count that stopFrom refers to, since progress counts by the size
    // of totals. Clearing a vector keeps its capacity, so the room reserved by the constructor
    // remains.
    void resetRecords() {
        totals.clear();
        callers.clear();
    }

    std::vector<uint32_t> totals;
    std::vector<DWORD> callers;
    // A negative value means that the hook never asks to stop.
    int abortFromCall = -1;
    int abortValue = 1;
};

// Ray against an axis box: 1 entering, 2 leaving (origin inside).
inline int rayBox(const Box& b, CdlKDTree::KDRay& ray) {
    // Slab test: entry becomes the latest entry into the three slabs and exit the earliest way
    // out. From x = -1 along +x towards a box from 0 to 1, entry is 1 and exit is 2, so the result
    // is code 1 with tmax 1.
    float entry = -1e30f, exit = 1e30f;
    for (int k = 0; k < 3; ++k) {
        float t0 = (b.pmin[k] - ray.origin[k]) * ray.invDirection[k];
        float t1 = (b.pmax[k] - ray.origin[k]) * ray.invDirection[k];
        // With a negative direction the pmax plane is met first, so the two distances change
        // places.
        if (ray.invDirection[k] < 0) std::swap(t0, t1);
        // The running value stands first on purpose: a NaN distance then compares false and leaves
        // entry and exit as they were.
        entry = std::max(entry, t0);
        exit = std::min(exit, t1);
    }
    if (entry > exit) return 0;
    // The box is entered within the ray's range. Shortening tmax makes later objects count only
    // when they are at most this far away.
    if (entry >= ray.tmin) {
        if (entry > ray.tmax) return 0;
        ray.tmax = entry;
        return 1;
    }
    // The range begins behind the entry point, so the ray starts inside the box, or past it, in
    // which case exit lies below tmin and nothing is hit.
    if (exit >= ray.tmin && exit <= ray.tmax) {
        ray.tmax = exit;
        return 2;
    }
    return 0;
}

// Adds the squares of the overshoot on each axis and gives 0 inside the box or on its surface. For
// the unit box and the point (2, 3, 0.5) that is 1 + 4 + 0 = 5.
inline float pointBoxSq(const Box& b, const Vector& p) {
    float s = 0;
    for (int k = 0; k < 3; ++k) {
        float d = 0;
        if (p[k] < b.pmin[k]) d = b.pmin[k] - p[k];
        if (p[k] > b.pmax[k]) d = p[k] - b.pmax[k];
        s += d * d;
    }
    return s;
}

// Hits and distances are worked out from the boxes vector at each call, so the brute-force
// searches and the tree use the same arithmetic and can be compared exactly.
class BoxScene : public TestTree {
public:
    void getBox(int index, Box& out) override { out = boxes[size_t(index)]; }
    float distanceSq(int index, const Vector& p) override { return pointBoxSq(boxes[size_t(index)], p); }
    int intersect(int index, KDRay& ray, float) override { return rayBox(boxes[size_t(index)], ray); }
    int size() const { return int(boxes.size()); }

    // Random boxes at constant density, a few of them large.
    void random(int n, uint32_t seed) {
        Rng rng(seed);
        // The cube of centres has a volume of 512 per box whatever n is; 1000 boxes give a half
        // edge of 40. An empty scene still gets 4, so that the query generators have a range.
        float half = 4.0f * std::cbrt(float(std::max(n, 1)));
        boxes.resize(size_t(n));
        for (Box& b : boxes) {
            Vector c = rng.inBox(half);
            // About one box in a hundred is eight times larger, with half sizes up to 9.6. Such
            // boxes tend to cross split planes and land in several leaves.
            float big = rng.below(100) == 0 ? 8.0f : 1.0f;
            Vector h(rng.uniform(0.02f, 1.2f) * big, rng.uniform(0.02f, 1.2f) * big, rng.uniform(0.02f, 1.2f) * big);
            b.pmin = c - h;
            b.pmax = c + h;
        }
        // This bounds the centres only; the boxes themselves can reach further out.
        extent = half;
    }

    std::vector<Box> boxes;
    float extent = 1;
};

// Points described by getPoint only: the other getters are the tree's own.
class PointScene : public TestTree {
public:
    // The output comes first here, unlike in getBox and getTransform.
    void getPoint(Vector& out, int index) override { out = points[size_t(index)]; }
    int size() const { return int(points.size()); }

    // Uniform points with clusters and exact duplicates.
    void random(int n, uint32_t seed) {
        Rng rng(seed);
        float half = 4.0f * std::cbrt(float(std::max(n, 1)));
        points.resize(size_t(n));
        for (int i = 0; i < n; ++i) {
            // About a tenth of the points are exact copies of an earlier point, two tenths lie
            // within 0.01 of one on each axis, and the rest are uniform.
            int kind = rng.below(10);
            // The first point has no earlier one to copy, and below(0) would divide by zero.
            if (kind == 0 && i > 0)
                points[size_t(i)] = points[size_t(rng.below(i))];
            else if (kind <= 2 && i > 0)
                points[size_t(i)] = points[size_t(rng.below(i))] + rng.inBox(0.01f);
            else
                points[size_t(i)] = rng.inBox(half);
        }
        extent = half;
    }
    // Integer grid 0..side-1 on every axis: many points lie on split planes.
    void grid(int side) {
        // Any old points go first, so the scene ends with exactly side cubed points; a side of 9
        // gives 729.
        points.clear();
        for (int z = 0; z < side; ++z)
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) points.push_back(Vector(float(x), float(y), float(z)));
        extent = float(side);
    }

    std::vector<Vector> points;
    float extent = 1;
};

// Spheres moving linearly over the shutter (time 0 to 1), described by the
// oriented box around their path.
class MovingSpheres : public TestTree {
public:
    struct Sphere {
        Vector start, motion;
        float radius;
    };

    // The rows of m are the half axes of the box and offs is its centre. A sphere of radius 1
    // moving from the origin by (4, 0, 0) gets the centre (2, 0, 0) and a first half axis of (3,
    // 0, 0): half the path plus the radius.
    void getTransform(int index, Transform& out) override {
        const Sphere& s = spheres[size_t(index)];
        out.offs = s.start + s.motion * 0.5f;
        float length = std::sqrt(dot(s.motion, s.motion));
        // A sphere at rest has no direction to normalize, so an arbitrary axis takes its place and
        // the box becomes a cube around the sphere.
        Vector a = length > 0 ? s.motion * (1.0f / length) : Vector(1, 0, 0);
        // The helper must not be nearly parallel to a, or the cross product would vanish and unit
        // would divide by about zero. The y axis steps in once a is close to the x axis.
        Vector helper = std::fabs(a.x) < 0.9f ? Vector(1, 0, 0) : Vector(0, 1, 0);
        Vector b = unit(cross(a, helper));
        Vector c = cross(a, b);
        out.m[0] = a * (0.5f * length + s.radius);
        out.m[1] = b * s.radius;
        out.m[2] = c * s.radius;
    }
    void getBox(int index, Box& out) override {
        const Sphere& s = spheres[size_t(index)];
        Vector end = s.start + s.motion;
        // The path is straight, so the two end positions bound the centre, and the radius then
        // widens the box on both sides.
        for (int k = 0; k < 3; ++k) {
            out.pmin[k] = std::min(s.start[k], end[k]) - s.radius;
            out.pmax[k] = std::max(s.start[k], end[k]) + s.radius;
        }
    }
    // Squared distance to the path of the centre.
    float distanceSq(int index, const Vector& p) override {
        const Sphere& s = spheres[size_t(index)];
        float mm = dot(s.motion, s.motion);
        // Projects p onto the path and clamps to its ends. A sphere at rest uses its start point,
        // which avoids dividing by a zero length.
        float t = mm > 0 ? std::min(1.0f, std::max(0.0f, dot(p - s.start, s.motion) / mm)) : 0.0f;
        Vector d = p - (s.start + s.motion * t);
        return dot(d, d);
    }
    int intersect(int index, KDRay& ray, float time) override {
        const Sphere& s = spheres[size_t(index)];
        // The sphere is tested where its centre is at the given time, not along its whole path.
        Vector c = s.start + s.motion * time;
        Vector oc = ray.origin - c;
        // The direction need not have unit length, so a stays in the quadratic. b is half the
        // usual linear term, which is why no factors 2 and 4 appear below.
        float a = dot(ray.direction, ray.direction);
        float b = dot(oc, ray.direction);
        float cc = dot(oc, oc) - s.radius * s.radius;
        float disc = b * b - a * cc;
        if (disc < 0 || a <= 0) return 0;
        float root = std::sqrt(disc);
        float t0 = (-b - root) / a, t1 = (-b + root) / a;
        // The near root is an entry from outside. It is tried first, so the far root counts only
        // when the near one lies outside the range, as for a ray that starts inside.
        if (t0 >= ray.tmin && t0 <= ray.tmax) {
            ray.tmax = t0;
            return 1;
        }
        if (t1 >= ray.tmin && t1 <= ray.tmax) {
            ray.tmax = t1;
            return 2;
        }
        return 0;
    }
    int size() const { return int(spheres.size()); }

    // Random spheres; diagonal: spread along (1, 1, 1) and moving across it.
    void random(int n, uint32_t seed, bool diagonal = false) {
        Rng rng(seed);
        float half = 4.0f * std::cbrt(float(std::max(n, 1)));
        spheres.resize(size_t(n));
        for (Sphere& s : spheres) {
            if (diagonal) {
                float u = rng.uniform(-half, half);
                s.start = Vector(u, u, u) + rng.inBox(0.5f);
                // The motion (1, -1, 0) is perpendicular to (1, 1, 1), and the spheres lie along
                // that line. No coordinate axis follows the spread, which makes oblique split
                // planes worthwhile.
                s.motion = Vector(1, -1, 0) * rng.uniform(0.5f, 2.0f);
            } else {
                s.start = rng.inBox(half);
                // About a quarter of the spheres stand still and so run the zero-length branches
                // of getTransform and distanceSq.
                s.motion = rng.below(4) == 0 ? Vector() : rng.inBox(2.0f);
            }
            s.radius = rng.uniform(0.05f, 0.8f);
        }
        extent = half;
    }

    std::vector<Sphere> spheres;
    float extent = 1;
};

// Triangles; hit code 2 when the ray meets the back (the side the normal
// a-b-c does not face).
class TriangleMesh : public TestTree {
public:
    // The order of the corners decides the facing: the normal is (b - a) x (c - a).
    struct Tri {
        Vector a, b, c;
    };

    void getBox(int index, Box& out) override {
        const Tri& t = tris[size_t(index)];
        for (int k = 0; k < 3; ++k) {
            out.pmin[k] = std::min(t.a[k], std::min(t.b[k], t.c[k]));
            out.pmax[k] = std::max(t.a[k], std::max(t.b[k], t.c[k]));
        }
    }
    int intersect(int index, KDRay& ray, float) override {
        const Tri& t = tris[size_t(index)];
        Vector e1 = t.b - t.a, e2 = t.c - t.a;
        Vector p = cross(ray.direction, e2);
        float det = dot(e1, p);
        // The ray runs parallel to the plane or the triangle has no area. The absolute value keeps
        // hits from both sides.
        if (std::fabs(det) < 1e-12f) return 0;
        float inv = 1.0f / det;
        Vector s = ray.origin - t.a;
        float u = dot(s, p) * inv;
        // u and v are the weights of b and c. The limits are inclusive, so a ray through an edge
        // shared by two triangles can hit both.
        if (u < 0 || u > 1) return 0;
        Vector q = cross(s, e1);
        float v = dot(ray.direction, q) * inv;
        if (v < 0 || u + v > 1) return 0;
        float d = dot(e2, q) * inv;
        if (d < ray.tmin || d > ray.tmax) return 0;
        ray.tmax = d;
        // A normal pointing the same way as the ray means that the ray leaves through the back,
        // hence code 2.
        return dot(ray.direction, cross(e1, e2)) > 0 ? 2 : 1;
    }
    bool getTriangle(int index, Vector& a, Vector& b, Vector& c) override {
        const Tri& t = tris[size_t(index)];
        a = t.a;
        b = t.b;
        c = t.c;
        return true;
    }
    int size() const { return int(tris.size()); }

    // A closed cube with outward faces: centre, three orthogonal half axes.
    void addCube(const Vector& centre, const Vector axes[3]) {
        // The three axes must form a right-handed set, so that the cross product of the next two
        // axes points along axes[f]. Each face adds two triangles, twelve in all.
        for (int f = 0; f < 3; ++f) {
            for (int sign = -1; sign <= 1; sign += 2) {
                Vector n = axes[f] * float(sign);
                Vector u = axes[(f + 1) % 3], v = axes[(f + 2) % 3];
                // Swapping u and v turns the winding round, so the face on the negative side also
                // looks outward.
                if (sign < 0) std::swap(u, v);
                Vector c = centre + n;
                Vector p00 = c - u - v, p10 = c + u - v, p11 = c + u + v, p01 = c - u + v;
                tris.push_back({p00, p10, p11});
                tris.push_back({p00, p11, p01});
            }
        }
    }

    std::vector<Tri> tris;
};

// Query filters.
class RejectEvery : public CdlKDTree::TraverseControl {
public:
    // Hits on indices divisible by every are rejected, index 0 among them, so every must not be 0.
    // A skipIndex of -1 skips nothing.
    RejectEvery(int every, int skipIndex) : n(every), skip(skipIndex) {}
    void enterLeaf() override { ++leaves; }
    bool skipItem(int index) override { return index == skip; }
    bool rejectHit(int index, float, int) override { return index % n == 0; }
    int n, skip;
    // Adds up over all queries that use the same filter; nothing here resets it.
    int leaves = 0;
};

// ------------------------------------------------------------ brute force

struct Hit {
    int index = -1;
    float t = 0;
    int code = 0;
};

// The first hit over every object, with the tree's filtering rules.
inline Hit bruteFirstHit(CdlKDTree& scene, int count, CdlKDTree::KDRay ray, CdlKDTree::TraverseControl* control,
                         float time) {
    Hit best;
    for (int i = 0; i < count; ++i) {
        if (control && control->skipItem(i)) continue;
        // intersect shortens the ray even for a hit that the control then refuses. Without
        // restoring tmax, a rejected object would hide those behind it.
        float saved = ray.tmax;
        int code = scene.intersect(i, ray, time);
        if (!code) continue;
        if (control && control->rejectHit(i, ray.tmax, code)) {
            ray.tmax = saved;
            continue;
        }
        // An object at exactly the same distance replaces the earlier one, since the intersect
        // methods accept a hit at tmax. The tree may visit objects in another order, which is why
        // expectFirstHit allows ties.
        best.index = i;
        best.t = ray.tmax;
        best.code = code;
    }
    return best;
}

// The hit distance of one object (or -1) for a fresh copy of the ray.
inline float hitDistance(CdlKDTree& scene, int index, CdlKDTree::KDRay ray, float time) {
    return scene.intersect(index, ray, time) ? ray.tmax : -1.0f;
}

inline void expectFirstHit(CdlKDTree& tree, int count, const CdlKDTree::KDRay& ray,
                           CdlKDTree::TraverseControl* control, float time) {
    Hit want = bruteFirstHit(tree, count, ray, control, time);
    CdlKDTree::KDRay walked = ray;
    // No intersect in these scenes returns -7, so finding it unchanged after a miss shows that
    // firstHit left the output alone.
    int code = -7;
    int got = tree.firstHit(walked, control, time, &code);
    ASSERT_EQ(got >= 0, want.index >= 0) << "want " << want.index << " at " << want.t;
    if (got < 0) {
        EXPECT_EQ(code, -7);
        EXPECT_EQ(walked.tmax, ray.tmax);
        return;
    }
    // Exact equality is justified: both searches get the distance from the same intersect method
    // on the same ray.
    EXPECT_EQ(walked.tmax, want.t);
    if (got != want.index) {
        // Another index is accepted only if that object alone gives the same distance. Its hit
        // code may differ from the wanted one, so the code is compared only when the indices
        // agree.
        EXPECT_EQ(hitDistance(tree, got, ray, time), want.t) << "tie of " << got;
    } else {
        EXPECT_EQ(code, want.code);
    }
}

// Sorted squared distances of the nearest objects.
inline std::vector<float> bruteNearest(CdlKDTree& scene, int count, const Vector& p, int maxCount, float radius,
                                       CdlKDTree::TraverseControl* control) {
    std::vector<float> d;
    for (int i = 0; i < count; ++i) {
        // Only skipItem applies to nearest searches; rejectHit is not asked.
        if (control && control->skipItem(i)) continue;
        float s = scene.distanceSq(i, p);
        if (s <= radius * radius) d.push_back(s);
    }
    std::sort(d.begin(), d.end());
    if (int(d.size()) > maxCount) d.resize(size_t(std::max(maxCount, 0)));
    return d;
}

inline void expectNearest(CdlKDTree& tree, int count, const Vector& p, int maxCount, float radius,
                          CdlKDTree::TraverseControl* control) {
    std::vector<float> want = bruteNearest(tree, count, p, maxCount, radius, control);
    // At least one slot is kept so that data() points to real storage even when maxCount is 0 or
    // negative.
    std::vector<CdlKDTree::PT> results(size_t(std::max(maxCount, 1)));
    int n = tree.findNearest(p, results.data(), maxCount, radius, control);
    ASSERT_EQ(n, int(want.size()));
    std::vector<float> got;
    std::vector<int> seen;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(results[size_t(i)].distSq, tree.distanceSq(results[size_t(i)].index, p));
        if (control) {
            EXPECT_FALSE(control->skipItem(results[size_t(i)].index));
        }
        got.push_back(results[size_t(i)].distSq);
        seen.push_back(results[size_t(i)].index);
    }
    // No order is expected of the results, so both lists are compared sorted.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    // An object crossing split planes is listed in several leaves but must be reported once;
    // sorting brings equal indices together.
    std::sort(seen.begin(), seen.end());
    EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end()) << "an object reported twice";
}

// nearestOnRay over every point, with the tree's leaf rules.
inline Hit bruteNearestOnRay(CdlKDTree& scene, int count, CdlKDTree::KDConeRay ray,
                             CdlKDTree::TraverseControl* control) {
    Hit best;
    for (int i = 0; i < count; ++i) {
        if (control && control->skipItem(i)) continue;
        Vector q;
        scene.getPoint(q, i);
        Vector rel = q - ray.origin;
        // t is the position of the point's projection on the axis, measured in lengths of the
        // direction, and offset is what remains perpendicular to it.
        float t = dot(rel, ray.direction) * ray.invLengthSq;
        Vector offset = rel - ray.direction * t;
        float offsetSq = dot(offset, offset);
        float r = ray.baseRadius + t * ray.radiusGrowth;
        if (offsetSq > r * r) continue;
        int bits;
        // The hit code parameter of rejectHit carries the squared offset here, as the bit pattern
        // of the float and not as a rounded number.
        std::memcpy(&bits, &offsetSq, sizeof(bits));
        if (control && control->rejectHit(i, t, bits)) continue;
        // The lower end is exclusive and the upper end inclusive, so a point at exactly tmin is
        // not found and the later of two equal points wins.
        if (ray.tmin < t && t <= ray.tmax) {
            ray.tmax = t;
            best.index = i;
            best.t = t;
        }
    }
    return best;
}

inline void expectNearestOnRay(CdlKDTree& tree, int count, const CdlKDTree::KDConeRay& ray,
                               CdlKDTree::TraverseControl* control) {
    Hit want = bruteNearestOnRay(tree, count, ray, control);
    CdlKDTree::KDConeRay walked = ray;
    int got = tree.nearestOnRay(walked, control);
    ASSERT_EQ(got >= 0, want.index >= 0) << "want " << want.index << " at " << want.t;
    if (got < 0) return;
    EXPECT_EQ(walked.tmax, want.t);
    if (got != want.index) {
        Vector q;
        tree.getPoint(q, got);
        // On a tie the other point must project to the same t, computed by the same formula as in
        // the brute-force search.
        EXPECT_EQ(dot(q - ray.origin, ray.direction) * ray.invLengthSq, want.t) << "tie of " << got;
    }
}

// ------------------------------------------------------------ random queries

inline CdlKDTree::KDRay randomRay(Rng& rng, float extent) {
    Vector o = rng.inBox(extent * 1.3f);
    Vector d = rng.direction() * rng.uniform(0.5f, 3.0f);
    int flat = rng.below(10);
    // A tenth of the rays lose one component and another tenth run along a single axis, which
    // exercises the inverse of a zero direction component.
    if (flat == 0) d[rng.below(3)] = 0;
    if (flat == 1) {
        int k = rng.below(3);
        d = Vector();
        d[k] = rng.below(2) ? 1.0f : -1.0f;
    }
    float tmin = rng.below(3) == 0 ? rng.uniform(0, extent) : 0.0f;
    float tmax = rng.below(4) == 0 ? 1e18f : tmin + rng.uniform(0, 3 * extent);
    CdlKDTree::KDRay ray;
    ray.set(o, d, tmin, tmax);
    return ray;
}

inline CdlKDTree::KDConeRay randomCone(Rng& rng, float extent) {
    CdlKDTree::KDRay r = randomRay(rng, extent);
    CdlKDTree::KDConeRay cone;
    float base = rng.uniform(0, 0.3f) * extent * 0.1f;
    float growth = rng.below(3) == 0 ? 0.0f : rng.uniform(0, 0.02f);
    // The open-ended range is cut to four extents. tmin is at most one extent, so the range cannot
    // turn round.
    cone.setCone(r.origin, r.direction, r.tmin, std::min(r.tmax, 4 * extent), base, growth);
    return cone;
}

// ------------------------------------------------------------ structure

// Every node in depth-first order: axis, split or plane, bounds, and a leaf's
// list, as raw numbers.
inline void dumpNode(const CdlKDTree::KDNode& node, std::vector<uint32_t>& out) {
    // Floats are stored as bit patterns: 0 and -0 then count as different, while a NaN equals an
    // identical NaN.
    auto put = [&](float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        out.push_back(u);
    };
    out.push_back(uint32_t(int(node.axis)));
    for (int k = 0; k < 3; ++k) {
        put(node.bounds.pmin[k]);
        put(node.bounds.pmax[k]);
    }
    if (node.isLeaf()) {
        out.push_back(uint32_t(node.count));
        for (int i = 0; i < node.count; ++i) out.push_back(uint32_t(node.objects()[i]));
        return;
    }
    if (node.axis == CdlKDTree::kPlaneAxis) {
        // The cast relies on nodes with kPlaneAxis being MBNode objects, so the axis must be
        // checked first.
        const auto& m = static_cast<const CdlKDTree::MBNode&>(node);
        for (int k = 0; k < 3; ++k) {
            put(m.planePoint[k]);
            put(m.planeNormal[k]);
        }
    } else {
        put(node.split);
    }
    dumpNode(*node.child(0), out);
    dumpNode(*node.child(1), out);
}

inline std::vector<uint32_t> dumpTree(const CdlKDTree& tree) {
    std::vector<uint32_t> out;
    dumpNode(tree.getRoot(), out);
    return out;
}

// planes counts a part of interior, and depth is 0 for a lone root.
struct TreeShape {
    int leaves = 0, interior = 0, planes = 0, largestLeaf = 0, depth = 0;
};

inline void shapeOf(const CdlKDTree::KDNode& node, int depth, TreeShape& s) {
    s.depth = std::max(s.depth, depth);
    if (node.isLeaf()) {
        ++s.leaves;
        s.largestLeaf = std::max(s.largestLeaf, int(node.count));
        return;
    }
    ++s.interior;
    if (node.axis == CdlKDTree::kPlaneAxis) ++s.planes;
    shapeOf(*node.child(0), depth + 1, s);
    shapeOf(*node.child(1), depth + 1, s);
}

inline TreeShape shapeOf(const CdlKDTree& tree) {
    TreeShape s;
    shapeOf(tree.getRoot(), 0, s);
    return s;
}

// Every object appears in some leaf.
inline void expectAllInLeaves(const CdlKDTree& tree, int count) {
    // One flag per object, so an object listed in several leaves still counts once in the final
    // sum.
    std::vector<char> seen(size_t(count), 0);
    std::vector<const CdlKDTree::KDNode*> stack{&tree.getRoot()};
    while (!stack.empty()) {
        const CdlKDTree::KDNode* n = stack.back();
        stack.pop_back();
        if (n->isLeaf()) {
            for (int i = 0; i < n->count; ++i) seen[size_t(n->objects()[i])] = 1;
        } else {
            stack.push_back(n->child(0));
            stack.push_back(n->child(1));
        }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), count);
}

inline bool leafHolds(const CdlKDTree::KDNode& leaf, int index) {
    for (int i = 0; i < leaf.count; ++i)
        if (leaf.objects()[i] == index) return true;
    return false;
}

}  // namespace kdtree_test
