// Helpers of the .qer reader tests: a byte builder for hand-assembled files,
// file writing, and the decoding of a frame's packed grid channels.
#pragma once

#include "kelto_render_max/cache/cache_records.h"
#include "kelto_render_max/cache/inflate.h"
#include "kelto_render_max/cache/sg_compressor.h"
#include "kelto_render_max/cache/open_cache_files.h"
#include "platform/win/win32_threads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qer_test {

class Bytes {
public:
    Bytes& i32(int32_t v) { return raw(&v, 4); }
    Bytes& i64(int64_t v) { return raw(&v, 8); }
    Bytes& f32(float v) { return raw(&v, 4); }
    Bytes& f64(double v) { return raw(&v, 8); }
    Bytes& text(const char* s) { return raw(s, std::strlen(s)); }
    Bytes& str(const std::string& s) {
        i32(int32_t(s.size()));
        return raw(s.data(), s.size());
    }
    Bytes& fill(size_t n, uint8_t v) {
        b.insert(b.end(), n, v);
        return *this;
    }
    Bytes& raw(const void* p, size_t n) {
        const uint8_t* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    Bytes& append(const std::vector<uint8_t>& v) { return raw(v.data(), v.size()); }
    size_t size() const { return b.size(); }
    // The footer: data offset (int64 from version 4, else int32), version, magic.
    Bytes& footer(int64_t dataOffset, int32_t version) {
        if (version >= 4)
            i64(dataOffset);
        else
            i32(int32_t(dataOffset));
        i32(version);
        return text("QERA2CDL");
    }
    std::vector<uint8_t> b;
};

inline bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

inline bool pathRegistered(const std::string& path) {
    EnterCriticalSection(openCacheFilesLock());
    bool in = openCacheFiles().contains(path.c_str());
    LeaveCriticalSection(openCacheFilesLock());
    return in;
}

// The payload words of file channel number in the frame's packed grid data,
// or an empty vector.
inline std::vector<int32_t> packedPayload(const CindralFrameData& frame, int number) {
    const int32_t* w = frame.packedGridData;
    const long long n = frame.packedGridDataSzInts;
    for (long long pos = 0; w && pos + 1 < n;) {
        int32_t ch = w[pos], p = w[pos + 1];
        if (p < 1 || pos + 2 + p > n) break;
        if (ch == number) return std::vector<int32_t>(w + pos + 2, w + pos + 2 + p);
        pos += p + 2;
    }
    return {};
}

// The floats of a codec-packed grid channel, decoded with the form the file
// version asks for (three-dimensional up to version 4).
inline std::vector<float> decodeGridChannel(const CindralFrameData& frame, int number) {
    std::vector<int32_t> payload = packedPayload(frame, number);
    long long cells = (long long)frame.gridSize[0] * frame.gridSize[1] * frame.gridSize[2];
    std::vector<float> out(static_cast<size_t>(cells));
    if (payload.empty()) return {};
    int64_t r;
    if (frame.fileVersion >= 5 && frame.fileVersion != INT32_MAX) {
        auto c = std::make_unique<CDLUtils::SGCompressor<1>>();
        r = c->decompress(payload.data(), int64_t(payload.size()) * 4, out.data(), cells);
    } else {
        auto c = std::make_unique<CDLUtils::SGCompressor<3>>();
        r = c->decompress(payload.data(), int64_t(payload.size()) * 4, out.data(), cells);
    }
    EXPECT_EQ(r, 0) << "grid channel " << number;
    return out;
}

// The packed colour of channel 18 (one 0xRRGGBB per cell).
inline std::vector<uint32_t> decodePackedColour(const CindralFrameData& frame) {
    std::vector<int32_t> payload = packedPayload(frame, 18);
    long long cells = (long long)frame.gridSize[0] * frame.gridSize[1] * frame.gridSize[2];
    if (payload.size() < 2) return {};
    int64_t bytes;
    std::memcpy(&bytes, payload.data(), 8);
    std::vector<uint32_t> out(static_cast<size_t>(cells));
    EXPECT_TRUE(CDLUtils::inflateBuffer(payload.data() + 2, bytes, out.data(), cells * 4));
    return out;
}

inline uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

}  // namespace qer_test
