// The record of one grid channel's storage (GridChannelData) and of a
// reference to it (GridChannelProxy), shared with the import libraries, which
// fill frame slots through the inline helpers at the end. Every block comes
// from the renderer's allocator (vmalloc/vfree), shared by all sides.
// Layouts are those of a 64-bit little-endian build with natural alignment;
// cache_records_test.cpp pins every offset, the sizes are asserted below.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "platform/kelto/kelto_alloc.h"
#include "platform/kelto/kutils_math.h"

#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>

// The value range kept beside a channel: unknown while min > max.
template<class T>
struct GridValueTraits;

template<>
struct GridValueTraits<float> {
    static float unknownMin() { return FLT_MAX; }
    static float unknownMax() { return -FLT_MAX; }
    static bool known(float mn, float mx) { return mn <= mx; }
};

template<>
struct GridValueTraits<KUtils::Color> {
    static KUtils::Color unknownMin() { return KUtils::Color(FLT_MAX, FLT_MAX, FLT_MAX); }
    static KUtils::Color unknownMax() { return KUtils::Color(-FLT_MAX, -FLT_MAX, -FLT_MAX); }
    static bool known(const KUtils::Color& mn, const KUtils::Color& mx) {
        return mn.r <= mx.r && mn.g <= mx.g && mn.b <= mx.b;
    }
};

// The shared storage of one channel: dense values (one per cell, x fastest,
// cell x + nx*(y + ny*z)) or a sparse grid held by the OpenVDB import library.
// refs counts the proxies that point here and changes atomically. The object
// and the dense block come from vmalloc; the last proxy frees both with vfree.
template<class T>
struct GridChannelData {
    int32_t sparse;
    int32_t refs;
    CDLUtils::CdlArray<T, long long> values;
    void* sparseGrid;
    int32_t sparseAccessor;
    int32_t size[3];
    T min;
    T max;

    GridChannelData()
        : sparse(0),
          refs(0),
          sparseGrid(nullptr),
          sparseAccessor(0),
          size{0, 0, 0},
          min(GridValueTraits<T>::unknownMin()),
          max(GridValueTraits<T>::unknownMax()) {}
    // The storage's owner clears it before destroying it (release does).
    ~GridChannelData() = default;
    GridChannelData(const GridChannelData&) = delete;
    GridChannelData& operator=(const GridChannelData&) = delete;

    // Frees the values (dense) or deletes the sparse grid through the import
    // library; the range becomes unknown. sparse, refs and size stay.
    void clear();
    bool rangeKnown() const { return GridValueTraits<T>::known(min, max); }
};

// A reference to one channel: the shared storage, whether the channel is
// present, and the value range known to this reference. Copying shares the
// storage; the last reference frees it. The members defined apart from this
// header exist for float and KUtils::Color (grid_channel.cpp).
template<class T>
struct GridChannelProxy {
    GridChannelData<T>* data;
    bool valid;
    T min;
    T max;

    GridChannelProxy()
        : data(nullptr),
          valid(false),
          min(GridValueTraits<T>::unknownMin()),
          max(GridValueTraits<T>::unknownMax()) {}
    GridChannelProxy(const GridChannelProxy& other);
    ~GridChannelProxy() { release(); }
    // Shares other's storage, validity and range; nothing at all changes
    // when both already share one storage (or both have none).
    GridChannelProxy& operator=(const GridChannelProxy& other);

    // Drops the reference (freeing the storage when it was the last), and
    // leaves the proxy empty with an unknown range.
    void release();
    // Releases, then gives the proxy new empty dense storage that it holds
    // alone (refs 1, size 0, no values). False, proxy empty, when memory is
    // short.
    bool newGrid();
    // Releases, then makes dense storage of size cells held alone, values
    // not initialised (a large block on large pages where the system allows,
    // vallocAdviseLargePages), and marks the channel valid. False when a
    // dimension is negative or too large (proxy empty), when the storage
    // object cannot be had (proxy empty), or when the values cannot be had
    // (the proxy keeps the storage without values and is not valid).
    bool allocate(const int32_t size[3]);

    bool rangeKnown() const { return GridValueTraits<T>::known(min, max); }
    void setRangeUnknown() {
        min = GridValueTraits<T>::unknownMin();
        max = GridValueTraits<T>::unknownMax();
    }
    // The dense values, null without dense storage.
    T* denseValues() const { return data && !data->sparse ? data->values.data : nullptr; }

    // A parallel job that applies a functor to every voxel of one channel
    // (defined for float in grid_smoothing.h).
    template<class F>
    class ParallelIter;
};

// Storage objects and dense blocks for code built apart from this library
// (the import libraries). They use only the shared allocator, so the blocks
// they make are freed correctly by this library. A slot that already holds
// storage is left alone (these answer null / false).

inline GridChannelData<float>* cdlNewGridChannelData() {
    void* p = vmalloc(sizeof(GridChannelData<float>));
    return p ? new (p) GridChannelData<float>() : nullptr;
}

// Cells of size, or -1 when a dimension is negative or the count or its
// bytes cannot be represented.
inline long long cdlGridCellCount(const int32_t size[3], size_t valueBytes) {
    if (!size || size[0] < 0 || size[1] < 0 || size[2] < 0) return -1;
    unsigned long long n = 1;
    for (int i = 0; i < 3; ++i) {
        unsigned long long d = static_cast<unsigned long long>(size[i]);
        if (d != 0 && n > static_cast<unsigned long long>(LLONG_MAX) / d) return -1;
        n *= d;
    }
    if (valueBytes != 0 && n > static_cast<unsigned long long>(SIZE_MAX) / valueBytes) return -1;
    return static_cast<long long>(n);
}

// Attaches values, a block of vmalloc for size cells, to an empty slot and
// marks it valid; the slot owns the block from then on. False
// (the block left to the caller) when the slot holds storage, the size is
// empty or bad, or memory is short.
inline bool cdlAttachDenseBlock(GridChannelProxy<float>* slot, const int32_t size[3], float* values) {
    if (!slot || slot->data || !values) return false;
    long long n = cdlGridCellCount(size, sizeof(float));
    if (n <= 0) return false;
    GridChannelData<float>* d = cdlNewGridChannelData();
    if (!d) return false;
    d->values.data = values;
    d->values.count = n;
    d->values.capacity = n;
    d->refs = 1;
    for (int i = 0; i < 3; ++i) d->size[i] = size[i];
    slot->data = d;
    slot->valid = true;
    slot->setRangeUnknown();
    return true;
}

// Attaches dense storage of size cells to an empty slot and marks it valid;
// returns the slot's value block (uninitialised), or null when the slot holds
// storage, the size is empty or bad, or memory is short (slot unchanged).
inline float* cdlAttachDenseChannel(GridChannelProxy<float>* slot, const int32_t size[3]) {
    if (!slot || slot->data) return nullptr;
    long long n = cdlGridCellCount(size, sizeof(float));
    if (n <= 0) return nullptr;
    float* values = static_cast<float*>(vmalloc(size_t(n) * sizeof(float)));
    if (!values) return nullptr;
    vallocAdviseLargePages(values, size_t(n) * sizeof(float));
    if (!cdlAttachDenseBlock(slot, size, values)) {
        vfree(values);
        return nullptr;
    }
    return values;
}

// Attaches a sparse grid of the import library (grid, accessor) to an empty
// slot with its range (min > max: unknown) and marks it valid. False when the
// slot holds storage, grid is null, the size is bad or memory is short.
inline bool cdlAttachSparseChannel(GridChannelProxy<float>* slot, void* grid, int32_t accessor,
                                   const int32_t size[3], float min, float max) {
    if (!slot || slot->data || !grid || cdlGridCellCount(size, sizeof(float)) < 0) return false;
    GridChannelData<float>* d = cdlNewGridChannelData();
    if (!d) return false;
    d->sparse = 1;
    d->refs = 1;
    d->sparseGrid = grid;
    d->sparseAccessor = accessor;
    for (int i = 0; i < 3; ++i) d->size[i] = size[i];
    d->min = min;
    d->max = max;
    slot->data = d;
    slot->valid = true;
    slot->min = min;
    slot->max = max;
    return true;
}

static_assert(sizeof(CDLUtils::CdlArray<float, long long>) == 40, "CdlArray with 64-bit index is 40 bytes");
static_assert(sizeof(CDLUtils::CdlArray<int32_t, int32_t>) == 32, "CdlArray with 32-bit index is 32 bytes");
static_assert(sizeof(GridChannelData<float>) == 80, "GridChannelData<float> is 80 bytes");
static_assert(sizeof(GridChannelData<KUtils::Color>) == 96, "GridChannelData<Color> is 96 bytes");
static_assert(sizeof(GridChannelProxy<float>) == 24, "GridChannelProxy<float> is 24 bytes");
static_assert(sizeof(GridChannelProxy<KUtils::Color>) == 40, "GridChannelProxy<Color> is 40 bytes");
