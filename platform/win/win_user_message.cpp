// Window messages: sending, posting, default processing, translation of keys,
// timers, focus, capture, activation and the input state.
#include "win_user_internal.h"
#include "win32_user_testing.h"

#include <atomic>

namespace winstub {
namespace {

using namespace user;

// Both bits travel together as the queue kind for messages that PostMessageW hands to
// postToThread.
const DWORD kPostedKind = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
const UINT kTimerMinimum = 10;
const UINT kTimerMaximum = 0x7FFFFFFF;
// Counted in WCHARs, so 1,048,576 of them. setText cuts longer text at this length instead of
// failing.
const size_t kMaxText = 1u << 20;

// Threads with timers, for waking them when the fake clock moves. Under the
// dispatch lock.
SysVector<std::shared_ptr<ThreadState>>& timerThreads() {
    // The vector is built in malloc memory and never destroyed, so no destructor runs at exit
    // while some thread might still set or count timers.
    static auto* t = new (std::malloc(sizeof(SysVector<std::shared_ptr<ThreadState>>)))
        SysVector<std::shared_ptr<ThreadState>>;
    return *t;
}

// Source of ids for timers without a window. SetTimer returns 0 for failure, so when the counter
// wraps to 0 it restarts at 0x7FF0.
UINT_PTR g_nextThreadTimer = 0x7FF0;  // under the dispatch lock

// Keys held (scripted input) and the cursor. Under the user lock.
bool g_keys[256];
// Screen coordinates. PostMessageW stamps this position into each message it builds.
POINT g_cursorPos{0, 0};
HCURSOR g_cursor = nullptr;

// The filter has three forms: -1 selects only timers without a window, null selects every timer,
// and another handle selects that exact window's timers, not those of its children.
bool timerMatches(const QueueTimer& t, HWND filter) {
    if (filter == reinterpret_cast<HWND>(intptr_t(-1))) return t.window == nullptr;
    return !filter || t.window == filter;
}

// Writes the stored text directly and sends no message, so DefWindowProcW can use it for both
// WM_NCCREATE and WM_SETTEXT. Null text clears the title. Only a missing window or one in
// Life::gone is refused.
bool setText(HWND h, LPCWSTR text) {
    UserGuard g(userLock());
    Window* w = lookup(h);
    if (!w || w->life == Life::gone) return false;
    try {
        if (!text) {
            w->text.clear();
        } else {
            size_t n = 0;
            while (text[n] && n < kMaxText) ++n;
            w->text.assign(text, n);
        }
    } catch (const std::bad_alloc&) {
        // The allocation failure becomes an error code here, so no C++ exception travels out
        // through a window procedure.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

// Climbs the parent chain from inner, and inner counts as within itself. It takes no lock, so the
// caller must hold the user lock, as SetActiveWindow does.
bool isWithinWindow(HWND inner, HWND outer) {
    for (Window* w = lookup(inner); w; w = w->parent ? lookup(w->parent) : nullptr)
        if (w->handle == outer) return true;
    return false;
}

// Returns 0 for a key without a character, and TranslateMessage then queues nothing. Only letters
// react to shift: 'A' (0x41) without it becomes 0x41 - 0x41 + 0x61 = 0x61, 'a', while a digit
// stays the same digit.
WCHAR keyCharacter(UINT key, bool shift) {
    if (key >= 'A' && key <= 'Z') return WCHAR(shift ? key : key - 'A' + 'a');
    if (key >= '0' && key <= '9') return WCHAR(key);
    switch (key) {
    case VK_SPACE: return u' ';
    case VK_RETURN: return u'\r';
    case VK_ESCAPE: return 0x1B;
    case VK_TAB: return u'\t';
    case VK_BACK: return 0x08;
    default: return 0;
    }
}

}  // namespace

// --- queue hooks ------------------------------------------------------------------------

void routeMouseMessage(DWORD threadId, MSG& msg) {
    // Redirects a mouse message to the thread's capture window. With no live capture, or when the
    // message is already addressed to it, nothing changes.
    UserGuard g(userLock());
    ThreadInput& ti = threadInput(threadId);
    Window* capture = lookupAlive(ti.capture);
    if (!capture || msg.hwnd == ti.capture) return;
    msg.hwnd = ti.capture;
    // A wheel message carries screen coordinates in lParam, which hold for any window. The others
    // carry client coordinates and must be worked out again for the new target.
    if (msg.message != WM_MOUSEWHEEL) {
        POINT o = clientOrigin(*capture);
        // With the pointer at (120, 80) and a client origin of (100, 50), the result is (20, 30).
        // Outside the window values go negative: -5 is packed as 0xFFFB, which GET_X_LPARAM reads
        // back as -5.
        msg.lParam = MAKELPARAM(WORD(SHORT(msg.pt.x - o.x)), WORD(SHORT(msg.pt.y - o.y)));
    }
}

// Replaces the target with the thread's focus window as it is now, or else its active window. If
// neither is alive, msg.hwnd stays as it was.
void routeKeyMessage(DWORD threadId, MSG& msg) {
    UserGuard g(userLock());
    ThreadInput& ti = threadInput(threadId);
    if (lookupAlive(ti.focus))
        msg.hwnd = ti.focus;
    else if (lookupAlive(ti.active))
        msg.hwnd = ti.active;
}

// Gives the earliest due time among the matching timers, or UINT64_MAX when there is none. The
// range 0 to 0 means no message filter; any other range must include WM_TIMER. No lock is taken
// here, so the caller has to hold the dispatch lock that guards the timer list.
uint64_t nextTimerDue(const MessageQueue& queue, HWND filter, UINT filterMin, UINT filterMax) {
    if (!(filterMin == 0 && filterMax == 0) && (WM_TIMER < filterMin || WM_TIMER > filterMax)) return UINT64_MAX;
    uint64_t due = UINT64_MAX;
    for (const QueueTimer& t : queue.timers)
        if (timerMatches(t, filter)) due = std::min(due, t.due);
    return due;
}

// Wakes the threads that have a due timer, and prunes the list on the way. KillTimer leaves its
// thread registered, so this is where threads without timers drop out.
void clockMoved() {
    std::lock_guard<std::mutex> lock(dispatchLock());
    auto& threads = timerThreads();
    if (threads.empty()) return;
    uint64_t now = GetTickCount64();
    for (auto it = threads.begin(); it != threads.end();) {
        MessageQueue& q = (*it)->queue;
        if (q.timers.empty() || (*it)->ended) {
            // erase returns the next element, so the iterator must not be advanced as well. A
            // thread dropped here is registered again by its next SetTimer.
            it = threads.erase(it);
            continue;
        }
        for (const QueueTimer& t : q.timers) {
            if (t.due <= now) {
                // The kind is recorded before the wake-up, so that the woken thread finds a reason
                // to look at its queue.
                q.newKinds |= QS_TIMER;
                q.wakeWaiters();
                // One due timer is enough to wake the thread; the rest need no check.
                break;
            }
        }
        ++it;
    }
}

size_t liveTimerCount() {
    std::lock_guard<std::mutex> lock(dispatchLock());
    size_t n = 0;
    // A thread that has ended can still be counted until clockMoved removes it.
    for (auto& t : timerThreads()) n += t->queue.timers.size();
    return n;
}

namespace user {

// Edit and list box messages get the window colour, the other kinds the dialog face colour. Text
// and background colours are set in the DC as a side effect. The brush belongs to the system, so
// callers must not delete it.
HBRUSH defaultControlColors(HDC dc, UINT message) {
    bool window = message == WM_CTLCOLOREDIT || message == WM_CTLCOLORLISTBOX;
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(dc, GetSysColor(window ? COLOR_WINDOW : COLOR_3DFACE));
    return GetSysColorBrush(window ? COLOR_WINDOW : COLOR_3DFACE);
}

// Asks the parent for the control's colours by sending it the message, and falls back to the
// defaults when there is no parent or no usable answer.
HBRUSH controlColors(HWND control, HDC dc, UINT message) {
    HWND parent = nullptr;
    {
        UserGuard g(userLock());
        Window* w = lookupAlive(control);
        if (w) parent = w->parent;
    }
    HBRUSH brush = nullptr;
    // The guard has ended by now, so the parent's window procedure does not run under the lock
    // taken above.
    if (parent)
        brush = reinterpret_cast<HBRUSH>(send(parent, message, reinterpret_cast<WPARAM>(dc),
                                              reinterpret_cast<LPARAM>(control)));
    COLORREF probe;
    // The colour itself is not used; the call only tests whether the answer is a brush with a
    // colour.
    if (!brush || !brushColor(brush, &probe)) {
        if (brush && GetObjectType(brush) == OBJ_BRUSH) return brush;  // a hollow brush
        // This also overwrites the text and background colours the parent may have set in the DC,
        // so that they agree with the default brush.
        brush = defaultControlColors(dc, message);
    }
    return brush;
}

}  // namespace user
}  // namespace winstub

using namespace winstub;
using namespace winstub::user;

// --- sending and posting --------------------------------------------------------------------

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return send(window, message, wParam, lParam);
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return send(window, message, wParam, lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Without a window the message goes to the calling thread's own queue.
    if (!window) return PostThreadMessageW(GetCurrentThreadId(), message, wParam, lParam);
    DWORD thread = 0;
    {
        UserGuard g(userLock());
        Window* w = lookupAlive(window);
        if (!w || w->handle == desktopHandle()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // The owner thread is copied out under the lock, and the posting happens after the lock is
        // released.
        thread = w->thread;
    }
    MSG msg{};
    msg.hwnd = window;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    GetCursorPos(&msg.pt);
    return postToThread(thread, msg, kPostedKind);
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return PostMessageW(window, message, wParam, lParam);
}

LRESULT CallWindowProcW(WNDPROC proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // A null procedure counts as a message nobody handled and gives 0.
    return proc ? proc(window, message, wParam, lParam) : 0;
}

BOOL InSendMessage() { return FALSE; }

BOOL TranslateMessage(const MSG* msg) {
    // Only key presses produce characters; releases and all other messages are left alone.
    if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return FALSE;
    bool shift;
    {
        UserGuard g(userLock());
        shift = g_keys[VK_SHIFT] || g_keys[VK_LSHIFT] || g_keys[VK_RSHIFT];
    }
    WCHAR ch = keyCharacter(UINT(msg->wParam), shift);
    if (!ch) return FALSE;
    ThreadState* self = currentThread();
    if (!self) return FALSE;
    // Copying the whole message keeps the window, lParam, time and position of the key press; only
    // the message number and wParam are replaced below.
    QueuedMessage chr{*msg, QS_KEY, nullptr};
    chr.msg.message = msg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR;
    chr.msg.wParam = ch;
    std::lock_guard<std::mutex> lock(dispatchLock());
    try {
        // The character goes to the front so that it is handled before input already waiting.
        // After pressKey has queued a press and a release, translating the press places WM_CHAR
        // ahead of the WM_KEYUP.
        self->queue.posted.push_front(chr);
    } catch (const std::bad_alloc&) {
        return FALSE;
    }
    self->queue.newKinds |= QS_KEY;
    return TRUE;
}

// --- default processing ---------------------------------------------------------------------------

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // The name may be a resource ordinal in place of a pointer, and must not be read as text
        // then.
        if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) setText(window, cs->lpszName);
        // A result of FALSE from WM_NCCREATE would make window creation fail.
        return TRUE;
    }
    case WM_SETTEXT: return setText(window, reinterpret_cast<LPCWSTR>(lParam)) ? TRUE : FALSE;
    case WM_GETTEXT: {
        auto* out = reinterpret_cast<LPWSTR>(lParam);
        if (!out || wParam == 0) return 0;
        UserGuard g(userLock());
        Window* w = lookup(window);
        if (!w) {
            out[0] = 0;
            return 0;
        }
        // wParam is the buffer size including the terminator. For "Button" and a size of 5, min(6,
        // 4) copies "Butt", puts the zero at index 4 and returns 4.
        size_t n = std::min(w->text.size(), size_t(wParam) - 1);
        std::memcpy(out, w->text.data(), n * sizeof(WCHAR));
        out[n] = 0;
        return LRESULT(n);
    }
    case WM_GETTEXTLENGTH: {
        UserGuard g(userLock());
        Window* w = lookup(window);
        return w ? LRESULT(w->text.size()) : 0;
    }
    case WM_CLOSE: DestroyWindow(window); return 0;
    case WM_ERASEBKGND: {
        HBRUSH brush = nullptr;
        {
            UserGuard g(userLock());
            Window* w = lookup(window);
            // The brush handle is copied under the lock so that the drawing below can run without
            // it.
            if (w && w->cls) brush = w->cls->background;
        }
        // Returning 0 tells the caller that the background was not erased.
        if (!brush) return 0;
        RECT r;
        if (!GetClientRect(window, &r)) return 0;
        FillRect(reinterpret_cast<HDC>(wParam), &r, brush);
        return 1;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // The BeginPaint and EndPaint pair draws nothing but validates the window, which keeps
        // WM_PAINT from coming back endlessly.
        if (BeginPaint(window, &ps)) EndPaint(window, &ps);
        return 0;
    }
    case WM_SETCURSOR: {
        HWND parent = nullptr;
        HCURSOR cursor = nullptr;
        {
            UserGuard g(userLock());
            Window* w = lookup(window);
            if (w) {
                parent = w->parent;
                cursor = w->cls ? w->cls->cursor : nullptr;
            }
        }
        // The parent is asked first and can override the cursor. Since its own default processing
        // does the same, the question climbs to the outermost window before a class cursor is
        // used.
        if (parent && send(parent, WM_SETCURSOR, wParam, lParam)) return TRUE;
        if (LOWORD(lParam) == HTCLIENT && cursor) {
            SetCursor(cursor);
            return TRUE;
        }
        return FALSE;
    }
    case WM_MOUSEACTIVATE: {
        HWND parent = GetParent(window);
        // GetParent can also return the owner of a popup. IsChild restricts the question to true
        // parents.
        if (parent && IsChild(parent, window)) {
            LRESULT r = send(parent, WM_MOUSEACTIVATE, wParam, lParam);
            if (r) return r;
        }
        return MA_ACTIVATE;
    }
    case WM_MOUSEWHEEL: {
        HWND parent = nullptr;
        {
            UserGuard g(userLock());
            Window* w = lookup(window);
            if (w) parent = w->parent;
        }
        // An unhandled wheel message climbs from parent to parent until a window handles it or the
        // chain ends.
        return parent ? send(parent, message, wParam, lParam) : 0;
    }
    case WM_NCHITTEST: {
        RECT r;
        // The coordinates are read as signed 16-bit values, because screen positions can be
        // negative.
        POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        if (!GetWindowRect(window, &r) || p.x < r.left || p.x >= r.right || p.y < r.top || p.y >= r.bottom)
            return HTNOWHERE;
        POINT c = p;
        ScreenToClient(window, &c);
        RECT cr;
        GetClientRect(window, &cr);
        // A point inside the window but outside its client area is reported as HTCAPTION, borders
        // included. The right and bottom edges are exclusive: in a client area 100 wide, x = 99 is
        // inside and x = 100 is not.
        return c.x >= 0 && c.y >= 0 && c.x < cr.right && c.y < cr.bottom ? HTCLIENT : HTCAPTION;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
        return reinterpret_cast<LRESULT>(defaultControlColors(reinterpret_cast<HDC>(wParam), message));
    case WM_NCACTIVATE: return TRUE;
    default: return 0;
    }
}

// --- timers -----------------------------------------------------------------------------------------

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    if (window) {
        UserGuard g(userLock());
        Window* w = lookupAlive(window);
        if (!w || window == desktopHandle()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // The timer is stored in the calling thread's queue, so only the thread that owns the
        // window may set it.
        if (w->thread != currentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    std::shared_ptr<ThreadState> self = currentThreadShared();
    if (!self) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // Clamps the interval at both ends: 1 becomes 10, and 0xFFFFFFFF becomes 0x7FFFFFFF.
    elapse = std::max(kTimerMinimum, std::min(elapse, kTimerMaximum));
    uint64_t due = GetTickCount64() + elapse;
    std::lock_guard<std::mutex> lock(dispatchLock());
    auto& timers = self->queue.timers;
    QueueTimer* found = nullptr;
    // An existing timer with the same window and id is restarted, not duplicated. Without a
    // window, id 0 never matches, so each such call creates a new timer.
    for (QueueTimer& t : timers)
        if (t.window == window && t.id == id && (window || id != 0)) found = &t;
    try {
        auto& threads = timerThreads();
        // Registering the thread lets clockMoved find it. If adding the timer then fails, the
        // spare entry does no harm, because clockMoved drops threads without timers.
        if (std::find(threads.begin(), threads.end(), self) == threads.end()) threads.push_back(self);
        if (!found) {
            if (!window) {
                // The caller's id is replaced here even if it was not 0, because a timer without a
                // window keeps an id only once this function has issued it.
                id = g_nextThreadTimer++;
                if (g_nextThreadTimer == 0) g_nextThreadTimer = 0x7FF0;
            }
            timers.push_back(QueueTimer{window, id, elapse, reinterpret_cast<void*>(proc), due});
            found = &timers.back();
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return 0;
    }
    found->elapse = elapse;
    found->proc = reinterpret_cast<void*>(proc);
    found->due = due;
    // A window timer with id 0 reports 1, since 0 would mean failure, but it is still stored under
    // 0. For a timer without a window, the returned id is the one KillTimer needs.
    return window ? (id ? id : 1) : found->id;
}

// Searches only the calling thread's timers, and both window and id must match the stored values.
BOOL KillTimer(HWND window, UINT_PTR id) {
    ThreadState* self = currentThread();
    if (!self) return FALSE;
    std::lock_guard<std::mutex> lock(dispatchLock());
    auto& timers = self->queue.timers;
    for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->window == window && it->id == id) {
            timers.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_TIMER_NOT_FOUND);
    return FALSE;
}

// --- focus, capture, activation ------------------------------------------------------------------------

HWND SetFocus(HWND window) {
    DWORD self = currentThreadId();
    HWND previous = nullptr;
    {
        UserGuard g(userLock());
        ThreadInput& ti = threadInput(self);
        previous = lookupAlive(ti.focus) ? ti.focus : nullptr;
        if (window) {
            Window* w = lookupAlive(window);
            if (!w || window == desktopHandle()) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            if (w->thread != self) {
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            // A window that is disabled, itself or through its chain, is refused without setting
            // an error code.
            if (!enabledChain(*w)) return nullptr;
        }
        if (previous == window) return previous;
        // Cleared before the message goes out, so GetFocus returns null while the old window
        // handles WM_KILLFOCUS.
        ti.focus = nullptr;
    }
    if (previous) send(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
    {
        UserGuard g(userLock());
        // The WM_KILLFOCUS handler may have destroyed the new window, so it is looked up again. In
        // that case nothing has the focus.
        if (window && !lookupAlive(window)) return previous;
        ThreadInput& ti = threadInput(self);
        ti.focus = window;
        if (window) {
            // The outermost ancestor of the focus window becomes the active window.
            Window* w = lookup(window);
            while (w && w->parent) w = lookup(w->parent);
            if (w) ti.active = w->handle;
        }
    }
    if (window) send(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

HWND GetFocus() {
    UserGuard g(userLock());
    ThreadInput& ti = threadInput(currentThreadId());
    // The stored handle can outlive its window, so it is checked on each read instead of being
    // trusted.
    return lookupAlive(ti.focus) ? ti.focus : nullptr;
}

HWND SetCapture(HWND window) {
    HWND previous = nullptr;
    {
        UserGuard g(userLock());
        Window* w = lookupAlive(window);
        if (!w || w->thread != currentThreadId()) {
            SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        ThreadInput& ti = threadInput(currentThreadId());
        previous = lookupAlive(ti.capture) ? ti.capture : nullptr;
        // The new capture is stored before the old window hears of it, so GetCapture called in its
        // handler already returns the new one.
        ti.capture = window;
    }
    if (previous && previous != window) send(previous, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(window));
    return previous;
}

BOOL ReleaseCapture() {
    HWND previous = nullptr;
    {
        UserGuard g(userLock());
        ThreadInput& ti = threadInput(currentThreadId());
        previous = lookupAlive(ti.capture) ? ti.capture : nullptr;
        // Cleared before the message is sent. The call succeeds even when nothing was captured,
        // and then no message goes out.
        ti.capture = nullptr;
    }
    if (previous) send(previous, WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

HWND GetCapture() {
    UserGuard g(userLock());
    ThreadInput& ti = threadInput(currentThreadId());
    return lookupAlive(ti.capture) ? ti.capture : nullptr;
}

HWND GetActiveWindow() {
    UserGuard g(userLock());
    ThreadInput& ti = threadInput(currentThreadId());
    return lookupAlive(ti.active) ? ti.active : nullptr;
}

HWND SetActiveWindow(HWND window) {
    HWND previous = nullptr;
    bool focus = false;
    {
        UserGuard g(userLock());
        Window* w = lookupAlive(window);
        // Only a top-level window of the calling thread can become active.
        if (!w || w->parent || w->thread != currentThreadId()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        ThreadInput& ti = threadInput(currentThreadId());
        previous = lookupAlive(ti.active) ? ti.active : nullptr;
        ti.active = window;
        // Focus already inside this window stays where it is, for example on an edit field of a
        // dialog being reactivated. Otherwise the window itself takes it, provided it is enabled.
        focus = !(ti.focus && lookupAlive(ti.focus) && isWithinWindow(ti.focus, window)) && enabledChain(*w);
    }
    if (focus) SetFocus(window);
    return previous;
}

// SetActiveWindow returns null both on failure and when no window was active before. The second
// test tells these cases apart.
BOOL SetForegroundWindow(HWND window) { return SetActiveWindow(window) || GetActiveWindow() == window; }

HWND GetForegroundWindow() { return GetActiveWindow(); }

// --- input state -------------------------------------------------------------------------------------------

SHORT GetKeyState(int key) {
    if (key < 0 || key > 255) return 0;
    UserGuard g(userLock());
    bool down = g_keys[key];
    // Holding either the left or the right key counts as holding the general one.
    if (key == VK_SHIFT) down = down || g_keys[VK_LSHIFT] || g_keys[VK_RSHIFT];
    if (key == VK_CONTROL) down = down || g_keys[VK_LCONTROL] || g_keys[VK_RCONTROL];
    // Only the high bit is used, so a held key gives a negative SHORT. The toggle bit is never
    // set.
    return down ? SHORT(0x8000) : 0;
}

SHORT GetAsyncKeyState(int key) { return GetKeyState(key); }

BOOL GetCursorPos(LPPOINT point) {
    if (!point) return FALSE;
    UserGuard g(userLock());
    *point = g_cursorPos;
    return TRUE;
}

BOOL SetCursorPos(int x, int y) {
    UserGuard g(userLock());
    g_cursorPos = POINT{x, y};
    return TRUE;
}

namespace {
// While this is false g_clip is ignored, and GetClipCursor reports a rectangle spanning the signed
// 16-bit range.
bool g_clipped = false;
RECT g_clip = {0, 0, 0, 0};
}  // namespace

BOOL ClipCursor(const RECT* rect) {
    UserGuard g(userLock());
    g_clipped = rect != nullptr;
    if (rect) g_clip = *rect;
    return TRUE;
}

BOOL GetClipCursor(LPRECT rect) {
    if (!rect) return FALSE;
    UserGuard g(userLock());
    *rect = g_clipped ? g_clip : RECT{-32768, -32768, 32767, 32767};
    return TRUE;
}

HCURSOR SetCursor(HCURSOR cursor) {
    UserGuard g(userLock());
    HCURSOR previous = g_cursor;
    g_cursor = cursor;
    return previous;
}

HCURSOR GetCursor() {
    UserGuard g(userLock());
    return g_cursor;
}

HWND WindowFromPoint(POINT point) {
    HWND top = nullptr;
    {
        UserGuard g(userLock());
        const auto& t = windowTable();
        // Later table entries count as lying on top, so the search runs backwards and stops at the
        // first hit.
        for (auto it = t.rbegin(); it != t.rend(); ++it) {
            Window* w = it->second;
            if (w->parent || w->life != Life::alive || !(w->style & WS_VISIBLE)) continue;
            if (point.x >= w->rect.left && point.x < w->rect.right && point.y >= w->rect.top &&
                point.y < w->rect.bottom) {
                top = w->handle;
                break;
            }
        }
    }
    if (!top) return desktopHandle();
    // The hit was found in screen coordinates; childAt gets the point relative to the client area
    // of the top window.
    POINT c = point;
    ScreenToClient(top, &c);
    return childAt(top, c);
}

// The point and the children's rectangles are both relative to the parent's client area. Hidden
// children are found too. Outside the client area the result is null; inside it, but over no
// child, it is the parent.
HWND ChildWindowFromPoint(HWND parent, POINT point) {
    UserGuard g(userLock());
    Window* w = lookupAlive(parent);
    if (!w) return nullptr;
    if (point.x < 0 || point.y < 0 || point.x >= w->clientWidth() || point.y >= w->clientHeight()) return nullptr;
    // The last child lies on top, so it is tested first.
    for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
        Window* c = lookupAlive(*it);
        if (c && point.x >= c->rect.left && point.x < c->rect.right && point.y >= c->rect.top &&
            point.y < c->rect.bottom)
            return c->handle;
    }
    return parent;
}

namespace winstub {
namespace user {

bool setKeyHeld(UINT key, bool down) {
    if (key > 255) return false;
    UserGuard g(userLock());
    g_keys[key] = down;
    return true;
}

// Reports only shift and control. Mouse buttons are left out, so clickAt adds MK_LBUTTON itself.
WPARAM mouseKeyState() {
    UserGuard g(userLock());
    WPARAM keys = 0;
    if (g_keys[VK_SHIFT] || g_keys[VK_LSHIFT] || g_keys[VK_RSHIFT]) keys |= MK_SHIFT;
    if (g_keys[VK_CONTROL] || g_keys[VK_LCONTROL] || g_keys[VK_RCONTROL]) keys |= MK_CONTROL;
    return keys;
}

}  // namespace user
}  // namespace winstub
