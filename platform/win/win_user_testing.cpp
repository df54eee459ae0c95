// Test controls of the window system: scripted input, the modal-dialog hook,
// finding windows and reading their pictures.
#include "win_user_internal.h"
#include "win32_user_testing.h"

namespace winstub {
namespace user {
namespace {

// Built in malloc memory and never destroyed, so it can still be locked during exit.
std::mutex& hookLock() {
    static std::mutex* m = new (std::malloc(sizeof(std::mutex))) std::mutex;
    return *m;
}

// Access only with hookLock held; the function does not lock by itself.
ModalDialogHook& hook() {
    static ModalDialogHook h;
    return h;
}

// Queues one input message for the thread that owns the target and returns before it is handled.
// It fails if the target is not alive. The kind is the QS_ bit that the queue files the message
// under.
bool postInput(HWND target, UINT message, WPARAM wParam, LPARAM lParam, POINT screen, DWORD kind) {
    DWORD thread = 0;
    {
        UserGuard g(userLock());
        Window* w = lookupAlive(target);
        if (!w) return false;
        thread = w->thread;
    }
    MSG msg{};
    msg.hwnd = target;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.pt = screen;
    return postToThread(thread, msg, kind) != FALSE;
}

bool screenPoint(HWND window, int x, int y, POINT* screen) {
    *screen = POINT{x, y};
    return ClientToScreen(window, screen) != FALSE;
}

// Converts a screen point to the window's client area and packs it as mouse messages expect,
// keeping negative values as signed 16-bit halves.
LPARAM clientParam(HWND window, POINT screen) {
    POINT c = screen;
    ScreenToClient(window, &c);
    return MAKELPARAM(WORD(SHORT(c.x)), WORD(SHORT(c.y)));
}

// Compares class names without regard to ASCII case; a null name matches every class.
bool nameMatches(const SysU16String& name, const WCHAR* wanted) {
    if (!wanted) return true;
    size_t i = 0;
    auto lower = [](WCHAR c) { return c >= u'A' && c <= u'Z' ? WCHAR(c - u'A' + u'a') : c; };
    for (; i < name.size(); ++i)
        if (!wanted[i] || lower(name[i]) != lower(wanted[i])) return false;
    // The wanted name must end here as well, so "Edit" does not match a search for "EditBox".
    return wanted[i] == 0;
}

// Unlike class names, text must match exactly, case and length included. Null again matches
// everything.
bool textMatches(const SysU16String& text, const WCHAR* wanted) {
    if (!wanted) return true;
    size_t n = 0;
    while (wanted[n]) ++n;
    return text.size() == n && std::equal(text.begin(), text.end(), wanted);
}

// Reads the window without locking, so the callers hold the user lock.
bool matches(Window* w, const WCHAR* className, const WCHAR* text) {
    return w && w->life == Life::alive && w->cls && nameMatches(w->cls->name, className) &&
           textMatches(w->text, text);
}

// Swaps the red and blue bytes and drops the top byte: 0x112233 becomes 0x332211.
COLORREF toColorref(uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// Draws the window's surface and its visible children into out at (x, y),
// clipped to clip (out coordinates).
void compose(Window* w, Picture* out, int x, int y, RECT clip) {
    // The clip shrinks to the part covered by this surface and is passed on to the children, so a
    // child cannot draw beyond its parent.
    clip.left = std::max(clip.left, LONG(x));
    clip.top = std::max(clip.top, LONG(y));
    clip.right = std::min(clip.right, LONG(x + w->surfaceWidth));
    clip.bottom = std::min(clip.bottom, LONG(y + w->surfaceHeight));
    if (clip.left >= clip.right || clip.top >= clip.bottom) return;
    for (LONG py = clip.top; py < clip.bottom; ++py)
        for (LONG px = clip.left; px < clip.right; ++px)
            out->pixels[size_t(py) * size_t(out->width) + size_t(px)] =
                toColorref(w->pixels[size_t(py - y) * size_t(w->surfaceWidth) + size_t(px - x)]);
    // Children are drawn after their parent and in list order, so the last one ends up on top.
    for (HWND c : w->children) {
        Window* cw = lookupAlive(c);
        if (!cw || !(cw->style & WS_VISIBLE)) continue;
        // A child's surface starts at its rectangle's corner plus its insets. With x = 10,
        // rect.left = 20 and insets.left = 2, it is drawn from column 32.
        compose(cw, out, x + cw->rect.left + cw->insets.left, y + cw->rect.top + cw->insets.top, clip);
    }
}

// Lists root and its visible descendants level by level. Root is added without a check. After a
// failed allocation the result is false and the list may be incomplete.
bool collectTree(HWND root, SysVector<HWND>* tree) {
    UserGuard g(userLock());
    try {
        tree->push_back(root);
        // The list doubles as the work queue. It grows inside the loop, so it is read by index; a
        // push_back could invalidate iterators.
        for (size_t i = 0; i < tree->size(); ++i) {
            Window* w = lookupAlive((*tree)[i]);
            if (!w) continue;
            for (HWND c : w->children) {
                Window* cw = lookupAlive(c);
                if (cw && (cw->style & WS_VISIBLE)) tree->push_back(c);
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool needsPaint(HWND h) {
    UserGuard g(userLock());
    Window* w = lookupAlive(h);
    return w && w->needsPaint;
}

}  // namespace

// Copies the hook under the lock and calls the copy after releasing it. The hook can then open
// another dialog or replace itself without locking the same mutex twice.
void runModalHook(HWND dialog) {
    ModalDialogHook h;
    {
        std::lock_guard<std::mutex> lock(hookLock());
        h = hook();
    }
    if (h) h(dialog);
}

}  // namespace user

using namespace user;

// Counts over a range whose right and bottom edges are exclusive, clamped to the picture. In a
// picture 100 wide, -5 to 200 becomes 0 to 100; a reversed range counts 0.
size_t Picture::count(uint32_t color, int x0, int y0, int x1, int y1) const {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, width);
    y1 = std::min(y1, height);
    size_t n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (at(x, y) == color) ++n;
    return n;
}

bool mouseInput(HWND window, UINT message, int x, int y, WPARAM keys, int wheelDelta) {
    if (message != WM_MOUSEMOVE && message != WM_MOUSEWHEEL &&
        !(message >= WM_LBUTTONDOWN && message <= WM_MBUTTONDBLCLK))
        return false;
    POINT screen;
    if (!screenPoint(window, x, y, &screen)) return false;
    // The cursor moves at once, before the queued message is handled.
    SetCursorPos(screen.x, screen.y);
    // Wheel messages carry the screen position in lParam and the signed delta in the high word of
    // wParam: -120 is stored as 0xFF88.
    if (message == WM_MOUSEWHEEL)
        return postInput(window, message, MAKEWPARAM(WORD(keys), WORD(SHORT(wheelDelta))),
                         MAKELPARAM(WORD(SHORT(screen.x)), WORD(SHORT(screen.y))), screen, QS_MOUSEBUTTON);
    // The buttons' key state follows the presses and releases.
    if (message == WM_LBUTTONDOWN || message == WM_LBUTTONDBLCLK) setKeyHeld(VK_LBUTTON, true);
    if (message == WM_LBUTTONUP) setKeyHeld(VK_LBUTTON, false);
    if (message == WM_RBUTTONDOWN || message == WM_RBUTTONDBLCLK) setKeyHeld(VK_RBUTTON, true);
    if (message == WM_RBUTTONUP) setKeyHeld(VK_RBUTTON, false);
    if (message == WM_MBUTTONDOWN || message == WM_MBUTTONDBLCLK) setKeyHeld(VK_MBUTTON, true);
    if (message == WM_MBUTTONUP) setKeyHeld(VK_MBUTTON, false);
    DWORD kind = message == WM_MOUSEMOVE ? QS_MOUSEMOVE : QS_MOUSEBUTTON;
    // The window picks its cursor before each move, as the system asks it.
    if (message == WM_MOUSEMOVE &&
        !postInput(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE),
                   screen, kind))
        return false;
    return postInput(window, message, keys, MAKELPARAM(WORD(SHORT(x)), WORD(SHORT(y))), screen, kind);
}

// Takes client coordinates of the given window, finds the target below them and queues a move, a
// press and a release. Nothing is handled until messages are pumped.
bool clickAt(HWND window, int x, int y) {
    POINT screen;
    if (!IsWindow(window) || !screenPoint(window, x, y, &screen)) return false;
    HWND target = childAt(window, POINT{x, y});
    // A child answering HTTRANSPARENT passes the click to its parent. The climb ends at the given
    // window, which is not asked.
    while (target && target != window) {
        POINT s = screen;
        if (send(target, WM_NCHITTEST, 0, MAKELPARAM(WORD(SHORT(s.x)), WORD(SHORT(s.y)))) != HTTRANSPARENT) break;
        target = GetParent(target);
    }
    if (!target) return false;
    {
        UserGuard g(userLock());
        Window* t = lookupAlive(target);
        if (!t || !enabledChain(*t)) return false;  // disabled windows take no input
        // The outermost window is checked as well, since a window disabled while a modal dialog is
        // open must not receive clicks through its children.
        Window* top = t;
        while (top->parent) top = lookup(top->parent);
        if (top && (top->style & WS_DISABLED)) return false;
    }
    SetCursorPos(screen.x, screen.y);
    WPARAM keys = mouseKeyState();
    LPARAM at = clientParam(target, screen);
    // The press includes MK_LBUTTON and the release does not, because the flags describe the
    // buttons after the event.
    return postInput(target, WM_MOUSEMOVE, keys, at, screen, QS_MOUSEMOVE) &&
           postInput(target, WM_LBUTTONDOWN, keys | MK_LBUTTON, at, screen, QS_MOUSEBUTTON) &&
           postInput(target, WM_LBUTTONUP, keys, at, screen, QS_MOUSEBUTTON);
}

// Aims at the centre of the window but sends the click through its top-level window, so another
// child covering that spot receives it, as with a real mouse.
bool clickWindow(HWND window) {
    RECT r;
    if (!GetWindowRect(window, &r)) return false;
    POINT centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    HWND top = window;
    while (GetWindowLongW(top, GWL_STYLE) & WS_CHILD) top = GetParent(top);
    ScreenToClient(top, &centre);
    return clickAt(top, centre.x, centre.y);
}

bool clickControl(HWND parent, int id) {
    SysVector<HWND> tree;
    if (!collectTree(parent, &tree)) return false;
    // The first match in level order wins. Hidden controls are not in the list, so they cannot be
    // clicked.
    for (HWND h : tree)
        if (h != parent && GetDlgCtrlID(h) == id) return clickWindow(h);
    return false;
}

bool pressKey(UINT virtualKey) {
    if (virtualKey == 0 || virtualKey > 255) return false;
    // The focus and active window are those of the calling thread, so this must run on the thread
    // that owns the windows.
    HWND target = GetFocus();
    if (!target) target = GetActiveWindow();
    if (!target) return false;
    POINT screen;
    GetCursorPos(&screen);
    // Both values have a repeat count of 1. The release also sets bit 30, key was down before, and
    // bit 31, key is being released.
    LPARAM down = 1, up = LPARAM(0xC0000001u);
    return postInput(target, WM_KEYDOWN, virtualKey, down, screen, QS_KEY) &&
           postInput(target, WM_KEYUP, virtualKey, up, screen, QS_KEY);
}

// Changes only the held state and queues no message. Hold VK_SHIFT this way around pressKey and
// the pumping, since TranslateMessage reads shift when the press is handled.
bool keyDown(UINT virtualKey) { return setKeyHeld(virtualKey, true); }
bool keyUp(UINT virtualKey) { return setKeyHeld(virtualKey, false); }

// The message is posted, so the window stays open until messages are pumped.
bool closeWindow(HWND window) { return PostMessageW(window, WM_CLOSE, 0, 0) != FALSE; }

int pumpMessages() {
    int dispatched = 0;
    MSG msg;
    // The limit ends the loop even if handlers keep posting new messages.
    while (dispatched < 100000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // The quit request is posted again so that an enclosing message loop sees it too. It
            // is not counted as dispatched.
            PostQuitMessage(int(msg.wParam));
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        ++dispatched;
        // A window procedure that never validates would be painted forever.
        if (msg.message == WM_PAINT && needsPaint(msg.hwnd)) ValidateRect(msg.hwnd, nullptr);
    }
    return dispatched;
}

void setModalDialogHook(ModalDialogHook h) {
    std::lock_guard<std::mutex> lock(hookLock());
    hook() = std::move(h);
}

// Searches the whole table, child windows included, and returns the first match in table order.
HWND findWindow(const WCHAR* className, const WCHAR* text) {
    UserGuard g(userLock());
    for (auto& entry : windowTable())
        if (matches(entry.second, className, text)) return entry.second->handle;
    return nullptr;
}

HWND findChild(HWND parent, const WCHAR* className, const WCHAR* text) {
    UserGuard g(userLock());
    for (auto& entry : windowTable()) {
        Window* w = entry.second;
        if (w->handle == parent || !matches(w, className, text)) continue;
        // Climbs the ancestors, so a descendant at any depth is found, not just a direct child.
        for (Window* p = w->parent ? lookup(w->parent) : nullptr; p; p = p->parent ? lookup(p->parent) : nullptr)
            if (p->handle == parent) return w->handle;
    }
    return nullptr;
}

bool captureWindow(HWND window, Picture* out) {
    if (!out || !IsWindow(window) || window == desktopHandle()) return false;
    SysVector<HWND> tree;
    if (!collectTree(window, &tree)) return false;
    // Pending painting is done first and without the guard, because UpdateWindow runs window
    // procedures.
    for (HWND h : tree) {
        if (!needsPaint(h)) continue;
        UpdateWindow(h);
        // A window still marked after its update is validated, so that it does not stay pending.
        if (needsPaint(h)) ValidateRect(h, nullptr);
    }
    UserGuard g(userLock());
    // Looked up again because the painting above may have destroyed the window.
    Window* w = lookupAlive(window);
    if (!w) return false;
    out->width = w->surfaceWidth;
    out->height = w->surfaceHeight;
    out->pixels.assign(size_t(out->width) * size_t(out->height), 0u);
    compose(w, out, 0, 0, RECT{0, 0, out->width, out->height});
    return true;
}

// Copies only the window's own surface as it stands, without painting first and without children,
// unlike captureWindow.
bool windowSurface(HWND window, Picture* out) {
    if (!out) return false;
    UserGuard g(userLock());
    Window* w = lookupAlive(window);
    if (!w || window == desktopHandle()) return false;
    out->width = w->surfaceWidth;
    out->height = w->surfaceHeight;
    out->pixels.resize(w->pixels.size());
    for (size_t i = 0; i < w->pixels.size(); ++i) out->pixels[i] = toColorref(w->pixels[i]);
    return true;
}

void destroyThreadWindows() {
    DWORD self = currentThreadId();
    // Each handle is checked again in its turn, because destroying one window can take others in
    // the list with it.
    for (HWND h : allWindows()) {
        bool mine;
        {
            UserGuard g(userLock());
            Window* w = lookupAlive(h);
            // Only top-level windows are destroyed directly; their children go with them.
            mine = w && w->thread == self && !w->parent;
        }
        if (mine) DestroyWindow(h);
    }
    ReleaseCapture();
    setModalDialogHook(nullptr);
    setPopupMenuHook(nullptr);
    setFileDialogHook(nullptr);
    if (ThreadState* t = currentThread()) {
        std::lock_guard<std::mutex> lock(dispatchLock());
        t->queue.timers.clear();
        // Without this, a leftover quit request would end the next message loop on this thread.
        t->queue.quitPending = false;
    }
    UserGuard g(userLock());
    ThreadInput& ti = threadInput(self);
    // Cleared last, since destroying windows and releasing the capture can still run handlers that
    // change these fields.
    ti.focus = ti.capture = ti.active = nullptr;
}

}  // namespace winstub
