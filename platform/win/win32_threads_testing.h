// Test controls of the threading part of the Windows stand-in: thread
// records and creation faults, a fake tick clock, the processor topology and
// kernel32 entry points, and the message dispatch hook. Product code never
// includes this header.
#pragma once

#include "win32.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#define WINSTUB_TEST_API __attribute__((visibility("default")))

namespace winstub {

// --- threads and handles ------------------------------------------------------
// The next `count` calls of _beginthread fail (errno EAGAIN), process-wide;
// 0 ends the injection.
WINSTUB_TEST_API void failThreadCreations(int count);
// Threads started by _beginthread since the process started.
WINSTUB_TEST_API int64_t threadsCreated();

// What the stand-in recorded for a thread. Priorities, boosts and affinities
// are only recorded; they change nothing in the system's scheduling.
struct ThreadInfo {
    DWORD id;
    int priority;
    bool priorityBoostDisabled;
    GROUP_AFFINITY affinity;  // the process default until one is set
    int affinityChanges;      // successful SetThreadAffinityMask / SetThreadGroupAffinity calls
    char name[64];            // UTF-8, empty until named
    bool ended;               // returned or terminated
    bool terminated;          // TerminateThread was called while it ran
    DWORD exitCode;           // STILL_ACTIVE while it runs
};
// Fills out for a thread handle or GetCurrentThread(); false for a bad handle.
WINSTUB_TEST_API bool threadInfo(HANDLE thread, ThreadInfo* out);

// Handles open in the process (all kinds).
WINSTUB_TEST_API size_t liveHandleCount();

// --- clock ------------------------------------------------------------------------
// With a fake clock, GetTickCount/GetTickCount64 answer the fake time, which
// moves only by advanceFakeClock and by Sleep:
//  - advance: Sleep(n) adds n to the fake time and returns at once (after a
//    yield), so loops that sleep until a tick deadline run in no real time;
//  - block: Sleep(n) blocks until the test has advanced the clock by n (or
//    removes the clock); fakeClockSleepers tells how many threads sleep.
// Sleep(0) only yields. Wait timeouts (WaitFor..., MsgWait...) always count
// in real time.
enum class FakeSleep { advance, block };
WINSTUB_TEST_API void installFakeClock(uint64_t startMilliseconds, FakeSleep mode);
WINSTUB_TEST_API void advanceFakeClock(uint64_t milliseconds);
WINSTUB_TEST_API int fakeClockSleepers();
// Back to the real clock; wakes every sleeper of the block mode.
WINSTUB_TEST_API void removeFakeClock();

// --- processor topology -------------------------------------------------------------
// One NUMA node. recordPadding bytes (rounded up to a multiple of 8, filled
// with 0xFF) follow its record in GetLogicalProcessorInformationEx answers, so
// that records differ in size.
struct FakeNumaNode {
    DWORD nodeNumber;
    WORD group;
    KAFFINITY mask;
    DWORD recordPadding;
};
// The processor groups are made from the nodes: group g holds the processors
// of every node in g. processAffinity 0 means every processor of group 0.
struct FakeTopology {
    std::vector<FakeNumaNode> nodes;
    KAFFINITY processAffinity = 0;
};
// The default is the real machine as one node of one group holding all the
// processors this process may use (at most 64).
WINSTUB_TEST_API void setTopology(const FakeTopology& fake);
WINSTUB_TEST_API void resetTopology();

// GetProcAddress on "kernel32.dll" answers null for a hidden entry. Names:
// "GetNumaHighestNodeNumber", "GetNumaNodeProcessorMask",
// "GetLogicalProcessorInformationEx", "SetThreadGroupAffinity". False for
// another name.
WINSTUB_TEST_API bool setKernel32EntryHidden(const char* entryName, bool hidden);
// Makes a processor call fail with ERROR_GEN_FAILURE: the four names above
// and "GetProcessAffinityMask". False for another name.
WINSTUB_TEST_API bool setTopologyCallFails(const char* entryName, bool fails);
// Shows every entry again and ends every failure.
WINSTUB_TEST_API void resetKernel32Entries();

// --- messages ---------------------------------------------------------------------
// DispatchMessageA hands messages with a window to this hook (the window
// system sets it); without a hook, or for a message without a window, it
// does nothing and answers 0.
typedef LRESULT (*MessageDispatcher)(const MSG* msg);
WINSTUB_TEST_API void setMessageDispatcher(MessageDispatcher dispatcher);

}  // namespace winstub
