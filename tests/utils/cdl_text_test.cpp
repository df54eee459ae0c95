// UTF-8 / UTF-16 conversion and the bounded text helpers.
#include "kelto_render_max/utils/cdl_text.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace CDLUtils;

namespace {

// Code units widened to unsigned, so the case tables can hold plain hex numbers and a failed
// comparison lists numbers.
typedef std::vector<unsigned> Units;

// Converts in two passes: a null output only measures, then the real call gets room for one more
// unit, because the capacity counts the terminator. The 0xFFFF fill matters: a zero-filled string
// would hide a terminator that was not written. The input ends at its first NUL, since it is
// passed as a C string.
std::u16string toWide(const std::string& bytes) {
    int n = utf8ToUtf16(bytes.c_str(), nullptr, 0);
    std::u16string out(size_t(n) + 1, u'\xFFFF');
    int written = utf8ToUtf16(bytes.c_str(), &out[0], n + 1);
    EXPECT_EQ(written, n) << "measured and converted counts differ";
    EXPECT_EQ(out[size_t(n)], 0) << "missing terminator";
    out.resize(size_t(n));
    return out;
}

// Mirror of toWide with the same two passes. The filler is 0x7F here, so a zero in the last byte
// must have come from the converter.
std::string toNarrow(const std::u16string& wide) {
    int n = utf16ToUtf8(wide.c_str(), nullptr, 0);
    std::string out(size_t(n) + 1, '\x7F');
    int written = utf16ToUtf8(wide.c_str(), &out[0], n + 1);
    EXPECT_EQ(written, n) << "measured and converted counts differ";
    EXPECT_EQ(out[size_t(n)], 0) << "missing terminator";
    out.resize(size_t(n));
    return out;
}

Units unitsOf(const std::u16string& s) { return Units(s.begin(), s.end()); }

// Each number must fit 16 bits, or the cast drops its high part; a character above U+FFFF is
// therefore listed as two surrogates. A zero unit would end the text early in toNarrow.
std::u16string fromUnits(const Units& units) {
    std::u16string s;
    for (unsigned u : units) s += char16_t(u);
    return s;
}

// Makes byte strings readable in failure messages: "\xC3\xA9" becomes "C3 A9 ". The loop variable
// has to be unsigned char, because a negative char would be widened to int and print as FFFFFFE9
// instead of E9.
std::string hex(const std::string& bytes) {
    std::string out;
    char b[8];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof(b), "%02X ", c);
        out += b;
    }
    return out;
}

}  // namespace

TEST(Utf8ToUtf16, DecodesValidAndEscapesInvalidSequences) {
    struct Case {
        const char* bytes;
        Units units;
    };
    // Escaping a byte gives this unit followed by 0xDC00 + byte, so 0xE9 becomes 0xDBC0 0xDCE9,
    // which as a pair spells U+1000E9. Real UTF-8 for U+100000..U+1000FF must then count as
    // invalid too, or two different byte strings would give the same units.
    const unsigned E = 0xDBC0;  // high half of every escaped byte
    const Case cases[] = {
        {"", {}},
        {"abc", {'a', 'b', 'c'}},
        {"\xC3\xA9", {0x00E9}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xEF\xBF\xBF", {0xFFFF}},
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        {"\xED\xA0\x80", {0xD800}},  // an encoded surrogate passes through
        {"\xED\xB0\x80", {0xDC00}},
        {"\xE9", {E, 0xDCE9}},  // Latin-1 byte
        {"\x80", {E, 0xDC80}},  // stray continuation byte
        {"\xC0\x80", {E, 0xDCC0, E, 0xDC80}},  // overlong NUL
        {"\xE0\x80\xAF", {E, 0xDCE0, E, 0xDC80, E, 0xDCAF}},  // overlong '/'
        {"\xF0\x8F\xBF\xBF", {E, 0xDCF0, E, 0xDC8F, E, 0xDCBF, E, 0xDCBF}},  // overlong U+FFFF
        {"\xF4\x80\x81\x81", {E, 0xDCF4, E, 0xDC80, E, 0xDC81, E, 0xDC81}},  // U+100041: escape range
        {"\xF4\x80\x83\xBF", {E, 0xDCF4, E, 0xDC80, E, 0xDC83, E, 0xDCBF}},  // U+1000FF
        {"\xF4\x80\x84\x80", {0xDBC0, 0xDD00}},  // U+100100 is valid again
        {"\xF4\x90\x80\x80", {E, 0xDCF4, E, 0xDC90, E, 0xDC80, E, 0xDC80}},  // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", {E, 0xDCF8, E, 0xDC88, E, 0xDC80, E, 0xDC80, E, 0xDC80}},
        {"\xFF", {E, 0xDCFF}},
        {"\xFE\x80", {E, 0xDCFE, E, 0xDC80}},
        {"\xC3" "A", {E, 0xDCC3, 'A'}},  // the ending byte is not consumed
        {"\xE2\x82", {E, 0xDCE2, E, 0xDC82}},  // cut at the end of the text
        {"\xE2\x82" "\xC3\xA9", {E, 0xDCE2, E, 0xDC82, 0x00E9}},
    };
    for (const Case& c : cases) EXPECT_EQ(unitsOf(toWide(c.bytes)), c.units) << hex(c.bytes);
}

// A high surrogate followed by a low one is joined into four bytes, while a surrogate without its
// partner gets its own three bytes. The exception is 0xDBC0 with 0xDC80..0xDCFF, which turns back
// into the single byte it stands for.
TEST(Utf16ToUtf8, EncodesUnitsPairsAndEscapes) {
    struct Case {
        Units units;
        const char* bytes;
    };
    // Worked pair: 0xD83D 0xDE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600, hence F0 9F 98 80.
    // For an escape the byte is the low half minus 0xDC00, so 0xDCE9 gives E9.
    const Case cases[] = {
        {{'a', 'b', 'c'}, "abc"},
        {{0x00E9}, "\xC3\xA9"},
        {{0x07FF}, "\xDF\xBF"},
        {{0x0800}, "\xE0\xA0\x80"},
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {{0xD800}, "\xED\xA0\x80"},  // lone high surrogate
        {{0xDC00}, "\xED\xB0\x80"},  // lone low surrogate
        {{0xD800, 'A'}, "\xED\xA0\x80" "A"},
        {{0xDE00, 0xD83D}, "\xED\xB8\x80\xED\xA0\xBD"},  // reversed pair
        {{0xDC00, 0xDC01}, "\xED\xB0\x80\xED\xB0\x81"},  // low + low is no pair
        {{0xDFFF, 0xDC00}, "\xED\xBF\xBF\xED\xB0\x80"},
        {{0xDBC0, 0xDCE9}, "\xE9"},  // escaped byte comes back
        {{0xDBC0, 0xDC80}, "\x80"},
        {{0xDBC0, 0xDCFF}, "\xFF"},
        // U+100000..U+10007F never come from an escape: turning them into
        // bytes would let a name gain a NUL, '/' or '\'.
        {{0xDBC0, 0xDC00}, "\xF4\x80\x80\x80"},
        {{0xDBC0, 0xDC2F}, "\xF4\x80\x80\xAF"},
        {{0xDBC0, 0xDC5C}, "\xF4\x80\x81\x9C"},
        {{0xDBC0, 0xDC7F}, "\xF4\x80\x81\xBF"},
        {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
    };
    // Both sides go through hex, so a mismatch shows up as byte values and not as broken text.
    for (const Case& c : cases) EXPECT_EQ(hex(toNarrow(fromUnits(c.units))), hex(c.bytes));
}

TEST(Utf16ToUtf8, LowEscapeRangeDecodesAsEscapedBytes) {
    // The 4-byte form of U+100000..U+10007F stays invalid on the way back, so
    // it is carried byte by byte and round trips exactly.
    for (unsigned low : {0xDC00u, 0xDC2Fu, 0xDC7Fu}) {
        std::string bytes = toNarrow(fromUnits({0xDBC0, low}));
        ASSERT_EQ(bytes.size(), 4u);
        std::u16string wide = toWide(bytes);
        // Four bytes at two units each make eight. The check is fatal because the loop below
        // indexes all eight.
        ASSERT_EQ(wide.size(), 8u);
        for (size_t i = 0; i < 8; i += 2) EXPECT_EQ(wide[i], 0xDBC0);
        // The bytes here are F4 and continuation bytes, all 0x80 or above, so each escape lies in
        // the range that the encoder turns back into one byte.
        EXPECT_EQ(toNarrow(wide), bytes);
    }
}

// The result counts what was written without the terminator, and a sequence that does not fit is
// left out as a whole. A result equal to the capacity therefore means that the text has no
// terminator.
TEST(TextConversion, SmallOutputStopsAtWholeSequences) {
    struct Utf8Case {
        const char* bytes;
        int capacity;
        int result;
        Units written;  // then a terminator, when it fits
    };
    // Room for pairs is stricter than for single units: "abc" may fill all three units, but after
    // 'a' with capacity 3 the two units left are not enough for a pair, so the result is 1 and a
    // terminator follows.
    const Utf8Case utf8Cases[] = {
        {"abc", 3, 3, {'a', 'b', 'c'}},
        {"abc", 2, 2, {'a', 'b'}},
        {"a\xF0\x9F\x98\x80", 3, 1, {'a'}},  // a pair needs three units of room
        {"a\xF0\x9F\x98\x80", 4, 3, {'a', 0xD83D, 0xDE00}},
        {"\xE9", 2, 0, {}},
        {"\xE9", 3, 2, {0xDBC0, 0xDCE9}},
        {"\xC0\x80", 4, 0, {}},  // both escaped bytes or none
        {"\xC0\x80", 5, 4, {0xDBC0, 0xDCC0, 0xDBC0, 0xDC80}},
        {"abc", 0, 0, {}},
    };
    for (const Utf8Case& c : utf8Cases) {
        WCHAR out[16];
        // The filler marks units that were not touched, which the check behind the text relies on.
        for (WCHAR& u : out) u = 0xFFFF;
        EXPECT_EQ(utf8ToUtf16(c.bytes, out, c.capacity), c.result) << hex(c.bytes) << " cap " << c.capacity;
        Units got(out, out + c.written.size());
        EXPECT_EQ(got, c.written) << hex(c.bytes) << " cap " << c.capacity;
        // Looks at the unit right after the expected text. With "abc" and capacity 2 that is
        // out[2], which must still hold the filler; with capacity 4 for 'a' and a pair it is
        // out[3], which must be zero.
        unsigned after = out[c.written.size()];
        if (int(c.written.size()) < c.capacity)
            EXPECT_EQ(after, 0u) << "terminator expected";
        else
            EXPECT_EQ(after, 0xFFFFu) << "wrote past the capacity";
    }

    struct Utf16Case {
        Units units;
        int capacity;
        int result;
        const char* written;
    };
    // In this direction an exact fit is accepted for multi-byte sequences as well: U+20AC goes
    // into three bytes without a terminator. The pair after 'a' needs four bytes, and capacity 4
    // leaves three, so it is dropped.
    const Utf16Case utf16Cases[] = {
        {{'a', 'b', 'c'}, 3, 3, "abc"},  // no room for the terminator
        {{'a', 'b', 'c'}, 4, 3, "abc"},
        {{0x20AC}, 2, 0, ""},
        {{0x20AC}, 3, 3, "\xE2\x82\xAC"},
        {{'a', 0xD83D, 0xDE00}, 4, 1, "a"},
        {{0xDBC0, 0xDCE9}, 1, 1, "\xE9"},
    };
    for (const Utf16Case& c : utf16Cases) {
        char out[16];
        std::memset(out, 0x7F, sizeof(out));
        std::u16string in = fromUnits(c.units);
        EXPECT_EQ(utf16ToUtf8(in.c_str(), out, c.capacity), c.result);
        size_t n = std::strlen(c.written);
        // Compared by length, because out has no terminator when the text fills the capacity.
        EXPECT_EQ(std::string(out, n), c.written);
        EXPECT_EQ(out[n], int(n) < c.capacity ? 0 : 0x7F);
    }
}

// A null source behaves like an empty one: the count is 0, and the terminator is still written so
// that the output can be read as text.
TEST(TextConversion, NullInputsGiveEmptyTexts) {
    WCHAR wide[2] = {'x', 'x'};
    char narrow[2] = {'x', 'x'};
    EXPECT_EQ(utf8ToUtf16(nullptr, wide, 2), 0);
    EXPECT_EQ(wide[0], 0);
    EXPECT_EQ(utf16ToUtf8(nullptr, narrow, 2), 0);
    EXPECT_EQ(narrow[0], 0);
}

TEST(TextConversion, RandomByteStringsRoundTrip) {
    // A fixed seed makes a failing round come back on the next run.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> length(0, 40);
    // Starts at 1 because a zero byte would end the C string and cut the text before the
    // comparison.
    std::uniform_int_distribution<int> anyByte(1, 255);
    std::uniform_int_distribution<int> highByte(0x80, 0xFF);
    for (int i = 0; i < 5000; ++i) {
        std::string bytes;
        int n = length(rng);
        bool mostlyHigh = i % 2 == 0;  // many near-valid multi-byte sequences
        // Parsed as (mostlyHigh && j % 3) ? high : any, so in even rounds two of every three bytes
        // come from 0x80..0xFF.
        for (int j = 0; j < n; ++j) bytes += char(mostlyHigh && j % 3 ? highByte(rng) : anyByte(rng));
        ASSERT_EQ(hex(toNarrow(toWide(bytes))), hex(bytes));
    }
}

TEST(TextConversion, RandomUtf16RoundTrips) {
    // Any UTF-16 text survives UTF-16 -> UTF-8 -> UTF-16, lone and reversed
    // surrogates included, as long as it holds no U+100000..U+1000FF (escaped
    // bytes in a row may spell a valid sequence once they are bytes again).
    std::mt19937 rng(777);
    std::uniform_int_distribution<int> length(0, 24);
    // Five equally likely kinds, of which 1 and 2 both give a random surrogate, so lone, reversed
    // and accidental pairs are frequent.
    std::uniform_int_distribution<int> kind(0, 4);
    std::uniform_int_distribution<int> anyUnit(1, 0xFFFF);
    std::uniform_int_distribution<int> surrogate(0xD800, 0xDFFF);
    std::uniform_int_distribution<int> lowSurrogate(0xDC00, 0xDFFF);
    for (int i = 0; i < 5000; ++i) {
        std::u16string s;
        int n = length(rng);
        for (int j = 0; j < n; ++j) {
            switch (kind(rng)) {
                case 0: s += char16_t(anyUnit(rng)); break;
                case 1:
                case 2: s += char16_t(surrogate(rng)); break;
                case 3: s += char16_t(0xD83D), s += char16_t(lowSurrogate(rng)); break;
                default: s += char16_t(0x20 + j); break;
            }
        }
        // Units picked separately can still meet as 0xDBC0 plus 0xDC00..0xDCFF. The low half then
        // becomes 0xDD00, which makes it U+100100, the first value past the escape range. Writing
        // the bound as j + 1 < size() keeps an empty string from wrapping below zero.
        for (size_t j = 0; j + 1 < s.size(); ++j)
            if (s[j] == 0xDBC0 && s[j + 1] >= 0xDC00 && s[j + 1] <= 0xDCFF) s[j + 1] = 0xDD00;
        ASSERT_EQ(unitsOf(toWide(toNarrow(s))), unitsOf(s));
    }
}

// The result includes the terminator: "hello" into 10 bytes gives 6, and into 3 bytes gives "he"
// with result 3. A null source copies as an empty text.
TEST(CopyStringN, CopiesBoundedAndTerminates) {
    struct Case {
        const char* src;
        int size;
        int result;
        const char* text;
    };
    const Case cases[] = {
        {"hello", 10, 6, "hello"}, {"hello", 6, 6, "hello"}, {"hello", 3, 3, "he"},
        {"hello", 1, 1, ""},       {"", 4, 1, ""},           {nullptr, 4, 1, ""},
    };
    for (const Case& c : cases) {
        char buf[12];
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(copyStringN(buf, c.src, c.size), c.result);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(buf[c.size], 'x') << "wrote past size";
    }
    // With no room at all, zero or negative, not even a terminator may be written, and the result
    // is 0.
    char untouched[2] = {'x', 'x'};
    EXPECT_EQ(copyStringN(untouched, "abc", 0), 0);
    EXPECT_EQ(copyStringN(untouched, "abc", -5), 0);
    EXPECT_EQ(untouched[0], 'x');
}

TEST(IntToString, FormatsBasesSignsAndTruncation) {
    struct Case {
        long long value;
        int base;
        int size;
        const char* text;
    };
    // The size includes the terminator, so size 4 leaves three digits of 123456. Base 16 shows
    // -255 without a sign, and bases 1 and 17 give an empty text. The smallest value is written as
    // a subtraction because its magnitude does not fit a long long literal.
    const Case cases[] = {
        {-255, 16, 16, "FF"},
        {-255, 10, 16, "-255"},
        {255, 2, 16, "11111111"},
        {0, 10, 16, "0"},
        {0, 10, 2, "0"},
        {0, 10, 1, ""},
        {123456, 10, 4, "456"},  // lowest digits kept
        {-123, 10, 4, "123"},    // no room for the sign
        {-123, 10, 5, "-123"},
        {42, 1, 16, ""},
        {42, 17, 16, ""},
        {9223372036854775807LL, 10, 32, "9223372036854775807"},
        {-9223372036854775807LL - 1, 10, 32, "-9223372036854775808"},
        {-9223372036854775807LL - 1, 16, 32, "8000000000000000"},
    };
    for (const Case& c : cases) {
        char buf[40];
        std::memset(buf, 'x', sizeof(buf));
        // The text has to begin at buf itself, also when digits or the sign were cut.
        EXPECT_EQ(intToString(c.value, buf, c.base, c.size), buf);
        EXPECT_STREQ(buf, c.text) << c.value << " base " << c.base << " size " << c.size;
        EXPECT_EQ(buf[c.size], 'x') << "wrote past size";
    }
}

namespace {
// safeVsnprintf takes a va_list, which only a variadic function can build; this wrapper makes one
// and closes it before returning.
int viaVsnprintf(char* buf, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int r = safeVsnprintf(buf, size, format, args);
    va_end(args);
    return r;
}
}  // namespace

// A complete text returns its length without the terminator. A cut one returns -1, but the buffer
// still holds the terminated beginning.
TEST(SafeSnprintf, StaysInsideTheBufferAndReportsTruncation) {
    struct Case {
        int size;
        int result;
        const char* text;
    };
    // "value 12345" has 11 characters.
    const Case cases[] = {
        {32, 11, "value 12345"},
        {12, 11, "value 12345"},  // exactly fits with its terminator
        {11, -1, "value 1234"},   // terminator does not fit
        {4, -1, "val"},
        {1, -1, ""},
    };
    for (const Case& c : cases) {
        char buf[40];
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(safeSnprintf(buf, c.size, "value %d", 12345), c.result) << "size " << c.size;
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(buf[c.size], 'x') << "wrote past the buffer, size " << c.size;
    }
    char untouched[2] = {'x', 'x'};
    EXPECT_EQ(safeSnprintf(untouched, 0, "abc"), 0);
    EXPECT_EQ(untouched[0], 'x');
    EXPECT_EQ(safeSnprintf(nullptr, 8, "abc"), -1);
    // A null format is an error, yet it leaves an empty text behind. This call has to come after
    // the check that size 0 wrote nothing, since it overwrites the first byte.
    EXPECT_EQ(viaVsnprintf(untouched, 2, nullptr), -1);
    EXPECT_EQ(untouched[0], 0);
}

namespace {
// Walks from first() through next() until null. Each token is copied into a std::string, so the
// result does not depend on the tokenizer's own storage.
std::vector<std::string> tokens(const char* text) {
    std::vector<std::string> out;
    StringTokenizer tokenizer(text);
    for (const char* t = tokenizer.first(); t; t = tokenizer.next()) out.push_back(t);
    return out;
}
}  // namespace

// A one-character token is dropped when a separator follows it but kept at the end of the text:
// "a;bc" loses its "a", while "ab;c" keeps its "c". Commas do not separate.
TEST(StringTokenizer, SkipsShortTokensBeforeSeparators) {
    typedef std::vector<std::string> V;
    EXPECT_EQ(tokens("10,Smoke;20,Fuel"), (V{"10,Smoke", "20,Fuel"}));
    EXPECT_EQ(tokens("10,Smoke;20,Fuel;"), (V{"10,Smoke", "20,Fuel"}));
    EXPECT_EQ(tokens("a;bc"), (V{"bc"}));
    EXPECT_EQ(tokens("ab;c"), (V{"ab", "c"}));
    EXPECT_EQ(tokens(";;x;yz"), (V{"yz"}));
    EXPECT_EQ(tokens("x"), (V{"x"}));
    EXPECT_EQ(tokens(";"), V{});
    EXPECT_EQ(tokens(""), V{});
    EXPECT_EQ(tokens(nullptr), V{});
}

TEST(StringTokenizer, BoundsTokensAndText) {
    std::string longToken(1500, 'a');
    // The token is cut to 1023 characters, and its remaining 477 must be skipped, not returned as
    // a token of their own.
    std::vector<std::string> got = tokens((longToken + ";bb").c_str());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(1023, 'a'));
    EXPECT_EQ(got[1], "bb");

    // Only the first 51200 characters are read.
    std::string text(51190, 'x');
    // The x run and the separator use 51191 characters, which leaves nine of the 51200 for the
    // second token.
    text += ";abcdefghijklmnop";
    got = tokens(text.c_str());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "abcdefghi");

    // next() without first() begins at the first token, and first() starts over even after the end
    // was reached.
    StringTokenizer tokenizer("one;two");
    EXPECT_STREQ(tokenizer.next(), "one");
    EXPECT_STREQ(tokenizer.next(), "two");
    EXPECT_EQ(tokenizer.next(), nullptr);
    EXPECT_STREQ(tokenizer.first(), "one");
}

TEST(TextBuffer, GrowsInBlocksAndFreesWhatItOwns) {
    // Lives outside the inner block, so the buffer's destructor has run by the time the leaks are
    // checked.
    test_support::LiveBlocks blocks;
    {
        TextBuffer buffer;
        EXPECT_STREQ(buffer.text(), "");
        EXPECT_TRUE(buffer.append("abc"));
        EXPECT_TRUE(buffer.appendInt(-42));
        EXPECT_TRUE(buffer.appendInt(255, 16));
        EXPECT_STREQ(buffer.text(), "abc-42FF");
        EXPECT_EQ(buffer.length(), 8);
        EXPECT_EQ(buffer.capacity(), 1024);
        std::string big(1500, 'z');
        EXPECT_TRUE(buffer.append(big.c_str()));
        // 8 + 1500 characters and a terminator need 1509 bytes, more than one block of 1024 but
        // less than two.
        EXPECT_EQ(buffer.capacity(), 2048);
        EXPECT_EQ(buffer.length(), 1508);
        EXPECT_EQ(std::string(buffer.text()), "abc-42FF" + big);
        buffer.clear();
        EXPECT_STREQ(buffer.text(), "");
        EXPECT_EQ(buffer.length(), 0);
    }
    blocks.expectLeakFree();
}

TEST(TextBuffer, GrowthFactorWidensTheBlock) {
    TextBuffer buffer;
    buffer.setGrowthFactor(3.0f);
    ASSERT_TRUE(buffer.append("x"));
    ASSERT_EQ(buffer.capacity(), 1024);
    std::string more(1100, 'y');
    ASSERT_TRUE(buffer.append(more.c_str()));
    // The text needs 1 + 1100 + 1 = 1102 bytes, for which 2048 would do; the factor takes 1024 to
    // 3072 instead.
    EXPECT_EQ(buffer.capacity(), 3072);
}

TEST(TextBuffer, CallerBufferIsUsedThenGivenUp) {
    char mine[8] = "old";
    {
        // kKeepText makes the buffer continue after the "old" already in it. "older" and its
        // terminator take six of the eight bytes, so the first append stays in place.
        TextBuffer keep(mine, sizeof(mine), TextBuffer::kCallerOwned | TextBuffer::kKeepText);
        EXPECT_STREQ(keep.text(), "old");
        EXPECT_TRUE(keep.append("er"));
        EXPECT_EQ(keep.text(), mine);
        EXPECT_STREQ(mine, "older");
        EXPECT_TRUE(keep.append(" and longer"));  // outgrows the caller's buffer
        EXPECT_NE(keep.text(), mine);
        EXPECT_STREQ(keep.text(), "older and longer");
    }  // the caller's buffer is not freed (the allocator would catch it)
    EXPECT_STREQ(mine, "older");

    // Without kKeepText the same memory starts as an empty text, whatever it held before.
    TextBuffer fresh(mine, sizeof(mine), TextBuffer::kCallerOwned);
    EXPECT_STREQ(fresh.text(), "");
    EXPECT_EQ(fresh.length(), 0);
}

TEST(TextBuffer, FailedGrowthKeepsTheText) {
    TextBuffer buffer;
    ASSERT_TRUE(buffer.append("kept"));
    std::string big(2000, 'q');
    {
        // Growth has to fail only inside this block; the same append after it shows that the
        // buffer is still usable.
        kelto_test::FaultScope fault(1);
        EXPECT_FALSE(buffer.append(big.c_str()));
    }
    EXPECT_STREQ(buffer.text(), "kept");
    EXPECT_EQ(buffer.length(), 4);
    EXPECT_TRUE(buffer.append(big.c_str()));
}

TEST(Utf16Temp, ConvertsOnceAndFrees) {
    test_support::LiveBlocks blocks;
    {
        Utf16Temp temp("h\xC3\xA9!");
        // Nothing is converted before the first get(), so the size is still 0. A second get()
        // returns the same pointer.
        EXPECT_EQ(temp.size(), 0);
        const WCHAR* w = temp.get();
        EXPECT_EQ(std::u16string(w), u"h\u00E9!");
        EXPECT_EQ(temp.size(), 4);
        EXPECT_EQ(temp.get(), w);
        Utf16Temp none(nullptr);
        EXPECT_EQ(std::u16string(none.get()), u"");
    }
    blocks.expectLeakFree();
    // Created after the leak check, because it lives until the end of the test. A failed
    // allocation yields an empty text instead of null, and that failure is not remembered.
    Utf16Temp failing("abc");
    {
        kelto_test::FaultScope fault(1);
        const WCHAR* empty = failing.get();
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty[0], 0);
    }
    EXPECT_EQ(std::u16string(failing.get()), u"abc");  // tried again later
}
