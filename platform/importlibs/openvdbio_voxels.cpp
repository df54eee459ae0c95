// Voxel access to the sparse grids: reads through per-thread accessors, so
// that any number of threads read one grid at once.
#include "platform/importlibs/openvdbio_core.h"
#include "platform/importlibs/openvdbio_grid.h"

#include <openvdb/tree/ValueAccessor.h>

#include <tbb/task_arena.h>

#include <atomic>
#include <cfloat>
#include <new>
#include <vector>

namespace ovdbio {
namespace {

using openvdb::Coord;
using openvdb::FloatTree;
using Accessor = openvdb::tree::ValueAccessor<const FloatTree, false>;
using Leaf = FloatTree::LeafNodeType;

std::atomic<uint64_t> g_nextId{1};

// A few accessors per thread, keyed by grid id. Unregistered accessors hold
// no resources, so they are overwritten in place and never destroyed.
struct CachedAccessor {
    uint64_t id;
    alignas(Accessor) unsigned char storage[sizeof(Accessor)];
};
struct AccessorCache {
    CachedAccessor entries[4];
    unsigned next;
};
thread_local AccessorCache t_cache;

Accessor& accessorFor(const SparseGrid& g) {
    for (CachedAccessor& e : t_cache.entries)
        if (e.id == g.id) return *reinterpret_cast<Accessor*>(e.storage);
    CachedAccessor& e = t_cache.entries[t_cache.next++ % 4];
    Accessor* acc = new (e.storage) Accessor(g.grid->constTree());
    e.id = g.id;
    return *acc;
}

bool cellCoord(const SparseGrid& g, long long cell, Coord& out) {
    if (cell < 0 || cell >= g.cells) return false;
    long long nx = g.size[0], ny = g.size[1];
    long long x = cell % nx, y = (cell / nx) % ny, z = cell / (nx * ny);
    out = g.origin + Coord(int32_t(x), int32_t(y), int32_t(z));
    return true;
}

int clampAxis(long long v, int32_t n) { return int(v < 0 ? 0 : (v >= n ? n - 1 : v)); }

struct VoxelIterator {
    uint32_t magic = kGridMagic;
    uint64_t gridId = 0;
    std::vector<Leaf*> leaves;
    size_t leaf = 0;
    Leaf::ValueOnIter it;
    bool done = true;

    void start() {
        leaf = 0;
        done = true;
        for (; leaf < leaves.size(); ++leaf) {
            it = leaves[leaf]->beginValueOn();
            if (it) {
                done = false;
                return;
            }
        }
    }
    void stepOne() {
        if (done) return;
        ++it;
        while (!it) {
            if (++leaf >= leaves.size()) {
                done = true;
                return;
            }
            it = leaves[leaf]->beginValueOn();
        }
    }
};

VoxelIterator* asIterator(const SparseGrid& g, void* it) {
    VoxelIterator* v = static_cast<VoxelIterator*>(it);
    return v && v->magic == kGridMagic && v->gridId == g.id ? v : nullptr;
}

}  // namespace

SparseGrid* newSparseGrid(openvdb::FloatGrid::Ptr grid, const Coord& origin, const int32_t size[3]) {
    if (!grid) return nullptr;
    SparseGrid* g = new (std::nothrow) SparseGrid;
    if (!g) return nullptr;
    grid->tree().voxelizeActiveTiles();
    g->id = g_nextId.fetch_add(1);
    g->token = int32_t(g->id & 0x7FFFFFFF);
    g->grid = grid;
    g->origin = origin;
    for (int i = 0; i < 3; ++i) g->size[i] = size[i];
    g->cells = (long long)size[0] * size[1] * size[2];
    return g;
}

SparseGrid* asSparse(void* grid, int32_t acc) {
    SparseGrid* g = static_cast<SparseGrid*>(grid);
    if (!g || g->magic != kGridMagic || g->token != acc || !g->grid) return nullptr;
    return g;
}

void cellRange(const SparseGrid& g, float* min, float* max) {
    float mn = FLT_MAX, mx = -FLT_MAX;
    const openvdb::CoordBBox frameBox(g.origin,
                                      g.origin + Coord(g.size[0] - 1, g.size[1] - 1, g.size[2] - 1));
    openvdb::Index64 covered = 0;
    if (g.cells > 0) {
        for (auto it = g.grid->constTree().cbeginValueAll(); it; ++it) {
            openvdb::CoordBBox box;
            it.getBoundingBox(box);
            if (!box.hasOverlap(frameBox)) continue;
            box.intersect(frameBox);
            covered += box.volume();
            widen(*it, mn, mx);
        }
        if (covered < openvdb::Index64(g.cells)) widen(g.grid->background(), mn, mx);
    }
    if (min) *min = mn;
    if (max) *max = mx;
}

void readMinMax(void* grid, int32_t acc, float* min, float* max) {
    SparseGrid* g = asSparse(grid, acc);
    if (!g) {
        if (min) *min = FLT_MAX;
        if (max) *max = -FLT_MAX;
        return;
    }
    cellRange(*g, min, max);
}

float readVoxel(void* grid, int32_t acc, long long cell) {
    SparseGrid* g = asSparse(grid, acc);
    Coord ijk;
    if (!g || !cellCoord(*g, cell, ijk)) return 0.0f;
    return accessorFor(*g).getValue(ijk);
}

void writeVoxel(void* grid, int32_t acc, long long cell, float value) {
    SparseGrid* g = asSparse(grid, acc);
    Coord ijk;
    if (!g || !cellCoord(*g, cell, ijk)) return;
    g->grid->tree().setValue(ijk, value);
}

float sumCube2(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, const float* weights) {
    SparseGrid* g = asSparse(grid, acc);
    if (!g || !weights) return 0.0f;
    Accessor& a = accessorFor(*g);
    const Coord base = g->origin + Coord(x, y, z);
    float sum = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int b = 0; b < 2; ++b)
            for (int i = 0; i < 2; ++i) sum += weights[i + 2 * b + 4 * c] * a.getValue(base.offsetBy(i, b, c));
    return sum;
}

float sumCube3(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, const float* weights) {
    SparseGrid* g = asSparse(grid, acc);
    if (!g || !weights) return 0.0f;
    Accessor& a = accessorFor(*g);
    const Coord centre = g->origin + Coord(x, y, z);
    float sum = 0.0f;
    for (int c = 0; c < 3; ++c)
        for (int b = 0; b < 3; ++b)
            for (int i = 0; i < 3; ++i)
                sum += weights[i + 3 * b + 9 * c] * a.getValue(centre.offsetBy(i - 1, b - 1, c - 1));
    return sum;
}

void minMaxCube(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, int width, float* min, float* max) {
    float mn = FLT_MAX, mx = -FLT_MAX;
    SparseGrid* g = asSparse(grid, acc);
    if (g && g->cells > 0) {
        Accessor& a = accessorFor(*g);
        const int lo = width == 3 ? -1 : 0, hi = 1;
        const int32_t cell[3] = {x, y, z};
        for (int dz = lo; dz <= hi; ++dz)
            for (int dy = lo; dy <= hi; ++dy)
                for (int dx = lo; dx <= hi; ++dx) {
                    const int d[3] = {dx, dy, dz};
                    int c[3];
                    for (int k = 0; k < 3; ++k) c[k] = clampAxis((long long)cell[k] + d[k], g->size[k]);
                    widen(a.getValue(g->origin + Coord(c[0], c[1], c[2])), mn, mx);
                }
    }
    if (min) *min = mn;
    if (max) *max = mx;
}

void* iterPrep(void* grid, int32_t acc, int32_t first) {
    SparseGrid* g = asSparse(grid, acc);
    if (!g) return nullptr;
    VoxelIterator* it = new (std::nothrow) VoxelIterator;
    if (!it) return nullptr;
    it->gridId = g->id;
    try {
        g->grid->tree().getNodes(it->leaves);
    } catch (...) {
        delete it;
        return nullptr;
    }
    it->start();
    for (int32_t i = 0; i < first && !it->done; ++i) it->stepOne();
    if (it->done) {
        delete it;
        return nullptr;
    }
    return it;
}

bool iterStep(void* grid, int32_t acc, void* iter, float* value, int32_t* x, int32_t* y, int32_t* z) {
    SparseGrid* g = asSparse(grid, acc);
    VoxelIterator* it = g ? asIterator(*g, iter) : nullptr;
    if (!it || it->done) return false;
    const Coord c = it->it.getCoord() - g->origin;
    if (value) *value = it->it.getValue();
    if (x) *x = c.x();
    if (y) *y = c.y();
    if (z) *z = c.z();
    return true;
}

void iterNext(void* grid, int32_t acc, void* iter, int32_t stride, bool store, float value) {
    SparseGrid* g = asSparse(grid, acc);
    VoxelIterator* it = g ? asIterator(*g, iter) : nullptr;
    if (!it || it->done) return;
    if (store) it->it.setValue(value);
    // A stride below 1 would never end the iteration.
    if (stride < 1) stride = 1;
    for (int32_t i = 0; i < stride && !it->done; ++i) it->stepOne();
}

void iterEnd(void* grid, int32_t acc, void* iter) {
    SparseGrid* g = asSparse(grid, acc);
    VoxelIterator* it = g ? asIterator(*g, iter) : nullptr;
    if (!it) return;
    it->magic = 0;
    delete it;
}

void deleteGrid(void* grid, int32_t acc) {
    SparseGrid* g = asSparse(grid, acc);
    if (!g) return;
    g->magic = 0;
#if defined(__SANITIZE_THREAD__)
    // The tree frees its nodes with TBB workers, which the sanitizer cannot
    // follow; keep it on this thread.
    tbb::task_arena(1).execute([g] { delete g; });
#else
    delete g;
#endif
}

}  // namespace ovdbio
