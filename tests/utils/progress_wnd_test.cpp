// The progress window: its controls, the time line under a fake clock, the
// message pump with Cancel, and what it looks like.
#include "kelto_render_max/utils/progress_wnd.h"
#include "platform/max/max_interface_testing.h"
#include "platform/win/win32_threads_testing.h"
#include "platform/win/win32_user_testing.h"
#include "tests/support/picture_png.h"
#include "tests/utils/host_window.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using namespace CDLUtils;

namespace {

// Tests post WM_USER + 5 to the host and read this count to learn whether update dispatched what
// was queued. SetUp puts it back to 0, so a fixture test sees its own messages alone.
int g_userMessages = 0;

// Swallows the marker message after counting it and leaves the rest to DefWindowProcW, so the host
// otherwise behaves like an ordinary window, for example when it is enabled or disabled.
LRESULT hostProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_USER + 5) {
        ++g_userMessages;
        return 0;
    }
    return DefWindowProcW(w, m, wp, lp);
}

std::u16string textOf(HWND window) {
    // The zero fill gives an empty string when nothing is copied. Texts longer than 255 characters
    // would come back cut.
    WCHAR buf[256] = {};
    GetWindowTextW(window, buf, 256);
    return buf;
}

RECT childRect(HWND parent, HWND child) {
    RECT r = {0, 0, 0, 0};
    GetWindowRect(child, &r);
    // GetWindowRect answers in screen coordinates. The count of 2 makes the call treat the
    // rectangle as two points, left/top and right/bottom, and move both into the parent's client
    // area.
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// Starts at -1, which is neither of the values the test sets (0 and 1), so a notification that
// never arrives cannot pass for one that did.
class Listener : public KUtils::ProgressListener {
public:
    void abortChanged(int value) override { last = value; }
    int last = -1;
};

// A host main window as owner, the fake clock at 50 s.
class ProgressWndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Being static, the class object is built once, at the first SetUp, and then shared by
        // later tests, while the host window is created anew for each of them.
        static HostWindowClass hostClass{u"TestProgressHost", hostProc};
        host = hostClass.create();
        ASSERT_NE(host, nullptr);
        maxstub::resetHostInterface();
        winstub::installFakeClock(50000, winstub::FakeSleep::advance);
        g_userMessages = 0;
    }
    void TearDown() override {
        winstub::removeFakeClock();
        maxstub::resetHostInterface();
        // Windows go first, then the queue is emptied. A message that a test leaves behind on
        // purpose, such as the marker after a Cancel click, must not be pumped by the next test's
        // update.
        winstub::destroyThreadWindows();
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
    HWND host = nullptr;
};

// --- formatDuration ----------------------------------------------------------------

TEST(FormatDuration, HoursMinutesSecondsWithOneDecimal) {
    // The rows cover rounding and both limits. 3599949 ms is 59 min 59.949 s and rounds down to
    // .9, so the hour is not reached. Negative times show as zero, and anything too long for the
    // two-digit hours is held at 99:59:59.9.
    struct Case {
        double ms;
        const char* text;
    } cases[] = {
        {0, "00:00:00.0"},
        {1500, "00:00:01.5"},
        {6000, "00:00:06.0"},
        {61000, "00:01:01.0"},
        {59960, "00:01:00.0"},  // rounds up into the next minute
        {3599949, "00:59:59.9"},
        {3600000 + 2 * 60000 + 3400, "01:02:03.4"},
        {-5000, "00:00:00.0"},
        {1e300, "99:59:59.9"},
    };
    for (const Case& c : cases) {
        char text[32];
        formatDuration(c.ms, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.ms;
    }
    // The full text 00:00:01.5 takes 11 bytes with its terminator, so six bytes force a cut, and
    // the last of them has to stay the terminator.
    char small[6] = "xxxxx";
    formatDuration(1500, small, sizeof small);
    EXPECT_EQ(small[5], '\0');
    formatDuration(1500, nullptr, 10);  // nothing happens
}

// --- construction ------------------------------------------------------------------

TEST_F(ProgressWndTest, BuildsAHiddenOwnedWindowWithItsControls) {
    CindralProgressWnd wnd(host);
    ASSERT_NE(wnd.hWnd, nullptr);
    EXPECT_FALSE(IsWindowVisible(wnd.hWnd));
    EXPECT_EQ(GetWindow(wnd.hWnd, GW_OWNER), host);
    EXPECT_EQ(textOf(wnd.hWnd), u"Emberon Operation");
    // The mask keeps just the two bits under test, because the system may set further extended
    // style bits on its own.
    EXPECT_EQ(DWORD(GetWindowLongW(wnd.hWnd, GWL_EXSTYLE)) & (WS_EX_COMPOSITED | WS_EX_TOOLWINDOW),
              WS_EX_COMPOSITED | WS_EX_TOOLWINDOW);
    // Style 0 is not adjusted: the 400 x 130 rectangle includes the frame,
    // and the controls are laid out on the client area that is left.
    RECT frame, client;
    GetWindowRect(wnd.hWnd, &frame);
    EXPECT_EQ(frame.right - frame.left, 400);
    EXPECT_EQ(frame.bottom - frame.top, 130);
    GetClientRect(wnd.hWnd, &client);
    const LONG w = client.right, h = client.bottom;
    // The handle must lead back to the C++ object.
    EXPECT_EQ(CIWnd::findWindow(wnd.hWnd), &wnd);
    EXPECT_EQ(wnd.backBuffer.pixels, nullptr) << "no back buffer";

    // Positions follow from the measured client size, so the test does not depend on the frame's
    // thickness. The three lines keep 2 pixels free at the left and right and stack without gaps,
    // ending at 27, 47 and 62. The button is 100 by 20, centred, with its lower edge 5 pixels
    // above the client's bottom.
    struct Expected {
        HWND window;
        const char16_t* cls;
        RECT r;
    } expected[] = {
        {wnd.statusLine, u"STATIC", {2, 7, w - 2, 27}},
        {wnd.timeLine, u"STATIC", {2, 27, w - 2, 47}},
        {wnd.progressBar, u"msctls_progress32", {2, 47, w - 2, 62}},
        {GetDlgItem(wnd.hWnd, 2), u"BUTTON", {w / 2 - 50, h - 25, w / 2 + 50, h - 5}},
    };
    for (const Expected& e : expected) {
        ASSERT_NE(e.window, nullptr) << std::string(e.cls, e.cls + 1);
        WCHAR cls[64] = {};
        GetClassNameW(e.window, cls, 64);
        EXPECT_EQ(std::u16string(cls), e.cls);
        EXPECT_EQ(GetParent(e.window), wnd.hWnd);
        EXPECT_TRUE(DWORD(GetWindowLongW(e.window, GWL_STYLE)) & WS_VISIBLE);
        RECT r = childRect(wnd.hWnd, e.window);
        EXPECT_EQ(r.left, e.r.left);
        EXPECT_EQ(r.top, e.r.top);
        EXPECT_EQ(r.right, e.r.right);
        EXPECT_EQ(r.bottom, e.r.bottom);
    }
    EXPECT_EQ(textOf(wnd.progressBar), u"Progress");
    EXPECT_EQ(textOf(GetDlgItem(wnd.hWnd, 2)), u"Cancel");
    // The -1 values make it visible if the bar does not fill in the range. Its upper end, 65535,
    // is the scale of the bar positions expected in the update tests.
    PBRANGE range = {-1, -1};
    SendMessageW(wnd.progressBar, PBM_GETRANGE, 0, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, 65535);
    EXPECT_EQ(SendMessageW(wnd.progressBar, PBM_GETPOS, 0, 0), 0);
    EXPECT_NE(SendMessageW(wnd.statusLine, WM_GETFONT, 0, 0), 0) << "the text lines use their font";
    EXPECT_EQ(wnd.progress, 0);
    EXPECT_EQ(wnd.total, 0);
    EXPECT_EQ(wnd.cancelled, 0);
}

TEST_F(ProgressWndTest, DestructionRemovesTheWindowAndFreesItsObjects) {
    const size_t windows = winstub::liveWindowCount(), gdi = winstub::liveGdiObjectCount();
    const int listed = CIWnd::windowList().count;
    {
        // The first one may give its brush to the window class for good.
        CindralProgressWnd first(host);
    }
    // The baseline for the second window is taken here and not at the start: one brush may stay
    // behind after the first window, but a second window must add nothing to that.
    const size_t gdiAfterFirst = winstub::liveGdiObjectCount();
    EXPECT_LE(gdiAfterFirst, gdi + 1);
    HWND h;
    {
        CindralProgressWnd wnd(host);
        h = wnd.hWnd;
        // The window is destroyed while still open, without close, so the destructor itself has to
        // enable the owner again.
        wnd.open();
        EXPECT_FALSE(IsWindowEnabled(host));
    }
    EXPECT_FALSE(IsWindow(h));
    EXPECT_TRUE(IsWindowEnabled(host)) << "an open window gives the owner back";
    EXPECT_EQ(winstub::liveWindowCount(), windows);
    EXPECT_EQ(winstub::liveGdiObjectCount(), gdiAfterFirst);
    EXPECT_EQ(CIWnd::windowList().count, listed);
}

// --- open, close, texts ---------------------------------------------------------------

TEST_F(ProgressWndTest, OpenShowsAndDisablesTheOwnerCloseUndoesIt) {
    CindralProgressWnd wnd(host);
    // Progress and the cancel flag are made dirty first, so the zeros read after open prove that
    // open resets them. The fake clock has not moved since SetUp, hence the start time of 50000.
    wnd.setProgress(7);
    wnd.cancelled = 1;
    wnd.open();
    EXPECT_TRUE(IsWindowVisible(wnd.hWnd));
    EXPECT_FALSE(IsWindowEnabled(host));
    EXPECT_EQ(wnd.getProgress(), 0);
    EXPECT_EQ(wnd.getAbort(), 0);
    EXPECT_EQ(wnd.startTime, 50000u);
    wnd.close();
    EXPECT_FALSE(IsWindowVisible(wnd.hWnd));
    EXPECT_TRUE(IsWindowEnabled(host));
}

TEST_F(ProgressWndTest, StatusTextIsConvertedAndNullEmptiesIt) {
    CindralProgressWnd wnd(host);
    // The bytes C3 A9 are the UTF-8 form of U+00E9, so two input bytes must become one UTF-16
    // character on show.
    wnd.setStatusText("Temp\xC3\xA9rature");
    EXPECT_EQ(textOf(wnd.statusLine), u"Temp\u00E9rature");
    wnd.setStatusText(nullptr);
    EXPECT_EQ(textOf(wnd.statusLine), u"");
}

TEST_F(ProgressWndTest, CallbackSlotsOfTheWindow) {
    CindralProgressWnd wnd(host);
    // Going through the base reference checks the window as code that knows just the callback
    // interface would use it.
    KUtils::ProgressCallback& cb = wnd;
    // setTotal returns the total it replaces: storing 0 gives 0, storing 40 gives 0 again, and
    // storing 50 gives 40.
    EXPECT_EQ(cb.setTotal(0), 0);
    EXPECT_EQ(cb.getTotal(), 0) << "a plain store: 0 stays 0";
    EXPECT_EQ(cb.setTotal(40), 0);
    EXPECT_EQ(cb.setTotal(50), 40);
    cb.addTotal(5);
    EXPECT_EQ(cb.getTotal(), 50) << "addTotal does not change what the window shows";
    EXPECT_FALSE(cb.resetTotal());
    EXPECT_EQ(cb.getTotal(), 50);
    EXPECT_TRUE(cb.pumpsMessages());
    cb.info(0, "dropped %d", 1);
    cb.printInfo("dropped");
    cb.error("dropped %s", "too");
    Listener listener;
    cb.addListener(&listener);
    cb.setAbort(1);
    EXPECT_EQ(listener.last, 1);
    EXPECT_EQ(cb.getAbort(), 1);
    cb.setAbort(0);
    EXPECT_EQ(listener.last, 0);
    EXPECT_EQ(cb.getAbort(), 0);
    // The listener is declared after the window and so is destroyed before it. Removing it here
    // keeps the window from being left with a pointer to a dead object.
    cb.removeListener(&listener);
}

// --- update ------------------------------------------------------------------------------

TEST_F(ProgressWndTest, TimeLineShowsElapsedAndEstimatedDuration) {
    CindralProgressWnd wnd(host);
    wnd.setAbort(0);
    wnd.open();
    wnd.setTotal(100);
    // With 25 of 100 done after 1500 ms, the estimate for the whole job is 1500 * 100 / 25 = 6000
    // ms. The bar gets 65535 * 25 / 100 = 16383.75, cut to 16383.
    winstub::advanceFakeClock(1500);
    wnd.setProgress(25);
    wnd.update();
    EXPECT_EQ(textOf(wnd.timeLine), u"[00:00:01.5] [00:00:06.0 est]");
    EXPECT_EQ(SendMessageW(wnd.progressBar, PBM_GETPOS, 0, 0), 16383);

    // Within 100 ms of the last refresh nothing changes on show.
    winstub::advanceFakeClock(100);
    wnd.setProgress(50);
    wnd.update();
    EXPECT_EQ(textOf(wnd.timeLine), u"[00:00:01.5] [00:00:06.0 est]");
    // This makes 101 ms since the last refresh, just past the limit. Elapsed is 1601 ms, shown as
    // 1.6, and the estimate is 1601 * 100 / 50 = 3202 ms, shown as 3.2. The bar is cut from
    // 32767.5 to 32767.
    winstub::advanceFakeClock(1);
    wnd.update();
    EXPECT_EQ(textOf(wnd.timeLine), u"[00:00:01.6] [00:00:03.2 est]");
    EXPECT_EQ(SendMessageW(wnd.progressBar, PBM_GETPOS, 0, 0), 32767);

    // Before any progress the estimate is 0.
    winstub::advanceFakeClock(200);
    // Zero progress would be a division by zero in the estimate, so that case needs its own
    // answer. Elapsed time goes on as usual: 1601 + 200 = 1801 ms.
    wnd.setProgress(0);
    wnd.update();
    EXPECT_EQ(textOf(wnd.timeLine), u"[00:00:01.8] [00:00:00.0 est]");
}

TEST_F(ProgressWndTest, ExtremeCountsNeitherOverflowNorLeaveTheBar) {
    CindralProgressWnd wnd(host);
    wnd.open();
    // The rows run in order on one open window, so elapsed time adds up. The first step,
    // 3000000000 ms or about 833 hours, already passes the longest text, and later rows stay
    // there. Progress 25 of 10 still estimates about 333 hours, while its bar stops at 65535.
    // Progress -3 counts as none. Every step exceeds 100 ms, so each update refreshes.
    struct Case {
        int total, progress;
        uint64_t advance;
        const char16_t* line;
        LRESULT bar;
    } cases[] = {
        {INT_MAX, 1, 3000000000ull, u"[99:59:59.9] [99:59:59.9 est]", 0},
        {INT_MAX, INT_MAX, 1000, u"[99:59:59.9] [99:59:59.9 est]", 65535},
        {10, 25, 1000, u"[99:59:59.9] [99:59:59.9 est]", 65535},
        {10, -3, 1000, u"[99:59:59.9] [00:00:00.0 est]", 0},
    };
    for (const Case& c : cases) {
        wnd.setTotal(c.total);
        wnd.setProgress(c.progress);
        winstub::advanceFakeClock(c.advance);
        wnd.update();
        EXPECT_EQ(textOf(wnd.timeLine), c.line) << c.total << " " << c.progress;
        EXPECT_EQ(SendMessageW(wnd.progressBar, PBM_GETPOS, 0, 0), c.bar) << c.total << " " << c.progress;
    }
}

// With a total of 0 there is nothing to divide by, so the time line stays empty even after 5
// seconds. The message loop must run all the same, or the windows would stop responding in jobs
// that set no total.
TEST_F(ProgressWndTest, ZeroTotalRefreshesNothingButStillPumps) {
    CindralProgressWnd wnd(host);
    wnd.open();
    winstub::advanceFakeClock(5000);
    wnd.setProgress(3);
    PostMessageW(host, WM_USER + 5, 0, 0);
    wnd.update();
    EXPECT_EQ(g_userMessages, 1);
    EXPECT_EQ(textOf(wnd.timeLine), u"");
    EXPECT_EQ(SendMessageW(wnd.progressBar, PBM_GETPOS, 0, 0), 0);
}

TEST_F(ProgressWndTest, CancelClickAbortsHidesAndGivesTheOwnerBack) {
    CindralProgressWnd wnd(host);
    wnd.setAbort(0);
    wnd.open();
    wnd.setTotal(10);
    ASSERT_TRUE(winstub::clickControl(wnd.hWnd, CindralProgressWnd::kCancelId));
    PostMessageW(host, WM_USER + 5, 0, 0);  // behind the click
    wnd.update();
    EXPECT_EQ(wnd.getAbort(), 1);
    EXPECT_EQ(wnd.reserved15(), 1);
    EXPECT_FALSE(IsWindowVisible(wnd.hWnd));
    EXPECT_TRUE(IsWindowEnabled(host));
    EXPECT_EQ(g_userMessages, 0) << "pumping stops at the click";

    // From now on update does nothing at all.
    const std::u16string line = textOf(wnd.timeLine);
    winstub::advanceFakeClock(1000);
    wnd.setProgress(5);
    wnd.update();
    EXPECT_EQ(g_userMessages, 0);
    EXPECT_EQ(textOf(wnd.timeLine), line);
    EXPECT_EQ(wnd.getAbort(), 1);
}

TEST_F(ProgressWndTest, SetAbortHidesTheWindowAtTheNextUpdateWithoutPumping) {
    CindralProgressWnd wnd(host);
    wnd.open();
    // setAbort by itself is not expected to hide anything; the window goes away in the update that
    // follows. The marker stays unread, as after a click.
    wnd.setAbort(1);
    PostMessageW(host, WM_USER + 5, 0, 0);
    wnd.update();
    EXPECT_FALSE(IsWindowVisible(wnd.hWnd));
    EXPECT_TRUE(IsWindowEnabled(host));
    EXPECT_EQ(g_userMessages, 0);
}

TEST_F(ProgressWndTest, QuitMessageIsPostedAgain) {
    CindralProgressWnd wnd(host);
    wnd.open();
    // The pump takes WM_QUIT out of the queue, and if it were not posted again the host's own loop
    // would never learn that it should end. The exit code 7 has to survive the trip in wParam.
    PostQuitMessage(7);
    wnd.update();
    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 7u);
}

TEST_F(ProgressWndTest, CloseAndSystemKeysAreDropped) {
    CindralProgressWnd wnd(host);
    wnd.open();
    PostMessageW(wnd.hWnd, WM_CLOSE, 0, 0);
    // Alt+F4 arrives as this message. Passed on to the default handling, either message would end
    // in the window being destroyed while the job is still using it.
    PostMessageW(wnd.hWnd, WM_SYSKEYDOWN, VK_F4, 0x20000000);
    PostMessageW(host, WM_USER + 5, 0, 0);
    wnd.update();
    EXPECT_TRUE(IsWindow(wnd.hWnd));
    EXPECT_TRUE(IsWindowVisible(wnd.hWnd));
    EXPECT_EQ(g_userMessages, 1) << "the rest is dispatched";
}

TEST_F(ProgressWndTest, WithoutAWindowEverythingIsANoOp) {
    CindralProgressWnd wnd(host);
    // The window dies before its object, and the handle must be cleared with it. The owner is
    // checked at the end because open must not disable it when there is no window whose closing
    // would enable it again.
    ASSERT_TRUE(DestroyWindow(wnd.hWnd));
    EXPECT_EQ(wnd.hWnd, nullptr);
    wnd.open();
    wnd.setTotal(3);
    wnd.setProgress(1);
    wnd.update();
    wnd.close();
    EXPECT_TRUE(IsWindowEnabled(host));
}

// --- colours and picture -----------------------------------------------------------------

TEST_F(ProgressWndTest, WithoutColourManagerSystemColoursAreUsed) {
    maxstub::removeColorManager();
    CindralProgressWnd wnd(host);
    // GetSysColorBrush hands out a brush owned by the system, so the handles can be compared
    // directly, and the window must not delete this one.
    EXPECT_EQ(wnd.brush, GetSysColorBrush(COLOR_WINDOW));
    HDC dc = GetDC(wnd.statusLine);
    EXPECT_EQ(wnd.OnCtlColorStatic(wnd.statusLine, dc), nullptr);
    ReleaseDC(wnd.statusLine, dc);
    wnd.open();
    winstub::Picture pic;
    ASSERT_TRUE(winstub::captureWindow(wnd.hWnd, &pic));
    EXPECT_EQ(pic.at(200, 80), GetSysColor(COLOR_WINDOW));
}

TEST_F(ProgressWndTest, PictureShowsHostColoursAndTheBarFill) {
    const COLORREF background = RGB(40, 60, 80), text = RGB(250, 240, 10);
    // The colours are set before the window is built, since its brush already exists once the
    // constructor has run. Two colours far apart let the pixel counts below tell text from
    // background.
    maxstub::setUiColors(background, text);
    CindralProgressWnd wnd(host);
    wnd.setAbort(0);
    wnd.open();
    wnd.setStatusText("Building the light cache");
    wnd.setTotal(100);
    winstub::advanceFakeClock(1500);
    wnd.setProgress(40);
    wnd.update();

    winstub::Picture shown, pic;
    ASSERT_TRUE(winstub::captureWindow(wnd.hWnd, &shown));
    // Into the build folder, and read back from the file.
    ASSERT_TRUE(test_support::writePng("progress_window.png", shown));
    ASSERT_TRUE(test_support::readPng("progress_window.png", &pic));
    RECT client;
    GetClientRect(wnd.hWnd, &client);
    ASSERT_EQ(pic.width, client.right);
    ASSERT_EQ(pic.height, client.bottom);
    EXPECT_EQ(pic.pixels, shown.pixels);
    const int w = pic.width;

    // Background between the bar and the button, and behind the text lines.
    EXPECT_EQ(pic.at(200, 80), background);
    EXPECT_EQ(pic.at(1, 1), background);
    // The status line covers w - 4 by 20 pixels, and more than half of them must stay background.
    // The text is asked for just over 20 pixels, which leaves room for differences between fonts.
    EXPECT_GT(pic.count(background, 2, 7, w - 2, 27), size_t(w - 4) * 20 / 2);
    EXPECT_GT(pic.count(text, 2, 7, w - 2, 27), 20u) << "the status line in the host's text colour";
    EXPECT_GT(pic.count(text, 2, 27, w - 2, 47), 20u) << "the time line as well";

    // The bar's inside (one pixel of frame) is filled to 40 %.
    const COLORREF bar = GetSysColor(COLOR_HIGHLIGHT);
    // The bar is w - 4 wide, and the frame takes one more pixel on each side. A single pixel row
    // at y = 54, about mid-height between 47 and 62, is enough to measure the fill, and the
    // tolerance amounts to 1.5 pixels.
    const int inside = w - 4 - 2;
    size_t filled = pic.count(bar, 3, 54, w - 3, 55);
    EXPECT_NEAR(double(filled) / inside, 0.40, 1.5 / inside);
}

}  // namespace
