// Bubble-size optimisation of the sphere modes: bubbles that lie inside a
// larger one are removed, then bubbles crowded by intersecting neighbours
// shrink towards the planes of their intersection circles.
#include "kelto_render_max/particle_shader/particle_shader_common.h"
#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/progress_callback.h"

#include <cmath>
#include <cstring>
#include <new>

using CDLUtils::logPrintf;
using CDLUtils::CdlKDTree;
using CDLUtils::Job;
using KUtils::Vector;

namespace {

// The bubble centres. Built as points, so that every centre lies in exactly
// one leaf and each pair is met once.
class PTree : public CdlKDTree {
public:
    explicit PTree(const PRTArray& s) : spheres(s) {}
    void getBox(int index, KUtils::Box& out) override { out.pmin = out.pmax = spheres.data[index].position; }
    void getPoint(Vector& out, int index) override { out = spheres.data[index].position; }
    int progress(uint32_t) override { return 0; }
    const PRTArray& spheres;
};

// Marks are set by one thread while others read them. Relaxed order is enough because a mark
// publishes no other data: positions and radii stay unchanged while the threads run.
int loadState(const PRT& p) { return CDLUtils::atomicRef(p.state).load(std::memory_order_relaxed); }

// Spins until the lock word was 0. The acquire pairs with the release in unlockRecord, so each
// holder sees the sums its predecessor wrote. The shrink pass unlocks one record before it locks
// the next, which rules out a deadlock between two crowded bubbles.
void lockRecord(PRT& p) {
    while (CDLUtils::atomicRef(p.lock).exchange(1, std::memory_order_acquire) != 0) {
    }
}
void unlockRecord(PRT& p) { CDLUtils::atomicRef(p.lock).store(0, std::memory_order_release); }

// Visits the items of one leaf for a query bubble.
class PTreeFunc {
public:
    PTreeFunc(int queryIndex, PRTArray& s) : query(queryIndex), spheres(s) {}
    virtual ~PTreeFunc() {}
    virtual void visit(const int32_t* items, int count, float queryRadius) = 0;

    int query;
    PRTArray& spheres;
};

class PTreeFuncMarkFullyEnclosed : public PTreeFunc {
public:
    using PTreeFunc::PTreeFunc;
    void visit(const int32_t* items, int count, float q) override {
        const PRT& bi = spheres.data[query];
        const float ri = bi.radius;
        for (int k = 0; k < count; ++k) {
            const int j = items[k];
            if (j == query) continue;
            PRT& bj = spheres.data[j];
            if (loadState(bj)) continue;
            const float rj = bj.radius;
            // Leaves each pair to its larger bubble, or to the lower index on equal radii. Without
            // the tie rule two identical bubbles would mark each other and both vanish, and the
            // shrink pass would count their circle twice.
            if (rj > ri || (rj == ri && j < query)) continue;
            const Vector d = bj.position - bi.position;
            const float dd = KUtils::dot(d, d);
            // Enclosed means that distance plus smaller radius fits in the larger: radii 5 and 2
            // at distance 3 give 5 <= 5 and mark the small one, at distance 3.5 they do not.
            if (dd > q * q || std::sqrt(dd) + rj > ri) continue;
            CDLUtils::atomicRef(bj.state).store(1, std::memory_order_relaxed);
        }
    }
};

class PTreeFuncShrinkIntersecting : public PTreeFunc {
public:
    using PTreeFunc::PTreeFunc;
    void visit(const int32_t* items, int count, float q) override {
        PRT& bi = spheres.data[query];
        const float ri = bi.radius;
        for (int k = 0; k < count; ++k) {
            const int j = items[k];
            if (j == query) continue;
            PRT& bj = spheres.data[j];
            const float rj = bj.radius;
            if (rj > ri || (rj == ri && j < query)) continue;
            const Vector dv = bj.position - bi.position;
            const float dd = KUtils::dot(dv, dv);
            if (dd > q * q) continue;
            const float d = std::sqrt(dd);
            // Skips bubbles that do not reach each other and a smaller one that lies inside. The
            // second test also catches coincident centres, as rj <= ri here, so d is above zero in
            // the division below.
            if (d > ri + rj || rj + d <= ri) continue;
            // Law of cosines: b is the distance from the larger centre to the plane of the
            // intersection circle, and w is the circle's squared radius. Radii 5 and 4 at distance
            // 5 give c = 0.68, b = 3.4 and w = 13.44; the smaller centre is 1.6 from the plane.
            const float c = (rj * rj - ri * ri - dd) / (-2.0f * ri * d);
            const float b = std::fmax(0.0f, ri * c);
            const float w = std::fmax(0.0f, 1.0f - c * c) * ri * ri;
            lockRecord(bi);
            bi.accum[0] += w;
            bi.accum[1] += b * w;
            unlockRecord(bi);
            lockRecord(bj);
            bj.accum[0] += w;
            bj.accum[1] += (d - b) * w;
            unlockRecord(bj);
        }
    }
};

bool overlaps(const KUtils::Box& b, const Vector& c, float q) {
    for (int a = 0; a < 3; ++a)
        if (c[a] + q < b.pmin[a] || c[a] - q > b.pmax[a]) return false;
    return true;
}

void visitLeaves(const CdlKDTree::KDNode& node, const Vector& c, float q, PTreeFunc& f) {
    if (!overlaps(node.bounds, c, q)) return;
    if (node.isLeaf()) {
        if (node.count > 0) f.visit(node.objects(), node.count, q);
        return;
    }
    const int axis = node.axis;
    const bool upperFirst = c[axis] > node.split;
    visitLeaves(*node.child(upperFirst ? 1 : 0), c, q, f);
    // A point exactly on the split counts as the lower child's, hence <= when coming from above
    // and > when coming from below.
    const bool crosses = upperFirst ? c[axis] - q <= node.split : c[axis] + q > node.split;
    if (crosses) visitLeaves(*node.child(upperFirst ? 0 : 1), c, q, f);
}

class OptimizeBubbleSizes : public CDLUtils::CdlParallel {
public:
    OptimizeBubbleSizes(PTree& t, PRTArray& s, int n0) : tree(t), spheres(s), firstCount(n0) {}
    void doParallelJob(Job* job) override;
    const char* getName() override { return "OptimizeBubbleSizes"; }

    PTree& tree;
    PRTArray& spheres;
    int firstCount;
};

// Threads take interleaved indices: with 4 threads, thread 1 handles 1, 5, 9 and so on. Thread 0's
// index therefore stands for the progress of all. Neither pass changes a radius or position, so
// the result does not hang on which thread comes first.
void OptimizeBubbleSizes::doParallelJob(Job* job) {
    const int n = spheres.count;
    const int step = threads > 0 ? threads : 1;
    const int pass = job->param;
    int visited = 0;
    for (int i = job->threadIndex; i < n; i += step) {
        if ((visited++ & 4095) == 0 && isAborted()) return;
        const PRT& b = spheres.data[i];
        // Skipping a marked bubble loses nothing, because whatever encloses it also encloses its
        // contents.
        if (loadState(b)) continue;
        const float r = b.radius;
        if (pass == 0) {
            PTreeFuncMarkFullyEnclosed f(i, spheres);
            visitLeaves(tree.getRoot(), b.position, r, f);
            if (job->threadIndex == 0) setProgressEstimate(i);
        } else {
            PTreeFuncShrinkIntersecting f(i, spheres);
            // Neighbours further away than 1.2 times the larger radius do not count: two bubbles
            // of radius 5 at distance 7 intersect, but add nothing to each other.
            visitLeaves(tree.getRoot(), b.position, 1.2f * r, f);
            if (job->threadIndex == 0) setProgressEstimate(firstCount + i);
        }
    }
}

bool callbackAborted(KUtils::ProgressCallback* callback) { return callback && callback->getAbort(); }

}  // namespace

// Runs pass 0 to mark enclosed bubbles, removes them, then runs pass 1 to gather plane distances
// and applies these to the radii serially. Each record's state has to be 0 on entry, since a
// non-zero one is taken as marked and removed.
void ParticleShaderCommon::optimizeSizes(KUtils::ProgressCallback* callback) {
    const int n = spheres.count;
    if (callback) callback->setTotal(2 * n);
    PTree tree(spheres);
    if (!tree.build(n, false, true, true)) {
        requestAbort();
        logPrintf("ParticleShaderCommon::optimizeSizes 1 out of memory\n");
        return;
    }
    OptimizeBubbleSizes job(tree, spheres, n);
    bool ran = job.initThreads(jobThreadCount) && job.splitRange(n) && job.run(0, callback);
    tree.clear();
    if (!ran) {
        requestAbort();
        logPrintf("ParticleShaderCommon::optimizeSizes could not run its job\n");
        return;
    }
    if (callbackAborted(callback) || job.isAborted()) return;

    // Going down means that everything above i is already unmarked, so the last record can fill
    // the hole unchecked. With 1 and 3 marked out of five, record 4 moves to 3 and then on to 1.
    for (int i = n - 1; i >= 0; --i) {
        if (!spheres.data[i].state) continue;
        const int last = spheres.count - 1;
        if (i != last) {
            // The last record moves into the hole with its light samples;
            // the hole's own samples are freed, and the old last place keeps
            // nothing that it would free again.
            PRT& hole = spheres.data[i];
            PRT& moved = spheres.data[last];
            hole.lightSamples.free();
            std::memcpy(static_cast<void*>(&hole), static_cast<const void*>(&moved), sizeof(PRT));
            ::new (static_cast<void*>(&moved.lightSamples)) KUtils::StepTable<VolumeShader::LightSample>(100);
        }
        spheres.setSize(last, nullptr, true);
        if (i < negDisplacements.count) negDisplacements.remove(i, 1, false);
        if (i < recordVelocities.count) recordVelocities.remove(i, 1, false);
    }

    const int m = spheres.count;
    if (callback) callback->setTotal(n + m);
    for (int i = 0; i < m; ++i) {
        PRT& p = spheres.data[i];
        p.state = 0;
        p.lock = 0;
        // Each bubble starts with its own radius, weighted by its square, so the sums hold a
        // weighted mean that neighbours pull down.
        p.accum[0] = p.radiusSq;
        p.accum[1] = p.radiusSq * p.radius;
    }
    // Removal changed the indices, so the first tree no longer fits the records.
    if (!tree.build(m, false, true, true)) {
        requestAbort();
        logPrintf("ParticleShaderCommon::optimizeSizes 2 out of memory\n");
        return;
    }
    ran = job.splitRange(m) && job.run(1, callback);
    tree.clear();
    if (!ran) {
        requestAbort();
        logPrintf("ParticleShaderCommon::optimizeSizes could not run its job\n");
        return;
    }
    // An abort here keeps the removals but leaves the radii as they were.
    if (callbackAborted(callback) || job.isAborted()) return;

    for (int i = 0; i < m; ++i) {
        PRT& p = spheres.data[i];
        const float W = p.accum[0], D = p.accum[1];
        // Shrinking sets in once the total weight passes 9 squared radii and is complete at 18.
        // For radius 2, W = 54 and D = 81 the mean is 1.5 and blend 0.5, which gives radius 1.75.
        if (W > 9.0f * p.radiusSq && W > 0.0f) {
            float blend = W / (9.0f * p.radiusSq) - 1.0f;
            if (blend > 1.0f) blend = 1.0f;
            p.radius = p.radius + (D / W - p.radius) * blend;
            p.radiusSq = p.radius * p.radius;
        }
        p.accum[0] = p.accum[1] = 0.0f;
    }
}
