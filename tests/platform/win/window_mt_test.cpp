// Windows across threads: messages sent to another thread's window, posted
// messages waking a waiting loop, and a sender whose receiver ends.
#include "platform/win/win32.h"
#include "platform/win/win32_user_testing.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// Each test starts a thread that creates a window, then addresses that window from the test's own
// thread. Both sides share one Owner record on the test's stack, passed to the thread by pointer,
// so the test waits for the thread to end before the record goes out of scope. The ready event
// marks the moment when the window handle and the thread id can be read. After it the owner either
// pumps messages until a quit message arrives or waits for go without looking at its queue.
std::atomic<DWORD> g_procThread{0};

// WM_USER answers with twice wParam, so a sender can tell that its own value went over and came
// back. PostQuitMessage acts on the thread that calls it, so the quit has to be requested from
// inside the procedure, which runs on the owner.
LRESULT echoProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_USER) {
        g_procThread = GetCurrentThreadId();
        return LRESULT(w * 2);
    }
    if (m == WM_USER + 1) {
        PostQuitMessage(int(w));
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

struct Owner {
    // Manual-reset and initially unsignalled: once set it stays set, so a wait that begins after
    // SetEvent still returns at once.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<HWND> window{nullptr};
    std::atomic<DWORD> thread{0};
    std::atomic<int> quitCode{-1};
    bool loop = true;
    ~Owner() {
        CloseHandle(ready);
        CloseHandle(go);
    }
};

void ownerThread(void* raw) {
    auto* o = static_cast<Owner*>(raw);
    o->thread = GetCurrentThreadId();
    // A window belongs to the thread that creates it, so it has to be created here and not in the
    // test body.
    o->window = CreateWindowExW(0, u"EchoWindow", nullptr, WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                nullptr);
    // Set after the thread id and the handle are stored. It is set even if creation failed, so the
    // test then stops at its null check instead of waiting out the timeout.
    SetEvent(o->ready);
    if (o->loop) {
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        // GetMessageW returns 0 for the quit message, whose wParam carries the code given to
        // PostQuitMessage.
        o->quitCode = int(msg.wParam);
    } else {
        WaitForSingleObject(o->go, INFINITE);
    }
    winstub::destroyThreadWindows();
}

class WindowThreads : public ::testing::Test {
protected:
    void SetUp() override {
        // Registering the same class name twice in a process fails, so the static initialiser does
        // it once and each SetUp checks the stored result.
        static bool registered = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = echoProc;
            wc.lpszClassName = u"EchoWindow";
            return RegisterClassW(&wc) != 0;
        }();
        ASSERT_TRUE(registered);
    }
};

TEST_F(WindowThreads, SendToAnotherThreadRunsOnTheOwnerAndPostWakesItsLoop) {
    Owner o;
    uintptr_t t = _beginthread(ownerThread, 0, &o);
    ASSERT_NE(t, uintptr_t(-1));
    ASSERT_EQ(WaitForSingleObject(o.ready, 10000), WAIT_OBJECT_0);
    HWND h = o.window.load();
    ASSERT_NE(h, nullptr);
    // SendMessageW returns only after the procedure has answered, so g_procThread is already
    // written when it is read below.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(SendMessageW(h, WM_USER, WPARAM(i), 0), LRESULT(i * 2));
    EXPECT_EQ(g_procThread.load(), o.thread.load()) << "the procedure ran on the owner thread";
    EXPECT_FALSE(DestroyWindow(h)) << "only the owner destroys it";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(PostMessageW(h, WM_USER + 1, 7, 0));
    // Once the thread has ended, the quit code is final and the owner has destroyed its window,
    // which the IsWindow check needs.
    ASSERT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(t), 10000), WAIT_OBJECT_0);
    CloseHandle(reinterpret_cast<HANDLE>(t));
    EXPECT_EQ(o.quitCode.load(), 7);
    EXPECT_FALSE(IsWindow(h));
}

TEST_F(WindowThreads, SenderIsAnsweredWhenTheOwnerEndsWithoutPumping) {
    Owner o;
    o.loop = false;
    uintptr_t t = _beginthread(ownerThread, 0, &o);
    ASSERT_NE(t, uintptr_t(-1));
    ASSERT_EQ(WaitForSingleObject(o.ready, 10000), WAIT_OBJECT_0);
    HWND h = o.window.load();
    std::atomic<bool> sent{false};
    // The result starts at -1, which matches neither answer accepted at the end, so an unwritten
    // result fails.
    struct Ctx {
        HWND h;
        std::atomic<bool>* sent;
        LRESULT result;
    } ctx{h, &sent, -1};
    uintptr_t sender = _beginthread(
        [](void* raw) {
            auto* c = static_cast<Ctx*>(raw);
            c->result = SendMessageW(c->h, WM_USER, 5, 0);
            *c->sent = true;
        },
        0, &ctx);
    ASSERT_NE(sender, uintptr_t(-1));
    // Gives the sender time to reach its blocking call. A sender that starts late passes the next
    // check too, so a slow machine cannot make it fail.
    Sleep(20);
    EXPECT_FALSE(sent.load()) << "the owner is not looking at its queue";
    SetEvent(o.go);  // the owner destroys its window (handling the waiting message first) and ends
    ASSERT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(sender), 10000), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(t), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(sent.load());
    // 10 is the procedure's answer to 5; 0 is the result of a send that ended without one.
    EXPECT_TRUE(ctx.result == 10 || ctx.result == 0);
    CloseHandle(reinterpret_cast<HANDLE>(sender));
    CloseHandle(reinterpret_cast<HANDLE>(t));
}

}  // namespace
