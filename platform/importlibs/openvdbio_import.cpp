// Reading .vdb files into frames: float grids by the mappings' names, the
// frame's transform from the grids' transform, dense values (x fastest) or
// sparse grids kept here, downsampling above a cell limit, value scaling.
//
// Controls read at each import: OPENVDBIO_MODE ("dense", "sparse"; otherwise
// dense up to 2^27 cells and sparse above), OPENVDBIO_CELL_LIMIT (cells above
// which the grid is downsampled; 2^28 when unset).
#include "platform/importlibs/openvdbio_check.h"
#include "platform/importlibs/openvdbio_core.h"
#include "platform/importlibs/openvdbio_grid.h"
#include "platform/importlibs/openvdbio_read.h"

#include <openvdb/io/DelayedLoadMetadata.h>

#include <cmath>
#include <openvdb/io/File.h>
#include <openvdb/tools/Dense.h>
#include <openvdb/tree/ValueAccessor.h>

#include <tbb/blocked_range.h>
#include <tbb/combinable.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ovdbio {
namespace {

using openvdb::Coord;
using openvdb::CoordBBox;
using openvdb::FloatGrid;
using openvdb::GridBase;
using openvdb::Vec3d;
using Accessor = openvdb::tree::ValueAccessor<const openvdb::FloatTree, false>;
using Leaf = openvdb::FloatTree::LeafNodeType;

std::atomic<bool> g_initialized{false};

const long long kDefaultCellLimit = 1LL << 28;
// Dense reads cost less per sample and per cell range than the sparse
// tree: a 512^3 frame (2^27 cells, 512 MB a channel) stays dense.
const long long kDenseAutoCells = 1LL << 27;

long long cellLimit() {
    const char* text = std::getenv("OPENVDBIO_CELL_LIMIT");
    if (!text || !text[0]) return kDefaultCellLimit;
    long long v = std::strtoll(text, nullptr, 10);
    if (v < 1) return kDefaultCellLimit;
    return v > (1LL << 40) ? (1LL << 40) : v;
}

bool wantSparse(long long cells) {
    const char* mode = std::getenv("OPENVDBIO_MODE");
    if (mode && std::strcmp(mode, "dense") == 0) return false;
    if (mode && std::strcmp(mode, "sparse") == 0) return true;
    return cells > kDenseAutoCells;
}

long long ceilDiv(long long a, long long b) { return (a + b - 1) / b; }

// The smallest factor that brings the cells to the limit with every axis
// inside int32.
long long reduction(const long long dims[3], long long limit) {
    for (long long f = 1;; ++f) {
        long long n[3] = {ceilDiv(dims[0], f), ceilDiv(dims[1], f), ceilDiv(dims[2], f)};
        bool axesFit = n[0] <= INT32_MAX && n[1] <= INT32_MAX && n[2] <= INT32_MAX;
        if (axesFit && n[0] <= limit / n[1] / n[2]) return f;
        if (n[0] == 1 && n[1] == 1 && n[2] == 1) return f;
    }
}

struct Source {
    const CacheIO::GridMapping* mapping;
    int channel;
    FloatGrid::Ptr grid;
    CoordBBox box;
};

// Grids by name: the grid, with or without its tree.
typedef std::function<GridBase::Ptr(const std::string&)> GridLookup;
// The whole grid of that name when only its description is at hand.
typedef std::function<GridBase::Ptr(const std::string&)> GridLoader;

bool fileBox(const GridBase& grid, CoordBBox& box) {
    openvdb::Metadata::ConstPtr lo = grid[GridBase::META_FILE_BBOX_MIN];
    openvdb::Metadata::ConstPtr hi = grid[GridBase::META_FILE_BBOX_MAX];
    auto* l = dynamic_cast<const openvdb::Vec3IMetadata*>(lo.get());
    auto* h = dynamic_cast<const openvdb::Vec3IMetadata*>(hi.get());
    if (!l || !h) return false;
    box = CoordBBox(Coord(l->value()), Coord(h->value()));
    return true;
}

// The grid reduced by f: coarse cell c (index c, from 0) is the mean of the
// fine cells of box in [c f, c f + f). Built from the stored values (voxels
// and tiles, active or not; the background fills the rest), so the work
// follows the grid's storage, not its bounding box.
FloatGrid::Ptr downsample(const FloatGrid& fine, const CoordBBox& box, long long f, const int32_t size[3]) {
    const double background = fine.background();
    openvdb::DoubleGrid::Ptr sums = openvdb::DoubleGrid::create(0.0), counts = openvdb::DoubleGrid::create(0.0);
    openvdb::DoubleGrid::Accessor sa = sums->getAccessor(), ca = counts->getAccessor();
    const Coord lo = box.min();
    for (auto it = fine.constTree().cbeginValueAll(); it; ++it) {
        CoordBBox b;
        it.getBoundingBox(b);
        if (!b.hasOverlap(box)) continue;
        b.intersect(box);
        const double v = *it;
        long long c0[3], c1[3];
        for (int k = 0; k < 3; ++k) {
            c0[k] = ((long long)b.min()[k] - lo[k]) / f;
            c1[k] = ((long long)b.max()[k] - lo[k]) / f;
        }
        for (long long z = c0[2]; z <= c1[2]; ++z)
            for (long long y = c0[1]; y <= c1[1]; ++y)
                for (long long x = c0[0]; x <= c1[0]; ++x) {
                    const long long c[3] = {x, y, z};
                    double overlap = 1.0;
                    for (int k = 0; k < 3; ++k) {
                        long long from = std::max<long long>(b.min()[k], lo[k] + c[k] * f);
                        long long to = std::min<long long>(b.max()[k], lo[k] + c[k] * f + f - 1);
                        overlap *= double(to - from + 1);
                    }
                    const Coord cc{int32_t(x), int32_t(y), int32_t(z)};
                    sa.setValue(cc, sa.getValue(cc) + v * overlap);
                    ca.setValue(cc, ca.getValue(cc) + overlap);
                }
    }
    FloatGrid::Ptr coarse = FloatGrid::create(float(background));
    FloatGrid::Accessor out = coarse->getAccessor();
    for (auto it = counts->cbeginValueOn(); it; ++it) {
        const Coord c = it.getCoord();
        double cells = 1.0;
        for (int k = 0; k < 3; ++k) {
            long long fineDim = (long long)box.max()[k] - lo[k] + 1;
            cells *= double(std::min<long long>(f, fineDim - (long long)c[k] * f));
        }
        if (c.x() >= size[0] || c.y() >= size[1] || c.z() >= size[2]) continue;
        const float mean = float((sa.getValue(c) + (cells - *it) * background) / cells);
        if (mean != float(background)) out.setValue(c, mean);
    }
    return coarse;
}

// The trees read for dense values are freed as thousands of small blocks
// that the C heap keeps; give their pages back so that they do not stay
// resident beside the frame's channels for the whole render.
void giveBackFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// The range of n values as one widen() pass in their order gives it.
void denseRange(const float* values, long long n, float& mn, float& mx) {
    const RangeScan scan = tbb::parallel_reduce(
        tbb::blocked_range<long long>(0, n, 1 << 16), RangeScan(),
        [values](const tbb::blocked_range<long long>& r, RangeScan part) {
            for (long long i = r.begin(); i < r.end(); ++i) part.add(values[i]);
            return part;
        },
        [](RangeScan a, const RangeScan& b) {
            a.join(b);
            return a;
        });
    mn = FLT_MAX;
    mx = -FLT_MAX;
    if (scan.unique()) {
        mn = scan.mn;
        mx = scan.mx;
        return;
    }
    for (long long i = 0; i < n; ++i) widen(values[i], mn, mx);
}

// Copies block (bx, by, bz) of t, clipped to the frame of size cells from
// origin, into the frame's values (x fastest), scaled.
void copyBlock(const BlockTable& t, long long bx, long long by, long long bz, const Coord& origin,
               const int32_t size[3], float scale, float* values) {
    const long long b[3] = {bx, by, bz};
    int32_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        const long long first = t.lo[a] + 8 * b[a] - origin[a];
        lo[a] = int32_t(first < 0 ? 0 : first);
        hi[a] = int32_t(first + 7 < size[a] - 1 ? first + 7 : size[a] - 1);
    }
    const long long nx = size[0], ny = size[1];
    const BlockTable::Block& blk = t.blocks[size_t(bx + t.n[0] * by + t.nxy * bz)];
    const float v = blk.value * scale;
    for (int32_t z = lo[2]; z <= hi[2]; ++z)
        for (int32_t y = lo[1]; y <= hi[1]; ++y) {
            float* out = values + nx * (y + ny * z);
            if (!blk.values) {
                for (int32_t x = lo[0]; x <= hi[0]; ++x) out[x] = v;
                continue;
            }
            const float* in = blk.values + (((origin[1] + y) & 7) << 3) + ((origin[2] + z) & 7);
            for (int32_t x = lo[0]; x <= hi[0]; ++x) out[x] = in[((origin[0] + x) & 7) << 6] * scale;
        }
}

// Slabs of blocks copied between two returns of freed pages (32 planes).
const long long kSlabsPerTrim = 4;

// Dense values from the grid's tree. A tree that is not needed afterwards
// gives up its leaves as they are copied, so that the tree and the channel
// are not both in memory at their full size.
int32_t fillDense(GridChannelProxy<float>* slot, FloatGrid& grid, bool consume, const Coord& origin, float scale,
                  const int32_t size[3]) {
    float* values = cdlAttachDenseChannel(slot, size);
    if (!values) return kNoMemory;
    const long long nx = size[0], ny = size[1];
    openvdb::FloatTree& tree = grid.tree();
    BlockTable t;
    buildBlocks(tree, CoordBBox(origin, origin.offsetBy(size[0] - 1, size[1] - 1, size[2] - 1)), kMaxTableBlocks, t);
    const long long rows = (long long)t.n[1] * t.n[2];
    if (t.empty()) {
        tbb::parallel_for(tbb::blocked_range<int32_t>(0, size[2]), [&](const tbb::blocked_range<int32_t>& r) {
            Accessor acc(tree);
            for (int32_t z = r.begin(); z < r.end(); ++z)
                for (int32_t y = 0; y < ny; ++y) {
                    float* row = values + nx * (y + ny * z);
                    for (int32_t x = 0; x < nx; ++x) row[x] = acc.getValue(origin.offsetBy(x, y, z)) * scale;
                }
        });
    } else if (!consume) {
        tbb::parallel_for(tbb::blocked_range<long long>(0, rows), [&](const tbb::blocked_range<long long>& r) {
            for (long long row = r.begin(); row < r.end(); ++row)
                for (long long bx = 0; bx < t.n[0]; ++bx)
                    copyBlock(t, bx, row % t.n[1], row / t.n[1], origin, size, scale, values);
        });
    } else {
        // Slab after slab of blocks along z: a slab's leaves go as it is
        // done. The tree holds a column of leaves along z one after the
        // other, so that the freed leaves are whole pages that the system
        // gets back, while the channel's pages fill slab by slab.
        std::vector<Leaf*> stolen;
        tree.stealNodes(stolen, tree.background(), false);
        std::vector<std::unique_ptr<Leaf>> leaves(stolen.size());
        for (size_t i = 0; i < stolen.size(); ++i) leaves[i].reset(stolen[i]);
        std::vector<std::vector<size_t>> slabs(size_t(t.n[2]));
        for (size_t i = 0; i < leaves.size(); ++i) {
            const Coord& o = leaves[i]->origin();
            const long long bz = t.blockOf(2, o.z());
            if (bz >= 0 && t.blockOf(0, o.x()) >= 0 && t.blockOf(1, o.y()) >= 0)
                slabs[size_t(bz)].push_back(i);
            else
                leaves[i].reset();
        }
        for (long long bz = 0; bz < t.n[2]; ++bz) {
            tbb::parallel_for(tbb::blocked_range<long long>(0, t.n[1]), [&](const tbb::blocked_range<long long>& r) {
                for (long long by = r.begin(); by < r.end(); ++by)
                    for (long long bx = 0; bx < t.n[0]; ++bx) copyBlock(t, bx, by, bz, origin, size, scale, values);
            });
            for (size_t i : slabs[size_t(bz)]) leaves[i].reset();
            // Every few slabs, so that the freed runs of a column are long.
            if (bz % kSlabsPerTrim == kSlabsPerTrim - 1 || bz + 1 == t.n[2]) giveBackFreedMemory();
        }
    }
    float mn, mx;
    denseRange(values, nx * ny * size[2], mn, mx);
    slot->min = slot->data->min = mn;
    slot->max = slot->data->max = mx;
    return kOk;
}

// Writes the first value of each page of a fresh block of n values, on
// TBB's workers in runs of whole large pages, so that the system makes the
// pages ready on all of them at once instead of on whichever worker first
// writes into a page while the others wait.
void touchPages(float* values, long long n) {
    const long long perPage = 4096 / sizeof(float), pages = (n + perPage - 1) / perPage;
    tbb::parallel_for(tbb::blocked_range<long long>(0, pages, 512), [&](const tbb::blocked_range<long long>& r) {
        for (long long p = r.begin(); p < r.end(); ++p) values[p * perPage] = 0.0f;
    });
}

// A block for the dense values of a channel, its pages made ready on other
// threads while the file is checked and its topology read: the system's
// work on a fresh block's pages is much of a large import's time.
class PreparedBlock {
public:
    PreparedBlock() = default;
    PreparedBlock(const PreparedBlock&) = delete;
    PreparedBlock& operator=(const PreparedBlock&) = delete;
    ~PreparedBlock() {
        wait();
        vfree(block_);
    }
    // Allocates cells values here (a shortage leaves no block) and touches
    // their pages on a thread of its own. Once only.
    void start(long long cells) {
        if (started_ || cells <= 0 || (unsigned long long)cells > SIZE_MAX / sizeof(float)) return;
        started_ = true;
        block_ = static_cast<float*>(vmalloc(size_t(cells) * sizeof(float)));
        if (!block_) return;
        cells_ = cells;
        vallocAdviseLargePages(block_, size_t(cells) * sizeof(float));
        try {
            thread_ = std::thread([this] {
#if defined(__SANITIZE_THREAD__)
                const long long perPage = 4096 / sizeof(float);
                for (long long i = 0; i < cells_; i += perPage) block_[i] = 0.0f;
#else
                // An arena of its own: the import's waits do not take these
                // pages up.
                tbb::task_arena arena;
                arena.execute([this] { touchPages(block_, cells_); });
#endif
            });
        } catch (...) {
            // No thread: the pages come as the values are written.
        }
    }
    bool started() const { return started_; }
    // The block when it holds cells values (the caller owns it), else null.
    float* take(long long cells) {
        wait();
        if (!block_ || cells != cells_) return nullptr;
        float* b = block_;
        block_ = nullptr;
        return b;
    }

private:
    void wait() {
        if (thread_.joinable()) thread_.join();
    }
    bool started_ = false;
    float* block_ = nullptr;
    long long cells_ = 0;
    std::thread thread_;
};

// Starts block for the dense values of a grid of head's file box when the
// import will make them: no downsampling, and dense (mayKeepGrids: the
// caller takes sparse grids).
void prepareBlock(const GridBase::Ptr& head, bool mayKeepGrids, PreparedBlock& block) {
    CoordBBox box;
    if (!head || !fileBox(*head, box) || box.empty()) return;
    const long long dims[3] = {(long long)box.max().x() - box.min().x() + 1, (long long)box.max().y() - box.min().y() + 1,
                               (long long)box.max().z() - box.min().z() + 1};
    // A factor of 1 keeps the count within the cell limit.
    if (reduction(dims, cellLimit()) != 1) return;
    const long long cells = dims[0] * dims[1] * dims[2];
    if (mayKeepGrids && wantSparse(cells)) return;
    block.start(cells);
}

// out[i] = in[i] * scale for the 512 values of a leaf, and their range into
// scan (per lane as RangeScan::add, then joined: the same range whenever the
// scan's range is unique).
void scaleLeaf(const float* in, float scale, float* out, RangeScan& scan) {
    const int n = 512;
#if defined(__SSE2__)
    const __m128 s = _mm_set1_ps(scale), zero = _mm_setzero_ps();
    __m128 mn = _mm_set1_ps(FLT_MAX), mx = _mm_set1_ps(-FLT_MAX), nan = zero, plus = zero, minus = zero;
    for (int i = 0; i < n; i += 4) {
        const __m128 v = _mm_mul_ps(_mm_loadu_ps(in + i), s);
        _mm_storeu_ps(out + i, v);
        // minps and maxps keep the second operand for NaN, as add() keeps
        // the range.
        mn = _mm_min_ps(v, mn);
        mx = _mm_max_ps(v, mx);
        nan = _mm_or_ps(nan, _mm_cmpunord_ps(v, v));
        const __m128 isZero = _mm_cmpeq_ps(v, zero);
        const __m128 negative = _mm_castsi128_ps(_mm_srai_epi32(_mm_castps_si128(v), 31));
        minus = _mm_or_ps(minus, _mm_and_ps(isZero, negative));
        plus = _mm_or_ps(plus, _mm_andnot_ps(negative, isZero));
    }
    float lo[4], hi[4];
    _mm_storeu_ps(lo, mn);
    _mm_storeu_ps(hi, mx);
    RangeScan lanes;
    lanes.nan = _mm_movemask_ps(nan) != 0;
    lanes.plusZero = _mm_movemask_ps(plus) != 0;
    lanes.minusZero = _mm_movemask_ps(minus) != 0;
    for (int k = 0; k < 4; ++k) {
        if (lo[k] < lanes.mn) lanes.mn = lo[k];
        if (hi[k] > lanes.mx) lanes.mx = hi[k];
    }
    scan.join(lanes);
#else
    for (int i = 0; i < n; ++i) {
        out[i] = in[i] * scale;
        scan.add(out[i]);
    }
#endif
}

// Grids read by their topology alone, their leaves' values still in the
// file, until a fill decodes them.
class PendingTrees {
public:
    explicit PendingTrees(const VdbCheck& check) : check_(check) {}
    // A block made ready for the values of the first dense channel, or null.
    PreparedBlock* block = nullptr;
    void add(const FloatGrid::Ptr& grid, const VdbCheck::TreeLayout& layout) { trees_.push_back({grid, layout, false}); }
    // The layout of grid's leaves while they wait, else null.
    const VdbCheck::TreeLayout* find(const FloatGrid& grid) const {
        for (const Entry& e : trees_)
            if (e.grid.get() == &grid && !e.spent) return &e.layout;
        return nullptr;
    }
    // Decodes grid's waiting leaves into its tree.
    int32_t complete(FloatGrid& grid) {
        const VdbCheck::TreeLayout* layout = find(grid);
        if (!layout) return kOk;
        spend(grid);
        return readLeaves(grid, check_, *layout, nullptr);
    }
    // Hands grid's waiting leaves with their values to sink; the tree keeps
    // none.
    int32_t decode(FloatGrid& grid, const LeafSink& sink) {
        const VdbCheck::TreeLayout* layout = find(grid);
        if (!layout) return kDamaged;
        spend(grid);
        return readLeaves(grid, check_, *layout, &sink);
    }

private:
    struct Entry {
        FloatGrid::Ptr grid;
        VdbCheck::TreeLayout layout;
        bool spent;
    };
    void spend(const FloatGrid& grid) {
        for (Entry& e : trees_)
            if (e.grid.get() == &grid) e.spent = true;
    }
    const VdbCheck& check_;
    std::vector<Entry> trees_;
};

// Dense values of a grid whose leaves wait in the file: the blocks without a
// leaf from the tree, then each leaf as it is decoded, straight into the
// channel; the value range on the way.
int32_t fillDenseDecoding(GridChannelProxy<float>* slot, FloatGrid& grid, PendingTrees& pending, const Coord& origin,
                          float scale, const int32_t size[3]) {
    const long long nx = size[0], ny = size[1], cells = nx * ny * size[2];
    float* values = pending.block ? pending.block->take(cells) : nullptr;
    if (values && !cdlAttachDenseBlock(slot, size, values)) {
        vfree(values);
        return kNoMemory;
    }
    if (!values) {
        values = cdlAttachDenseChannel(slot, size);
        if (!values) return kNoMemory;
        touchPages(values, cells);
    }
    const CoordBBox frameBox(origin, origin.offsetBy(size[0] - 1, size[1] - 1, size[2] - 1));
    const Coord lo(frameBox.min().x() & ~7, frameBox.min().y() & ~7, frameBox.min().z() & ~7);
    long long blocks[3];
    for (int a = 0; a < 3; ++a) blocks[a] = (((long long)frameBox.max()[a] - lo[a]) >> 3) + 1;
    // Writes the part of the 8^3 block from first inside the frame: value
    // (of block offset z fastest) or one value for all.
    auto writeBlock = [&](const Coord& first, const float* block, float value, RangeScan& scan) {
        CoordBBox part(first, first.offsetBy(7));
        part.intersect(frameBox);
        if (part.empty()) return;
        const Coord a = part.min() - origin, b = part.max() - origin;
        if (!block) {
            const float v = value * scale;
            scan.add(v);
            for (int32_t z = a.z(); z <= b.z(); ++z)
                for (int32_t y = a.y(); y <= b.y(); ++y) {
                    float* out = values + nx * (y + ny * z);
                    for (int32_t x = a.x(); x <= b.x(); ++x) out[x] = v;
                }
            return;
        }
        if (part.volume() == 512) {
            // A whole leaf: its values scaled in its own order, then across.
            float scaled[512];
            scaleLeaf(block, scale, scaled, scan);
            for (int32_t z = 0; z < 8; ++z)
                for (int32_t y = 0; y < 8; ++y) {
                    float* out = values + nx * (a.y() + y + ny * (a.z() + z)) + a.x();
                    const float* in = scaled + (y << 3) + z;
                    for (int32_t x = 0; x < 8; ++x) out[x] = in[x << 6];
                }
            return;
        }
        for (int32_t z = a.z(); z <= b.z(); ++z)
            for (int32_t y = a.y(); y <= b.y(); ++y) {
                float* out = values + nx * (y + ny * z);
                const float* in = block + (((origin[1] + y) & 7) << 3) + ((origin[2] + z) & 7);
                for (int32_t x = a.x(); x <= b.x(); ++x) {
                    const float v = in[((origin[0] + x) & 7) << 6] * scale;
                    scan.add(v);
                    out[x] = v;
                }
            }
    };
    tbb::combinable<RangeScan> scans;
    const openvdb::FloatTree& tree = grid.constTree();
    tbb::parallel_for(tbb::blocked_range<long long>(0, blocks[2]), [&](const tbb::blocked_range<long long>& r) {
        // Through the tree, not an accessor: an accessor that meets a leaf
        // would give it values to cache.
        RangeScan& scan = scans.local();
        for (long long bz = r.begin(); bz < r.end(); ++bz)
            for (long long by = 0; by < blocks[1]; ++by)
                for (long long bx = 0; bx < blocks[0]; ++bx) {
                    const Coord first = lo + Coord(int32_t(8 * bx), int32_t(8 * by), int32_t(8 * bz));
                    if (!tree.probeConstLeaf(first)) writeBlock(first, nullptr, tree.getValue(first), scan);
                }
    });
    const LeafSink sink = [&](const FloatLeaf& leaf, const float* block) {
        writeBlock(leaf.origin(), block, 0.0f, scans.local());
    };
    const int32_t r = pending.decode(grid, sink);
    // The topology is of no more use; the tree frees its nodes on TBB's
    // workers.
    grid.tree().clear();
    if (r != kOk) return r;
    const RangeScan scan = scans.combine([](RangeScan a, const RangeScan& b) {
        a.join(b);
        return a;
    });
    float mn = FLT_MAX, mx = -FLT_MAX;
    if (scan.unique()) {
        mn = scan.mn;
        mx = scan.mx;
    } else {
        for (long long i = 0; i < cells; ++i) widen(values[i], mn, mx);
    }
    slot->min = slot->data->min = mn;
    slot->max = slot->data->max = mx;
    return kOk;
}

void scaleGrid(FloatGrid& grid, float scale) {
    if (scale == 1.0f) return;
    for (auto it = grid.tree().beginValueAll(); it; ++it) it.setValue(*it * scale);
    grid.tree().root().setBackground(grid.background() * scale, false);
}

int32_t fillSparse(GridChannelProxy<float>* slot, FloatGrid::Ptr grid, const Coord& origin, float scale,
                   const int32_t size[3]) {
    scaleGrid(*grid, scale);
    SparseGrid* handle = newSparseGrid(grid, origin, size);
    if (!handle) return kNoMemory;
    float mn, mx;
    cellRange(*handle, &mn, &mx, true);
    if (!cdlAttachSparseChannel(slot, handle, handle->token, size, mn, mx)) {
        deleteGrid(handle, handle->token);
        return kNoMemory;
    }
    return kOk;
}

// The frame's transform takes a world point p to cell coordinates as
// p·M + t: the inverse of the grid's cell-to-world map, a cell being f voxels
// of the grid with cell 0 starting at the box's first voxel.
void setTransform(CindralFrameData* frame, const openvdb::math::Transform& t, const CoordBBox& box, long long f) {
    const Vec3d lo = box.min().asVec3d() - Vec3d(0.5);
    const Vec3d o = t.indexToWorld(lo);
    openvdb::Mat3d axes;
    for (int axis = 0; axis < 3; ++axis) {
        Vec3d step(0.0);
        step[axis] = double(f);
        axes.setRow(axis, t.indexToWorld(lo + step) - o);
    }
    const openvdb::Mat3d inv = axes.inverse();
    const Vec3d shift = -(o * inv);  // row vector times matrix
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) frame->transform[r * 3 + k] = float(inv(r, k));
    for (int k = 0; k < 3; ++k) frame->transform[9 + k] = float(shift[k]);
}

int32_t fill(CindralFrameData* frame, int32_t* keepsGrids, bool headerOnly, bool haveTrees,
             const CacheIO::GridMapping* mappings, int32_t count, const GridLookup& lookup, const GridLoader& loader,
             PendingTrees* pending) {
    std::vector<Source> sources;
    int taken = 0;
    for (int32_t i = 0; i < count; ++i) {
        const CacheIO::GridMapping& m = mappings[i];
        const int ch = m.channel;
        if (ch < 1 || ch >= GridChannels::kFileChannels || ch == GridChannels::ChRGB32 || (taken & (1 << ch)))
            continue;
        const std::string name = m.name.str ? m.name.str : "";
        GridBase::Ptr grid = lookup(name);
        if (!grid || !grid->isType<FloatGrid>()) continue;
        Source s{&m, ch, openvdb::gridPtrCast<FloatGrid>(grid), CoordBBox()};
        if (haveTrees) {
            s.box = s.grid->evalActiveVoxelBoundingBox();
        } else if (!fileBox(*s.grid, s.box)) {
            s.grid = openvdb::gridPtrCast<FloatGrid>(loader(name));
            if (!s.grid) continue;
            s.box = s.grid->evalActiveVoxelBoundingBox();
        }
        taken |= 1 << ch;
        sources.push_back(s);
    }
    if (sources.empty()) return kNoGrid;

    const openvdb::math::Transform& t = sources[0].grid->transform();
    if (!t.isLinear()) return kUnsupported;
    CoordBBox box;
    for (const Source& s : sources) {
        if (!(s.grid->transform() == t)) return kUnsupported;
        if (!s.box.empty()) box.expand(s.box);
    }
    if (box.empty()) box = CoordBBox(Coord(0), Coord(0));

    const long long dims[3] = {(long long)box.max().x() - box.min().x() + 1,
                               (long long)box.max().y() - box.min().y() + 1,
                               (long long)box.max().z() - box.min().z() + 1};
    const long long f = reduction(dims, cellLimit());
    int32_t size[3];
    for (int k = 0; k < 3; ++k) size[k] = int32_t(ceilDiv(dims[k], f));
    for (int k = 0; k < 3; ++k) frame->gridSize[k] = size[k];
    setTransform(frame, t, box, f);
    if (f > 1) frame->flags |= CindralFrameDataMinimal::kFlagDownsampled;
    for (const Source& s : sources) frame->channelMask |= 1 << s.channel;
    if (keepsGrids) *keepsGrids = 0;
    if (headerOnly) return kOk;

    // Without a place to report kept grids the values come dense.
    const bool sparse = keepsGrids && wantSparse((long long)size[0] * size[1] * size[2]);
    for (size_t i = 0; i < sources.size(); ++i) {
        const Source& s = sources[i];
        GridChannelProxy<float>* slot = &frame->channels[s.channel];
        // A tree read for this channel alone goes from the file straight
        // into the channel; others decode their leaves first.
        if (pending && pending->find(*s.grid)) {
            if (!sparse && f == 1 && s.grid->constTreePtr().use_count() <= 2) {
                const int32_t r = fillDenseDecoding(slot, *s.grid, *pending, box.min(), s.mapping->scale, size);
                if (r != kOk) return r;
                continue;
            }
            const int32_t r = pending->complete(*s.grid);
            if (r != kOk) return r;
        }
        FloatGrid::Ptr grid = s.grid;
        Coord origin = box.min();
        if (f > 1) {
            grid = downsample(*s.grid, box, f, size);
            origin = Coord(0);
        } else if (sparse) {
            // Kept grids are changed in place; one grid may fill two channels.
            bool shared = false;
            for (size_t j = 0; j < i; ++j) shared = shared || sources[j].grid == s.grid;
            if (shared) grid = s.grid->deepCopy();
        }
        // A tree read for this channel alone gives its leaves up as they are
        // copied; instances share their trees. (Counted: the grid's pointer
        // and the one asked for here.)
        const bool alone = grid->constTreePtr().use_count() <= 2;
        int32_t r = sparse ? fillSparse(slot, grid, origin, s.mapping->scale, size)
                           : fillDense(slot, *grid, alone, origin, s.mapping->scale, size);
        if (r != kOk) return r;
    }
    if (sparse) *keepsGrids = 1;
    return kOk;
}

bool canOpen(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// A grid that the structure check refused, with the check's result.
struct Refused {
    int32_t code;
};

// OpenVDB decodes the metadata of its delayed loading (block sizes kept for
// reading parts of a file) without checking them against the bytes at hand.
// Nothing here reads parts of files, so the type stays unregistered and such
// entries are skipped as unknown metadata of known length.
void dropDelayedLoadMetadata() {
    const openvdb::Name type = openvdb::io::DelayedLoadMetadata::staticTypeName();
    if (openvdb::Metadata::isRegisteredType(type)) openvdb::Metadata::unregisterType(type);
}

// Runs work, turning every exception into a result code. Under
// ThreadSanitizer the work keeps to the calling thread: TBB is not
// instrumented, so the sanitizer cannot see how its workers synchronise.
template<class Work>
int32_t guarded(Work work) {
    try {
#if defined(__SANITIZE_THREAD__)
        tbb::task_arena arena(1);
        return arena.execute(work);
#else
        return work();
#endif
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (const Refused& refused) {
        return refused.code;
    } catch (...) {
        return kDamaged;
    }
}

GridBase::Ptr findByName(const openvdb::GridPtrVec& grids, const std::string& name) {
    for (const GridBase::Ptr& g : grids)
        if (g && g->getName() == name) return g;
    return nullptr;
}

}  // namespace

int32_t initialize() {
    return guarded([] {
        openvdb::initialize();
        dropDelayedLoadMetadata();
        g_initialized = true;
        return kOk;
    });
}

int32_t importFile(const char* path, CindralFrameData* frame, int32_t* keepsGrids, bool headerOnly,
                   const CacheIO::GridMapping* mappings, int32_t count) {
    if (!g_initialized) return kNotInitialized;
    if (!path || !frame || count < 0 || (count > 0 && !mappings)) return kBadArgument;
    if (keepsGrids) *keepsGrids = 0;
    if (!canOpen(path)) return kCannotOpen;
    const int32_t result = guarded([&] {
        // OpenVDB reads only what the check has walked: the heads of all
        // grids, and the trees of the float grids asked for.
        dropDelayedLoadMetadata();
        VdbCheck check;
        const int32_t checked = check.open(path);
        if (checked != kOk) return checked;
        openvdb::io::File file(path);
        file.open(false);
        PendingTrees pending(check);
        // The first grid's box in its head tells the size of a dense
        // channel before its tree is checked and read.
        PreparedBlock block;
        pending.block = &block;
        const bool prepare = !headerOnly, mayKeepGrids = keepsGrids != nullptr;
        GridLoader loader = [&file, &check, &pending, &block, prepare,
                             mayKeepGrids](const std::string& name) -> GridBase::Ptr {
            bool isFloat = false;
            if (!check.find(name, &isFloat) || !isFloat || !file.hasGrid(name)) return nullptr;
            // The heads of all grids passed the check when it opened the file.
            GridBase::Ptr head;
            if (prepare && !block.started()) {
                head = file.readGridMetadata(name);
                prepareBlock(head, mayKeepGrids, block);
            }
            const int32_t r = check.checkGrid(name);
            if (r != kOk) throw Refused{r};
            // A grid's own tree comes in parallel; an instance's as OpenVDB
            // reads it, sharing its parent's.
            VdbCheck::TreeLayout layout;
            if (check.treeLayout(name, &layout)) {
                FloatGrid::Ptr grid = openvdb::gridPtrCast<FloatGrid>(head ? head : file.readGridMetadata(name));
                if (grid) {
                    grid->setTree(std::make_shared<openvdb::FloatTree>());
                    const int32_t t = readTopology(*grid, check, layout);
                    if (t != kOk) throw Refused{t};
                    // The topology's bytes are freed into the heap; the
                    // channel comes next.
                    giveBackFreedMemory();
                    pending.add(grid, layout);
                    return grid;
                }
            }
            return file.readGrid(name);
        };
        int32_t r;
        if (headerOnly) {
            openvdb::GridPtrVecPtr grids = file.readAllGridMetadata();
            GridLookup lookup = [&grids](const std::string& name) { return findByName(*grids, name); };
            r = fill(frame, keepsGrids, true, false, mappings, count, lookup, loader, &pending);
        } else {
            r = fill(frame, keepsGrids, false, true, mappings, count, loader, loader, &pending);
        }
        file.close();
        return r;
    });
    if (!headerOnly) giveBackFreedMemory();
    return result;
}

int32_t importBytes(const void* bytes, long long size, CindralFrameData* frame, int32_t* keepsGrids, bool headerOnly,
                    const CacheIO::GridMapping* mappings, int32_t count) {
    if (!g_initialized) return kNotInitialized;
    if (!bytes || size <= 0 || !frame || count < 0 || (count > 0 && !mappings)) return kBadArgument;
    if (keepsGrids) *keepsGrids = 0;
    // The bytes become an anonymous file, read as any other file is.
    const int fd = memfd_create("openvdbio", MFD_CLOEXEC);
    if (fd < 0) return kNoMemory;
    const char* at = static_cast<const char*>(bytes);
    for (long long left = size; left > 0;) {
        const ssize_t put = ::write(fd, at, size_t(left));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            ::close(fd);
            return kNoMemory;
        }
        at += put;
        left -= put;
    }
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    const int32_t r = importFile(path, frame, keepsGrids, headerOnly, mappings, count);
    ::close(fd);
    return r;
}

int32_t availableGrids(const char* path, char* out, int32_t size) {
    if (!g_initialized) return -kNotInitialized;
    if (!path) return -kBadArgument;
    if (out && size > 0) out[0] = 0;
    if (!canOpen(path)) return -kCannotOpen;
    int32_t r = guarded([&] {
        dropDelayedLoadMetadata();
        VdbCheck check;
        const int32_t checked = check.open(path);
        if (checked != kOk) return -checked;
        openvdb::io::File file(path);
        file.open(false);
        openvdb::GridPtrVecPtr grids = file.readAllGridMetadata();
        file.close();
        std::string text;
        int32_t n = 0;
        for (const GridBase::Ptr& g : *grids) {
            if (!g || !g->isType<FloatGrid>()) continue;
            text += g->getName() + ";";
            ++n;
        }
        if (out && size > 0) {
            size_t copied = text.size() < size_t(size - 1) ? text.size() : size_t(size - 1);
            std::memcpy(out, text.data(), copied);
            out[copied] = 0;
        }
        return n;
    });
    return r == kDamaged || r == kNoMemory ? -r : r;
}

int32_t exportFrame(const char* path, CindralFrameData* frame, const CacheIO::GridMapping* mappings, int32_t count) {
    if (!g_initialized) return kNotInitialized;
    if (!path || !frame || count < 0 || (count > 0 && !mappings)) return kBadArgument;
    return guarded([&] {
        openvdb::GridPtrVec grids;
        const float* m = frame->transform;
        for (int32_t i = 0; i < count; ++i) {
            const int ch = mappings[i].channel;
            if (ch < 1 || ch >= GridChannels::kFileChannels) continue;
            const GridChannelProxy<float>& slot = frame->channels[ch];
            if (!slot.valid || !slot.data) continue;
            const GridChannelData<float>& d = *slot.data;
            FloatGrid::Ptr grid;
            Coord origin(0);
            if (const SparseGrid* g = d.sparse ? asSparse(d.sparseGrid, d.sparseAccessor) : nullptr) {
                grid = g->grid->deepCopy();
                origin = g->origin;
            } else if (!d.sparse && d.values.data && d.values.count ==
                                                         (long long)d.size[0] * d.size[1] * d.size[2] &&
                       d.values.count > 0) {
                grid = FloatGrid::create(0.0f);
                openvdb::tools::Dense<float, openvdb::tools::LayoutXYZ> dense(
                    CoordBBox(Coord(0), Coord(d.size[0] - 1, d.size[1] - 1, d.size[2] - 1)), d.values.data);
                openvdb::tools::copyFromDense(dense, *grid, 0.0f);
            } else {
                continue;
            }
            // Index ijk is grid point ijk - origin + 0.5 of the frame; the
            // frame maps world to grid, the file's grid maps index to world.
            const openvdb::Mat3d toGrid(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
            if (std::fabs(toGrid.det()) < 1e-30) continue;
            const openvdb::Mat3d axes = toGrid.inverse();
            const Vec3d o = -(Vec3d(m[9], m[10], m[11]) * axes);
            const Vec3d shift = Vec3d(0.5) - origin.asVec3d();
            const Vec3d t = o + shift * axes;
            openvdb::Mat4d mat = openvdb::Mat4d::identity();
            for (int a = 0; a < 3; ++a)
                for (int k = 0; k < 3; ++k) mat(a, k) = axes(a, k);
            for (int k = 0; k < 3; ++k) mat(3, k) = t[k];
            grid->setTransform(openvdb::math::Transform::createLinearTransform(mat));
            grid->setName(mappings[i].name.str ? mappings[i].name.str : "");
            grids.push_back(grid);
        }
        if (grids.empty()) return int32_t(kNoGrid);
        openvdb::io::File file(path);
        file.write(grids);
        file.close();
        return int32_t(kOk);
    });
}

}  // namespace ovdbio
