// Packing of particle channels for the tests: the five methods of a packed
// channel, written from the packed forms alone.
#pragma once

#include "kelto_render_max/cache/cache_records.h"
#include "tools/cachegen/codec_encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace particle_pack {

inline std::vector<uint8_t> bytesOf(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

inline std::vector<uint8_t> zlibPack(const std::vector<uint8_t>& raw) {
    uLongf size = compressBound(uLong(raw.size()));
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress2(out.data(), &size, raw.data(), uLong(raw.size()), 6), Z_OK);
    out.resize(size);
    return out;
}

// A codec stream of raw zones (exact for any bits) over the floats, in zones
// of at most zoneSize values (0: one zone).
inline std::vector<uint8_t> codecPack(const std::vector<float>& values, size_t zoneSize = 0) {
    namespace codec = cachegen::codec;
    if (zoneSize == 0 || zoneSize >= values.size()) {
        codec::ZoneLayout raw;
        raw.mode = 0;
        return codec::encodeStream(values.data(), {{raw, values.size()}}, codec::kSingleZone);
    }
    std::vector<std::pair<codec::ZoneLayout, size_t>> zones;
    for (size_t at = 0; at < values.size(); at += zoneSize) {
        codec::ZoneLayout z;
        z.mode = 0;
        zones.push_back({z, std::min(zoneSize, values.size() - at)});
    }
    return codec::encodeStream(values.data(), zones, codec::kMultiZone);
}

// Component j of every particle, then component j + 1, ...
inline std::vector<float> byComponent(const std::vector<float>& values, int k) {
    size_t n = values.size() / size_t(k);
    std::vector<float> out(values.size());
    for (size_t i = 0; i < n; ++i)
        for (int j = 0; j < k; ++j) out[size_t(j) * n + i] = values[i * size_t(k) + size_t(j)];
    return out;
}

// Bit planes of k-component 32-bit values (planes j * 32 + b, W words each).
inline std::vector<uint32_t> bitPlanes(const std::vector<uint32_t>& words, int k) {
    size_t n = words.size() / size_t(k), w = (n + 31) / 32;
    std::vector<uint32_t> planes(w * size_t(k) * 32, 0);
    for (size_t i = 0; i < n; ++i)
        for (int j = 0; j < k; ++j)
            for (int b = 0; b < 32; ++b)
                if (words[i * size_t(k) + size_t(j)] >> b & 1u)
                    planes[(size_t(j) * 32 + size_t(b)) * w + i / 32] |= 1u << (i % 32);
    return planes;
}

// Packs the channel's values (k words per particle) by method.
inline std::vector<uint8_t> pack(int method, const std::vector<uint32_t>& words, int k) {
    std::vector<float> floats(words.size());
    std::memcpy(floats.data(), words.data(), words.size() * 4);
    std::vector<uint8_t> raw = bytesOf(words.data(), words.size() * 4);
    switch (method) {
        case 0: return raw;
        case 1: return zlibPack(raw);
        case 2: return codecPack(floats);
        case 3: return codecPack(byComponent(floats, k));
        case 4: {
            std::vector<uint32_t> planes = bitPlanes(words, k);
            return zlibPack(bytesOf(planes.data(), planes.size() * 4));
        }
    }
    return raw;
}

// Stores a packed channel in a system, as the reader does.
inline void setPacked(CindralFramePartSys& s, int type, int method, const std::vector<uint8_t>& packed) {
    CindralFramePartSysChannel& c = s.channelData[type];
    c.method = method;
    ASSERT_TRUE(c.packed.setSize((long long)packed.size(), nullptr, true));
    if (!packed.empty()) std::memcpy(c.packed.data, packed.data(), packed.size());
    s.channelMask |= 1 << type;
}

inline std::unique_ptr<CindralFramePartSys> makeSystem(int32_t count) {
    auto s = std::make_unique<CindralFramePartSys>();
    s->name = "liquid";
    s->particleCount = count;
    return s;
}

// IDs as the channel stores them: 64 bits each, low word first.
inline std::vector<uint32_t> idWords(const std::vector<long long>& ids) {
    std::vector<uint32_t> w(ids.size() * 2);
    std::memcpy(w.data(), ids.data(), ids.size() * 8);
    return w;
}

}  // namespace particle_pack
