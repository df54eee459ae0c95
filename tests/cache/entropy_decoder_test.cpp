#include "kelto_render_max/cache/entropy_decoder.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tools/cachegen/codec_encoder.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using CDLUtils::EntropyDecoder;

namespace {

// Appends bit fields least significant bit first, bytes filling from their
// least significant bit (kept apart from the test encoder on purpose).
class Bits {
public:
    Bits& put(uint64_t value, int width) {
        for (int i = 0; i < width; ++i) {
            if (count_ % 8 == 0) bytes_.push_back(0);
            if (i < 64 && ((value >> i) & 1)) bytes_.back() |= uint8_t(1u << (count_ % 8));
            ++count_;
        }
        return *this;
    }
    // A code written as text, first character first.
    Bits& code(const char* text) {
        for (; *text; ++text) put(*text == '1', 1);
        return *this;
    }
    std::vector<uint8_t> bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t count_ = 0;
};

// Header of a code table: W = 0, S, C, F, V.
Bits tableHeader(uint32_t entries, int32_t base, int freqBits, int valueBits) {
    Bits b;
    b.put(0, 8).put(entries, 32).put(uint32_t(base), 32).put(freqBits, 6).put(valueBits, 6);
    return b;
}

// An exactly sized heap copy, so that a read past the end is caught.
struct Exact {
    explicit Exact(const std::vector<uint8_t>& v) : size(v.size()), data(new uint8_t[v.size() ? v.size() : 1]) {
        if (size) std::memcpy(data.get(), v.data(), size);
    }
    const uint8_t* begin() const { return data.get(); }
    const uint8_t* end() const { return data.get() + size; }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

class EntropyDecoderTest : public ::testing::Test {
protected:
    int init(const std::vector<uint8_t>& bytes) {
        input_.reset(new Exact(bytes));
        return decoder_.InitDecoder(input_->begin(), input_->end());
    }
    std::vector<int32_t> symbols(int count) {
        std::vector<int32_t> out;
        for (int i = 0; i < count; ++i) {
            int32_t v = 0;
            EXPECT_EQ(decoder_.DecodeSymbol(v), 0) << "symbol " << i;
            out.push_back(v);
        }
        return out;
    }

    test_support::LogCapture log_;
    EntropyDecoder decoder_;
    std::unique_ptr<Exact> input_;
};

// Fixed width 3, B = 5, raw symbols 1, 2, 7, worked out by hand.
const std::vector<uint8_t> kFixedBytes = {0x03, 0x05, 0x00, 0x00, 0x00, 0xD1, 0x01};

// A table of two entries, C = -2, F = 3, V = 2: frequency 5 value 3 (symbol
// 1) and frequency 3 value 0 (symbol -2), then the codes 0, 1, 0.
const std::vector<uint8_t> kTableBytes = {0x00, 0x02, 0x00, 0x00, 0x00, 0xFE, 0xFF,
                                          0xFF, 0xFF, 0x83, 0xB0, 0x1F, 0x02};

TEST_F(EntropyDecoderTest, HandMadeFixedWidthStream) {
    ASSERT_EQ(init(kFixedBytes), 0);
    EXPECT_EQ(decoder_.fixedWidth(), 3);
    EXPECT_EQ(decoder_.base(), 5);
    EXPECT_EQ(symbols(3), (std::vector<int32_t>{6, 7, 12}));
    EXPECT_EQ(decoder_.bytesConsumed(), 7);
    // Seven bits are left: two more symbols of zero bits, then the input ends.
    EXPECT_EQ(symbols(2), (std::vector<int32_t>{5, 5}));
    int32_t v = 0;
    EXPECT_EQ(decoder_.DecodeSymbol(v), 2);
}

TEST_F(EntropyDecoderTest, HandMadeCodeTableFrequencies5And3GiveCodes0And1) {
    ASSERT_EQ(init(kTableBytes), 0);
    EXPECT_EQ(decoder_.entryCount(), 2);
    EXPECT_EQ(decoder_.base(), -2);
    EXPECT_EQ(decoder_.maxCodeLength(), 1);
    EXPECT_EQ(symbols(3), (std::vector<int32_t>{1, -2, 1}));
}

TEST_F(EntropyDecoderTest, FrequencyOneOneTwoPutsTheFirstTwoEntriesOnTheLeft) {
    // Values 10, 20, 30 with frequencies 1, 1 (repeated), 2.
    Bits b = tableHeader(3, 0, 2, 5);
    b.put(1, 1).put(1, 2).put(10, 5);  // frequency 1
    b.put(0, 1).put(20, 5);            // repeats 1
    b.put(1, 1).put(2, 2).put(30, 5);  // frequency 2
    b.code("1").code("00").code("01").code("1").code("01");
    ASSERT_EQ(init(b.bytes()), 0);
    EXPECT_EQ(decoder_.maxCodeLength(), 2);
    EXPECT_EQ(symbols(5), (std::vector<int32_t>{30, 10, 20, 30, 20}));
}

// The entry where the running sum reaches half the total goes to the side
// that leaves the two totals closer; a tie keeps it on the left.
TEST_F(EntropyDecoderTest, SplitTakesTheEntryToTheCloserSide) {
    struct Case {
        std::vector<uint32_t> frequencies;
        std::vector<const char*> codes;
    };
    const Case cases[] = {
        {{3, 1, 4}, {"00", "01", "1"}},
        {{1, 9, 1}, {"0", "10", "11"}},
        {{4, 1, 1, 1, 1}, {"0", "100", "101", "110", "111"}},
        {{1, 1, 1, 1}, {"00", "01", "10", "11"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.frequencies));
        Bits b = tableHeader(uint32_t(c.frequencies.size()), 100, 8, 4);
        for (size_t i = 0; i < c.frequencies.size(); ++i) b.put(1, 1).put(c.frequencies[i], 8).put(i, 4);
        // Every entry once, last to first.
        for (size_t i = c.codes.size(); i-- > 0;) b.code(c.codes[i]);
        ASSERT_EQ(init(b.bytes()), 0);
        std::vector<int32_t> expected;
        for (size_t i = c.codes.size(); i-- > 0;) expected.push_back(100 + int32_t(i));
        EXPECT_EQ(symbols(int(c.codes.size())), expected);
    }
}

TEST_F(EntropyDecoderTest, DecodeAndExpandAddsTheBaseAndRepeatsRuns) {
    // Fixed width 4, B = -3: raw 10, 0, 5 are the symbols 7, -3, 2.
    const std::vector<uint8_t> bytes = {0x04, 0xFD, 0xFF, 0xFF, 0xFF, 0x0A, 0x05};
    ASSERT_EQ(init(bytes), 0);
    std::vector<int32_t> values(5, -1);
    ASSERT_EQ(decoder_.DecodeAndExpand(values.data(), 5, 0), 0);
    EXPECT_EQ(values, (std::vector<int32_t>{7, 7, 7, 7, 2}));

    ASSERT_EQ(init(bytes), 0);
    ASSERT_EQ(decoder_.DecodeAndExpand(values.data(), 5, 1000), 0);
    EXPECT_EQ(values, (std::vector<int32_t>{1007, 1007, 1007, 1007, 1002}));
}

TEST_F(EntropyDecoderTest, OverlongRunStopsAtTheCountWithDefinedValues) {
    const std::vector<uint8_t> bytes = {0x04, 0xFD, 0xFF, 0xFF, 0xFF, 0x0A, 0x05};
    ASSERT_EQ(init(bytes), 0);
    // 7 then a run of 3 into room for 3: cut after two copies.
    std::vector<int32_t> values(4, 0x7777);
    ASSERT_EQ(decoder_.DecodeAndExpand(values.data(), 3, 0), 0);
    EXPECT_EQ(values, (std::vector<int32_t>{7, 7, 7, 0x7777}));
    EXPECT_NE(log_.text().find("DecodeAndExpand - constant sequence longer than expected\n"), std::string::npos);
}

// The piece-by-piece form gives what one call gives, however the count is
// cut: runs go on across pieces, an overlong run is cut at the count (and
// logged once), and asking past the count is refused.
TEST_F(EntropyDecoderTest, ExpandInPiecesMatchesOneCall) {
    // Fixed width 4, B = -3: raw 10, 0, 5, 0, 15, 1 are the symbols 7, -3, 2,
    // -3, 12, -2.
    const std::vector<uint8_t> bytes = {0x04, 0xFD, 0xFF, 0xFF, 0xFF, 0x0A, 0x05, 0x1F};
    struct Case {
        int64_t count;
        std::vector<int64_t> pieces;
    };
    const Case cases[] = {
        {10, {10}}, {10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}, {10, {2, 5, 3}}, {10, {4, 0, 6}}, {9, {3, 6}}, {8, {7, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.pieces));
        const char* const cut = "constant sequence longer than expected";
        std::vector<int32_t> whole(size_t(c.count), -1);
        int64_t consumed;
        bool cutLogged;
        {
            test_support::LogCapture log;
            ASSERT_EQ(init(bytes), 0);
            ASSERT_EQ(decoder_.DecodeAndExpand(whole.data(), c.count, 100), 0);
            consumed = decoder_.bytesConsumed();
            cutLogged = log.text().find(cut) != std::string::npos;
        }
        test_support::LogCapture log;
        ASSERT_EQ(init(bytes), 0);
        ASSERT_EQ(decoder_.StartExpand(c.count, 100), 0);
        std::vector<int32_t> pieces(size_t(c.count), -1);
        int64_t at = 0;
        for (int64_t n : c.pieces) {
            ASSERT_EQ(decoder_.ExpandNext(pieces.data() + at, n), 0);
            at += n;
        }
        EXPECT_EQ(pieces, whole);
        EXPECT_EQ(decoder_.bytesConsumed(), consumed);
        EXPECT_EQ(log.text().find(cut) != std::string::npos, cutLogged);
        EXPECT_EQ(cutLogged, c.count == 10);
        int32_t more = 0;
        EXPECT_EQ(decoder_.ExpandNext(&more, 1), 2);
    }
    // 107, 107 x 3, 102, 102 x 3, 112, 112 x 2: at a count of 10 the last
    // run is cut to one copy.
    ASSERT_EQ(init(bytes), 0);
    std::vector<int32_t> ten(10);
    ASSERT_EQ(decoder_.DecodeAndExpand(ten.data(), 10, 100), 0);
    EXPECT_EQ(ten, (std::vector<int32_t>{107, 107, 107, 107, 102, 102, 102, 102, 112, 112}));

    // A stream that ends inside the second piece fails there, and nothing
    // more is given.
    ASSERT_EQ(init(bytes), 0);
    ASSERT_EQ(decoder_.StartExpand(20, 0), 0);
    std::vector<int32_t> values(20);
    EXPECT_EQ(decoder_.ExpandNext(values.data(), 5), 0);
    EXPECT_EQ(decoder_.ExpandNext(values.data() + 5, 10), 2);
    EXPECT_EQ(decoder_.ExpandNext(values.data() + 15, 1), 2);
}

TEST_F(EntropyDecoderTest, SingleEntryTableNeedsNoBits) {
    Bits b = tableHeader(1, 0, 4, 4);
    b.put(1, 1).put(9, 4).put(6, 4);
    ASSERT_EQ(init(b.bytes()), 0);
    EXPECT_EQ(decoder_.maxCodeLength(), 0);
    std::vector<int32_t> values(1000, 0);
    ASSERT_EQ(decoder_.DecodeAndExpand(values.data(), 1000, -6), 0);
    EXPECT_EQ(values, std::vector<int32_t>(1000, 0));
}

TEST_F(EntropyDecoderTest, FullWidthFieldsWrapIn32Bits) {
    // W = 32, B = 0x80000000: 0x7FFFFFFF + B wraps to -1.
    Bits b;
    b.put(32, 8).put(0x80000000u, 32).put(0x7FFFFFFFu, 32).put(5, 32);
    ASSERT_EQ(init(b.bytes()), 0);
    EXPECT_EQ(symbols(2), (std::vector<int32_t>{-1, int32_t(0x80000005u)}));

    // Values and frequencies of 32 bits in a table.
    Bits t = tableHeader(2, 1, 32, 32);
    t.put(1, 1).put(0xFFFFFFFFu, 32).put(0xFFFFFFFFu, 32);  // symbol 0
    t.put(1, 1).put(1, 32).put(0x7FFFFFFFu, 32);            // symbol INT32_MIN
    t.code("1").code("0");
    ASSERT_EQ(init(t.bytes()), 0);
    EXPECT_EQ(symbols(2), (std::vector<int32_t>{INT32_MIN, 0}));
}

// Codes longer than the look-up table: frequencies 1, 1, 2, 4, ..., 2^19
// give codes of up to 20 bits. Round trip through the test encoder.
TEST_F(EntropyDecoderTest, DeepCodesRoundTripThroughTheEncoder) {
    std::vector<int32_t> input;
    for (int k = 0; k < 20; ++k)
        for (int r = 0; r < (k == 0 ? 1 : 1 << (k - 1)); ++r) input.push_back(k * 3 - 7);
    std::mt19937 random(5);
    std::shuffle(input.begin(), input.end(), random);
    for (bool fixedWidth : {false, true}) {
        SCOPED_TRACE(fixedWidth ? "fixed width" : "code table");
        const std::vector<uint8_t> bytes = cachegen::codec::encodeSymbols(input, fixedWidth);
        ASSERT_EQ(init(bytes), 0);
        if (!fixedWidth) {
            EXPECT_GT(decoder_.maxCodeLength(), 11);
        }
        std::vector<int32_t> out(input.size());
        for (size_t i = 0; i < input.size(); ++i) ASSERT_EQ(decoder_.DecodeSymbol(out[i]), 0) << i;
        EXPECT_EQ(out, input);
        EXPECT_EQ(decoder_.bytesConsumed(), int64_t(bytes.size()));
    }
}

TEST_F(EntropyDecoderTest, EncoderStreamsOfManyShapesDecode) {
    std::mt19937 random(11);
    struct Shape {
        int count;
        int spread;
        cachegen::codec::EntropyOptions options;
    };
    std::vector<Shape> shapes;
    shapes.push_back({1, 1, {}});
    shapes.push_back({5000, 3, {}});
    shapes.push_back({5000, 3000, {}});
    cachegen::codec::EntropyOptions wide;
    wide.repeatFrequencies = false;
    wide.frequencyBits = 31;
    wide.valueBits = 30;
    shapes.push_back({3000, 100, wide});
    cachegen::codec::EntropyOptions fixed;
    fixed.fixedWidth = true;
    shapes.push_back({3000, 1 << 20, fixed});
    for (const Shape& shape : shapes) {
        std::vector<int32_t> input(size_t(shape.count));
        // Mostly small, a few far values, some negative.
        std::geometric_distribution<int> small(0.3);
        for (int32_t& v : input) v = (random() % 17 == 0) ? int32_t(random() % shape.spread) - 5 : small(random);
        const std::vector<uint8_t> bytes = cachegen::codec::encodeSymbols(input, shape.options);
        ASSERT_EQ(init(bytes), 0);
        std::vector<int32_t> out(input.size());
        for (size_t i = 0; i < input.size(); ++i) ASSERT_EQ(decoder_.DecodeSymbol(out[i]), 0) << i;
        EXPECT_EQ(out, input);
    }
}

TEST_F(EntropyDecoderTest, InvalidTablesAreRefused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"fixed width above 32", Bits().put(33, 8).put(0, 32).put(0, 64).bytes()});
    {
        Bits b = tableHeader(2, 0, 33, 4);
        b.put(0, 64);
        cases.push_back({"frequency width above 32", b.bytes()});
    }
    {
        Bits b = tableHeader(2, 0, 4, 40);
        b.put(0, 64).put(0, 64);
        cases.push_back({"value width above 32", b.bytes()});
    }
    {
        Bits b = tableHeader(3, 0, 4, 4);
        b.put(0, 1).put(1, 4).put(0, 1).put(2, 4).put(1, 1).put(0, 4).put(3, 4).put(0, 8);
        cases.push_back({"zero total frequency", b.bytes()});
    }
    {
        // Total 1: the half is 0, which the first entry already reaches, and
        // the closer side leaves the left part empty.
        Bits b = tableHeader(2, 0, 4, 4);
        b.put(1, 1).put(1, 4).put(1, 4).put(1, 1).put(0, 4).put(2, 4).put(0, 8);
        cases.push_back({"split with an empty side", b.bytes()});
    }
    {
        Bits b = tableHeader(3, 0, 4, 4);
        b.put(1, 1).put(0, 4).put(1, 4).put(1, 1).put(0, 4).put(2, 4).put(1, 1).put(2, 4).put(3, 4);
        cases.push_back({"split with an empty right side", b.bytes()});
    }
    {
        Bits b = tableHeader(0x7FFFFFFF, 0, 4, 4);
        b.put(0, 64);
        cases.push_back({"more entries than the input holds", b.bytes()});
    }
    {
        Bits b = tableHeader(1000, 0, 0, 0);
        b.put(0, 8 * 100);
        cases.push_back({"1000 one-bit entries in 800 bits", b.bytes()});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input_.reset(new Exact(c.bytes));
        {
            // A refused table seeks no large block (that would answer 3).
            kelto_test::failAllocationsAbove(1 << 16);
            EXPECT_EQ(decoder_.InitDecoder(input_->begin(), input_->end()), 2);
            kelto_test::clearFaults();
        }
        EXPECT_FALSE(decoder_.ready());
        int32_t v = 0;
        EXPECT_EQ(decoder_.DecodeSymbol(v), 2);
    }
    EXPECT_NE(log_.text().find("Encode InitDecoder invalid code table!\n"), std::string::npos);
}

TEST_F(EntropyDecoderTest, EmptyTableDecodesNothing) {
    Bits b = tableHeader(0, 0, 4, 4);
    ASSERT_EQ(init(b.bytes()), 0);
    EXPECT_EQ(decoder_.DecodeAndExpand(nullptr, 0, 0), 0);
    int32_t value = 0;
    EXPECT_EQ(decoder_.DecodeSymbol(value), 2);
    int32_t values[2];
    EXPECT_EQ(decoder_.DecodeAndExpand(values, 2, 0), 2);
}

TEST_F(EntropyDecoderTest, RunAsTheFirstSymbolIsInvalid) {
    // Fixed width 2, B = -1: raw 0 is the run -1.
    const std::vector<uint8_t> bytes = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    ASSERT_EQ(init(bytes), 0);
    int32_t values[3] = {0, 0, 0};
    EXPECT_EQ(decoder_.DecodeAndExpand(values, 3, 0), 2);
    // As a single symbol it is only a value.
    ASSERT_EQ(init(bytes), 0);
    EXPECT_EQ(symbols(1), (std::vector<int32_t>{-1}));
}

// Every prefix of a stream is either enough for the symbols asked for or
// refused; no prefix makes the decoder read past its end (sanitizers).
TEST_F(EntropyDecoderTest, TruncatedStreamsAreRefusedInsideTheirInput) {
    std::vector<int32_t> input;
    std::mt19937 random(3);
    for (int i = 0; i < 400; ++i) input.push_back(int32_t(random() % 40) - (i % 9 == 8 ? 60 : 0));
    input[0] = 4;
    for (bool fixedWidth : {false, true}) {
        const std::vector<uint8_t> full = cachegen::codec::encodeSymbols(input, fixedWidth);
        for (size_t size = 0; size < full.size(); ++size) {
            SCOPED_TRACE(size);
            std::vector<uint8_t> prefix(full.begin(), full.begin() + size);
            int result = init(prefix);
            if (result != 0) {
                EXPECT_EQ(result, 2);
                continue;
            }
            // More values than even the whole stream holds: every prefix runs out.
            std::vector<int32_t> values(20000, 0);
            EXPECT_EQ(decoder_.DecodeAndExpand(values.data(), 20000, 0), 2);
        }
    }
    EXPECT_NE(log_.text().find("DecodeAndExpand - code stream ends before the last symbol\n"), std::string::npos);
    EXPECT_NE(log_.text().find("Encode InitDecoder header truncated!\n"), std::string::npos);
}

TEST_F(EntropyDecoderTest, AllocationFailuresAreReportedAsOutOfMemory) {
    std::vector<int32_t> input(300);
    for (size_t i = 0; i < input.size(); ++i) input[i] = int32_t(i % 37);
    const std::vector<uint8_t> bytes = cachegen::codec::encodeSymbols(input, false);
    Exact exact(bytes);
    struct Case {
        int skip;
        const char* message;
    };
    // Entries (two blocks), then the tree, then the look-up table.
    const Case cases[] = {{0, "Encode InitDecoder srt failed!\n"},
                          {1, "Encode InitDecoder srt failed!\n"},
                          {2, "Encode InitDecoder tree failed!\n"},
                          {3, "Encode InitDecoder tree failed!\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skip);
        test_support::LogCapture log;
        EntropyDecoder decoder;
        {
            kelto_test::FaultScope fault(1, c.skip);
            EXPECT_EQ(decoder.InitDecoder(exact.begin(), exact.end()), 3);
        }
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        // The same object works once memory is there again.
        ASSERT_EQ(decoder.InitDecoder(exact.begin(), exact.end()), 0);
        std::vector<int32_t> out(input.size());
        for (size_t i = 0; i < input.size(); ++i) ASSERT_EQ(decoder.DecodeSymbol(out[i]), 0);
        EXPECT_EQ(out, input);
    }
}

TEST_F(EntropyDecoderTest, NullOrReversedInputIsInvalid) {
    EXPECT_EQ(decoder_.InitDecoder(nullptr, nullptr), 2);
    const uint8_t bytes[8] = {};
    EXPECT_EQ(decoder_.InitDecoder(bytes + 8, bytes), 2);
    EXPECT_EQ(decoder_.DecodeAndExpand(nullptr, 1, 0), 2);
}

}  // namespace
