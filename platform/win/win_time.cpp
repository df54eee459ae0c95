// The performance counter: 10 MHz over CLOCK_MONOTONIC.
#include "win_internal.h"
#include "win32_testing.h"

#include <atomic>
#include <ctime>

namespace winstub {
namespace {
// Answers the performance counter calls from the monotonic clock, with an atomic offset and an
// atomic failure switch that can be changed while other threads are reading.
constexpr int64_t kCountsPerSecond = 10000000;
std::atomic<int64_t> g_counterOffset{0};
std::atomic<bool> g_counterFails{false};
}  // namespace

void setPerformanceCounterOffset(int64_t counts) { g_counterOffset = counts; }
void setPerformanceCounterFails(bool fails) { g_counterFails = fails; }

}  // namespace winstub

using namespace winstub;

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency || g_counterFails) return FALSE;
    frequency->QuadPart = kCountsPerSecond;
    return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
    if (!counter || g_counterFails) return FALSE;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // One count is 100 ns, so 2 s and 550 ns without an offset give 20000005; the remaining 50 ns
    // are dropped.
    counter->QuadPart = int64_t(now.tv_sec) * kCountsPerSecond + now.tv_nsec / 100 + g_counterOffset.load();
    return TRUE;
}
