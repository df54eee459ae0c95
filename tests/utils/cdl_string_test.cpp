// CdlString and the reference-counted CharString.
#include "kelto_render_max/utils/cdl_string.h"

#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/char_string.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace CDLUtils;

namespace {

// Tests CdlString and the reference-counted CharString, above all what is left after edge cases
// and failed allocations. The string tests go from the block header and its growth rule through
// assignment, editing, searching and formatting to wide copies and length-prefixed reads. The
// failure tests let a chosen allocation fail, then check that the old text or an empty string is
// left and that the log got its error line. LiveBlocks is created before the strings and asked
// once they are gone, as a string still in scope would count as a leak.
int headerInt(const CdlString& s, int offset) {
    int v;
    std::memcpy(&v, s.str + offset, sizeof(v));
    return v;
}

std::string text(const CdlString& s) { return std::string(s.str, size_t(s.length())); }

}  // namespace

TEST(CdlString, BlockHeaderAndGrowthRule) {
    CdlString s;
    ASSERT_NE(s.str, nullptr);
    EXPECT_STREQ(s.str, "");
    EXPECT_EQ(s.length(), 0);
    // The expected capacities fit n + (n + 17) / 8 in whole numbers: 0 gives 2, 2 gives 4, 10
    // gives 13 and 100 gives 114.
    EXPECT_EQ(s.capacity(), 2);
    // Two ints stand in front of the text: the capacity 16 bytes before it and the length 12 bytes
    // before it.
    EXPECT_EQ(headerInt(s, -16), 2);
    EXPECT_EQ(headerInt(s, -12), 0);

    s += 'a';  // length 1 still fits capacity 2
    EXPECT_EQ(s.capacity(), 2);
    s += 'b';  // needed length 2 is not below the capacity
    EXPECT_EQ(s.capacity(), 4);
    EXPECT_EQ(headerInt(s, -16), 4);
    EXPECT_EQ(headerInt(s, -12), 2);
    EXPECT_STREQ(s.str, "ab");

    CdlString sized("0123456789");  // 10 + 27 / 8
    EXPECT_EQ(sized.capacity(), 13);
    CdlString copy(sized);
    EXPECT_EQ(copy.capacity(), 13);
    EXPECT_TRUE(copy.reserve(100));
    EXPECT_EQ(copy.capacity(), 114);
    EXPECT_STREQ(copy.str, "0123456789");
}

TEST(CdlString, ConstructionAndAssignment) {
    test_support::LiveBlocks blocks;
    {
        const char* none = nullptr;
        const WCHAR* noWide = nullptr;
        EXPECT_STREQ(CdlString(none).str, "");
        EXPECT_STREQ(CdlString(noWide).str, "");
        // The surrogate pair for U+1F600 must become one four-byte sequence, not two three-byte
        // ones.
        EXPECT_STREQ(CdlString(u"h\u00E9\U0001F600").str, "h\xC3\xA9\xF0\x9F\x98\x80");

        CdlString s("first");
        s = "second, longer than the block";
        EXPECT_EQ(s, "second, longer than the block");
        s = none;
        EXPECT_EQ(s.length(), 0);
        s = u"w\u00E9";
        EXPECT_EQ(s, "w\xC3\xA9");
        CdlString other("other");
        s = other;
        EXPECT_EQ(s, "other");
        s = s;
        EXPECT_EQ(s, "other");
        CdlString moved(static_cast<CdlString&&>(s));
        EXPECT_EQ(moved, "other");
        EXPECT_EQ(s.length(), 0);  // still usable
        s += "again";
        EXPECT_EQ(s, "again");
    }
    blocks.expectLeakFree();
}

TEST(CdlString, TextFromItsOwnBlock) {
    CdlString s("abcdef");
    // The source lies inside the block being overwritten, two characters in, so the copy has to
    // cope with the overlap.
    s = s.str + 2;
    EXPECT_EQ(s, "cdef");
    s += s;  // grows while reading its own text
    EXPECT_EQ(s, "cdefcdef");
    s += s.str + 4;
    EXPECT_EQ(s, "cdefcdefcdef");
    std::string big(600, 'b');
    s = big.c_str();
    // The result has 1 + 600 + 1 + 10 + 1 = 613 characters. Both arguments point into the block,
    // so the old text must stay intact until formatting is finished.
    s.format("<%s|%s>", s.str, s.str + 590);  // long result, arguments in the block
    EXPECT_EQ(text(s), "<" + big + "|" + std::string(10, 'b') + ">");
    s = "xy";
    s.format("%s%s%s", s.str, s.str, s.str);
    EXPECT_EQ(s, "xyxyxy");
}

TEST(CdlString, ComparisonAndConcatenation) {
    CdlString empty;
    const char* none = nullptr;
    EXPECT_TRUE(empty == none);
    EXPECT_TRUE(empty == "");
    EXPECT_FALSE(CdlString("a") == none);
    EXPECT_TRUE(CdlString("abc") == "abc");
    EXPECT_FALSE(CdlString("abc") == "abcd");
    EXPECT_TRUE(CdlString("abc") != "ab");

    CdlString a("left"), b("right");
    EXPECT_EQ(a + b, "leftright");
    EXPECT_EQ("pre-" + b, "pre-right");
    EXPECT_EQ(a + "-post", "left-post");
    EXPECT_EQ(a + none, "left");
    a += "";
    a += none;
    a += u"\u00E9";
    EXPECT_EQ(a, "left\xC3\xA9");
}

TEST(CdlString, LengthEditing) {
    CdlString s("hello");
    // truncate only shortens: a length beyond the end is ignored and a negative one counts as 0.
    s.truncate(10);
    EXPECT_EQ(s, "hello");
    s.truncate(3);
    EXPECT_EQ(s, "hel");
    s.truncate(-4);
    EXPECT_EQ(s.length(), 0);
    s.removeLast();
    EXPECT_EQ(s.length(), 0);
    EXPECT_EQ(s.lastChar(), 0);

    s = "path/";
    EXPECT_EQ(s.lastChar(), '/');
    s.removeLast();
    EXPECT_EQ(s, "path");

    // Writing through str needs the room reserved first. setLength(-1) then counts up to the
    // terminator, 16 characters here; without it the stored length would still be 4.
    ASSERT_TRUE(s.reserve(20));
    std::strcpy(s.str, "written directly");
    s.setLength(-1);
    EXPECT_EQ(s.length(), 16);
    s.setLength(7);
    EXPECT_EQ(s, "written");
    s.setLength(1000);  // clipped to the block
    EXPECT_EQ(s.length(), s.capacity());
    // The terminator sits at index capacity, so the block needs one character more than its
    // capacity.
    EXPECT_EQ(s.str[s.capacity()], 0);
}

TEST(CdlString, FindAndSubstr) {
    CdlString s("abcab");
    struct FindCase {
        const char* what;
        int start;
        int result;
    };
    // From 1 the next "ab" is at 3; from 4 only "b" is left. An empty text is found at a start up
    // to the length, 5, but not at 6, and a negative start counts as 0.
    const FindCase cases[] = {
        {"ab", 0, 0}, {"ab", 1, 3}, {"ab", 4, -1}, {"", 3, 3}, {"", 5, 5},
        {"", 6, -1},  {"cab", -2, 2}, {"abcabc", 0, -1}, {"x", 0, -1},
    };
    for (const FindCase& c : cases) EXPECT_EQ(s.find(c.what, c.start), c.result) << c.what << " " << c.start;
    EXPECT_EQ(s.find('b', 0), 1);
    EXPECT_EQ(s.find('b', 2), 4);
    EXPECT_EQ(s.find('z', 0), -1);
    EXPECT_EQ(s.find('a', 9), -1);

    struct SubCase {
        int pos, len;
        const char* result;
    };
    // A negative position becomes 0 without shortening the length: -3 and 2 still give two
    // characters. A length past the end is cut, and 0 or less gives an empty string.
    const SubCase subs[] = {{1, 3, "bca"}, {-3, 2, "ab"}, {3, 100, "ab"}, {2, 0, ""}, {2, -1, ""}, {5, 1, ""}};
    for (const SubCase& c : subs) EXPECT_EQ(s.substr(c.pos, c.len), c.result) << c.pos << " " << c.len;
}

TEST(CdlString, ReplaceAllAndToLower) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        int count;
        const char* result;
    };
    // Matches are taken from the left without overlap: "aaa" has one "aa", which leaves "ba". An
    // empty replacement deletes the match, whereas an empty search text or a null on either side
    // changes nothing.
    const Case cases[] = {
        {"aaa", "aa", "b", 1, "ba"},
        {"aaaa", "aa", "b", 2, "bb"},
        {"a.b.c", ".", "/", 2, "a/b/c"},
        {"a.b.c", ".", "\\\\", 2, "a\\\\b\\\\c"},
        {"x%1y%1", "%1", "", 2, "xy"},
        {"abc", "abcd", "z", 0, "abc"},
        {"abc", "", "z", 0, "abc"},
        {"abc", nullptr, "z", 0, "abc"},
        {"abc", "b", nullptr, 0, "abc"},
    };
    for (const Case& c : cases) {
        CdlString s(c.text);
        EXPECT_EQ(s.replaceAll(c.from, c.to), c.count) << c.text;
        EXPECT_EQ(s, c.result) << c.text;
    }
    // Only A to Z change. The two bytes above ASCII stay as they are, and @ and [ are the
    // neighbours of that range.
    CdlString mixed("MiXeD \xC3\x89 Z@[");
    mixed.toLower();
    EXPECT_EQ(mixed, "mixed \xC3\x89 z@[");
}

TEST(CdlString, Formatting) {
    CdlString s("old");
    EXPECT_TRUE(s.format("%d-%s-%.2f", 7, "x", 1.5));
    EXPECT_EQ(s, "7-x-1.50");
    EXPECT_EQ(CdlString::fromFormat("%05d", 42), "00042");
    std::string big(3000, 'k');
    CdlString large = CdlString::fromFormat("[%s]", big.c_str());
    EXPECT_EQ(large.length(), 3002);
    EXPECT_EQ(text(large), "[" + big + "]");
}

TEST(CdlString, WideCopy) {
    test_support::LiveBlocks blocks;
    {
        // The last byte is not valid UTF-8. It is kept as the surrogate pair DBC0 DCE9, code point
        // 0x100000 + 0xE9, so it is not lost in the wide copy.
        CdlString s("a\xC3\xA9\xE9");
        const WCHAR* w = s.wide();
        EXPECT_EQ(std::u16string(w), (std::u16string{u'a', 0xE9, 0xDBC0, 0xDCE9}));
        // The copy survives edits of the text until the next wide().
        s += std::string(200, 'z').c_str();
        EXPECT_EQ(w[0], u'a');
        EXPECT_EQ(std::u16string(s.wide()).size(), 204u);
        CdlString empty;
        EXPECT_EQ(empty.wide()[0], 0);
    }
    blocks.expectLeakFree();
}

namespace {

// Builds a record as the file holds it: four length bytes, lowest first, then the bytes. Going
// through unsigned makes -1 four FF bytes, and 5 becomes 05 00 00 00.
std::string lengthPrefixed(int32_t n, const std::string& bytes) {
    std::string out(4, '\0');
    uint32_t u = uint32_t(n);
    for (int i = 0; i < 4; ++i) out[size_t(i)] = char((u >> (8 * i)) & 0xFF);
    return out + bytes;
}

class ReadFromFile : public ::testing::Test {
protected:
    FILE* open(const std::string& contents) {
        std::string path = dir.file("s.bin");
        std::ofstream(path, std::ios::binary) << contents;
        file = std::fopen(path.c_str(), "rb");
        return file;
    }
    void TearDown() override {
        if (file) std::fclose(file);
        kelto_test::clearFaults();
    }
    test_support::TempDir dir;
    FILE* file = nullptr;
};

}  // namespace

TEST_F(ReadFromFile, ReadsLengthAndBytes) {
    CdlString s("before");
    ASSERT_TRUE(s.readFromFile(open(lengthPrefixed(5, "Smoke") + lengthPrefixed(0, "") + "rest")));
    EXPECT_EQ(s, "Smoke");
    // The first read must stop right after its 5 bytes, or this one would not find the next
    // length.
    ASSERT_TRUE(s.readFromFile(file));
    EXPECT_EQ(s.length(), 0);
    char rest[5] = {};
    EXPECT_EQ(std::fread(rest, 1, 4, file), 4u);
    EXPECT_STREQ(rest, "rest");
}

TEST_F(ReadFromFile, BadLengthsFailWithoutAllocating) {
    const std::string cases[] = {
        lengthPrefixed(-1, "abc"),
        lengthPrefixed(4, "abc"),            // one byte short
        lengthPrefixed(0x7FFFFFFF, "abc"),  // would be a 2 GB block
        lengthPrefixed(0x40000000, "abc"),
        std::string("\x03\x00", 2),  // the length itself is cut
    };
    for (const std::string& contents : cases) {
        CdlString s("unchanged");
        open(contents);
        // An attempt at a block over 1 MiB would fail and be counted. The unchanged counter
        // therefore shows that the bad length was turned down before a block was requested for it.
        kelto_test::failAllocationsAbove(1 << 20);
        int64_t failedBefore = kelto_test::stats().failedAllocs;
        EXPECT_FALSE(s.readFromFile(file));
        EXPECT_EQ(kelto_test::stats().failedAllocs, failedBefore) << "tried a block from a bad length";
        kelto_test::clearFaults();
        EXPECT_EQ(s, "unchanged");
        std::fclose(file);
        file = nullptr;
    }
    CdlString s("unchanged");
    EXPECT_FALSE(s.readFromFile(nullptr));
}

TEST_F(ReadFromFile, UnseekableStreamIsReadInSlices) {
    for (bool complete : {true, false}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string payload(100000, 'p');
        // A bad length that still fits the string: only the bytes that arrive
        // may cost memory.
        std::string contents = complete ? lengthPrefixed(int32_t(payload.size()), payload)
                                        : lengthPrefixed(0x40000000, "short");
        // The payload of 100000 bytes can exceed what a pipe holds, so writing needs its own
        // thread while this one reads.
        std::thread writer([&] {
            size_t done = 0;
            // write may take only part of the data, hence the loop. Closing the end afterwards
            // gives the reader its end of file; otherwise the short case would wait for bytes that
            // never come.
            while (done < contents.size()) {
                ssize_t n = ::write(fds[1], contents.data() + done, contents.size() - done);
                if (n <= 0) break;
                done += size_t(n);
            }
            ::close(fds[1]);
        });
        FILE* stream = ::fdopen(fds[0], "rb");
        ASSERT_NE(stream, nullptr);
        CdlString s("unchanged");
        kelto_test::failAllocationsAbove(1 << 20);
        int64_t failedBefore = kelto_test::stats().failedAllocs;
        EXPECT_EQ(s.readFromFile(stream), complete);
        EXPECT_EQ(kelto_test::stats().failedAllocs, failedBefore);
        kelto_test::clearFaults();
        if (complete)
            EXPECT_EQ(text(s), payload);
        else
            EXPECT_EQ(s, "unchanged");
        // Join before closing the read end, or the writer could write into a broken pipe.
        writer.join();
        std::fclose(stream);
    }
}

// Allocation failures keep every string valid and are logged once each.
class CdlStringAllocFailure : public ::testing::Test {
protected:
    void SetUp() override {
        oldPath = getLogFilePath();
        logPath = dir.file("errors.log");
        setLogFilePath(logPath.c_str());
    }
    void TearDown() override {
        kelto_test::clearFaults();
        setLogFilePath(oldPath.c_str());
    }
    int errorLines() const {
        std::ifstream in(logPath);
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            if (line.rfind("[ERROR] ", 0) == 0) ++n;
        return n;
    }
    test_support::TempDir dir;
    std::string oldPath, logPath;
};

TEST_F(CdlStringAllocFailure, FailedConstructionGivesEmptyStrings) {
    test_support::LiveBlocks blocks;
    {
        // Each call fails just one allocation, so it is armed again before each constructor.
        // Copying the empty t still asks for a block, which makes the fourth logged error.
        kelto_test::failAllocations(1);
        CdlString s;
        kelto_test::failAllocations(1);
        CdlString t("some text");
        kelto_test::failAllocations(1);
        CdlString u(u"wide text");
        kelto_test::failAllocations(1);
        CdlString copy(t);
        kelto_test::clearFaults();
        EXPECT_EQ(errorLines(), 4);
        // These strings have no block of their own, so the edits must not write to the empty text
        // they share.
        for (CdlString* x : {&s, &t, &u, &copy}) {
            ASSERT_NE(x->str, nullptr);
            EXPECT_STREQ(x->str, "");
            EXPECT_EQ(x->length(), 0);
            EXPECT_EQ(x->wide()[0], 0);
            x->setLength(-1);
            x->truncate(0);
            x->removeLast();
            x->toLower();
            EXPECT_EQ(x->replaceAll("a", "b"), 0);
        }
        // They grow normally once memory is back.
        s += "grown";
        EXPECT_EQ(s, "grown");
        t = "assigned";
        EXPECT_EQ(t, "assigned");
        u.format("%d", 12);
        EXPECT_EQ(u, "12");
        EXPECT_STREQ(copy.str, "");
    }
    blocks.expectLeakFree();
}

TEST_F(CdlStringAllocFailure, FailedGrowthKeepsTheOldText) {
    std::string big(100, 'g');
    CdlString s("keep me");
    struct Step {
        const char* what;
        void (*run)(CdlString&, const std::string&);
    };
    // By the growth rule "keep me", 7 characters, has a capacity of 7 + 24 / 8 = 10, so each step
    // needs a larger block; replaceAll would make 7 + 3 * 2 = 13 characters.
    const Step steps[] = {
        {"+=", [](CdlString& x, const std::string& b) { x += b.c_str(); }},
        {"=", [](CdlString& x, const std::string& b) { x = b.c_str(); }},
        {"reserve", [](CdlString& x, const std::string&) { EXPECT_FALSE(x.reserve(500)); }},
        {"format", [](CdlString& x, const std::string& b) { EXPECT_FALSE(x.format("%s", b.c_str())); }},
        {"replaceAll", [](CdlString& x, const std::string&) { EXPECT_EQ(x.replaceAll("e", "EEE"), 0); }},
        {"+= wide", [](CdlString& x, const std::string&) { x += u"a much longer wide text"; }},
    };
    int expected = 0;
    // The steps share one string: since a failure leaves it as it was, the next step starts from
    // the same text.
    for (const Step& step : steps) {
        kelto_test::failAllocations(1);
        step.run(s, big);
        kelto_test::clearFaults();
        ++expected;
        EXPECT_EQ(s, "keep me") << step.what;
        EXPECT_EQ(errorLines(), expected) << step.what;
    }
    kelto_test::failAllocations(1);
    CdlString joined = s + "tail";
    kelto_test::clearFaults();
    EXPECT_STREQ(joined.str, "");  // never a part of the result
    kelto_test::failAllocations(1);
    EXPECT_EQ(s.wide()[0], 0);
    kelto_test::clearFaults();
    EXPECT_EQ(errorLines(), expected + 2);
    EXPECT_EQ(std::u16string(s.wide()), u"keep me");
}

TEST_F(CdlStringAllocFailure, FailedReadKeepsTheString) {
    std::string path = dir.file("s.bin");
    std::ofstream(path, std::ios::binary) << lengthPrefixed(5, "Smoke");
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    CdlString s("before");
    kelto_test::failAllocations(1);
    EXPECT_FALSE(s.readFromFile(f));
    kelto_test::clearFaults();
    std::fclose(f);
    EXPECT_EQ(s, "before");
    EXPECT_EQ(errorLines(), 1);
}

// --- CharString --------------------------------------------------------------

using KUtils::CharString;
using KUtils::makeCharString;

TEST(CharString, CreateCopyAndRelease) {
    test_support::LiveBlocks blocks;
    EXPECT_EQ(makeCharString(nullptr), nullptr);
    CharString* s = makeCharString("render");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->text, "render");
    EXPECT_EQ(s->refCount, 1);
    EXPECT_EQ(blocks.blocksSinceStart(), 2);  // record and text

    // addRef returns the same record with its count raised to 2. release gives one reference back
    // and sets the caller's pointer to null; the last one frees record and text.
    CharString* shared = CharString::addRef(s);
    CharString::release(shared);
    EXPECT_EQ(shared, nullptr);
    EXPECT_EQ(s->refCount, 1);
    CharString::release(s);
    EXPECT_EQ(s, nullptr);
    CharString::release(s);  // null stays null

    CharString* none = CharString::create(0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->text, nullptr);
    CharString::release(none);
    blocks.expectLeakFree();
}

TEST(CharString, ReserveMakesTheRecordPrivate) {
    test_support::LiveBlocks blocks;
    CharString* h = nullptr;
    // A null handle gets a new record. The size counts characters without the terminator, as the
    // 10 digits copied in below need 11 bytes.
    ASSERT_TRUE(CharString::reserve(h, 10, true));
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->text, "");
    std::strcpy(h->text, "0123456789");
    ASSERT_TRUE(CharString::reserve(h, 200, true));  // private: resized in place
    EXPECT_STREQ(h->text, "0123456789");

    for (bool keep : {true, false}) {
        // With a count of 2, reserve moves other to a record of its own and drops h back to 1.
        // With keep it copies what fits, 4 characters; without it the new text is empty.
        CharString* other = CharString::addRef(h);
        ASSERT_TRUE(CharString::reserve(other, 4, keep));
        EXPECT_NE(other, h);
        EXPECT_EQ(h->refCount, 1);
        EXPECT_EQ(other->refCount, 1);
        EXPECT_STREQ(other->text, keep ? "0123" : "");
        EXPECT_STREQ(h->text, "0123456789");
        CharString::release(other);
    }
    CharString::release(h);
    blocks.expectLeakFree();
}

TEST(CharString, AllocationFailures) {
    test_support::LiveBlocks blocks;
    {
        kelto_test::FaultScope fault(1, 1);  // the text fails, the record does not
        CharString* s = makeCharString("abc");
        ASSERT_NE(s, nullptr);
        // The caller gets a record all the same and has to check text as well as the pointer.
        EXPECT_EQ(s->text, nullptr);
        CharString::release(s);
    }
    {
        kelto_test::FaultScope fault(1);
        EXPECT_EQ(makeCharString("abc"), nullptr);
    }
    {
        kelto_test::FaultScope fault(1);
        CharString* h = nullptr;
        EXPECT_FALSE(CharString::reserve(h, 5, true));
        EXPECT_EQ(h, nullptr);
    }
    {
        kelto_test::FaultScope fault(1, 1);  // a record without its block
        CharString* h = nullptr;
        EXPECT_FALSE(CharString::reserve(h, 5, true));
        // reserve failed, yet it left a record in h that the caller must release.
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->text, nullptr);
        CharString::release(h);
    }
    CharString* h = makeCharString("shared");
    CharString* other = CharString::addRef(h);
    {
        // The private copy is what fails, so other keeps its share of the old record and the count
        // stays 2.
        kelto_test::FaultScope fault(1);
        EXPECT_FALSE(CharString::reserve(other, 100, true));
    }
    EXPECT_EQ(other, h);  // still shared, untouched
    EXPECT_EQ(h->refCount, 2);
    EXPECT_STREQ(h->text, "shared");
    CharString::release(other);
    {
        kelto_test::FaultScope fault(1);
        EXPECT_FALSE(CharString::reserve(h, 100000, true));
    }
    EXPECT_EQ(h->text, nullptr);  // a private record's failed resize frees its text
    CharString::release(h);
    blocks.expectLeakFree();
}
