// The append-only block sequence and the critical-section helpers.
#include "kelto_render_max/utils/critical_section.h"
#include "kelto_render_max/utils/sequence_st.h"
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace KUtils;

namespace {

// Ten entries per block; the tests below count blocks and bytes from this number.
typedef SequenceST<long long, 10, 0, DefaultAllocator<long long, IntCounter>> Seq;

// A block costs 32 bytes on top of its entries, so with 8-byte entries it takes 32 + 80 = 112
// bytes.
const int kBlockBytes = 32 + 10 * int(sizeof(long long));

std::vector<long long> values(Seq& seq) {
    std::vector<long long> out;
    seq.forEach([&](long long v) { out.push_back(v); });
    return out;
}

TEST(SequenceST, GrowsInBlocksAndNeverMovesEntries) {
    // Declared outside the inner scope, so the leak check runs after the sequence has been
    // destroyed.
    test_support::LiveBlocks blocks;
    {
        Seq seq;
        long long* addresses[25];
        for (int i = 0; i < 25; ++i) {
            long long* e = seq.tryAppend();
            ASSERT_NE(e, nullptr);
            *e = i;
            addresses[i] = e;
        }
        EXPECT_EQ(seq.count(), 25);
        // 25 entries fill two blocks and half of a third.
        EXPECT_EQ(seq.bytes(), 3 * kBlockBytes);
        EXPECT_EQ(blocks.blocksSinceStart(), 3);
        for (int i = 0; i < 25; ++i) {
            EXPECT_EQ(seq.at(i), addresses[i]);
            EXPECT_EQ(*addresses[i], i);
        }
        EXPECT_EQ(seq.at(25), nullptr);
        EXPECT_EQ(seq.at(-1), nullptr);
        // Ten entries per block, consecutive inside one.
        EXPECT_EQ(addresses[9], addresses[0] + 9);
    }
    blocks.expectLeakFree();
}

TEST(SequenceST, ALargeAppendGetsABlockOfItsOwnAndLeavesRoomForLaterOnes) {
    Seq seq;
    long long* first = seq.tryAppend(4);
    ASSERT_NE(first, nullptr);
    // Twelve entries exceed the usual ten, so the block is made to measure; six places stay free
    // in the first one.
    long long* large = seq.tryAppend(12);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(seq.bytes(), kBlockBytes + 32 + 12 * int(sizeof(long long)));
    // The large block is full, so the room left in the first block serves.
    long long* small = seq.tryAppend(3);
    EXPECT_EQ(small, first + 4);
    long long* more = seq.tryAppend(4);  // 3 left in the first block: a new block
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(seq.count(), 23);
    EXPECT_EQ(seq.bytes(), 2 * kBlockBytes + 32 + 12 * int(sizeof(long long)));
    // Counts below one are refused with null and change nothing.
    EXPECT_EQ(seq.tryAppend(0), nullptr);
    EXPECT_EQ(seq.tryAppend(-2), nullptr);
    EXPECT_EQ(seq.count(), 23);
}

TEST(SequenceST, ABlockThatCannotBeAllocatedFailsCleanly) {
    test_support::LiveBlocks blocks;
    {
        Seq seq;
        // Fills the block exactly, so the next append needs a new one and meets the fault.
        ASSERT_NE(seq.tryAppend(10), nullptr);
        kelto_test::FaultScope fault(-1);
        EXPECT_EQ(seq.tryAppend(), nullptr);
        EXPECT_EQ(seq.count(), 10);
        bool caught = false;
        try {
            // The same failure that tryAppend reports as null is thrown by append, and the count
            // must stay at 10 in both cases.
            seq.append();
        } catch (const ExceptionMsg& e) {
            caught = true;
            EXPECT_STREQ(e.getMessage(), "[SequenceDetail::Block] Could not allocate memory");
        }
        EXPECT_TRUE(caught);
        EXPECT_EQ(seq.count(), 10);
    }
    blocks.expectLeakFree();
}

TEST(SequenceST, RemoveValueFillsTheHoleWithTheLastEntry) {
    Seq seq;
    for (long long v = 0; v < 12; ++v) ASSERT_TRUE(seq.tryPush(v));
    // The last entry, 11, moves into the place of 3, so removal does not keep the order.
    EXPECT_TRUE(seq.removeValue(3));
    EXPECT_EQ(values(seq), (std::vector<long long>{0, 1, 2, 11, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_TRUE(seq.removeValue(10));
    // 11 now sits at index 3 and 9 is last, so 9 takes its place. Nine entries remain and the
    // second block is empty.
    EXPECT_TRUE(seq.removeValue(11));
    EXPECT_FALSE(seq.removeValue(42));
    EXPECT_EQ(values(seq), (std::vector<long long>{0, 1, 2, 9, 4, 5, 6, 7, 8}));
    // The emptied block is filled again before a new one is made.
    const int bytes = seq.bytes();
    // The first value fills the tenth place of the first block, the other two go into the emptied
    // one.
    for (long long v = 20; v < 23; ++v) ASSERT_TRUE(seq.tryPush(v));
    EXPECT_EQ(seq.bytes(), bytes);
    EXPECT_EQ(seq.count(), 12);
}

TEST(SequenceST, SwapAndClear) {
    test_support::LiveBlocks blocks;
    {
        Seq a;
        Seq b;
        for (long long v = 0; v < 15; ++v) ASSERT_TRUE(a.tryPush(v));
        long long* kept = a.at(7);
        a.swap(b);
        EXPECT_EQ(a.count(), 0);
        EXPECT_EQ(a.bytes(), 0);
        EXPECT_EQ(values(a), std::vector<long long>{});
        EXPECT_EQ(b.count(), 15);
        // Swapping hands over the blocks themselves, so addresses of entries stay valid in the
        // other sequence.
        EXPECT_EQ(b.at(7), kept);
        b.clear();
        EXPECT_EQ(b.count(), 0);
        EXPECT_EQ(b.bytes(), 0);
        EXPECT_EQ(blocks.blocksSinceStart(), 0);
        ASSERT_TRUE(b.tryPush(5));
        EXPECT_EQ(values(b), std::vector<long long>{5});
    }
    blocks.expectLeakFree();
}

TEST(CriticalSection, AGuardLeavesTheSectionAlsoWhenAnExceptionPasses) {
    CriticalSection lock;
    // The probe needs a thread of its own: the section is recursive, so tryEnter on the owning
    // thread would succeed. It leaves again after a success to keep the probe without effect.
    auto otherThreadCanEnter = [&lock] {
        std::atomic<bool> entered{false};
        std::thread t([&] {
            if (lock.tryEnter()) {
                entered = true;
                lock.leave();
            }
        });
        t.join();
        return entered.load();
    };
    try {
        lock.enter();
        // The guard takes over a section that is already entered. If it entered once more, its
        // single leave would not free the section for the other thread.
        CriticalSectionGuard guard(lock);
        EXPECT_FALSE(otherThreadCanEnter());
        throw std::runtime_error("passing");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(otherThreadCanEnter());

    // A released guard leaves the section to its user.
    lock.enter();
    {
        CriticalSectionGuard guard(lock.get());
        guard.release();
    }
    // Still held, because release took the duty to leave away from the guard.
    EXPECT_FALSE(otherThreadCanEnter());
    lock.leave();
    EXPECT_TRUE(otherThreadCanEnter());

    // The section is recursive, as the library relies on.
    lock.enter();
    EXPECT_TRUE(lock.tryEnter());
    // Two entries need two leaves before another thread can get in.
    lock.leave();
    lock.leave();
    // Both helpers have to accept null.
    deleteCriticalSection(nullptr);
    initSpinCriticalSection(nullptr);
}

}  // namespace
