// Windows: classes, the creation and destruction sequences, messages sent and
// posted, timers on the fake clock, focus, capture and geometry.
#include "platform/win/win32.h"
#include "platform/win/win32_threads_testing.h"
#include "platform/win/win32_user_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks windowing rules by reading back what window procedures received. recordingProc appends
// each message to the shared g_events before default processing, and messagesOf narrows that log
// to one window and a few messages, in order of arrival. SetUp empties the log, and tests often
// empty it again just before the step they examine, so that creation traffic does not count. Tests
// that depend on time install a fake clock before they set a timer and then move it by hand.
// TearDown destroys the windows, removes the clock and drains the queue before it compares window
// counts.
struct Event {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// Handles stay in the log after their windows are gone and serve for comparison only. An lParam
// that was a pointer is valid only during the original call.
std::vector<Event> g_events;
void* g_createParam = nullptr;
// Holds a copy, because the creation structure belongs to the call in progress. A window without a
// name leaves an empty string here.
std::u16string g_createName;

LRESULT recordingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    // Logged before default processing, so messages sent from inside DefWindowProcW appear after
    // the message that caused them.
    g_events.push_back({h, m, w, l});
    if (m == WM_NCCREATE || m == WM_CREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
        g_createParam = cs->lpCreateParams;
        g_createName = cs->lpszName ? cs->lpszName : u"";
    }
    return DefWindowProcW(h, m, w, l);
}

// Registers on the first call and afterwards only returns the name, since a second registration of
// the same name would fail. The class therefore has to stay registered for all later tests.
const WCHAR* registerRecordingClass() {
    static const WCHAR* name = [] {
        WNDCLASSW wc{};
        wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
        wc.lpfnWndProc = recordingProc;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW + 1));
        wc.lpszClassName = u"RecordingWindow";
        EXPECT_NE(RegisterClassW(&wc), 0);
        return u"RecordingWindow";
    }();
    return name;
}

// Repeats are kept, so the size of the result tells how often a message came, and comparing the
// whole vector checks the order as well.
std::vector<UINT> messagesOf(HWND h, std::initializer_list<UINT> interesting) {
    std::vector<UINT> out;
    for (const Event& e : g_events)
        if (e.window == h)
            for (UINT m : interesting)
                if (e.message == m) out.push_back(m);
    return out;
}

class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        registerRecordingClass();
        g_events.clear();
        // A baseline rather than zero, so TearDown checks only that the test leaves as many
        // windows as it found.
        windowsAtStart_ = winstub::liveWindowCount();
    }
    void TearDown() override {
        winstub::destroyThreadWindows();
        winstub::removeFakeClock();
        MSG m;
        // PeekMessageW removes WM_QUIT like any other message and does not stop at it, so a
        // leftover quit cannot end the message loop of a later test.
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
        EXPECT_EQ(winstub::liveWindowCount(), windowsAtStart_);
    }
    HWND topLevel(DWORD style = WS_POPUP | WS_VISIBLE, int w = 200, int h = 100) {
        return CreateWindowExW(0, registerRecordingClass(), u"top", style, 10, 20, w, h, nullptr, nullptr, nullptr,
                               nullptr);
    }
    // The id travels in the menu argument, where GetDlgItem and GetDlgCtrlID find it again.
    HWND child(HWND parent, int id, int x = 0, int y = 0, int w = 50, int h = 20) {
        return CreateWindowExW(0, registerRecordingClass(), u"child", WS_CHILD | WS_VISIBLE, x, y, w, h, parent,
                               reinterpret_cast<HMENU>(uintptr_t(id)), nullptr, nullptr);
    }
    size_t windowsAtStart_ = 0;
};

TEST_F(Windows, ClassIsRegisteredOncePerName) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"recordingwindow";  // names compare without case
    EXPECT_EQ(RegisterClassW(&wc), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    WNDCLASSW info{};
    ASSERT_TRUE(GetClassInfoW(nullptr, u"RECORDINGWINDOW", &info));
    EXPECT_EQ(info.lpfnWndProc, recordingProc) << "the first registration stays";

    WNDCLASSW bad{};
    bad.lpszClassName = u"NoProcedure";
    // A class without a window procedure is refused, which shows as a zero atom.
    EXPECT_EQ(RegisterClassW(&bad), 0);
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", nullptr, WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

    HWND h = topLevel();
    WCHAR name[8];
    // The buffer of 8 includes the terminator, so 7 characters are copied and the count returned
    // is 7.
    EXPECT_EQ(GetClassNameW(h, name, 8), 7) << "cut to the buffer";
    EXPECT_EQ(std::u16string(name), u"Recordi");
    // The live window h makes this fail. The class must survive anyway, because
    // registerRecordingClass does not register it a second time.
    EXPECT_FALSE(UnregisterClassW(u"RecordingWindow", nullptr)) << "a window of the class is alive";
}

TEST_F(Windows, CreationSendsTheSequenceWithTheCreationParameter) {
    int param = 0;
    HWND h = CreateWindowExW(0, registerRecordingClass(), u"Title", WS_POPUP | WS_VISIBLE, 10, 20, 200, 100,
                             nullptr, nullptr, nullptr, &param);
    ASSERT_NE(h, nullptr);
    // The size and move messages follow WM_CREATE, and WM_SHOWWINDOW comes last, only because the
    // style includes WS_VISIBLE.
    std::vector<UINT> expected = {WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE, WM_SHOWWINDOW};
    EXPECT_EQ(messagesOf(h, {WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE, WM_SHOWWINDOW}), expected);
    EXPECT_EQ(g_createParam, &param);
    EXPECT_EQ(g_createName, u"Title");
    for (const Event& e : g_events) {
        if (e.message == WM_SIZE) {
            // WM_SIZE carries the client size. A plain popup has no frame, so it equals the 200 x
            // 100 passed at creation.
            EXPECT_EQ(e.lParam, MAKELPARAM(200, 100));
        }
    }
    WCHAR text[16];
    EXPECT_EQ(GetWindowTextW(h, text, 16), 5);
    EXPECT_EQ(std::u16string(text), u"Title");
    EXPECT_TRUE(IsWindowVisible(h));

    // Hidden windows get no WM_SHOWWINDOW; a child is invisible while its parent is.
    g_events.clear();
    HWND hidden = topLevel(WS_POPUP);
    EXPECT_TRUE(messagesOf(hidden, {WM_SHOWWINDOW}).empty());
    HWND c = child(hidden, 7);
    // The child has WS_VISIBLE itself, but visibility also depends on its ancestors. Showing the
    // parent is enough to change the answer below.
    EXPECT_FALSE(IsWindowVisible(c));
    EXPECT_EQ(GetParent(c), hidden);
    EXPECT_EQ(GetDlgItem(hidden, 7), c);
    EXPECT_EQ(GetDlgCtrlID(c), 7);
    ShowWindow(hidden, SW_SHOW);
    EXPECT_TRUE(IsWindowVisible(c));
}

// Lets WM_NCCREATE pass and answers WM_CREATE with -1, which makes CreateWindowExW give up and
// return null.
LRESULT refuseCreate(HWND h, UINT m, WPARAM w, LPARAM l) {
    g_events.push_back({h, m, w, l});
    if (m == WM_CREATE) return -1;
    return DefWindowProcW(h, m, w, l);
}

TEST_F(Windows, FailedCreateStillDestroysTheWindow) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = refuseCreate;
    wc.lpszClassName = u"RefusingWindow";
    RegisterClassW(&wc);
    HWND h = CreateWindowExW(0, u"RefusingWindow", nullptr, WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                             nullptr);
    EXPECT_EQ(h, nullptr);
    ASSERT_FALSE(g_events.empty());
    // The caller never receives the handle, so it is taken from the first logged message.
    HWND made = g_events.front().window;
    std::vector<UINT> expected = {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY};
    EXPECT_EQ(messagesOf(made, {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}), expected);
    EXPECT_FALSE(IsWindow(made));
}

TEST_F(Windows, DestroySendsDestroyParentFirstAndNcDestroyChildrenFirst) {
    HWND top = topLevel();
    HWND a = child(top, 1);
    HWND b = child(a, 2);
    // A popup with a parent argument is owned by that window rather than being its child, so it is
    // destroyed along with top but not as part of the child tree.
    HWND owned = CreateWindowExW(0, registerRecordingClass(), u"owned", WS_POPUP, 0, 0, 10, 10, top, nullptr,
                                 nullptr, nullptr);
    EXPECT_EQ(GetParent(owned), top) << "owner";
    g_events.clear();
    bool aliveDuringDestroy = true;
    ASSERT_TRUE(DestroyWindow(top));
    std::vector<std::pair<HWND, UINT>> order;
    for (const Event& e : g_events)
        if (e.message == WM_DESTROY || e.message == WM_NCDESTROY) order.push_back({e.window, e.message});
    // The owned window is finished completely before top begins. Then WM_DESTROY runs down the
    // tree as top, a, b, and WM_NCDESTROY runs back up as b, a, top.
    std::vector<std::pair<HWND, UINT>> expected = {{owned, WM_DESTROY}, {owned, WM_NCDESTROY}, {top, WM_DESTROY},
                                                   {a, WM_DESTROY},     {b, WM_DESTROY},       {b, WM_NCDESTROY},
                                                   {a, WM_NCDESTROY},   {top, WM_NCDESTROY}};
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(aliveDuringDestroy);
    for (HWND h : {top, a, b, owned}) EXPECT_FALSE(IsWindow(h));
    // The handle is stale by now, so a second destruction fails with an error code.
    EXPECT_FALSE(DestroyWindow(top));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(Windows, SentMessagesRunAtOncePostedOnesThroughTheQueue) {
    HWND h = topLevel();
    g_events.clear();
    EXPECT_EQ(SendMessageW(h, WM_USER + 1, 11, 12), 0);
    ASSERT_EQ(messagesOf(h, {WM_USER + 1, WM_USER + 2}).size(), 1u);
    EXPECT_TRUE(PostMessageW(h, WM_USER + 2, 21, 22));
    EXPECT_EQ(messagesOf(h, {WM_USER + 2}).size(), 0u) << "not before the queue is pumped";
    MSG msg;
    // The filter admits just the one message, so the pending paint of the visible window cannot be
    // returned instead. Taking the message out does not run the procedure; DispatchMessageW does.
    ASSERT_TRUE(PeekMessageW(&msg, h, WM_USER + 2, WM_USER + 2, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, h);
    EXPECT_EQ(msg.wParam, 21u);
    DispatchMessageW(&msg);
    EXPECT_EQ(messagesOf(h, {WM_USER + 2}).size(), 1u);
    // The value is no window handle, so posting reports failure, while sending to a null window
    // simply gives 0.
    EXPECT_FALSE(PostMessageW(reinterpret_cast<HWND>(uintptr_t(0x12345678)), WM_USER, 0, 0));
    EXPECT_EQ(SendMessageW(nullptr, WM_USER, 0, 0), 0);
}

TEST_F(Windows, QueueOrderPutsPaintAndTimersAfterPostedMessagesAndQuitEndsGetMessage) {
    // Installed before SetTimer so that the timer's due time is measured on the fake clock.
    winstub::installFakeClock(1000, winstub::FakeSleep::advance);
    HWND h = topLevel();  // visible, so it needs painting
    ASSERT_NE(SetTimer(h, 5, 50, nullptr), 0u);
    // The full period has passed, so the timer is already due when the loop starts; the order seen
    // below comes from priority, not from timing.
    winstub::advanceFakeClock(50);
    PostMessageW(h, WM_USER, 0, 0);
    PostQuitMessage(3);
    MSG msg;
    std::vector<UINT> order;
    // GetMessageW returns 0 for WM_QUIT, which ends the loop with the quit message still in msg.
    // The exit code 3 is then read from its wParam.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        order.push_back(msg.message);
        DispatchMessageW(&msg);
    }
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_EQ(order, std::vector<UINT>({WM_USER})) << "WM_QUIT comes before paint and timers";
    order.clear();
    // Fetches what the quit overtook. Each message must be dispatched, because an unvalidated
    // window would keep producing WM_PAINT and the loop would not end.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        order.push_back(msg.message);
        DispatchMessageW(&msg);
    }
    EXPECT_EQ(order, std::vector<UINT>({WM_PAINT, WM_TIMER})) << "the paint was validated by DefWindowProc";
}

TEST_F(Windows, TimersFollowTheFakeClock) {
    winstub::installFakeClock(5000, winstub::FakeSleep::advance);
    HWND h = topLevel(WS_POPUP);
    ASSERT_EQ(SetTimer(h, 9, 100, nullptr), 9u);
    EXPECT_EQ(winstub::liveTimerCount(), 1u);
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, h, WM_TIMER, WM_TIMER, PM_REMOVE));
    // The period is 100: after 99 nothing is due, and one more millisecond makes the timer fire.
    winstub::advanceFakeClock(99);
    EXPECT_FALSE(PeekMessageW(&msg, h, WM_TIMER, WM_TIMER, PM_REMOVE));
    winstub::advanceFakeClock(1);
    ASSERT_TRUE(PeekMessageW(&msg, h, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 9u);
    EXPECT_FALSE(PeekMessageW(&msg, h, WM_TIMER, WM_TIMER, PM_REMOVE)) << "one message per period";
    // Moving 350 passes several periods of 100 at once, yet only a single message may be waiting.
    winstub::advanceFakeClock(350);
    EXPECT_TRUE(PeekMessageW(&msg, h, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_FALSE(PeekMessageW(&msg, h, WM_TIMER, WM_TIMER, PM_REMOVE)) << "missed periods do not pile up";

    // The new period of 1000 counts from this call. Nothing after 999 shows that the old period of
    // 100 is gone as well.
    ASSERT_EQ(SetTimer(h, 9, 1000, nullptr), 9u) << "same id: replaced";
    EXPECT_EQ(winstub::liveTimerCount(), 1u);
    winstub::advanceFakeClock(999);
    EXPECT_FALSE(PeekMessageW(&msg, h, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_TRUE(KillTimer(h, 9));
    // The timer was removed by the call before, so there is nothing left to kill.
    EXPECT_FALSE(KillTimer(h, 9));
    winstub::advanceFakeClock(5000);
    EXPECT_FALSE(PeekMessageW(&msg, h, WM_TIMER, WM_TIMER, PM_REMOVE));

    // A timer dies with its window.
    SetTimer(h, 1, 10, nullptr);
    // No KillTimer is called here, so the count can reach zero only if destroying the window
    // removes its timer.
    DestroyWindow(h);
    EXPECT_EQ(winstub::liveTimerCount(), 0u);
}

int g_timerCalls = 0;
// The procedure gets no pointer to the test, so it reports through a global that the test resets
// first.
void countingTimer(HWND, UINT message, UINT_PTR, DWORD) {
    if (message == WM_TIMER) ++g_timerCalls;
}

TEST_F(Windows, ThreadTimerCallsItsProcedureAndGetMessageWakesWhenTheClockMoves) {
    winstub::installFakeClock(0, winstub::FakeSleep::advance);
    // Without a window the id argument is not used. The system picks an id, which has to be kept
    // for KillTimer.
    UINT_PTR id = SetTimer(nullptr, 0, 20, countingTimer);
    ASSERT_NE(id, 0u);
    g_timerCalls = 0;
    winstub::advanceFakeClock(20);
    MSG msg;
    ASSERT_GT(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.message, WM_TIMER);
    // There is no window procedure to call, so dispatching has to go to the timer procedure.
    DispatchMessageW(&msg);
    EXPECT_EQ(g_timerCalls, 1);
    EXPECT_TRUE(KillTimer(nullptr, id));
}

TEST_F(Windows, FocusAndCaptureSendTheirMessages) {
    HWND top = topLevel();
    HWND a = child(top, 1);
    HWND b = child(top, 2);
    // Gives the focus a known holder; the log is emptied afterwards so that only the move from a
    // to b is counted.
    SetFocus(a);
    g_events.clear();
    EXPECT_EQ(SetFocus(b), a);
    EXPECT_EQ(GetFocus(), b);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].window, a);
    EXPECT_EQ(g_events[0].message, WM_KILLFOCUS);
    // In WM_KILLFOCUS wParam names the window that gains the focus, and in WM_SETFOCUS the one
    // that lost it. The loser is told first.
    EXPECT_EQ(reinterpret_cast<HWND>(g_events[0].wParam), b);
    EXPECT_EQ(g_events[1].window, b);
    EXPECT_EQ(g_events[1].message, WM_SETFOCUS);
    EXPECT_EQ(reinterpret_cast<HWND>(g_events[1].wParam), a);

    EnableWindow(b, FALSE);
    EXPECT_EQ(GetFocus(), nullptr) << "a disabled window loses the focus";
    EXPECT_EQ(SetFocus(b), nullptr);
    EXPECT_EQ(GetFocus(), nullptr);
    EXPECT_FALSE(IsWindowEnabled(b));
    // EnableWindow returns the earlier state, not success: TRUE means the window was disabled
    // before the call.
    EXPECT_TRUE(EnableWindow(b, TRUE)) << "answers: was disabled";

    EXPECT_EQ(SetCapture(a), nullptr);
    g_events.clear();
    // The return value is the previous capture window, which also has to be told of its loss
    // through WM_CAPTURECHANGED.
    EXPECT_EQ(SetCapture(b), a);
    ASSERT_EQ(messagesOf(a, {WM_CAPTURECHANGED}).size(), 1u);
    // Mouse input for another window goes to the capture window, in its coordinates.
    ASSERT_TRUE(winstub::mouseInput(a, WM_MOUSEMOVE, 5, 6, 0));
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_MOUSEMOVE, WM_MOUSEMOVE, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, b);
    RECT ra, rb;
    GetWindowRect(a, &ra);
    GetWindowRect(b, &rb);
    // The point goes from a's coordinates to the screen and then into b's. The children have no
    // frame, so their window rectangles can stand for their client origins.
    EXPECT_EQ(GET_X_LPARAM(msg.lParam), 5 + ra.left - rb.left);
    EXPECT_TRUE(ReleaseCapture());
    EXPECT_EQ(GetCapture(), nullptr);
    DestroyWindow(a);
    EXPECT_EQ(GetFocus(), nullptr);
}

TEST_F(Windows, GeometryOfFramesChildrenAndScreenPoints) {
    // This is the wanted client area, 400 x 130. The adjustment adds 6 to the width, and 23 for
    // the caption plus 6 to the height, giving a window of 406 x 159.
    RECT r{100, 100, 500, 230};
    ASSERT_TRUE(AdjustWindowRectEx(&r, WS_POPUP | WS_CAPTION, FALSE, 0));
    EXPECT_EQ(r.right - r.left, 400 + 6);
    EXPECT_EQ(r.bottom - r.top, 130 + 23 + 6);
    // Creating the window with the adjusted rectangle must bring the client area back to its
    // original size, with its corner at 100, 100.
    HWND top = CreateWindowExW(0, registerRecordingClass(), u"framed", WS_POPUP | WS_CAPTION, r.left, r.top,
                               r.right - r.left, r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
    RECT client;
    ASSERT_TRUE(GetClientRect(top, &client));
    EXPECT_EQ(client.right, 400);
    EXPECT_EQ(client.bottom, 130);
    POINT p{0, 0};
    ClientToScreen(top, &p);
    EXPECT_EQ(p.x, 100);
    EXPECT_EQ(p.y, 100);
    HWND c = child(top, 3, 30, 40, 50, 20);
    p = POINT{1, 2};
    ClientToScreen(c, &p);
    // The offsets add up: 100 + 30 + 1 = 131 across and 100 + 40 + 2 = 142 down. Converting back
    // relative to top removes only the first 100.
    EXPECT_EQ(p.x, 131);
    EXPECT_EQ(p.y, 142);
    ScreenToClient(top, &p);
    EXPECT_EQ(p.x, 31);
    EXPECT_EQ(p.y, 42);
    RECT desk;
    GetClientRect(GetDesktopWindow(), &desk);
    EXPECT_EQ(desk.right, 1920);

    // A top-level window without WS_POPUP always has a caption.
    HWND overlapped = CreateWindowExW(0, registerRecordingClass(), nullptr, 0, 0, 0, 400, 130, nullptr, nullptr,
                                      nullptr, nullptr);
    GetClientRect(overlapped, &client);
    // Here 130 is the outer height, so the caption and frame are taken off and 101 remains for the
    // client area.
    EXPECT_EQ(client.bottom, 130 - 23 - 6);
    EXPECT_TRUE(GetWindowLongW(overlapped, GWL_STYLE) & WS_CAPTION);
}

TEST_F(Windows, WindowLongsAndExtraBytes) {
    HWND h = topLevel();
    // The setter answers with the previous value, which is 0 for a new window.
    EXPECT_EQ(SetWindowLongPtrW(h, GWLP_USERDATA, 1234), 0);
    EXPECT_EQ(GetWindowLongPtrW(h, GWLP_USERDATA), 1234);
    EXPECT_EQ(GetWindowLongPtrW(h, 0), 0) << "the class has no extra bytes";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
    EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrW(h, GWLP_WNDPROC)), recordingProc);
    EXPECT_EQ(GetWindowLongPtrW(reinterpret_cast<HWND>(uintptr_t(4)), GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.cbWndExtra = 16;
    wc.lpszClassName = u"ExtraBytes";
    RegisterClassW(&wc);
    HWND e = CreateWindowExW(0, u"ExtraBytes", nullptr, WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    // With 16 extra bytes an eight-byte value fits at offset 8, taking bytes 8 to 15. At offset 9
    // it would need a 17th byte and is refused.
    SetWindowLongPtrW(e, 8, 77);
    EXPECT_EQ(GetWindowLongPtrW(e, 8), 77);
    EXPECT_EQ(SetWindowLongPtrW(e, 9, 1), 0) << "past the end";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
}

TEST_F(Windows, CloseDestroysThroughDefaultProcessing) {
    HWND h = topLevel();
    ASSERT_TRUE(winstub::closeWindow(h));
    // The close request is only queued, so the window lives until the pump delivers WM_CLOSE,
    // which recordingProc passes on to DefWindowProcW.
    EXPECT_TRUE(IsWindow(h));
    winstub::pumpMessages();
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(winstub::findWindow(u"RecordingWindow", u"top"), nullptr);
}

}  // namespace
