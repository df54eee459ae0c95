// The global allocation forms of the test heap (global_new_forms.inl, the
// same forms as inside emberon_kelto) when the allocator fails: the plain
// forms throw, the nothrow forms answer null, and no compiler flag decides it.
#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

namespace {

struct alignas(64) Wide {
    int32_t value = 7;
};

struct Counted {
    explicit Counted(int* constructed) { ++*constructed; }
};

// Where the blocks go, so that no allocation can be left out.
void* volatile g_kept = nullptr;

// True when f throws std::bad_alloc while the next allocation fails.
template<class F>
bool throwsBadAlloc(F f) {
    kelto_test::FaultScope fault(1);
    try {
        f();
    } catch (const std::bad_alloc&) {
        return true;
    }
    return false;
}

// What f answers while the next allocation fails.
template<class F>
void* answerWhenFailing(F f) {
    kelto_test::FaultScope fault(1);
    return f();
}

TEST(GlobalNewForms, FailedAllocationsThrowOrAnswerNullWithoutConstructing) {
    test_support::LiveBlocks blocks;
    int constructed = 0;
    EXPECT_TRUE(throwsBadAlloc([&] { g_kept = new Counted(&constructed); }));
    EXPECT_TRUE(throwsBadAlloc([] { g_kept = new int32_t[16]; }));
    EXPECT_TRUE(throwsBadAlloc([] { g_kept = new Wide(); }));
    EXPECT_EQ(g_kept, nullptr);
    EXPECT_EQ(answerWhenFailing([&]() -> void* { return new (std::nothrow) Counted(&constructed); }), nullptr);
    EXPECT_EQ(answerWhenFailing([]() -> void* { return new (std::nothrow) int32_t[16]; }), nullptr);
    EXPECT_EQ(answerWhenFailing([]() -> void* { return new (std::nothrow) Wide(); }), nullptr);
    EXPECT_EQ(constructed, 0);
    blocks.expectLeakFree();

    Wide* wide = new (std::nothrow) Wide();
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 64, 0u);
    EXPECT_EQ(wide->value, 7);
    delete wide;
    blocks.expectLeakFree();
}

}  // namespace
