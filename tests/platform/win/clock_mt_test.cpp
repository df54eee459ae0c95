// Sleep and the tick clock, real and fake.
#include "platform/win/win32.h"
#include "platform/win/win32_threads_testing.h"
#include "thread_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

struct FakeClockTest : testing::Test {
    // The fake clock replaces time for the whole process, so it is removed even when a test stops
    // early at a failed ASSERT.
    void TearDown() override { winstub::removeFakeClock(); }
};

TEST_F(FakeClockTest, AdvanceModeMovesTimeOnlyBySleepAndTheTest) {
    winstub::installFakeClock(1000, winstub::FakeSleep::advance);
    EXPECT_EQ(GetTickCount(), 1000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(GetTickCount64(), 1000u) << "real time does not count";
    Sleep(250);
    EXPECT_EQ(GetTickCount(), 1250u);
    Sleep(0);
    winstub::advanceFakeClock(10);
    EXPECT_EQ(GetTickCount64(), 1260u);

    // A tick-deadline loop of the kind that waits 2 s for a thread to end.
    DWORD start = GetTickCount();
    int rounds = 0;
    // The round limit ends the loop if Sleep should fail to move the clock; with 1 ms a round,
    // exactly 2000 rounds are due.
    while (GetTickCount() - start < 2000 && rounds < 10000) {
        Sleep(1);
        ++rounds;
    }
    EXPECT_EQ(rounds, 2000);
}

TEST_F(FakeClockTest, TickCountWrapsAt32Bits) {
    winstub::installFakeClock(0xFFFFFFF0ull, winstub::FakeSleep::advance);
    Sleep(0x20);
    // 0xFFFFFFF0 + 0x20 = 0x100000010; the 32-bit count keeps the low half, 0x10.
    EXPECT_EQ(GetTickCount64(), 0x100000010ull);
    EXPECT_EQ(GetTickCount(), 0x10u);
}

TEST_F(FakeClockTest, BlockModeSleepsUntilTheTestAdvances) {
    winstub::installFakeClock(0, winstub::FakeSleep::block);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        Sleep(100);
        woke = true;
    });
    // The sleeper must be registered before time moves, or its 100 ms would be counted from a
    // later moment and the 60 + 40 below would not wake it.
    ASSERT_TRUE(win_test::eventually([] { return winstub::fakeClockSleepers() == 1; }));
    winstub::advanceFakeClock(60);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(woke.load()) << "40 ms of fake time are still due";
    winstub::advanceFakeClock(40);
    sleeper.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(GetTickCount(), 100u);
    EXPECT_EQ(winstub::fakeClockSleepers(), 0);
}

TEST_F(FakeClockTest, RemovingTheClockWakesEverySleeper) {
    winstub::installFakeClock(0, winstub::FakeSleep::block);
    std::thread forever([] { Sleep(INFINITE); });
    std::thread long_([] { Sleep(1000000); });
    // Both threads have to be asleep first: a Sleep(INFINITE) begun on the real clock would never
    // return and join would hang.
    ASSERT_TRUE(win_test::eventually([] { return winstub::fakeClockSleepers() == 2; }));
    winstub::removeFakeClock();
    forever.join();
    long_.join();
    ULONGLONG before = GetTickCount64();
    Sleep(5);
    EXPECT_GT(GetTickCount64(), before) << "back on the real clock";
}

TEST(RealClock, SleepWaitsAtLeastItsTime) {
    ULONGLONG before = GetTickCount64();
    Sleep(30);
    // Ticks are whole milliseconds, so one is allowed for rounding at the two ends.
    EXPECT_GE(GetTickCount64() - before, 29u);
}

}  // namespace
