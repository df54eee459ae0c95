// The progress window.
#include "kelto_render_max/utils/progress_wnd.h"

#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_text.h"
#include "platform/max/max_interface.h"

#include <cmath>
#include <cstdio>

namespace CDLUtils {

namespace {

// 99:59:59.9: the longest time the line shows.
const double kMaxDuration = 100.0 * 3600.0 * 1000.0 - 100.0;

// Shows a long operation in a small window and lets the user cancel it. open resets the state,
// shows the window and disables the owner; the operation then sets total and progress and calls
// update, which refreshes the display and pumps messages; close hides the window and enables the
// owner. The cancelled flag joins the two sides: the Cancel button and setAbort store it, getAbort
// and update read it. A click can only arrive while messages are pumped, so a caller that seldom
// calls update reacts late.
int loadInt(int* p) { return InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(p), 0, 0); }
void storeInt(int* p, int v) { InterlockedExchange(reinterpret_cast<LONG volatile*>(p), v); }

// A null text clears the control. The converted string lives until this function returns, which
// covers the call that uses it.
void setText(HWND window, const char* text) {
    if (!window) return;
    Utf16Temp wide(text ? text : "");
    SetWindowTextW(window, wide.get());
}

// For a child window the menu argument carries the control id, which is how the Cancel button is
// recognised in OnCommand.
HWND makeChild(HWND parent, const WCHAR* cls, const WCHAR* text, int x, int y, int w, int h, int id, HFONT font) {
    HWND child = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE, x, y, w, h, parent,
                                 reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), nullptr, nullptr);
    if (child && font) SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
    return child;
}

}  // namespace

void formatDuration(double milliseconds, char* text, int capacity) {
    if (!text || capacity <= 0) return;
    if (!(milliseconds > 0)) milliseconds = 0;  // NaN as well
    if (milliseconds > kMaxDuration) milliseconds = kMaxDuration;
    // Rounded to tenths first, so that 59.96 s reads 00:01:00.0, not 00:00:60.0.
    long long tenths = std::llround(milliseconds / 100.0);
    // 3,725,400 ms are 37254 tenths: 1 hour, 62 % 60 = 2 minutes and 54 tenths of a second, shown
    // as 01:02:05.4.
    int hours = int(tenths / 36000);
    int minutes = int((tenths / 600) % 60);
    double seconds = double(tenths % 600) / 10.0;
    safeSnprintf(text, capacity, "%02i:%02i:%04.1f", hours, minutes, seconds);
}

CindralProgressWnd::CindralProgressWnd(HWND ownerWindow)
    : owner(ownerWindow),
      progressBar(nullptr),
      timeLine(nullptr),
      statusLine(nullptr),
      brush(nullptr),
      progress(0),
      total(0),
      cancelled(0),
      startTime(0),
      lastRefresh(0),
      font(nullptr) {
    IColorManager* colors = GetColorManager();
    brush = colors ? CreateSolidBrush(colors->GetColor(kColorBackground)) : GetSysColorBrush(COLOR_WINDOW);
    // After a failure the font and the control handles stay null, which setText and the progress
    // bar calls test for.
    if (!Create(400, 130, u"Emberon Operation", owner, 0, WS_EX_COMPOSITED | WS_EX_TOOLWINDOW, brush)) {
        logPrintf("[ERROR] The progress window could not be created (error %u)\n", unsigned(GetLastError()));
        return;
    }
    RECT client = {0, 0, 0, 0};
    GetClientRect(hWnd, &client);
    const int w = client.right - client.left, h = client.bottom - client.top;
    // A negative height asks for an 11-unit character height rather than a cell height.
    font = CreateFontW(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       ANTIALIASED_QUALITY, FF_SWISS, u"Arial");
    statusLine = makeChild(hWnd, u"STATIC", u"", 2, 7, w - 4, 20, 0, font);
    timeLine = makeChild(hWnd, u"STATIC", u"", 2, 27, w - 4, 20, 0, font);
    progressBar = makeChild(hWnd, PROGRESS_CLASSW, u"Progress", 2, 47, w - 4, 15, 0, nullptr);
    if (progressBar) {
        SendMessageW(progressBar, PBM_SETRANGE32, 0, kBarRange);
        SendMessageW(progressBar, PBM_SETPOS, 0, 0);
    }
    makeChild(hWnd, u"BUTTON", u"Cancel", w / 2 - 50, h - 25, 100, 20, kCancelId, nullptr);
}

CindralProgressWnd::~CindralProgressWnd() {
    if (hWnd) {
        // An owner left disabled would lock the host's user out.
        if (owner && IsWindowVisible(hWnd)) EnableWindow(owner, TRUE);
        HWND window = hWnd;
        // DestroyWindow fails, for example, on a thread that did not make the window. The list
        // must not keep a pointer to this object after it is gone.
        if (!DestroyWindow(window)) windowList().removeObject(this);
        hWnd = nullptr;
    }
    // The font goes after the window because the two text controls were using it.
    if (font) DeleteObject(font);
    // The class keeps the brush it was first registered with.
    if (brush && brush != FindClassBrush(u"CIWndInstantable")) DeleteObject(brush);
}

int CindralProgressWnd::UseBackBuffer() { return 0; }

int CindralProgressWnd::OnEraseBkgnd() {
    if (!hWnd || !brush) return 0;
    HDC dc = GetDC(hWnd);
    if (!dc) return 0;
    RECT client = {0, 0, 0, 0};
    GetClientRect(hWnd, &client);
    FillRect(dc, &client, brush);
    ReleaseDC(hWnd, dc);
    return 1;
}

// Only the flag changes here; the loop in update sees it after dispatching the click and hides the
// window.
void CindralProgressWnd::OnCommand(int id) {
    if (id == kCancelId) storeInt(&cancelled, 1);
}

// The returned brush stays owned by this object; its colour matches the text background set here,
// so the labels blend into the window.
HBRUSH CindralProgressWnd::OnCtlColorStatic(HWND, HDC dc) {
    IColorManager* colors = GetColorManager();
    if (!colors) return nullptr;
    SetTextColor(dc, colors->GetColor(kColorText));
    SetBkColor(dc, colors->GetColor(kColorBackground));
    return brush;
}

bool CindralProgressWnd::resetTotal() { return false; }
int CindralProgressWnd::reserved6() { return 0; }

// Unlike the base, this keeps zero and negative totals as they are; update then leaves the time
// line and bar alone.
int CindralProgressWnd::setTotal(int n) {
    int old = total;
    storeInt(&total, n);
    return old;
}

int CindralProgressWnd::getTotal() { return loadInt(&total); }
void CindralProgressWnd::setProgress(int n) { storeInt(&progress, n); }
int CindralProgressWnd::getProgress() { return loadInt(&progress); }
void CindralProgressWnd::reserved12() {}

void CindralProgressWnd::setStatusText(const char* text) { setText(statusLine, text); }

int CindralProgressWnd::getAbort() { return loadInt(&cancelled); }
int CindralProgressWnd::reserved15() { return loadInt(&cancelled); }

void CindralProgressWnd::setAbort(int value) {
    // Listeners hear of the value before getAbort answers it. A value of 0 withdraws an earlier
    // cancel.
    ProgressCallback::setAbort(value);
    storeInt(&cancelled, value);
}

bool CindralProgressWnd::pumpsMessages() { return true; }

void CindralProgressWnd::update() {
    if (!hWnd) return;
    if (loadInt(&cancelled)) {
        // Stopped through setAbort: the window goes as after a Cancel click,
        // without pumping.
        if (IsWindowVisible(hWnd)) {
            if (owner) EnableWindow(owner, TRUE);
            ShowWindow(hWnd, SW_HIDE);
        }
        return;
    }
    const int n = loadInt(&total), done = loadInt(&progress);
    const DWORD now = GetTickCount();
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF9C to 100 is 200
    // ms. Refreshes are thus more than 100 ms apart, while the messages below are pumped on every
    // call.
    if (n > 0 && DWORD(now - lastRefresh) > 100) {
        lastRefresh = now;
        const double elapsed = double(DWORD(now - startTime));
        // The whole duration, not the rest; double and clamped, so a long run
        // over a large total cannot overflow.
        double estimate = done < 1 ? 0.0 : std::floor(elapsed / double(done) * double(n));
        if (estimate > kMaxDuration) estimate = kMaxDuration;
        char a[32], b[32], line[96];
        formatDuration(elapsed, a, sizeof a);
        formatDuration(estimate, b, sizeof b);
        // With 25 of 100 steps done after 30,000 ms the estimate is 120,000 ms, and the line reads
        // [00:00:30.0] [00:02:00.0 est].
        safeSnprintf(line, sizeof line, "[%s] [%s est]", a, b);
        setText(timeLine, line);
        double fraction = double(done) / double(n);
        if (fraction < 0) fraction = 0;
        if (fraction > 1) fraction = 1;
        if (progressBar) SendMessageW(progressBar, PBM_SETPOS, WPARAM(int(fraction * kBarRange)), 0);
    }
    MSG msg;
    // The null window takes messages for every window of this thread, so the host keeps repainting
    // during the operation.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // Not ours to take: the loop that waits for it gets it again.
            PostQuitMessage(int(msg.wParam));
            // Another turn would fetch the reposted WM_QUIT again, without end.
            break;
        }
        // Dropped for all windows of the thread, so Alt+F4 cannot close one in the middle of the
        // operation.
        if (msg.message == WM_CLOSE || msg.message == WM_SYSKEYDOWN) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        // Tested after each message, so a cancel takes effect at once and later messages wait for
        // the next loop.
        if (loadInt(&cancelled)) {
            if (owner) EnableWindow(owner, TRUE);
            if (hWnd) ShowWindow(hWnd, SW_HIDE);
            break;
        }
    }
}

int CindralProgressWnd::reserved22() { return 0; }
void CindralProgressWnd::reserved23() {}
void CindralProgressWnd::reserved25() {}
void CindralProgressWnd::reserved26() {}
void CindralProgressWnd::beginThreads() {}
void CindralProgressWnd::endThreads() {}
void CindralProgressWnd::reserved29() {}
void CindralProgressWnd::reserved30() {}

void CindralProgressWnd::open() {
    if (!hWnd) return;
    storeInt(&progress, 0);
    // Must be cleared before the update below, which would otherwise hide the window again at
    // once.
    storeInt(&cancelled, 0);
    startTime = GetTickCount();
    lastRefresh = 0;
    // Nothing of the previous operation stays on show.
    setText(timeLine, "");
    if (progressBar) SendMessageW(progressBar, PBM_SETPOS, 0, 0);
    ShowWindow(hWnd, SW_SHOW);
    if (owner) EnableWindow(owner, FALSE);
    update();
}

void CindralProgressWnd::close() {
    if (!hWnd) return;
    // The owner is enabled before the window hides; a disabled owner could not be activated, and
    // Windows might bring another program to the front.
    if (owner) EnableWindow(owner, TRUE);
    ShowWindow(hWnd, SW_HIDE);
}

void CindralProgressWnd::reserved33() {}
void CindralProgressWnd::reserved34() {}
void CindralProgressWnd::reserved40() {}
void CindralProgressWnd::vprint(int, const char*, va_list) {}

}  // namespace CDLUtils
