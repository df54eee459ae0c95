// Results of the interlocked operations: which answer the new value and which
// the previous one.
#include "platform/win/win32.h"

#include <gtest/gtest.h>

namespace {

// Steps one variable through a chain of interlocked calls, so an expected value rests on the calls
// before it and reordering them breaks later checks. Increment, decrement and add answer the new
// value; exchange-add, exchange and compare-exchange answer the one they found. The second test
// repeats this for 64 bits and pointers.
TEST(Interlocked, ThirtyTwoBitResults) {
    volatile LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedAdd(&v, 10), 15);
    // Finds 15 and leaves 10, which the exchange on the next line then answers.
    EXPECT_EQ(InterlockedExchangeAdd(&v, -5), 15);
    EXPECT_EQ(InterlockedExchange(&v, 42), 10);
    EXPECT_EQ(InterlockedCompareExchange(&v, 7, 41), 42) << "no match: unchanged";
    EXPECT_EQ(v, 42);
    EXPECT_EQ(InterlockedCompareExchange(&v, 7, 42), 42);
    EXPECT_EQ(v, 7);
    v = 0x7FFFFFFF;
    EXPECT_EQ(InterlockedIncrement(&v), LONG(0x80000000u)) << "wraps";
}

TEST(Interlocked, SixtyFourBitAndPointerResults) {
    // Needs bit 40, so a result cut to 32 bits would fail.
    volatile LONGLONG v = 1ll << 40;
    EXPECT_EQ(InterlockedIncrement64(&v), (1ll << 40) + 1);
    EXPECT_EQ(InterlockedDecrement64(&v), 1ll << 40);
    EXPECT_EQ(InterlockedAdd64(&v, 1ll << 40), 1ll << 41);
    EXPECT_EQ(InterlockedExchangeAdd64(&v, 1), 1ll << 41);
    EXPECT_EQ(InterlockedExchange64(&v, 3), (1ll << 41) + 1);
    EXPECT_EQ(InterlockedCompareExchange64(&v, 9, 4), 3);
    EXPECT_EQ(InterlockedCompareExchange64(&v, 9, 3), 3);
    EXPECT_EQ(v, 9);

    int a = 0, b = 0;
    void* volatile p = &a;
    EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, nullptr), &b);
    EXPECT_EQ(p, &b);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &b), &b);
    EXPECT_EQ(p, &a);
}

}  // namespace
