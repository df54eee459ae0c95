#include "kelto_render_max/cache/sg_compressor.h"

#include "kelto_render_max/cache/fill_block.h"

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_memory.h"
#include "platform/win/win32_threads.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace CDLUtils {

namespace {

const uint16_t kSingleZone = 0xFC01;
const uint16_t kZoneTable = 0xFC02;
const uint16_t kZoneTableAlt = 0xFC03;

const char* const kOffsetsMessage =
    "[ERROR] Decompression aborted, because not all compression offsets are within the limits of "
    "input/output buffers! \n";
const char* const kRawMessage =
    "[ERROR] Not enough disk space in output buffer, while decompressing non-constant data blocks, written "
    "with maximum storage quality!";
const char* const kConstantMessage =
    "[ERROR] Not enough disk space in output buffer, while decompressing constant value data blocks!";
const char* const kQuantisedMessage =
    "[ERROR] Not enough disk space in output buffer, while decompressing non-constant data blocks, written "
    "with less than maximum storage quality!";
const char* const kModeMessage = "[ERROR] Invalid block compression mode detected during cache decompression!\n";
const char* const kEntropyMessage = "[ERROR] Invalid entropy coded data block detected during cache decompression!\n";

// Takes `size` bytes from the zone's input; false (nothing taken) when they
// are not there.
template<class Zone>
bool take(Zone& zone, void* out, int64_t size) {
    if (zone.inputSize - zone.consumed < size) return false;
    if (size > 0) std::memcpy(out, zone.cursor, size_t(size));
    zone.cursor += size;
    zone.consumed += size;
    return true;
}

inline int64_t loadStatus(volatile int64_t* status) {
    return InterlockedCompareExchange64(const_cast<LONGLONG volatile*>(status), 0, 0);
}

// Values a quantised zone is decoded in at a time: small enough to stay in
// the first-level cache while its deltas are undone and it is dequantised.
const int64_t kPieceValues = 4096;

// One row (or part of a row) of a quantised zone: the deltas of every pass
// undone, with what each pass needs of the values before the piece kept in
// its carries. The passes of the three axes commute, so undoing the x passes
// (order down to 1), then the y passes, then the z passes of each piece
// gives what undoing pass by pass over the whole zone gives.
struct DeltaCarries {
    int64_t nx, ny, nz;
    // Passes that change something along each axis (pass p starts at p).
    int kx, ky, kz;
    // Pass p's value at x - 1 of the current row (p = 1 to kx).
    uint32_t* x;
    // Pass p's row at y - 1: ky rows of nx.
    uint32_t* y;
    // Pass p's plane at z - 1: kz planes of nx * ny.
    uint32_t* z;
};

// v[i] += v[i - 1] along x for the piece [x0, x0 + m) of a row, pass by pass.
inline void undoX(uint32_t* v, int64_t x0, int64_t m, const DeltaCarries& c) {
    for (int p = c.kx; p >= 1; --p) {
        const int64_t start = p > x0 ? std::min<int64_t>(p - x0, m) : 0;
        uint32_t previous = start > 0 ? v[start - 1] : c.x[p];
        for (int64_t i = start; i < m; ++i) {
            previous += v[i];
            v[i] = previous;
        }
        c.x[p] = v[m - 1];
    }
}

// v[i] += carry[i], and carry[i] takes the sum. Eight at a time, loaded
// before they are stored, so that the compiler turns the block into vector
// operations.
inline void addAndCarry(uint32_t* v, uint32_t* carry, int64_t m) {
    int64_t i = 0;
    for (; i + 8 <= m; i += 8) {
        uint32_t sum[8];
        for (int k = 0; k < 8; ++k) sum[k] = v[i + k] + carry[i + k];
        for (int k = 0; k < 8; ++k) v[i + k] = sum[k];
        for (int k = 0; k < 8; ++k) carry[i + k] = sum[k];
    }
    for (; i < m; ++i) carry[i] = v[i] += carry[i];
}

// addAndCarry with a, then with b.
inline void addAndCarry2(uint32_t* v, uint32_t* a, uint32_t* b, int64_t m) {
    int64_t i = 0;
    for (; i + 8 <= m; i += 8) {
        uint32_t first[8], second[8];
        for (int k = 0; k < 8; ++k) first[k] = v[i + k] + a[i + k];
        for (int k = 0; k < 8; ++k) second[k] = first[k] + b[i + k];
        for (int k = 0; k < 8; ++k) a[i + k] = first[k];
        for (int k = 0; k < 8; ++k) b[i + k] = second[k];
        for (int k = 0; k < 8; ++k) v[i + k] = second[k];
    }
    for (; i < m; ++i) {
        a[i] = v[i] += a[i];
        b[i] = v[i] += b[i];
    }
}

// Pass by pass: v += the carried line when the pass reaches this line
// (position at or past p), and the line becomes the carry.
inline void undoAcross(uint32_t* v, uint32_t* carries, int passes, int64_t position, int64_t stride, int64_t m) {
    for (int p = passes; p >= 1; --p) {
        uint32_t* carry = carries + (p - 1) * stride;
        if (position >= p)
            addAndCarry(v, carry, m);
        else
            std::memcpy(carry, v, size_t(m) * sizeof(uint32_t));
    }
}

void dequantise(const int32_t* __restrict v, float* __restrict out, int64_t n, float scale, float offset) {
    const float step = 1.0f / scale;
    if (offset > 0.0f && offset < 1e-20f) offset = 0.0f;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        out[i + 0] = float(v[i + 0]) * step + offset;
        out[i + 1] = float(v[i + 1]) * step + offset;
        out[i + 2] = float(v[i + 2]) * step + offset;
        out[i + 3] = float(v[i + 3]) * step + offset;
        out[i + 4] = float(v[i + 4]) * step + offset;
        out[i + 5] = float(v[i + 5]) * step + offset;
        out[i + 6] = float(v[i + 6]) * step + offset;
        out[i + 7] = float(v[i + 7]) * step + offset;
    }
    for (; i < n; ++i) out[i] = float(v[i]) * step + offset;
}

// The value count a zone header at p (its mode byte) declares, or -1 when the
// header does not fit in the bytes left or is of an unknown mode.
template<int N>
int64_t zoneDeclaredCount(const uint8_t* p, int64_t left) {
    if (left < 1) return -1;
    const uint8_t mode = p[0];
    if (mode > 2) return -1;
    const int dims = mode == 2 ? N : 1;
    if (left < 1 + 4 * int64_t(dims)) return -1;
    int64_t n = 1;
    for (int axis = 0; axis < dims; ++axis) {
        int32_t d;
        std::memcpy(&d, p + 1 + 4 * axis, 4);
        if (d < 0) return -1;
        if (d > 0 && n > std::numeric_limits<int64_t>::max() / d) return -1;
        n *= d;
    }
    return n;
}

}  // namespace

template<int N>
int64_t SGCompressor<N>::declaredCount(const void* input, int64_t inputSize) {
    const uint8_t* bytes = static_cast<const uint8_t*>(input);
    if (!bytes || inputSize < 2) return -1;
    uint16_t version;
    std::memcpy(&version, bytes, 2);
    if (version == kSingleZone) return zoneDeclaredCount<N>(bytes + 2, inputSize - 2);
    if (version != kZoneTable && version != kZoneTableAlt) return -1;
    if (inputSize < 4) return -1;
    uint16_t count;
    std::memcpy(&count, bytes + 2, 2);
    const int64_t tableEnd = 4 + 8 * int64_t(count);
    if (inputSize < tableEnd) return -1;
    const int64_t inputLeft = inputSize - tableEnd;
    auto entry = [&](int64_t table, int32_t i) {
        int32_t v;
        std::memcpy(&v, bytes + 4 + 4 * (table * count + i), 4);
        return int64_t(v);
    };
    int64_t total = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int64_t out = entry(0, i), in = entry(1, i);
        const int64_t inEnd = i + 1 < count ? entry(1, i + 1) : inputLeft;
        // Each zone starts where the one before it ended, in the output and
        // in the input.
        if (out != total || in < 0 || in >= inputLeft || inEnd < in || inEnd > inputLeft) return -1;
        // The zone: its marker, then its header.
        if (inEnd - in < 2) return -1;
        const int64_t n = zoneDeclaredCount<N>(bytes + tableEnd + in + 2, inEnd - in - 2);
        if (n < 0 || n > std::numeric_limits<int64_t>::max() - total) return -1;
        total += n;
    }
    return total;
}

template<int N>
SGCompressor<N>::SGCompressor()
    : CdlParallel(nullptr),
      zones(nullptr),
      zoneCount(0),
      workArrays(nullptr),
      workArrayCount(0),
      status(0),
      inputCursor(nullptr),
      threadCount_(-1),
      zoneCapacity_(0),
      decoders_(nullptr),
      decoderCount_(0),
      written_(0) {}

template<int N>
SGCompressor<N>::~SGCompressor() {
    releaseWorkArrays();
    for (int32_t i = 0; i < decoderCount_; ++i) delete decoders_[i];
    delete[] decoders_;
    delete[] zones;
}

template<int N>
const char* SGCompressor<N>::getName() {
    return "SGCompressor";
}

template<int N>
void SGCompressor<N>::releaseWorkArrays() {
    for (int32_t i = 0; i < workArrayCount; ++i) delete[] workArrays[i].values;
    delete[] workArrays;
    workArrays = nullptr;
    workArrayCount = 0;
}

// Every job starts a stream with room for kWorkArrayStart values.
template<int N>
bool SGCompressor<N>::prepareWorkArrays(int32_t count) {
    if (workArrayCount != count) {
        releaseWorkArrays();
        if (!newArray(workArrays, size_t(count))) return false;
        for (int32_t i = 0; i < count; ++i) workArrays[i] = WorkArray{nullptr, 0};
        workArrayCount = count;
    }
    for (int32_t i = 0; i < count; ++i) {
        WorkArray& work = workArrays[i];
        if (work.values && work.capacity == kWorkArrayStart) continue;
        delete[] work.values;
        work.capacity = 0;
        if (!newArray(work.values, size_t(kWorkArrayStart))) return false;
        work.capacity = kWorkArrayStart;
    }
    return true;
}

template<int N>
bool SGCompressor<N>::prepareDecoders(int32_t count) {
    if (decoderCount_ < count) {
        EntropyDecoder** grown = nullptr;
        if (!newArray(grown, size_t(count))) return false;
        for (int32_t i = 0; i < count; ++i) grown[i] = i < decoderCount_ ? decoders_[i] : nullptr;
        delete[] decoders_;
        decoders_ = grown;
        decoderCount_ = count;
    }
    for (int32_t i = 0; i < count; ++i)
        if (!decoders_[i] && !newObject(decoders_[i])) return false;
    return true;
}

template<int N>
int64_t SGCompressor<N>::decompress(const void* input, int64_t inputSize, float* output, int64_t outputCount) {
    const int64_t result = decodeStream(input, inputSize, output, outputCount);
    // Nothing of the work arrays outlives the stream.
    releaseWorkArrays();
    return result;
}

template<int N>
int64_t SGCompressor<N>::decodeStream(const void* input, int64_t inputSize, float* output, int64_t outputCount) {
    const uint8_t* bytes = static_cast<const uint8_t*>(input);
    inputCursor = bytes;
    zoneCount = 0;
    written_ = 0;
    CDLUtils::atomicRef(status).store(0);
    if (inputSize < 0 || outputCount < 0 || (!bytes && inputSize > 0) || (!output && outputCount > 0)) {
        logPrintf("[ERROR] Decompression called with invalid buffers!\n");
        return kSGInvalidStream;
    }

    // Without jobs (no thread could be had) the zones decode on the caller.
    // Once running on the caller without any manager, the jobs are kept (and
    // the warning is not logged again) until a manager is set.
    bool haveJobs = firstJob && threads > 0;
    if (!haveJobs || manager || getGlobalThreadManager()) haveJobs = initThreads(threadCount_) && threads > 0;
    const int32_t jobCount = haveJobs ? threads : 1;
    if (!prepareWorkArrays(jobCount) || !prepareDecoders(jobCount)) {
        logPrintf("[ERROR] Can't allocate %d MB for decompression\n",
                  int(jobCount * kWorkArrayStart * int64_t(sizeof(int32_t)) / 1048576));
        return kSGOutOfMemory;
    }

    uint16_t version = 0;
    if (inputSize >= 2) std::memcpy(&version, bytes, 2);
    if (version == kSingleZone) {
        Zone zone{bytes + 2, 0, inputSize - 2, output, outputCount, 0};
        inputCursor = bytes + 2;
        const int64_t result = decodeZone(zone, 0);
        if (result == kSGDone) written_ = zone.written;
        return result;
    }
    if (version != kZoneTable && version != kZoneTableAlt) {
        logPrintf("[ERROR] Unknown compressor version!\n");
        return kSGInvalidStream;
    }

    uint16_t count = 0;
    if (inputSize >= 4) std::memcpy(&count, bytes + 2, 2);
    const int64_t tableEnd = 4 + 8 * int64_t(count);
    if (inputSize < tableEnd) {
        logPrintf("%s", kOffsetsMessage);
        return kSGInvalidStream;
    }
    const uint8_t* outputOffsets = bytes + 4;
    const uint8_t* inputOffsets = outputOffsets + 4 * int64_t(count);
    const int64_t inputLeft = inputSize - tableEnd;
    auto offsetAt = [](const uint8_t* table, int32_t i) {
        int32_t value;
        std::memcpy(&value, table + 4 * int64_t(i), 4);
        return int64_t(value);
    };
    // Offsets must lie inside the buffers and must not go backwards (zones
    // never overlap).
    for (int32_t i = 0; i < count; ++i) {
        const int64_t in = offsetAt(inputOffsets, i), out = offsetAt(outputOffsets, i);
        bool ok = in >= 0 && in < inputLeft && out >= 0 && out < outputCount;
        if (ok && i > 0) ok = in >= offsetAt(inputOffsets, i - 1) && out >= offsetAt(outputOffsets, i - 1);
        if (!ok) {
            logPrintf("%s", kOffsetsMessage);
            return kSGInvalidStream;
        }
    }

    if (zoneCapacity_ < count) {
        delete[] zones;
        zones = nullptr;
        zoneCapacity_ = 0;
        if (!newArray(zones, count)) {
            logPrintf("[ERROR] Can't allocate %d MB for decompression\n", int(count * sizeof(Zone) / 1048576));
            return kSGOutOfMemory;
        }
        zoneCapacity_ = count;
    }
    const uint8_t* zoneInput = bytes + tableEnd;
    inputCursor = zoneInput;
    for (int32_t i = 0; i < count; ++i) {
        const int64_t in = offsetAt(inputOffsets, i), out = offsetAt(outputOffsets, i);
        const int64_t inEnd = i + 1 < count ? offsetAt(inputOffsets, i + 1) : inputLeft;
        const int64_t outEnd = i + 1 < count ? offsetAt(outputOffsets, i + 1) : outputCount;
        Zone& zone = zones[i];
        zone = Zone{zoneInput + in, 0, inEnd - in, output + out, outEnd - out, 0};
        uint16_t marker = 0;
        if (!take(zone, &marker, 2)) {
            // Too short for its marker: nothing of it can be decoded.
            zone.cursor += zone.inputSize;
            zone.consumed = zone.inputSize;
        }
        if (marker != kSingleZone)
            logPrintf("[ERROR] No legacy markers for single threaded compression detected, during cache "
                      "decompression!\n");
    }
    zoneCount = count;

    CDLUtils::atomicRef(status).store(0);
    if (!haveJobs || !run(0)) {
        for (int32_t i = 0; i < zoneCount && loadStatus(&status) == 0; ++i) {
            const int64_t result = decodeZone(zones[i], 0);
            if (result) InterlockedExchange64(const_cast<LONGLONG volatile*>(&status), result);
        }
    }
    const int64_t result = loadStatus(&status);
    if (result == kSGDone)
        for (int32_t i = 0; i < zoneCount; ++i) written_ += zones[i].written;
    return result;
}

template<int N>
void SGCompressor<N>::doParallelJob(Job* job) {
    const int32_t index = job->threadIndex;
    const int32_t stride = threads > 0 ? threads : 1;
    if (index >= workArrayCount) return;
    for (int32_t i = index; i < zoneCount; i += stride) {
        if (loadStatus(&status) != 0) return;
        const int64_t result = decodeZone(zones[i], index);
        if (result) {
            InterlockedExchange64(const_cast<LONGLONG volatile*>(&status), result);
            return;
        }
    }
}

template<int N>
int64_t SGCompressor<N>::decodeZone(Zone& zone, int32_t job) {
    uint8_t mode = 0xFF;
    if (!take(zone, &mode, 1)) mode = 0xFF;
    switch (mode) {
    case 0: {
        int32_t n = 0;
        if (!take(zone, &n, 4) || n < 0 || n > zone.outputCount ||
            zone.inputSize - zone.consumed < 4 * int64_t(n)) {
            logPrintf("%s", kRawMessage);
            return kSGInvalidStream;
        }
        take(zone, zone.output, 4 * int64_t(n));
        zone.written = n;
        return kSGDone;
    }
    case 1: {
        int32_t n = 0;
        float value = 0.0f;
        if (!take(zone, &n, 4) || !take(zone, &value, 4) || n < 0 || n > zone.outputCount) {
            logPrintf("%s", kConstantMessage);
            return kSGInvalidStream;
        }
        fillBlock(zone.output, n, value);
        zone.written = n;
        return kSGDone;
    }
    case 2:
        return decodeQuantised(zone, job);
    default:
        logPrintf("%s", kModeMessage);
        return kSGInvalidStream;
    }
}

template<int N>
int64_t SGCompressor<N>::decodeQuantised(Zone& zone, int32_t job) {
    const int64_t headerSize = 4 * N + 4 + 4 + 4 + 1;
    if (zone.inputSize - zone.consumed < headerSize || job < 0 || job >= workArrayCount || job >= decoderCount_) {
        logPrintf("[ERROR] Can't allocate %d MB for decompression\n", 0);
        return kSGOutOfMemory;
    }
    int32_t size[N];
    float scale = 0.0f, offset = 0.0f;
    int32_t base = 0;
    uint8_t order = 0;
    take(zone, size, 4 * N);
    take(zone, &scale, 4);
    take(zone, &offset, 4);
    take(zone, &base, 4);
    take(zone, &order, 1);

    // The size is checked against the output before any memory is sought.
    int64_t n = 1;
    for (int axis = 0; axis < N; ++axis) {
        if (size[axis] < 0 || (size[axis] > 0 && n > zone.outputCount / size[axis])) {
            n = -1;
            break;
        }
        n *= size[axis];
    }
    if (n < 0 || n > zone.outputCount) {
        logPrintf("%s", kQuantisedMessage);
        return kSGInvalidStream;
    }

    // The zone as rows of nx values (a one-dimensional zone is one row).
    const int64_t nx = N == 1 ? n : size[0];
    const int64_t ny = N == 1 ? 1 : size[N > 1 ? 1 : 0];
    const int64_t nz = N == 1 ? 1 : size[N > 2 ? 2 : 0];
    const int64_t rows = nx > 0 ? ny * nz : 0;
    // An empty zone carries nothing, whatever its sides.
    auto passes = [order, n](int64_t length) {
        return n > 0 ? int(std::max<int64_t>(0, std::min<int64_t>(order, length - 1))) : 0;
    };
    DeltaCarries carries{nx, ny, nz, passes(nx), passes(ny), passes(nz), nullptr, nullptr, nullptr};
    // Whole rows per piece when they fit, else pieces of one row.
    const int64_t rowsPerPiece = nx > 0 && nx <= kPieceValues ? std::min(kPieceValues / nx, rows) : 0;
    const int64_t pieceValues = rowsPerPiece > 0 ? rowsPerPiece * nx : std::min(kPieceValues, n);
    const int64_t needed = pieceValues + carries.ky * nx + carries.kz * nx * ny;

    WorkArray& work = workArrays[job];
    if (work.capacity < needed) {
        delete[] work.values;
        work.values = nullptr;
        work.capacity = 0;
        if (!newArray(work.values, size_t(needed))) {
            logPrintf("[ERROR] Can't allocate %d MB for decompression\n", int(n / 1048576));
            return kSGOutOfMemory;
        }
        work.capacity = needed;
    }
    int32_t* piece = work.values;
    uint32_t xCarries[256];
    carries.x = xCarries;
    carries.y = reinterpret_cast<uint32_t*>(work.values + pieceValues);
    carries.z = carries.y + carries.ky * nx;

    EntropyDecoder& decoder = *decoders_[job];
    int result = decoder.InitDecoder(zone.cursor, zone.cursor + (zone.inputSize - zone.consumed));
    if (result == EntropyDecoder::kOk) result = decoder.StartExpand(n, base);
    // Piece by piece: decoded, its deltas undone, dequantised into the output.
    const int64_t plane = nx * ny;
    for (int64_t row = 0; row < rows && result == EntropyDecoder::kOk;) {
        const int64_t rowCount = rowsPerPiece > 0 ? std::min(rowsPerPiece, rows - row) : 1;
        const int64_t segment = rowsPerPiece > 0 ? nx : std::min(kPieceValues, nx);
        for (int64_t x0 = 0; x0 < nx && result == EntropyDecoder::kOk; x0 += segment) {
            const int64_t m = rowsPerPiece > 0 ? nx : std::min(segment, nx - x0);
            result = decoder.ExpandNext(piece, rowCount * m);
            if (result != EntropyDecoder::kOk) break;
            for (int64_t r = 0; r < rowCount; ++r) {
                uint32_t* v = reinterpret_cast<uint32_t*>(piece + r * m);
                const int64_t y = (row + r) % ny, z = (row + r) / ny;
                undoX(v, x0, m, carries);
                if (carries.ky == 1 && carries.kz == 1 && y >= 1 && z >= 1) {
                    // Order 1 inside the zone: both passes in one sweep.
                    addAndCarry2(v, carries.y + x0, carries.z + y * nx + x0, m);
                } else {
                    undoAcross(v, carries.y + x0, carries.ky, y, nx, m);
                    undoAcross(v, carries.z + y * nx + x0, carries.kz, z, plane, m);
                }
            }
            float* out = zone.output + row * nx + x0;
            if (rowsPerPiece > 0)
                dequantise(piece, out, rowCount * nx, scale, offset);
            else
                dequantise(piece, out, m, scale, offset);
        }
        row += rowCount;
    }
    if (decoder.ready()) {
        const int64_t used = decoder.bytesConsumed();
        zone.cursor += used;
        zone.consumed += used;
    }
    if (result != EntropyDecoder::kOk) {
        if (result == EntropyDecoder::kInvalid) logPrintf("%s", kEntropyMessage);
        return result == EntropyDecoder::kOutOfMemory ? kSGOutOfMemory : kSGInvalidStream;
    }
    zone.written = n;
    return kSGDone;
}

template class SGCompressor<1>;
template class SGCompressor<3>;

}  // namespace CDLUtils
