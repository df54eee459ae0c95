/*
 * Answers ray queries by clipping the ray, in grid space, against the box of every added instance.
 * Both queries get an array from prepare, fill it through clip and pass it to finish, which sorts
 * and trims it. The result points into the array kept for that thread index, so the next query
 * with the same index overwrites it. The instance list is read without the lock, so add all
 * volumes before threads start to query.
 */
#include "tests/support/brute_force_tree.h"

#include "kelto_render_max/volume_shader/transform_math.h"

#include <algorithm>
#include <cmath>

namespace test_support {

using KUtils::Vector;

BruteForceTree::BruteForceTree(int max) : maxHits(max) {
    inUse = true;
    hitArraysPreallocated = false;
}

// The transform and grid box are taken here once; a volume that moves or changes its box
// afterwards has to be added again to a new tree.
void BruteForceTree::add(VolumeShader* volume) {
    Instance in;
    in.volume = volume;
    volume->getWorldToGridAtTime(0.0f, in.worldToGrid);
    in.gridBox = volume->gridBox;
    instances_.push_back(in);
}

// The lock covers growth of the pointer table. The arrays hang off unique_ptrs, so a resize for
// one thread moves the pointers but leaves the arrays that other threads are filling where they
// are.
std::vector<VolumeHitRecord>* BruteForceTree::prepare(int threadIndex) {
    std::lock_guard<std::mutex> hold(lock_);
    if (failBuild || failHitArrays || threadIndex < 0) {
        failure = true;
        return nullptr;
    }
    if (size_t(threadIndex) >= perThread_.size()) perThread_.resize(size_t(threadIndex) + 1);
    std::unique_ptr<std::vector<VolumeHitRecord>>& a = perThread_[size_t(threadIndex)];
    if (!a) a.reset(new std::vector<VolumeHitRecord>());
    return a.get();
}

// The transformed direction is not normalised, so a distance along the ray means the same in world
// and grid space. That lets entry and exit be compared with tmin and tmax, and between instances
// of different scale.
bool BruteForceTree::clip(const Instance& in, const Vector& start, const Vector& u, float tmin, float tmax,
                          VolumeHitRecord& out) const {
    VolumeGridRay r = VolumeGridRay();
    r.origin = volume_math::applyPoint(in.worldToGrid, start);
    r.direction = volume_math::applyVector(in.worldToGrid, u);
    float entry = tmin, exit = tmax;
    for (int a = 0; a < 3; ++a) {
        float inv = 1.0f / r.direction[a];
        // A zero direction component gives an infinite inverse. The clamp keeps it finite, so an
        // origin exactly on a box face yields 0 * 1e18 = 0 below and not NaN.
        inv = std::fmin(1e18f, std::fmax(-1e18f, inv));
        r.invDirection[a] = inv;
        if (std::signbit(inv)) r.negMask |= 1 << a;
        const float lo = (in.gridBox.pmin[a] - r.origin[a]) * inv;
        const float hi = (in.gridBox.pmax[a] - r.origin[a]) * inv;
        // With origin 20, direction -2 and a box from 0 to 10, lo is 10 and hi is 5; fmin and fmax
        // put them in order, giving entry 5 and exit 10.
        entry = std::fmax(entry, std::fmin(lo, hi));
        exit = std::fmin(exit, std::fmax(lo, hi));
    }
    // Written as a negated comparison so that a NaN length is dropped too. A box touched at a
    // single point has length 0 and is dropped as well.
    if (!(exit - entry > 1e-6f) || entry > exit * 1.000001f) return false;
    r.entry = entry;
    r.exit = exit;
    out.volume = in.volume;
    // Points into instances_, so a later add may reallocate the list and leave earlier hits
    // dangling.
    out.box = &in;
    out.ray = r;
    return true;
}

// The sort comes before the cut, so the hits lost are the farthest. Being stable, it leaves hits
// with equal entry in the order they were pushed.
int BruteForceTree::finish(std::vector<VolumeHitRecord>& hits) const {
    std::stable_sort(hits.begin(), hits.end(),
                     [](const VolumeHitRecord& a, const VolumeHitRecord& b) { return a.ray.entry < b.ray.entry; });
    if (int(hits.size()) > maxHits) hits.resize(size_t(maxHits));
    return int(hits.size());
}

VolumeHitRecord* BruteForceTree::collectHits(int& count, const Vector& start, const Vector& u, float tmin,
                                             float tmax, int thread) {
    ++collectCalls;
    std::vector<VolumeHitRecord>* array = prepare(thread);
    if (!array) return nullptr;
    std::vector<VolumeHitRecord>& hits = *array;
    hits.clear();
    VolumeHitRecord h;
    for (const Instance& in : instances_)
        if (clip(in, start, u, tmin, tmax, h)) hits.push_back(h);
    count = finish(hits);
    // An empty array may give a null pointer here as well, with count 0. The failure flag set by
    // prepare tells a failed query from a miss; count is not written when prepare fails.
    return hits.data();
}

VolumeHitRecord* BruteForceTree::marchHits(int& count, const Vector& start, const Vector& u, float tmin,
                                           float tmax, int thread) {
    ++marchCalls;
    std::vector<VolumeHitRecord>* array = prepare(thread);
    if (!array) return nullptr;
    std::vector<VolumeHitRecord>& hits = *array;
    hits.clear();
    // Windows of the ray one after another, each 2.01 times longer, until
    // the array is full: every later hit enters beyond the ones found.
    float w0 = tmin;
    // For a ray from 0 to 16 the first window has length 1, and the windows end at 1, 3.01, about
    // 7.05, about 15.17 and 16.
    float len = (tmax - tmin) / 16.0f;
    VolumeHitRecord h;
    // The cap is tested between windows, so one window may push more than maxHits; finish trims
    // the surplus after sorting. Clipping uses the whole ray and not the window, so entry and exit
    // match those of collectHits.
    while (w0 < tmax && int(hits.size()) < maxHits) {
        const float w1 = std::fmin(tmax, w0 + len);
        for (const Instance& in : instances_)
            if (clip(in, start, u, tmin, tmax, h) && h.ray.entry >= w0 && (h.ray.entry < w1 || w1 >= tmax))
                hits.push_back(h);
        w0 = w1;
        len *= 2.01f;
    }
    count = finish(hits);
    return hits.data();
}

}  // namespace test_support
