// Events, mutexes and waits on one or several objects.
#include "platform/win/win32.h"
#include "platform/win/win32_threads_testing.h"
#include "thread_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using win_test::kLongWait;
using win_test::startThread;

namespace {

// Collects the events a test creates and closes them when it goes out of scope. Declared ahead of
// whatever uses the handles, it is destroyed after it.
struct Handles {
    std::vector<HANDLE> all;
    ~Handles() {
        for (HANDLE h : all) CloseHandle(h);
    }
    HANDLE event(bool manual, bool initial = false) {
        HANDLE h = CreateEventW(nullptr, manual, initial, nullptr);
        all.push_back(h);
        return h;
    }
};

TEST(Events, AutoResetReleasesExactlyOneWaiterPerSet) {
    Handles h;
    HANDLE event = h.event(false);
    const int waiters = 4;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i)
        threads.emplace_back([&] {
            EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
            ++woken;
        });
    for (int set = 1; set <= waiters; ++set) {
        ASSERT_TRUE(SetEvent(event));
        // Waits for this wake before the next set. Setting an auto-reset event that is already set
        // has no further effect, so hurried sets would merge and leave a waiter blocked for good.
        ASSERT_TRUE(win_test::eventually([&] { return woken.load() >= set; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrong second wake
        EXPECT_EQ(woken.load(), set);
    }
    for (auto& t : threads) t.join();
    // Four sets met four waiters, so no signal may be left over.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the last waiter reset it";
}

TEST(Events, ManualResetReleasesEveryWaiterAndStaysSet) {
    Handles h;
    HANDLE event = h.event(true);
    std::vector<std::thread> threads;
    std::atomic<int> woken{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (WaitForSingleObject(event, kLongWait) == WAIT_OBJECT_0) ++woken;
        });
    // The set may come before some threads begin to wait; since the event stays set, those pass
    // straight through and the count still reaches 4.
    ASSERT_TRUE(SetEvent(event));
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken.load(), 4);
    // The second wait also succeeds only because a wait does not reset a manual-reset event.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(Events, InitialStateAndTimeouts) {
    Handles h;
    // The event is created already signalled, so a wait of zero time succeeds.
    EXPECT_EQ(WaitForSingleObject(h.event(false, true), 0), WAIT_OBJECT_0);
    HANDLE unset = h.event(false);
    EXPECT_EQ(WaitForSingleObject(unset, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(unset, 30), WAIT_TIMEOUT);
    HANDLE both[] = {unset, h.event(true)};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30), WAIT_TIMEOUT);
    // One of the two is unset, so wait-all times out although the other is signalled.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
}

TEST(Events, WaitAnyAnswersTheLowestSignalledIndexAndConsumesOnlyIt) {
    Handles h;
    HANDLE events[5];
    for (HANDLE& e : events) e = h.event(false);
    std::thread setter([&] { SetEvent(events[3]); });
    // The result carries the index of the object that ended the wait, added to WAIT_OBJECT_0.
    EXPECT_EQ(WaitForMultipleObjects(5, events, FALSE, kLongWait), WAIT_OBJECT_0 + 3);
    setter.join();

    // Set in the order 4, then 1, so that an answer by time of setting would differ from the
    // required answer by lowest index.
    SetEvent(events[4]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(5, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(events[4], 0), WAIT_OBJECT_0) << "a wait-any takes one object only";
}

TEST(Events, WaitAllTakesEveryObjectAtOnceOrNone) {
    Handles h;
    HANDLE events[3] = {h.event(false), h.event(false), h.event(true)};
    SetEvent(events[0]);
    SetEvent(events[2]);
    // events[1] is unset. Taking the two ready ones while waiting for it would lose the signal of
    // events[0], which the next line checks.
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 20), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0) << "a failed wait-all consumed nothing";
    // The check above consumed this auto-reset event, so it is set again for the wait that should
    // succeed.
    SetEvent(events[0]);

    std::thread setter([&] { SetEvent(events[1]); });
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, kLongWait), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(events[2], 0), WAIT_OBJECT_0) << "manual reset stays set";

    // Windows refuses a wait-all that lists one object twice, whatever its state; the object here
    // is signalled, so only the repetition can make the call fail.
    HANDLE twice[] = {events[2], events[2]};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Events, WaitOnADuplicateSurvivesClosingTheOriginal) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    // Starts as a failure, so a waiter that never stored its result could not pass for a
    // successful one.
    std::atomic<DWORD> result{WAIT_FAILED};
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        waiting = true;
        result = WaitForSingleObject(event, kLongWait);
    });
    ASSERT_TRUE(win_test::eventually([&] { return waiting.load(); }));
    // The flag is raised just before the wait, so a short pause makes it likely, though not
    // certain, that the wait has begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(SetEvent(copy));
    waiter.join();
    // Either the wait began before the close (and is woken through the copy)
    // or it found the handle already closed.
    EXPECT_TRUE(result == WAIT_OBJECT_0 || result == WAIT_FAILED) << result;
    // The object still lives through the copy, but the closed handle value no longer refers to it.
    EXPECT_FALSE(SetEvent(event));
    EXPECT_TRUE(CloseHandle(copy));
}

TEST(Mutexes, RecursiveOwnershipAndRelease) {
    // TRUE makes this thread the owner from the start, at depth 1.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // depth 2
    // Ownership belongs to a thread, so the check needs a second one: in this thread the wait
    // would succeed and just deepen the ownership.
    std::thread other([&] {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    });
    other.join();
    // Depth goes from 2 to 1, so the mutex is still owned and the waiter below has to block.
    EXPECT_TRUE(ReleaseMutex(mutex));
    std::atomic<DWORD> got{WAIT_FAILED};
    std::thread waiter([&] {
        // Unlike wait-all, wait-any accepts the same object twice; the lower index, 0, is
        // reported.
        HANDLE both[] = {mutex, mutex};
        got = WaitForMultipleObjects(2, both, FALSE, kLongWait);
        ReleaseMutex(mutex);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ReleaseMutex(mutex));  // depth 0: the waiter takes it
    waiter.join();
    EXPECT_EQ(got.load(), WAIT_OBJECT_0);
    // The waiter took the mutex and gave it back, so this thread no longer owns anything to
    // release.
    EXPECT_FALSE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

// Every call on a bad handle fails with the Windows result and last error.
TEST(BadHandles, FailCleanly) {
    // A valid handle of the wrong kind: partner for the bad one in the wait list, and later the
    // argument of a thread function.
    HANDLE notAThread = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(closed);
    int local = 0;
    // Three ways to be bad: null, a handle that was valid once, and an address that never was a
    // handle.
    HANDLE bad[] = {nullptr, closed, reinterpret_cast<HANDLE>(&local)};
    for (HANDLE h : bad) {
        SCOPED_TRACE(testing::Message() << "handle " << h);
        struct Case {
            const char* name;
            std::function<bool()> failed;
        };
        DWORD code = 0;
        BOOL flag = 0;
        // A usable mask, so that the handle is the one thing wrong with the affinity call.
        GROUP_AFFINITY affinity{};
        affinity.Mask = 1;
        HANDLE out = nullptr;
        // The lambdas hold h by reference, so the table is built anew inside the loop for each
        // handle.
        const Case cases[] = {
            {"SetEvent", [&] { return !SetEvent(h); }},
            {"ResetEvent", [&] { return !ResetEvent(h); }},
            {"WaitForSingleObject", [&] { return WaitForSingleObject(h, 0) == WAIT_FAILED; }},
            {"WaitForMultipleObjects",
             [&] {
                 // The bad handle stands second, so checking the first entry alone would not be
                 // enough.
                 HANDLE list[] = {notAThread, h};
                 return WaitForMultipleObjects(2, list, FALSE, 0) == WAIT_FAILED;
             }},
            {"MsgWaitForMultipleObjectsEx",
             [&] { return MsgWaitForMultipleObjectsEx(1, &h, 0, QS_ALLINPUT, 0) == WAIT_FAILED; }},
            {"ReleaseMutex", [&] { return !ReleaseMutex(h); }},
            {"CloseHandle", [&] { return !CloseHandle(h); }},
            {"DuplicateHandle",
             [&] { return !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, FALSE, 0); }},
            {"SetThreadPriority", [&] { return !SetThreadPriority(h, THREAD_PRIORITY_LOWEST); }},
            {"GetThreadPriority", [&] { return GetThreadPriority(h) == THREAD_PRIORITY_ERROR_RETURN; }},
            {"SetThreadPriorityBoost", [&] { return !SetThreadPriorityBoost(h, TRUE); }},
            {"GetThreadPriorityBoost", [&] { return !GetThreadPriorityBoost(h, &flag); }},
            {"SetThreadAffinityMask", [&] { return SetThreadAffinityMask(h, 1) == 0; }},
            {"SetThreadGroupAffinity", [&] { return !SetThreadGroupAffinity(h, &affinity, nullptr); }},
            {"TerminateThread", [&] { return !TerminateThread(h, 1); }},
            {"GetExitCodeThread", [&] { return !GetExitCodeThread(h, &code); }},
            {"GetThreadId", [&] { return GetThreadId(h) == 0; }},
            {"SetThreadDescription", [&] { return SetThreadDescription(h, u"x") == E_HANDLE; }},
        };
        for (const Case& c : cases) {
            // Clears the code, so that ERROR_INVALID_HANDLE left by the previous case cannot
            // satisfy the check.
            SetLastError(0);
            EXPECT_TRUE(c.failed()) << c.name;
            // This function reports through its HRESULT, already compared with E_HANDLE, so the
            // last error is not examined.
            if (std::string(c.name) != "SetThreadDescription") {
                EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.name;
            }
        }
    }
    // An event is not a thread, a thread is not an event.
    EXPECT_EQ(GetThreadPriority(notAThread), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_FALSE(SetEvent(GetCurrentThread()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(notAThread);
}

TEST(BadArguments, FailCleanly) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    // One event fills the whole array: wait-any allows repeats, so just the count can be at fault.
    for (HANDLE& h : many) h = event;
    struct Case {
        const char* name;
        std::function<DWORD()> call;
    };
    // The message waits accept one handle less than the plain ones, because the message queue
    // takes a place. Therefore MAXIMUM_WAIT_OBJECTS itself is already too many there.
    const Case cases[] = {
        {"no handles", [&] { return WaitForMultipleObjects(0, many, FALSE, 0); }},
        {"null array", [&] { return WaitForMultipleObjects(1, nullptr, FALSE, 0); }},
        {"too many", [&] { return WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, 0); }},
        {"msg too many", [&] { return MsgWaitForMultipleObjectsEx(MAXIMUM_WAIT_OBJECTS, many, 0, QS_ALLINPUT, 0); }},
        {"msg null array", [&] { return MsgWaitForMultipleObjectsEx(1, nullptr, 0, QS_ALLINPUT, 0); }},
        {"msg bad flags", [&] { return MsgWaitForMultipleObjectsEx(1, many, 0, QS_ALLINPUT, 0x80); }},
        {"msg bad mask", [&] { return MsgWaitForMultipleObjectsEx(1, many, 0, 0x8000, 0); }},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.call(), WAIT_FAILED) << c.name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
    }
    // The event is unset, so a timeout proves that the full count was accepted and really waited
    // on.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_TIMEOUT) << "64 is allowed";
    // Named events are refused here with an error instead of being created without their name.
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(event);
}

}  // namespace
