// Per-thread message queues and message waits.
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

// Follows messages from posting through waits, peeks and gets to dispatch. A queue belongs to a
// thread, so tests that use their own queue run on a new one, and the GetMessage test posts to a
// consumer thread by id. A message wait reports input as WAIT_OBJECT_0 plus the number of handles:
// 1 after it with one handle, WAIT_OBJECT_0 itself with none. The fake clock and the dispatcher
// are removed again by the tests that install them.
const DWORD kAll = QS_ALLINPUT | QS_ALLPOSTMESSAGE;

// Each test runs on a thread of its own, so that its queue starts empty.
template <class F>
void onFreshThread(F body) {
    // Joining keeps the test open until the body is done. A failed ASSERT inside returns from the
    // body, not from the test around it.
    std::thread(body).join();
}

TEST(Messages, MessageWaitWakesOnAMessagePostedMeanwhile) {
    onFreshThread([] {
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Taken here because inside the poster the same call would answer the poster's id.
        DWORD self = GetCurrentThreadId();
        std::thread poster([&] { EXPECT_TRUE(PostThreadMessageA(self, WM_USER + 7, 1, 2)); });
        // The event is never set, so the wait can succeed only through the message, at index 1.
        // The post may come before or during the wait; both pass.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &never, kLongWait, kAll, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 1);
        poster.join();
        MSG msg;
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.message, WM_USER + 7);
        EXPECT_EQ(msg.wParam, 1u);
        EXPECT_EQ(msg.lParam, 2);
        EXPECT_EQ(msg.hwnd, nullptr);
        CloseHandle(never);
    });
}

TEST(Messages, MessageWaitWakesOnAnObjectBeforeInput) {
    onFreshThread([] {
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        std::thread setter([&] { SetEvent(event); });
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, kLongWait, kAll, 0), WAIT_OBJECT_0);
        setter.join();
        PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0);
        // Now the event and a message are both ready. The first wait answers the event and, as it
        // resets automatically, uses it up; the identical second wait then finds only the message.
        SetEvent(event);
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, kAll, 0), WAIT_OBJECT_0) << "objects come first";
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 0, kAll, 0), WAIT_OBJECT_0 + 1);
        CloseHandle(event);
    });
}

TEST(Messages, InputAvailableAlsoCountsInputAlreadySeen) {
    onFreshThread([] {
        ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0));
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, kAll, 0), WAIT_OBJECT_0) << "new input";
        MSG msg;
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));  // looked at: no longer new
        // The message is still queued, but the peek has seen it, so without MWMO_INPUTAVAILABLE
        // the wait runs out its 20 ms.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 20, kAll, 0), WAIT_TIMEOUT);
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, kLongWait, kAll, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);
        EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_KEY | QS_MOUSE), WAIT_TIMEOUT)
            << "a posted message is not keyboard or mouse input";
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        // Once the message is removed, even the flag that counts seen input finds nothing.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, kAll, MWMO_INPUTAVAILABLE), WAIT_TIMEOUT);
    });
}

TEST(Messages, PeekKeepsOrderAndFilters) {
    onFreshThread([] {
        DWORD self = GetCurrentThreadId();
        for (UINT m : {WM_USER + 1, WM_USER + 2, WM_APP})
            ASSERT_TRUE(PostThreadMessageW(self, m, m, 0));
        MSG msg;
        HWND someWindow = reinterpret_cast<HWND>(0x1000);
        // A window handle of -1 selects messages posted to the thread itself, which carry no
        // window.
        HWND threadOnly = reinterpret_cast<HWND>(intptr_t(-1));
        EXPECT_FALSE(PeekMessageA(&msg, someWindow, 0, 0, PM_REMOVE)) << "no window messages";
        ASSERT_TRUE(PeekMessageA(&msg, threadOnly, 0, 0, PM_NOREMOVE));
        EXPECT_EQ(msg.message, WM_USER + 1);
        // The range takes WM_APP from behind two older messages; the loop below shows that those
        // two keep their order.
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_APP, WM_APP + 10, PM_REMOVE));
        EXPECT_EQ(msg.message, WM_APP);
        std::vector<UINT> order;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD)) order.push_back(msg.message);
        EXPECT_EQ(order, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
        EXPECT_FALSE(PeekMessageA(nullptr, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    });
}

TEST(Messages, GetMessageBlocksUntilPostedAndAnswersZeroForQuit) {
    std::atomic<DWORD> consumer{0};
    std::vector<UINT> got;
    // GetMessage does not answer -2, so the 0 expected later must have been stored by the thread.
    BOOL last = -2;
    HANDLE thread = startThread([&] {
        consumer = GetCurrentThreadId();
        MSG msg;
        // Zero for WM_QUIT and -1 for an error both end the loop; last keeps which one it was.
        BOOL r;
        while ((r = GetMessageA(&msg, nullptr, 0, 0)) > 0) got.push_back(msg.message);
        last = r;
    });
    ASSERT_NE(thread, nullptr);
    DWORD id = GetThreadId(thread);  // known before the thread runs
    // The consumer may not have reached GetMessage yet, so the queue has to accept posts from the
    // thread's creation on.
    EXPECT_TRUE(PostThreadMessageA(id, WM_USER + 1, 0, 0));
    // Gives the consumer time to empty the queue and block, so that the second post has to wake
    // it. The result does not depend on the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(PostThreadMessageA(id, WM_USER + 2, 0, 0));
    EXPECT_TRUE(PostThreadMessageA(id, WM_QUIT, 0, 0));
    EXPECT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(consumer.load(), id);
    EXPECT_EQ(got, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
    EXPECT_EQ(last, 0);
    // The handle is still open here: the id stops working because the thread ended, not because
    // the handle was closed.
    EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0)) << "the thread has ended";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    CloseHandle(thread);

    EXPECT_EQ(GetMessageA(nullptr, nullptr, 0, 0), -1);
    EXPECT_FALSE(PostThreadMessageA(0, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(Messages, PostedMessagesCarryTheTickTime) {
    onFreshThread([] {
        winstub::installFakeClock(123456, winstub::FakeSleep::advance);
        ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0));
        // Removed before the peek, so the fake time can only appear in the message if it was
        // stamped when posted.
        winstub::removeFakeClock();
        MSG msg;
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.time, 123456u);
    });
}

TEST(Messages, QueueIsBounded) {
    onFreshThread([] {
        DWORD self = GetCurrentThreadId();
        // Counts the accepted posts and numbers them through wParam, from 0 to 9999. The limit of
        // 20000 in the loop ends it should the queue never refuse.
        int accepted = 0;
        while (accepted < 20000 && PostThreadMessageA(self, WM_USER, WPARAM(accepted), 0)) ++accepted;
        EXPECT_EQ(accepted, 10000);
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
        MSG msg;
        int drained = 0;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // Draining must give back the numbers in the order of posting, with none missing.
            EXPECT_EQ(msg.wParam, WPARAM(drained));
            ++drained;
        }
        EXPECT_EQ(drained, accepted);
    });
}

// At namespace scope, so that the dispatcher lambda can count without capturing anything.
std::atomic<int> g_dispatched{0};

TEST(Messages, DispatchHandsOnlyWindowMessagesToTheHook) {
    MSG threadMessage{};
    threadMessage.message = WM_USER;
    MSG windowMessage = threadMessage;
    windowMessage.hwnd = reinterpret_cast<HWND>(0x1000);
    g_dispatched = 0;
    EXPECT_EQ(DispatchMessageA(&windowMessage), 0) << "no window system yet";
    winstub::setMessageDispatcher([](const MSG* m) -> LRESULT {
        ++g_dispatched;
        // The added one sets the answer apart from the message number: WM_USER, 0x400, must come
        // back as 0x401.
        return LRESULT(m->message) + 1;
    });
    EXPECT_EQ(DispatchMessageA(&threadMessage), 0);
    EXPECT_EQ(g_dispatched.load(), 0);
    EXPECT_EQ(DispatchMessageA(&windowMessage), LRESULT(WM_USER) + 1);
    EXPECT_EQ(g_dispatched.load(), 1);
    EXPECT_EQ(DispatchMessageA(nullptr), 0);
    EXPECT_FALSE(TranslateMessage(&windowMessage));
    // Takes the dispatcher out again, because a later test would otherwise still reach it.
    winstub::setMessageDispatcher(nullptr);
}

}  // namespace
