// Count multiplication: children around every staged particle, their
// attributes interpolated from the nearest staged neighbours.
#include "kelto_render_max/particle_shader/particle_random.h"
#include "kelto_render_max/particle_shader/particle_shader_common.h"
#include "kelto_render_max/utils/cdl_log.h"

#include <climits>
#include <cmath>
#include <cstring>

using CDLUtils::logPrintf;
using CDLUtils::CdlArray;
using CDLUtils::CdlKDTree;
using CDLUtils::Job;
using KUtils::Vector;

namespace {

// A point tree over the staged positions.
class ParticleTree : public CdlKDTree {
public:
    explicit ParticleTree(const Vector* p) : positions(p) {}
    void getBox(int index, KUtils::Box& out) override { out.pmin = out.pmax = positions[index]; }
    void getPoint(Vector& out, int index) override { out = positions[index]; }
    float distanceSq(int index, const Vector& q) override {
        const Vector d = positions[index] - q;
        return KUtils::dot(d, d);
    }
    // Borrowed from the caller's array, so lookups have to end before the gather step resizes it.
    const Vector* positions;
};

// What every thread of one multiplication shares.
struct MultiplyShared {
    float multiplier;
    CdlArray<Vector, long long>* positions;
    CdlArray<Vector, long long>* velocities;
    CdlArray<float, long long>* sizes;
    CdlArray<float, long long>* values;
    CdlArray<long long, long long>* ids;
    ParticleTree* tree;
    // Running output size during the gather; each thread reads its copy offset from it and adds
    // its own count.
    long long counter;
    // Set by thread 0 when the final arrays could not be sized.
    bool gatherFailed;
};

template<class T>
bool push(CdlArray<T, long long>& a, const T& v) {
    const long long at = a.count;
    if (!a.setSize(at + 1)) return false;
    a.data[at] = v;
    return true;
}

template<class T>
void copyInto(CdlArray<T, long long>& to, long long at, const CdlArray<T, long long>& from) {
    // The size test skips the copy when the destination was not grown; the count test keeps an
    // empty source away from memcpy.
    if (from.count > 0 && to.count >= at + from.count)
        std::memcpy(static_cast<void*>(to.data + at), static_cast<const void*>(from.data),
                    size_t(from.count) * sizeof(T));
}

}  // namespace

// Appends the children behind the originals in the given arrays and returns the new total. A
// multiplier of 1 or less, or NaN, changes nothing. The work is done by multCountMT on all
// threads, which stage children privately and then merge them.
long long ParticleShaderCommon::multiplyCount(float multiplier, CdlArray<Vector, long long>& positions,
                                              CdlArray<Vector, long long>& velocities,
                                              CdlArray<float, long long>& sizes, CdlArray<float, long long>& values,
                                              CdlArray<long long, long long>& ids,
                                              KUtils::ProgressCallback* callback) {
    if (!(multiplier > 1.0f)) return positions.count;
    // The tree indexes particles with 32-bit numbers, and a child count that
    // does not fit a 32-bit number per particle cannot be staged.
    if (positions.count > INT_MAX || !(double(multiplier) < double(INT_MAX))) {
        logPrintf("[ERROR] ParticleShaderCommon::multiplyCount: %lld particles times %g cannot be multiplied\n",
                  positions.count, double(multiplier));
        requestAbort();
        positions.freeData();
        return 0;
    }
    ParticleTree tree(positions.data);
    if (!tree.build(int(positions.count), false, true, true)) {
        requestAbort();
        logPrintf("[ERROR] ParticleShaderCommon::multiplyCount out of memory\n");
        return 0;
    }
    MultiplyShared shared = {multiplier, &positions, &velocities, &sizes, &values, &ids, &tree, 0, false};
    bool ran = initThreads(jobThreadCount) && splitRange(positions.count);
    if (ran) {
        // The threads reach the shared record through userData. It lives on this stack frame, so
        // the pointer is cleared as soon as the run ends.
        userData = &shared;
        setHolder(new (std::nothrow) CDLUtils::TMTJobProcHolder<ParticleShaderCommon>(
            this, &ParticleShaderCommon::multCountMT));
        ran = holder && runHolder(callback);
        userData = nullptr;
    }
    if (!ran) {
        requestAbort();
        logPrintf("[ERROR] ParticleShaderCommon::multiplyCount could not run its job\n");
    }
    // A partial result is not handed on: positions is emptied, so the caller gets 0.
    if (abortFlag || isAborted() || shared.gatherFailed || !ran) {
        abortFlag = 1;
        positions.freeData();
    }
    tree.clear();
    return positions.count;
}

void ParticleShaderCommon::multCountMT(Job* job) {
    MultiplyShared& sh = *static_cast<MultiplyShared*>(userData);
    if (barrier(job)) return;
    // The source particle stays, so the children make up multiplier - 1. For 3.25 that is 2.25:
    // two children for each particle and a third for about a quarter of them.
    const double a = double(sh.multiplier) - 1.0;
    const double whole = std::floor(a);
    const double frac = a - whole;
    CdlArray<Vector, long long>& positions = *sh.positions;
    // Velocities, sizes and values are optional, but one that is not empty must cover every
    // position, because neighbour indices go into it unchecked.
    const bool hasVel = sh.velocities->count > 0;
    const bool hasSize = sh.sizes->count > 0;
    const bool hasValue = sh.values->count > 0;

    CdlArray<Vector, long long> outPos, outVel;
    CdlArray<float, long long> outSize, outValue;
    // Expected share plus some slack for the random extra child: 1000 particles at 2.25 children
    // reserve 2350. push still grows the arrays when that is not enough.
    long long reserve = (long long)(double(job->count) * a + 100.0);
    bool shortage = !outPos.reserve(reserve, false);
    if (!shortage && hasVel) shortage = !outVel.reserve(reserve, false);
    if (!shortage && hasSize) shortage = !outSize.reserve(reserve, false);
    if (!shortage && hasValue) shortage = !outValue.reserve(reserve, false);

    const int K = multiplyNeighbours;
    CdlArray<CdlKDTree::PT> found;
    // A negative count is refused (logged) and leaves no neighbours.
    if (K != 0 && !found.setSize(K) && K > 0) shortage = true;
    long long counted = 0;
    int pending = 0;
    for (long long e = job->start; e < job->end && !shortage && found.count > 0; ++e) {
        // Progress is added in batches of 1024, and the remainder after the loop.
        if (++pending == 1024) {
            addProgress(pending);
            pending = 0;
        }
        if ((counted++ & 4095) == 0 && isAborted()) break;
        const Vector source = positions.data[e];
        const int g = sh.tree->findNearest(source, found.data, K, 1e17f, nullptr);
        // With a single point found there is nothing to interpolate between, so the particle gets
        // no children.
        if (g <= 1) continue;
        // Seeding by particle id, or by index where no id exists, makes the random draws
        // independent of how the range is split among threads.
        const uint32_t x = e < sh.ids->count ? uint32_t(sh.ids->data[e]) : uint32_t(e);
        uint32_t l = particleHash(x);
        const double u = particleUnit(l);
        const long long children = (long long)whole + (frac > u ? 1 : 0);
        auto next = [&l]() {
            l = particleLcg(l);
            return particleUnit(l);
        };
        for (long long c = 0; c < children && !shortage; ++c) {
            Vector p, v;
            float size = 0.0f, value = 0.0f;
            if (multiplyInSphere) {
                float t = 0.0f;
                // The farthest neighbour found sets the radius of the sphere in which the children
                // are scattered.
                for (int k = 0; k < g; ++k)
                    if (found.data[k].distSq > t) t = found.data[k].distSq;
                const float radius = std::sqrt(t);
                double X, Y, Z;
                // Draws from the cube until the point falls inside the unit ball, which spreads
                // the children evenly over the volume.
                do {
                    X = 2.0 * next() - 1.0;
                    Y = 2.0 * next() - 1.0;
                    Z = 2.0 * next() - 1.0;
                } while (X * X + Y * Y + Z * Z > 1.0);
                p = source + Vector(float(X), float(Y), float(Z)) * radius;
                double S = 0.0, sv[3] = {0, 0, 0}, ss = 0.0, sx = 0.0;
                for (int k = 0; k < g; ++k) {
                    const long long j = found.data[k].index;
                    // Weight falls from the source outwards and is 0 for the farthest neighbour:
                    // squared distances 0, 1 and 4 weigh 4, 3 and 0. The child's own position
                    // plays no part, so all children of one source get the same values in this
                    // mode.
                    const double w = double(t) - double(found.data[k].distSq);
                    S += w;
                    if (hasVel)
                        for (int a3 = 0; a3 < 3; ++a3) sv[a3] += w * double(sh.velocities->data[j][a3]);
                    if (hasSize) ss += w * double(sh.sizes->data[j]);
                    if (hasValue) sx += w * double(sh.values->data[j]);
                }
                if (S > 0.0) {
                    v = Vector(float(sv[0] / S), float(sv[1] / S), float(sv[2] / S));
                    size = float(ss / S);
                    value = float(sx / S);
                } else {
                    // Every neighbour sits on the source: the source's own values.
                    if (hasVel) v = sh.velocities->data[e];
                    if (hasSize) size = sh.sizes->data[e];
                    if (hasValue) value = sh.values->data[e];
                }
            } else {
                double sum = 0.0, sp[3] = {0, 0, 0};
                for (int k = 0; k < g; ++k) {
                    const double r = next();
                    const Vector& q = positions.data[found.data[k].index];
                    sum += r;
                    for (int a3 = 0; a3 < 3; ++a3) sp[a3] += r * double(q[a3]);
                }
                // Random weights divided by their sum keep the child within the hull of the
                // neighbours. The source is the fallback when every draw was 0.
                p = sum > 0.0 ? Vector(float(sp[0] / sum), float(sp[1] / sum), float(sp[2] / sum)) : source;
                l = particleLcg(l);
                // One donor supplies all attributes, so a child's velocity, size and value belong
                // together. The index comes from the upper 16 bits: 1003 with 8 neighbours picks
                // entry 3.
                const long long donor = found.data[(l >> 16) % uint32_t(g)].index;
                if (hasVel) v = sh.velocities->data[donor];
                if (hasSize) size = sh.sizes->data[donor];
                if (hasValue) value = sh.values->data[donor];
            }
            bool ok = push(outPos, p);
            if (ok && hasVel) ok = push(outVel, v);
            if (ok && hasSize) ok = push(outSize, size);
            if (ok && hasValue) ok = push(outValue, value);
            if (!ok) shortage = true;
        }
    }
    addProgress(pending);
    if (shortage) {
        requestAbort();
        if (job->threadIndex == 0) logPrintf("ParticleShaderCommon::multCountMT out of memory during add\n");
    }

    // Gather: offsets in thread order, one exact resize, disjoint copies.
    if (barrier(job)) return;
    // The barrier before this line also ends all reads of the tree and the source arrays, which
    // the resize below may move.
    if (job->threadIndex == 0) sh.counter = positions.count;
    if (barrier(job)) return;
    long long offset = 0;
    if (waitTurn(job)) return;
    // Taking turns builds the offsets: 1000 originals and threads with 300, 200 and 250 children
    // give offsets 1000, 1300 and 1500, and a total of 1750.
    offset = sh.counter;
    sh.counter += outPos.count;
    passTurn(job);
    if (barrier(job)) return;
    // One thread resizes while the others wait at the next barrier. The ids are not extended, so
    // children have none.
    if (job->threadIndex == 0) {
        const long long n = sh.counter;
        bool ok = positions.setSize(n, nullptr, true);
        if (ok && hasVel) ok = sh.velocities->setSize(n, nullptr, true);
        if (ok && hasSize) ok = sh.sizes->setSize(n, nullptr, true);
        if (ok && hasValue) ok = sh.values->setSize(n, nullptr, true);
        if (!ok) {
            sh.gatherFailed = true;
            requestAbort();
            logPrintf("ParticleShaderCommon::multCountMT out of memory during gather\n");
        }
    }
    if (barrier(job)) return;
    // The ranges do not overlap, so the threads copy without a lock.
    copyInto(positions, offset, outPos);
    if (hasVel) copyInto(*sh.velocities, offset, outVel);
    if (hasSize) copyInto(*sh.sizes, offset, outSize);
    if (hasValue) copyInto(*sh.values, offset, outValue);
}
