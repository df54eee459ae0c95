// Voxel access to the sparse grids: reads through per-thread accessors, so
// that any number of threads read one grid at once.
#include "platform/importlibs/openvdbio_core.h"
#include "platform/importlibs/openvdbio_grid.h"

#include <openvdb/tree/ValueAccessor.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <new>
#include <vector>

namespace ovdbio {
namespace {

using openvdb::Coord;
using openvdb::CoordBBox;
using openvdb::FloatTree;
using Accessor = openvdb::tree::ValueAccessor<const FloatTree, false>;
using Leaf = FloatTree::LeafNodeType;

// Ids start at 1, so the zeroed entries of a new thread's cache match no grid. They are not handed
// out again, so an accessor left from a deleted grid is not found for a later one.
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

// Finds this thread's accessor for g, or builds one over the next entry in turn. The reference
// holds only until later misses on the thread come round to the same entry, so callers use it at
// once and do not keep it.
Accessor& accessorFor(const SparseGrid& g) {
    for (CachedAccessor& e : t_cache.entries)
        if (e.id == g.id) return *reinterpret_cast<Accessor*>(e.storage);
    CachedAccessor& e = t_cache.entries[t_cache.next++ % 4];
    Accessor* acc = new (e.storage) Accessor(g.grid->constTree());
    e.id = g.id;
    return *acc;
}

// Splits a cell number with x running fastest. In a frame of 4 x 3 x 2, cell 17 gives x = 17 % 4 =
// 1, y = (17 / 4) % 3 = 1 and z = 17 / 12 = 1. The range check also rules out an empty frame, so
// the divisions never meet a zero size. On false, out is untouched.
bool cellCoord(const SparseGrid& g, long long cell, Coord& out) {
    if (cell < 0 || cell >= g.cells) return false;
    long long nx = g.size[0], ny = g.size[1];
    long long x = cell % nx, y = (cell / nx) % ny, z = cell / (nx * ny);
    out = g.origin + Coord(int32_t(x), int32_t(y), int32_t(z));
    return true;
}

// Needs n of at least 1. With n = 10, -1 becomes 0 and 10 becomes 9.
int clampAxis(long long v, int32_t n) { return int(v < 0 ? 0 : (v >= n ? n - 1 : v)); }

// The value at index (x, y, z) through the accessor; the background outside
// the index range.
float accessorValue(const SparseGrid& g, long long x, long long y, long long z) {
    const long long i[3] = {x, y, z};
    // Origin plus offset can leave the 32-bit range, and narrowing it unchecked could wrap to an
    // unrelated voxel.
    for (long long v : i)
        if (v < INT32_MIN || v > INT32_MAX) return g.grid->background();
    return accessorFor(g).getValue(Coord(int32_t(x), int32_t(y), int32_t(z)));
}

// The values of the voxels at index ix[0][a], ix[1][b], ix[2][c] into
// out[a + N b + N^2 c].
template<int N>
void gather(const SparseGrid& g, const long long (&ix)[3][N], float* out) {
    const BlockTable& t = g.blocks;
    long long b[3][N];
    // The table is used only when it covers all the indices. One index off it sends the whole cube
    // through the accessor, which is slower but reaches the tree and its background anywhere.
    bool inside = !t.empty();
    for (int a = 0; a < 3 && inside; ++a)
        for (int k = 0; k < N; ++k) {
            b[a][k] = t.blockOf(a, ix[a][k]);
            if (b[a][k] < 0) inside = false;
        }
    if (!inside) {
        for (int c = 0; c < N; ++c)
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x)
                    out[x + N * y + N * N * c] = accessorValue(g, ix[0][x], ix[1][y], ix[2][c]);
        return;
    }
    long long row[N], slab[N];
    int ox[N], oy[N], oz[N];
    for (int k = 0; k < N; ++k) {
        row[k] = b[1][k] * t.n[0];
        slab[k] = b[2][k] * t.nxy;
        // The position inside a leaf has x in the high three bits, then y, then z: index (10, 3,
        // 21) gives 2 << 6 | 3 << 3 | 5 = 157. The mask also works below zero, where -1 & 7 is 7.
        ox[k] = int(ix[0][k] & 7) << 6;
        oy[k] = int(ix[1][k] & 7) << 3;
        oz[k] = int(ix[2][k] & 7);
    }
    // The indices grow along each axis: one block holds them all when it
    // holds the first and the last.
    if (b[0][0] == b[0][N - 1] && b[1][0] == b[1][N - 1] && b[2][0] == b[2][N - 1]) {
        const BlockTable::Block& blk = t.blocks[size_t(b[0][0] + row[0] + slab[0])];
        // A block without a leaf has one value for all of its 512 voxels.
        if (!blk.values) {
            for (int i = 0; i < N * N * N; ++i) out[i] = blk.value;
            return;
        }
        for (int c = 0; c < N; ++c)
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) out[x + N * y + N * N * c] = blk.values[ox[x] | oy[y] | oz[c]];
        return;
    }
    for (int c = 0; c < N; ++c)
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                // The cube straddles a block border, so the block is looked up for each voxel.
                const BlockTable::Block& blk = t.blocks[size_t(b[0][x] + row[y] + slab[c])];
                out[x + N * y + N * N * c] = blk.values ? blk.values[ox[x] | oy[y] | oz[c]] : blk.value;
            }
}

// The smaller and the larger of two values, the earlier one when they
// compare equal.
inline float earlierMin(float l, float r) { return r < l ? r : l; }
inline float earlierMax(float l, float r) { return r > l ? r : l; }

// Range of v[B, E) by halves, earlier halves on the left.
template<int B, int E>
struct RangeTree {
    // The depth grows with the logarithm of the width: 8 values take three levels of comparisons
    // and 27 take five.
    static constexpr int M = (B + E) / 2;
    static float min(const float* v) { return earlierMin(RangeTree<B, M>::min(v), RangeTree<M, E>::min(v)); }
    static float max(const float* v) { return earlierMax(RangeTree<B, M>::max(v), RangeTree<M, E>::max(v)); }
};
// Ends the recursion at one value, where the midpoint would equal B and the halves would no longer
// shrink.
template<int B>
struct RangeTree<B, B + 1> {
    static float min(const float* v) { return v[B]; }
    static float max(const float* v) { return v[B]; }
};

// The range of v[0..N) that widen() gives in that order. Without NaN the
// reduction by halves that keeps the earlier of two equal values (only +0
// and -0 tell) gives the same, in a shorter chain of dependent steps.
template<int N>
void rangeOf(const float* v, float& mn, float& mx) {
    bool nan = false;
    // Only NaN differs from itself. Comparisons with it are false, so the result could depend on
    // the order, and such input goes through widen() one by one.
    for (int i = 0; i < N; ++i) nan |= v[i] != v[i];
    if (nan) {
        for (int i = 0; i < N; ++i) widen(v[i], mn, mx);
        return;
    }
    // The range passed in counts as the earlier value, so it wins ties against v.
    mn = earlierMin(mn, RangeTree<0, N>::min(v));
    mx = earlierMax(mx, RangeTree<0, N>::max(v));
}

// The frame's range through the block table, over every cell once; on TBB's
// workers when parallel.
RangeScan scanBlocks(const SparseGrid& g, bool parallel) {
    const BlockTable& t = g.blocks;
    const CoordBBox box(g.origin, g.origin + Coord(g.size[0] - 1, g.size[1] - 1, g.size[2] - 1));
    auto slabs = [&](const tbb::blocked_range<int32_t>& r, RangeScan scan) {
        for (int32_t bz = r.begin(); bz < r.end(); ++bz)
            for (int32_t by = 0; by < t.n[1]; ++by)
                for (int32_t bx = 0; bx < t.n[0]; ++bx) {
                    const BlockTable::Block& blk = t.blocks[size_t(bx + t.n[0] * by + t.nxy * bz)];
                    if (!blk.values) {
                        // One add stands for all the frame's cells in this block, since repeats do
                        // not change a range.
                        scan.add(blk.value);
                        continue;
                    }
                    const Coord first = t.lo + Coord(8 * bx, 8 * by, 8 * bz);
                    // Blocks at the frame's edge reach past it. If the frame starts at x = 5, the
                    // block from 0 to 7 is cut to 5 to 7, so voxels outside the frame do not widen
                    // the range.
                    CoordBBox part(first, first.offsetBy(7));
                    part.intersect(box);
                    for (int32_t x = part.min().x(); x <= part.max().x(); ++x)
                        for (int32_t y = part.min().y(); y <= part.max().y(); ++y)
                            for (int32_t z = part.min().z(); z <= part.max().z(); ++z)
                                scan.add(blk.values[BlockTable::offsetOf(x, y, z)]);
                }
        return scan;
    };
    const tbb::blocked_range<int32_t> all(0, t.n[2]);
    if (!parallel) return slabs(all, RangeScan());
    // TBB passes the left neighbour as a and the right one as b, so joins keep the order of the
    // slabs.
    return tbb::parallel_reduce(all, RangeScan(), slabs, [](RangeScan a, const RangeScan& b) {
        a.join(b);
        return a;
    });
}

// A walk over the active voxels of a grid, leaf by leaf. The leaves belong to the tree, so the
// iterator is usable only while the grid lives. Unless done is set, it stands on an active voxel;
// start and stepOne both keep this by passing over leaves that have none.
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
        // A loop rather than a single step, because several leaves in a row may have no active
        // voxel.
        while (!it) {
            if (++leaf >= leaves.size()) {
                done = true;
                return;
            }
            it = leaves[leaf]->beginValueOn();
        }
    }
};

// The grid id ties an iterator to the grid that made it, so one used with another grid is refused.
VoxelIterator* asIterator(const SparseGrid& g, void* it) {
    VoxelIterator* v = static_cast<VoxelIterator*>(it);
    return v && v->magic == kGridMagic && v->gridId == g.id ? v : nullptr;
}

}  // namespace

// Maps each 8 x 8 x 8 block that touches box to its leaf's values or to its single value. The
// table borrows the leaves' buffers, so these must stay in place while it is used.
void buildBlocks(const FloatTree& tree, const CoordBBox& box, long long maxBlocks, BlockTable& t) {
    // Cleared first, so that an early return or a failed allocation leaves an empty table; readers
    // then go to the tree instead.
    t.blocks.clear();
    t.n[0] = t.n[1] = t.n[2] = 0;
    t.nxy = 0;
    if (box.empty()) return;
    // Clearing the low three bits rounds down for negative numbers too: 13 becomes 8 and -3
    // becomes -8.
    const Coord lo(box.min().x() & ~7, box.min().y() & ~7, box.min().z() & ~7);
    long long n[3], total = 1;
    for (int a = 0; a < 3; ++a) {
        // For x from -3 to 12, lo is -8 and (12 + 8) >> 3 is 2, which makes 3 blocks, from -8, 0
        // and 8.
        n[a] = (((long long)box.max()[a] - lo[a]) >> 3) + 1;
        // Dividing the limit, instead of multiplying first, keeps total from overflowing.
        if (n[a] > maxBlocks / total) return;
        total *= n[a];
    }
    try {
        std::vector<BlockTable::Block> blocks(size_t(total), BlockTable::Block{nullptr, 0.0f});
        tbb::parallel_for(tbb::blocked_range<long long>(0, n[2]), [&](const tbb::blocked_range<long long>& r) {
            // An accessor caches its last path through the tree and cannot be shared, so each task
            // has one. The tasks write different blocks and need no lock.
            Accessor acc(tree);
            for (long long bz = r.begin(); bz < r.end(); ++bz)
                for (long long by = 0; by < n[1]; ++by)
                    for (long long bx = 0; bx < n[0]; ++bx) {
                        const Coord o = lo + Coord(int32_t(8 * bx), int32_t(8 * by), int32_t(8 * bz));
                        BlockTable::Block& b = blocks[size_t(bx + n[0] * (by + n[1] * bz))];
                        // Where there is no leaf, a tile or the background covers the whole block,
                        // so the value at its corner holds for all of it.
                        if (const Leaf* leaf = acc.probeConstLeaf(o))
                            b.values = leaf->buffer().data();
                        else
                            b.value = acc.getValue(o);
                    }
        });
        // The finished blocks move in at once, and the dimensions follow only after that, so a
        // failure cannot leave a table half built.
        t.blocks.swap(blocks);
    } catch (...) {
        return;
    }
    t.lo = lo;
    for (int a = 0; a < 3; ++a) t.n[a] = int32_t(n[a]);
    t.nxy = n[0] * n[1];
}

SparseGrid* newSparseGrid(openvdb::FloatGrid::Ptr grid, const Coord& origin, const int32_t size[3]) {
    if (!grid) return nullptr;
    SparseGrid* g = new (std::nothrow) SparseGrid;
    if (!g) return nullptr;
    // Active tiles become leaves before the table is built. The iterators walk leaves only and
    // would otherwise miss the voxels in such tiles.
    grid->tree().voxelizeActiveTiles();
    g->id = g_nextId.fetch_add(1);
    // The low 31 bits keep the token from being negative. Callers hand it back as acc with the
    // grid pointer, and asSparse compares the two.
    g->token = int32_t(g->id & 0x7FFFFFFF);
    g->grid = grid;
    g->origin = origin;
    for (int i = 0; i < 3; ++i) g->size[i] = size[i];
    g->cells = (long long)size[0] * size[1] * size[2];
    if (g->cells > 0)
        buildBlocks(grid->constTree(), CoordBBox(origin, origin + Coord(size[0] - 1, size[1] - 1, size[2] - 1)),
                    kMaxTableBlocks, g->blocks);
    return g;
}

SparseGrid* asSparse(void* grid, int32_t acc) {
    SparseGrid* g = static_cast<SparseGrid*>(grid);
    if (!g || g->magic != kGridMagic || g->token != acc || !g->grid) return nullptr;
    return g;
}

void cellRange(const SparseGrid& g, float* min, float* max, bool parallel) {
    // An inverted range, which any ordinary value narrows down. An empty frame returns it
    // unchanged.
    float mn = FLT_MAX, mx = -FLT_MAX;
    if (g.cells > 0 && !g.blocks.empty()) {
        // The walk below widens in the tree's order; the table's scan gives
        // the same range whenever the range does not depend on the order.
        const RangeScan scan = scanBlocks(g, parallel);
        if (scan.unique()) {
            if (min) *min = scan.mn;
            if (max) *max = scan.mx;
            return;
        }
    }
    const openvdb::CoordBBox frameBox(g.origin,
                                      g.origin + Coord(g.size[0] - 1, g.size[1] - 1, g.size[2] - 1));
    // Counts the frame's cells reached by the values stored in the tree, active or not. If 60 of
    // 100 cells are reached, the other 40 read as background, which then has to count in the range
    // as well.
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
    cellRange(*g, min, max, false);
}

float readVoxel(void* grid, int32_t acc, long long cell) {
    SparseGrid* g = asSparse(grid, acc);
    Coord ijk;
    // A bad handle and a cell outside the frame both read as 0, not as the grid's background.
    if (!g || !cellCoord(*g, cell, ijk)) return 0.0f;
    const BlockTable& t = g->blocks;
    if (t.empty()) return accessorFor(*g).getValue(ijk);
    const BlockTable::Block& b = t.blockAt(ijk);
    return b.values ? b.values[BlockTable::offsetOf(ijk.x(), ijk.y(), ijk.z())] : b.value;
}

// Changes the tree and its table without a lock, so nothing else may use the grid meanwhile. The
// voxel becomes active, even when the value written is the background.
void writeVoxel(void* grid, int32_t acc, long long cell, float value) {
    SparseGrid* g = asSparse(grid, acc);
    Coord ijk;
    if (!g || !cellCoord(*g, cell, ijk)) return;
    g->grid->tree().setValue(ijk, value);
    // A write off the leaves makes a leaf, which the table then reads.
    BlockTable& t = g->blocks;
    if (t.empty()) return;
    BlockTable::Block& b = t.blockAt(ijk);
    // A block that already has a leaf sees the write through its pointer. If the write made no
    // leaf, because an active tile already had this value, the block's value still holds.
    if (!b.values)
        if (const Leaf* leaf = g->grid->constTree().probeConstLeaf(ijk)) b.values = leaf->buffer().data();
}

// Weighted sum of the 2 x 2 x 2 voxels from the given cell upward, x fastest: weights[5] belongs
// to x + 1, y, z + 1. Cells are not clamped, so those past the frame read what the tree has there.
float sumCube2(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, const float* weights) {
    SparseGrid* g = asSparse(grid, acc);
    if (!g || !weights) return 0.0f;
    long long ix[3][2];
    const int32_t at[3] = {x, y, z};
    for (int a = 0; a < 3; ++a)
        for (int k = 0; k < 2; ++k) ix[a][k] = (long long)g->origin[a] + at[a] + k;
    float v[8];
    gather(*g, ix, v);
    float sum = 0.0f;
    for (int i = 0; i < 8; ++i) sum += weights[i] * v[i];
    return sum;
}

// As sumCube2, but over 27 voxels centred on the cell, whose own weight is weights[13] (1 + 3 +
// 9).
float sumCube3(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, const float* weights) {
    SparseGrid* g = asSparse(grid, acc);
    if (!g || !weights) return 0.0f;
    long long ix[3][3];
    const int32_t at[3] = {x, y, z};
    for (int a = 0; a < 3; ++a)
        for (int k = 0; k < 3; ++k) ix[a][k] = (long long)g->origin[a] + at[a] + k - 1;
    float v[27];
    gather(*g, ix, v);
    float sum = 0.0f;
    for (int i = 0; i < 27; ++i) sum += weights[i] * v[i];
    return sum;
}

// A width of 3 is centred on the cell; any other width is taken as 2, starting at the cell. A
// refused grid or an empty frame gives the inverted range.
void minMaxCube(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, int width, float* min, float* max) {
    float mn = FLT_MAX, mx = -FLT_MAX;
    SparseGrid* g = asSparse(grid, acc);
    if (g && g->cells > 0) {
        // The cells clamp into the frame, one axis at a time.
        const int32_t cell[3] = {x, y, z};
        if (width == 3) {
            long long ix[3][3];
            // Clamping repeats the edge cells: with size 10, cell 9 reads 8, 9, 9 and cell 0 reads
            // 0, 0, 1. The indices never fall, which gather's test for a single block relies on.
            for (int a = 0; a < 3; ++a)
                for (int k = 0; k < 3; ++k)
                    ix[a][k] = (long long)g->origin[a] + clampAxis((long long)cell[a] + k - 1, g->size[a]);
            float v[27];
            gather(*g, ix, v);
            rangeOf<27>(v, mn, mx);
        } else {
            long long ix[3][2];
            for (int a = 0; a < 3; ++a)
                for (int k = 0; k < 2; ++k)
                    ix[a][k] = (long long)g->origin[a] + clampAxis((long long)cell[a] + k, g->size[a]);
            float v[8];
            gather(*g, ix, v);
            rangeOf<8>(v, mn, mx);
        }
    }
    if (min) *min = mn;
    if (max) *max = mx;
}

// Starts at active voxel number first, counted from 0, or returns null when there are not that
// many. With first 2 and a stride of 4 in iterNext, the walk visits voxels 2, 6, 10 and so on. The
// caller releases the result with iterEnd.
void* iterPrep(void* grid, int32_t acc, int32_t first) {
    SparseGrid* g = asSparse(grid, acc);
    if (!g) return nullptr;
    VoxelIterator* it = new (std::nothrow) VoxelIterator;
    if (!it) return nullptr;
    it->gridId = g->id;
    try {
        // The list of leaves is fixed here, so a leaf that writeVoxel makes later is not visited.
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

// Reports the current voxel and does not move; iterNext does that. The coordinates are relative to
// the frame's origin and may lie outside the frame, as the walk covers the whole tree.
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
    // The store comes before the move, so it goes to the voxel that iterStep last reported.
    if (store) it->it.setValue(value);
    // A stride below 1 would never end the iteration.
    if (stride < 1) stride = 1;
    for (int32_t i = 0; i < stride && !it->done; ++i) it->stepOne();
}

// Needs the grid still alive, as its id is compared before the iterator is freed; end the
// iterators before deleteGrid.
void iterEnd(void* grid, int32_t acc, void* iter) {
    SparseGrid* g = asSparse(grid, acc);
    VoxelIterator* it = g ? asIterator(*g, iter) : nullptr;
    if (!it) return;
    it->magic = 0;
    delete it;
}

// Frees the handle with its block table. The tree goes too unless something else still shares the
// grid pointer.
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
