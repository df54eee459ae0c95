// Sleep and the tick clock over CLOCK_MONOTONIC, or over a fake clock that
// tests install.
#include "win_internal.h"
#include "win32_threads_testing.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace winstub {
namespace {

// Sleep and the tick functions read a fake clock while one is installed and CLOCK_MONOTONIC
// otherwise. The fake state is one shared object guarded by its own mutex; the atomic flag beside
// it lets the unfaked path skip that mutex, and the installed field is checked again under the
// lock. Whatever moves the fake time or swaps the clock wakes the sleepers on cv, drops the lock
// and then calls clockMoved.
struct FakeClock {
    std::mutex m;
    std::condition_variable cv;
    bool installed = false;
    FakeSleep mode = FakeSleep::advance;
    uint64_t now = 0;
    uint64_t epoch = 0;  // changes on install and removal
    int sleepers = 0;
};

// Built in malloc memory and never destroyed, so a thread still sleeping while the process exits
// finds a live mutex and condition variable.
FakeClock& fake() {
    static FakeClock* clock = new (std::malloc(sizeof(FakeClock))) FakeClock;
    return *clock;
}

std::atomic<bool> g_fakeInstalled{false};

uint64_t realMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}

// Sleep on the fake clock; false when no fake clock is installed.
bool fakeSleep(DWORD milliseconds) {
    FakeClock& clock = fake();
    std::unique_lock<std::mutex> lock(clock.m);
    if (!clock.installed) return false;
    if (milliseconds == 0) return true;
    // In advance mode a finite sleep moves the time itself: at 1000, Sleep(50) sets 1050 and
    // returns at once. INFINITE has no amount to add, so it blocks below in either mode.
    if (clock.mode == FakeSleep::advance && milliseconds != INFINITE) {
        clock.now += milliseconds;
        clock.cv.notify_all();
        lock.unlock();
        clockMoved();
        return true;
    }
    // Remembering the epoch lets an install or removal end this sleep, even if the new clock
    // starts below the old deadline.
    uint64_t epoch = clock.epoch;
    uint64_t until = milliseconds == INFINITE ? UINT64_MAX : clock.now + milliseconds;
    ++clock.sleepers;
    clock.cv.wait(lock, [&] { return clock.epoch != epoch || clock.now >= until; });
    --clock.sleepers;
    return true;
}

}  // namespace

void installFakeClock(uint64_t startMilliseconds, FakeSleep mode) {
    {
        FakeClock& clock = fake();
        std::lock_guard<std::mutex> lock(clock.m);
        clock.installed = true;
        clock.mode = mode;
        clock.now = startMilliseconds;
        ++clock.epoch;
        g_fakeInstalled = true;
        clock.cv.notify_all();
    }
    // The block above has released the mutex; it is not recursive, so reading the tick count from
    // clockMoved with it held would deadlock.
    clockMoved();
}

void advanceFakeClock(uint64_t milliseconds) {
    {
        FakeClock& clock = fake();
        std::lock_guard<std::mutex> lock(clock.m);
        clock.now += milliseconds;
        clock.cv.notify_all();
    }
    clockMoved();
}

bool fakeClockInstalled() { return g_fakeInstalled.load(); }

int fakeClockSleepers() {
    FakeClock& clock = fake();
    std::lock_guard<std::mutex> lock(clock.m);
    return clock.sleepers;
}

void removeFakeClock() {
    {
        FakeClock& clock = fake();
        std::lock_guard<std::mutex> lock(clock.m);
        clock.installed = false;
        ++clock.epoch;
        g_fakeInstalled = false;
        clock.cv.notify_all();
    }
    clockMoved();
}

}  // namespace winstub

using namespace winstub;

void Sleep(DWORD milliseconds) {
    // If the fake clock is removed between the flag test and the lock, fakeSleep answers false and
    // the real sleep below runs.
    if (g_fakeInstalled && fakeSleep(milliseconds)) {
        std::this_thread::yield();
        return;
    }
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

ULONGLONG GetTickCount64() {
    if (g_fakeInstalled) {
        FakeClock& clock = fake();
        std::lock_guard<std::mutex> lock(clock.m);
        if (clock.installed) return clock.now;
    }
    return realMilliseconds();
}

// Keeps the low 32 bits, so the value wraps to 0 after 4294967296 ms, about 49.7 days.
DWORD GetTickCount() { return DWORD(GetTickCount64()); }
