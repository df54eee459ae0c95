/*
 * Manages the life of grid channel storage and gives cell access that hides whether values are
 * dense or sparse. Proxies share a storage object through an atomic count; the release that brings
 * it to zero clears the contents, runs the destructor and returns the memory. Sparse grids are
 * reached through a global table of function pointers, which must be bound before sparse cells are
 * used and is still needed when such storage is cleared.
 */
#include "kelto_render_max/cache/grid_channel.h"

#include "platform/win/win32_threads.h"

namespace {

SparseGridEntries g_sparseEntries;

// Frees a storage object whose last reference went away.
template<class T>
void destroyStorage(GridChannelData<T>* data) {
    // clear() empties values first, so the array's destructor finds no block to free again. The
    // destructor is called by hand because the object was built with placement new in vmalloc
    // memory.
    data->clear();
    data->~GridChannelData<T>();
    vfree(data);
}

template<class T>
GridChannelData<T>* newStorage() {
    void* p = vmalloc(sizeof(GridChannelData<T>));
    return p ? new (p) GridChannelData<T>() : nullptr;
}

LONG volatile* refsOf(int32_t* refs) { return reinterpret_cast<LONG volatile*>(refs); }

}  // namespace

void setSparseGridEntries(const SparseGridEntries* entries) {
    g_sparseEntries = entries ? *entries : SparseGridEntries();
}

const SparseGridEntries& sparseGridEntries() { return g_sparseEntries; }

template<class T>
void GridChannelData<T>::clear() {
    if (sparse) {
        if (sparseGrid && g_sparseEntries.DeleteVDBgridData)
            g_sparseEntries.DeleteVDBgridData(sparseGrid, sparseAccessor);
        sparseGrid = nullptr;
        sparseAccessor = 0;
    }
    // Dense blocks come from vmalloc, whoever made them.
    T* block = values.data;
    values.data = nullptr;
    values.count = 0;
    values.capacity = 0;
    vfree(block);
    min = GridValueTraits<T>::unknownMin();
    max = GridValueTraits<T>::unknownMax();
}

template<class T>
GridChannelProxy<T>::GridChannelProxy(const GridChannelProxy& other)
    : data(other.data), valid(other.valid), min(other.min), max(other.max) {
    if (data) InterlockedIncrement(refsOf(&data->refs));
}

template<class T>
GridChannelProxy<T>& GridChannelProxy<T>::operator=(const GridChannelProxy& other) {
    if (data == other.data) return *this;
    // Take the new reference before dropping the old one.
    GridChannelData<T>* taken = other.data;
    if (taken) InterlockedIncrement(refsOf(&taken->refs));
    bool otherValid = other.valid;
    T otherMin = other.min, otherMax = other.max;
    release();
    // release() has just reset valid and the range, so other's values are written after it.
    data = taken;
    valid = taken ? otherValid : false;
    min = otherMin;
    max = otherMax;
    return *this;
}

template<class T>
void GridChannelProxy<T>::release() {
    if (data) {
        GridChannelData<T>* old = data;
        data = nullptr;
        // The decrement's own result decides who frees: of two threads dropping the last two
        // references, one alone sees zero.
        if (InterlockedDecrement(refsOf(&old->refs)) <= 0) destroyStorage(old);
    }
    valid = false;
    setRangeUnknown();
}

template<class T>
bool GridChannelProxy<T>::newGrid() {
    release();
    GridChannelData<T>* fresh = newStorage<T>();
    if (!fresh) return false;
    fresh->refs = 1;
    data = fresh;
    return true;
}

template<class T>
bool GridChannelProxy<T>::allocate(const int32_t size[3]) {
    // Runs before size is read, so size must not point into the storage this proxy holds.
    release();
    long long n = cdlGridCellCount(size, sizeof(T));
    if (n < 0) return false;
    GridChannelData<T>* fresh = newStorage<T>();
    if (!fresh) return false;
    fresh->refs = 1;
    for (int i = 0; i < 3; ++i) fresh->size[i] = size[i];
    data = fresh;
    // A size of 4 x 3 x 2 floats gives 24 cells and 96 bytes. With 4 x 0 x 2, n is 0 and the
    // channel becomes valid without a block.
    if (n > 0) {
        T* block = static_cast<T*>(vmalloc(size_t(n) * sizeof(T)));
        if (!block) return false;
        vallocAdviseLargePages(block, size_t(n) * sizeof(T));
        fresh->values.data = block;
        fresh->values.capacity = n;
        fresh->values.count = n;
    }
    valid = true;
    return true;
}

// The member templates are defined in this source, so another value type needs its own
// instantiation here before other sources can link to it.
template struct GridChannelData<float>;
template struct GridChannelData<KUtils::Color>;
template struct GridChannelProxy<float>;
template struct GridChannelProxy<KUtils::Color>;

long long gridCellCount(const GridChannelData<float>& data) {
    long long n = cdlGridCellCount(data.size, sizeof(float));
    return n < 0 ? 0 : n;
}

float readGridCell(const GridChannelData<float>& data, long long cell) {
    if (cell < 0) return 0.0f;
    if (data.sparse) {
        // Sparse storage keeps values empty, so the bound comes from size: for 4 x 3 x 2, cell 23
        // is read and cell 24 gives 0.
        if (!data.sparseGrid || !g_sparseEntries.ReadVDBvoxel || cell >= gridCellCount(data)) return 0.0f;
        return g_sparseEntries.ReadVDBvoxel(data.sparseGrid, data.sparseAccessor, cell);
    }
    if (!data.values.data || cell >= data.values.count) return 0.0f;
    return data.values.data[cell];
}

// Applies the same bounds as readGridCell. The stored min and max are not touched by a write.
void writeGridCell(GridChannelData<float>& data, long long cell, float value) {
    if (cell < 0) return;
    if (data.sparse) {
        if (!data.sparseGrid || !g_sparseEntries.WriteVDBvoxel || cell >= gridCellCount(data)) return;
        g_sparseEntries.WriteVDBvoxel(data.sparseGrid, data.sparseAccessor, cell, value);
        return;
    }
    if (!data.values.data || cell >= data.values.count) return;
    data.values.data[cell] = value;
}
