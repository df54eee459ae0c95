/*
 * Smooths a channel in place where its values change sharply and leaves flat areas alone.
 * smoothFrame picks the channels and smoothChannel checks the storage, then smoothSteps runs the
 * stages in a fixed order: noise, one gradient pass over the noisy values, then the blur passes.
 * Each blur pass counts the selected cells, lets the jobs write blurred values into a separate
 * results array, and copies them back on the calling thread. Counting, blurring and copying must
 * visit the same cells in the same z, y, x order with the same threshold, because results holds
 * values without their cell indices.
 */
#include "kelto_render_max/cache/grid_smoothing.h"

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "platform/win/win32_threads.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstring>

using CDLUtils::logPrintf;

namespace {

typedef std::array<float, 27> Kernel;

// wz[dz + 1] * wy[dy + 1] * wx[dx + 1] at (dz + 1) * 9 + (dy + 1) * 3 + (dx + 1).
constexpr Kernel separable(const float (&wz)[3], const float (&wy)[3], const float (&wx)[3]) {
    Kernel k{};
    for (int c = 0; c < 3; ++c)
        for (int b = 0; b < 3; ++b)
            for (int a = 0; a < 3; ++a) k[c * 9 + b * 3 + a] = wz[c] * wy[b] * wx[a];
    return k;
}

constexpr float kSmooth[3] = {1.0f, 2.0f, 1.0f};
constexpr float kHalfSmooth[3] = {0.5f, 1.0f, 0.5f};
constexpr float kDiff[3] = {-1.0f, 0.0f, 1.0f};

// The weights of the centre cell and a corner are 1 * 2 * 2 = 4 and 0.5 * 1 * 1 = 0.5, so after
// kBlurScale the centre counts for 4 / 32 = 0.125 of the result.
constexpr Kernel kBlur = separable(kHalfSmooth, kSmooth, kSmooth);  // sums to 32
// Each gradient kernel has weights summing to +16 on one side and -16 on the other, so a constant
// neighbourhood gives 0. Values in 0..1 give at most 16 per axis, which kGradientScale turns into
// a magnitude of at most 1, up to rounding.
constexpr Kernel kGradX = separable(kSmooth, kSmooth, kDiff);
constexpr Kernel kGradY = separable(kSmooth, kDiff, kSmooth);
constexpr Kernel kGradZ = separable(kDiff, kSmooth, kSmooth);

// 1 / (16 sqrt 3).
const float kGradientScale = 0.03608439f;
const float kBlurScale = 0.03125f;
const float kThresholdGrowth = 1.2f;
const float kMinNoiseAmount = 1e-5f;
const float kMinBlendThreshold = 1e-4f;

// The one selection test of the counting walk, the passes and the write-back:
// a NaN gradient is selected in all three alike.
inline bool selected(float gradient, float threshold) { return !(threshold > gradient); }

// Truncation toward zero; a value outside int32 (or NaN) gives INT_MIN.
inline int32_t truncToInt32(float v) {
    // The upper bound is exclusive because 2147483648 is exact as a float while INT32_MAX is not.
    // The range test comes first since converting an out-of-range float to an integer is undefined
    // in C++, and NaN fails both comparisons.
    if (v >= -2147483648.0f && v < 2147483648.0f) return int32_t(v);
    return INT32_MIN;
}

double counterSeconds(long long ticks) {
    static const double frequency = [] {
        LARGE_INTEGER f;
        return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? double(f.QuadPart) : 1e6;
    }();
    return double(ticks) / frequency;
}

long long counterNow() {
    LARGE_INTEGER t;
    return QueryPerformanceCounter(&t) ? (long long)t.QuadPart : 0;
}

// Does the storage hold every cell of size (dense values or a sparse grid of
// the same size)?
bool storageMatches(const GridChannelData<float>& d, const int32_t size[3], long long cells) {
    // A sparse grid only needs a matching size and a grid pointer; its values array is not looked
    // at. An empty dense grid passes without any data.
    for (int k = 0; k < 3; ++k)
        if (d.size[k] != size[k]) return false;
    if (d.sparse) return d.sparseGrid != nullptr;
    return cells == 0 || (d.values.data && d.values.count >= cells);
}

float readCell(const GridChannelData<float>& d, long long index) {
    if (d.sparse) return CacheIO::ReadVDBvoxel(d.sparseGrid, d.sparseAccessor, index);
    return d.values.data[index];
}

void writeCell(GridChannelData<float>& d, long long index, float value) {
    if (d.sparse)
        CacheIO::WriteVDBvoxel(d.sparseGrid, d.sparseAccessor, index, value);
    else
        d.values.data[index] = value;
}

// The outcome of smoothing a channel.
enum class Outcome { kDone, kAborted, kNoMemory };

// The flag is read atomically because job bodies set it from worker threads.
bool jobsStopped(MTSmooth& job) { return CDLUtils::atomicRef(job.stoppedEarly).load() != 0; }

Outcome runNoise(MTSmooth& job) {
    SmoothingAddNoiseFunc noise;
    noise.amount = job.noiseAmount;
    std::memcpy(noise.transform, job.noiseTransform, sizeof noise.transform);
    // The iterator keeps a pointer to the local functor, so noise has to outlive the run.
    GridChannelProxy<float>::ParallelIter<SmoothingAddNoiseFunc> iter(&noise, job.channel);
    // As many jobs as the smoothing job has.
    if (!iter.initThreads(job.threads > 0 ? job.threads : -1) || !iter.splitRange(iter.threads) || !iter.run(0))
        return Outcome::kNoMemory;
    return Outcome::kDone;
}

// Counts the selected interior cells and gives each job the position of its
// first one; -1 when the count does not fit the results.
long long countSelected(MTSmooth& job, int32_t* offsets) {
    // Fills offsets as a running total over the job list. If the first job has 5 selected cells
    // and the second 3, their offsets are 0 and 5 and the count is 8. This fits writeBack only
    // while the list runs through the slab ranges in ascending z.
    const long long nx = job.gridSize[0], ny = job.gridSize[1];
    const float* g = job.gradient.data;
    const float t = job.threshold;
    long long count = 0;
    for (CDLUtils::Job* j = job.firstJob; j; j = j->next) {
        if (j->threadIndex >= 0 && j->threadIndex < job.threads) {
            // Checked before the cast, so an offset is not cut down to 32 bits.
            if (count > INT_MAX) return -1;
            offsets[j->threadIndex] = int32_t(count);
        }
        // Job ranges count interior slabs from 0, so slab s is z = s + 1. A range of 0 to 4 covers
        // z = 1 to 4, the same cells the blur body visits.
        for (long long z = j->start + 1; z <= j->end; ++z)
            for (long long y = 1; y < ny - 1; ++y) {
                const float* row = g + nx * (y + ny * z);
                for (long long x = 1; x < nx - 1; ++x)
                    if (selected(row[x], t)) ++count;
            }
    }
    return count > INT_MAX ? -1 : count;
}

void writeBack(MTSmooth& job) {
    GridChannelData<float>& d = *job.channel->data;
    const long long nx = job.gridSize[0], ny = job.gridSize[1], nz = job.gridSize[2];
    const float* g = job.gradient.data;
    const float t = job.threshold;
    const float* r = job.results.data;
    const int count = job.results.count;
    // Results are taken purely by position, so gradient and threshold must be unchanged since
    // countSelected. That is why smoothSteps raises the threshold only after this call.
    int next = 0;
    for (long long z = 1; z < nz - 1; ++z)
        for (long long y = 1; y < ny - 1; ++y)
            for (long long x = 1; x < nx - 1; ++x) {
                const long long index = x + nx * (y + ny * z);
                if (!selected(g[index], t)) continue;
                if (next >= count) return;
                writeCell(d, index, r[next++]);
            }
}

Outcome smoothSteps(MTSmooth& job, int passes) {
    const long long cells = (long long)job.gridSize[0] * job.gridSize[1] * job.gridSize[2];
    // This first split is one unit per thread: the gradient body uses only its thread index and
    // stripes the slabs itself. The border cells of gradient are not filled, and later walks do
    // not read them.
    if (!job.initThreads(-1) || !job.gradient.setSize(cells, nullptr, true) || !job.splitRange(job.threads))
        return Outcome::kNoMemory;

    // Only a finite amount makes a noise; a NaN or infinite one would leave
    // every voxel NaN or infinite.
    if (job.noiseAmount > kMinNoiseAmount && std::isfinite(job.noiseAmount)) {
        const Outcome noise = runNoise(job);
        if (noise != Outcome::kDone) return noise;
    }

    // Without interior cells nothing is blurred.
    const int32_t nx = job.gridSize[0], ny = job.gridSize[1], nz = job.gridSize[2];
    if (nx < 3 || ny < 3 || nz < 3) return Outcome::kDone;

    job.pass = 0;
    if (!job.run(0)) return Outcome::kNoMemory;
    // A stopped gradient pass leaves cells unfilled, so no selection may be made from it. Noise
    // already applied stays in the channel.
    if (jobsStopped(job)) return Outcome::kAborted;

    // The blur passes need contiguous slab ranges instead of stripes, so that each job's results
    // form one block in z order.
    if (!job.splitRange(nz - 2)) return Outcome::kNoMemory;
    CDLUtils::CdlArray<int32_t, int, 1> offsets;
    if (!offsets.setSize(job.threads, nullptr, true)) return Outcome::kNoMemory;
    job.jobOffsets = offsets.data;

    Outcome outcome = Outcome::kDone;
    for (int p = 1; p <= passes; ++p) {
        job.pass = p;
        // Recounted for each pass, since the higher threshold selects fewer cells. The gradient
        // itself is not recomputed from the blurred values.
        const long long count = countSelected(job, offsets.data);
        if (count < 0 || !job.results.setSize(int(count), nullptr, true)) {
            outcome = Outcome::kNoMemory;
            break;
        }
        if (count > 0) {
            if (!job.run(1)) {
                outcome = Outcome::kNoMemory;
                break;
            }
            // An interrupted pass keeps the values of the one before.
            if (jobsStopped(job)) {
                outcome = Outcome::kAborted;
                break;
            }
            writeBack(job);
        }
        // A start of 0.1 gives 0.1, 0.12 and 0.144 over three passes, so the steepest cells are
        // blurred most often. A threshold of 0 stays 0 and selects every interior cell in each
        // pass.
        job.threshold *= kThresholdGrowth;
        job.results.freeData();
    }
    job.results.freeData();
    // The pointer refers to the local offsets array, which ends with this function.
    job.jobOffsets = nullptr;
    return outcome;
}

}  // namespace

// ---------------------------------------------------------------------------
// SmoothingAddNoiseFunc

void SmoothingAddNoiseFunc::operator()(float* value, int32_t x, int32_t y, int32_t z) const {
    const float* m = transform;
    const float fx = float(x), fy = float(y), fz = float(z);
    float p[3];
    // The cell coordinate is a row vector: m[0..2], m[3..5] and m[6..8] are the world steps along
    // x, y and z, and m[9..11] is the translation.
    for (int j = 0; j < 3; ++j) p[j] = fx * m[j] + fy * m[3 + j] + fz * m[6 + j] + m[9 + j];
    // The hash depends on position alone, so the noise is the same for any thread count or
    // visiting order.
    const float h = (p[1] * 13757.0f + p[0] * 79367.0f) + p[2] * 609221.0f;
    // The rounds in 64-bit wrap-around arithmetic; the shifts are arithmetic.
    uint64_t s = uint64_t(int64_t(truncToInt32(h)));
    uint64_t u = 0;
    for (int round = 0; round < 4; ++round) {
        // Each round mixes the upper 32 bits of the sine's bit pattern into a. Only the low 48
        // bits feed the next round, while the final value uses the full u. From s = 0 the first
        // round gives a = 11, a sine of 0 and s = 11.
        const uint64_t a = s * 25214903917ull + 11u;
        const double d = std::sin(double(int64_t(a) >> 16));
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        u = (bits >> 32) + a;
        s = u & 0xFFFFFFFFFFFFull;
    }
    // Keeps 30 bits, which scale to 0..1 and shift to -0.5..0.5. With amount 0.2 the factor lies
    // between 0.9 and 1.1, and a value of 0 stays 0.
    const uint64_t r = uint64_t(int64_t(u) >> 18) & 0x3FFFFFFFu;
    const float n = float(double(r) * (1.0 / 1073741824.0)) - 0.5f;
    *value = (n * amount + 1.0f) * *value;
}

// ---------------------------------------------------------------------------
// MTSmooth

MTSmooth::MTSmooth()
    : CDLUtils::CdlParallel(nullptr),
      channel(nullptr),
      gridSize{0, 0, 0},
      noiseTransform{},
      threshold(0.0f),
      sparseExtra(0.0f),
      noiseAmount(0.0f),
      jobOffsets(nullptr),
      pass(0),
      stoppedEarly(0) {}

MTSmooth::~MTSmooth() {
    results.freeData();
    gradient.freeData();
}

const char* MTSmooth::getName() { return "MTSmooth"; }

// Both bodies only read the channel and write elsewhere, the gradient pass to its own slabs and
// the blur pass to its own block of results. Neighbouring cells are therefore seen with their
// values from before the pass, whatever order the jobs run in.
void MTSmooth::doParallelJob(CDLUtils::Job* job) {
    if (!job || !channel || !channel->data) return;
    const long long nx = gridSize[0], ny = gridSize[1], nz = gridSize[2];
    float* g = gradient.data;
    if (job->param == 0) {
        const int stride = threads > 0 ? threads : 1;
        // With 4 threads, the job with index 2 takes z = 3, 7, 11 and so on, so no two jobs write
        // the same slab.
        for (long long z = job->threadIndex + 1; z < nz - 1; z += stride) {
            if (isAborted()) {
                CDLUtils::atomicRef(stoppedEarly).store(1);
                return;
            }
            for (long long y = 1; y < ny - 1; ++y)
                for (long long x = 1; x < nx - 1; ++x) {
                    const int32_t cell[3] = {int32_t(x), int32_t(y), int32_t(z)};
                    const long long index = x + nx * (y + ny * z);
                    const float gx = sumCube3x3(cell, index, channel, kGradX.data(), gridSize, 0.0f);
                    const float gy = sumCube3x3(cell, index, channel, kGradY.data(), gridSize, 0.0f);
                    const float gz = sumCube3x3(cell, index, channel, kGradZ.data(), gridSize, 0.0f);
                    g[index] = kGradientScale * std::sqrt(gy * gy + gx * gx + gz * gz);
                }
        }
        return;
    }

    if (!jobOffsets || job->threadIndex < 0 || job->threadIndex >= threads) return;
    const GridChannelData<float>& d = *channel->data;
    const float t = threshold;
    // A threshold below this limit skips the blend, which avoids dividing by zero or a tiny
    // number; selected cells then take the full blur.
    const bool blend = t >= kMinBlendThreshold;
    long long at = jobOffsets[job->threadIndex];
    const long long room = results.count;
    float* out = results.data;
    for (long long slab = job->start; slab < job->end; ++slab) {
        const long long z = slab + 1;
        for (long long y = 1; y < ny - 1; ++y)
            for (long long x = 1; x < nx - 1; ++x) {
                const long long index = x + nx * (y + ny * z);
                const float grad = g[index];
                if (!selected(grad, t)) continue;
                const int32_t cell[3] = {int32_t(x), int32_t(y), int32_t(z)};
                float s = sumCube3x3(cell, index, channel, kBlur.data(), gridSize, sparseExtra) * kBlurScale;
                if (blend) {
                    // The blur fades in between t and 2t. With t = 0.1, a gradient of 0.1 keeps
                    // the old value, 0.15 takes half of each and 0.2 or more takes the blurred
                    // value.
                    float e = (grad - t) / t;
                    if (e < 0.0f) e = 0.0f;
                    if (e > 1.0f) e = 1.0f;
                    s = (1.0f - e) * readCell(d, index) + e * s;
                }
                if (at >= room) return;
                out[at++] = s;
            }
        // Polled once per slab. The whole pass is dropped on a stop, so the values already in out
        // are not copied back.
        if (isAborted()) {
            if (job->threadIndex == 0) setProgressEstimate(int(slab - job->start));
            CDLUtils::atomicRef(stoppedEarly).store(1);
            return;
        }
    }
}

// ---------------------------------------------------------------------------

float sumCube3x3(const int32_t cell[3], long long index, GridChannelProxy<float>* channel, const float weights[27],
                 const int32_t gridSize[3], float sparseExtra) {
    if (!cell || !channel || !channel->data || !weights || !gridSize) return 0.0f;
    const GridChannelData<float>& d = *channel->data;
    if (d.sparse)
        return CacheIO::SumVDBcube3x3(d.sparseGrid, d.sparseAccessor, cell[0], cell[1], cell[2], weights,
                                      sparseExtra);
    const long long nx = gridSize[0], nxy = nx * gridSize[1];
    // The distance to the farthest neighbour. In a 4 x 4 x 4 grid it is 1 + 4 + 16 = 21: the first
    // interior cell has index 21, and the last, 42, reaches 63, the final value. The test below
    // guards the array ends only; on an x or y border the offsets would wrap into another row or
    // slab.
    const long long reach = 1 + nx + nxy;
    if (!d.values.data || index < reach || index + reach >= d.values.count) return 0.0f;
    const float* v = d.values.data + index;
    // The same order of terms as the import library's sum.
    float sum = 0.0f;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                sum += weights[(dz + 1) * 9 + (dy + 1) * 3 + (dx + 1)] * v[dx + nx * dy + nxy * dz];
    return sum;
}

bool smoothChannel(MTSmooth& job, int32_t passes, GridChannelProxy<float>* channel, const int32_t gridSize[3],
                   const float noiseTransform[12], float threshold, float sparseExtra, float noiseAmount) {
    if (!channel || !channel->valid || !channel->data || !gridSize || !noiseTransform) {
        logPrintf("[ERROR] Grid Smooth: no channel to smooth\n");
        return false;
    }
    const long long cells = cdlGridCellCount(gridSize, sizeof(float));
    if (cells < 0 || !storageMatches(*channel->data, gridSize, cells)) {
        logPrintf("[ERROR] Grid Smooth: the channel does not match the grid size %d x %d x %d\n", gridSize[0],
                  gridSize[1], gridSize[2]);
        return false;
    }
    job.channel = channel;
    for (int k = 0; k < 3; ++k) job.gridSize[k] = gridSize[k];
    std::memcpy(job.noiseTransform, noiseTransform, sizeof job.noiseTransform);
    job.threshold = threshold;
    job.sparseExtra = sparseExtra;
    job.noiseAmount = noiseAmount;
    job.pass = 0;
    // Cleared so that a job object used again does not report an earlier abort.
    CDLUtils::atomicRef(job.stoppedEarly).store(0);
    const long long start = counterNow();

    // A negative pass count becomes 0, which still runs the noise and the gradient but no blur.
    const Outcome outcome = smoothSteps(job, passes < 0 ? 0 : passes);

    // The clean-up and range reset run for every outcome, since noise or finished passes may have
    // changed values before an abort or a failed allocation.
    job.gradient.freeData();
    job.results.freeData();
    job.jobOffsets = nullptr;
    // The values changed: both ranges must be found again.
    channel->data->min = GridValueTraits<float>::unknownMin();
    channel->data->max = GridValueTraits<float>::unknownMax();
    channel->setRangeUnknown();

    switch (outcome) {
        case Outcome::kDone:
            logPrintf("Grid Smooth: %f\n", counterSeconds(counterNow() - start));
            return true;
        case Outcome::kAborted:
            logPrintf("[WARNING] Grid Smooth: aborted\n");
            return false;
        case Outcome::kNoMemory:
            break;
    }
    logPrintf("[ERROR] Grid Smooth: not enough memory\n");
    return false;
}

// ---------------------------------------------------------------------------
// CacheFrameLoader::smoothFrame

namespace {

// The inverse of a frame transform (rows, then translation): cell
// coordinates to world positions.
void invertTransform(const float m[12], float out[12]) {
    // Works in double through the cofactors. A zero determinant gives infinite or NaN entries; the
    // noise hash then becomes INT_MIN for every cell, so all cells get the same factor.
    const double a = m[0], b = m[1], c = m[2];
    const double d = m[3], e = m[4], f = m[5];
    const double g = m[6], h = m[7], i = m[8];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    const double inv[9] = {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                           (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                           (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
    for (int k = 0; k < 9; ++k) out[k] = float(inv[k]);
    // Needs the finished 3 x 3 part in out. For a scale of 2 and a translation of 10 along x, the
    // inverse scale is 0.5 and the translation -5.
    for (int j = 0; j < 3; ++j) out[9 + j] = -(m[9] * out[j] + m[10] * out[3 + j] + m[11] * out[6 + j]);
}

}  // namespace

void CacheFrameLoader::smoothFrame() {
    CindralFrameData* frame = current;
    if (!frame || smoothMask == 0) return;
    float noiseTransform[12];
    invertTransform(frame->transform, noiseTransform);
    for (int k = 0; k < GridChannels::kFileChannels; ++k) {
        // Bit k selects channel k, so a mask of 5 smooths channels 0 and 2.
        if (!(smoothMask & (1 << k))) continue;
        GridChannelProxy<float>& slot = frame->getChannel(k);
        // Skipped here because smoothChannel would log an error for a channel that is not valid.
        if (!slot.valid) continue;
        MTSmooth job;
        // The three parameters are the starting threshold, the extra value for sparse sums and the
        // noise amount. The result is not used, so a channel that fails does not keep the others
        // from being smoothed.
        smoothChannel(job, 3, &slot, frame->gridSize, noiseTransform, smoothParamA[k], smoothParamB[k],
                      smoothParamC[k]);
    }
}
