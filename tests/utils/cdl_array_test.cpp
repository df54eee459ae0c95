/*
 * Checks how the growable array CdlArray and the smaller StepTable size their storage, and what
 * state they are left in when a request cannot be met. The tests read count, capacity and the data
 * pointer directly, so they fix the growth rule itself and not just the stored values. Most of
 * them wrap the containers in an inner scope, so that destructors have run before a LiveBlocks
 * counter or Owner::live is compared. Allocation failures are injected with FaultScope, which is
 * kept as narrow as the call under test. Sorting and sorted search go through the virtual
 * compare() that small subclasses supply.
 */
#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/step_table.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/temp_dir.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <new>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using CDLUtils::CdlArray;
using kelto_test::FaultScope;

using test_support::LogCapture;

namespace {

// Ascending order of ints.
template<class IndexT = int>
class IntArray : public CdlArray<int, IndexT> {
public:
    // True means that a belongs behind b. With "greater than" here sort() gives ascending order,
    // and findSorted() is asked about arrays ordered the same way.
    bool compare(const int* a, const int* b) const override { return *a > *b; }
};

std::vector<int> contents(const CdlArray<int>& a) { return std::vector<int>(a.data, a.data + a.count); }

// Values are copied after an ordinary, non-exact setSize(), so the block has slack: three values
// give a capacity of 11, two give 10. Later checks count on these numbers. A failed ASSERT here
// leaves only this helper; the calling test runs on.
void fillInts(CdlArray<int>& a, std::vector<int> values) {
    ASSERT_TRUE(a.setSize(int(values.size())));
    std::copy(values.begin(), values.end(), a.data);
}

// A template, since the tests pass arrays with different element and index types, signed and
// unsigned.
template<class A>
void expectEmptyWithoutBlock(const A& a) {
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity, 0);
    EXPECT_EQ(a.data, nullptr);
}

// An element that owns a heap block and counts its live instances.
struct Owner {
    // Shared by all tests in the program, so a test that compares it sets it to 0 before creating
    // any Owner.
    static int live;
    int* value;
    // The block is null when the allocator fails (no exception inside the array).
    Owner() : value(new (std::nothrow) int(7)) { ++live; }
    // The instance is counted even if its block could not be allocated or the source has none,
    // because the destructor counts down in each case.
    Owner(const Owner& o) : value(o.value ? new (std::nothrow) int(*o.value) : nullptr) { ++live; }
    // Copies the number into the block already held. Nothing is allocated or freed and no pointer
    // is shared, so each Owner still deletes its own block once. If either side has no block, the
    // target stays as it was.
    Owner& operator=(const Owner& o) {
        if (value && o.value) *value = *o.value;
        return *this;
    }
    ~Owner() {
        delete value;
        --live;
    }
};
int Owner::live = 0;

}  // namespace

// Growth sizes of a fresh array: slack of max(8, n / 4) unless exact.
TEST(CdlArrayGrowth, CapacityByRule) {
    // 31 and 32 sit on both sides of the switch: 31 / 4 is 7, so the minimum of 8 applies and
    // gives 39, while 32 / 4 is already 8 and gives 40. At 100 the quarter wins: 100 + 25 = 125.
    struct Case {
        int size;
        bool exact;
        int capacity;
    } cases[] = {{1, false, 9}, {8, false, 16}, {31, false, 39}, {32, false, 40}, {100, false, 125},
                 {100, true, 100}, {1, true, 1}, {1000, false, 1250}};
    for (const Case& c : cases) {
        CdlArray<int> a;
        EXPECT_TRUE(a.setSize(c.size, nullptr, c.exact));
        EXPECT_EQ(a.count, c.size);
        EXPECT_EQ(a.capacity, c.capacity) << "size " << c.size << " exact " << c.exact;
        EXPECT_NE(a.data, nullptr);
    }
    // The same rule has to hold for index types other than int, here a 64-bit signed and an
    // unsigned one.
    CdlArray<float, long long> big;
    EXPECT_TRUE(big.setSize(100));
    EXPECT_EQ(big.capacity, 125);
    CdlArray<float, unsigned long long, 1, 1> uns;
    EXPECT_TRUE(uns.setSize(100));
    EXPECT_EQ(uns.capacity, 125u);
}

TEST(CdlArrayGrowth, AppendsKeepElementsAndGrowWithinCapacityInPlace) {
    test_support::LiveBlocks blocks;
    {
        CdlArray<int> a;
        for (int i = 0; i < 1000; ++i) {
            // State from before the append, to tell afterwards whether the block was replaced.
            int* before = a.data;
            int capacity = a.capacity;
            int64_t allocs = kelto_test::stats().totalAllocs;
            ASSERT_TRUE(a.setSize(a.count + 1, &i));
            // capacity is the old value and a.count the new one, so this is true when the new
            // element still fitted. The first append reserves 9, so the next eight must neither
            // move the block nor allocate.
            if (capacity >= a.count) {
                EXPECT_EQ(a.data, before);
                EXPECT_EQ(kelto_test::stats().totalAllocs, allocs);
            }
        }
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(a.data[i], i);
        // Many growths have happened by now; a single remaining block shows that each replaced one
        // was given back.
        EXPECT_EQ(blocks.blocksSinceStart(), 1);
    }
    blocks.expectLeakFree();
}

TEST(CdlArrayGrowth, ShrinkKeepsBlockUntilFreed) {
    test_support::LiveBlocks blocks;
    CdlArray<int> a;
    fillInts(a, {1, 2, 3});
    int* block = a.data;
    EXPECT_TRUE(a.setSize(0));
    EXPECT_EQ(a.count, 0);
    // 3 elements + 8 slack from fillInts(). Setting the size to 0 gives none of it back; only
    // freeData() does.
    EXPECT_EQ(a.capacity, 11);
    EXPECT_EQ(a.data, block);
    EXPECT_EQ(blocks.blocksSinceStart(), 1);
    a.freeData();
    expectEmptyWithoutBlock(a);
    blocks.expectLeakFree();
}

TEST(CdlArrayGrowth, NegativeSizeIsRefusedAndLogged) {
    LogCapture log;
    CdlArray<int> a;
    fillInts(a, {4, 5});
    int* block = a.data;
    // A refused size differs from a failed allocation: the elements and the block stay, whereas a
    // failed growth empties the array.
    EXPECT_FALSE(a.setSize(-1));
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(a.capacity, 10);
    EXPECT_EQ(a.data, block);
    EXPECT_EQ(a.data[1], 5);
    EXPECT_NE(log.text().find("[ERROR] CdlArray setSize() with a negative newsz!\n"), std::string::npos);
}

TEST(CdlArrayGrowth, FillFromInsideTheArraySurvivesReallocation) {
    CdlArray<int> a;
    // An exact size leaves no slack, so going to 12 below must replace the block that the fill
    // pointer points into.
    a.setSize(9, nullptr, true);
    for (int i = 0; i < 9; ++i) a.data[i] = i * 3;
    ASSERT_EQ(a.capacity, 9);
    EXPECT_TRUE(a.setSize(12, &a.data[4]));
    // The expected 12 is the value of element 4 (4 * 3), not the new count. It would be lost if
    // the fill value were read from the old block after its release.
    for (int i = 9; i < 12; ++i) EXPECT_EQ(a.data[i], 12);
}

// Every allocation of a growth sequence fails once in turn: a failed growth
// reports false and leaves the array empty without a block; nothing leaks.
template<class A, class Grow>
void sweepFailures(const char* what, Grow grow, int appends) {
    // Each round lets skip allocations succeed and fails the next one. If the sequence makes no
    // more than skip allocations, the round simply runs undisturbed.
    for (int skip = 0; skip < 40; ++skip) {
        test_support::LiveBlocks blocks;
        bool wrongState = false;
        {
            // The array lives in a scope of its own, so its destructor has returned everything
            // before the blocks are counted. The fault scope inside it ends earlier still.
            A a;
            {
                FaultScope fault(1, skip);
                // The loop goes on after a failure, so the sequence also shows that an emptied
                // array can grow again.
                for (int i = 0; i < appends; ++i)
                    if (!grow(a, i) && (a.count != 0 || a.capacity != 0 || a.data != nullptr)) wrongState = true;
            }
        }
        int64_t leaked = blocks.blocksSinceStart();
        if (wrongState || leaked != 0) {
            ADD_FAILURE() << what << ", failing allocation " << skip << ": "
                          << (wrongState ? "a failed growth left elements or a block; " : "") << leaked
                          << " blocks leaked";
            // One report is enough; later rounds would mostly repeat the same defect.
            return;
        }
    }
}

TEST(CdlArrayFailure, EveryGrowthFailsCleanly) {
    sweepFailures<CdlArray<int>>("append", [](CdlArray<int>& a, int i) { return a.setSize(a.count + 1, &i); },
                                 300);
    sweepFailures<CdlArray<float, long long, 1, 1>>(
        "zeroed append",
        [](CdlArray<float, long long, 1, 1>& a, int i) {
            float v = float(i);
            return a.setSize(a.count + 1, &v);
        },
        300);
    // Steps of 5 to 11 elements, with odd i asking for an exact size and even i for slack, so both
    // ways of sizing meet a failure.
    sweepFailures<CdlArray<int, int, 0, 1>>(
        "setSize steps", [](CdlArray<int>& a, int i) { return a.setSize(a.count + 5 + i % 7, nullptr, (i & 1) != 0); }, 100);
    // Nested arrays: the inner arrays own blocks that a failed outer growth
    // must give back.
    using Nested = CdlArray<CdlArray<int>>;
    sweepFailures<Nested>(
        "nested arrays",
        [](Nested& a, int i) {
            if (!a.setSize(a.count + 1)) return false;
            CdlArray<int>& inner = a.data[a.count - 1];
            // The result is ignored on purpose of the check: a failed inner array is just empty,
            // and the outer growth did succeed, so the step returns true.
            inner.setSize(3, &i);
            return true;
        },
        60);
    Owner::live = 0;
    sweepFailures<CdlArray<Owner>>("owners", [](CdlArray<Owner>& a, int) { return a.setSize(a.count + 1); }, 60);
    EXPECT_EQ(Owner::live, 0);
    bool badCopy = false;
    sweepFailures<CdlArray<int>>(
        "copies",
        [&badCopy](CdlArray<int>& a, int i) {
            if (!a.setSize(a.count + 1, &i)) return false;
            // The failing allocation may hit the append or this copy. The copy constructor returns
            // no status, so its outcome is read from the copy's fields.
            CdlArray<int> copy(a);
            // A copy is either whole or empty without a block.
            bool whole = copy.count == a.count && copy.data[copy.count - 1] == i;
            // An append has just succeeded, so a.count is at least 1 and the element read for
            // whole exists whenever the counts match.
            if (!whole && (copy.count != 0 || copy.data != nullptr || copy.capacity != 0)) badCopy = true;
            return true;
        },
        30);
    EXPECT_FALSE(badCopy);
}

TEST(CdlArrayFailure, DirectReserveFailureEmptiesTheArray) {
    test_support::LiveBlocks blocks;
    {
        CdlArray<int> a;
        fillInts(a, {1, 2, 3, 4, 5});
        // reserve() takes the size by reference and writes it back, so it needs a variable. On
        // failure it comes back as 0.
        int n = 100;
        {
            FaultScope fault(1);
            EXPECT_FALSE(a.reserve(n, true));
        }
        EXPECT_EQ(n, 0);
        expectEmptyWithoutBlock(a);
        // The failure is not sticky: once the fault scope has ended the same object can be filled
        // again.
        EXPECT_TRUE(a.setSize(2));
        EXPECT_EQ(a.count, 2);
    }
    blocks.expectLeakFree();
}

// Sizes whose slack or byte size cannot be represented fail like a shortage.
TEST(CdlArrayFailure, ImpossibleSizesFailWithoutOverflow) {
    test_support::LiveBlocks blocks;
    {
        CdlArray<int> a;
        fillInts(a, {1, 2});
        EXPECT_FALSE(a.setSize(INT_MAX));  // INT_MAX + INT_MAX / 4 overflows int
        expectEmptyWithoutBlock(a);
        int n = INT_MAX - 3;
        EXPECT_FALSE(a.reserve(n, false));
        EXPECT_EQ(n, 0);

        CdlArray<double, unsigned long long> u;
        // 2^61 + 1 elements of 8 bytes are 2^64 + 8 bytes. An unchecked product would request 8
        // bytes, get them, and report success for a huge count.
        EXPECT_FALSE(u.setSize((1ull << 61) + 1, nullptr, true));  // x 8 bytes wraps to 8
        expectEmptyWithoutBlock(u);
        EXPECT_FALSE(u.setSize(~0ull - 2));  // the slack overflows
        expectEmptyWithoutBlock(u);

        struct Pair {
            double a, b;
        };
        CdlArray<Pair, long long, 1, 1> z;
        EXPECT_FALSE(z.setSize((1ll << 60) + 1, nullptr, true));  // x 16 bytes wraps to 16
        expectEmptyWithoutBlock(z);
        // A negative size given straight to reserve() is refused as well and also reset to 0.
        long long m = -5;
        EXPECT_FALSE(z.reserve(m, true));
        EXPECT_EQ(m, 0);
    }
    blocks.expectLeakFree();
}

TEST(CdlArrayZeroed, FreshStorageIsZeroAndRegrowthShowsOldValues) {
    CdlArray<int, int, 1, 1> a;
    ASSERT_TRUE(a.setSize(5));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(a.data[i], 0);
        a.data[i] = 100 + i;
    }
    // The block stays, and growing back within it does not clear it again, so element 2 still
    // reads 102.
    a.setSize(0);
    ASSERT_TRUE(a.setSize(3));
    EXPECT_EQ(a.data[2], 102);
    // One more than the capacity forces a new block. The count is 3 at this moment, so only three
    // elements carry over; positions 3 and 4 must read 0 although 103 and 104 once stood there.
    ASSERT_TRUE(a.setSize(a.capacity + 1));
    EXPECT_EQ(a.data[2], 102);
    for (int i = 3; i < a.count; ++i) EXPECT_EQ(a.data[i], 0) << i;
}

// A stale ENOMEM in errno says nothing about a block that came back.
TEST(CdlArrayZeroed, StaleErrnoDoesNotDropAGoodBlock) {
    CdlArray<float, long long, 1, 1> a;
    // Success must be judged by the returned pointer, since a successful call need not reset
    // errno.
    errno = ENOMEM;
    EXPECT_TRUE(a.setSize(10));
    EXPECT_NE(a.data, nullptr);
    {
        FaultScope fault(1);  // leaves errno ENOMEM behind
        CdlArray<float, long long, 1, 1> failed;
        EXPECT_FALSE(failed.setSize(4));
    }
    EXPECT_TRUE(a.setSize(1000));
    EXPECT_EQ(a.count, 1000);
    EXPECT_EQ(a.data[999], 0.0f);
}

TEST(CdlArrayRemove, CasesOnFiveElements) {
    struct Case {
        int start, n;
        bool keepOrder, viaSetSize;
        std::vector<int> expected;  // sorted when the order is not kept
    } cases[] = {
        {2, 1, false, true, {0, 1, 4, 3}},
        {2, 1, true, false, {0, 1, 3, 4}},
        {2, 2, false, false, {0, 1, 4}},
        {2, 2, true, true, {0, 1, 4}},
        {1, 3, false, false, {0, 4}},
        {0, 2, false, false, {2, 3, 4}},
        {3, 2, false, false, {0, 1, 2}},
        {0, 5, false, true, {}},
        {4, 1, true, false, {0, 1, 2, 3}},
        {1, 0, false, false, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        CdlArray<int> a;
        fillInts(a, {0, 1, 2, 3, 4});
        int capacity = a.capacity;
        a.remove(c.start, c.n, c.keepOrder, c.viaSetSize);
        std::vector<int> got = contents(a);
        // A single removal has a fixed result, the last element moving into the gap: removing
        // index 2 gives 0, 1, 4, 3. For more than one the order is left open, so the result is
        // sorted first.
        if (!c.keepOrder && c.n > 1) std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected) << "remove(" << c.start << ", " << c.n << ", " << c.keepOrder << ")";
        EXPECT_EQ(a.capacity, capacity);
    }
}

TEST(CdlArrayRemove, RangeOutsideTheElementsIsRefused) {
    LogCapture log;
    // 3 + 3 runs past the five elements, 5 is already behind the last one, and the others have a
    // negative start, a negative count or a count above five.
    struct Case {
        int start, n;
    } cases[] = {{3, 3}, {5, 1}, {-1, 1}, {0, -2}, {0, 6}};
    for (const Case& c : cases) {
        CdlArray<int> a;
        fillInts(a, {0, 1, 2, 3, 4});
        a.remove(c.start, c.n, false);
        EXPECT_EQ(contents(a), (std::vector<int>{0, 1, 2, 3, 4}));
    }
    // Looked up once after the loop, so it asks for at least one logged refusal, not one for each
    // case.
    EXPECT_NE(log.text().find("[ERROR] CdlArray remove()"), std::string::npos);
}

TEST(CdlArrayRemove, ObjectElementsAreDestroyedOnce) {
    Owner::live = 0;
    test_support::LiveBlocks blocks;
    {
        CdlArray<Owner> a;
        ASSERT_TRUE(a.setSize(6));
        for (int i = 0; i < 6; ++i) *a.data[i].value = i;
        a.remove(1, 2, false, true);
        // Six less the two removed. An element destroyed twice or not at all would shift this
        // number, and its block would upset the leak check.
        EXPECT_EQ(Owner::live, 4);
        std::vector<int> got;
        for (int i = 0; i < a.count; ++i) got.push_back(*a.data[i].value);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<int>{0, 3, 4, 5}));
        a.remove(0, 1, true);
        EXPECT_EQ(Owner::live, 3);
    }
    EXPECT_EQ(Owner::live, 0);
    blocks.expectLeakFree();
}

namespace {

// tag holds the starting position and takes no part in compare(), so it shows how equal keys were
// moved.
struct Keyed {
    int key;
    int tag;
};

class KeyedArray : public CdlArray<Keyed> {
public:
    bool compare(const Keyed* a, const Keyed* b) const override { return a->key > b->key; }
};

}  // namespace

TEST(CdlArraySort, SortsEverySizeAndRange) {
    // A fixed seed gives the same numbers on every run. Values below 20 guarantee duplicates once
    // n exceeds 20, and the sizes up to 70 cover both sorting methods.
    std::mt19937 rng(7);
    for (int n = 0; n <= 70; ++n) {
        IntArray<> a;
        std::vector<int> values(n);
        for (int& v : values) v = int(rng() % 20);
        fillInts(a, values);
        EXPECT_TRUE(a.sort());
        std::sort(values.begin(), values.end());
        EXPECT_EQ(contents(a), values) << "n " << n;
    }
    IntArray<> part;
    fillInts(part, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, -1});
    // The arguments are start and count: indices 2 to 8 are sorted, and the 9, 8 before and 0, -1
    // behind stay put.
    EXPECT_TRUE(part.sort(2, 7));
    EXPECT_EQ(contents(part), (std::vector<int>{9, 8, 1, 2, 3, 4, 5, 6, 7, 0, -1}));
    EXPECT_TRUE(part.sort(8));  // n = 0: to the end
    EXPECT_EQ(contents(part), (std::vector<int>{9, 8, 1, 2, 3, 4, 5, 6, -1, 0, 7}));
    // Room for all eleven elements, handed in by the caller as the merge's working space.
    int scratch[11];
    EXPECT_TRUE(part.sort(0, 0, scratch));
    EXPECT_EQ(contents(part), (std::vector<int>{-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // 5 + 7 is 12, one more than the eleven elements; a start of 12 lies beyond them too.
    EXPECT_FALSE(part.sort(5, 7));
    EXPECT_FALSE(part.sort(12));
}

// Six elements take the exchange pass (which may reorder equal keys); seven
// take the merge, which keeps equal keys of the two halves in order.
TEST(CdlArraySort, MergeKeepsEqualElementsInOrder) {
    KeyedArray six;
    Keyed sixValues[] = {{2, 0}, {2, 1}, {1, 2}, {0, 3}, {3, 4}, {1, 5}};
    six.setSize(6);
    std::copy(std::begin(sixValues), std::end(sixValues), six.data);
    EXPECT_TRUE(six.sort());
    std::vector<int> keys, tags;
    for (int i = 0; i < 6; ++i) keys.push_back(six.data[i].key);
    EXPECT_EQ(keys, (std::vector<int>{0, 1, 1, 2, 2, 3}));
    // The exchange pass swaps the first 2 behind the second.
    EXPECT_EQ(six.data[3].tag, 1);
    EXPECT_EQ(six.data[4].tag, 0);

    KeyedArray seven;
    Keyed values[] = {{2, 0}, {1, 1}, {3, 2}, {2, 3}, {1, 4}, {3, 5}, {0, 6}};
    seven.setSize(7);
    std::copy(std::begin(values), std::end(values), seven.data);
    EXPECT_TRUE(seven.sort());
    keys.clear();
    for (int i = 0; i < 7; ++i) {
        keys.push_back(seven.data[i].key);
        tags.push_back(seven.data[i].tag);
    }
    EXPECT_EQ(keys, (std::vector<int>{0, 1, 1, 2, 2, 3, 3}));
    // Tags 1, 4 for key 1, then 0, 3 for key 2 and 2, 5 for key 3: within each key the starting
    // order is kept.
    EXPECT_EQ(tags, (std::vector<int>{6, 1, 4, 0, 3, 2, 5}));
}

TEST(CdlArraySort, MissingScratchFailsAndLeavesElements) {
    test_support::LiveBlocks blocks;
    {
        IntArray<> a;
        fillInts(a, {5, 3, 9, 1, 7, 2, 8});
        // Results are kept in variables so that the checks, whose vectors allocate too, run after
        // the fault scope has ended.
        bool sorted, sortedSix;
        {
            FaultScope fault(-1);
            sorted = a.sort();
        }
        EXPECT_FALSE(sorted);
        EXPECT_EQ(contents(a), (std::vector<int>{5, 3, 9, 1, 7, 2, 8}));
        // Drops the 8 and brings the array down to the size that is sorted without scratch space.
        a.setSize(6);
        {
            FaultScope fault(-1);
            sortedSix = a.sort();  // the exchange pass needs no block
        }
        EXPECT_TRUE(sortedSix);
        EXPECT_EQ(contents(a), (std::vector<int>{1, 2, 3, 5, 7, 9}));
    }
    blocks.expectLeakFree();
}

TEST(CdlArraySort, ObjectElementsMoveByBytes) {
    class ByValue : public CdlArray<Owner> {
    public:
        bool compare(const Owner* a, const Owner* b) const override { return *a->value > *b->value; }
    };
    Owner::live = 0;
    test_support::LiveBlocks blocks;
    {
        ByValue a;
        ASSERT_TRUE(a.setSize(20));
        // 7 and 20 share no factor, so this yields each of 0 to 19 once (0, 7, 14, 1, ...). After
        // sorting, the value must equal the index.
        for (int i = 0; i < 20; ++i) *a.data[i].value = (i * 7) % 20;
        EXPECT_TRUE(a.sort());
        for (int i = 0; i < 20; ++i) EXPECT_EQ(*a.data[i].value, i);
        // Moving bytes carries the block pointers along without constructors or destructors, so
        // the count of live objects is unchanged.
        EXPECT_EQ(Owner::live, 20);
    }
    EXPECT_EQ(Owner::live, 0);
    blocks.expectLeakFree();
}

TEST(CdlArrayFindSorted, Cases) {
    IntArray<> empty;
    EXPECT_EQ(empty.findSorted(3, false), -1);
    EXPECT_EQ(empty.findSorted(3, true), -1);
    IntArray<> a;
    fillInts(a, {10, 20, 30, 40, 50});
    // 25 lies between 20 and 30: the exact search gives -1, the other one gives 1, the index of
    // 20. For 5, below the first element, both give -1.
    struct Case {
        int key, exact, notExact;
    } cases[] = {{5, -1, -1},  {10, 0, 0}, {15, -1, 0}, {20, 1, 1}, {25, -1, 1}, {30, 2, 2},
                 {45, -1, 3}, {50, 4, 3}, {55, -1, 4}};
    for (const Case& c : cases) {
        EXPECT_EQ(a.findSorted(c.key, true), c.exact) << c.key;
        EXPECT_EQ(a.findSorted(c.key, false), c.notExact) << c.key;
    }
    IntArray<long long> one;
    one.setSize(1);
    one.data[0] = 4;
    EXPECT_EQ(one.findSorted(4, true), 0);
    EXPECT_EQ(one.findSorted(5, true), -1);
    EXPECT_EQ(one.findSorted(5, false), 0);
    EXPECT_EQ(one.findSorted(3, false), -1);
}

TEST(CdlArrayObjects, NestedArraysConstructAndDestroy) {
    test_support::LiveBlocks blocks;
    {
        CdlArray<CdlArray<int>> outer;
        ASSERT_TRUE(outer.setSize(4));
        for (int i = 0; i < outer.count; ++i) {
            EXPECT_EQ(outer.data[i].count, 0);
            EXPECT_EQ(outer.data[i].data, nullptr);
            // The default growth divisor is nonzero, so this shows that the constructor of each
            // inner array ran, and not just that its memory was zero.
            EXPECT_EQ(outer.data[i].growDivisor, 4);
            int v = i;
            // Inner array i holds i + 1 copies of i, which makes its last element, at index i,
            // equal to i in the checks below.
            outer.data[i].setSize(i + 1, &v);
        }
        ASSERT_TRUE(outer.setSize(50));  // reallocates: the inner arrays move by bytes
        for (int i = 0; i < 4; ++i) EXPECT_EQ(outer.data[i].data[i], i);
        CdlArray<CdlArray<int>> copy(outer);
        ASSERT_EQ(copy.count, 50);
        // The copy is deep: were the inner blocks shared, both outer arrays would free them.
        EXPECT_NE(copy.data[3].data, outer.data[3].data);
        EXPECT_EQ(copy.data[3].data[2], 3);
        outer.setSize(2);  // destroys the inner arrays from 2 on
        // Still 50 + 50 / 4 = 62 from the growth above, as shrinking keeps the block.
        EXPECT_EQ(outer.capacity, 62);
        // Assigning a shorter array over 50 elements; the inner blocks no longer needed have to be
        // released for the leak check to pass.
        copy = outer;
        EXPECT_EQ(copy.count, 2);
    }
    blocks.expectLeakFree();
}

TEST(CdlArrayObjects, ConstructorsAndDestructorsPair) {
    Owner::live = 0;
    test_support::LiveBlocks blocks;
    {
        CdlArray<Owner> a;
        ASSERT_TRUE(a.setSize(3));
        EXPECT_EQ(Owner::live, 3);
        EXPECT_EQ(*a.data[2].value, 7);
        Owner proto;
        *proto.value = 42;
        ASSERT_TRUE(a.setSize(30, &proto));
        // 30 elements and proto itself. The 27 new elements are copies of proto, each with a block
        // of its own.
        EXPECT_EQ(Owner::live, 31);
        EXPECT_EQ(*a.data[29].value, 42);
        EXPECT_NE(a.data[29].value, proto.value);
        a.setSize(10);
        EXPECT_EQ(Owner::live, 11);
        CdlArray<Owner> copy = a;
        EXPECT_EQ(Owner::live, 21);
        EXPECT_EQ(*copy.data[9].value, 42);
        a.freeData();
        // Ten in copy plus proto remain, so freeing the source leaves the copy untouched.
        EXPECT_EQ(Owner::live, 11);
    }
    EXPECT_EQ(Owner::live, 0);
    blocks.expectLeakFree();
}

TEST(StepTable, GrowthCases) {
    // Step 5 turns 7 into 10 and 10 into 15. With step -1 a capacity of 3 becomes 12 for ten
    // items, which fits doubling twice (3, 6, 12), while an empty table gets just the 10. An exact
    // request ignores the step, and a sufficient capacity of 20 stays.
    struct Case {
        int step, capacity, n;
        bool exact;
        int expected;
    } cases[] = {{5, 0, 10, false, 15}, {-1, 3, 10, false, 12}, {-1, 0, 10, false, 10}, {5, 0, 7, false, 10},
                 {100, 0, 1, false, 100}, {5, 3, 10, true, 10},  {0, 4, 5, false, 8},    {-1, 20, 10, false, 20}};
    for (const Case& c : cases) {
        KUtils::StepTable<int> t(c.step);
        // The starting capacity is set exactly, so that the growth under test begins from the
        // number in the table. Cases with 0 start from a table without a block.
        if (c.capacity > 0) {
            ASSERT_TRUE(t.setCount(c.capacity, true));
            for (int i = 0; i < c.capacity; ++i) t.items[i] = i + 1;
        }
        EXPECT_TRUE(t.setCount(c.n, c.exact));
        EXPECT_EQ(t.count, c.n);
        EXPECT_EQ(t.capacity, c.expected) << "step " << c.step << " capacity " << c.capacity << " n " << c.n;
        // Only items present both before and after can be compared; the last case shrinks from 20
        // to 10.
        for (int i = 0; i < std::min(c.capacity, c.n); ++i) EXPECT_EQ(t.items[i], i + 1);
    }
}

TEST(StepTable, ItemsStartZeroAndFailureKeepsTheTable) {
    struct Rec {
        double a, b, c;
    };
    test_support::LiveBlocks blocks;
    {
        KUtils::StepTable<Rec> t;
        EXPECT_EQ(t.count, 0);
        EXPECT_EQ(t.step, -1);
        EXPECT_EQ(t.capacity, 0);
        EXPECT_EQ(t.items, nullptr);
        ASSERT_TRUE(t.setCount(2));
        EXPECT_EQ(t.items[1].c, 0.0);
        t.items[1].b = 5;
        Rec* block = t.items;
        {
            FaultScope fault(1);
            // Unlike CdlArray, which empties itself when a growth fails, the table keeps its
            // items, its count and its block.
            EXPECT_FALSE(t.setCount(3));
        }
        EXPECT_EQ(t.count, 2);
        EXPECT_EQ(t.items, block);
        EXPECT_FALSE(t.setCount(-1));
        KUtils::StepTable<Rec> copy(t);
        EXPECT_EQ(copy.count, 2);
        EXPECT_NE(copy.items, t.items);
        EXPECT_EQ(copy.items[1].b, 5);
        // copy is still alive here and frees its own block at the end of the scope, so a shared
        // block would be released twice.
        t.free();
        EXPECT_EQ(t.items, nullptr);
        EXPECT_EQ(t.capacity, 0);
    }
    blocks.expectLeakFree();
}
