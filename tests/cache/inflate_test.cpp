/*
 * Checks inflateBuffer on zlib streams built in memory: which inputs must unpack exactly, and
 * which zlib code must be logged when they don't. Helper functions make colour-like cells and
 * compress them; the fixture then copies a source into its own heap block, inflates it and hands
 * back the bytes with the result. A log capture lives as long as the fixture, so a test can
 * compare the logged text with the outcome of the call.
 */
#include "kelto_render_max/cache/inflate.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

using CDLUtils::inflateBuffer;

namespace {

std::vector<uint8_t> deflated(const std::vector<uint8_t>& data, int level = 6) {
    // compressBound gives the worst-case length; compress2 then overwrites size with the real one,
    // which the resize needs.
    uLongf size = compressBound(uLong(data.size()));
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), uLong(data.size()), level), Z_OK);
    out.resize(size);
    return out;
}

// Colour-like data: one 0xRRGGBB value per cell.
std::vector<uint8_t> sample(size_t cells) {
    std::vector<uint8_t> out(cells * 4);
    for (size_t i = 0; i < cells; ++i) {
        // The value steps once per 37 cells, which leaves long repeats to compress: cells 0 to 36
        // hold 0, cells 37 to 73 hold 0x010203. The mask keeps the top byte 0.
        const uint32_t value = uint32_t((i / 37) * 0x010203u) & 0xFFFFFFu;
        std::memcpy(&out[i * 4], &value, 4);
    }
    return out;
}

class InflateBufferTest : public ::testing::Test {
protected:
    // Inflates an exactly sized copy of source into exactly `size` bytes.
    bool inflate(const std::vector<uint8_t>& source, size_t size, std::vector<uint8_t>* out = nullptr) {
        std::unique_ptr<uint8_t[]> in(new uint8_t[source.size() ? source.size() : 1]);
        if (!source.empty()) std::memcpy(in.get(), source.data(), source.size());
        std::unique_ptr<uint8_t[]> dest(new uint8_t[size ? size : 1]);
        const bool ok = inflateBuffer(in.get(), int64_t(source.size()), dest.get(), int64_t(size));
        // This copy is made after a failure too, when bytes that were not written have no defined
        // value, so read out only after a true result.
        if (out) out->assign(dest.get(), dest.get() + size);
        return ok;
    }
    bool logged(const std::string& text) const { return log_.text().find(text) != std::string::npos; }

    test_support::LogCapture log_;
};

TEST_F(InflateBufferTest, InflatesExactlyIntoTheDestination) {
    const std::vector<uint8_t> data = sample(100000);
    std::vector<uint8_t> out;
    ASSERT_TRUE(inflate(deflated(data), data.size(), &out));
    EXPECT_EQ(out, data);
    EXPECT_EQ(log_.text(), "");

    // Bytes after the end of the stream (word padding of the file) are left alone.
    std::vector<uint8_t> padded = deflated(data);
    padded.insert(padded.end(), {0, 0, 0});
    ASSERT_TRUE(inflate(padded, data.size(), &out));
    EXPECT_EQ(out, data);

    // An empty stream into an empty destination.
    EXPECT_TRUE(inflate(deflated({}), 0));
}

TEST_F(InflateBufferTest, FailuresAreLoggedWithTheZlibCode) {
    const std::vector<uint8_t> data = sample(5000);
    const std::vector<uint8_t> packed = deflated(data);
    std::vector<uint8_t> broken = packed;
    // Flipping 0x78 gives 0x87, whose low four bits no longer name the deflate method.
    broken[0] ^= 0xFF;  // the zlib header
    std::vector<uint8_t> damaged = packed;
    // Bytes 10 to 19 lie behind the two-byte header, so the error arises in the compressed data
    // itself.
    for (size_t i = 10; i < 20; ++i) damaged[i] ^= 0x5A;
    struct Case {
        const char* name;
        std::vector<uint8_t> source;
        size_t size;
        int code;
    };
    // Cutting 6 bytes removes the 4-byte Adler-32 checksum and the last 2 bytes of deflate data.
    const Case cases[] = {
        {"destination larger than the data", packed, data.size() + 1, Z_BUF_ERROR},
        {"destination smaller than the data", packed, data.size() - 1, Z_BUF_ERROR},
        {"stream cut short", std::vector<uint8_t>(packed.begin(), packed.end() - 6), data.size(), Z_BUF_ERROR},
        {"no stream at all", {}, data.size(), Z_BUF_ERROR},
        {"bad header", broken, data.size(), Z_DATA_ERROR},
        {"damaged data", damaged, data.size(), Z_DATA_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per case keeps the message of an earlier case from satisfying this one.
        test_support::LogCapture log;
        EXPECT_FALSE(inflate(c.source, c.size));
        EXPECT_NE(log.text().find("[ERROR] Decompressing Zip (" + std::to_string(c.code) + ")\n"), std::string::npos)
            << log.text();
    }

    uint8_t byte = 0;
    EXPECT_FALSE(inflateBuffer(nullptr, 4, &byte, 1));
    EXPECT_FALSE(inflateBuffer(packed.data(), int64_t(packed.size()), nullptr, 1));
    EXPECT_FALSE(inflateBuffer(packed.data(), -1, &byte, 1));
    EXPECT_FALSE(inflateBuffer(packed.data(), int64_t(packed.size()), &byte, -1));
}

}  // namespace
