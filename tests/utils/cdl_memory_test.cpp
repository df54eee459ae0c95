/*
 * Checks that the allocation helpers report failure through their return value and a null pointer
 * instead of an exception, and that nothing leaks on either path. Failures come from three
 * sources: a FaultScope that makes an allocation fail, sizes that cannot be satisfied, and a
 * constructor that throws on demand. Captured log text tells the quiet failures from the reported
 * ones. The constructor's counters are static and outlive a test, so tests disarm it again after
 * use.
 */
#include "kelto_render_max/utils/cdl_memory.h"
#include "kelto_render_max/utils/cdl_log.h"

#include "platform/kelto/kelto_alloc_testing.h"
#include "tests/support/alloc_check.h"
#include "tests/support/temp_dir.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

using kelto_test::FaultScope;

using test_support::LogCapture;

namespace {

// Throws from the constructor of the fourth instance made after arm().
struct Fragile {
    static int made;
    static int live;
    static int failAt;
    int value;
    Fragile() : value(3) {
        // The short circuit leaves made untouched while failAt is 0. A throwing instance never
        // reaches ++live and gets no destructor call, so live stays balanced.
        if (failAt > 0 && ++made == failAt) throw std::runtime_error("no");
        ++live;
    }
    ~Fragile() { --live; }
    // The argument picks which construction throws, counted from this call; 0 turns throwing off.
    static void arm(int at) {
        made = 0;
        failAt = at;
    }
};
int Fragile::made = 0;
int Fragile::live = 0;
int Fragile::failAt = 0;

}  // namespace

TEST(NewArray, AllocatesConstructedElements) {
    test_support::LiveBlocks blocks;
    Fragile::arm(0);
    Fragile* a = nullptr;
    ASSERT_TRUE(CDLUtils::newArray(a, 5));
    EXPECT_EQ(Fragile::live, 5);
    EXPECT_EQ(a[4].value, 3);
    delete[] a;
    EXPECT_EQ(Fragile::live, 0);
    // A non-null start value shows that newArray overwrites the pointer even for zero elements;
    // otherwise the delete[] below would get address 1.
    int* empty = reinterpret_cast<int*>(1);
    EXPECT_TRUE(CDLUtils::newArray(empty, 0));
    delete[] empty;
    blocks.expectLeakFree();
}

TEST(NewArray, FailuresGiveNullAndLogOnlyExceptionsAndImpossibleSizes) {
    LogCapture log;
    test_support::LiveBlocks blocks;
    {
        double* d = reinterpret_cast<double*>(1);
        FaultScope fault(1);
        EXPECT_FALSE(CDLUtils::newArray(d, 100));
        EXPECT_EQ(d, nullptr);
    }
    // An allocation that merely yields no memory must fail silently.
    EXPECT_EQ(log.text(), "");

    double* huge = reinterpret_cast<double*>(1);
    // With 8-byte doubles the byte count exceeds SIZE_MAX, so the size itself is impossible.
    EXPECT_FALSE(CDLUtils::newArray(huge, SIZE_MAX / 4));
    EXPECT_EQ(huge, nullptr);
    Fragile* big = reinterpret_cast<Fragile*>(1);
    EXPECT_FALSE(CDLUtils::newArray(big, SIZE_MAX / sizeof(Fragile)));
    EXPECT_EQ(big, nullptr);

    // Three elements are built and the fourth throws; new[] then destroys those three and frees
    // the block, which brings live back to 0.
    Fragile::arm(4);
    Fragile* f = reinterpret_cast<Fragile*>(1);
    EXPECT_FALSE(CDLUtils::newArray(f, 10));
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(Fragile::live, 0);
    Fragile::arm(0);
    blocks.expectLeakFree();
    EXPECT_NE(log.text().find("[ERROR] newArray failed to allocate 10\n"), std::string::npos);
    EXPECT_NE(log.text().find("[ERROR] newArray failed to allocate 4611686"), std::string::npos);
}

TEST(NewObject, ConstructsOrFailsWithoutThrowing) {
    LogCapture log;
    test_support::LiveBlocks blocks;
    Fragile::arm(0);
    Fragile* f = nullptr;
    ASSERT_TRUE(CDLUtils::newObject(f));
    EXPECT_EQ(f->value, 3);
    delete f;
    {
        FaultScope fault(1);
        EXPECT_FALSE(CDLUtils::newObject(f));
        EXPECT_EQ(f, nullptr);
    }
    EXPECT_EQ(log.text(), "");
    Fragile::arm(1);
    f = reinterpret_cast<Fragile*>(1);
    EXPECT_FALSE(CDLUtils::newObject(f));
    EXPECT_EQ(f, nullptr);
    Fragile::arm(0);
    // Exact equality proves that only the throwing constructor was logged, not the injected
    // allocation failure before it.
    EXPECT_EQ(log.text(), "[ERROR] newObject failed to allocate!\n");
    blocks.expectLeakFree();
}

TEST(AllocAligned, AlignedBlocksInsideTheRawBlock) {
    test_support::LiveBlocks blocks;
    for (size_t n : {size_t(0), size_t(1), size_t(8), size_t(127), size_t(128), size_t(129), size_t(4096)}) {
        for (int repeat = 0; repeat < 16; ++repeat) {
            int64_t bytesBefore = kelto_test::stats().liveBytes;
            char* p = static_cast<char*>(CDLUtils::allocAligned(n));
            ASSERT_NE(p, nullptr) << n;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 128, 0u);
            // The 256 extra bytes cover the largest offset of 135 plus the n usable bytes.
            EXPECT_EQ(kelto_test::stats().liveBytes - bytesBefore, int64_t(n + 256));
            char* raw;
            // The 8 bytes before the aligned address hold the raw pointer. With up to 127 bytes of
            // padding, the offset lies between 8 and 135.
            std::memcpy(&raw, p - 8, sizeof(raw));
            EXPECT_GE(p - raw, 8);
            EXPECT_LE(p - raw, 135);
            std::memset(p, 0x5a, n);  // the sanitizers see writes past the block
            CDLUtils::freeAligned(p);
        }
    }
    CDLUtils::freeAligned(nullptr);
    {
        FaultScope fault(1);
        EXPECT_EQ(CDLUtils::allocAligned(64), nullptr);
    }
    // Adding 256 to this size would wrap round to 155 bytes, a small request that could succeed,
    // so null must come back instead.
    EXPECT_EQ(CDLUtils::allocAligned(SIZE_MAX - 100), nullptr);
    blocks.expectLeakFree();
}

namespace {

struct Base {
    static int destroyed;
    virtual ~Base() { ++destroyed; }
};
int Base::destroyed = 0;
struct Derived : Base {
    int* extra = new int(1);
    ~Derived() override {
        delete extra;
        destroyed += 10;
    }
};

}  // namespace

TEST(DeleteAndClear, DeletesThroughTheVirtualDestructor) {
    test_support::LiveBlocks blocks;
    Base* p = new Derived;
    Base::destroyed = 0;
    CDLUtils::deleteAndClear(&p);
    EXPECT_EQ(p, nullptr);
    // Derived adds 10 and then Base adds 1; a non-virtual delete would miss the 10.
    EXPECT_EQ(Base::destroyed, 11);
    CDLUtils::deleteAndClear(&p);
    // The template argument is spelled out because nullptr gives nothing to deduce it from.
    CDLUtils::deleteAndClear<Base>(nullptr);
    EXPECT_EQ(Base::destroyed, 11);
    blocks.expectLeakFree();
}

TEST(ExceptionMsg, FormatsBoundedText) {
    KUtils::ExceptionMsg e("[%s] Could not allocate %d", "SequenceDetail::Block", 7);
    EXPECT_STREQ(e.getMessage(), "[SequenceDetail::Block] Could not allocate 7");
    std::string longText(3000, 'x');
    KUtils::ExceptionMsg big("%s", longText.c_str());
    // Overlong text is cut to 1023 characters plus the terminator.
    EXPECT_EQ(std::strlen(big.getMessage()), 1023u);
    try {
        throw KUtils::ExceptionMsg("[SequenceDetail::Block] Could not allocate memory");
    } catch (const KUtils::ExceptionMsg& caught) {
        KUtils::ExceptionMsg copy(caught);
        const KUtils::ExceptionMsg& asBase = copy;
        EXPECT_STREQ(asBase.getMessage(), "[SequenceDetail::Block] Could not allocate memory");
    }
}
