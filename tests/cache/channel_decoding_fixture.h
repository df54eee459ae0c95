// Frames with packed grid channels built in memory: records of channel
// number, payload length in words and payload, as a .qer file stores them.
#pragma once

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "tools/cachegen/codec_encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace channel_test {

namespace codec = cachegen::codec;

// Packed grid data as a list of 32-bit words.
class PackedRecords {
public:
    // A record with the payload bytes (padded with zero bytes to whole words).
    PackedRecords& add(int channel, const std::vector<uint8_t>& payload) {
        const size_t words = (payload.size() + 3) / 4;
        words_.push_back(channel);
        words_.push_back(int32_t(words));
        const size_t at = words_.size();
        words_.resize(at + words, 0);
        if (!payload.empty()) std::memcpy(&words_[at], payload.data(), payload.size());
        return *this;
    }
    // Raw words, for damaged records.
    PackedRecords& word(int32_t w) {
        words_.push_back(w);
        return *this;
    }
    const std::vector<int32_t>& words() const { return words_; }

private:
    std::vector<int32_t> words_;
};

// A codec stream of one raw zone (exact values), or of one quantised zone in
// the three-dimensional form.
inline std::vector<uint8_t> rawStream(const std::vector<float>& values) {
    codec::ZoneLayout zone;
    zone.mode = 0;
    return codec::encodeStream(values.data(), {{zone, values.size()}}, codec::kSingleZone);
}

inline std::vector<uint8_t> quantised3D(const std::vector<float>& values, int nx, int ny, int nz,
                                        std::vector<float>* expected) {
    codec::ZoneLayout zone;
    zone.mode = 2;
    zone.dims = 3;
    zone.nx = nx;
    zone.ny = ny;
    zone.nz = nz;
    zone.scale = 1000.0f;
    zone.order = 1;
    if (expected) *expected = codec::expectedOutput(values.data(), zone);
    return codec::encodeStream(values.data(), {{zone, values.size()}}, codec::kSingleZone);
}

// The packed-colour payload: int64 byte count, then the zlib stream of the
// 32-bit cell values. byteCount < -1 keeps the true count; otherwise it is
// written as given.
inline std::vector<uint8_t> colourPayload(const std::vector<uint32_t>& cells, long long byteCount = -2) {
    uLongf room = compressBound(uLong(cells.size() * 4));
    std::vector<uint8_t> z(room);
    EXPECT_EQ(compress2(z.data(), &room, reinterpret_cast<const Bytef*>(cells.data()), uLong(cells.size() * 4), 6),
              Z_OK);
    z.resize(room);
    long long count = byteCount < -1 ? (long long)z.size() : byteCount;
    std::vector<uint8_t> payload(8 + z.size());
    std::memcpy(payload.data(), &count, 8);
    if (!z.empty()) std::memcpy(payload.data() + 8, z.data(), z.size());
    return payload;
}

struct FrameDeleter {
    void operator()(CindralFrameData* f) const { delete f; }
};
using FramePtr = std::unique_ptr<CindralFrameData, FrameDeleter>;

// A frame of the given size holding the packed records; version 5 and later
// use the one-dimensional codec form, older ones (and INT_MAX) the
// three-dimensional one.
inline FramePtr makeFrame(int nx, int ny, int nz, const PackedRecords& records, int version = 5) {
    FramePtr f(new CindralFrameData());
    if (!f) return f;
    f->gridSize[0] = nx;
    f->gridSize[1] = ny;
    f->gridSize[2] = nz;
    f->fileVersion = version;
    const std::vector<int32_t>& w = records.words();
    if (!w.empty()) {
        EXPECT_TRUE(f->allocatePackedGridData((long long)w.size()));
        std::memcpy(f->packedGridData, w.data(), w.size() * 4);
    }
    return f;
}

inline std::vector<float> valuesOf(const GridChannelProxy<float>& slot) {
    if (!slot.valid || !slot.denseValues()) return {};
    return std::vector<float>(slot.denseValues(), slot.denseValues() + slot.data->values.count);
}

inline std::vector<float> ramp(size_t n, float scale, float offset) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = offset + scale * float((i * 37) % 101);
    return v;
}

}  // namespace channel_test
