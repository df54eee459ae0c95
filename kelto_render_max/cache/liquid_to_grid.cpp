// Liquid particles to grid: the liquid, colour and viscosity channels of a
// blended frame rebuilt from its "Liquid" particle system.
//
// How the jobs are kept apart: the bucketing inserts under each bucket's
// spin lock; the liquid values and the scatter of particle channels stripe
// the buckets by thread index (distinct buckets own distinct fine cells); the
// spreading reads neighbours of other jobs only in phases that write private
// storage, separated from the copy-back by barriers.
#include "kelto_render_max/cache/liquid_to_grid.h"

#include "kelto_render_max/cache/grid_channel.h"
#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_locked_bit_array.h"
#include "kelto_render_max/utils/cdl_log.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

using CDLUtils::CdlArray;
using CDLUtils::Job;
using CDLUtils::logPrintf;
using KUtils::Vector;

namespace {

// These type numbers serve twice: they select the channel of the particle system and the holder's
// array that receives the copy.
const int kPositionType = 0;
const int kColourType = 4;
const int kViscosityType = 17;
// A bucket with this many particles counts as full of liquid.
const int32_t kFullBucket = 6;
// Entries reserved for each of a thread's eight corner lists before its loop starts. It is no
// upper limit, as bucketValues extends a list by one entry for each offset it stores.
const int kCornerRoom = 200;

const char* const kNoGrid = "Out of memory during frame blending - could not allocate blended frame's grid";
const char* const kNoLiquid = "Out of memory during frame blending - could not allocate GridChannels::ChT";
const char* const kNoRed = "Out of memory during frame blending - could not allocate GridChannels::ChRed";
const char* const kNoGreen = "Out of memory during frame blending - could not allocate GridChannels::ChGreen";
const char* const kNoBlue = "Out of memory during frame blending - could not allocate GridChannels::ChBlue";
const char* const kNoVisc = "Out of memory during frame blending - could not allocate GridChannels::ChVisc";
const char* const kNoRgbBuffers = "Out of memory during frame blending - could not allocate RGB to grid buffers";
const char* const kNoViscBuffers =
    "Out of memory during frame blending - could not allocate viscosity to grid buffers";

// The abort flag is looked at on every 4096th call only, to keep the inner loops cheap. Each job
// counts in its own poll variable, so a stop takes effect after up to 4095 further items.
inline bool pollAbort(CDLUtils::CdlParallel* job, long long& poll) {
    return (++poll & 4095) == 0 && job->isAborted();
}

inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until the exchange returns 0. Every 64th round gives up the time slice, in case the thread
// that owns the lock is not running, and the other rounds only pause. The acquire order pairs with
// the release in unlockBucket, so the new owner sees the head, count and links written by the
// previous one.
void lockBucket(VoxelFLIP& v) {
    for (int round = 1; CDLUtils::atomicRef(v.lock).exchange(1, std::memory_order_acquire) != 0; ++round) {
        if ((round & 63) == 0)
            Sleep(0);
        else
            cpuPause();
    }
}

void unlockBucket(VoxelFLIP& v) { CDLUtils::atomicRef(v.lock).exchange(0, std::memory_order_release); }

// x runs fastest, then y, then z. The long long coordinates widen the products, so large grids do
// not overflow 32 bits. In a 4 x 3 x 2 grid, cell (1, 2, 1) has index 1 + 4 * (2 + 3 * 1) = 21.
inline long long cellIndex(const int32_t size[3], long long x, long long y, long long z) {
    return x + size[0] * (y + size[1] * z);
}

long long cellsOf(const int32_t size[3]) { return (long long)size[0] * size[1] * size[2]; }

// The fine-cell writer of a channel: dense values directly when they cover
// the grid, else cell by cell through the storage.
struct ChannelWriter {
    // Both pointers are borrowed from the channel, so its storage must not be reallocated while a
    // writer is in use. A null data marks a writer that must not be written through.
    GridChannelData<float>* data = nullptr;
    float* dense = nullptr;

    ChannelWriter(GridChannelProxy<float>* channel, long long cells) {
        if (!channel || !channel->data) return;
        data = channel->data;
        if (!data->sparse && data->values.data && data->values.count >= cells) dense = data->values.data;
    }
    bool usable() const { return data != nullptr; }
    void write(long long i, float v) const {
        if (dense)
            dense[i] = v;
        else
            writeGridCell(*data, i, v);
    }
};

// Values of the spreading: plain floats or vectors.
inline void clearValue(char& v) { v = 0; }
inline void clearValue(float& v) { v = 0.0f; }
inline void clearValue(Vector& v) { v = Vector(); }
// n must not be zero; the callers test their counts first. Passing the same element as target and
// sum works, because the quotient is computed before it is stored.
inline void averageOf(float& v, float sum, int n) { v = sum / float(n); }
inline void averageOf(Vector& v, const Vector& sum, int n) { v = sum * (1.0f / float(n)); }

bool fail(CacheLoadResult* out, const char* message) {
    if (out) {
        out->code = kLoadBlendFailed;
        out->message = message;
    }
    return false;
}

// Runs one pass over items with threads jobs (-1: the default count); false
// when the jobs cannot be had or the run was stopped.
bool runPass(CDLUtils::CdlParallel& job, int threads, long long items) {
    // Any thread count below 1 becomes -1, the default. An aborted run counts as failed, since
    // jobs leave their loops early on a stop and the output is then incomplete.
    if (!job.initThreads(threads < 1 ? -1 : threads)) return false;
    if (!job.splitRange(items) || !job.run(0)) return false;
    return !job.isAborted();
}

bool failPass(CacheLoadResult* out, const char* pass) {
    CDLUtils::CdlString message;
    message.format("Out of memory during frame blending - %s failed", pass);
    logPrintf("[ERROR] %s\n", message.c_str());
    if (out) {
        out->code = kLoadBlendFailed;
        out->message = message;
    }
    return false;
}

// Copies channel type of system (k floats per particle) into the holder.
bool fillHolder(ParticlesToGrid::BasePrtHolder& holder, CindralFramePartSys* system, int type, long long n,
                CacheLoadResult* out) {
    // The holder's arrays count in int, so more than INT_MAX floats are refused; with three floats
    // per particle that allows 715827882 particles. The decoded size is compared in bytes, hence
    // the factor 4, so the copy cannot read past a channel that is too short.
    const long long floats = (long long)CindralFramePartSysMinimal::wordsPerParticle(type) * n;
    const void* data = system->getChannelData(type, true);
    CDLUtils::CdlString message;
    if (!data || system->channelData[type].decoded.count < floats * 4) {
        message.format("Frame blending - could not read particle channel %d of the liquid", type);
    } else if (floats > INT_MAX || !holder.arrays[type].setSize(int(floats), nullptr, true)) {
        message.format("Out of memory during frame blending - could not allocate particle channel %d of the liquid",
                       type);
    } else {
        std::memcpy(holder.arrays[type].data, data, size_t(floats) * 4);
        return true;
    }
    logPrintf("[ERROR] %s\n", message.c_str());
    if (out) {
        out->code = kLoadBlendFailed;
        out->message = message;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// BasePrtHolder

ParticlesToGrid::BasePrtHolder::~BasePrtHolder() {}

// Only whole triples count: an array of 7 floats holds particles 0 and 1, and index 2 gives null.
// The pointer leads into the array and is lost when that array is resized.
float* ParticlesToGrid::BasePrtHolder::getPosition(long long i) {
    CdlArray<float, int>& a = arrays[kPositionType];
    return i >= 0 && i < a.count / 3 ? a.data + i * 3 : nullptr;
}

float* ParticlesToGrid::BasePrtHolder::getVelocity(long long i) {
    CdlArray<float, int>& a = arrays[1];
    return i >= 0 && i < a.count / 3 ? a.data + i * 3 : nullptr;
}

// ---------------------------------------------------------------------------
// ParticlesToHalfGridMT

ParticlesToHalfGridMT::ParticlesToHalfGridMT(ParticlesToGrid::BasePrtHolder* holder, VoxelFLIP* cells,
                                             const int32_t half[3], int32_t* next)
    : holder(holder), cells(cells), halfSize{half[0], half[1], half[2]}, next(next) {}

const char* ParticlesToHalfGridMT::getName() { return "ParticlesToHalfGridMT"; }

// Threads a job's range of particles into the bucket lists. Each list starts at a bucket's head
// and runs through next, which has one entry per particle, so inserting allocates nothing.
// Particles outside the half grid are skipped and appear in no list or count.
void ParticlesToHalfGridMT::doParallelJob(Job* job) {
    long long poll = 0;
    for (long long i = job->start; i < job->end; ++i) {
        if (pollAbort(this, poll)) return;
        const float* p = holder->getPosition(i);
        if (!p) continue;
        int32_t c[3];
        bool inside = true;
        for (int k = 0; k < 3 && inside; ++k) {
            // Tested as a float first: NaN, infinite and huge positions fail
            // here and never reach the conversion.
            const float f = std::floor(p[k] / 2.0f);
            // A bucket spans two fine cells, so position 5.3 gives floor(2.65) = 2. Above 2^24
            // float(halfSize[k]) may round up and let an index one too high through, which is why
            // the limit is tested again on the integer.
            inside = f >= 0.0f && f < float(halfSize[k]);
            if (inside) {
                c[k] = int32_t(f);
                inside = c[k] < halfSize[k];
            }
        }
        if (!inside) continue;
        VoxelFLIP& v = cells[cellIndex(halfSize, c[0], c[1], c[2])];
        const int32_t self = int32_t(i);
        lockBucket(v);
        // Decreasing particle order, whatever order the threads arrive in.
        if (v.head < self) {
            next[self] = v.head;
            v.head = self;
        } else {
            // Walks to the last entry greater than self and links the particle behind it. With the
            // list 7, 3 and self 5, the walk stops at 7 because next[7] is 3, giving 7, 5, 3. The
            // end mark -1 is below every particle index, so the walk ends by itself. The fixed
            // order makes the later float sums independent of thread timing.
            int32_t at = v.head;
            while (next[at] > self) at = next[at];
            next[self] = next[at];
            next[at] = self;
        }
        ++v.count;
        unlockBucket(v);
    }
}

bool buildHalfGrid(ParticlesToGrid::BasePrtHolder& holder, long long count, CdlArray<int32_t>& next, VoxelFLIP* cells,
                   const int32_t halfSize[3], int threads) {
    const long long buckets = cellsOf(halfSize);
    // Buckets must be empty before the jobs start: head -1 becomes the link of the first particle
    // inserted and so ends its list. The caller provides room for cellsOf(halfSize) entries in
    // cells.
    for (long long b = 0; b < buckets; ++b) cells[b] = VoxelFLIP{-1, 0, 0};
    const int32_t none = -1;
    if (count < 0 || count > INT_MAX || !next.setSize(0) || !next.setSize(int(count), &none, true)) {
        next.freeData();
        return false;
    }
    // Without particles the empty buckets are already the complete result, so no job is started.
    if (count == 0) return true;
    ParticlesToHalfGridMT job(&holder, cells, halfSize, next.data);
    return runPass(job, threads, count);
}

// ---------------------------------------------------------------------------
// ParticlesAndHalfGridToFullGridMT

ParticlesAndHalfGridToFullGridMT::ParticlesAndHalfGridToFullGridMT(ParticlesToGrid::BasePrtHolder* holder,
                                                                   VoxelFLIP* cells, const int32_t half[3],
                                                                   const int32_t full[3],
                                                                   GridChannelProxy<float>* channel, int32_t* next)
    : holder(holder),
      cells(cells),
      halfSize{half[0], half[1], half[2]},
      fullSize{full[0], full[1], full[2]},
      channel(channel),
      next(next) {}

const char* ParticlesAndHalfGridToFullGridMT::getName() { return "ParticlesAndHalfGridToFullGridMT"; }

// Computes the liquid values of the bucket's eight fine cells, where bits 0, 1 and 2 of the
// value's index choose the upper cell in x, y and z. It reads the lists and counts without locks
// and so needs the bucketing to be finished. False means that an offset list could not grow.
bool ParticlesAndHalfGridToFullGridMT::bucketValues(int32_t x, int32_t y, int32_t z, CdlArray<Vector, int> lists[8],
                                                    float values[8]) {
    const int32_t c[3] = {x, y, z};
    int32_t lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        // The count looks only at buckets that exist, so a bucket in the grid's corner examines 8
        // neighbours including itself and an inner one 27.
        lo[k] = std::max(c[k] - 1, 0);
        hi[k] = std::min(c[k] + 1, halfSize[k] - 1);
    }
    long long sum = 0;
    int full = 0, box = 0;
    for (int32_t k = lo[2]; k <= hi[2]; ++k)
        for (int32_t j = lo[1]; j <= hi[1]; ++j)
            for (int32_t i = lo[0]; i <= hi[0]; ++i) {
                const int32_t n = cells[cellIndex(halfSize, i, j, k)].count;
                sum += n;
                if (n >= kFullBucket) ++full;
                ++box;
            }
    // Two cases need no surface search: every bucket in the box is full, which gives 1, or the box
    // holds no particle at all, which gives 0. One bucket with five particles is enough to rule
    // out the first case.
    if (full == box || sum == 0) {
        for (int k = 0; k < 8; ++k) values[k] = full == box ? 1.0f : 0.0f;
        return true;
    }

    Vector corner[8], S[8];
    for (int k = 0; k < 8; ++k) {
        // Offsets are measured in buckets from this bucket's lower corner, so the fine cells'
        // corners lie at 0 or 0.5 on each axis. The lists are reused from bucket to bucket and
        // must be emptied here.
        corner[k] = Vector(k & 1 ? 0.5f : 0.0f, k & 2 ? 0.5f : 0.0f, k & 4 ? 0.5f : 0.0f);
        lists[k].setSize(0);
    }
    // Neighbours outside the half grid are the border buckets again, their
    // particles moved one bucket outwards: the liquid goes on across the
    // grid's faces.
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int d[3] = {dx, dy, dz};
                int32_t n[3];
                float shift[3];
                // At x = 0 the neighbour dx = -1 is bucket 0 again with shift -1: a particle at
                // position 0.6 counts once at offset 0.3 and once more at -0.7. On an axis with a
                // single bucket, that bucket is visited three times.
                for (int k = 0; k < 3; ++k) {
                    n[k] = c[k] + d[k];
                    shift[k] = 0.0f;
                    if (n[k] < 0) {
                        n[k] = 0;
                        shift[k] = -1.0f;
                    } else if (n[k] >= halfSize[k]) {
                        n[k] = halfSize[k] - 1;
                        shift[k] = 1.0f;
                    }
                }
                for (int32_t p = cells[cellIndex(halfSize, n[0], n[1], n[2])].head; p >= 0; p = next[p]) {
                    const float* q = holder->getPosition(p);
                    if (!q) continue;
                    const Vector off(q[0] / 2.0f - float(x) + shift[0], q[1] / 2.0f - float(y) + shift[1],
                                     q[2] / 2.0f - float(z) + shift[2]);
                    for (int k = 0; k < 8; ++k) {
                        const Vector r = off - corner[k];
                        // Only particles within one bucket length of the corner count, a distance
                        // of exactly 1 included. The corner lies between 0 and 0.5, so its reach
                        // is -1 to 1.5, which the ring of direct neighbours covers in full.
                        if (KUtils::dot(r, r) > 1.0f) continue;
                        if (!lists[k].setSize(lists[k].count + 1, &r)) return false;
                        // S collects the negated offsets, so it points from the particles towards
                        // the corner and gives the direction in which the liquid ends.
                        S[k] = S[k] - r;
                    }
                }
            }

    for (int k = 0; k < 8; ++k) {
        const int m = lists[k].count;
        const Vector* r = lists[k].data;
        if (m == 0) {
            values[k] = 0.0f;
            continue;
        }
        // One particle gives no usable surface, so the value falls linearly with distance: 1 at
        // the particle, 0.75 at distance 0.25 and 0 at distance 1.
        if (m == 1) {
            values[k] = std::max(1.0f - std::sqrt(KUtils::dot(r[0], r[0])), 0.0f);
            continue;
        }
        const float length = std::sqrt(KUtils::dot(S[k], S[k]));
        const float largest = std::max(std::fabs(S[k].x), std::max(std::fabs(S[k].y), std::fabs(S[k].z)));
        // The largest component cannot exceed the length by such a factor unless the length has
        // come out as zero. That happens when offsets cancel, as (0.5, 0, 0) and (-0.5, 0, 0) do.
        // The corner then lies amid the particles and gets 1, and the division by length below is
        // avoided.
        if (largest >= length * 1e18f) {
            values[k] = 1.0f;
            continue;
        }
        // The surface along n through the offsets, found by a few weighted
        // steps.
        const Vector dir = S[k] * (1.0f / length);
        float t = 0.0f;
        for (int round = 0; round < 10; ++round) {
            float num = 0.0f, den = 0.0f;
            for (int i = 0; i < m; ++i) {
                const float qi = KUtils::dot(r[i] - dir * t, dir);
                // qi is particle i's distance along dir from the current t. The weight is 16 at qi
                // = 0 and 3.2 at 0.5, so particles near the surface count most, and the added
                // 0.0625 keeps it finite. The steps settle where the weighted mean of qi is -0.5,
                // which is half a bucket beyond the particles.
                const float wi = 1.0f / (qi * qi + 0.0625f);
                num += wi * (qi + 0.5f);
                den += wi;
            }
            const float delta = num / den;
            t += delta;
            if (std::fabs(delta) < 0.01f) break;
        }
        // Two particles at (0.4, 0, 0) give dir (-1, 0, 0) and qi = -0.4. The first step moves t
        // to 0.1, the second changes nothing, and the value is 0.6. Offsets are at most 1 long, so
        // t stays at or above -0.5 apart from rounding, and the value starts at about 0.
        float value = std::min(t + 0.5f, 1.0f);
        if (!(value > 0.0f))
            for (int i = 0; i < m; ++i)
                if (r[i].x >= 0.0f && r[i].x < 0.5f && r[i].y >= 0.0f && r[i].y < 0.5f && r[i].z >= 0.0f &&
                    r[i].z < 0.5f) {
                    value = 0.0f;
                    break;
                }
        values[k] = value;
    }
    return true;
}

// The job's own start and end are ignored. Job 1 of 4 takes buckets 1, 5, 9 and so on, which
// spreads dense regions over the threads. A channel without storage or a list that cannot grow
// aborts the whole run, and runPass reports that as a failure.
void ParticlesAndHalfGridToFullGridMT::doParallelJob(Job* job) {
    const ChannelWriter out(channel, cellsOf(fullSize));
    if (!out.usable()) {
        requestAbort();
        return;
    }
    CdlArray<Vector, int> lists[8];
    for (int k = 0; k < 8; ++k) {
        int room = kCornerRoom;
        if (!lists[k].reserve(room, true)) {
            requestAbort();
            return;
        }
    }
    const long long buckets = cellsOf(halfSize);
    const long long stride = threads > 0 ? threads : 1;
    long long poll = 0;
    for (long long b = job->threadIndex; b < buckets; b += stride) {
        if (pollAbort(this, poll)) return;
        // Undoes cellIndex: in a half grid of 4 x 3 x 2, bucket 21 gives x = 1, y = 5 % 3 = 2 and
        // z = 21 / 12 = 1.
        const int32_t x = int32_t(b % halfSize[0]);
        const int32_t y = int32_t((b / halfSize[0]) % halfSize[1]);
        const int32_t z = int32_t(b / ((long long)halfSize[0] * halfSize[1]));
        float values[8];
        if (!bucketValues(x, y, z, lists, values)) {
            requestAbort();
            return;
        }
        for (int k = 0; k < 8; ++k) {
            // Half sizes are rounded up, so the last bucket can stick out of the grid. With 5 fine
            // cells there are 3 buckets, and the last one covers cells 4 and 5, of which 5 is
            // dropped here.
            const long long fx = 2LL * x + (k & 1), fy = 2LL * y + ((k >> 1) & 1), fz = 2LL * z + ((k >> 2) & 1);
            if (fx < fullSize[0] && fy < fullSize[1] && fz < fullSize[2])
                out.write(cellIndex(fullSize, fx, fy, fz), values[k]);
        }
    }
}

// ---------------------------------------------------------------------------
// ParticleChannelToGridMT

ParticleChannelToGridMT::ParticleChannelToGridMT(const int32_t* halfSize, const int32_t* fullSize,
                                                 ParticlesToGrid::BasePrtHolder* holder, VoxelFLIP* cells,
                                                 int32_t* next, CdlArray<char, long long>* mask, int32_t kind,
                                                 CdlArray<Vector, long long>* vectorValues,
                                                 CdlArray<float, long long>* floatValues)
    : halfSize(halfSize),
      fullSize(fullSize),
      holder(holder),
      cells(cells),
      next(next),
      kind(kind),
      mask(mask),
      vectorValues(vectorValues),
      floatValues(floatValues) {}

// The type of the value array chooses the constructor and with it the kind. Kind 0 works on
// vectors and leaves floatValues null.
ParticleChannelToGridMT::ParticleChannelToGridMT(const int32_t* halfSize, const int32_t* fullSize,
                                                 ParticlesToGrid::BasePrtHolder* holder, VoxelFLIP* cells,
                                                 int32_t* next, CdlArray<char, long long>* mask,
                                                 CdlArray<Vector, long long>* vectorValues)
    : ParticleChannelToGridMT(halfSize, fullSize, holder, cells, next, mask, 0, vectorValues, nullptr) {}

// Kind 1 works on floats and leaves vectorValues null, so the array must be chosen by kind before
// it is used.
ParticleChannelToGridMT::ParticleChannelToGridMT(const int32_t* halfSize, const int32_t* fullSize,
                                                 ParticlesToGrid::BasePrtHolder* holder, VoxelFLIP* cells,
                                                 int32_t* next, CdlArray<char, long long>* mask,
                                                 CdlArray<float, long long>* floatValues)
    : ParticleChannelToGridMT(halfSize, fullSize, holder, cells, next, mask, 1, nullptr, floatValues) {}

const char* ParticleChannelToGridMT::getName() { return "ParticleChannelToGridMT"; }

namespace {

// The value of particle i from the holder: channel 4's vector or channel
// 17's float; false when the holder does not have it.
bool particleValue(ParticlesToGrid::BasePrtHolder* holder, long long i, Vector& v) {
    // The type of v chooses between the two overloads, which lets scatter serve both channels with
    // one body. Colour takes three floats per particle, viscosity one.
    const CdlArray<float, int>& a = holder->arrays[kColourType];
    if (i < 0 || i >= a.count / 3) return false;
    v = Vector(a.data[i * 3], a.data[i * 3 + 1], a.data[i * 3 + 2]);
    return true;
}

bool particleValue(ParticlesToGrid::BasePrtHolder* holder, long long i, float& v) {
    const CdlArray<float, int>& a = holder->arrays[kViscosityType];
    if (i < 0 || i >= a.count) return false;
    v = a.data[i];
    return true;
}

}  // namespace

// Puts into each fine cell the average of the particles that fall in it and marks that cell. Sums
// are built in values itself, so values and mask must be zero at the start. Counts are kept per
// bucket, which is enough because no other bucket adds to the same cells.
template<class V>
void ParticleChannelToGridMT::scatter(Job* job, V* values) {
    char* marks = mask->data;
    const long long buckets = cellsOf(halfSize);
    const long long stride = threads > 0 ? threads : 1;
    long long poll = 0;
    for (long long b = job->threadIndex; b < buckets; b += stride) {
        if (pollAbort(this, poll)) return;
        const VoxelFLIP& bucket = cells[b];
        if (bucket.head < 0) continue;
        const long long base[3] = {2 * (b % halfSize[0]), 2 * ((b / halfSize[0]) % halfSize[1]),
                                   2 * (b / ((long long)halfSize[0] * halfSize[1]))};
        if (base[0] >= fullSize[0] || base[1] >= fullSize[1] || base[2] >= fullSize[2]) continue;
        int counts[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int32_t p = bucket.head; p >= 0; p = next[p]) {
            const float* q = holder->getPosition(p);
            V value;
            if (!q || !particleValue(holder, p, value)) continue;
            // Picks one of the bucket's eight fine cells. With base 4, position 5.3 is more than 1
            // above it and goes to cell 5, while 5.0 stays in cell 4. In a grid of 5 cells, base 4
            // is already the last cell, so both stay there.
            int sub = 0;
            for (int k = 0; k < 3; ++k)
                if (q[k] - float(base[k]) > 1.0f && base[k] < fullSize[k] - 1) sub |= 1 << k;
            const long long cell =
                cellIndex(fullSize, base[0] + (sub & 1), base[1] + ((sub >> 1) & 1), base[2] + ((sub >> 2) & 1));
            values[cell] += value;
            ++counts[sub];
            marks[cell] = 1;
        }
        for (int sub = 0; sub < 8; ++sub)
            if (counts[sub] > 0) {
                const long long cell =
                    cellIndex(fullSize, base[0] + (sub & 1), base[1] + ((sub >> 1) & 1), base[2] + ((sub >> 2) & 1));
                averageOf(values[cell], values[cell], counts[sub]);
            }
    }
}

// Extends the scattered averages to cells without particles, in one smoothing round over the whole
// grid and two filling rounds. Each round computes the job's cell range into private storage and
// then publishes it through copyBack. Unlike scatter, it follows the job's start and end, so the
// run must be split over fine cells.
template<class V>
bool ParticleChannelToGridMT::spread(Job* job, V* values) {
    const long long start = job->start, end = job->end, n = end - start;
    CdlArray<V, long long> own;
    CDLUtils::CdlLockedBitArray bits;
    if (!own.setSize(n, nullptr, true) || !bits.resize(n)) {
        logPrintf("Out-of-memory during particlesToArray buffer initialization\n");
        requestAbort();
        // The others are on their way to the next barrier: meet them there,
        // so that it answers the stop to all.
        barrier(job);
        return false;
    }
    V* mine = own.data;
    char* marks = mask->data;
    int* words = bits.words.data;
    const long long nx = fullSize[0], ny = fullSize[1], nz = fullSize[2];
    // The bits belong to this job alone, so a plain or without a lock is enough. Cell 37 of the
    // range is bit 5 of word 1; the unsigned shift keeps bit 31 well defined.
    auto setBit = [words](long long j) { words[j >> 5] = int(unsigned(words[j >> 5]) | (1u << (j & 31))); };
    // Copies the private values back and marks the cells that got one;
    // the barriers keep every read phase apart from the writes.
    auto copyBack = [&]() {
        // The first barrier waits until the other jobs have finished reading the old values, the
        // second until the new ones are complete before the next round reads them. A non-zero
        // answer means that the run was stopped.
        if (barrier(job)) return false;
        for (long long i = start; i < end; ++i) {
            values[i] = mine[i - start];
            if (bits.test(i - start)) marks[i] = 1;
        }
        return barrier(job) == 0;
    };
    // The private value of cell i: the average of count marked cells, or 0.
    auto keepAverage = [&](long long i, const V& sum, int count) {
        // Without a marked neighbour the cell gets zero and its bit stays clear, so later rounds
        // do not take that zero for a real value.
        if (count > 0) {
            averageOf(mine[i - start], sum, count);
            setBit(i - start);
        } else {
            clearValue(mine[i - start]);
        }
    };

    long long poll = 0;
    for (long long i = start; i < end; ++i) {
        // A stop leaves the loop but not the function: the job still goes to the barrier in
        // copyBack, where the others may be waiting, and returns from there.
        if (pollAbort(this, poll)) break;
        const long long x = i % nx, y = (i / nx) % ny, z = i / (nx * ny);
        V sum;
        clearValue(sum);
        int count = 0;
        for (int c = 0; c < 2; ++c)
            for (int b = 0; b < 2; ++b)
                for (int a = 0; a < 2; ++a) {
                    // Averages the cell with its lower neighbours, 2 x 2 x 2 in all. On the faces
                    // at 0 the cell stands in for the missing neighbour, so at x = 0 each cell
                    // read counts twice. A marked cell always includes itself, so its count is
                    // never zero and it stays marked.
                    const long long j = cellIndex(fullSize, x > 0 ? x - a : x, y > 0 ? y - b : y, z > 0 ? z - c : z);
                    if (marks[j] != 1) continue;
                    sum += values[j];
                    ++count;
                }
        keepAverage(i, sum, count);
    }
    if (!copyBack()) return false;

    // Each pass widens the marked region by one cell through the faces. Marks change only in
    // copyBack, so a cell filled in the first pass passes its value on in the second. Cells that
    // neither pass reaches remain zero.
    for (int pass = 0; pass < 2; ++pass) {
        for (long long i = start; i < end; ++i) {
            if (pollAbort(this, poll)) break;
            // Marked cells are skipped, yet copyBack writes the whole range. This works because
            // the private storage still holds their value from the round before, so it must not be
            // cleared between rounds.
            if (marks[i] == 1) continue;
            const long long x = i % nx, y = (i / nx) % ny, z = i / (nx * ny);
            const long long side[6][3] = {{x - 1, y, z}, {x + 1, y, z}, {x, y - 1, z},
                                          {x, y + 1, z}, {x, y, z - 1}, {x, y, z + 1}};
            V sum;
            clearValue(sum);
            int count = 0;
            for (const auto& s : side) {
                if (s[0] < 0 || s[0] >= nx || s[1] < 0 || s[1] >= ny || s[2] < 0 || s[2] >= nz) continue;
                const long long j = cellIndex(fullSize, s[0], s[1], s[2]);
                if (marks[j] != 1) continue;
                sum += values[j];
                ++count;
            }
            keepAverage(i, sum, count);
        }
        if (!copyBack()) return false;
    }
    return true;
}

bool ParticleChannelToGridMT::particlesToArray(Job* job, CdlArray<float, long long>* values) {
    return spread(job, values->data);
}

bool ParticleChannelToGridMT::particlesToArray(Job* job, CdlArray<Vector, long long>* values) {
    return spread(job, values->data);
}

// Two phases share one run: scatter works by bucket stripes, spreading by ranges of fine cells.
void ParticleChannelToGridMT::doParallelJob(Job* job) {
    if (kind == 0)
        scatter(job, vectorValues->data);
    else
        scatter(job, floatValues->data);
    // Spreading reads cells that other jobs have scattered, so all stripes must be finished first.
    // A job that left scatter because of a stop also arrives here, and the barrier's answer then
    // ends it.
    if (barrier(job)) return;
    // The results can be ignored: spreading returns false only after a stop or after requesting
    // one itself, and runPass checks for that when the jobs are done.
    if (kind == 0)
        particlesToArray(job, vectorValues);
    else
        particlesToArray(job, floatValues);
}

// ---------------------------------------------------------------------------
// Value grids to channels

VectorGridToCacheChannelMT::VectorGridToCacheChannelMT(CdlArray<Vector, long long>* values,
                                                       GridChannelProxy<float>* red, GridChannelProxy<float>* green,
                                                       GridChannelProxy<float>* blue)
    : values(values), channels{red, green, blue} {}

const char* VectorGridToCacheChannelMT::getName() { return "VectorGridToCacheChannelMT"; }

// Splits each vector into its three channels. A channel without storage is skipped while the
// others are still written, and the bound on cells keeps a job range longer than the array from
// reading past its end.
void VectorGridToCacheChannelMT::doParallelJob(Job* job) {
    const long long cells = values->count;
    const ChannelWriter out[3] = {ChannelWriter(channels[0], cells), ChannelWriter(channels[1], cells),
                                  ChannelWriter(channels[2], cells)};
    long long poll = 0;
    for (long long i = job->start; i < job->end && i < cells; ++i) {
        if (pollAbort(this, poll)) return;
        for (int j = 0; j < 3; ++j)
            if (out[j].usable()) out[j].write(i, values->data[i][j]);
    }
}

FloatGridToCacheChannelMT::FloatGridToCacheChannelMT(GridChannelProxy<float>* channel,
                                                     CdlArray<float, long long>* values)
    : channel(channel), values(values) {}

const char* FloatGridToCacheChannelMT::getName() { return "FloatGridToCacheChannelMT"; }

void FloatGridToCacheChannelMT::doParallelJob(Job* job) {
    const long long cells = values->count;
    const ChannelWriter out(channel, cells);
    // Without storage the job just ends and requests no abort, unlike the liquid job.
    if (!out.usable()) return;
    long long poll = 0;
    for (long long i = job->start; i < job->end && i < cells; ++i) {
        if (pollAbort(this, poll)) return;
        out.write(i, values->data[i]);
    }
}

// ---------------------------------------------------------------------------
// The liquid step

namespace {

// A fine-cell array of n entries, all zero.
template<class T>
bool zeroedCells(CdlArray<T, long long>& a, long long n) {
    // A char or float declared this way has no defined value, so clearValue must set it before it
    // serves as the fill. scatter and spread depend on arrays that start at zero.
    T zero;
    clearValue(zero);
    a.freeData();
    return a.setSize(n, &zero, true);
}

}  // namespace

bool buildLiquidChannels(CacheLoadResult* out, CindralFrameData* C, bool present[GridChannels::kFileChannels]) {
    return buildLiquidChannels(out, C, present, -1);
}

// A true entry in present asks for that channel to be rebuilt, and it is cleared once the
// channel's passes have succeeded. True is also returned when there is nothing to do, for instance
// without a "Liquid" system or without particles. After a failure, channels finished earlier keep
// their new values and cleared entries.
bool buildLiquidChannels(CacheLoadResult* out, CindralFrameData* C, bool present[GridChannels::kFileChannels],
                         int threads) {
    using namespace GridChannels;
    if (!C || !present || !present[ChT]) return true;
    const int index = C->getParticleSystemIndex("Liquid");
    if (index < 0) return true;
    CindralFramePartSys* system = C->getParticleSystem(index);
    const long long n = system ? system->getNumParticles() : 0;
    if (n < 1) return true;
    const int32_t* full = C->gridSize;
    const long long cells = cdlGridCellCount(full, sizeof(float));
    if (cells <= 0) return true;
    // Rounded up so that an odd last cell still has a bucket: 5 fine cells give 3 buckets. The 1LL
    // keeps the addition from overflowing.
    const int32_t half[3] = {int32_t((full[0] + 1LL) / 2), int32_t((full[1] + 1LL) / 2), int32_t((full[2] + 1LL) / 2)};
    const long long buckets = cellsOf(half);

    CdlArray<VoxelFLIP, int> grid;
    if (buckets > INT_MAX || !grid.setSize(int(buckets), nullptr, true)) return fail(out, kNoGrid);
    // The liquid channel must offer dense values after allocation. The colour and viscosity
    // channels are not tested for this, as ChannelWriter can also write them cell by cell.
    if (!C->channels[ChT].allocate(full) || !C->channels[ChT].denseValues()) return fail(out, kNoLiquid);

    // One holder serves the whole function. The positions stay in it while colour and viscosity
    // are added, because scatter needs a particle's position along with its value. The buckets and
    // links are likewise built once and read by the later passes.
    ParticlesToGrid::BasePrtHolder holder;
    if (!fillHolder(holder, system, kPositionType, n, out)) return false;
    CdlArray<int32_t> links;
    if (!buildHalfGrid(holder, n, links, grid.data, half, threads)) return failPass(out, "ParticlesToHalfGridMT");
    {
        ParticlesAndHalfGridToFullGridMT job(&holder, grid.data, half, full, &C->channels[ChT], links.data);
        if (!runPass(job, threads, buckets)) return failPass(out, job.getName());
    }
    present[ChT] = false;

    // Colour is rebuilt only as a triple. If one of the three is not asked for, or the particles
    // carry no colour, all three channels and their entries stay as they were.
    if (present[ChRed] && present[ChGreen] && present[ChBlue] && system->hasChannel(kColourType)) {
        if (!C->channels[ChRed].allocate(full)) return fail(out, kNoRed);
        if (!C->channels[ChGreen].allocate(full)) return fail(out, kNoGreen);
        if (!C->channels[ChBlue].allocate(full)) return fail(out, kNoBlue);
        if (!fillHolder(holder, system, kColourType, n, out)) return false;
        CdlArray<char, long long> mask;
        CdlArray<Vector, long long> values;
        if (!zeroedCells(mask, cells) || !zeroedCells(values, cells)) return fail(out, kNoRgbBuffers);
        {
            ParticleChannelToGridMT job(half, full, &holder, grid.data, links.data, &mask, &values);
            // The run is split by fine cells for the spreading; scatter finds its buckets from the
            // thread index instead. It must finish before the next job copies values into the
            // channels.
            if (!runPass(job, threads, cells)) return failPass(out, job.getName());
        }
        VectorGridToCacheChannelMT job(&values, &C->channels[ChRed], &C->channels[ChGreen], &C->channels[ChBlue]);
        if (!runPass(job, threads, cells)) return failPass(out, job.getName());
        present[ChRed] = present[ChGreen] = present[ChBlue] = false;
    }

    // Viscosity does not depend on the colour step and has its own mask and values, since marks
    // left by another channel would make empty cells look filled.
    if (present[ChVisc] && system->hasChannel(kViscosityType)) {
        if (!C->channels[ChVisc].allocate(full)) return fail(out, kNoVisc);
        if (!fillHolder(holder, system, kViscosityType, n, out)) return false;
        CdlArray<char, long long> mask;
        CdlArray<float, long long> values;
        if (!zeroedCells(mask, cells) || !zeroedCells(values, cells)) return fail(out, kNoViscBuffers);
        {
            ParticleChannelToGridMT job(half, full, &holder, grid.data, links.data, &mask, &values);
            if (!runPass(job, threads, cells)) return failPass(out, job.getName());
        }
        FloatGridToCacheChannelMT job(&C->channels[ChVisc], &values);
        if (!runPass(job, threads, cells)) return failPass(out, job.getName());
        present[ChVisc] = false;
    }
    return true;
}
