/*
 * Checks the decoder's result codes, log messages and output on hand-made streams, on streams from
 * the test encoder and on damaged ones, and its behaviour when memory runs out. Bytes writes
 * little-endian pieces, and quantisedHeader puts the head of a quantised zone together from them;
 * the encoder supplies longer streams with a prediction of the decoded floats. The decode helpers
 * copy the stream, fill the output with a sentinel, apply an allocation limit around decompress
 * alone and hand back the result code with the output.
 */
#include "kelto_render_max/cache/sg_compressor.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tools/cachegen/codec_encoder.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace codec = cachegen::codec;

namespace {

// Little-endian stream pieces, assembled by hand.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Low byte first, so 0xFC01 goes out as 01 FC.
    Bytes& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
    // The cast to unsigned yields the two's complement bytes of negative values: -3 gives FD FF FF
    // FF.
    Bytes& i32(int32_t v) {
        for (int i = 0; i < 4; ++i) u8(uint8_t(uint32_t(v) >> (8 * i)));
        return *this;
    }
    // Copies the bits rather than converting the value: 1.5 is 0x3FC00000 and goes out as 00 00 C0
    // 3F.
    Bytes& f32(float v) {
        int32_t bits;
        std::memcpy(&bits, &v, 4);
        return i32(bits);
    }
    Bytes& raw(const std::vector<uint8_t>& more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
};

// Fills the output before a decode, so cells the decoder did not write can be told apart.
const float kSentinel = -12345.0f;

// Decodes from an exactly sized copy of the stream into an exactly sized
// output, so that any read or write outside them is caught by the sanitizers.
template<int N>
struct Decoded {
    int64_t result = -1;
    std::vector<float> output;
};

// failAbove: allocations above that many bytes fail during the decoding.
template<int N>
Decoded<N> decode(CDLUtils::SGCompressor<N>& compressor, const std::vector<uint8_t>& stream, int64_t outputCount,
                  size_t failAbove = 0) {
    std::unique_ptr<uint8_t[]> input(new uint8_t[stream.size() ? stream.size() : 1]);
    if (!stream.empty()) std::memcpy(input.get(), stream.data(), stream.size());
    std::unique_ptr<float[]> output(new float[outputCount ? size_t(outputCount) : 1]);
    for (int64_t i = 0; i < outputCount; ++i) output[i] = kSentinel;
    Decoded<N> d;
    // The limit is set after the helper's own buffers exist and lifted before the output is
    // copied, so it falls on decompress alone. The default 0 means no limit: tests that leave it
    // out expect their decodes to succeed.
    kelto_test::failAllocationsAbove(failAbove);
    d.result = compressor.decompress(input.get(), int64_t(stream.size()), output.get(), outputCount);
    kelto_test::clearFaults();
    d.output.assign(output.get(), output.get() + outputCount);
    return d;
}

// Uses a fresh compressor for each call; the overload above keeps the caller's, for tests that
// look at the object afterwards or check that one stream leaves nothing behind for the next.
template<int N>
Decoded<N> decode(const std::vector<uint8_t>& stream, int64_t outputCount, size_t failAbove = 0) {
    CDLUtils::SGCompressor<N> compressor;
    return decode(compressor, stream, outputCount, failAbove);
}

// A quantised zone header: 1-D (n) or 3-D (nx, ny, nz).
Bytes quantisedHeader(const std::vector<int32_t>& size, float scale, float offset, int32_t base, uint8_t order) {
    // Field order is marker, mode, size, scale, offset, base, order: 20 bytes with one size and 28
    // with three. The symbol data must follow directly.
    Bytes z;
    z.u16(0xFC01).u8(2);
    for (int32_t s : size) z.i32(s);
    z.f32(scale).f32(offset).i32(base).u8(order);
    return z;
}

// Fixed width 3, B = 5, raw symbols 1, 2, 7 (symbols 6, 7, 12).
const std::vector<uint8_t> kSymbols6_7_12 = {0x03, 0x05, 0x00, 0x00, 0x00, 0xD1, 0x01};
// Fixed width 4, B = -3, raw symbols 10, 0, 5 (symbols 7, -3, 2).
const std::vector<uint8_t> kSymbols7_run3_2 = {0x04, 0xFD, 0xFF, 0xFF, 0xFF, 0x0A, 0x05};
// Fixed width 1, B = 1: eight symbols 1.
const std::vector<uint8_t> kSymbolsOnes = {0x01, 0x01, 0x00, 0x00, 0x00, 0x00};

class SGCompressorTest : public ::testing::Test {
protected:
    test_support::LogCapture log_;
    bool logged(const char* text) const { return log_.text().find(text) != std::string::npos; }
};

TEST_F(SGCompressorTest, NameAndResultCodes) {
    CDLUtils::SGCompressor<1> one;
    CDLUtils::SGCompressor<3> three;
    EXPECT_STREQ(one.getName(), "SGCompressor");
    EXPECT_STREQ(three.getName(), "SGCompressor");
    // Other tests compare with the bare numbers 0, 2 and 3, so a change of these constants has to
    // show up here.
    EXPECT_EQ(CDLUtils::kSGDone, 0);
    EXPECT_EQ(CDLUtils::kSGInvalidStream, 2);
    EXPECT_EQ(CDLUtils::kSGOutOfMemory, 3);
}

TEST_F(SGCompressorTest, HandMadeRawAndConstantZones) {
    // Constant zone with n = 0 writes nothing.
    Decoded<1> empty = decode<1>(Bytes().u16(0xFC01).u8(1).i32(0).f32(5.0f).b, 3);
    EXPECT_EQ(empty.result, 0);
    // An output longer than the zones is no error: the result is 0, and the cells beyond stay as
    // they were.
    EXPECT_EQ(empty.output, std::vector<float>(3, kSentinel));

    Decoded<1> raw = decode<1>(Bytes().u16(0xFC01).u8(0).i32(3).f32(1.5f).f32(-2.0f).f32(7.0f).b, 3);
    EXPECT_EQ(raw.result, 0);
    EXPECT_EQ(raw.output, (std::vector<float>{1.5f, -2.0f, 7.0f}));

    // In the three-dimensional form raw and constant zones still carry a single count; only
    // quantised zones give nx, ny, nz. Four of the six cells are filled.
    Decoded<3> constant = decode<3>(Bytes().u16(0xFC01).u8(1).i32(4).f32(2.5f).b, 6);
    EXPECT_EQ(constant.result, 0);
    EXPECT_EQ(constant.output, (std::vector<float>{2.5f, 2.5f, 2.5f, 2.5f, kSentinel, kSentinel}));
}

// Found by fuzzing: an empty raw zone into an empty output copies nothing
// from or to a null block.
TEST_F(SGCompressorTest, EmptyRawZoneIntoNoOutput) {
    // Calls decompress directly, because decode would pass a non-null block even for an output
    // count of 0.
    CDLUtils::SGCompressor<3> compressor;
    const std::vector<uint8_t> stream = Bytes().u16(0xFC01).u8(0).i32(0).b;
    EXPECT_EQ(compressor.decompress(stream.data(), int64_t(stream.size()), nullptr, 0), 0);
}

TEST_F(SGCompressorTest, HandMadeQuantisedZones) {
    struct Case {
        const char* name;
        // Picks the decoder: 1 reads one count from the quantised header, 3 reads three, so size
        // must have as many entries.
        int dims;
        std::vector<int32_t> size;
        float scale, offset;
        int32_t base;
        uint8_t order;
        // Symbols are packed from the lowest bit up. D1 01 at width 3 gives 001, 010 and 111, that
        // is 1, 2 and 7, the last one crossing into the second byte; adding B = 5 makes 6, 7 and
        // 12. A negative symbol is a run: 7, -3, 2 writes 7, repeats it three times, then writes
        // 2.
        std::vector<uint8_t> symbols;
        std::vector<float> expected;
    };
    // In order 0 the symbol 6 gives (6 + 10) / 2 + 1 = 9. In order 2 the ones 1 1 1 become 1 1 2
    // in the pass that starts at index 2, then 1 2 4 in the pass that starts at index 1. In 3 x 2
    // x 1 both rows become 1 2 4, and the y step adds the first row to the second, giving 2 4 8.
    const Case cases[] = {
        // Order 0: float(s + base) / scale + offset.
        {"order 0", 1, {3}, 2.0f, 1.0f, 10, 0, kSymbols6_7_12, {9.0f, 9.5f, 12.0f}},
        {"order 0, 3-D", 3, {3, 1, 1}, 2.0f, 1.0f, 10, 0, kSymbols6_7_12, {9.0f, 9.5f, 12.0f}},
        {"run", 1, {5}, 1.0f, 0.0f, 0, 0, kSymbols7_run3_2, {7, 7, 7, 7, 2}},
        {"order 1", 1, {3}, 1.0f, 0.0f, 0, 1, kSymbolsOnes, {1, 2, 3}},
        {"order 2", 1, {3}, 1.0f, 0.0f, 0, 2, kSymbolsOnes, {1, 2, 4}},
        {"order 2 along x", 3, {3, 1, 1}, 1.0f, 0.0f, 0, 2, kSymbolsOnes, {1, 2, 4}},
        // Every axis in turn: x gives rows 1 2, y adds rows, z adds planes.
        {"order 1, 2x2x2", 3, {2, 2, 2}, 1.0f, 0.0f, 0, 1, kSymbolsOnes, {1, 2, 2, 4, 2, 4, 4, 8}},
        // Pass 2 from index 2 (x only, y has 2 cells), then pass 1 on x and y.
        {"order 2, 3x2x1", 3, {3, 2, 1}, 1.0f, 0.0f, 0, 2, kSymbolsOnes, {1, 2, 4, 2, 4, 8}},
        // Passes that start beyond every axis length change nothing.
        {"order 9", 3, {2, 2, 2}, 1.0f, 0.0f, 0, 9, kSymbolsOnes, {1, 2, 2, 4, 2, 4, 4, 8}},
        // A tiny positive offset counts as 0; a negative one does not.
        {"tiny offset", 1, {3}, 4.0f, 1e-21f, 0, 0, kSymbols6_7_12, {1.5f, 1.75f, 3.0f}},
        {"negative offset", 1, {3}, 4.0f, -0.5f, 0, 0, kSymbols6_7_12, {1.0f, 1.25f, 2.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> stream =
            quantisedHeader(c.size, c.scale, c.offset, c.base, c.order).raw(c.symbols).b;
        Decoded<1> one;
        Decoded<3> three;
        if (c.dims == 1) {
            one = decode<1>(stream, int64_t(c.expected.size()));
            EXPECT_EQ(one.result, 0);
            EXPECT_EQ(one.output, c.expected);
        } else {
            three = decode<3>(stream, int64_t(c.expected.size()));
            EXPECT_EQ(three.result, 0);
            EXPECT_EQ(three.output, c.expected);
        }
    }
}

TEST_F(SGCompressorTest, HandMadeZoneTables) {
    for (uint16_t version : {uint16_t(0xFC02), uint16_t(0xFC03)}) {
        SCOPED_TRACE(version);
        Bytes s;
        // After the version and the zone count come all output offsets, then all input offsets.
        // The first zone writes 2 values, so the second starts at output 2; it takes 2 + 1 + 4 + 4
        // = 11 bytes, so the second starts at input 11, counted from the end of the tables.
        s.u16(version).u16(2).i32(0).i32(2).i32(0).i32(11);
        s.u16(0xFC01).u8(1).i32(2).f32(1.5f);
        s.u16(0xFC01).u8(0).i32(1).f32(3.0f);
        Decoded<1> d = decode<1>(s.b, 3);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.output, (std::vector<float>{1.5f, 1.5f, 3.0f}));
    }
    // No zones: nothing to do.
    EXPECT_EQ(decode<1>(Bytes().u16(0xFC02).u16(0).b, 4).result, 0);
}

// What a stream's headers declare, read without decoding, and what a decode
// wrote: the two agree with the output count only when the zones fill it.
TEST_F(SGCompressorTest, DeclaredAndWrittenCountsTellWhetherTheZonesFillTheOutput) {
    // Writes the table part only. Each case appends its own zones, and the offsets are given apart
    // from them so that a case can leave a gap.
    auto table = [](uint16_t zones, std::vector<int32_t> out, std::vector<int32_t> in) {
        Bytes s;
        s.u16(0xFC02).u16(zones);
        for (int32_t o : out) s.i32(o);
        for (int32_t i : in) s.i32(i);
        return s;
    };
    struct Case {
        const char* name;
        int dims;
        std::vector<uint8_t> stream;
        int64_t outputCount;
        // Zones must follow each other without a gap from output 0 for the headers to tell a
        // count. With output offsets 0 and 3 after a first zone of 2 values, cell 2 is left out
        // and the answer is -1. Sides of 2^30, 2^30 and 8 give 2^63, one more than int64_t holds,
        // so that is -1 too.
        int64_t declared;  // -1: the headers cannot tell
        // Counts the values written, not the end of the last zone: with a gap after cell 1 the two
        // zones still give 2 + 1 = 3.
        int64_t written;   // after a successful decode; -1: the decode fails
    };
    const Case cases[] = {
        {"raw, fills", 1, Bytes().u16(0xFC01).u8(0).i32(2).f32(1).f32(2).b, 2, 2, 2},
        {"raw, one short", 1, Bytes().u16(0xFC01).u8(0).i32(2).f32(1).f32(2).b, 3, 2, 2},
        {"constant, none", 1, Bytes().u16(0xFC01).u8(1).i32(0).f32(5).b, 3, 0, 0},
        {"3-D quantised 3x1x1", 3, quantisedHeader({3, 1, 1}, 2, 1, 10, 0).raw(kSymbols6_7_12).b, 4, 3, 3},
        {"3-D header cut", 3, Bytes().u16(0xFC01).u8(2).i32(3).i32(1).b, 3, -1, -1},
        {"3-D size past int64", 3, quantisedHeader({1 << 30, 1 << 30, 8}, 1, 0, 0, 0).b, 8, -1, -1},
        {"unknown mode", 1, Bytes().u16(0xFC01).u8(7).i32(3).b, 3, -1, -1},
        {"unknown version", 1, Bytes().u16(0xBEEF).b, 3, -1, -1},
        {"two zones fill", 1,
         table(2, {0, 2}, {0, 11}).u16(0xFC01).u8(1).i32(2).f32(1.5f).u16(0xFC01).u8(0).i32(1).f32(3).b, 3, 3, 3},
        {"second zone short", 1,
         table(2, {0, 2}, {0, 11}).u16(0xFC01).u8(1).i32(2).f32(1.5f).u16(0xFC01).u8(0).i32(1).f32(3).b, 4, 3, 3},
        {"first zone short", 1,
         table(2, {0, 3}, {0, 11}).u16(0xFC01).u8(1).i32(2).f32(1.5f).u16(0xFC01).u8(0).i32(1).f32(3).b, 4, -1, 3},
        {"output starts late", 1, table(1, {1}, {0}).u16(0xFC01).u8(1).i32(2).f32(1.5f).b, 3, -1, 2},
        {"no zones", 1, table(0, {}, {}).b, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t* data = c.stream.data();
        const int64_t size = int64_t(c.stream.size());
        if (c.dims == 1) {
            EXPECT_EQ(CDLUtils::SGCompressor<1>::declaredCount(data, size), c.declared);
            CDLUtils::SGCompressor<1> compressor;
            Decoded<1> d = decode(compressor, c.stream, c.outputCount);
            if (c.written >= 0) {
                EXPECT_EQ(d.result, 0);
                // valuesWritten is read from the object that decoded, which is why the compressor
                // is made here and handed to decode.
                EXPECT_EQ(compressor.valuesWritten(), c.written);
            } else {
                EXPECT_NE(d.result, 0);
            }
        } else {
            EXPECT_EQ(CDLUtils::SGCompressor<3>::declaredCount(data, size), c.declared);
            CDLUtils::SGCompressor<3> compressor;
            Decoded<3> d = decode(compressor, c.stream, c.outputCount);
            if (c.written >= 0) {
                EXPECT_EQ(d.result, 0);
                EXPECT_EQ(compressor.valuesWritten(), c.written);
            } else {
                EXPECT_NE(d.result, 0);
            }
        }
    }
    EXPECT_EQ(CDLUtils::SGCompressor<1>::declaredCount(nullptr, 8), -1);
}

TEST_F(SGCompressorTest, WrongZoneMarkerIsLoggedAndDecodingGoesOn) {
    Bytes s;
    s.u16(0xFC02).u16(1).i32(0).i32(0);
    // Only the marker of the zone is off. An unknown version at the very start of a stream is
    // refused instead, as the malformed streams below show.
    s.u16(0xFC00).u8(1).i32(2).f32(4.0f);
    Decoded<1> d = decode<1>(s.b, 2);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.output, (std::vector<float>{4.0f, 4.0f}));
    EXPECT_TRUE(logged("[ERROR] No legacy markers for single threaded compression detected, during cache "
                       "decompression!\n"));
}

// Zones of every mode and form through the test encoder: the output is the
// encoder's expected output exactly and the input within 1 / scale.
TEST_F(SGCompressorTest, EncoderStreamsRoundTrip) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> values(20000);
    for (size_t i = 0; i < values.size(); ++i) {
        // Smooth with noise and flat stretches, so that runs and deltas both occur.
        const float smooth = 3.0f * std::sin(float(i) * 0.01f) + 1.0f;
        // Flat for i = 0 to 699, noisy for 700 to 2099, flat again from 2100. The constant case
        // further down needs the first 700 values to be equal.
        values[i] = (i / 700) % 3 == 0 ? 0.25f : smooth + 0.05f * unit(random);
    }
    auto zone = [](int mode, int dims, float scale, int order) {
        codec::ZoneLayout zoneLayout;
        zoneLayout.mode = mode;
        zoneLayout.dims = dims;
        zoneLayout.scale = scale;
        zoneLayout.order = order;
        return zoneLayout;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<codec::ZoneLayout, size_t>> zones;
    };
    std::vector<Case> cases;
    cases.push_back({"raw", {{zone(0, 1, 1, 0), 500}}});
    // The size 0 is not used for encoding; the loop below builds this case with 700 values.
    cases.push_back({"constant", {{zone(1, 1, 1, 0), 0}}});
    for (int order = 0; order <= 3; ++order) {
        cases.push_back({"1-D table", {{zone(2, 1, 1000.0f, order), 3000}}});
        codec::ZoneLayout fixed = zone(2, 1, 100.0f, order);
        fixed.fixedWidth = true;
        cases.push_back({"1-D fixed width", {{fixed, 3000}}});
        codec::ZoneLayout noRuns = zone(2, 1, 50.0f, order);
        noRuns.useRuns = false;
        cases.push_back({"1-D without runs", {{noRuns, 2000}}});
        codec::ZoneLayout cube = zone(2, 3, 500.0f, order);
        // The sides must multiply to the count beside the layout: 20 x 15 x 10 = 3000.
        cube.nx = 20, cube.ny = 15, cube.nz = 10;
        cases.push_back({"3-D", {{cube, 3000}}});
    }
    codec::ZoneLayout offset = zone(2, 1, 200.0f, 1);
    offset.offset = -4.0f;
    cases.push_back({"offset", {{offset, 1000}}});
    codec::ZoneLayout tiny = zone(2, 1, 200.0f, 0);
    tiny.offset = 1e-25f;
    cases.push_back({"tiny offset", {{tiny, 1000}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0xFC01 is a bare zone, 0xFC02 puts the same zone behind a table; the decoded floats must
        // not depend on the form. Each case has one zone, so both forms can hold it.
        for (uint16_t version : {uint16_t(0xFC01), uint16_t(0xFC02)}) {
            SCOPED_TRACE(version);
            size_t total = 0;
            for (const auto& z : c.zones) total += z.second;
            if (c.zones[0].first.mode == 1) {
                // A constant zone of the flat stretch.
                std::vector<std::pair<codec::ZoneLayout, size_t>> zones = {{c.zones[0].first, 700}};
                const std::vector<uint8_t> stream = codec::encodeStream(values.data(), zones, version);
                Decoded<1> d = decode<1>(stream, 700);
                EXPECT_EQ(d.result, 0);
                EXPECT_EQ(d.output, std::vector<float>(700, 0.25f));
                continue;
            }
            const std::vector<uint8_t> stream = codec::encodeStream(values.data(), c.zones, version);
            ASSERT_FALSE(stream.empty());
            codec::ZoneLayout whole = c.zones[0].first;
            // encodeStream takes the length from the pair, but expectedOutput sees the layout
            // alone, so a one-dimensional layout needs its nx set first.
            if (whole.dims == 1) whole.nx = int(total);
            const std::vector<float> expected = codec::expectedOutput(values.data(), whole);
            std::vector<float> output;
            if (c.zones[0].first.dims == 3) {
                Decoded<3> d = decode<3>(stream, int64_t(total));
                EXPECT_EQ(d.result, 0);
                output = d.output;
            } else {
                Decoded<1> d = decode<1>(stream, int64_t(total));
                EXPECT_EQ(d.result, 0);
                output = d.output;
            }
            ASSERT_EQ(output.size(), total);
            EXPECT_EQ(output, expected);
            // Raw zones must come back unchanged, so their tolerance is 0; with scale 500 a
            // quantised value may be off by 0.002.
            const float scale = c.zones[0].first.mode == 2 ? c.zones[0].first.scale : 0.0f;
            // Checks against the input as well, since a mistake shared by the decoder and the
            // encoder's prediction would pass the comparison above.
            for (size_t i = 0; i < total; ++i) {
                const float tolerance = scale > 0 ? 1.0f / scale : 0.0f;
                ASSERT_LE(std::fabs(output[i] - values[i]), tolerance) << i;
            }
        }
    }
}

// Zones are decoded a few thousand values at a time: zones whose rows, row
// groups, planes and runs cross those pieces, and orders past a side, give
// what the whole zone gives.
TEST_F(SGCompressorTest, ZonesAcrossDecodingPiecesRoundTrip) {
    std::vector<float> values(200000);
    // The flat stretch of values 5000 to 9999 is longer than a piece, so its run goes on from one
    // piece into the next.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = (i / 5000) % 3 == 1 ? 0.5f : std::sin(float(i) * 0.37f) * 3.0f + float(i % 17) * 0.01f;
    struct Case {
        int dims, nx, ny, nz, order;
    };
    // The counts 4095, 4096 and 4097 lie just below, at and just above a power of two. In 3 x 2 x
    // 4 with order 5, the passes that start beyond a side must leave that axis alone.
    const Case cases[] = {
        {1, 4095, 1, 1, 1}, {1, 4096, 1, 1, 0}, {1, 4097, 1, 1, 2}, {1, 20000, 1, 1, 1}, {1, 20000, 1, 1, 3},
        {3, 5000, 2, 3, 2},  // rows longer than a piece
        {3, 1, 600, 9, 3},   // one-cell rows
        {3, 64, 70, 3, 1},   // pieces of whole rows reaching into the next plane
        {3, 3, 2, 4, 5},     // order past every side
        {3, 300, 300, 2, 2}, // carried plane larger than a fresh work array
        {3, 97, 43, 11, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dims << "-D " << c.nx << " x " << c.ny << " x " << c.nz << " order "
                                        << c.order);
        codec::ZoneLayout zoneLayout;
        zoneLayout.dims = c.dims;
        zoneLayout.nx = c.nx, zoneLayout.ny = c.ny, zoneLayout.nz = c.nz;
        zoneLayout.scale = 1000.0f;
        zoneLayout.order = c.order;
        const size_t n = size_t(c.nx) * c.ny * c.nz;
        const std::vector<uint8_t> stream = codec::encodeStream(values.data(), {{zoneLayout, n}}, 0xFC01);
        ASSERT_FALSE(stream.empty());
        const std::vector<float> expected = codec::expectedOutput(values.data(), zoneLayout);
        if (c.dims == 1) {
            Decoded<1> d = decode<1>(stream, int64_t(n));
            EXPECT_EQ(d.result, 0);
            EXPECT_EQ(d.output, expected);
        } else {
            Decoded<3> d = decode<3>(stream, int64_t(n));
            EXPECT_EQ(d.result, 0);
            EXPECT_EQ(d.output, expected);
        }
    }
}

// Many zones of mixed modes in one stream, both forms.
TEST_F(SGCompressorTest, MixedZonesRoundTrip) {
    std::vector<float> values(64 * 64 * 12);
    for (size_t i = 0; i < values.size(); ++i) {
        const int z = int(i / (64 * 64));
        // Planes 1, 5 and 9 are all zero, which the constant mode chosen for them below needs.
        values[i] = z % 4 == 1 ? 0.0f : std::cos(float(i % 64) * 0.2f) * float(z + 1) + float((i * 7919) % 13) * 0.01f;
    }
    std::vector<std::pair<codec::ZoneLayout, size_t>> zones;
    for (int z = 0; z < 12; ++z) {
        codec::ZoneLayout zoneLayout;
        // Planes 3, 7 and 11 are raw and the even planes quantised, with orders 0, 2 and 1 in
        // turn.
        zoneLayout.mode = z % 4 == 1 ? 1 : z % 4 == 3 ? 0 : 2;
        zoneLayout.dims = 3;
        zoneLayout.nx = 64, zoneLayout.ny = 64, zoneLayout.nz = 1;
        zoneLayout.scale = 256.0f;
        zoneLayout.order = z % 3;
        zones.push_back({zoneLayout, 64 * 64});
    }
    const std::vector<uint8_t> stream = codec::encodeStream(values.data(), zones, 0xFC03);
    Decoded<3> d = decode<3>(stream, int64_t(values.size()));
    ASSERT_EQ(d.result, 0);
    for (size_t i = 0; i < values.size(); ++i) ASSERT_LE(std::fabs(d.output[i] - values[i]), 1.0f / 256.0f) << i;
}

// Malformed streams: the result and message of each, with exactly sized
// buffers so that no read or write outside them goes unnoticed.
TEST_F(SGCompressorTest, MalformedStreamsAreRefused) {
    std::vector<float> values(4000);
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 50) * 0.1f;
    codec::ZoneLayout quantised;
    quantised.scale = 100.0f;
    quantised.order = 1;
    codec::ZoneLayout raw;
    raw.mode = 0;
    codec::ZoneLayout constant;
    constant.mode = 1;
    const std::vector<std::pair<codec::ZoneLayout, size_t>> twoZones = {{quantised, 1000}, {raw, 1000}};
    codec::StreamLayout layout;
    // layout receives byte positions in the finished stream: where the zones begin, where each
    // zone begins, and where its mode byte sits. The patches below aim with these.
    const std::vector<uint8_t> good = codec::encodeStream(values.data(), twoZones, 0xFC02, &layout);
    // Input offsets count from the end of the tables, so this is the first offset that lies
    // outside the stream.
    const int64_t inputLeft = int64_t(good.size() - layout.zonesPos);

    const std::string offsets =
        "[ERROR] Decompression aborted, because not all compression offsets are within the limits of "
        "input/output buffers! \n";
    const std::string rawMessage =
        "[ERROR] Not enough disk space in output buffer, while decompressing non-constant data blocks, written "
        "with maximum storage quality!";
    const std::string constantMessage =
        "[ERROR] Not enough disk space in output buffer, while decompressing constant value data blocks!";
    const std::string quantisedMessage =
        "[ERROR] Not enough disk space in output buffer, while decompressing non-constant data blocks, written "
        "with less than maximum storage quality!";
    const std::string entropyMessage =
        "[ERROR] Invalid entropy coded data block detected during cache decompression!\n";

    struct Case {
        std::string name;
        std::vector<uint8_t> stream;
        int64_t outputCount;
        int64_t result;
        std::string message;
    };
    std::vector<Case> cases;
    // Each patch works on its own copy of the good stream, so damage does not add up from case to
    // case.
    auto patched = [&](auto patch) {
        std::vector<uint8_t> s = good;
        patch(s);
        return s;
    };
    cases.push_back({"unknown version", patched([](std::vector<uint8_t>& s) { codec::putU16(s, 0, 0x1234); }),
                     2000, 2, "[ERROR] Unknown compressor version!\n"});
    cases.push_back({"one byte", {0x01}, 2000, 2, "[ERROR] Unknown compressor version!\n"});
    cases.push_back({"empty", {}, 2000, 2, "[ERROR] Unknown compressor version!\n"});
    cases.push_back({"input offset at the end",
                     patched([&](std::vector<uint8_t>& s) { codec::setInputOffset(s, 1, int32_t(inputLeft)); }),
                     2000, 2, offsets});
    cases.push_back({"negative input offset",
                     patched([](std::vector<uint8_t>& s) { codec::setInputOffset(s, 0, -1); }), 2000, 2, offsets});
    cases.push_back({"output offset at the output count",
                     patched([](std::vector<uint8_t>& s) { codec::setOutputOffset(s, 1, 2000); }), 2000, 2, offsets});
    cases.push_back({"negative output offset",
                     patched([](std::vector<uint8_t>& s) { codec::setOutputOffset(s, 0, -5); }), 2000, 2, offsets});
    // 1500 is inside the output of 2000, but the second zone starts at 1000; output offsets may
    // not decrease.
    cases.push_back({"output offsets going back", patched([](std::vector<uint8_t>& s) {
                         codec::setOutputOffset(s, 0, 1500);
                     }),
                     2000, 2, offsets});
    // In range by itself: this is the offset of the last byte, which lies beyond the start of the
    // second zone.
    cases.push_back({"input offsets going back", patched([&](std::vector<uint8_t>& s) {
                         codec::setInputOffset(s, 0, int32_t(inputLeft - 1));
                     }),
                     2000, 2, offsets});
    cases.push_back({"table longer than the stream", Bytes().u16(0xFC02).u16(40).i32(0).i32(0).b, 2000, 2, offsets});
    cases.push_back({"output too short for the last zone", good, 1500, 2, rawMessage});
    {
        // Input offsets 0 and the input left after the tables.
        Bytes s;
        s.u16(0xFC02).u16(2).i32(0).i32(1).i32(0).i32(11);
        s.u16(0xFC01).u8(1).i32(1).f32(1.0f);
        cases.push_back({"second zone at the end of the input", s.b, 2, 2, offsets});
    }
    cases.push_back({"invalid mode", patched([&](std::vector<uint8_t>& s) { s[layout.bodyPos[0]] = 7; }), 2000, 2,
                     "[ERROR] Invalid block compression mode detected during cache decompression!\n"});
    {
        // The first zone owns no bytes at all (equal input offsets).
        Bytes s;
        // Equal input offsets pass the offset check, but the first zone then runs from 0 to 0 and
        // has no mode byte to read.
        s.u16(0xFC02).u16(2).i32(0).i32(1).i32(0).i32(0);
        s.u16(0xFC01).u8(1).i32(1).f32(1.0f);
        cases.push_back({"zone without bytes", s.b, 2, 2,
                         "[ERROR] Invalid block compression mode detected during cache decompression!\n"});
    }
    cases.push_back({"raw count above the output", patched([&](std::vector<uint8_t>& s) {
                         codec::setZoneCount(s, layout, 1, 1001);
                     }),
                     2000, 2, rawMessage});
    // Three values need 12 bytes and 8 follow. The message speaks of the output, since the raw
    // count failures share one text.
    cases.push_back({"raw count above the input", Bytes().u16(0xFC01).u8(0).i32(3).f32(1).f32(2).b, 3, 2, rawMessage});
    cases.push_back({"raw negative count", Bytes().u16(0xFC01).u8(0).i32(-1).b, 3, 2, rawMessage});
    cases.push_back({"raw header cut", Bytes().u16(0xFC01).u8(0).u8(1).b, 3, 2, rawMessage});
    cases.push_back({"constant count above the output", Bytes().u16(0xFC01).u8(1).i32(4).f32(1).b, 3, 2,
                     constantMessage});
    cases.push_back({"constant negative count", Bytes().u16(0xFC01).u8(1).i32(-4).f32(1).b, 3, 2, constantMessage});
    cases.push_back({"constant value cut", Bytes().u16(0xFC01).u8(1).i32(2).u8(0).b, 3, 2, constantMessage});
    // A quantised header that is cut short gives 3 and the allocation message, unlike raw and
    // constant headers, which give 2. The prefix sweep below accepts 3 as well.
    cases.push_back({"quantised header cut", Bytes().u16(0xFC01).u8(2).i32(3).f32(1).b, 3, 3,
                     "[ERROR] Can't allocate 0 MB for decompression\n"});
    // The output has 2000 cells, yet 1001 is too many: a zone may not reach past the next one's
    // output offset, here 1000.
    cases.push_back({"quantised count above the output", patched([&](std::vector<uint8_t>& s) {
                         codec::setZoneCount(s, layout, 0, 1001);
                     }),
                     2000, 2, quantisedMessage});
    cases.push_back({"quantised count of 2^31 - 1",
                     patched([&](std::vector<uint8_t>& s) { codec::setZoneCount(s, layout, 0, 0x7FFFFFFF); }), 2000,
                     2, quantisedMessage});
    cases.push_back({"quantised negative count",
                     patched([&](std::vector<uint8_t>& s) { codec::setZoneCount(s, layout, 0, -3); }), 2000, 2,
                     quantisedMessage});
    {
        std::vector<uint8_t> s = good;
        s.resize(layout.zonePos[1]);
        std::vector<uint8_t> rest(good.begin() + layout.zonePos[1], good.end());
        // Drop the last byte of the quantised zone's entropy stream.
        s.pop_back();
        // New offset of the second zone, one byte less than before; without moving it the first
        // zone would take in the first byte of the second.
        const size_t cut = s.size() - layout.zonesPos;
        s.insert(s.end(), rest.begin(), rest.end());
        codec::setInputOffset(s, 1, int32_t(cut));
        cases.push_back({"entropy stream cut", s, 2000, 2, entropyMessage});
    }
    {
        codec::ZoneLayout zoneLayout = quantised;
        zoneLayout.runFirst = true;
        std::vector<std::pair<codec::ZoneLayout, size_t>> zones = {{zoneLayout, 100}};
        cases.push_back({"run as the first symbol", codec::encodeStream(values.data(), zones, 0xFC01), 100, 2,
                         entropyMessage});
    }
    {
        Bytes s = quantisedHeader({4}, 1.0f, 0.0f, 0, 0);
        s.u8(40).i32(0).u8(0xFF).u8(0xFF);
        cases.push_back({"fixed width above 32", s.b, 4, 2, entropyMessage});
    }
    {
        Bytes s = quantisedHeader({4}, 1.0f, 0.0f, 0, 0);
        // A width byte of 0 leads to the code table form. The table claims 50000 where 7 bytes
        // follow.
        s.u8(0).i32(50000).i32(0).u8(0x44).u8(0x44).u8(0xFF);
        cases.push_back({"table larger than its zone", s.b, 4, 2, entropyMessage});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own capture, so that a message left by an earlier case cannot satisfy
        // the search.
        test_support::LogCapture log;
        // No malformed stream makes the decoder seek a large block.
        Decoded<1> d = decode<1>(c.stream, c.outputCount, 8 << 20);
        EXPECT_EQ(d.result, c.result);
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }

    // The same table on the three-dimensional form, where zones give nx, ny, nz.
    codec::ZoneLayout cube = quantised;
    cube.dims = 3;
    cube.nx = 10, cube.ny = 10, cube.nz = 10;
    const std::vector<std::pair<codec::ZoneLayout, size_t>> cubeZones = {{cube, 1000}};
    codec::StreamLayout cubeLayout;
    const std::vector<uint8_t> cubeStream = codec::encodeStream(values.data(), cubeZones, 0xFC01, &cubeLayout);
    // The product 10 x 10 x 11 = 1100 exceeds the 1000 cells. The other rows show that a product
    // alone is not enough: -10 x -10 x 10 is 1000 and 2 x -1 x 0 is 0, yet both have a negative
    // side, and the largest sides together go past int64_t.
    const int32_t sizes[][3] = {{10, 10, 11}, {-10, -10, 10}, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, {2, -1, 0}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size[0] << " " << size[1] << " " << size[2]);
        test_support::LogCapture log;
        std::vector<uint8_t> s = cubeStream;
        for (int axis = 0; axis < 3; ++axis) codec::putI32(s, cubeLayout.bodyPos[0] + 1 + 4 * axis, size[axis]);
        Decoded<3> d = decode<3>(s, 1000, 8 << 20);
        EXPECT_EQ(d.result, 2);
        EXPECT_NE(log.text().find(quantisedMessage), std::string::npos);
    }
}

// Every prefix of a stream of all modes is refused, and every byte flipped
// decodes or is refused without touching memory outside the buffers.
TEST_F(SGCompressorTest, TruncationAndByteFlipSweeps) {
    std::vector<float> values(600);
    for (size_t i = 0; i < values.size(); ++i) values[i] = i < 200 ? 1.0f : std::sin(float(i) * 0.05f);
    std::vector<std::pair<codec::ZoneLayout, size_t>> zones;
    codec::ZoneLayout constant;
    constant.mode = 1;
    zones.push_back({constant, 200});
    codec::ZoneLayout table;
    table.scale = 1000.0f;
    table.order = 2;
    zones.push_back({table, 150});
    codec::ZoneLayout fixed = table;
    fixed.fixedWidth = true;
    fixed.order = 0;
    zones.push_back({fixed, 150});
    codec::ZoneLayout raw;
    raw.mode = 0;
    zones.push_back({raw, 100});
    const std::vector<uint8_t> full = codec::encodeStream(values.data(), zones, 0xFC02);
    ASSERT_EQ(decode<1>(full, 600).result, 0);

    CDLUtils::SGCompressor<1> compressor;
    // One object takes all the damaged streams, so state left by a failed decode meets the next
    // one. The loop begins with no bytes at all and stops before the full size, which is valid.
    for (size_t size = 0; size < full.size(); ++size) {
        std::vector<uint8_t> prefix(full.begin(), full.begin() + size);
        const int64_t result = decode(compressor, prefix, 600).result;
        ASSERT_TRUE(result == 2 || result == 3) << "prefix of " << size << " bytes: " << result;
    }
    for (size_t at = 0; at < full.size(); ++at) {
        // The masks flip the whole byte, its lowest bit and its highest bit; in the top byte of a
        // count or offset the last can turn the number negative.
        for (uint8_t mask : {uint8_t(0xFF), uint8_t(0x01), uint8_t(0x80)}) {
            std::vector<uint8_t> flipped = full;
            flipped[at] ^= mask;
            const int64_t result = decode(compressor, flipped, 600).result;
            // 0 is allowed: a flip inside a raw value changes one float and leaves the structure
            // valid.
            ASSERT_TRUE(result == 0 || result == 2 || result == 3) << "byte " << at << ": " << result;
        }
    }
}

TEST_F(SGCompressorTest, OutOfMemory) {
    std::vector<float> values(720000);
    // Multiples of 0.5 at scale 2 are whole numbers after scaling, from 0 to 999, so quantising
    // loses nothing.
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 1000) * 0.5f;
    codec::ZoneLayout zoneLayout;
    zoneLayout.scale = 2.0f;
    zoneLayout.order = 2;
    std::vector<std::pair<codec::ZoneLayout, size_t>> big = {{zoneLayout, 300000}};
    std::vector<std::pair<codec::ZoneLayout, size_t>> small = {{zoneLayout, 1000}};
    const std::vector<uint8_t> bigStream = codec::encodeStream(values.data(), big, 0xFC01);
    const std::vector<uint8_t> smallStream = codec::encodeStream(values.data(), small, 0xFC01);
    const std::vector<uint8_t> constantStream = Bytes().u16(0xFC01).u8(1).i32(1).f32(0).b;
    // Two 600 x 600 planes: the carry of the deltas along z is one plane,
    // more than a work array holds from the start.
    codec::ZoneLayout planes = zoneLayout;
    planes.dims = 3;
    planes.nx = planes.ny = 600;
    planes.nz = 2;
    planes.order = 1;
    // A plane has 360000 values, 1440000 bytes at four bytes each, which is above the limit of 1
    // << 20 = 1048576 used below.
    const std::vector<uint8_t> planeStream = codec::encodeStream(values.data(), {{planes, 720000}}, 0xFC01);

    CDLUtils::SGCompressor<1> compressor;
    CDLUtils::SGCompressor<3> compressor3;
    ASSERT_EQ(decode(compressor, constantStream, 1).result, 0);
    {
        // A long one-dimensional zone decodes in pieces: no block of its size
        // is sought.
        Decoded<1> d = decode(compressor, bigStream, 300000, 1 << 20);
        // 300000 floats take 1200000 bytes, more than the limit, so a block for the whole zone
        // would have failed.
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.output, codec::expectedOutput(values.data(), [&] {
                      codec::ZoneLayout s = zoneLayout;
                      s.nx = 300000;
                      return s;
                  }()));
    }
    {
        // The work array cannot grow to the plane the z deltas carry.
        test_support::LogCapture log;
        EXPECT_EQ(decode(compressor3, planeStream, 720000, 1 << 20).result, 3);
        EXPECT_NE(log.text().find("[ERROR] Can't allocate 0 MB for decompression\n"), std::string::npos);
    }
    {
        // Each allocation of a stream in turn cannot be had: out of memory
        // (or, where the jobs could not be had, decoded on the caller), and
        // one of them is the zone's code table.
        test_support::LogCapture log;
        bool sawTable = false;
        // skip moves the failing allocation one place further on each round. 200 is only a bound;
        // the loop is meant to end at the break, when a round passes without a failure.
        for (int skip = 0; skip < 200; ++skip) {
            CDLUtils::SGCompressor<1> sweep;
            std::unique_ptr<uint8_t[]> input(new uint8_t[smallStream.size()]);
            std::memcpy(input.get(), smallStream.data(), smallStream.size());
            std::unique_ptr<float[]> output(new float[1000]);
            // Taken after the test's own buffers exist and compared once the scope has ended, so
            // only failures within decompress count.
            const int64_t failedBefore = kelto_test::stats().failedAllocs;
            int64_t result;
            {
                kelto_test::FaultScope fault(1, skip);
                result = sweep.decompress(input.get(), int64_t(smallStream.size()), output.get(), 1000);
            }
            if (kelto_test::stats().failedAllocs == failedBefore) break;  // past the last allocation
            EXPECT_TRUE(result == 0 || result == 3) << "allocation " << skip << ": " << result;
            sawTable = sawTable || log.text().find("Encode InitDecoder srt failed!\n") != std::string::npos;
        }
        EXPECT_TRUE(sawTable);
    }
    {
        // A fresh object cannot have its first work array.
        CDLUtils::SGCompressor<1> fresh;
        test_support::LogCapture log;
        // 300000 bytes is less than the first work array needs, while 1 << 20 above was enough.
        // Even the stream of one constant value asks for that array.
        EXPECT_EQ(decode(fresh, constantStream, 1, 300000).result, 3);
        EXPECT_NE(log.text().find("[ERROR] Can't allocate 0 MB for decompression\n"), std::string::npos);
        EXPECT_EQ(decode(fresh, constantStream, 1).result, 0);
    }
    // Everything decodes again afterwards, and no work array outlives its
    // stream, grown or not.
    Decoded<3> d = decode(compressor3, planeStream, 720000);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.output, codec::expectedOutput(values.data(), planes));
    // This object failed on the same planes earlier and has now had to grow an array for them.
    EXPECT_EQ(compressor3.workArrayCount, 0);
    EXPECT_EQ(compressor3.workArrays, nullptr);
    EXPECT_EQ(decode(compressor, smallStream, 1000).result, 0);
    EXPECT_EQ(compressor.workArrayCount, 0);
}

TEST_F(SGCompressorTest, InvalidBuffers) {
    CDLUtils::SGCompressor<1> compressor;
    float out[2];
    const uint8_t in[4] = {0x01, 0xFC, 0x01, 0x00};
    EXPECT_EQ(compressor.decompress(nullptr, 4, out, 2), 2);
    EXPECT_EQ(compressor.decompress(in, -1, out, 2), 2);
    // A null output is refused here with a count of 2; with a count of 0 it is accepted, as the
    // empty raw zone above shows.
    EXPECT_EQ(compressor.decompress(in, 4, nullptr, 2), 2);
    EXPECT_EQ(compressor.decompress(in, 4, out, -2), 2);
}

}  // namespace
