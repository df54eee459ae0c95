// The instance tree over many volume instances: a bounding-volume hierarchy
// over the world boxes of the wrapping boxes that the render object adds, one
// per volume instance. Rays ask it for the instances they cross, already
// taken into each instance's grid space (collectHits, or the windowed
// marchHits for very many volumes), or only whether anything is crossed
// (anyHit). The tree builds itself on the first query after additions, under
// its lock; queries of all render threads then run without locks on
// per-thread hit lists, id bit arrays and traversal stacks.
//
// The tree object belongs to the atmospheric effect of the main plug-in: the
// owner derives from QNDTreeKelto, sets the configuration fields, provides the
// per-thread stack slots, the add-primitive operation, the generator object
// and the host context that prepares generators.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/cdl_string.h"
#include "kelto_render_max/utils/critical_section.h"
#include "kelto_render_max/volume_shader/volume_ray.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// One crossed instance as the segment builder takes it.
typedef VolumeHitRecord VolumeShaderBBoxIntersectEntry;

class QNDTreePrimitive;
struct QNDTreeRay;

// The renderer-side object that made a primitive. The tree only asks it
// whether a hit keeps it held and for its shadeable's last answer.
class QNDTreeGenerator {
public:
    virtual ~QNDTreeGenerator();
    // The last operation of the shadeable of its primitives: bit 0 ends an
    // any-hit query at the first hit. Base 0.
    virtual int shadeableFlags() const;

    // A primitive hit by a query keeps its generator held until the next
    // traversal of the same query (set by the renderer before rendering).
    bool holdOnHit = false;
};

// The renderer-side context that prepares generators on demand. Called from
// every render thread with its thread index.
class QNDTreeHostContext {
public:
    virtual ~QNDTreeHostContext();
    // Non-zero when the generator needs no preparation.
    virtual int isGeneratorReady(QNDTreeGenerator* generator) = 0;
    virtual void prepareGenerator(int thread, QNDTreeGenerator* generator) = 0;
    // 0 when a prepared generator stays prepared.
    virtual int keepPrepared() = 0;
    virtual void releaseGenerator(int thread, QNDTreeGenerator* generator, int flags) = 0;
    virtual void holdGenerator(int thread, QNDTreeGenerator* generator) = 0;
    virtual void unholdGenerator(int thread, QNDTreeGenerator* generator) = 0;
};

// A primitive of the tree. The add operation gives it its generator and id.
class QNDTreePrimitive {
public:
    virtual ~QNDTreePrimitive();
    // Tests the query ray (see QNDTreeRay); non-zero answers a hit.
    virtual int intersect(QNDTreeRay& ray) = 0;
    virtual void getBBox(KUtils::Box& out) const = 0;
    // The shadeable's last answer (its generator's; 0 without one).
    int shadeableFlags() const;

    QNDTreeGenerator* generator = nullptr;
    uint64_t id = 0;
};

// What a collecting query gathers into: the thread's hit list and id bits.
struct QNDTreeCollect {
    VolumeShaderBBoxIntersectEntry* list;
    int32_t capacity;
    int32_t count;
    uint64_t* bits;
    int64_t bitWords;
    float tmin;  // the interval each crossing is clipped to
    float tmax;
};

// The query ray record of a traversal.
struct QNDTreeRay {
    enum : uint32_t { kAnyHit = 0x1 };

    KUtils::Vector origin;
    KUtils::Vector direction;
    KUtils::Vector invDirection;  // 1/d clamped to [-1e18, 1e18]
    int32_t negMask;               // bit k: invDirection[k] is negative
    float tmin;
    float tmax;
    float hitDistance;
    QNDTreePrimitive* hitPrimitive;
    uint32_t mode;
    QNDTreeCollect* collect;  // null outside collect mode

    // Origin, direction, clamped inverse and sign mask; interval [tmin,
    // tmax], hit distance 1e18, no hit, mode 0, no collect state.
    void set(const KUtils::Vector& o, const KUtils::Vector& d, float nearT, float farT);
};

// The primitive of one volume instance: the volume, its world box and its
// world-to-grid transform at motion-blur time 0.
class VolumeShaderWrappingBox : public QNDTreePrimitive {
public:
    VolumeShaderWrappingBox(VolumeShader* volume, const KUtils::Box& worldBox);
    int intersect(QNDTreeRay& ray) override;
    void getBBox(KUtils::Box& out) const override;

    VolumeShader* volume;
    KUtils::Box worldBox;
    KUtils::Transform worldToGrid;
};

// One added primitive.
struct QNDTreeRecord {
    enum : uint32_t { kNoPreparation = 0x2 };  // never prepared again

    uint32_t flags;  // read and set atomically while rendering
    QNDTreePrimitive* primitive;
    QNDTreeGenerator* generator;
    float box[6];  // minimum x, y, z, maximum x, y, z
};

// A child word: even, a pointer to a node; odd, a leaf: bits 1-31 the first
// record, bits 32-63 the record count. A node fills one cache line.
struct alignas(64) QNDTreeNode {
    uint64_t child[2];
    float box[2][6];
};
static_assert(sizeof(QNDTreeNode) == 64, "a node is one cache line");

inline uint64_t qndLeafWord(uint32_t first, uint32_t count) {
    return (uint64_t(count) << 32) | (uint64_t(first) << 1) | 1u;
}

// A chain of blocks of PerBlock items each; items are handed out in order
// and only freed all together.
template<class T, int PerBlock, size_t Align>
class QNDBlockList {
public:
    struct Block {
        Block* next;
        Block* prev;
        int32_t used;
        T* items;  // at the first Align boundary behind the header
    };

    QNDBlockList() = default;
    ~QNDBlockList() { freeAll(); }
    QNDBlockList(const QNDBlockList&) = delete;
    QNDBlockList& operator=(const QNDBlockList&) = delete;

    // The next item, zero-filled; null when no block can be had.
    T* take();
    // Frees every block; counters 0.
    void freeAll();

    Block* first = nullptr;
    Block* current = nullptr;
    size_t count = 0;  // items handed out
    size_t bytes = 0;  // bytes reserved
};

// A thread's traversal stack.
struct QNDTreeStackEntry {
    uint64_t child;
    float entry;
    float pad;
};
static_assert(sizeof(QNDTreeStackEntry) == 16, "stack entries are 16 bytes");

struct QNDTreeStack {
    int32_t capacity;
    QNDTreeStackEntry* entries;
};

class QNDTreeKelto : public QNDTree {
public:
    static constexpr int kNodesPerBlock = 16384;
    static constexpr int kRecordsPerBlock = 1024;
    static constexpr int kMinHits = 128;
    static constexpr int kMaxHits = 8192;
    static constexpr int kMaxHitCapacity = 16384;
    static constexpr int kBins = 64;

    QNDTreeKelto();
    // Deletes every primitive and frees all storage (the stack slots too).
    ~QNDTreeKelto() override;
    QNDTreeKelto(const QNDTreeKelto&) = delete;
    QNDTreeKelto& operator=(const QNDTreeKelto&) = delete;

    // The owner's add operation: records (flags 0, primitive, generator, the
    // primitive's box) in pending, gives the primitive its generator and id,
    // increases primitiveCount and keeps bounds enclosing the box. False when
    // the record cannot be stored (the primitive is then not the tree's).
    virtual bool addPrimitive(int index, QNDTreePrimitive* primitive, QNDTreeGenerator* generator,
                              uint64_t id) = 0;
    // The owner's generator of the wrapping boxes.
    virtual QNDTreeGenerator* generatorObject() = 0;

    // Under the lock: a wrapping box for the volume with its world box, and
    // the volume's marching steps across its grid diagonal raise
    // maxStepCount. False when memory is short or the volume is null.
    bool addVolumeInstance(VolumeShader* volume, const KUtils::Box& worldBox);

    VolumeShaderBBoxIntersectEntry* collectHits(int& count, const KUtils::Vector& origin,
                                                const KUtils::Vector& direction, float tmin, float tmax,
                                                int thread) override;
    VolumeShaderBBoxIntersectEntry* marchHits(int& count, const KUtils::Vector& origin,
                                              const KUtils::Vector& direction, float tmin, float tmax,
                                              int thread) override;
    // Non-zero when an instance's grid box is crossed within [tmin, tmax].
    int anyHit(const KUtils::Vector& origin, const KUtils::Vector& direction, float tmin, float tmax, int thread);

    // Builds the tree when it is not built; true when it is built afterwards.
    bool ensureBuilt();
    // Discards records, primitives, nodes and per-thread storage; clears
    // built and enabled (failure keeps its value).
    void freeAll();

    bool isBuilt() const { return built.load(std::memory_order_acquire) != 0; }

    // Fields, by role (inUse: enabled, hitArraysPreallocated: allocate
    // every thread's storage at build time, failure: an allocation failed).
    float bounds[6];  // owner: encloses every added box
    uint64_t root;     // 0 or 1: nothing built
    CDLUtils::CdlArray<QNDTreeStack*> threadStacks;  // owner: one empty slot per thread
    int32_t maxDepth;
    int32_t depthLimit;  // owner: ranges this deep become leaves (below 1: no limit)
    QNDTreeHostContext* hostContext;  // owner
    uint64_t primitiveCount;
    QNDBlockList<QNDTreeNode, kNodesPerBlock, 64> nodeBlocks;
    QNDBlockList<QNDTreeRecord, kRecordsPerBlock, 16> pending;
    QNDTreeRecord* records;
    int32_t recordCount;
    CDLUtils::CdlArray<QNDTreeRecord*> generatorRecords;  // sorted by generator
    int32_t buildMode;  // owner: 0, 1 binned; 2 Morton; 3 spatial median
    CDLUtils::CdlString dumpPath;  // owner: empty, no dump
    KUtils::CriticalSection lock;
    CDLUtils::CdlArray<CDLUtils::CdlArray<uint64_t>> threadBits;
    int64_t bitWords;
    int32_t threadCount;      // owner
    int32_t maxTranspLevels;  // the renderer's maximum transparency levels
    int32_t maxStepCount;
    int32_t maxHits;
    CDLUtils::CdlArray<CDLUtils::CdlArray<VolumeShaderBBoxIntersectEntry>> threadHits;
    int32_t hitCapacity;
    std::atomic<uint8_t> built;
    float rootBounds[6];
    uint64_t* mortonCodes;  // beside the records during a Morton build

    // A full window that can no longer shrink: retries of marchHits stop at
    // this window length.
    static constexpr float kMinWindow = 1e-6f;

protected:
    // The build proper; false when memory ran out.
    bool build();

private:
    struct Traversal;

    // Frees everything; primitives deleted.
    void releaseStorage();
    // Thread t's hit list and bit array, sized on first use; null after
    // setting failure, or for a thread index out of range.
    bool threadStorage(int thread, CDLUtils::CdlArray<VolumeShaderBBoxIntersectEntry>*& list,
                       CDLUtils::CdlArray<uint64_t>*& bits);
    // Thread t's traversal stack, deep enough for the tree; null when memory
    // is short or the index is out of range.
    QNDTreeStack* threadStack(int thread);
    // Walks the tree for one traversal; the last non-zero answer.
    int traverse(int thread, QNDTreeRay& ray, QNDTreeStack* stack, QNDTreeGenerator*& held);
    void processRecord(int thread, QNDTreeRecord& record, QNDTreeRay& ray, int& result, bool& stop);
    // Clears the id-bit words of the entries [from, to) of a collect state.
    static void clearBitWords(QNDTreeCollect& c, int from, int to);

    bool buildBinned(bool spatialMedian);
    bool buildMorton();
    bool sortGeneratorRecords();
    void writeDump();
};

// Block list bodies.

template<class T, int PerBlock, size_t Align>
T* QNDBlockList<T, PerBlock, Align>::take() {
    if (!current || current->used >= PerBlock) {
        const size_t size = sizeof(Block) + Align + sizeof(T) * size_t(PerBlock);
        char* raw = nullptr;
        if (!CDLUtils::newArray(raw, size)) return nullptr;
        Block* b = reinterpret_cast<Block*>(raw);
        uintptr_t p = reinterpret_cast<uintptr_t>(raw) + sizeof(Block);
        p = (p + Align - 1) & ~uintptr_t(Align - 1);
        b->next = nullptr;
        b->prev = current;
        b->used = 0;
        b->items = reinterpret_cast<T*>(p);
        if (current)
            current->next = b;
        else
            first = b;
        current = b;
        bytes += size;
    }
    T* item = current->items + current->used++;
    std::memset(static_cast<void*>(item), 0, sizeof(T));
    ++count;
    return item;
}

template<class T, int PerBlock, size_t Align>
void QNDBlockList<T, PerBlock, Align>::freeAll() {
    Block* b = first;
    while (b) {
        Block* next = b->next;
        delete[] reinterpret_cast<char*>(b);
        b = next;
    }
    first = current = nullptr;
    count = 0;
    bytes = 0;
}
