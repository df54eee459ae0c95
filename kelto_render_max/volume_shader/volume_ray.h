// A ray's crossings of its volumes (segments), the per-ray context the
// marchers consume, the small inline pools they are taken from, and the
// interface of the renderer's instance tree over many volume instances.
//
// All distances are world distances from the ray's start along its unit
// direction; every segment's grid ray is parametrised by the same distance.
#pragma once

#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/volume_shader/volume_shader.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// A ray in one volume's grid space: origin, direction (the unit world
// direction in grid coordinates), clamped inverse direction, sign mask and
// the clipped distance range. Segments and hit records hold the same block.
struct VolumeGridRay {
    KUtils::Vector origin;
    float originPad;
    KUtils::Vector direction;
    float directionPad;
    KUtils::Vector invDirection;  // 1/d clamped to [-1e18, 1e18]
    float invDirectionPad;
    int32_t negMask;  // bit a: component a of invDirection is negative
    float entry;
    float exit;
    float tailPad;
};
static_assert(sizeof(VolumeGridRay) == 64, "grid ray block is 64 bytes");

// One ray's crossing of one volume.
struct alignas(16) VolumeSegment {
    enum : uint32_t {
        kEnded = 0x1,       // the last sample has been taken
        kLit = 0x2,         // shaded with colour and light
        kStochastic = 0x8,  // copied from the ray
    };

    uint32_t state;
    VolumeShader* volume;
    float gridSpeed;     // |d|: cells per world unit along the ray
    float invGridSpeed;  // 1 / gridSpeed
    // Cleared when the segment's first step fails.
    int32_t scratchIndex;
    int32_t scratchPad;
    int64_t scratchValue;
    float colour[4];   // colour of the current sample
    float opacity[4];  // opacity of the current step: r, g, b, b
    // Grid ray (same layout as VolumeGridRay, position in place of entry).
    KUtils::Vector origin;
    float originPad;
    KUtils::Vector direction;
    float directionPad;
    KUtils::Vector invDirection;
    float invDirectionPad;
    int32_t negMask;
    float position;  // distance of the current sample
    float exit;
    float tailPad;
    // Step scratch, cleared when the segment is made.
    float randomThreshold;         // probabilistic mode
    float remaining[4];            // probabilistic mode's transmittance
    KUtils::Vector samplePosition;  // grid position of the sample
    float sampleStep;
    float fireMark;
    float invOpacity;
    float sampleTime;
    VolumeSegment* next;
    float axisSpeed;  // |(d/|d|) * axisStepScale|
    // The particle shader's step state, set by its first step.
    KUtils::Vector velocity;  // with state bit 0x4
    float runningWeight;      // path weight of a sphere walk
    int32_t lastHit;          // the last sphere hit
    int32_t insideSphere;
    int32_t previousPartner;
    float slabFactor;
    float drawnTime;

    // Fills a segment outside a VolumeRay: state 0, volume, grid ray (entry
    // as position), speeds; the step scratch is cleared when asked.
    static void init(VolumeSegment& segment, const VolumeGridRay& ray, VolumeShader* volume, bool clearScratch);
    void setGridRay(const VolumeGridRay& ray);
    void getGridRay(VolumeGridRay& ray) const;
    void clearStepScratch();
};
static_assert(offsetof(VolumeSegment, position) - offsetof(VolumeSegment, origin) ==
                  offsetof(VolumeGridRay, entry) - offsetof(VolumeGridRay, origin),
              "segment grid ray matches the block");
static_assert(offsetof(VolumeSegment, tailPad) - offsetof(VolumeSegment, origin) ==
                  offsetof(VolumeGridRay, tailPad) - offsetof(VolumeGridRay, origin),
              "segment grid ray matches the block");

// One instance the instance tree found on a ray: the volume, its box record
// and its grid ray clipped to its grid box (entry and exit are world
// distances from the ray's start).
struct VolumeHitRecord {
    VolumeShader* volume;
    const void* box;
    VolumeGridRay ray;
};

// The renderer's bounding-volume tree over many volume instances. Both
// queries return the calling thread's hit array (reused by every query of
// that thread), each instance at most once, capped at the tree's maximum hit
// count, and set count; the segment builder orders the segments itself. They
// return null and set failure when the tree or the thread's arrays cannot be
// allocated. The flags are read by every render thread while one may set
// them.
class QNDTree {
public:
    virtual ~QNDTree() {}
    // Up to 1024 volumes: every instance the ray start + t * direction
    // (unit direction) crosses inside [tmin, tmax].
    virtual VolumeHitRecord* collectHits(int& count, const KUtils::Vector& start, const KUtils::Vector& direction,
                                         float tmin, float tmax, int threadIndex) = 0;
    // More instances: the same, found by growing windows along the ray.
    virtual VolumeHitRecord* marchHits(int& count, const KUtils::Vector& start, const KUtils::Vector& direction,
                                       float tmin, float tmax, int threadIndex) = 0;

    std::atomic<bool> inUse{false};
    std::atomic<bool> hitArraysPreallocated{false};
    std::atomic<bool> failure{false};
};

// The per-ray context: the ray's segments over its volumes.
class VolumeRay {
public:
    // A pool of elements, 16 inline, growing in heap blocks of 16 (or one
    // oversized array per block for larger requests). Elements are aligned
    // to Align bytes; everything is freed by clear().
    template<class T, size_t Align>
    class InlinePool {
    public:
        static const uint32_t kInline = 16;

        InlinePool() : usedInline(0), usedInBlock(kInline), blocks(nullptr) {}
        ~InlinePool() { clear(); }
        InlinePool(const InlinePool&) = delete;
        InlinePool& operator=(const InlinePool&) = delete;

        // n consecutive initialised elements, or null when memory is short
        // (or n is 0).
        T* alloc(uint32_t n);
        // Frees every heap block; the inline elements are free again.
        void clear();

        uint32_t usedInline;
        uint32_t usedInBlock;
        struct Block;
        Block* blocks;  // newest first
        alignas(Align) T items[kInline];

        struct Block {
            Block* next;
            T* big;
            size_t bigCount;
            alignas(Align) T items[kInline];
        };

    private:
        static void* allocRaw(size_t bytes);
        static void freeRaw(void* p);
        static void initElement(T& e);
    };

    typedef InlinePool<VolumeSegment, 16> SegmentPool;
    typedef InlinePool<VolumeSegment*, 8> PointerPool;

    VolumeRay(bool colourRay, bool stochastic, VolumeShader::Illuminator* illuminator, QNDTree* tree,
              SegmentPool* pool);

    // Builds the segments of start..end at normalised motion-blur time.
    // True: nothing to march (degenerate ray or no segment).
    bool BuildSegments(VolumeShader** volumes, int count, const KUtils::Vector& start, const KUtils::Vector& end,
                       float time);
    // The current volume and grid ray as a new segment in the list; null
    // when the pool has no memory.
    VolumeSegment* addSegment();

    // Colour marcher; alpha is the opacity in front on entry.
    KUtils::Color& Shade(KUtils::Color& out, KUtils::Color& alpha, VolumeShader::Illuminator* il, float time);
    // Stochastic colour marcher with samples >= 1.
    KUtils::Color& ShadeStochastic(KUtils::Color& out, KUtils::Color& alpha, VolumeShader::Illuminator* il,
                                   float time, int samples);
    // Shadow marcher.
    int Shade(KUtils::Color& alpha, VolumeShader::Illuminator* il, float time, int ownShadow);

    // Members, in order.
    bool colourRay;
    bool stochastic;
    VolumeShader::Illuminator* illuminator;
    VolumeShader* currentVolume;
    VolumeGridRay gridRay;
    int32_t rayDepth;
    SegmentPool* segmentPool;
    int32_t segmentCount;
    VolumeSegment* firstSegment;
    float farthestExit;
    bool ownVolume;
    QNDTree* instanceTree;
    // Volumes the instance tree's hits leave out (ascending addresses).
    const VolumeShader* const* excluded = nullptr;
    int32_t excludedCount = 0;

private:
    // Clips the current grid ray against the current volume's box; false
    // when the volume is missed.
    bool clipToGridBox(const KUtils::Vector& start, const KUtils::Vector& u, float length, float time);
    // Splits the current crossing by the volume's cutter mesh.
    void cutSegments(const KUtils::Vector& start, const KUtils::Vector& u, float time);
};

// Shades one ray through a list of volumes. colour: the colour behind on
// entry, the composited colour on return; null asks for a shadow ray. alpha
// receives the volumes' opacity. Returns the segment count for colour rays,
// 1 for shadow rays with segments, 0 when there was nothing to march.
// excluded (ascending addresses) are left out of the instance tree's hits as
// they are left out of volumes.
int shadeVolumeList(QNDTree* tree, const KUtils::Vector& start, const KUtils::Vector& end, KUtils::Color* colour,
                    KUtils::Color* alpha, VolumeShader::Illuminator* illuminator, float time, VolumeShader** volumes,
                    int count, int ownShadow, float power, int samples, const VolumeShader* const* excluded = nullptr,
                    int excludedCount = 0);

// Expresses a world offset in the ray footprint at the segment's position.
void projectOntoRayDifferentials(float out[2], const VolumeSegment& segment, VolumeShader::Illuminator* illuminator,
                                 const KUtils::Vector& offset);

// Pool bodies.

inline void initPoolElement(VolumeSegment& s) {
    s.state = 0;
    s.volume = nullptr;
}
inline void initPoolElement(VolumeSegment*& p) { p = nullptr; }

template<class T, size_t Align>
void VolumeRay::InlinePool<T, Align>::initElement(T& e) {
    initPoolElement(e);
}

template<class T, size_t Align>
void* VolumeRay::InlinePool<T, Align>::allocRaw(size_t bytes) {
    // Raw pointer kept just before the aligned address.
    char* raw = nullptr;
    if (!CDLUtils::newArray(raw, bytes + Align + sizeof(void*))) return nullptr;
    uintptr_t p = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
    p = (p + Align - 1) & ~uintptr_t(Align - 1);
    reinterpret_cast<char**>(p)[-1] = raw;
    return reinterpret_cast<void*>(p);
}

template<class T, size_t Align>
void VolumeRay::InlinePool<T, Align>::freeRaw(void* p) {
    if (!p) return;
    char* raw = reinterpret_cast<char**>(p)[-1];
    delete[] raw;
}

template<class T, size_t Align>
T* VolumeRay::InlinePool<T, Align>::alloc(uint32_t n) {
    if (n == 0) return nullptr;
    if (usedInline < kInline && n <= kInline - usedInline) {
        T* r = items + usedInline;
        for (uint32_t i = 0; i < n; ++i) initElement(r[i]);
        usedInline += n;
        return r;
    }
    if (blocks && usedInBlock < kInline && n <= kInline - usedInBlock) {
        T* r = blocks->items + usedInBlock;
        usedInBlock += n;
        return r;
    }
    const bool oversized = n > kInline;
    if (!oversized || !blocks || blocks->big) {
        void* mem = allocRaw(sizeof(Block));
        if (!mem) return nullptr;
        Block* b = static_cast<Block*>(mem);
        b->next = blocks;
        b->big = nullptr;
        b->bigCount = 0;
        for (uint32_t i = 0; i < kInline; ++i) initElement(b->items[i]);
        blocks = b;
        usedInBlock = 0;
    }
    if (!oversized) {
        usedInBlock = n;
        return blocks->items;
    }
    void* mem = allocRaw(sizeof(T) * size_t(n));
    if (!mem) return nullptr;
    T* big = static_cast<T*>(mem);
    for (uint32_t i = 0; i < n; ++i) initElement(big[i]);
    blocks->big = big;
    blocks->bigCount = n;
    return big;
}

template<class T, size_t Align>
void VolumeRay::InlinePool<T, Align>::clear() {
    while (blocks) {
        Block* b = blocks;
        blocks = b->next;
        freeRaw(b->big);
        freeRaw(b);
    }
    usedInline = 0;
    usedInBlock = kInline;
}
