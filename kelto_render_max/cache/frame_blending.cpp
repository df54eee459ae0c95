// Frame blending: the union grid of two frames, the three grid modes as
// parallel jobs, the particle and liquid steps and the frame fields.
#include "kelto_render_max/cache/frame_blending.h"

#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/cache/liquid_to_grid.h"
#include "kelto_render_max/cache/particle_blend.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/utils/cdl_platform.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

using CDLUtils::logPrintf;

namespace {

const int kChannels = GridChannels::kFileChannels;

const char* const kNoFrames = "Frame blending needs two source frames and a new frame";
const char* const kBadWeight = "Frame blending with an invalid weight";
const char* const kDifferentScale = "Blending frames with different scale";
const char* const kBadGrid = "Blending frames with an invalid or too large grid";
const char* const kChannelMemory = "Out of memory during frame blending - could not allocate grid channel %d";
const char* const kBufferMemory = "Out of memory during frame blending - could not allocate velocity blend buffers";
const char* const kPackedMemory = "Out of memory during frame blending - could not allocate packedGridData";
const char* const kJobsFailed = "Out of memory during frame blending - could not start the blend jobs";
const char* const kStopped = "Frame blending was stopped";
const char* const kRegisterFailed = "Out of memory during frame blending - could not register the blended frame";

// Offsets of o beyond this many cells make no grid this library can hold.
const double kMaxOffset = 1073741824.0;

// The caller logs the message with its fallback.
void fail(CacheLoadResult* out, const char* message) {
    // Replaces any softer result set earlier, such as the fallback to plain interpolation, because
    // the blend as a whole did not succeed.
    out->code = kLoadBlendFailed;
    out->message = message;
}

bool inside(const int32_t c[3], const int32_t n[3]) {
    return c[0] >= 0 && c[1] >= 0 && c[2] >= 0 && c[0] < n[0] && c[1] < n[1] && c[2] < n[2];
}

// The cell of p truncated toward zero, when it lies in [0, n).
bool truncatedCell(float p, int32_t n, int32_t& cell) {
    // Values between -1 and 0 truncate to cell 0, so -0.5 is accepted and -1 is not. NaN fails the
    // comparison. The last test is needed because float(n) can round up for a large n.
    if (!(p > -1.0f && p < float(n))) return false;
    cell = int32_t(p);
    return cell < n;
}

// floor(p + 0.5), when it lies in [0, n).
bool roundedCell(float p, int32_t n, int32_t& cell) {
    // 2.5 gives cell 3 and -0.5 gives cell 0, while -0.6 gives -1 and is refused. Unlike
    // truncatedCell this picks the nearest cell, as the precise tracing needs for its unfiltered
    // reads.
    const float q = std::floor(p + 0.5f);
    if (!(q >= 0.0f && q < float(n))) return false;
    cell = int32_t(q);
    return cell < n;
}

// Truncation toward zero, clamped into int32; NaN gives 0.
int32_t clampedInt(double v) {
    // The range is tested before the cast because converting a floating-point value that int32
    // cannot hold is undefined. 1.9 gives 1 and -1.9 gives -1.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return int32_t(v);
}

// Channels that MTInterpPreciseTracing multiplies by the smoke found at the sample and divides by
// the smoke sum at the end. A channel added here must be meaningful as such an average.
bool isSmokeWeighted(int k) {
    return k == GridChannels::ChT || k == GridChannels::ChRed || k == GridChannels::ChGreen ||
           k == GridChannels::ChBlue || k == GridChannels::ChWaveletU || k == GridChannels::ChWaveletV ||
           k == GridChannels::ChWaveletW;
}

// A range test, so it relies on the channel numbers from ChSpeed to ChVelZ being consecutive.
// Tracing writes these channels from the blended velocity and must not accumulate into them.
bool isVelocityOrSpeed(int k) { return k >= GridChannels::ChSpeed && k <= GridChannels::ChVelZ; }

// Cell coordinates of linear item i, stepped along x.
struct CellCursor {
    int32_t x, y, z;
    int32_t nx, ny;
    // Finds the start cell by division once per job; next() then only counts. In a grid of 4 x 3 x
    // 2, item 17 is z = 1 with rest 5, hence y = 1 and x = 1. The divisions need a grid without a
    // zero side, which holds because runCells starts no job for 0 cells.
    CellCursor(long long i, const int32_t n[3]) : nx(n[0]), ny(n[1]) {
        const long long plane = (long long)nx * ny;
        z = int32_t(i / plane);
        const long long r = i % plane;
        y = int32_t(r / nx);
        x = int32_t(r % nx);
    }
    void next() {
        if (++x < nx) return;
        x = 0;
        if (++y < ny) return;
        y = 0;
        ++z;
    }
};

// True on every 4096th call once the run was stopped.
bool pollStop(CDLUtils::CdlParallel* job, int& count) {
    // The counter is a local of the calling job, so threads share nothing here and the stop flag
    // is not read for each cell.
    if (++count < 4096) return false;
    count = 0;
    return job->isAborted();
}

// Uses the same element size as the limit test in unionGrid, three floats per cell. A size that
// cannot be counted becomes 0, and runCells then has nothing to do.
long long cellsOf(const int32_t size[3]) {
    const long long n = cdlGridCellCount(size, 3 * sizeof(float));
    return n < 0 ? 0 : n;
}

// Runs every cell of a job; false when the run could not be had or stopped.
bool runCells(CDLUtils::CdlParallel& job, long long cells) {
    // An empty grid counts as done before any thread is requested. The flag is read again after
    // the run because a stopped job returns early from its cells, leaving the output incomplete.
    if (cells <= 0) return true;
    if (!job.initThreads(-1) || !job.splitRange(cells) || !job.run(0)) return false;
    return !job.isAborted();
}

// Reports why a job did not finish.
bool ranOrFailed(CDLUtils::CdlParallel& job, long long cells, CacheLoadResult* out) {
    // The stop flag tells the two causes apart: set means the run was stopped, clear means
    // threads, ranges or the run itself could not be had.
    if (runCells(job, cells)) return true;
    fail(out, job.isAborted() ? kStopped : kJobsFailed);
    return false;
}

// ---------------------------------------------------------------------------
// The union grid.

struct UnionGrid {
    // All in cells: o is where A's cell (0, 0, 0) lies in B. Adding offA or offB to a cell of C
    // gives the cell of A or B at the same place. With o = 3, A 10 and B 8 cells long, C has 13
    // cells, offA = -3 and offB = 0; with o = -2, C has 10, offA = 0 and offB = -2.
    int32_t o[3];
    int32_t offA[3];
    int32_t offB[3];
    int32_t size[3];
};

double det3(const double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

void axisRows(const float t[12], double m[3][3]) {
    // Only the nine axis values are taken; t[9] to t[11] hold the translation, which unionGrid
    // applies separately.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] = t[3 * i + j];
}

// A and B must share their scale (the axis matrix of B over A's adds up to
// the identity, column by column) and give a grid this library can hold. A
// transform that is not finite or not invertible fails the scale test.
bool unionGrid(const CindralFrameData& A, const CindralFrameData& B, UnionGrid& u, CacheLoadResult* out) {
    for (int d = 0; d < 3; ++d) {
        if (A.gridSize[d] < 0 || B.gridSize[d] < 0) {
            fail(out, kBadGrid);
            return false;
        }
    }
    // Checked up front because NaN would otherwise spread through the determinants and the offset.
    for (int i = 0; i < 12; ++i) {
        if (!std::isfinite(A.transform[i]) || !std::isfinite(B.transform[i])) {
            fail(out, kDifferentScale);
            return false;
        }
    }
    double ma[3][3], mb[3][3];
    axisRows(A.transform, ma);
    axisRows(B.transform, mb);
    const double detA = det3(ma), detB = det3(mb);
    if (!(detA != 0.0) || !std::isfinite(detA) || !(detB != 0.0) || !std::isfinite(detB)) {
        fail(out, kDifferentScale);
        return false;
    }
    // N = A's axes inverted from the cofactors, kept as floats.
    float n[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Taking rows and columns cyclically gives the cofactor its sign without a separate
            // factor. Rows follow j and columns follow i, so the result is already transposed, as
            // an inverse needs.
            const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
            const double cof = ma[r0][c0] * ma[r1][c1] - ma[r0][c1] * ma[r1][c0];
            n[i][j] = float(cof / detA);
            if (!std::isfinite(n[i][j])) {
                fail(out, kDifferentScale);
                return false;
            }
        }
    }
    double len2 = 0.0;
    for (int j = 0; j < 3; ++j) {
        double column = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int l = 0; l < 3; ++l) column += double(n[i][l]) * mb[l][j];
        len2 += (column - 1.0) * (column - 1.0);
    }
    // For equal axes each column adds up to 1 and the length is 0. If B's axes are twice A's, each
    // column gives 2 and the length is about 1.73. The negated comparison also turns NaN into a
    // failure.
    if (!(std::sqrt(len2) <= 0.001)) {
        fail(out, kDifferentScale);
        return false;
    }
    // Cell (0, 0, 0) of A in B's cells: p = -tA·N in object space, p·MB + tB.
    double p[3];
    for (int j = 0; j < 3; ++j) {
        p[j] = 0.0;
        for (int i = 0; i < 3; ++i) p[j] -= double(A.transform[9 + i]) * n[i][j];
    }
    for (int j = 0; j < 3; ++j) {
        double q = B.transform[9 + j];
        for (int i = 0; i < 3; ++i) q += p[i] * mb[i][j];
        // The grids are aligned to whole cells, so a shift of 2.4 cells is treated as 2. The limit
        // below is tested before the cast to int32, and the negation catches NaN as well.
        const double r = std::floor(q + 0.5);
        if (!(std::fabs(r) <= kMaxOffset)) {
            fail(out, kBadGrid);
            return false;
        }
        u.o[j] = int32_t(r);
    }
    for (int d = 0; d < 3; ++d) {
        // Works in B's cells and in 64 bits: C runs from the lower of the two starts to the higher
        // of the two ends, and the sum of an offset and a size may pass int32 before it is tested.
        const long long o = u.o[d];
        const long long lo = o < 0 ? o : 0;
        const long long hiA = o + A.gridSize[d];
        const long long hi = hiA > B.gridSize[d] ? hiA : B.gridSize[d];
        if (hi - lo > INT_MAX) {
            fail(out, kBadGrid);
            return false;
        }
        u.size[d] = int32_t(hi - lo);
        u.offA[d] = -(u.o[d] > 0 ? u.o[d] : 0);
        u.offB[d] = u.o[d] < 0 ? u.o[d] : 0;
    }
    // Every cell of C may get a blend buffer entry of three floats.
    if (cdlGridCellCount(u.size, 3 * sizeof(float)) < 0) {
        fail(out, kBadGrid);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Grid mode 1 on the calling thread.

// Forward differences of A's channel along each axis, 0 on the last cell.
void forwardDifferences(const GridChannelProxy<float>& slot, const int32_t n[3], float* gradient) {
    // Fills three floats per cell of A in x-fastest order, the order MTCalcBlendSource uses to
    // index them. Values 1, 4, 6 along x give 3, 2, 0; an axis with a single cell gives 0
    // throughout.
    BlendCellReader r;
    r.bind(slot);
    long long i = 0;
    for (int32_t z = 0; z < n[2]; ++z)
        for (int32_t y = 0; y < n[1]; ++y)
            for (int32_t x = 0; x < n[0]; ++x, ++i) {
                const float v = r.at(x, y, z);
                float* g = gradient + 3 * i;
                g[0] = x < n[0] - 1 ? r.at(x + 1, y, z) - v : 0.0f;
                g[1] = y < n[1] - 1 ? r.at(x, y + 1, z) - v : 0.0f;
                g[2] = z < n[2] - 1 ? r.at(x, y, z + 1) - v : 0.0f;
            }
}

bool blendAlongVelocity(CacheLoadResult* out, CindralFrameData* A, CindralFrameData* B, CindralFrameData* C,
                        const UnionGrid& u, const bool blend[kChannels], float w, bool recompute,
                        float* buffers[kChannels]) {
    // The search fills, for each blended channel, a buffer of source positions that does not
    // depend on w. Without recompute a buffer already present is reused, so further weights for
    // the same frames skip the search; it must then come from the same A, B and union grid.
    const long long cellsC = cellsOf(C->gridSize);
    const long long cellsA = cellsOf(A->gridSize);
    if (cellsC <= 0) return true;
    if (recompute) {
        // Buffers of channels that take no part this time would be stale after a recompute, so
        // they are dropped here. Those of blended channels are replaced in the loop below.
        for (int k = 0; k < kChannels; ++k) {
            if (blend[k] || !buffers[k]) continue;
            vfree(buffers[k]);
            buffers[k] = nullptr;
        }
    }
    MTCalcBlendSource search(A, B, u.offA, u.offB, C->gridSize);
    for (int k = 0; k < kChannels; ++k) {
        if (!blend[k] || (!recompute && buffers[k])) continue;
        vfree(buffers[k]);
        buffers[k] = static_cast<float*>(vmalloc(size_t(cellsC) * 3 * sizeof(float)));
        float* gradient = nullptr;
        if (!buffers[k] || !CDLUtils::newArray(gradient, size_t(cellsA > 0 ? cellsA : 1) * 3)) {
            vfree(buffers[k]);
            buffers[k] = nullptr;
            fail(out, kBufferMemory);
            return false;
        }
        forwardDifferences(A->channels[k], A->gridSize, gradient);
        search.setChannel(k, gradient, buffers);
        const bool ran = ranOrFailed(search, cellsC, out);
        // Released before the result is looked at, so both outcomes free it. The search keeps only
        // a pointer to it and gets a new one through setChannel before its next run.
        delete[] gradient;
        if (!ran) {
            // A stopped search leaves no half-filled buffer behind.
            vfree(buffers[k]);
            buffers[k] = nullptr;
            return false;
        }
    }
    MTInterpUsingVelocity interp(A, buffers, C, blend, u.offA, w);
    return ranOrFailed(interp, cellsC, out);
}

}  // namespace

// ---------------------------------------------------------------------------
// BlendCellReader

void BlendCellReader::bind(const GridChannelProxy<float>& slot) {
    // Keeps pointers into the slot and copies no cells, so the slot must stay allocated and
    // unchanged while the reader is in use. An invalid slot leaves a size of 0 on all axes.
    data = slot.valid ? slot.data : nullptr;
    dense = nullptr;
    for (int d = 0; d < 3; ++d) size[d] = data ? data->size[d] : 0;
    if (!data) return;
    // Dense values are read directly when they cover the slot's size.
    const long long n = gridCellCount(*data);
    if (!data->sparse && data->values.data && data->values.count >= n) dense = data->values.data;
}

// ---------------------------------------------------------------------------
// MTLinInterpCache

MTLinInterpCache::MTLinInterpCache(CindralFrameData* A, CindralFrameData* B, CindralFrameData* C,
                                   const int32_t offA[3], const int32_t offB[3], float w)
    : CdlParallel(nullptr), A_(A), B_(B), C_(C), w_(w), wA_(1.0f - w) {
    for (int d = 0; d < 3; ++d) {
        offA_[d] = offA[d];
        offB_[d] = offB[d];
    }
}

const char* MTLinInterpCache::getName() { return "MTLinInterpCache"; }

// Must be called before each run, as the job handles one channel at a time. A bad channel or one
// without dense values in C leaves out_ null, and the job then writes nothing.
void MTLinInterpCache::setChannel(int k) {
    out_ = k >= 0 && k < kChannels ? C_->channels[k].denseValues() : nullptr;
    if (!out_) return;
    a_.bind(A_->channels[k]);
    b_.bind(B_->channels[k]);
    // Colour is weighted by smoke only when C has a smoke channel; the amounts themselves are read
    // from A and B, so the order in which C's channels are filled does not matter.
    colour_ = (k == GridChannels::ChRed || k == GridChannels::ChGreen || k == GridChannels::ChBlue) &&
              C_->channels[GridChannels::ChSmoke].valid;
    smokeA_.bind(A_->channels[GridChannels::ChSmoke]);
    smokeB_.bind(B_->channels[GridChannels::ChSmoke]);
}

bool MTLinInterpCache::compute() { return out_ && runCells(*this, cellsOf(C_->gridSize)); }

void MTLinInterpCache::doParallelJob(CDLUtils::Job* job) {
    // Threads write only the cells of their own range in out_ and just read the sources, so no
    // locking is needed.
    if (!job || !out_ || job->start >= job->end) return;
    const int32_t* nA = A_->gridSize;
    const int32_t* nB = B_->gridSize;
    CellCursor c(job->start, C_->gridSize);
    int poll = 0;
    for (long long i = job->start; i < job->end; ++i, c.next()) {
        if (pollStop(this, poll)) return;
        const int32_t ia[3] = {c.x + offA_[0], c.y + offA_[1], c.z + offA_[2]};
        const int32_t ib[3] = {c.x + offB_[0], c.y + offB_[1], c.z + offB_[2]};
        const bool inA = inside(ia, nA), inB = inside(ib, nB);
        // A cell outside a source counts as 0, so where only one grid reaches, the value fades
        // with that frame's weight.
        const float a = inA ? a_.at(ia[0], ia[1], ia[2]) : 0.0f;
        const float b = inB ? b_.at(ib[0], ib[1], ib[2]) : 0.0f;
        float wA = wA_, wB = w_;
        if (colour_) {
            // Colour follows the smoke that carries it; the weights sum to 1.
            const float sA = wA_ * (inA ? smokeA_.at(ia[0], ia[1], ia[2]) : 0.0f);
            const float sB = w_ * (inB ? smokeB_.at(ib[0], ib[1], ib[2]) : 0.0f);
            // With w = 0.25, smoke 0.4 in A and 0.8 in B, sA is 0.3 and sB is 0.2, so B's colour
            // gets 0.4 and A's 0.6. With almost no smoke the quotient would be unstable, and the
            // colour is set to 0.
            if (sA + sB > 0.0001f) {
                wB = sB / (sA + sB);
                wA = 1.0f - wB;
            } else {
                wA = wB = 0.0f;
            }
        }
        out_[i] = wA * a + wB * b;
    }
}

// ---------------------------------------------------------------------------
// MTCalcBlendSource

MTCalcBlendSource::MTCalcBlendSource(CindralFrameData* A, CindralFrameData* B, const int32_t offA[3],
                                     const int32_t offB[3], const int32_t sizeC[3])
    : CdlParallel(nullptr), A_(A), B_(B), backward_(-A->secondsPerFrame) {
    for (int d = 0; d < 3; ++d) {
        offA_[d] = offA[d];
        offB_[d] = offB[d];
        sizeA_[d] = A->gridSize[d];
        sizeB_[d] = B->gridSize[d];
        sizeC_[d] = sizeC[d];
    }
    // Bound once for all channels, so A's velocity must already be readable in its slots;
    // blendFrames calls getChannel on the three components before it picks this mode.
    for (int d = 0; d < 3; ++d) velocity_[d].bind(A->channels[GridChannels::ChVelX + d]);
}

const char* MTCalcBlendSource::getName() { return "MTCalcBlendSource"; }

// Keeps the two pointers without taking ownership: the gradient and the buffer of channel k must
// live until the run is over. The value to search for comes from B's channel.
void MTCalcBlendSource::setChannel(int k, const float* gradient, float* const* buffers) {
    channel_ = k >= 0 && k < kChannels ? k : 0;
    gradient_ = gradient;
    buffers_ = buffers;
    target_.bind(B_->channels[channel_]);
}

bool MTCalcBlendSource::compute() {
    return gradient_ && buffers_ && buffers_[channel_] && runCells(*this, cellsOf(sizeC_));
}

void MTCalcBlendSource::doParallelJob(CDLUtils::Job* job) {
    if (!job || !gradient_ || !buffers_ || job->start >= job->end) return;
    float* buffer = buffers_[channel_];
    if (!buffer) return;
    // For each cell of C the job looks in A for a place whose value equals B's value in that cell,
    // starting half a frame upstream. The place is stored as a position in A's cells, which
    // MTInterpUsingVelocity moves towards in proportion to w.
    const int k = channel_;
    CellCursor c(job->start, sizeC_);
    int poll = 0;
    for (long long i = job->start; i < job->end; ++i, c.next()) {
        if (pollStop(this, poll)) return;
        const int32_t ia[3] = {c.x + offA_[0], c.y + offA_[1], c.z + offA_[2]};
        const int32_t ib[3] = {c.x + offB_[0], c.y + offB_[1], c.z + offB_[2]};
        const float a[3] = {float(ia[0]), float(ia[1]), float(ia[2])};
        // One frame backwards along A's velocity.
        float v[3] = {0.0f, 0.0f, 0.0f};
        if (inside(ia, sizeA_))
            for (int d = 0; d < 3; ++d) v[d] = velocity_[d].at(ia[0], ia[1], ia[2]) * backward_;
        // Squared length of the whole one-frame path, the limit for the walk through flat areas
        // below.
        const float e = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        const float target = inside(ib, sizeB_) ? target_.at(ib[0], ib[1], ib[2]) : 0.0f;

        float p[3] = {a[0] + v[0] * 0.5f, a[1] + v[1] * 0.5f, a[2] + v[2] * 0.5f};
        float best[3] = {p[0], p[1], p[2]};
        float least = FLT_MAX;
        bool atStart = false;
        for (int step = 0; step < 20; ++step) {
            float sample = 0.0f;
            // Leaving A ends the search with the best place so far. If the very first sample
            // fails, that is the starting point, since best was set to it.
            if (!A_->sampleChannelsLinear(p, k, 1, &sample)) break;
            const float diff = sample - target;
            const float size = std::fabs(diff);
            if (size < least) {
                for (int d = 0; d < 3; ++d) best[d] = p[d];
                least = size;
            }
            int32_t cell[3];
            if (!truncatedCell(p[0], sizeA_[0], cell[0]) || !truncatedCell(p[1], sizeA_[1], cell[1]) ||
                !truncatedCell(p[2], sizeA_[2], cell[2]))
                break;
            const long long at = cell[0] + (long long)sizeA_[0] * (cell[1] + (long long)sizeA_[1] * cell[2]);
            const float* g = gradient_ + 3 * at;
            const float g2 = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
            if (g2 >= 0.0001f) {
                // A Newton step along the gradient, damped by 0.7. A difference of 2 on a gradient
                // of (4, 0, 0) gives 2 / 16 * 0.7 * 4 = 0.35 cells instead of 0.5. Steps are
                // limited to one cell, as the gradient only describes the nearest neighbours.
                const float f = diff / g2 * 0.7f;
                float s[3] = {f * g[0], f * g[1], f * g[2]};
                const float len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
                if (len > 1.0f)
                    for (float& x : s) x /= len;
                for (int d = 0; d < 3; ++d) p[d] -= s[d];
            } else {
                const float dx = p[0] - a[0], dy = p[1] - a[1], dz = p[2] - a[2];
                // Without a usable gradient the search walks upstream. Once p is a full frame's
                // path away from the cell, nothing suitable lies on the way and the cell's own
                // position is used. With no velocity e is 0, so this happens at once and the
                // division below is not reached.
                if (dx * dx + dy * dy + dz * dz >= e) {
                    atStart = true;
                    break;
                }
                // e > 0 here: walk one cell further back.
                const float len = std::sqrt(e);
                for (int d = 0; d < 3; ++d) p[d] += v[d] / len;
            }
        }
        float* o = buffer + 3 * i;
        for (int d = 0; d < 3; ++d) o[d] = atStart ? a[d] : best[d];
    }
}

// ---------------------------------------------------------------------------
// MTInterpUsingVelocity

MTInterpUsingVelocity::MTInterpUsingVelocity(CindralFrameData* A, float* const* buffers, CindralFrameData* C,
                                             const bool blend[GridChannels::kFileChannels], const int32_t offA[3],
                                             float w)
    : CdlParallel(nullptr), A_(A), w_(w) {
    for (int d = 0; d < 3; ++d) {
        offA_[d] = offA[d];
        sizeC_[d] = C->gridSize[d];
    }
    // Packs the usable channels to the front of the arrays, so the cell loop needs no tests. A
    // channel is left out when it is not blended, has no position buffer or has no dense values in
    // C.
    for (int k = 0; k < kChannels; ++k) {
        float* out = C->channels[k].valid ? C->channels[k].denseValues() : nullptr;
        if (!blend || !blend[k] || !buffers || !buffers[k] || !out) continue;
        channel_[count_] = k;
        source_[count_] = buffers[k];
        out_[count_] = out;
        ++count_;
    }
}

const char* MTInterpUsingVelocity::getName() { return "MTInterpUsingVelocity"; }

// Without a usable channel it asks for 0 cells, which runCells reports as done.
bool MTInterpUsingVelocity::compute() { return runCells(*this, count_ > 0 ? cellsOf(sizeC_) : 0); }

void MTInterpUsingVelocity::doParallelJob(CDLUtils::Job* job) {
    if (!job || count_ == 0 || job->start >= job->end) return;
    const float wa = 1.0f - w_;
    CellCursor c(job->start, sizeC_);
    int poll = 0;
    for (long long i = job->start; i < job->end; ++i, c.next()) {
        if (pollStop(this, poll)) return;
        const float a[3] = {float(c.x + offA_[0]), float(c.y + offA_[1]), float(c.z + offA_[2])};
        for (int j = 0; j < count_; ++j) {
            const float* s = source_[j] + 3 * i;
            // At w = 0 this is the cell itself, at w = 1 the place found by the search. From x =
            // 10 towards 6 with w = 0.25 it is 9. Values are sampled from A alone; B takes part
            // only through those places.
            const float p[3] = {wa * a[0] + w_ * s[0], wa * a[1] + w_ * s[1], wa * a[2] + w_ * s[2]};
            float value = 0.0f;
            A_->sampleChannelsLinear(p, channel_[j], 1, &value);
            out_[j][i] = value;
        }
    }
}

// ---------------------------------------------------------------------------
// MTInterpPreciseTracing

MTInterpPreciseTracing::MTInterpPreciseTracing(CindralFrameData* A, CindralFrameData* B, CindralFrameData* C,
                                               const bool blend[GridChannels::kFileChannels],
                                               const int32_t offA[3], const int32_t offB[3], float w)
    : CdlParallel(nullptr), A_(A), B_(B), w_(w) {
    for (int d = 0; d < 3; ++d) {
        offA_[d] = offA[d];
        offB_[d] = offB[d];
        sizeA_[d] = A->gridSize[d];
        sizeB_[d] = B->gridSize[d];
        sizeC_[d] = C->gridSize[d];
    }
    // The smoke rules below need smoke on both sides; with one missing, the smoke-carried channels
    // are blended like the rest.
    smokeBoth_ = A->channels[GridChannels::ChSmoke].valid && B->channels[GridChannels::ChSmoke].valid;
    smokeA_.bind(A->channels[GridChannels::ChSmoke]);
    smokeB_.bind(B->channels[GridChannels::ChSmoke]);
    // Stays true only if B has all three origin components, because the distance computed from
    // them needs each axis.
    origin_ = true;
    for (int d = 0; d < 3; ++d) {
        originB_[d].bind(B->channels[GridChannels::ChAdvOriginX + d]);
        origin_ = origin_ && originB_[d].bound();
    }
    for (int k = 0; k < kChannels; ++k) {
        // Only slots that both sources hold and C holds densely are written.
        float* out = C->channels[k].valid ? C->channels[k].denseValues() : nullptr;
        if (!blend || !blend[k] || !out || !A->channels[k].valid || !B->channels[k].valid) continue;
        channel_[count_] = k;
        out_[count_] = out;
        a_[count_].bind(A->channels[k]);
        b_[count_].bind(B->channels[k]);
        ++count_;
    }
}

const char* MTInterpPreciseTracing::getName() { return "MTInterpPreciseTracing"; }

bool MTInterpPreciseTracing::compute() { return runCells(*this, count_ > 0 ? cellsOf(sizeC_) : 0); }

void MTInterpPreciseTracing::doParallelJob(CDLUtils::Job* job) {
    if (!job || count_ == 0 || job->start >= job->end) return;
    const float w = w_, wa = 1.0f - w_;
    // B's share in velocity and in the traced samples grows with the square of w: at w = 0.5 B
    // counts 0.25 and A 0.75.
    const float w2 = w * w, wa2 = 1.0f - w2;
    const float spfA = A_->secondsPerFrame, spfB = B_->secondsPerFrame;
    CellCursor c(job->start, sizeC_);
    int poll = 0;
    for (long long i = job->start; i < job->end; ++i, c.next()) {
        if (pollStop(this, poll)) return;
        const int32_t ia[3] = {c.x + offA_[0], c.y + offA_[1], c.z + offA_[2]};
        const int32_t ib[3] = {c.x + offB_[0], c.y + offB_[1], c.z + offB_[2]};
        const bool inA = inside(ia, sizeA_), inB = inside(ib, sizeB_);

        // Each component on its own: a frame may lack one of them.
        float vA[3], vB[3], v[3];
        for (int d = 0; d < 3; ++d) {
            A_->readVoxelChannels(ia, GridChannels::ChVelX + d, 1, &vA[d]);
            B_->readVoxelChannels(ib, GridChannels::ChVelX + d, 1, &vB[d]);
        }
        for (int d = 0; d < 3; ++d) v[d] = w2 * vB[d] + wa2 * vA[d];
        // Taken from the blended vector, not from the two speed channels, so speed and velocity
        // stay consistent in traced cells. The linear branch below overwrites both.
        const float speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (int j = 0; j < count_; ++j) {
            const int k = channel_[j];
            if (k == GridChannels::ChSpeed) out_[j][i] = speed;
            else if (k >= GridChannels::ChVelX && k <= GridChannels::ChVelZ) out_[j][i] = v[k - GridChannels::ChVelX];
        }

        float dA[3], dB[3];
        for (int d = 0; d < 3; ++d) {
            dA[d] = vA[d] * spfA;
            dB[d] = vB[d] * spfB;
        }
        const float dA2 = dA[0] * dA[0] + dA[1] * dA[1] + dA[2] * dA[2];
        const float dB2 = dB[0] * dB[0] + dB[1] * dB[1] + dB[2] * dB[2];
        // Tracing needs the cell in both grids and some movement: 0.25 is the square of half a
        // cell. Past this test at least one of dA2 and dB2 is 0.25 or more, which keeps the
        // division by their roots below away from zero.
        bool linear = !inA || !inB || (dA2 < 0.25f && dB2 < 0.25f);
        if (!linear && smokeBoth_)
            linear = smokeA_.at(ia[0], ia[1], ia[2]) < 0.000001f && smokeB_.at(ib[0], ib[1], ib[2]) < 0.000001f;
        if (linear) {
            for (int j = 0; j < count_; ++j) {
                const float a = inA ? a_[j].at(ia[0], ia[1], ia[2]) : 0.0f;
                const float b = inB ? b_[j].at(ib[0], ib[1], ib[2]) : 0.0f;
                // Where only one grid reaches, its value is taken in full, as the other term is 0;
                // outside both the result is 0. Mode 0 would scale the value by the frame's weight
                // instead.
                out_[j][i] = inA && inB ? wa * a + w * b : a + b;
            }
            continue;
        }

        float D[3];
        for (int d = 0; d < 3; ++d) D[d] = w2 * dB[d] + wa2 * dA[d];
        if (origin_) {
            double r2 = 0.0;
            for (int d = 0; d < 3; ++d) {
                // The channel holds the origin as a fraction of B's grid, so the size turns it
                // into cells; the fraction is cut off to name a cell.
                const float cellOrigin = float(sizeB_[d]) * originB_[d].at(ib[0], ib[1], ib[2]);
                const double r = double(ib[d]) - double(clampedInt(cellOrigin));
                r2 += r * r;
            }
            // Stretches the path so that its length follows the distance to the origin instead of
            // the speed. With paths of 2 and 4 cells and an origin 6 cells away the factor is 2 *
            // 6 / (2 + 4) = 2.
            const float scale = float(2.0 * std::sqrt(r2)) / (std::sqrt(dA2) + std::sqrt(dB2));
            for (float& x : D) x *= scale;
        }

        // The two sides add into these cells, so they must start from 0. Velocity and speed are
        // already final and stay as they are.
        for (int j = 0; j < count_; ++j)
            if (!isVelocityOrSpeed(channel_[j])) out_[j][i] = 0.0f;

        // Backwards from A, then forwards from B; the smoke taken along
        // weights the channels it carries.
        float smokeSum = 0.0f;
        for (int side = 0; side < 2; ++side) {
            CindralFrameData* F = side == 0 ? A_ : B_;
            const int32_t* at = side == 0 ? ia : ib;
            const int32_t* n = side == 0 ? sizeA_ : sizeB_;
            // The samples lie on one path through the cell. With w = 0.25 and D = (4, 0, 0), A is
            // read 1 cell back and B 3 cells forward.
            const float along = side == 0 ? -w : wa;
            const float weight = side == 0 ? wa2 : w2;
            const BlendCellReader* readers = side == 0 ? a_ : b_;
            const float p[3] = {float(at[0]) + along * D[0], float(at[1]) + along * D[1], float(at[2]) + along * D[2]};
            int32_t cell[3];
            if (!roundedCell(p[0], n[0], cell[0]) || !roundedCell(p[1], n[1], cell[1]) ||
                !roundedCell(p[2], n[2], cell[2]))
                continue;
            float s = 0.0f;
            if (smokeBoth_) {
                F->sampleChannelsLinear(p, GridChannels::ChSmoke, 1, &s);
                s *= weight;
            }
            smokeSum += s;
            for (int j = 0; j < count_; ++j) {
                const int k = channel_[j];
                if (k == GridChannels::ChSmoke) {
                    out_[j][i] += s;
                } else if (isSmokeWeighted(k) && smokeBoth_) {
                    // Smoke-carried channels use the nearest cell, not a filtered sample, and go
                    // in multiplied by the smoke; the loop after both sides divides by the total.
                    out_[j][i] += readers[j].at(cell[0], cell[1], cell[2]) * s;
                } else if (!isVelocityOrSpeed(k)) {
                    float value = 0.0f;
                    F->sampleChannelsLinear(p, k, 1, &value);
                    out_[j][i] += value * weight;
                }
            }
        }
        if (!smokeBoth_) continue;
        for (int j = 0; j < count_; ++j) {
            if (!isSmokeWeighted(channel_[j])) continue;
            // A value of 300 with smoke share 0.3 and one of 500 with 0.1 give (90 + 50) / 0.4 =
            // 350. If no smoke was met on either side there is nothing to divide by, and the
            // cell's own values are blended linearly.
            if (smokeSum > 0.0f)
                out_[j][i] /= smokeSum;
            else
                out_[j][i] = wa * a_[j].at(ia[0], ia[1], ia[2]) + w * b_[j].at(ib[0], ib[1], ib[2]);
        }
    }
}

// ---------------------------------------------------------------------------
// blendFrames

void blendFrames(CacheLoadResult* out, CindralFrameData* A, CindralFrameData* B, CindralFrameData* C, float w,
                 int blendMode, bool recompute, float* blendBuffers[GridChannels::kFileChannels]) {
    if (!out) return;
    out->code = kLoadOk;
    out->message = "";
    // C must be a separate frame: its channels and particles are released below while A and B are
    // still to be read.
    if (!A || !B || !C || C == A || C == B) {
        fail(out, kNoFrames);
        return;
    }
    if (!std::isfinite(w)) {
        fail(out, kBadWeight);
        return;
    }
    // The low byte selects the grid mode and the bits above it the particle mode, so 0x102 means
    // grid mode 2 with particle mode 1. Grid modes above 2 blend no channel, and particle modes
    // other than 0 and 1 leave C without particles.
    int g = blendMode & 0xFF;
    const int particleMode = blendMode >> 8;

    if (g == 1 || g == 2) {
        bool velocity = true;
        for (int k = GridChannels::ChVelX; k <= GridChannels::ChVelZ; ++k)
            if (!A->getChannel(k).valid) velocity = false;
        if (!velocity) {
            logPrintf("Frame Blending - could not expand the Grid Velocity channel, falling back to Interpolation!\n");
            // A warning, not a failure: the blend goes on linearly, and the code stays unless a
            // later step fails.
            out->code = kLoadBlendNoVelocity;
            g = 0;
        } else if (g == 2) {
            bool origin = true;
            for (int k = GridChannels::ChAdvOriginX; k <= GridChannels::ChAdvOriginZ; ++k)
                if (!A->getChannel(k).valid) origin = false;
            if (!origin)
                logPrintf("Frame Blending - could not expand the Grid Advection Origin channel, blend quality may "
                          "suffer!\n");
        }
    }

    UnionGrid u;
    // Runs before C is touched, so frames that do not fit together leave C as it was.
    if (!unionGrid(*A, *B, u, out)) return;
    for (int d = 0; d < 3; ++d) C->gridSize[d] = u.size[d];
    std::memcpy(C->transform, A->transform, sizeof C->transform);
    // C starts max(o, 0) cells before A, so A's cell numbers grow by that amount. With o = 3, A's
    // cell 0 becomes cell 3 of C, matching offA = -3.
    for (int d = 0; d < 3; ++d) C->transform[9 + d] += float(u.o[d] > 0 ? u.o[d] : 0);
    C->releaseChannels();

    bool blend[kChannels] = {};
    if (g <= 2)
        for (int k = 0; k < kChannels; ++k) blend[k] = A->hasMaskChannel(k) && B->hasMaskChannel(k);
    C->particleSystems.freeData();

    if (particleMode == 0 || particleMode == 1) {
        CacheLoadResult particles;
        if (particleMode == 0)
            blendParticlesById(&particles, A, B, C, w, u.offA, u.offB);
        else
            blendParticlesDissolve(&particles, A, B, C, w);
        if (particles.code == kLoadBlendFailed) {
            fail(out, particles.message.c_str());
            return;
        }
        // The particle step's code is taken over only when nothing was reported before, so the
        // missing velocity is not hidden; its message is appended in both cases.
        if (out->code == kLoadOk) out->code = particles.code;
        if (!particles.message.isEmpty()) {
            out->message += "\n";
            out->message += particles.message;
        }
    }

    // Comes after the particle step because it works on C and is not given the sources. Channels
    // it makes valid are struck from the blend list in the next loop, so the grid blend does not
    // overwrite them.
    if (blend[GridChannels::ChT]) {
        CacheLoadResult liquid;
        if (!buildLiquidChannels(&liquid, C, blend)) {
            fail(out, liquid.message.c_str());
            return;
        }
    }

    for (int k = 0; k < kChannels; ++k) {
        if (!blend[k]) continue;
        if (C->channels[k].valid || !A->getChannel(k).valid || !B->getChannel(k).valid) {
            blend[k] = false;
            continue;
        }
        GridChannelProxy<float>& slot = C->channels[k];
        // The jobs write through denseValues(), so a slot without them counts as failed, except in
        // a grid with no cells. The slot is released before reporting so that it does not stay
        // half made.
        if (!slot.allocate(C->gridSize) || (cellsOf(C->gridSize) > 0 && !slot.denseValues())) {
            slot.release();
            CDLUtils::CdlString text;
            text.format(kChannelMemory, k);
            fail(out, text.isEmpty() ? "Out of memory during frame blending" : text.c_str());
            return;
        }
    }

    const long long cells = cellsOf(C->gridSize);
    switch (g) {
    case 0: {
        MTLinInterpCache job(A, B, C, u.offA, u.offB, w);
        for (int k = 0; k < kChannels; ++k) {
            if (!blend[k]) continue;
            job.setChannel(k);
            if (!ranOrFailed(job, cells, out)) return;
        }
        break;
    }
    case 1: {
        float* own[kChannels] = {};
        // Buffers handed in by the caller stay with the caller and can serve the next weight.
        // Without them, local ones are filled afresh and freed below, before the result is tested,
        // so a failure frees them too.
        float** buffers = blendBuffers ? blendBuffers : own;
        const bool ok = blendAlongVelocity(out, A, B, C, u, blend, w, recompute || !blendBuffers, buffers);
        for (float*& b : own) vfree(b);
        if (!ok) return;
        break;
    }
    case 2: {
        // The tracing reads smoke, velocity and advection origin of both.
        const int reads[] = {GridChannels::ChSmoke, GridChannels::ChVelX, GridChannels::ChVelY,
                             GridChannels::ChVelZ, GridChannels::ChAdvOriginX, GridChannels::ChAdvOriginY,
                             GridChannels::ChAdvOriginZ};
        for (int k : reads) {
            // Called for their effect on the slots: the job's constructor binds the channels
            // directly and does not go through getChannel.
            A->getChannel(k);
            B->getChannel(k);
        }
        MTInterpPreciseTracing job(A, B, C, blend, u.offA, u.offB, w);
        if (!ranOrFailed(job, cells, out)) return;
        break;
    }
    default:
        break;
    }

    // The blended channels are dense, so the packed data is reduced to a single zero. A block
    // already one int long is kept as it is.
    if (C->packedGridDataSzInts != 1) {
        if (!C->allocatePackedGridData(1)) {
            fail(out, kPackedMemory);
            return;
        }
        C->packedGridData[0] = 0;
    }

    const float wa = 1.0f - w;
    // The fraction is cut off: frames 10 and 13 at w = 0.5 give 11.5 and become frame 11.
    C->frameNumber = clampedInt(float(A->frameNumber) * wa + float(B->frameNumber) * w);
    C->flushOnUnlock = A->flushOnUnlock;
    C->secondsPerFrame = w * A->secondsPerFrame;
    C->channelMask = A->channelMask & B->channelMask;
    const double wd = w, wad = 1.0 - wd;
    CindralFrameSettingsBlock& s = C->settingsBlock;
    const CindralFrameSettingsBlock& sa = A->settingsBlock;
    const CindralFrameSettingsBlock& sb = B->settingsBlock;
    s.settingsValueA = wd * sb.settingsValueA + wad * sa.settingsValueA;
    s.frameTime = wd * sb.frameTime + wad * sa.frameTime;
    s.settingsValueC = wd * sb.settingsValueC + wad * sa.settingsValueC;
    s.settingsValueB = sa.settingsValueB;
    const int32_t both = CindralFrameDataMinimal::kFlagMaskBit31 | CindralFrameDataMinimal::kFlagStreamEnded;
    const int32_t either = CindralFrameDataMinimal::kFlagHeaderOnly;
    // The flags decided here are cleared in C first. Two of them are set only if both sources have
    // them, the header-only flag if either has it; C's other flags are kept.
    int32_t flags = C->flags & ~(both | either);
    flags |= A->flags & B->flags & both;
    flags |= (A->flags | B->flags) & either;
    C->flags = flags;

    auto hasBounds = [](const CindralFrameData* f) {
        for (int d = 0; d < 3; ++d)
            if (f->boundsMin[d] != 1e20f || f->boundsMax[d] != -1e20f) return true;
        return false;
    };
    const bool bounds = hasBounds(A) && hasBounds(B);
    for (int d = 0; d < 3; ++d) {
        C->boundsMin[d] = bounds ? wa * A->boundsMin[d] + w * B->boundsMin[d] : 1e20f;
        C->boundsMax[d] = bounds ? wa * A->boundsMax[d] + w * B->boundsMax[d] : -1e20f;
    }
    if (!A->infoText.isEmpty())
        C->infoText = A->infoText;
    else if (!B->infoText.isEmpty())
        C->infoText = B->infoText;
    C->path.format("blend %.2f of %s + %s", double(w), A->path.c_str(), B->path.c_str());
    const uint64_t timeA = uint64_t(CDLUtils::getFileTime(A->path.c_str()));
    const uint64_t timeB = uint64_t(CDLUtils::getFileTime(B->path.c_str()));
    // Halving before adding keeps the sum within 64 bits; two odd times lose one unit by it.
    C->fileTime = (long long)(timeA / 2 + timeB / 2);

    // Registered last, so the frame enters the registry only after its grid and fields are filled.
    // If that fails, the whole blend is reported as failed.
    if (!acquireFrameData(C, true)) fail(out, kRegisterFailed);
}
