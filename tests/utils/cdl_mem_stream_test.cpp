/*
 * Exercises CdlMemStream, a growable in-memory stream that keeps its bytes in a list of 65536-byte
 * chunks behind one read and write position. The tests open a stream, write, seek and read back,
 * checking size, position and chunk list along the way, and compare failures by the location and
 * message in the returned ErrorChain. Larger cases cross chunk edges, follow a plain vector as a
 * model, and make allocations fail to see that a partial write leaves a usable stream.
 */
#include "kelto_render_max/utils/cdl_mem_stream.h"

#include "kelto_render_max/utils/char_string.h"
#include "tests/support/alloc_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using CDLUtils::CdlMemStream;
using KUtils::ErrorChain;

namespace {

// The ASSERT leaves only this helper, not the calling test; it keeps a success from being
// inspected as if it carried a location and message.
void expectError(const ErrorChain& e, const char* location, const char* message) {
    ASSERT_TRUE(e.isError()) << location << ": " << message;
    EXPECT_STREQ(e.location(), location);
    EXPECT_STREQ(e.message(), message);
    EXPECT_EQ(e.code(), -1);
}

// The (i >> 16) * 13 term tells chunks apart. Since 65536 * 7 is a multiple of 256, bytes 0 and
// 65536 would otherwise be equal and a mixed-up chunk would go unnoticed; with seed 0 they are 0
// and 13.
std::vector<unsigned char> pattern(int n, int seed = 0) {
    std::vector<unsigned char> bytes(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) bytes[size_t(i)] = (unsigned char)((i * 7 + seed + (i >> 16) * 13) & 0xFF);
    return bytes;
}

TEST(CdlMemStream, OpenAndCloseStates) {
    CdlMemStream s;
    EXPECT_FALSE(s.IsOpen());
    expectError(s.Close(), "CDLUtils::CdlMemStream::Close", "Stream not opened");
    char byte = 'x';
    // Starts at -1 so that the 0 below proves the failed Write set the count itself.
    int count = -1;
    expectError(s.Write(&byte, 1, &count), "CDLUtils::CdlMemStream::Write", "Stream not opened");
    EXPECT_EQ(count, 0);
    expectError(s.Read(&byte, 1, &count), "CDLUtils::CdlMemStream::Read", "Stream not opened");
    // Seeking must not bring a closed stream to life.
    expectError(s.Seek(0), "CDLUtils::CdlMemStream::Seek", "Stream not opened");
    EXPECT_FALSE(s.IsOpen());

    ASSERT_TRUE(s.Open().isSuccess());
    EXPECT_TRUE(s.IsOpen());
    EXPECT_TRUE(s.IsEOF());
    ASSERT_TRUE(s.Write("abc", 3, &count).isSuccess());
    // A second Open is refused without dropping the data: the three bytes and the position are
    // still there below.
    expectError(s.Open(), "CDLUtils::CdlMemStream::Open", "Stream already opened");
    EXPECT_EQ(s.GetSize(), 3);
    EXPECT_EQ(s.Tell(), 3);
    EXPECT_TRUE(s.Flush().isSuccess());
    expectError(s.Truncate(), "PStream::Truncate", "Not implemented");

    // Reset drops the chunks but leaves the stream open, which is why the Close after it succeeds.
    ASSERT_TRUE(s.Reset().isSuccess());
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_EQ(s.Tell(), 0);
    EXPECT_EQ(s.chunks.count, 0);
    ASSERT_TRUE(s.Close().isSuccess());
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(s.Tell(), -1);
    ASSERT_TRUE(s.Reset().isSuccess()) << "a closed stream resets too";
    EXPECT_TRUE(s.IsOpen());
}

TEST(CdlMemStream, SeventyThousandBytesSpanTwoChunks) {
    // Declared outside the inner block so that the stream's destructor has run before the blocks
    // are counted; the stream is not closed by hand.
    test_support::LiveBlocks blocks;
    {
        CdlMemStream s;
        s.Open();
        std::vector<unsigned char> data = pattern(70000);
        int written = 0;
        ASSERT_TRUE(s.Write(data.data(), 70000, &written).isSuccess());
        EXPECT_EQ(written, 70000);
        EXPECT_EQ(s.GetSize(), 70000);
        // 70000 bytes are one full chunk plus 4464 bytes. The second chunk's start is its offset
        // in the stream, and its size is the full 65536, not the part in use.
        ASSERT_EQ(s.chunks.count, 2);
        EXPECT_EQ(s.chunks.data[1]->start, 65536);
        EXPECT_EQ(s.chunks.data[1]->size, 65536);

        // A position exactly on the edge belongs to the chunk that begins there, not to the end of
        // the one before.
        ASSERT_TRUE(s.Seek(65536).isSuccess());
        EXPECT_EQ(s.chunkIndex, 1);
        unsigned char ten[10];
        int read = 0;
        ASSERT_TRUE(s.Read(ten, 10, &read).isSuccess());
        EXPECT_EQ(read, 10);
        EXPECT_EQ(0, std::memcmp(ten, data.data() + 65536, 10));

        ASSERT_TRUE(s.Seek(0).isSuccess());
        std::vector<unsigned char> back(70000);
        ASSERT_TRUE(s.ReadBuffer(back.data(), 70000).isSuccess());
        EXPECT_EQ(back, data);
        EXPECT_TRUE(s.IsEOF());
    }
    blocks.expectLeakFree();
}

TEST(CdlMemStream, ReadsStopAtTheEndAndSeeksStayInRange) {
    CdlMemStream s;
    s.Open();
    std::vector<unsigned char> data = pattern(100);
    s.Write(data.data(), 100, nullptr);

    ASSERT_TRUE(s.Seek(60).isSuccess());
    unsigned char out[100];
    int read = 0;
    // Asking for more than is left is not an error: from position 60 of 100 the read succeeds with
    // 40 bytes, and at the end it succeeds with 0.
    ASSERT_TRUE(s.Read(out, 100, &read).isSuccess());
    EXPECT_EQ(read, 40);
    EXPECT_EQ(0, std::memcmp(out, data.data() + 60, 40));
    EXPECT_TRUE(s.IsEOF());
    ASSERT_TRUE(s.Read(out, 10, &read).isSuccess());
    EXPECT_EQ(read, 0);

    // The size itself is a valid position, the end of the stream; 101 is the first one refused.
    ASSERT_TRUE(s.Seek(100).isSuccess());
    EXPECT_TRUE(s.IsEOF());
    ASSERT_TRUE(s.Seek(10).isSuccess());
    expectError(s.Seek(101), "CDLUtils::CdlMemStream::Seek", "Seek error: position=101, size=100");
    expectError(s.Seek(-1), "CDLUtils::CdlMemStream::Seek", "Seek error: position=-1, size=100");
    EXPECT_EQ(s.Tell(), 10) << "a failed seek changes nothing";
    // Skip reports its range errors through Seek, with the absolute target: 10 + 91 = 101.
    expectError(s.Skip(91), "CDLUtils::CdlMemStream::Seek", "Seek error: position=101, size=100");
    // 10 + 2147483647 does not fit in a 32-bit int, so the message also shows that the sum is
    // formed without wrapping to a negative position.
    expectError(s.Skip(0x7FFFFFFF), "CDLUtils::CdlMemStream::Seek", "Seek error: position=2147483657, size=100");
    ASSERT_TRUE(s.Skip(5).isSuccess());
    EXPECT_EQ(s.Tell(), 15);
    ASSERT_TRUE(s.SeekToEnd().isSuccess());
    EXPECT_EQ(s.Tell(), 100);

    expectError(s.Read(out, -1, &read), "CDLUtils::CdlMemStream::Read", "Invalid arguments: length=-1, buffer set");
    expectError(s.Write(nullptr, 4, nullptr), "CDLUtils::CdlMemStream::Write",
                "Invalid arguments: length=4, buffer null");
    EXPECT_EQ(s.GetSize(), 100);
}

// Random writes, seeks and reads against a plain byte vector.
TEST(CdlMemStream, MatchesAByteModelAcrossChunkBoundaries) {
    // The fixed seed gives the same steps on every run, so a failing step number can be
    // reproduced.
    std::mt19937 random(12345);
    CdlMemStream s;
    s.Open();
    std::vector<unsigned char> model;
    int pos = 0;
    for (int step = 0; step < 400; ++step) {
        int op = int(random() % 3);
        if (op == 0) {
            int n = int(random() % 40000);
            std::vector<unsigned char> data = pattern(n, step);
            int written = -1;
            ASSERT_TRUE(s.Write(data.data(), n, &written).isSuccess());
            ASSERT_EQ(written, n);
            // A write inside the data overwrites and grows only past the old end: with size 100
            // and pos 60, 30 bytes leave the size at 100 and 50 bytes make it 110.
            if (size_t(pos + n) > model.size()) model.resize(size_t(pos + n));
            std::memcpy(model.data() + pos, data.data(), size_t(n));
            pos += n;
        } else if (op == 1) {
            // Often exactly on a chunk edge.
            int target = random() % 2 ? int(random() % (model.size() + 1))
                                      : std::min(int(model.size()), int(random() % 5) * 65536);
            // Both choices of target lie between 0 and the size inclusive, so this Seek has to
            // succeed.
            ASSERT_TRUE(s.Seek(target).isSuccess());
            pos = target;
        } else {
            int n = int(random() % 70000);
            // The extra byte keeps the vector from being empty when n is 0, so Read still gets a
            // real buffer.
            std::vector<unsigned char> out(size_t(n) + 1);
            int read = -1;
            ASSERT_TRUE(s.Read(out.data(), n, &read).isSuccess());
            int expected = std::min(n, int(model.size()) - pos);
            ASSERT_EQ(read, expected) << "step " << step;
            ASSERT_EQ(0, std::memcmp(out.data(), model.data() + pos, size_t(expected))) << "step " << step;
            pos += expected;
        }
        ASSERT_EQ(s.Tell(), pos);
        ASSERT_EQ(s.GetSize(), int(model.size()));
    }
    ASSERT_TRUE(s.Seek(0).isSuccess());
    std::vector<unsigned char> all(model.size());
    ASSERT_TRUE(s.ReadBuffer(all.data(), int(all.size())).isSuccess());
    EXPECT_EQ(all, model);
}

// Every allocation of a long write fails in turn: the write reports the bytes
// that made it, those bytes read back, and the stream goes on afterwards.
TEST(CdlMemStream, AllocationFailureInWriteIsAnErrorWithTheBytesWritten) {
    // Eleven chunks: the chunk list grows twice on the way.
    const int kBytes = 10 * 65536 + 100;
    std::vector<unsigned char> data = pattern(kBytes);
    std::vector<unsigned char> back(static_cast<size_t>(kBytes));
    bool sawSuccess = false;
    // Each pass lets one more allocation through before the failure. The loop ends when the write
    // succeeds, meaning the fault lay beyond its last allocation; 40 only bounds the search.
    for (int skip = 0; skip < 40 && !sawSuccess; ++skip) {
        test_support::LiveBlocks blocks;
        {
            CdlMemStream s;
            s.Open();
            int written = -1;
            ErrorChain result;
            {
                // The inner block ends the fault before the checks, so the follow-up write can
                // allocate again.
                kelto_test::FaultScope fault(1, skip);
                result = s.Write(data.data(), kBytes, &written);
            }
            if (result.isSuccess()) {
                sawSuccess = true;
                EXPECT_EQ(written, kBytes);
                continue;
            }
            EXPECT_STREQ(result.location(), "CDLUtils::CdlMemStream::Write") << "skip " << skip;
            char message[96];
            std::snprintf(message, sizeof(message), "Out of memory: %d of %d bytes written", written, kBytes);
            EXPECT_STREQ(result.message(), message) << "skip " << skip;
            // Only whole chunks are filled before a failure: if the third cannot be added, written
            // is 131072 and two chunks are listed.
            EXPECT_EQ(written % 65536, 0) << "skip " << skip;
            EXPECT_EQ(s.GetSize(), written) << "skip " << skip;
            EXPECT_EQ(s.Tell(), written) << "skip " << skip;
            EXPECT_EQ(s.chunks.count, written / 65536) << "a chunk that failed is not listed, skip " << skip;

            // Resumes at the first byte not stored, with no seek, because the position already
            // stands at written.
            ASSERT_TRUE(s.Write(data.data() + written, kBytes - written, nullptr).isSuccess()) << "skip " << skip;
            ASSERT_TRUE(s.Seek(0).isSuccess());
            ASSERT_TRUE(s.ReadBuffer(back.data(), kBytes).isSuccess()) << "skip " << skip;
            EXPECT_TRUE(back == data) << "skip " << skip;
        }
        blocks.expectLeakFree();
    }
    EXPECT_TRUE(sawSuccess);
}

TEST(CdlMemStream, CountedStrings) {
    CdlMemStream s;
    s.Open();
    ASSERT_TRUE(s.WriteCStr("abc").isSuccess());
    ASSERT_TRUE(s.WriteCStr(nullptr).isSuccess());
    ASSERT_TRUE(s.WritePascalStr("pascal", 6, nullptr).isSuccess());
    KUtils::CharString* text = KUtils::makeCharString("chars");
    ASSERT_TRUE(s.WriteCharString(text).isSuccess());
    KUtils::CharString::release(text);
    // WriteCStr and WriteCharString put a 4-byte length before the text, WritePascalStr a 2-byte
    // one: 4+3, 4+0 for the null string, 2+6 and 4+5.
    ASSERT_EQ(s.GetSize(), 7 + 4 + 8 + 9);

    s.Seek(0);
    // Covers the first two strings: the length is stored low byte first, no terminator follows the
    // text, and null becomes a zero length.
    unsigned char head[11];
    ASSERT_TRUE(s.ReadBuffer(head, 11).isSuccess());
    EXPECT_EQ(std::vector<unsigned char>(head, head + 11),
              (std::vector<unsigned char>{3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0}));
    char buffer[16];
    // Passes the buffer's capacity in. The stream holds no terminator, so the string compare below
    // also relies on the read adding one.
    uint16_t length = sizeof(buffer);
    ASSERT_TRUE(s.ReadPascalStr1(buffer, &length, nullptr).isSuccess());
    EXPECT_STREQ(buffer, "pascal");
    ASSERT_TRUE(s.ReadCharString(text).isSuccess());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text->text, "chars");
    KUtils::CharString::release(text);

    // The 16-bit length is checked against the caller's buffer here too.
    s.Reset();
    s.WritePascalStr("0123456789", 10, nullptr);
    s.Seek(0);
    length = 3;
    ErrorChain e = s.ReadPascalStr(buffer, &length, nullptr);
    EXPECT_STREQ(e.message(), "Buffer length = 3 too short for 10 characters");
    // The length in front of the text has been read by then, so the failed call must move back to
    // the start of the string, where a larger buffer could be tried.
    EXPECT_EQ(s.Tell(), 0);
}

}  // namespace
