// The instance tree: adding volume instances, the traversal and the queries
// of the render threads, the lazy build and the release of everything.
#include "kelto_render_max/render/qnd_tree.h"

#include "kelto_render_max/render/qnd_tree_sort.h"
#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/volume_shader/transform_math.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

using KUtils::Vector;

namespace {

// Bound for the inverse of a direction component. A ray parallel to an axis then gives finite slab
// distances, and an origin lying exactly on a plane gives 0 * 1e18 = 0 instead of the NaN of 0 *
// infinity.
const float kMaxInverse = 1e18f;
const float kExitSlack = 1.000001f;
// Serves both as the longest ray range the queries pass on and as the hit distance of a ray that
// has hit nothing yet.
const float kFarAway = 1e18f;
const int kStackPerLevel = 17;

// Both tests are negated, so a NaN fails the first one and comes out as -1e18. A component of 0
// gives 1e18, and -0 gives -1e18.
float clampedInverse(float d) {
    const float r = 1.0f / d;
    if (!(r > -kMaxInverse)) return -kMaxInverse;
    if (!(r < kMaxInverse)) return kMaxInverse;
    return r;
}

// The slab test of a six-float box (min x, y, z, max x, y, z) over [tmin,
// tmax]; entry receives the clipped entry distance.
inline bool slab(const float* box, const Vector& o, const Vector& inv, int neg, float tmin, float tmax,
                 float& entry, float& exit) {
    float t0 = tmin, t1 = tmax;
    for (int a = 0; a < 3; ++a) {
        // The sign bit picks the plane the ray meets first on this axis, so the entry and exit
        // distances need no swap afterwards.
        const bool n = (neg >> a) & 1;
        const float nearB = n ? box[3 + a] : box[a];
        const float farB = n ? box[a] : box[3 + a];
        const float e0 = (nearB - o[a]) * inv[a];
        const float e1 = (farB - o[a]) * inv[a];
        t0 = e0 > t0 ? e0 : t0;
        t1 = e1 < t1 ? e1 : t1;
    }
    // Both distances are written on a miss too; the collecting branch of the volume box reads them
    // without looking at the return value.
    entry = t0;
    exit = t1;
    // The slack keeps a hit whose entry passes its exit by rounding alone, as with a very flat box
    // or a ray along an edge.
    return !(t0 > t1 * kExitSlack);
}

inline bool slab(const float* box, const QNDTreeRay& r, float& entry) {
    float exit;
    return slab(box, r.origin, r.invDirection, r.negMask, r.tmin, r.tmax, entry, exit);
}

void boxToFloats(const KUtils::Box& b, float out[6]) {
    for (int a = 0; a < 3; ++a) {
        out[a] = b.pmin[a];
        out[3 + a] = b.pmax[a];
    }
}

}  // namespace

QNDTreeGenerator::~QNDTreeGenerator() {}
int QNDTreeGenerator::shadeableFlags() const { return 0; }
QNDTreeHostContext::~QNDTreeHostContext() {}
QNDTreePrimitive::~QNDTreePrimitive() {}
// Bit 0 of this answer lets a hit end an any-hit traversal. A primitive without a generator
// answers 0, so its hit does not stop the search.
int QNDTreePrimitive::shadeableFlags() const { return generator ? generator->shadeableFlags() : 0; }

// Resets the whole ray, mode and collect included, so a caller must set those two after this call,
// and again each time it reuses the ray for another range.
void QNDTreeRay::set(const Vector& o, const Vector& d, float nearT, float farT) {
    origin = o;
    direction = d;
    negMask = 0;
    for (int a = 0; a < 3; ++a) {
        invDirection[a] = clampedInverse(d[a]);
        // The sign is taken from the clamped inverse, not from the component, so that mask and
        // inverse agree for -0 and NaN as well. Direction (1, -2, 0) gives inverses (1, -0.5,
        // 1e18) and mask 2.
        if (std::signbit(invDirection[a])) negMask |= 1 << a;
    }
    tmin = nearT;
    tmax = farT;
    hitDistance = kFarAway;
    hitPrimitive = nullptr;
    mode = 0;
    collect = nullptr;
}

VolumeShaderWrappingBox::VolumeShaderWrappingBox(VolumeShader* v, const KUtils::Box& box)
    : volume(v), worldBox(box), worldToGrid(volume_math::identity()) {}

void VolumeShaderWrappingBox::getBBox(KUtils::Box& out) const { out = worldBox; }

// Tests the ray against the volume's grid box in grid space. With a collect list attached it
// records the volume and answers 0 so that the traversal goes on; without one it reports a plain
// hit.
int VolumeShaderWrappingBox::intersect(QNDTreeRay& ray) {
    VolumeGridRay g = VolumeGridRay();
    g.origin = volume_math::applyPoint(worldToGrid, ray.origin);
    // The transformed direction is not normalised here, because the grid distances are compared
    // directly with the tmin and tmax of the world ray.
    g.direction = volume_math::applyVector(worldToGrid, ray.direction);
    for (int a = 0; a < 3; ++a) {
        g.invDirection[a] = clampedInverse(g.direction[a]);
        if (std::signbit(g.invDirection[a])) g.negMask |= 1 << a;
    }
    float box[6];
    boxToFloats(volume->gridBox, box);
    if (QNDTreeCollect* c = ray.collect) {
        // A full list answers 1 with nothing recorded. This is the sign by which processRecord
        // stops the traversal.
        if (c->count >= c->capacity) {
            ray.hitPrimitive = this;
            return 1;
        }
        // The bit marks a volume already listed, so that meeting it again adds no second entry. Id
        // 130 lies in word 2, bit 2. An id beyond the bit words is passed over.
        const uint64_t word = id >> 6;
        const uint64_t bit = uint64_t(1) << (id & 63);
        if (word >= uint64_t(c->bitWords) || (c->bits[word] & bit)) return 0;
        float entry, exit;
        // Clipped against the range of the collect record, not that of the ray. While marching,
        // the ray covers just one window, but the entry must carry the volume's interval over the
        // whole query.
        slab(box, g.origin, g.invDirection, g.negMask, c->tmin, c->tmax, entry, exit);
        // The same test as slab's own, plus a least length: an interval of 1e-6 or shorter is not
        // worth an entry.
        if (!(entry > exit * kExitSlack) && exit - entry > 1e-6f) {
            c->bits[word] |= bit;
            g.entry = entry;
            g.exit = exit;
            VolumeShaderBBoxIntersectEntry& e = c->list[c->count++];
            e.volume = volume;
            e.box = this;
            e.ray = g;
        }
        return 0;
    }
    float entry, exit;
    if (!slab(box, g.origin, g.invDirection, g.negMask, ray.tmin, ray.tmax, entry, exit)) return 0;
    ray.hitPrimitive = this;
    // An any-hit query needs no distance. Moving the range out to 1e17 and beyond makes nearer
    // boxes fail their slab test if the traversal goes on after this hit.
    if (ray.mode & QNDTreeRay::kAnyHit) {
        ray.hitDistance = kFarAway;
        ray.tmax = kFarAway;
        ray.tmin = 1e17f;
    }
    return 1;
}

QNDTreeKelto::QNDTreeKelto()
    : root(0),
      maxDepth(0),
      depthLimit(64),
      hostContext(nullptr),
      primitiveCount(0),
      records(nullptr),
      recordCount(0),
      buildMode(0),
      bitWords(0),
      threadCount(0),
      maxTranspLevels(0),
      maxStepCount(0),
      maxHits(0),
      hitCapacity(0),
      built(0),
      mortonCodes(nullptr) {
    // Inverted bounds stand for an empty box: the first box merged in by minimum and maximum
    // replaces them.
    for (int a = 0; a < 3; ++a) {
        bounds[a] = rootBounds[a] = 1e20f;
        bounds[3 + a] = rootBounds[3 + a] = -1e20f;
    }
}

QNDTreeKelto::~QNDTreeKelto() { releaseStorage(); }

// Wraps the volume in a box primitive and hands that to the tree, which deletes it in
// releaseStorage. False means nothing was added. The transform is sampled once, at time 0.
bool QNDTreeKelto::addVolumeInstance(VolumeShader* volume, const KUtils::Box& worldBox) {
    if (!volume) return false;
    for (int a = 0; a < 3; ++a) {
        if (!std::isfinite(worldBox.pmin[a]) || !std::isfinite(worldBox.pmax[a])) {
            CDLUtils::logPrintf("[ERROR] QNDTree: volume instance with a damaged world box left out\n");
            return false;
        }
    }
    lock.enter();
    KUtils::CriticalSectionGuard hold(lock);
    VolumeShaderWrappingBox* box = new (std::nothrow) VolumeShaderWrappingBox(volume, worldBox);
    if (!box) return false;
    volume->getWorldToGridAtTime(0.0f, box->worldToGrid);
    // Ownership of the box passes to the tree on success alone, hence the delete on failure.
    if (!addPrimitive(-1, box, generatorObject(), primitiveCount)) {
        delete box;
        return false;
    }
    // Steps of a camera ray across the grid diagonal; a step of 0 (or a
    // damaged one) counts as the most steps there can be.
    double n2 = 0.0;
    // A grid of 100 x 100 x 100 with a step of 0.5 has a diagonal of 173.2 and so counts 346
    // steps.
    for (int a = 0; a < 3; ++a) n2 += double(volume->gridSize[a]) * double(volume->gridSize[a]);
    const double step = double(volume->settings.renderStep);
    double steps = step > 0.0 ? std::trunc(std::sqrt(n2) / step) : double(INT_MAX);
    // The negated test also turns a NaN, from a damaged grid size, into 0.
    if (!(steps >= 0.0)) steps = 0.0;
    // Limited before the cast, since converting a double beyond the integer range is undefined.
    if (steps > double(INT_MAX)) steps = double(INT_MAX);
    // The largest count of all instances is kept; ensureBuilt divides the transparency levels by
    // it to get maxHits.
    maxStepCount = std::max(maxStepCount, int32_t(steps));
    return true;
}

// Traversal.

void QNDTreeKelto::processRecord(int thread, QNDTreeRecord& rec, QNDTreeRay& ray, int& result, bool& stop) {
    // Runs one record's primitive, preparing its generator first if it is not ready. When
    // keepPrepared answers 0, the record is flagged and later visits skip the check. The flag is
    // atomic because render threads share the records.
    QNDTreeGenerator* g = rec.generator;
    bool prepared = false;
    if (hostContext && g &&
        !(CDLUtils::atomicRef(rec.flags).load(std::memory_order_relaxed) & QNDTreeRecord::kNoPreparation)) {
        if (!hostContext->isGeneratorReady(g)) {
            hostContext->prepareGenerator(thread, g);
            prepared = true;
            if (hostContext->keepPrepared() == 0)
                CDLUtils::atomicRef(rec.flags).fetch_or(uint32_t(QNDTreeRecord::kNoPreparation),
                                                        std::memory_order_relaxed);
        }
    }
    const int answer = rec.primitive ? rec.primitive->intersect(ray) : 0;
    if (answer) {
        result = answer;
        // Shortens the ray to the hit, so boxes farther away fail the slab tests that follow.
        ray.tmax = ray.hitDistance;
    }
    // Comes before the return for a miss, so that a generator prepared here is released on both
    // paths.
    if (prepared) hostContext->releaseGenerator(thread, g, 0);
    if (!answer) return;
    if (ray.collect) {
        // A full list takes nothing more.
        if (ray.collect->count >= ray.collect->capacity) stop = true;
    } else if ((ray.mode & QNDTreeRay::kAnyHit) && ray.hitPrimitive && (ray.hitPrimitive->shadeableFlags() & 1)) {
        stop = true;
    }
}

// Walks the tree without recursion, nearer child first. A child word of 0 or 1 is empty, a larger
// even one is a node pointer, and an odd one is a leaf. Nodes must therefore lie at even
// addresses.
int QNDTreeKelto::traverse(int thread, QNDTreeRay& ray, QNDTreeStack* stack, QNDTreeGenerator*& held) {
    int result = 0;
    float entry;
    if (root > 1 && slab(rootBounds, ray, entry)) {
        QNDTreeStackEntry* entries = stack->entries;
        const int capacity = stack->capacity;
        int sp = 0;
        uint64_t word = root;
        bool stop = false;
        for (;;) {
            bool descend = false;
            if (word > 1 && !(word & 1)) {
                const QNDTreeNode* node = reinterpret_cast<const QNDTreeNode*>(word);
                float el, er;
                const bool hl = node->child[0] > 1 && slab(node->box[0], ray, el);
                const bool hr = node->child[1] > 1 && slab(node->box[1], ray, er);
                if (hl && hr) {
                    // The farther child waits; equal distances keep the left one.
                    const int later = el >= er ? 0 : 1;
                    if (sp < capacity) {
                        entries[sp].child = node->child[later];
                        // The entry distance is stored with the child so that it can be dropped
                        // unvisited if a closer hit turns up meanwhile.
                        entries[sp].entry = later == 0 ? el : er;
                        ++sp;
                    }
                    word = node->child[1 - later];
                    descend = true;
                } else if (hl || hr) {
                    word = node->child[hl ? 0 : 1];
                    descend = true;
                }
            } else if (word & 1) {
                // A leaf word holds the first record in bits 1 to 31 and the record count in the
                // upper half: 0x30000000B means 3 records from index 5.
                const uint32_t first = uint32_t(word >> 1) & 0x7fffffffu;
                const uint32_t n = uint32_t(word >> 32);
                // A single record goes on without a test of its own box. Several are tested one by
                // one against the ray as it then stands, so a hit in one can rule out the next.
                if (n == 1) {
                    processRecord(thread, records[first], ray, result, stop);
                } else {
                    for (uint32_t i = 0; i < n && !stop; ++i) {
                        QNDTreeRecord& rec = records[first + i];
                        float e;
                        if (slab(rec.box, ray, e)) processRecord(thread, rec, ray, result, stop);
                    }
                }
                if (stop) break;
            }
            if (descend) continue;
            bool found = false;
            while (sp > 0) {
                --sp;
                // Waiting children that begin at or beyond the hit are discarded. Collecting
                // leaves hitDistance at 1e18 and so discards none within that range.
                if (entries[sp].entry < ray.hitDistance) {
                    word = entries[sp].child;
                    found = true;
                    break;
                }
            }
            if (!found) break;
        }
    }
    // Holding: the previous traversal's generator is let go, a hit's
    // generator that asks for it is held.
    if (held && hostContext) hostContext->unholdGenerator(thread, held);
    held = nullptr;
    if (result && hostContext && ray.hitPrimitive) {
        QNDTreeGenerator* g = ray.hitPrimitive->generator;
        if (g && g->holdOnHit) {
            hostContext->holdGenerator(thread, g);
            held = g;
        }
    }
    return result;
}

// Returns the thread's own stack, grown when the tree has become deeper: a depth of 20 asks for
// 340 entries. Each thread must keep to its own index, since no lock is taken.
QNDTreeStack* QNDTreeKelto::threadStack(int thread) {
    if (thread < 0 || thread >= threadStacks.count) return nullptr;
    QNDTreeStack*& slot = threadStacks.data[thread];
    const int64_t wanted64 = int64_t(kStackPerLevel) * int64_t(std::max(maxDepth, 1));
    const int wanted = int(std::min<int64_t>(wanted64, INT_MAX / 32));
    if (slot && slot->capacity >= wanted) return slot;
    QNDTreeStackEntry* entries = nullptr;
    // The new array is allocated before the old one goes, so a shortage leaves the existing stack
    // intact.
    if (!CDLUtils::newArray(entries, size_t(wanted))) return nullptr;
    if (!slot && !CDLUtils::newObject(slot)) {
        delete[] entries;
        return nullptr;
    }
    delete[] slot->entries;
    slot->entries = entries;
    slot->capacity = wanted;
    return slot;
}

bool QNDTreeKelto::threadStorage(int thread, CDLUtils::CdlArray<VolumeShaderBBoxIntersectEntry>*& list,
                                 CDLUtils::CdlArray<uint64_t>*& bits) {
    if (thread < 0 || thread >= threadHits.count || thread >= threadBits.count) return false;
    list = &threadHits.data[thread];
    bits = &threadBits.data[thread];
    // A list of at least one entry, so that a tree without primitives still
    // answers with a list.
    const int entries = std::max(hitCapacity, 1);
    // Tested before the failure flag: a thread that already has enough storage needs no allocation
    // and goes on.
    if (list->count >= entries && bits->count >= bitWords) return true;
    if (failure) return false;
    const VolumeShaderBBoxIntersectEntry zero = VolumeShaderBBoxIntersectEntry();
    const uint64_t none = 0;
    // The bit words must start at zero, as a set bit means an already listed volume. After this,
    // each query clears what it has set.
    if (bitWords > INT_MAX || !list->setSize(entries, &zero, true) || !bits->setSize(int(bitWords), &none, true)) {
        failure = true;
        return false;
    }
    return true;
}

// Zeroes the words touched by list entries from up to to, which costs less than clearing the whole
// array when hits are few. The cast holds because intersect stores itself as the entry's box.
void QNDTreeKelto::clearBitWords(QNDTreeCollect& c, int from, int to) {
    for (int i = from; i < to; ++i) {
        const uint64_t id = static_cast<const QNDTreePrimitive*>(c.list[i].box)->id;
        c.bits[id >> 6] = 0;
    }
}

// Lists the volumes along the ray in one traversal. The list belongs to the thread and is
// overwritten by its next query. Null means failure, and count may then be unwritten; an empty
// result is a valid list with count 0.
VolumeShaderBBoxIntersectEntry* QNDTreeKelto::collectHits(int& count, const Vector& o, const Vector& d, float tmin,
                                                          float tmax, int thread) {
    if (failure || (!isBuilt() && !ensureBuilt())) return nullptr;
    CDLUtils::CdlArray<VolumeShaderBBoxIntersectEntry>* list;
    CDLUtils::CdlArray<uint64_t>* bits;
    if (!threadStorage(thread, list, bits) || thread >= threadStacks.count) return nullptr;
    count = 0;
    if (root <= 1) return list->data;
    QNDTreeStack* stack = threadStack(thread);
    if (!stack) {
        failure = true;
        return nullptr;
    }
    QNDTreeCollect c = {list->data, hitCapacity, 0, bits->data, bitWords, tmin, tmax};
    QNDTreeRay ray;
    ray.set(o, d, tmin, std::min(tmax, kFarAway));
    ray.collect = &c;
    QNDTreeGenerator* held = nullptr;
    traverse(thread, ray, stack, held);
    // Must come before the list is cut to maxHits, because the dropped entries have bits to clear
    // too.
    clearBitWords(c, 0, c.count);
    int n = c.count;
    // Sorting happens just when entries must be dropped, to keep the nearest. A shorter list stays
    // in traversal order, so callers can't rely on its order.
    if (n > maxHits) {
        qnd_sort::sort(c.list, n, [](const VolumeShaderBBoxIntersectEntry& a, const VolumeShaderBBoxIntersectEntry& b) {
            return a.ray.entry < b.ray.entry;
        });
        n = maxHits;
    }
    count = n;
    return list->data;
}

// Like collectHits, but walks the range in successive windows and stops once maxHits volumes are
// found, so far parts of a long ray need not be visited.
VolumeShaderBBoxIntersectEntry* QNDTreeKelto::marchHits(int& count, const Vector& o, const Vector& d, float tmin,
                                                        float tmax, int thread) {
    if (failure || (!isBuilt() && !ensureBuilt())) return nullptr;
    CDLUtils::CdlArray<VolumeShaderBBoxIntersectEntry>* list;
    CDLUtils::CdlArray<uint64_t>* bits;
    if (!threadStorage(thread, list, bits) || thread >= threadStacks.count) return nullptr;
    count = 0;
    if (root <= 1) return list->data;
    QNDTreeStack* stack = threadStack(thread);
    if (!stack) {
        failure = true;
        return nullptr;
    }
    QNDTreeCollect col = {list->data, hitCapacity, 0, bits->data, bitWords, tmin, tmax};
    QNDTreeRay ray;
    ray.set(o, d, tmin, std::min(tmax, kFarAway));
    float g0, g1;
    // Limits the march to the part of the ray inside the tree's bounds; a ray that misses them
    // gets an empty list.
    if (!slab(rootBounds, ray.origin, ray.invDirection, ray.negMask, ray.tmin, ray.tmax, g0, g1)) return list->data;
    QNDTreeGenerator* held = nullptr;
    int c = 0, p = 0;
    if (maxHits >= 1) {
        // Windows from 1/16 of the clipped length, growing while the list has
        // room and shrinking when it overflows; never shorter than kMinWindow.
        float h = std::max((g1 - g0) * 0.0625f, kMinWindow);
        // Begins slightly before the entry, so that rounding does not lose a volume lying on the
        // entry face.
        float s = g0 - 1e-6f;
        while (s < g1) {
            float e = s + h;
            float next;
            ray.set(o, d, s, e);
            // Set again for each window, because set has just cleared it. The count in col carries
            // on from the windows before.
            ray.collect = &col;
            traverse(thread, ray, stack, held);
            int k = col.count;
            // A list filled exactly to capacity counts as overflowed, since volumes may have been
            // left out.
            if (k < hitCapacity) {
                next = 2.01f * h;
            } else if (h <= kMinWindow || !(e > s)) {
                // Full at the shortest window: the hits of this window are
                // kept as found, and the nearest of them are reported.
                p = c;
                c = k;
                break;
            } else {
                // Aims at half the hits still wanted. With c = 0, maxHits = 100 and a capacity of
                // 3200, the factor is 0.5 / 3200 * 100, so the window shrinks to 1/64.
                next = std::max(kMinWindow, 0.5f / float(hitCapacity - c) * float(maxHits - c) * h);
                clearBitWords(col, c, k);
                col.count = c;
                k = c;
                // Ending the window where it began makes the next pass repeat from the same start
                // with the shorter length.
                e = s;
            }
            // p marks where the hits of the latest window begin; the final sort depends on it.
            p = c;
            c = k;
            if (c >= maxHits) break;
            h = next;
            s = e;
        }
    }
    clearBitWords(col, 0, c);
    if (c > maxHits) {
        // Earlier windows together held fewer than maxHits entries, so the cut falls in the last
        // window and sorting that part is enough. With maxHits = 8, p = 5 and c = 12, entries 5 to
        // 11 are sorted and the nearest three stay.
        qnd_sort::sort(col.list + p, c - p,
                       [](const VolumeShaderBBoxIntersectEntry& a, const VolumeShaderBBoxIntersectEntry& b) {
                           return a.ray.entry < b.ray.entry;
                       });
        c = maxHits;
    }
    count = c;
    return list->data;
}

// Answers whether anything is hit, with no list or bits involved. A negative thread index uses
// slot 0. Failure also gives 0 and can't be told from a miss.
int QNDTreeKelto::anyHit(const Vector& o, const Vector& d, float tmin, float tmax, int thread) {
    if (failure || (!isBuilt() && !ensureBuilt())) return 0;
    if (root <= 1) return 0;
    QNDTreeStack* stack = threadStack(std::max(thread, 0));
    if (!stack) return 0;
    QNDTreeRay ray;
    ray.set(o, d, tmin, std::min(tmax, kFarAway));
    ray.mode = QNDTreeRay::kAnyHit;
    QNDTreeGenerator* held = nullptr;
    return traverse(std::max(thread, 0), ray, stack, held);
}

// Building and releasing.

bool QNDTreeKelto::ensureBuilt() {
    if (isBuilt()) return true;
    lock.enter();
    KUtils::CriticalSectionGuard hold(lock);
    if (built.load(std::memory_order_relaxed)) return true;
    if (failure) return false;
    const int threads = std::max(threadCount, 0);
    bool ok = true;
    // Storage of an earlier build goes; each thread sizes its own again.
    threadBits.setSize(0);
    threadHits.setSize(0);
    ok = threadBits.setSize(threads, nullptr, true);
    // One word for each 64 primitives plus one, so that even an empty tree has a word: 64
    // primitives give 2.
    bitWords = int64_t(primitiveCount / 64 + 1);
    const uint64_t none = 0;
    if (ok && hitArraysPreallocated) {
        if (bitWords > INT_MAX) ok = false;
        for (int t = 0; ok && t < threads; ++t) ok = threadBits.data[t].setSize(int(bitWords), &none, true);
    }
    // A tiny grid or an empty tree gives no steps: at least one counts.
    int64_t hits = int64_t(maxTranspLevels) / int64_t(std::max(maxStepCount, 1));
    // Many steps per volume leave room for fewer volumes within the transparency levels. The
    // primitive count limits the result last, so a small tree can end below kMinHits, and an empty
    // one at 0.
    hits = std::min<int64_t>(std::max<int64_t>(hits, kMinHits), kMaxHits);
    if (uint64_t(hits) > primitiveCount) hits = int64_t(primitiveCount);
    maxHits = int32_t(hits);
    int64_t capacity = std::min<int64_t>(int64_t(maxHits) * 32, kMaxHitCapacity);
    // One place more than there are primitives: 10 primitives need at most 11 places, and as each
    // volume is listed once, such a list never counts as full.
    if (primitiveCount + 1 < uint64_t(capacity)) capacity = int64_t(primitiveCount + 1);
    hitCapacity = int32_t(capacity);
    ok = ok && threadHits.setSize(threads, nullptr, true);
    if (ok && hitArraysPreallocated) {
        const VolumeShaderBBoxIntersectEntry zero = VolumeShaderBBoxIntersectEntry();
        const int entries = std::max(hitCapacity, 1);
        for (int t = 0; ok && t < threads; ++t) ok = threadHits.data[t].setSize(entries, &zero, true);
    }
    ok = ok && build();
    if (!ok) {
        CDLUtils::logPrintf("[ERROR] QNDTree: out of memory building the instance tree\n");
        // freeAll leaves this flag set, so later queries return at once instead of building again.
        failure = true;
        freeAll();
        return false;
    }
    for (int i = 0; i < 6; ++i) rootBounds[i] = bounds[i];
    // Stored last with release order, so that a thread reading it with acquire order also sees the
    // finished nodes, bounds and limits.
    built.store(1, std::memory_order_release);
    return true;
}

// The tree owns its primitives, whether in the records or still in the pending blocks. None may be
// in both, or it would be deleted twice.
void QNDTreeKelto::releaseStorage() {
    for (int i = 0; i < recordCount; ++i) delete records[i].primitive;
    for (auto* b = pending.first; b; b = b->next)
        for (int i = 0; i < b->used; ++i) delete b->items[i].primitive;
    nodeBlocks.freeAll();
    pending.freeAll();
    generatorRecords.freeData();
    delete[] records;
    records = nullptr;
    recordCount = 0;
    primitiveCount = 0;
    delete[] mortonCodes;
    mortonCodes = nullptr;
    // A root of 0 reads as an empty tree to the queries; the nodes it pointed to are gone.
    root = 0;
    for (int t = 0; t < threadStacks.count; ++t) {
        if (QNDTreeStack* s = threadStacks.data[t]) {
            delete[] s->entries;
            delete s;
        }
    }
    threadStacks.freeData();
    threadBits.freeData();
    threadHits.freeData();
}

// Takes no lock and waits for no query, so no render thread may still be traversing or reading a
// returned list. With built at 0, the next query builds anew unless failure is set.
void QNDTreeKelto::freeAll() {
    releaseStorage();
    built.store(0, std::memory_order_release);
    inUse = false;
}
