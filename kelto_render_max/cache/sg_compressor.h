// The decoder of the simulator's float-array codec. A stream is cut into
// zones, each stored raw, as one constant, or quantised, delta-coded and
// entropy-coded; the zones of a stream decode in parallel as one job.
//
// Stream (little-endian):
//   uint16 0xFC01: one zone follows, owning the rest of the input and the
//     whole output; or
//   uint16 0xFC02 / 0xFC03: uint16 Z; int32[Z] output offsets (floats from
//     the start of the output); int32[Z] input offsets (bytes from the end of
//     the table); then the zones, each headed by the uint16 marker 0xFC01.
// Zone: byte mode, then
//   0 raw: int32 n; n floats.
//   1 constant: int32 n; float v.
//   2 quantised: int32 n (SGCompressor<1>) or int32 nx, ny, nz
//     (SGCompressor<3>, x fastest); float scale; float offset; int32 base;
//     byte order; an entropy-coded stream of n symbols (entropy_decoder.h).
//     Values: s >= 0 appends s + base, s < 0 repeats the last value -s times;
//     `order` passes of delta undoing (along the array, or along x, y and z
//     in turn); each value is float(v) * (1 / scale) + offset. Decoded in
//     pieces of a few thousand values, each finished and written out before
//     the next is decoded.
//
// One object decodes one stream at a time; its owner keeps it for later
// streams and serialises its use.
#pragma once

#include "kelto_render_max/cache/entropy_decoder.h"
#include "kelto_render_max/utils/cdl_parallel.h"

#include <cstdint>

namespace CDLUtils {

// Results of the codec.
enum SGCompressorResult : int64_t {
    kSGDone = 0,
    kSGInvalidStream = 2,
    kSGOutOfMemory = 3,
};

template<int N>
class SGCompressor : public CdlParallel {
    static_assert(N == 1 || N == 3, "SGCompressor has a one- and a three-dimensional form");

public:
    // One zone of the current stream.
    struct Zone {
        // Next byte of the zone's input.
        const uint8_t* cursor;
        // Bytes of the zone's input read so far.
        int64_t consumed;
        // Bytes of the zone's input.
        int64_t inputSize;
        float* output;
        // Floats the zone may write.
        int64_t outputCount;
        // Floats the zone wrote (its declared count, once decoded).
        int64_t written;
    };

    // A job's room for the piece of a quantised zone being decoded and for
    // the carries of its deltas (a row per pass along y, a plane per pass
    // along z). Made when a stream starts, given back when it ends.
    struct WorkArray {
        int32_t* values;
        int64_t capacity;
    };

    // Room of every work array when a stream starts: enough for every zone
    // but three-dimensional ones whose planes hold more values.
    static constexpr int64_t kWorkArrayStart = 100000;

    SGCompressor();
    ~SGCompressor() override;                  // 0
    void doParallelJob(Job* job) override;     // 1
    const char* getName() override;            // 2: "SGCompressor"

    // Decodes a stream of inputSize bytes into at most outputCount floats:
    // kSGDone, kSGInvalidStream or kSGOutOfMemory. Reads only inside the
    // input and writes only inside the output.
    int64_t decompress(const void* input, int64_t inputSize, float* output, int64_t outputCount);
    // Floats the last successful decompress wrote. Zones never overlap, so
    // it equals the output count exactly when every float was written:
    // callers that hand the output out as data check it.
    int64_t valuesWritten() const { return written_; }
    // The number of floats the zone headers of a stream declare, read without
    // decoding (no memory is sought); -1 when the headers do not fit in the
    // input, are of an unknown kind, or their zones leave gaps or overlap.
    // Lets a caller check a stream against the output it expects before it
    // allocates that output.
    static int64_t declaredCount(const void* input, int64_t inputSize);
    // Decodes one zone with work array `job`.
    int64_t decodeZone(Zone& zone, int32_t job);

    // Jobs of later streams (-1: the pool's default count).
    void setThreadCount(int count) { threadCount_ = count; }
    int getThreadCount() const { return threadCount_; }

    // The zones of the current stream.
    Zone* zones;
    int32_t zoneCount;
    // One per job.
    WorkArray* workArrays;
    int32_t workArrayCount;
    // First nonzero zone result of the run.
    volatile int64_t status;
    // The input cursor of the container.
    const uint8_t* inputCursor;

private:
    int64_t decodeStream(const void* input, int64_t inputSize, float* output, int64_t outputCount);
    bool prepareWorkArrays(int32_t count);
    void releaseWorkArrays();
    bool prepareDecoders(int32_t count);
    int64_t decodeQuantised(Zone& zone, int32_t job);

    int threadCount_;
    int64_t zoneCapacity_;
    // One entropy decoder per job, kept for later streams.
    EntropyDecoder** decoders_;
    int32_t decoderCount_;
    int64_t written_;
};

extern template class SGCompressor<1>;
extern template class SGCompressor<3>;

}  // namespace CDLUtils
