/*
 * Exercises a bit array stored as 32-bit words with an optional lock for each word, first on one
 * thread for sizing, bounds and failed allocation, then with eight threads writing to shared
 * words. The tests size the array with resize before they expect a bit to stick, since resize
 * makes the words and decides whether locks exist. The last test pins down what the operations of
 * an atomic counter return and that no update is lost between threads.
 */
#include "kelto_render_max/utils/cdl_locked_bit_array.h"
#include "kelto_render_max/utils/interlocked.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using CDLUtils::CdlLockedBitArray;

// The word count is bits / 32 + 1 in whole numbers: 31 bits take 1 word, 32 take 2 and 100 take 3
// + 1 = 4. An array of 0 bits still owns one word.
TEST(LockedBitArray, SizesWordsAndLocks) {
    struct Case {
        long long bits, words;
    } cases[] = {{0, 1}, {1, 1}, {31, 1}, {32, 2}, {64, 3}, {100, 4}};
    for (const Case& c : cases) {
        CdlLockedBitArray b;
        ASSERT_TRUE(b.resize(c.bits));
        EXPECT_EQ(b.bitCount, c.bits);
        EXPECT_EQ(b.words.count, c.words);
        EXPECT_EQ(b.locks.count, c.words);
        EXPECT_EQ(b.words.capacity, c.words);
        for (long long w = 0; w < c.words; ++w) {
            EXPECT_EQ(b.words.data[w], 0);
            EXPECT_EQ(b.locks.data[w].get(), 0);
        }
        // Without locks: the same words, and any earlier locks freed.
        b.set(0);
        // Bit 0 was set just before, so the zero check below passes only if resize clears the
        // words even when their number stays the same.
        ASSERT_TRUE(b.resize(c.bits, false));
        EXPECT_EQ(b.bitCount, c.bits);
        EXPECT_EQ(b.words.count, c.words);
        EXPECT_EQ(b.locks.count, 0);
        EXPECT_EQ(b.locks.data, nullptr);
        for (long long w = 0; w < c.words; ++w) EXPECT_EQ(b.words.data[w], 0);
    }
}

TEST(LockedBitArray, SetClearTestAndBounds) {
    test_support::LiveBlocks blocks;
    {
        CdlLockedBitArray b;
        ASSERT_TRUE(b.resize(70));
        b.set(0);
        b.set(31);
        b.set(32);
        b.set(69);
        b.set(70);  // outside: ignored
        b.set(-1);
        // Bits 0 and 31 give 1 + 0x80000000. The cast is needed because the words are signed and
        // bit 31 is the sign.
        EXPECT_EQ(unsigned(b.words.data[0]), 0x80000001u);
        EXPECT_EQ(b.words.data[1], 1);
        // 69 = 2 * 32 + 5, so the bit lands in word 2 at position 5.
        EXPECT_EQ(b.words.data[2], 1 << 5);
        EXPECT_TRUE(b.test(31));
        EXPECT_FALSE(b.test(30));
        EXPECT_FALSE(b.test(70));
        EXPECT_FALSE(b.test(-3));
        b.clear(31);
        EXPECT_FALSE(b.test(31));
        EXPECT_TRUE(b.test(0));
        ASSERT_TRUE(b.resize(40));  // every word zero again
        EXPECT_FALSE(b.test(0));
        b.clear();
        EXPECT_EQ(b.bitCount, 0);
        EXPECT_EQ(b.words.data, nullptr);
        EXPECT_EQ(b.locks.data, nullptr);
        EXPECT_FALSE(b.test(0));
    }
    blocks.expectLeakFree();
}

TEST(LockedBitArray, ResizeFailureReportsFalse) {
    test_support::LiveBlocks blocks;
    // The first pass fails the first allocation of resize, the second pass the next one. Either
    // way the array must stay empty and usable, with set and test ignoring the index.
    for (int skip = 0; skip < 2; ++skip) {
        CdlLockedBitArray b;
        {
            kelto_test::FaultScope fault(1, skip);
            EXPECT_FALSE(b.resize(1000));
        }
        EXPECT_EQ(b.bitCount, 0);
        EXPECT_FALSE(b.test(5));
        b.set(5);
    }
    CdlLockedBitArray negative;
    EXPECT_FALSE(negative.resize(-1));
    blocks.expectLeakFree();
}

// Threads set and clear interleaved bits, so every word is shared by all of
// them; a lost update would leave a bit wrong. With and without locks.
TEST(LockedBitArray, ConcurrentWritersOnSharedWords) {
    constexpr int kThreads = 8;
    // 2048 bits shared by stride: bit i belongs to thread i % 8, so each word holds four bits of
    // each thread.
    constexpr long long kBits = 32 * 64;
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "locked" : "unlocked");
        CdlLockedBitArray b;
        ASSERT_TRUE(b.resize(kBits, locked));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&b, t] {
                for (int round = 0; round < 20; ++round) {
                    for (long long i = t; i < kBits; i += kThreads) b.set(i);
                    for (long long i = t; i < kBits; i += kThreads)
                        if ((i / kThreads) % 2 == 1) b.clear(i);
                    for (long long i = t; i < kBits; i += kThreads) (void)b.test(i);
                }
            });
        }
        for (std::thread& th : threads) th.join();
        // Each thread cleared its odd-numbered bits last, so bits 0 to 7 stay set, 8 to 15 are
        // clear, and so on.
        for (long long i = 0; i < kBits; ++i) ASSERT_EQ(b.test(i), (i / kThreads) % 2 == 0) << i;
        for (long long w = 0; w < b.locks.count; ++w) EXPECT_EQ(b.locks.data[w].get(), 0);
    }
}

TEST(InterlockedCounter, AtomicOperations) {
    KUtils::InterlockedCounter c;
    EXPECT_EQ(c.get(), 0);
    EXPECT_EQ(c.increment(), 1);
    EXPECT_EQ(c.add(5), 6);
    EXPECT_EQ(c.decrement(), 5);
    EXPECT_EQ(c.exchange(9), 5);
    EXPECT_EQ(c.compareExchange(1, 8), 9);  // no match: unchanged
    EXPECT_EQ(c.compareExchange(1, 9), 9);
    EXPECT_EQ(c.get(), 1);
    c.set(0);

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&c] {
            for (int i = 0; i < 10000; ++i) {
                c.increment();
                c.add(2);
                c.decrement();
            }
        });
    for (std::thread& th : threads) th.join();
    // One round adds 1 + 2 - 1 = 2, so 8 threads with 10000 rounds leave 160000.
    EXPECT_EQ(c.get(), 8 * 10000 * 2);
}
