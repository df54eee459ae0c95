// Critical sections and thread-local storage slots.
#include "platform/win/win32.h"
#include "thread_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Checks who may enter a critical section and what thread-local slots hold for different threads
// and after reuse. Critical sections are recursive, so a try by the owner says nothing about
// exclusion; this probe therefore tries from a new thread, leaves again if it got in, and joins
// before the answer is read. The slot tests compare what two threads see through one index and
// then use up the supply of indexes.
bool tryFromOtherThread(CRITICAL_SECTION* section) {
    bool entered = false;
    std::thread([&] {
        entered = TryEnterCriticalSection(section);
        if (entered) LeaveCriticalSection(section);
    }).join();
    return entered;
}

TEST(CriticalSections, AreRecursiveAndExclusive) {
    CRITICAL_SECTION section;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 2000));
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section)) << "the owner enters again";
    EnterCriticalSection(&section);
    // The owner has entered three times by now, so two leaves still keep others out and the third
    // lets them in.
    EXPECT_FALSE(tryFromOtherThread(&section));
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    EXPECT_FALSE(tryFromOtherThread(&section)) << "still held once";
    LeaveCriticalSection(&section);
    EXPECT_TRUE(tryFromOtherThread(&section));
    DeleteCriticalSection(&section);
}

TEST(CriticalSections, SerialiseConcurrentUpdates) {
    struct Shared {
        CRITICAL_SECTION lock;  // embedded, as its users do
        long counter = 0;
    } shared;
    InitializeCriticalSection(&shared.lock);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                EnterCriticalSection(&shared.lock);
                // The nested enter raises the depth to two in every round, so other threads get in
                // only after the second leave.
                EnterCriticalSection(&shared.lock);
                // A plain long: two threads adding at once could lose an update, and the total
                // would fall short of 30000.
                ++shared.counter;
                LeaveCriticalSection(&shared.lock);
                LeaveCriticalSection(&shared.lock);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared.counter, 6 * 5000);
    DeleteCriticalSection(&shared.lock);
}

TEST(CriticalSections, StrayLeaveAndNullChangeNothing) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    // The leave has to be ignored, not taken off the owner's count; the probe below would
    // otherwise get in.
    std::thread([&] { LeaveCriticalSection(&section); }).join();  // not the owner
    EXPECT_FALSE(tryFromOtherThread(&section));
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);

    EnterCriticalSection(nullptr);
    LeaveCriticalSection(nullptr);
    DeleteCriticalSection(nullptr);
    EXPECT_FALSE(TryEnterCriticalSection(nullptr));
    EXPECT_FALSE(InitializeCriticalSectionAndSpinCount(nullptr, 0));
}

TEST(Tls, ValuesArePerThread) {
    DWORD slot = TlsAlloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    int mine = 0, theirs = 0;
    ASSERT_TRUE(TlsSetValue(slot, &mine));
    std::thread([&] {
        EXPECT_EQ(TlsGetValue(slot), nullptr);
        EXPECT_TRUE(TlsSetValue(slot, &theirs));
        EXPECT_EQ(TlsGetValue(slot), &theirs);
    }).join();
    // Plants an error first, so that the check for ERROR_SUCCESS proves the successful read reset
    // it.
    SetLastError(ERROR_INVALID_HANDLE);
    EXPECT_EQ(TlsGetValue(slot), &mine);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "success clears the last error";
    EXPECT_TRUE(TlsFree(slot));
}

TEST(Tls, AFreedSlotReadsNullEverywhereWhenReused) {
    DWORD slot = TlsAlloc();
    int value = 0;
    ASSERT_TRUE(TlsSetValue(slot, &value));
    HANDLE stored = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE check = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Starts non-null, so the null expected at the end must come from the other thread's read.
    void* seenByOther = &value;
    HANDLE other = win_test::startThread([&] {
        TlsSetValue(slot, &value);
        // The other thread has stored its value and now stays alive while the slot is freed and
        // allocated again; its old pointer must not show through the reused index.
        SetEvent(stored);
        WaitForSingleObject(check, INFINITE);
        seenByOther = TlsGetValue(slot);
    });
    ASSERT_EQ(WaitForSingleObject(stored, win_test::kLongWait), WAIT_OBJECT_0);
    ASSERT_TRUE(TlsFree(slot));
    EXPECT_FALSE(TlsFree(slot));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(TlsSetValue(slot, &value)) << "a freed slot takes no values";

    // Allocate until the freed index comes back.
    std::vector<DWORD> taken;
    // Indexes that are not the wanted one stay allocated, since freeing them at once could hand
    // out the same one again and never reach the slot.
    DWORD again;
    while ((again = TlsAlloc()) != slot && again != TLS_OUT_OF_INDEXES) taken.push_back(again);
    ASSERT_EQ(again, slot);
    EXPECT_EQ(TlsGetValue(slot), nullptr);
    // Released only after the index is allocated again, so the other thread reads the new slot and
    // not a freed one.
    SetEvent(check);
    EXPECT_EQ(WaitForSingleObject(other, win_test::kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(seenByOther, nullptr);
    for (DWORD s : taken) TlsFree(s);
    TlsFree(slot);
    CloseHandle(other);
    CloseHandle(stored);
    CloseHandle(check);
}

TEST(Tls, SlotsRunOutAndBadIndexesFail) {
    std::vector<DWORD> taken;
    DWORD slot;
    while ((slot = TlsAlloc()) != TLS_OUT_OF_INDEXES) {
        taken.push_back(slot);
        // Ends the test if allocation never runs out, instead of looping for ever.
        ASSERT_LT(taken.size(), 5000u);
    }
    EXPECT_GE(taken.size(), 1000u);
    // The address of slot merely serves as a non-null value to store.
    ASSERT_TRUE(TlsSetValue(taken.back(), &slot)) << "the highest slot holds a value";
    EXPECT_EQ(TlsGetValue(taken.back()), &slot);
    for (DWORD s : taken) EXPECT_TRUE(TlsFree(s));
    for (DWORD bad : {DWORD(5000), TLS_OUT_OF_INDEXES}) {
        // Null is also what an empty slot answers, so the error code has to tell a bad index
        // apart.
        SetLastError(0);
        EXPECT_EQ(TlsGetValue(bad), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(TlsSetValue(bad, &slot));
        EXPECT_FALSE(TlsFree(bad));
    }
}

}  // namespace
