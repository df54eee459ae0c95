// Threads made by _beginthread: handles, ids, exit, records, creation faults,
// names and termination.
#include "platform/win/win32.h"
#include "platform/win/win32_threads_testing.h"
#include "thread_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <set>
#include <thread>

using win_test::kLongWait;
using win_test::startThread;

namespace {

// Examines threads made by _beginthread through their handles, from creation to exit, and through
// the records that winstub keeps of them. Several tests hold a thread on an event named go,
// inspect it while it surely runs, then set the event and wait. The thread bodies capture locals
// by reference, so a test must see the thread finish, or pass its last use of those locals, before
// it returns.
TEST(Threads, HandleSignalsOnExitAndStaysValidUntilClosed) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Read after the event is created, so the thread's handle accounts for the whole difference of
    // one.
    size_t handlesBefore = winstub::liveHandleCount();
    HANDLE thread = startThread([&] { WaitForSingleObject(go, INFINITE); });
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(winstub::liveHandleCount(), handlesBefore + 1);
    DWORD code = 0;
    // The thread is blocked on go, so this must time out, and the exit code must still read
    // STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "stays signalled";
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_LOWEST)) << "the handle outlives the thread";
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_FALSE(CloseHandle(thread));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(winstub::liveHandleCount(), handlesBefore);
    CloseHandle(go);
}

TEST(Threads, ThreadWhoseHandleIsClosedRunsToItsEnd) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = startThread([&] {
        WaitForSingleObject(go, INFINITE);
        // By now the last handle from outside is closed; the pseudo-handle still has to reach the
        // running thread.
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        SetThreadDescription(GetCurrentThread(), u"orphan");
        // With the thread handle closed, this event is the one sign of the thread's end. It has to
        // come last, since the test returns soon after seeing it.
        SetEvent(done);
    });
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(CloseHandle(thread));
    // Set only after the close, so the calls in the body cannot run while the handle is open.
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(done, kLongWait), WAIT_OBJECT_0);
    CloseHandle(go);
    CloseHandle(done);
}

TEST(Threads, WaitAnyOverThreadsAnswersTheOneThatEnded) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[3];
    threads[0] = startThread([&] { WaitForSingleObject(go, INFINITE); });
    threads[1] = startThread([] {});
    threads[2] = startThread([&] { WaitForSingleObject(go, INFINITE); });
    // The outer two threads wait on go, so only the one at index 1 can have ended.
    EXPECT_EQ(WaitForMultipleObjects(3, threads, FALSE, kLongWait), WAIT_OBJECT_0 + 1);
    SetEvent(go);
    // The thread that ended earlier still counts as signalled, so waiting for all three succeeds.
    EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, kLongWait), WAIT_OBJECT_0);
    for (HANDLE t : threads) CloseHandle(t);
    CloseHandle(go);
}

TEST(Threads, IdsAreStablePerThreadAndDistinct) {
    DWORD mine = GetCurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(GetCurrentThreadId(), mine);
    EXPECT_EQ(GetThreadId(GetCurrentThread()), mine);

    std::set<DWORD> seen{mine};
    for (int i = 0; i < 3; ++i) {
        std::atomic<DWORD> inside{0};
        std::atomic<bool> stable{false};
        HANDLE thread = startThread([&] {
            DWORD id = GetCurrentThreadId();
            stable = GetCurrentThreadId() == id;
            inside = id;
        });
        ASSERT_NE(thread, nullptr);
        // Read while the thread may not have started yet; the id must already be the one the
        // thread later sees for itself.
        DWORD fromHandle = GetThreadId(thread);
        ASSERT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
        EXPECT_EQ(inside.load(), fromHandle);
        EXPECT_TRUE(stable.load());
        // A thread has ended before the next is created, which is when a recycled id would turn
        // up; insert answers false for one already seen.
        EXPECT_TRUE(seen.insert(fromHandle).second) << "ids are not reused";
        CloseHandle(thread);
    }
    std::atomic<DWORD> foreign{0};
    // A thread not made by _beginthread must also get a nonzero id of its own.
    std::thread([&] { foreign = GetCurrentThreadId(); }).join();
    EXPECT_TRUE(foreign != 0 && seen.count(foreign) == 0);
}

TEST(Threads, InjectedCreationFailures) {
    int64_t created = winstub::threadsCreated();
    winstub::failThreadCreations(2);
    for (int i = 0; i < 2; ++i) {
        // Cleared in each round, so EAGAIN must come from this very call.
        errno = 0;
        EXPECT_EQ(_beginthread([](void*) {}, 0, nullptr), uintptr_t(-1));
        EXPECT_EQ(errno, EAGAIN);
    }
    HANDLE thread = startThread([] {});
    ASSERT_NE(thread, nullptr) << "only two creations fail";
    EXPECT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
    CloseHandle(thread);
    // The two failed attempts do not count as created; only the third call does.
    EXPECT_EQ(winstub::threadsCreated(), created + 1);

    errno = 0;
    // A null start function is refused as a bad argument, with EINVAL in place of EAGAIN.
    EXPECT_EQ(_beginthread(nullptr, 0, nullptr), uintptr_t(-1));
    EXPECT_EQ(errno, EINVAL);
}

TEST(Threads, StackSizeIsHonoured) {
    std::atomic<size_t> stack{0};
    uintptr_t handle = _beginthread(
        [](void* p) {
            pthread_attr_t attributes;
            // Stays 0 if the attributes cannot be read, which then fails the size check below.
            size_t size = 0;
            if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
                pthread_attr_getstacksize(&attributes, &size);
                pthread_attr_destroy(&attributes);
            }
            static_cast<std::atomic<size_t>*>(p)->store(size);
        },
        4u << 20, &stack);
    ASSERT_NE(handle, uintptr_t(-1));
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), kLongWait), WAIT_OBJECT_0);
    // 4u << 20 is 4194304 bytes. More is accepted, as the system may round the size up.
    EXPECT_GE(stack.load(), size_t(4u << 20));
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

TEST(Threads, PriorityAndBoostAreRecordedPerThread) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE a = startThread([&] { WaitForSingleObject(go, INFINITE); });
    // Never changed, this second thread shows that settings on the first do not spill over.
    HANDLE b = startThread([&] { WaitForSingleObject(go, INFINITE); });
    const int priorities[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL,
                              THREAD_PRIORITY_NORMAL,       THREAD_PRIORITY_ABOVE_NORMAL,
                              THREAD_PRIORITY_HIGHEST,      THREAD_PRIORITY_TIME_CRITICAL};
    for (int p : priorities) {
        EXPECT_TRUE(SetThreadPriority(a, p));
        EXPECT_EQ(GetThreadPriority(a), p);
    }
    EXPECT_EQ(GetThreadPriority(b), THREAD_PRIORITY_NORMAL);
    // Values next to the valid ones: -3 and 3 lie just past lowest and highest, -16 and 16 just
    // past idle and time critical, and 7 falls in the gap between.
    for (int bad : {-3, 3, 7, -16, 16}) {
        SetLastError(0);
        EXPECT_FALSE(SetThreadPriority(a, bad)) << bad;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The last valid priority set in the first loop must have survived the refused ones.
    EXPECT_EQ(GetThreadPriority(a), THREAD_PRIORITY_TIME_CRITICAL);

    BOOL disabled = TRUE;
    EXPECT_TRUE(GetThreadPriorityBoost(a, &disabled));
    EXPECT_FALSE(disabled);
    // TRUE switches the boost off: the argument says whether it is disabled.
    EXPECT_TRUE(SetThreadPriorityBoost(a, TRUE));
    winstub::ThreadInfo info;
    ASSERT_TRUE(winstub::threadInfo(a, &info));
    EXPECT_TRUE(info.priorityBoostDisabled);
    ASSERT_TRUE(winstub::threadInfo(b, &info));
    EXPECT_FALSE(info.priorityBoostDisabled);

    SetEvent(go);
    HANDLE both[] = {a, b};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kLongWait), WAIT_OBJECT_0);
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(go);
}

std::string systemName(pthread_t thread) {
    // Larger than the 16 bytes a Linux thread name takes with its end mark, and zeroed, so a
    // failed call gives an empty name.
    char name[32] = {};
    pthread_getname_np(thread, name, sizeof name);
    return name;
}

TEST(Threads, NamesReachTheSystemThread) {
    HANDLE named = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE renamed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::string first, second;
    HANDLE thread = startThread([&] {
        // Waits until the test has named the thread from outside, so that first holds that name.
        WaitForSingleObject(named, INFINITE);
        first = systemName(pthread_self());
        // 16 bytes: the system keeps 15, cut between characters.
        SetThreadDescription(GetCurrentThread(), u"Arbeiter-x\u00FC\u00FC\u00FC");
        second = systemName(pthread_self());
        SetEvent(renamed);
    });
    ASSERT_NE(thread, nullptr);
    // Named by id from this thread, through the debugger convention.
    const char* name = "MTGatherLights worker";
    // A type, the address of the name and the id of the thread to be named, which need not be the
    // one raising the exception.
    ULONG_PTR arguments[] = {0x1000, reinterpret_cast<ULONG_PTR>(name), GetThreadId(thread)};
    RaiseException(0x406D1388, 0, 3, arguments);
    winstub::ThreadInfo info;
    ASSERT_TRUE(winstub::threadInfo(thread, &info));
    // The record keeps the whole name, while the system's copy is cut.
    EXPECT_STREQ(info.name, name);
    SetEvent(named);

    ASSERT_EQ(WaitForSingleObject(renamed, kLongWait), WAIT_OBJECT_0);
    // The name has 21 bytes; the first 15 are "MTGatherLights" and the space after it.
    EXPECT_EQ(first, std::string(name, 15));
    // Ten plain characters and three of two bytes make 16. Cutting at 15 would split the third
    // umlaut, so it goes entirely and 14 bytes remain.
    EXPECT_EQ(second, "Arbeiter-x\xC3\xBC\xC3\xBC");
    ASSERT_TRUE(winstub::threadInfo(thread, &info));
    EXPECT_STREQ(info.name, "Arbeiter-x\xC3\xBC\xC3\xBC\xC3\xBC");
    EXPECT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
    CloseHandle(thread);

    // Other exceptions and malformed naming records change nothing.
    ULONG_PTR wrongType[] = {0x2000, reinterpret_cast<ULONG_PTR>("x"), ULONG_PTR(-1)};
    RaiseException(0x406D1388, 0, 3, wrongType);
    // These calls pass by returning: neither a missing record nor another exception code may end
    // the test.
    RaiseException(0x406D1388, 0, 3, nullptr);
    RaiseException(0xC0000005, 0, 0, nullptr);
    EXPECT_EQ(SetThreadDescription(GetCurrentThread(), nullptr), E_INVALIDARG);
    CloseHandle(named);
    CloseHandle(renamed);
}

TEST(Threads, TerminateSignalsAtOnceAndTheThreadRunsOnSafely) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = startThread([&] {
        WaitForSingleObject(go, INFINITE);
        SetEvent(finished);
    });
    ASSERT_NE(thread, nullptr);
    DWORD id = GetThreadId(thread);
    // Starts as WAIT_FAILED, so WAIT_OBJECT_0 must come from the waiter.
    std::atomic<DWORD> waited{WAIT_FAILED};
    std::thread waiter([&] { waited = WaitForSingleObject(thread, kLongWait); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let it block first
    // Terminating signals the handle and fixes the exit code, but does not stop the body, which
    // still sits in its wait on go.
    EXPECT_TRUE(TerminateThread(thread, DWORD(-1)));
    waiter.join();
    EXPECT_EQ(waited.load(), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, DWORD(-1));
    winstub::ThreadInfo info;
    ASSERT_TRUE(winstub::threadInfo(thread, &info));
    EXPECT_TRUE(info.terminated);
    EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0)) << "a terminated thread takes no messages";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);

    CloseHandle(thread);  // the thread still runs
    SetEvent(go);
    // The body uses both events until this point, so they can be closed only after it has set the
    // second.
    EXPECT_EQ(WaitForSingleObject(finished, kLongWait), WAIT_OBJECT_0);
    CloseHandle(go);
    CloseHandle(finished);
}

TEST(Threads, DuplicatedCurrentThreadHandleIsARealHandle) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE copied = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE real = nullptr;
    HANDLE thread = startThread([&] {
        // GetCurrentThread answers a pseudo-handle that means whichever thread uses it.
        // Duplicating it on this thread gives a handle that means this thread everywhere.
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        SetEvent(copied);
        WaitForSingleObject(go, INFINITE);
    });
    ASSERT_EQ(WaitForSingleObject(copied, kLongWait), WAIT_OBJECT_0);
    ASSERT_NE(real, nullptr);
    EXPECT_NE(real, GetCurrentThread());
    EXPECT_EQ(GetThreadId(real), GetThreadId(thread));
    EXPECT_TRUE(SetThreadPriority(real, THREAD_PRIORITY_BELOW_NORMAL));
    // Set through one handle and read through the other: both refer to the same thread.
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_EQ(WaitForSingleObject(real, 0), WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(real, kLongWait), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(real));
    // Closing the duplicate must leave the original handle usable.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_TRUE(CloseHandle(GetCurrentThread())) << "closing a pseudo-handle does nothing";
    // The pseudo-handle still works after the close; the wait times out because the calling thread
    // is itself running.
    EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_TIMEOUT);
    CloseHandle(go);
    CloseHandle(copied);
}

}  // namespace
