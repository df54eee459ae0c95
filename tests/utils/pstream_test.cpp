/*
 * Checks the reference-counted error chains and the counted-string operations that PStream builds
 * on a stream's own Read, Write and Seek. Where releases matter, the chain tests give the records
 * countingFree as release function and compare g_freed, which they first set to 0. The stream
 * tests run over FixedStream, a byte buffer that reports short transfers as successes with a
 * smaller count, so it is the base class that has to turn them into errors. expectError then
 * compares location, message and code. Tests that handle CharString references also check that no
 * block is left over.
 */
#include "kelto_render_max/utils/pstream.h"

#include "kelto_render_max/utils/char_string.h"
#include "tests/support/alloc_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using KUtils::CharString;
using KUtils::ErrorChain;
using KUtils::ErrorRecord;

namespace {

// --- error chains ---------------------------------------------------------------

int g_freed = 0;
// std::free fits records that came from the malloc family, so this has to agree with the allocator
// that made them.
void countingFree(void* record) {
    ++g_freed;
    std::free(record);
}

// Routes every record of the chain through countingFree.
void countFrees(const ErrorChain& chain) {
    // The release function is stored in each record, so the walk must reach all of them. A record
    // shared by two chains is simply set twice.
    for (ErrorRecord* r = chain.record(); r; r = r->next) r->release = countingFree;
}

TEST(ErrorChain, RecordsHoldLocationCodeAndBoundedMessage) {
    ErrorChain e = KUtils::makeError("Here::there", 3, "value %d of %s", 7, "ten");
    ASSERT_TRUE(e.isError());
    EXPECT_STREQ(e.location(), "Here::there");
    EXPECT_EQ(e.code(), 3);
    EXPECT_STREQ(e.message(), "value 7 of ten");
    EXPECT_EQ(e.record()->refCount, 1);
    EXPECT_EQ(e.record()->next, nullptr);

    std::string longText(600, 'm');
    // The message is bounded: of 600 characters the first 510 are kept, and the rest is dropped
    // without an error of its own.
    ErrorChain cut = KUtils::makeError("X", -1, "%s", longText.c_str());
    EXPECT_EQ(std::strlen(cut.message()), 510u);
    EXPECT_EQ(std::string(cut.message()), longText.substr(0, 510));

    const char* noFormat = nullptr;
    // A null location and a null format both read back as empty strings, and the result still
    // counts as a failure, so callers can test isError without having any text.
    ErrorChain empty = KUtils::makeError(nullptr, -1, noFormat);
    EXPECT_TRUE(empty.isError());
    EXPECT_STREQ(empty.message(), "");
    EXPECT_STREQ(empty.location(), "");

    EXPECT_TRUE(ErrorChain().isSuccess());
}

TEST(ErrorChain, AddErrorPutsTheNewRecordInFront) {
    ErrorChain chain;
    KUtils::addError(chain, "first", 1, "one");
    KUtils::addError(chain, "second", 2, "two");
    ASSERT_TRUE(chain.isError());
    EXPECT_STREQ(chain.location(), "second");
    ASSERT_NE(chain.record()->next, nullptr);
    EXPECT_STREQ(chain.record()->next->message, "one");
    // The older record still has a count of 1: the reference that the chain held has passed to the
    // new record's next link and was not added to.
    EXPECT_EQ(chain.record()->next->refCount, 1);
    EXPECT_EQ(chain.record()->next->next, nullptr);
}

TEST(ErrorChain, ReleasingTheLastHandleFreesEveryRecord) {
    g_freed = 0;
    {
        ErrorChain chain = KUtils::makeError("a", 1, "older");
        KUtils::addError(chain, "b", 2, "newer");
        countFrees(chain);
        ErrorChain copy = chain;
        // Both handles point to the same front record, and the count is kept there. The older
        // record behind it is held once, by that front record.
        EXPECT_EQ(chain.record()->refCount, 2);
        ErrorChain assigned;
        assigned = copy;
        EXPECT_EQ(chain.record()->refCount, 3);
        assigned = assigned;  // self-assignment keeps the count
        EXPECT_EQ(chain.record()->refCount, 3);
        // Two of the three references go away here. The last one, copy, ends with the block, and
        // that frees the front record and then the one behind it, giving 2.
        chain.release();
        assigned.release();
        EXPECT_TRUE(chain.isSuccess());
        EXPECT_EQ(g_freed, 0) << "a copied handle keeps the records";
        EXPECT_STREQ(copy.message(), "newer");
    }
    EXPECT_EQ(g_freed, 2);

    // A chain shared by two newer records is freed with the last of them.
    g_freed = 0;
    {
        // base, left and right begin as three references to one record. Each addError puts a
        // private record in front of it, so the shared one ends up held by base and by two next
        // links.
        ErrorChain base = KUtils::makeError("base", -1, "shared");
        ErrorChain left = base;
        ErrorChain right = base;
        KUtils::addError(left, "left", -1, "l");
        KUtils::addError(right, "right", -1, "r");
        countFrees(left);
        countFrees(right);
        base.release();
        // Frees left's own record and takes the shared one down to a single reference, the link
        // from right. When right ends with the block, its record and the shared one follow, which
        // makes 3 in all.
        left.release();
        EXPECT_EQ(g_freed, 1);
        EXPECT_STREQ(right.record()->next->message, "shared");
    }
    EXPECT_EQ(g_freed, 3);
}

TEST(ErrorChain, LongChainIsReleasedWithoutDeepRecursion) {
    g_freed = 0;
    // With one nested call per record, a chain of this length would be likely to use up the
    // thread's stack, so the release has to walk the links in a loop.
    const int kRecords = 200000;
    {
        ErrorChain chain;
        for (int i = 0; i < kRecords; ++i) {
            KUtils::addError(chain, "loop", i, nullptr);
            chain.record()->release = countingFree;
        }
    }
    EXPECT_EQ(g_freed, kRecords);
}

void* failingAlloc(size_t) { return nullptr; }

TEST(ErrorChain, RecordThatCannotBeAllocatedStillReportsFailure) {
    // Made while allocation still works, because a chain with a real record is needed to show that
    // a failed addError leaves it alone.
    ErrorChain kept = KUtils::makeError("kept", -1, "before");
    KUtils::setErrorRecordAllocator(failingAlloc);
    ErrorChain made = KUtils::makeError("Stream::Op", -1, "lost %d", 1);
    ErrorChain added;
    KUtils::addError(added, "Stream::Op", -1, "lost");
    KUtils::addError(kept, "Stream::Op", -1, "lost");
    ErrorChain copy = made;
    // Passing null brings the normal allocator back. This has to come before the real record is
    // added to made further down.
    KUtils::setErrorRecordAllocator(nullptr);

    EXPECT_TRUE(made.isError());
    EXPECT_EQ(made.code(), -1);
    EXPECT_STREQ(made.message(), "Out of memory for the error record");
    EXPECT_TRUE(added.isError());
    EXPECT_STREQ(kept.message(), "before") << "a non-empty chain stays as it was";

    // A real record may sit in front of the shared one.
    KUtils::addError(made, "Later", -1, "real");
    EXPECT_STREQ(made.message(), "real");
    EXPECT_STREQ(made.record()->next->message, "Out of memory for the error record");
    // made, copy and added all lead to the out-of-memory record. After all three have let go of
    // it, creating errors must still work, which the last check shows.
    made.release();
    copy.release();
    added.release();
    EXPECT_STREQ(KUtils::makeError("x", -1, "fine").message(), "fine");
}

// --- the counted-string operations of the base ------------------------------------

// A stream over a fixed buffer: writes past its capacity are short.
class FixedStream : public KUtils::PStream {
public:
    explicit FixedStream(int capacity) : bytes(size_t(capacity)), size(0), pos(0) {}
    std::vector<unsigned char> bytes;
    // size is the end of the valid data and pos the place of the next transfer. For non-negative
    // lengths, 0 <= pos <= size <= bytes.size() holds.
    int size, pos;

    ErrorChain Open() override { return ErrorChain(); }
    ErrorChain Close() override { return ErrorChain(); }
    ErrorChain Flush() override { return ErrorChain(); }
    ErrorChain Write(const void* buffer, int length, int* written) override {
        // With a capacity of 5 and a length of 8, n is 5. The call still returns success, so the
        // count in written is the only sign of the cut.
        int n = std::min(length, int(bytes.size()) - pos);
        if (n > 0) std::memcpy(bytes.data() + pos, buffer, size_t(n));
        pos += n;
        size = std::max(size, pos);
        if (written) *written = n;
        return ErrorChain();
    }
    ErrorChain WriteCStr(const char*) override { return ErrorChain(); }
    ErrorChain Read(void* buffer, int length, int* read) override {
        // Reading stops at size and not at the capacity, so the unused rest of the buffer never
        // reaches a caller. At the end of the data the count is 0.
        int n = std::min(length, size - pos);
        if (n > 0) std::memcpy(buffer, bytes.data() + pos, size_t(n));
        pos += std::max(n, 0);
        if (read) *read = std::max(n, 0);
        return ErrorChain();
    }
    ErrorChain Seek(int p) override {
        // The end itself is a valid position. A refused target leaves pos as it was, and Skip and
        // SeekToEnd pass through the same check.
        if (p < 0 || p > size) return KUtils::makeError("FixedStream::Seek", -1, "bad seek");
        pos = p;
        return ErrorChain();
    }
    ErrorChain Skip(int n) override { return Seek(pos + n); }
    ErrorChain SeekToEnd() override { return Seek(size); }
    int GetSize() override { return size; }
    int Tell() override { return pos; }
    bool IsEOF() override { return pos == size; }
    bool IsOpen() override { return true; }

    // Replaces the contents and rewinds.
    void load(const std::vector<unsigned char>& data) {
        bytes = data;
        // The padding gives room for later writes, while size still counts just the loaded bytes,
        // so truncated input looks truncated to the reader.
        bytes.resize(std::max(bytes.size(), size_t(64)));
        size = int(data.size());
        pos = 0;
    }
};

void expectError(const ErrorChain& e, const char* location, const char* message) {
    // In a helper, ASSERT_TRUE returns from the helper and not from the test. It stops the
    // comparisons below from running on a success, which has no error to compare.
    ASSERT_TRUE(e.isError()) << location;
    EXPECT_STREQ(e.location(), location);
    EXPECT_STREQ(e.message(), message);
    EXPECT_EQ(e.code(), -1);
}

TEST(PStreamBase, ShortTransfersAreErrors) {
    FixedStream s(5);
    expectError(s.WriteBuffer("12345678", 8), "PStream::WriteBuffer", "5 of 8 bytes written");
    // The stream is already full here, yet writing nothing succeeds, because 0 of 0 bytes is not a
    // short transfer.
    EXPECT_TRUE(s.WriteBuffer("", 0).isSuccess());
    s.Seek(0);
    char out[8];
    expectError(s.ReadBuffer(out, 8), "PStream::ReadBuffer", "Expected 8 bytes, got 5");
    s.Seek(0);
    EXPECT_TRUE(s.ReadBuffer(out, 5).isSuccess());
    EXPECT_EQ(std::string(out, 5), "12345");
    expectError(s.Truncate(), "PStream::Truncate", "Not implemented");
}

TEST(PStreamBase, PascalStringLayoutAndRoundTrip) {
    FixedStream s(64);
    int written = -1;
    ASSERT_TRUE(s.WritePascalStr("hello", 5, &written).isSuccess());
    EXPECT_EQ(written, 5);
    ASSERT_TRUE(s.WritePascalStr(nullptr, 0, &written).isSuccess());
    EXPECT_EQ(written, 0);
    // Each string is a two-byte length, low byte first, followed by its characters without a
    // terminator: 2 + 5 for hello and 2 + 0 for the null string make 9.
    ASSERT_EQ(s.size, 9);
    EXPECT_EQ(std::vector<unsigned char>(s.bytes.begin(), s.bytes.begin() + 9),
              (std::vector<unsigned char>{5, 0, 'h', 'e', 'l', 'l', 'o', 0, 0}));

    s.Seek(0);
    char buffer[8];
    std::memset(buffer, '#', sizeof(buffer));
    uint16_t length = 5;  // the buffer's capacity on input
    int read = -1;
    ASSERT_TRUE(s.ReadPascalStr(buffer, &length, &read).isSuccess());
    EXPECT_EQ(length, 5);
    EXPECT_EQ(read, 5);
    EXPECT_EQ(std::string(buffer, 6), "hello#") << "not terminated";
    length = 0;
    ASSERT_TRUE(s.ReadPascalStr(buffer, &length, &read).isSuccess());
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(s.IsEOF());

    s.Seek(0);
    // This variant terminates the text, so it needs one byte more than the string: hello takes 6
    // of the 8 bytes. The length it hands back leaves out the terminator, and a buffer of one byte
    // is enough for the empty string.
    uint16_t bufferLength = sizeof(buffer);
    ASSERT_TRUE(s.ReadPascalStr1(buffer, &bufferLength, &read).isSuccess());
    EXPECT_EQ(bufferLength, 5);
    EXPECT_STREQ(buffer, "hello");
    bufferLength = 1;
    ASSERT_TRUE(s.ReadPascalStr1(buffer, &bufferLength, &read).isSuccess());
    EXPECT_EQ(bufferLength, 0);
    EXPECT_STREQ(buffer, "");
}

TEST(PStreamBase, PascalStringWriteErrors) {
    FixedStream s(64);
    // 70000 is above 65535, the largest length that two bytes can hold. Bad lengths are refused
    // before the prefix is written, so the stream's size stays 0.
    std::string big(70000, 'b');
    expectError(s.WritePascalStr(big.c_str(), 70000, nullptr), "PStream::WritePascalStr",
                "Invalid string length 70000");
    expectError(s.WritePascalStr("x", -1, nullptr), "PStream::WritePascalStr", "Invalid string length -1");
    expectError(s.WritePascalStr(nullptr, 3, nullptr), "PStream::WritePascalStr", "Invalid argument");
    EXPECT_EQ(s.size, 0);

    // With room for one byte, the two-byte prefix itself is cut. With four, the prefix fits and
    // two of the three characters follow, and written counts those characters without the prefix.
    FixedStream one(1);
    expectError(one.WritePascalStr("abc", 3, nullptr), "PStream::WritePascalStr", "1 of 2 bytes written");
    FixedStream four(4);
    int written = -1;
    expectError(four.WritePascalStr("abc", 3, &written), "PStream::WritePascalStr", "2 of 3 bytes written");
    EXPECT_EQ(written, 2);
}

// A string longer than the caller's buffer is refused before a byte is
// copied, and the stream goes back to the string's start.
TEST(PStreamBase, PascalStringReadsStayInsideTheBuffer) {
    FixedStream s(64);
    s.load({10, 0, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    char buffer[12];
    std::memset(buffer, '#', sizeof(buffer));

    uint16_t length = 4;
    int read = -1;
    expectError(s.ReadPascalStr(buffer, &length, &read), "PStream::ReadPascalStr",
                "Buffer length = 4 too short for 10 characters");
    EXPECT_EQ(read, 0);
    EXPECT_EQ(s.Tell(), 0);
    uint16_t bufferLength = 10;  // no room for the terminator
    expectError(s.ReadPascalStr1(buffer, &bufferLength, &read), "PStream::ReadPascalStr1",
                "Buffer length = 10 too short for 10 characters");
    EXPECT_EQ(s.Tell(), 0);
    // Neither refusal touched the buffer: all twelve fill bytes are still there.
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(12, '#'));
    expectError(s.ReadPascalStr(buffer, nullptr, &read), "PStream::ReadPascalStr", "Invalid argument");
    bufferLength = 4;
    expectError(s.ReadPascalStr1(nullptr, &bufferLength, &read), "PStream::ReadPascalStr1", "Invalid argument");

    // Ten characters and the terminator fit exactly into 11 bytes, so the twelfth byte must keep
    // its fill.
    bufferLength = 11;
    ASSERT_TRUE(s.ReadPascalStr1(buffer, &bufferLength, &read).isSuccess());
    EXPECT_STREQ(buffer, "0123456789");
    EXPECT_EQ(buffer[11], '#');
}

TEST(PStreamBase, TruncatedPascalStrings) {
    FixedStream s(64);
    char buffer[16];
    uint16_t length = sizeof(buffer);
    int read = -1;
    s.load({7});
    expectError(s.ReadPascalStr(buffer, &length, &read), "PStream::ReadPascalStr", "expected 2 bytes, got 1");
    s.load({});
    uint16_t bufferLength = sizeof(buffer);
    expectError(s.ReadPascalStr1(buffer, &bufferLength, &read), "PStream::ReadPascalStr1",
                "expected 2 bytes, got 0");

    // The prefix promises 6 characters and 3 follow. The prefix is complete and the buffer large
    // enough, so the read goes ahead, and the error carries the location of ReadBuffer, which met
    // the short count.
    s.load({6, 0, 'a', 'b', 'c'});
    bufferLength = sizeof(buffer);
    expectError(s.ReadPascalStr1(buffer, &bufferLength, &read), "PStream::ReadBuffer", "Expected 6 bytes, got 3");
    EXPECT_EQ(read, 3);
    EXPECT_STREQ(buffer, "abc") << "what was read is terminated";
    s.load({6, 0, 'a', 'b', 'c'});
    // The length goes in as the buffer's capacity and comes out as the number of characters read,
    // so it has to be set again before another call.
    length = sizeof(buffer);
    expectError(s.ReadPascalStr(buffer, &length, &read), "PStream::ReadBuffer", "Expected 6 bytes, got 3");
    EXPECT_EQ(length, 3);
}

TEST(PStreamBase, CharStringRoundTripAndNullString) {
    // Declared outside the inner block, so the stream's own buffer and the strings are gone by the
    // time the leak check runs.
    test_support::LiveBlocks blocks;
    {
        FixedStream s(64);
        CharString* hello = KUtils::makeCharString("hello");
        ASSERT_TRUE(s.WriteCharString(hello).isSuccess());
        ASSERT_TRUE(s.WriteCharString(nullptr).isSuccess());
        // CharString uses a four-byte length, low byte first, so the two strings take 4 + 5 + 4 =
        // 13 bytes. A null string is written as length 0.
        EXPECT_EQ(std::vector<unsigned char>(s.bytes.begin(), s.bytes.begin() + 13),
                  (std::vector<unsigned char>{5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0}));

        s.Seek(0);
        // got holds a second reference to hello. The read must give up that reference and store a
        // new string in got, leaving hello's text alone and its count back at 1.
        CharString* shared = KUtils::CharString::addRef(hello);
        CharString* got = shared;  // shared with hello: reading makes it private
        ASSERT_TRUE(s.ReadCharString(got).isSuccess());
        ASSERT_NE(got, nullptr);
        EXPECT_NE(got, hello);
        EXPECT_STREQ(got->text, "hello");
        EXPECT_EQ(hello->refCount, 1);
        ASSERT_TRUE(s.ReadCharString(got).isSuccess());
        EXPECT_EQ(got, nullptr) << "a zero length gives the null string";

        // Six bytes hold the four-byte length and two of the five characters.
        FixedStream small(6);
        expectError(small.WriteCharString(hello), "PStream::WriteBuffer", "2 of 5 bytes written");
        CharString::release(hello);
    }
    blocks.expectLeakFree();
}

TEST(PStreamBase, CharStringReadsOfBadLengths) {
    FixedStream s(64);
    test_support::LiveBlocks blocks;
    CharString* text = nullptr;
    s.load({10, 0, 0, 0, 'a', 'b', 'c'});
    expectError(s.ReadCharString(text), "PStream::ReadCharString", "expected 10 bytes, got 3");
    EXPECT_EQ(s.Tell(), 0);

    // A length far past the data is refused without allocating for it.
    s.load({0xFF, 0xFF, 0xFF, 0x7F, 'a'});
    kelto_test::AllocStats before = kelto_test::stats();
    ErrorChain bogus = s.ReadCharString(text);
    kelto_test::AllocStats after = kelto_test::stats();
    expectError(bogus, "PStream::ReadCharString", "expected 2147483647 bytes, got 1");
    EXPECT_EQ(after.totalAllocs, before.totalAllocs);
    EXPECT_EQ(after.failedAllocs, before.failedAllocs);
    EXPECT_EQ(text, nullptr);

    // Here the four-byte length itself is incomplete, so the error comes from ReadBuffer and no
    // string length is known yet.
    s.load({2, 0});
    expectError(s.ReadCharString(text), "PStream::ReadBuffer", "Expected 4 bytes, got 2");

    // A negative length releases the string.
    text = KUtils::makeCharString("old");
    // Four FF bytes are -1 as a signed 32-bit length. It is treated like 0: the old string is
    // released, the pointer becomes null and the read succeeds.
    s.load({0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_TRUE(s.ReadCharString(text).isSuccess());
    EXPECT_EQ(text, nullptr);

    s.load({3, 0, 0, 0, 'x', 'y', 'z'});
    ErrorChain noMemory;
    {
        // The scope closes right after the read, so the checks that follow run with working
        // allocation. The result is kept in a variable outside it. The data is complete, which
        // leaves the missing memory as the reason to fail, and the stream must return to the
        // length field.
        kelto_test::FaultScope fail(-1);
        noMemory = s.ReadCharString(text);
    }
    expectError(noMemory, "PStream::ReadCharString", "Out of memory for 3 characters");
    EXPECT_EQ(s.Tell(), 0);
    CharString::release(text);
    blocks.expectLeakFree();
}

}  // namespace
