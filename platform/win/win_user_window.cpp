// Window classes and windows: creation and destruction, geometry, text,
// window longs, visibility, enabling and the update region.
#include "win_user_internal.h"
#include "win32_user_testing.h"

#include <climits>
#include <unistd.h>

namespace winstub {
namespace user {

// The mutex is built once and never destroyed, so code that runs during process exit can still
// lock it. The order between the two locks is dispatchLock() first, then this one, as invalidate
// does. Code that holds this lock must release it before taking dispatchLock(), as finalize and
// CreateWindowExW do, or two threads can deadlock.
std::recursive_mutex& userLock() {
    static std::recursive_mutex* m = new (std::malloc(sizeof(std::recursive_mutex))) std::recursive_mutex;
    return *m;
}

namespace {

// Keyed by the handle's numeric value. Handles are given out in rising order, so a walk over the
// map goes from the oldest window to the newest.
typedef std::map<uintptr_t, Window*, std::less<uintptr_t>, SysAllocator<std::pair<const uintptr_t, Window*>>>
    WindowMap;
typedef std::map<DWORD, ThreadInput, std::less<DWORD>, SysAllocator<std::pair<const DWORD, ThreadInput>>>
    InputMap;

const int kScreenWidth = 1920;
const int kScreenHeight = 1080;
// Caps each side of a pixel surface. A window's rectangle may be far larger, up to 1 << 20 per
// side, so a surface can cover less than the client area.
const int kMaxSurfaceSide = 16384;

WindowMap& table() {
    static WindowMap* t = new (std::malloc(sizeof(WindowMap))) WindowMap;
    return *t;
}

InputMap& inputs() {
    static InputMap* t = new (std::malloc(sizeof(InputMap))) InputMap;
    return *t;
}

SysVector<WindowClass*>& classes() {
    static SysVector<WindowClass*>* t = new (std::malloc(sizeof(SysVector<WindowClass*>))) SysVector<WindowClass*>;
    return *t;
}

// The first created window gets 0x10020, the next 0x10024. The counter only moves up, so a stale
// handle does not come to name a newer window.
uintptr_t g_nextHandle = 0x10020;
// Each successful addClass takes one number. The system classes are registered before the first
// lookup returns, so with all six added they use 0xC000 to 0xC005 and the first application class
// gets 0xC006.
ATOM g_nextAtom = 0xC000;

// The desktop is built on first use and is not in table(). lookup recognises its handle
// separately, table walks skip it, and it has no class, which GetClassNameW has to allow for.
Window& desktop() {
    static Window* d = [] {
        Window* w = new Window;
        w->handle = reinterpret_cast<HWND>(uintptr_t(0x10010));
        w->style = WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN;
        w->rect = RECT{0, 0, kScreenWidth, kScreenHeight};
        w->life = Life::alive;
        return w;
    }();
    return *d;
}

// Folds A to Z only; any other character must match exactly.
WCHAR lowerAscii(WCHAR c) { return c >= u'A' && c <= u'Z' ? WCHAR(c - u'A' + u'a') : c; }

// Compares without regard to ASCII case. The test for b[i] being zero stops the loop at the end of
// b, so a shorter b is not read past its terminator; the final test rejects a longer b.
bool sameName(const SysU16String& a, LPCWSTR b) {
    size_t i = 0;
    for (; i < a.size(); ++i)
        if (!b[i] || lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return b[i] == 0;
}

// Accepts a nonzero atom or a string of 1 to 255 characters. Counting stops at 256, so a longer
// string is not scanned to its end.
bool validName(LPCWSTR name) {
    if (!name) return false;
    if (IS_INTRESOURCE(name)) return LOWORD(name) != 0;
    size_t n = 0;
    while (name[n] && n < 256) ++n;
    return n > 0 && n < 256;
}

// Returns how far the client area lies inside the window on each side. The frame kinds exclude
// each other, thickest first, while edges, caption and menu add up. A thick frame with a caption
// gives 4 on each side and 4 + 23 = 27 at the top, or 47 with a menu.
RECT frameInsets(DWORD style, DWORD exStyle, bool menu) {
    int border = 0;
    if (style & WS_THICKFRAME)
        border = 4;
    else if ((style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME))
        border = 3;
    else if (style & WS_BORDER)
        border = 1;
    if (exStyle & WS_EX_CLIENTEDGE) border += 2;
    if (exStyle & WS_EX_STATICEDGE) border += 1;
    RECT r{border, border, border, border};
    // WS_CAPTION consists of two bits, WS_BORDER and WS_DLGFRAME, so both must be set; a plain
    // nonzero test would give a caption to every bordered window.
    if ((style & WS_CAPTION) == WS_CAPTION) r.top += (exStyle & WS_EX_TOOLWINDOW) ? 17 : 23;
    if (menu) r.top += 20;
    return r;
}

// Climbs the parent links to the top-level window. Owner links are not followed. If a parent is no
// longer in the table, the last window reached counts as the root; an unknown handle gives null.
HWND rootOf(HWND h) {
    Window* w = lookup(h);
    while (w && w->parent) {
        Window* p = lookup(w->parent);
        if (!p) break;
        w = p;
    }
    return w ? w->handle : nullptr;
}

// A window counts as within itself, so callers that hide, disable or destroy a window cover both
// it and its descendants with one test.
bool isWithin(HWND inner, HWND outer) {
    for (Window* w = lookup(inner); w; w = w->parent ? lookup(w->parent) : nullptr)
        if (w->handle == outer) return true;
    return false;
}

// Removes the window from every table and frees it (after WM_NCDESTROY).
void finalize(HWND h) {
    Window* w = nullptr;
    {
        UserGuard g(userLock());
        w = lookup(h);
        // A handler of WM_NCDESTROY may have led to the window being finalized already; the second
        // call then finds nothing and must not free it again.
        if (!w) return;
        table().erase(reinterpret_cast<uintptr_t>(h));
        // Unlinks the window from its parent under the same lock that removed it from the table,
        // so the parent's list does not keep a handle that cannot be looked up.
        if (Window* p = w->parent ? lookup(w->parent) : nullptr) {
            auto& c = p->children;
            c.erase(std::remove(c.begin(), c.end(), h), c.end());
        }
        // Goes through the input state of every thread, not just the owner's, so no focus, capture
        // or active handle is left pointing at the freed window.
        for (auto& entry : inputs()) {
            ThreadInput& ti = entry.second;
            if (ti.focus == h) ti.focus = nullptr;
            if (ti.capture == h) ti.capture = nullptr;
            if (ti.active == h) ti.active = nullptr;
        }
        // Balances the increment in CreateWindowExW. UnregisterClassW relies on this count before
        // it frees a class.
        if (w->cls) --w->cls->windows;
        w->life = Life::gone;
    }
    {
        // The user lock has been released here because dispatchLock() must not be taken inside it.
        // The window can still be read: it is out of the table, so lookups no longer return it.
        std::shared_ptr<ThreadState> owner = findThread(w->thread);
        if (owner) {
            std::lock_guard<std::mutex> lock(dispatchLock());
            auto& timers = owner->queue.timers;
            // erase returns the next element, so the iterator advances by itself only when the
            // timer is kept.
            for (auto it = timers.begin(); it != timers.end();) it = it->window == h ? timers.erase(it) : it + 1;
        }
    }
    delete w->dialog;
    delete w;
}

// Sends WM_DESTROY from the top down: the window first, then its children. Nothing is freed in
// this pass, so the children still exist while the parent handles its message.
void sendDestroy(HWND h) {
    {
        UserGuard g(userLock());
        Window* w = lookup(h);
        if (!w) return;
        // From here lookupAlive rejects the window while lookup still finds it. Messages therefore
        // still reach its procedure, but a nested DestroyWindow on it fails instead of starting
        // over.
        w->life = Life::destroying;
    }
    send(h, WM_DESTROY, 0, 0);
    SysVector<HWND> children;
    {
        UserGuard g(userLock());
        Window* w = lookup(h);
        // The handler ran without the lock and may have removed the window, so it is looked up
        // again rather than kept as a pointer.
        if (!w) return;
        try {
            // Works on a copy because handlers of the children can change the parent's list during
            // the loop.
            children = w->children;
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    for (HWND c : children) sendDestroy(c);
}

// Runs from the bottom up: children get WM_NCDESTROY and are freed before their parent. The list
// is copied because each child's finalize erases its entry from w->children.
void sendNcDestroy(HWND h) {
    SysVector<HWND> children;
    {
        UserGuard g(userLock());
        Window* w = lookup(h);
        if (!w) return;
        try {
            children = w->children;
        } catch (const std::bad_alloc&) {
        }
    }
    for (HWND c : children) sendNcDestroy(c);
    send(h, WM_NCDESTROY, 0, 0);
    finalize(h);
}

// The window of a call that changes it: alive and owned by the calling
// thread; else null with the last error set.
Window* ownWindow(HWND h) {
    // The caller must hold userLock(), and the returned pointer may be used only while it is held.
    // A window still being created passes too, so its creation handlers can change it.
    Window* w = lookupAlive(h);
    if (!w || w == &desktop()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (w->thread != currentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return w;
}

// Sends the size message before the move message. Values are read under the lock and sent after
// its release, because a window procedure can run any code and a send to another thread may have
// to wait for it.
void notifyMoved(HWND h, bool sized, bool moved) {
    int cw = 0, ch = 0;
    POINT origin{};
    {
        UserGuard g(userLock());
        Window* w = lookupAlive(h);
        if (!w) return;
        cw = w->clientWidth();
        ch = w->clientHeight();
        // WM_MOVE reports the client area's corner, not the window's. A captioned window with
        // insets of 3 and 26 at (100, 100) reports (103, 126). For a child the position is
        // relative to the parent's client area.
        origin = POINT{w->rect.left + w->insets.left, w->rect.top + w->insets.top};
    }
    if (sized) send(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(cw, ch));
    if (moved) send(h, WM_MOVE, 0, MAKELPARAM(origin.x, origin.y));
}

}  // namespace

HWND desktopHandle() { return desktop().handle; }

const WindowMap& windowTable() { return table(); }

// Finds windows in any stage of life, including those being destroyed. It takes no lock itself:
// the caller holds userLock() for as long as it uses the pointer.
Window* lookup(HWND h) {
    if (!h) return nullptr;
    if (h == desktop().handle) return &desktop();
    auto it = table().find(reinterpret_cast<uintptr_t>(h));
    return it == table().end() ? nullptr : it->second;
}

// Accepts windows still being created, so calls made from WM_NCCREATE and WM_CREATE handlers work,
// and rejects those being destroyed.
Window* lookupAlive(HWND h) {
    Window* w = lookup(h);
    return w && (w->life == Life::alive || w->life == Life::creating) ? w : nullptr;
}

// Creates an empty entry on a thread's first use, so callers need no null check. The lock must be
// held, since this can insert into the shared map.
ThreadInput& threadInput(DWORD threadId) { return inputs()[threadId]; }

// Adds up rectangle positions and insets along the parent chain, because a child's rectangle is
// relative to its parent's client area. With the parent's client origin at (103, 126), a
// borderless child at (10, 20) has its origin at (113, 146). Owners do not count.
POINT clientOrigin(const Window& w) {
    POINT p{w.rect.left + w.insets.left, w.rect.top + w.insets.top};
    if (w.parent) {
        if (Window* parent = lookup(w.parent)) {
            POINT o = clientOrigin(*parent);
            p.x += o.x;
            p.y += o.y;
        }
    }
    return p;
}

// One hidden ancestor hides the whole subtree, even where the windows below still carry
// WS_VISIBLE. The owner is not consulted.
bool visibleChain(const Window& w) {
    for (const Window* x = &w; x; x = x->parent ? lookup(x->parent) : nullptr)
        if (!(x->style & WS_VISIBLE)) return false;
    return true;
}

// The same walk for WS_DISABLED: a window under a disabled parent counts as disabled here, unlike
// in IsWindowEnabled, which looks at the window's own bit.
bool enabledChain(const Window& w) {
    for (const Window* x = &w; x; x = x->parent ? lookup(x->parent) : nullptr)
        if (x->style & WS_DISABLED) return false;
    return true;
}

// Fits the pixel buffer to the client area and keeps the overlapping top left part; new pixels are
// zero. Call it after w.rect has been changed, because the size is taken from there.
void resizeSurface(Window& w) {
    int width = std::min(w.clientWidth(), kMaxSurfaceSide);
    int height = std::min(w.clientHeight(), kMaxSurfaceSide);
    if (width == w.surfaceWidth && height == w.surfaceHeight) return;
    SysVector<uint32_t> pixels;
    try {
        // Allocates into a separate vector first, so the old picture stays intact until the copy
        // is finished.
        pixels.assign(size_t(width) * size_t(height), 0u);
    } catch (const std::bad_alloc&) {
        // Buffer and recorded size are reset together, so the size does not claim pixels that are
        // not there. A later call with a nonzero size tries again.
        w.pixels.clear();
        w.surfaceWidth = w.surfaceHeight = 0;
        return;
    }
    int keepW = std::min(width, w.surfaceWidth), keepH = std::min(height, w.surfaceHeight);
    // Rows must be copied one at a time because the row lengths differ. Going from 4x3 to 6x2
    // keeps 4 pixels of 2 rows, and row 1 moves from index 4 to index 6.
    for (int y = 0; y < keepH; ++y)
        std::memcpy(&pixels[size_t(y) * width], &w.pixels[size_t(y) * w.surfaceWidth], size_t(keepW) * 4);
    w.pixels.swap(pixels);
    w.surfaceWidth = width;
    w.surfaceHeight = height;
}

// Copies the procedure and thread out under the lock, so the caller can run the procedure without
// holding it. Windows being destroyed still qualify, since they have to receive WM_DESTROY and
// WM_NCDESTROY; the desktop does not.
bool procOf(HWND h, WNDPROC* proc, DWORD* thread) {
    UserGuard g(userLock());
    Window* w = lookup(h);
    if (!w || w->life == Life::gone || w == &desktop()) return false;
    *proc = w->proc;
    *thread = w->thread;
    return *proc != nullptr;
}

// Adds a rectangle in client coordinates to the window's pending update, or the whole client area
// when rect is null, then wakes the owning thread. It does not paint anything itself.
void invalidate(HWND h, const RECT* rect, bool erase) {
    DWORD thread = 0;
    {
        UserGuard g(userLock());
        Window* w = lookupAlive(h);
        if (!w || w == &desktop()) return;
        // Only the thread id is kept. The lock is dropped and taken again below so that
        // dispatchLock() can come first.
        thread = w->thread;
    }
    std::shared_ptr<ThreadState> owner = findThread(thread);
    std::lock_guard<std::mutex> lock(dispatchLock());
    {
        UserGuard g(userLock());
        // The window may have been destroyed between the two locked sections, so the first pointer
        // cannot be reused.
        Window* w = lookupAlive(h);
        if (!w) return;
        RECT client{0, 0, w->clientWidth(), w->clientHeight()};
        RECT r = rect ? *rect : client;
        r.left = std::max(r.left, client.left);
        r.top = std::max(r.top, client.top);
        r.right = std::min(r.right, client.right);
        r.bottom = std::min(r.bottom, client.bottom);
        // A rectangle wholly outside the client area, or a client area of zero size, leaves the
        // pending state as it was and wakes nobody.
        if (r.left >= r.right || r.top >= r.bottom) return;
        // The update region is a single rectangle, so a second request grows it to the box around
        // both: (0, 0, 10, 10) and (50, 50, 60, 60) become (0, 0, 60, 60). The old rectangle
        // counts only while needsPaint is set.
        if (w->needsPaint) {
            w->update.left = std::min(w->update.left, r.left);
            w->update.top = std::min(w->update.top, r.top);
            w->update.right = std::max(w->update.right, r.right);
            w->update.bottom = std::max(w->update.bottom, r.bottom);
        } else {
            w->update = r;
        }
        w->needsPaint = true;
        // Once one request has asked for erasing, later ones without it do not cancel that.
        w->erase = w->erase || erase;
    }
    if (owner) {
        // The queue is changed under dispatchLock(), which is still held. Setting the bit before
        // waking lets a waiter see the reason when it checks.
        owner->queue.newKinds |= QS_PAINT;
        owner->queue.wakeWaiters();
    }
}

// Finds the deepest visible window under a point given in client coordinates of h. With no child
// hit it returns h itself, even if the point lies outside h. Disabled children are hit as well.
HWND childAt(HWND h, POINT pt) {
    UserGuard g(userLock());
    Window* w = lookupAlive(h);
    if (!w) return nullptr;
    for (;;) {
        Window* hit = nullptr;
        // Searches from the back, so where siblings overlap the one added last wins. Right and
        // bottom edges are exclusive, so adjoining siblings do not both claim a point.
        for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
            Window* c = lookupAlive(*it);
            if (!c || !(c->style & WS_VISIBLE)) continue;
            if (pt.x >= c->rect.left && pt.x < c->rect.right && pt.y >= c->rect.top && pt.y < c->rect.bottom) {
                hit = c;
                break;
            }
        }
        if (!hit) return w->handle;
        // Moves the point into the hit child's client coordinates before searching its children.
        // With x at 15, a child at 10 and an inset of 2, the new x is 3.
        pt.x -= hit->rect.left + hit->insets.left;
        pt.y -= hit->rect.top + hit->insets.top;
        w = hit;
    }
}

// Looks up by atom when the pointer is really a small integer, otherwise by name. The pointer
// stays valid until the class is unregistered, so callers hold the user lock while using it.
WindowClass* findClass(LPCWSTR name) {
    registerSystemClasses();
    if (!name) return nullptr;
    for (WindowClass* c : classes()) {
        if (IS_INTRESOURCE(name) ? c->atom == LOWORD(name) : sameName(c->name, name)) return c;
    }
    return nullptr;
}

namespace {

// The name is stored in the class, so the caller's string may go away afterwards. It does not look
// for duplicates; RegisterClassW does that first.
WindowClass* addClass(const WNDCLASSW& wc, bool system) {
    WindowClass* c = new WindowClass;
    if (!c) return nullptr;
    try {
        c->name = wc.lpszClassName;
        classes().push_back(c);
    } catch (const std::bad_alloc&) {
        delete c;
        return nullptr;
    }
    // The atom is taken only after the class is in the list, so a failed registration does not use
    // up a number.
    c->atom = g_nextAtom++;
    c->style = wc.style;
    c->proc = wc.lpfnWndProc;
    c->classExtra = wc.cbClsExtra;
    c->windowExtra = wc.cbWndExtra;
    c->instance = wc.hInstance;
    c->icon = wc.hIcon;
    c->cursor = wc.hCursor;
    c->background = wc.hbrBackground;
    c->system = system;
    return c;
}

}  // namespace

void registerSystemClasses() {
    static bool done = false;
    if (done) return;
    // Must be set before the work starts: findClass below calls this function again, and without
    // the flag the two would recurse without end.
    done = true;
    struct {
        const WCHAR* name;
        WNDPROC proc;
        UINT style;
        int extra;
        HBRUSH background;
    } const kSystem[] = {
        {u"BUTTON", buttonProc, CS_DBLCLKS | CS_PARENTDC | CS_HREDRAW | CS_VREDRAW, 0, nullptr},
        {u"STATIC", staticProc, CS_DBLCLKS | CS_PARENTDC, 0, nullptr},
        {u"msctls_progress32", progressProc, CS_HREDRAW | CS_VREDRAW, 0, nullptr},
        {u"EDIT", editProc, CS_DBLCLKS | CS_PARENTDC, 0, nullptr},
        {u"COMBOBOX", comboProc, CS_DBLCLKS | CS_PARENTDC, 0, nullptr},
        {u"#32770", DefDlgProcW, CS_DBLCLKS | CS_SAVEBITS, DLGWINDOWEXTRA,
         reinterpret_cast<HBRUSH>(uintptr_t(COLOR_3DFACE + 1))},
    };
    for (const auto& s : kSystem) {
        WNDCLASSW wc{};
        wc.style = s.style;
        wc.lpfnWndProc = s.proc;
        wc.cbWndExtra = s.extra;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = s.background;
        wc.lpszClassName = s.name;
        addClass(wc, true);
    }
    // Replaces the atom from the counter, so the dialog class can also be found by the number in
    // its name: 0x8002 is 32770.
    if (WindowClass* dialog = findClass(u"#32770")) dialog->atom = 0x8002;
}

// Runs the procedure directly when the window belongs to the calling thread, and otherwise hands
// the message to its owner. Callers in this file release userLock() first, because the receiving
// procedure may need it on another thread.
LRESULT send(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = nullptr;
    DWORD thread = 0;
    if (!procOf(h, &proc, &thread)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (thread == currentThreadId()) return proc(h, message, wParam, lParam);
    MSG msg{};
    msg.hwnd = h;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    return sendToThread(thread, msg);
}

}  // namespace user

using namespace user;

// Returns false, with the result left alone, if the window is gone or belongs to another thread,
// so a procedure is not run on the wrong thread.
bool deliverWindowMessage(const MSG& msg, LRESULT* result) {
    WNDPROC proc = nullptr;
    DWORD thread = 0;
    if (!procOf(msg.hwnd, &proc, &thread) || thread != currentThreadId()) return false;
    *result = proc(msg.hwnd, msg.message, msg.wParam, msg.lParam);
    return true;
}

HWND windowNeedingPaint(DWORD threadId, HWND filter) {
    UserGuard g(userLock());
    // The filter matches that one window and not its children.
    if (filter) {
        Window* w = lookupAlive(filter);
        return w && w->thread == threadId && w->needsPaint && visibleChain(*w) ? filter : nullptr;
    }
    // Among several candidates the lowest handle, which is the oldest window, is returned. It
    // comes up again on each call until its update is validated.
    for (auto& entry : table()) {
        Window* w = entry.second;
        if (w->thread == threadId && w->needsPaint && w->life == Life::alive && visibleChain(*w)) return w->handle;
    }
    return nullptr;
}

// Counts table entries, so windows in creation or destruction are included and the desktop is not.
size_t liveWindowCount() {
    UserGuard g(userLock());
    return table().size();
}

// The result is a snapshot: a handle in it may be dead by the time it is used, so callers have to
// look it up again, as InvalidateRect does.
std::vector<HWND> allWindows() {
    std::vector<HWND> out;
    UserGuard g(userLock());
    for (auto& entry : table())
        if (entry.second->life != Life::gone) out.push_back(entry.second->handle);
    return out;
}

}  // namespace winstub

using namespace winstub;
using namespace winstub::user;

// --- classes ------------------------------------------------------------------------------

ATOM RegisterClassW(const WNDCLASSW* wc) {
    // A name is required here, so an atom is refused although validName accepts one. The bounds on
    // the extra sizes rule out negative counts, which would turn into huge sizes in
    // CreateWindowExW.
    if (!wc || !wc->lpfnWndProc || !validName(wc->lpszClassName) || IS_INTRESOURCE(wc->lpszClassName) ||
        wc->cbClsExtra < 0 || wc->cbWndExtra < 0 || wc->cbClsExtra > 40000 || wc->cbWndExtra > 40000) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    UserGuard g(userLock());
    // Names are unique across all instances, and system class names are taken too because
    // findClass registers those first.
    if (findClass(wc->lpszClassName)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    WindowClass* c = addClass(*wc, false);
    if (!c) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return c->atom;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
    UserGuard g(userLock());
    WindowClass* c = findClass(className);
    // System classes cannot be removed; they are reported as if they did not exist.
    if (!c || c->system) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // Windows keep a plain pointer to their class, so freeing it while one is left would leave
    // that pointer dangling.
    if (c->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    auto& all = classes();
    all.erase(std::remove(all.begin(), all.end(), c), all.end());
    delete c;
    return TRUE;
}

BOOL GetClassInfoW(HINSTANCE, LPCWSTR className, WNDCLASSW* out) {
    UserGuard g(userLock());
    WindowClass* c = findClass(className);
    if (!c || !out) {
        // An unknown class is reported ahead of a null output pointer.
        SetLastError(c ? ERROR_INVALID_PARAMETER : ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    out->style = c->style;
    out->lpfnWndProc = c->proc;
    out->cbClsExtra = c->classExtra;
    out->cbWndExtra = c->windowExtra;
    out->hInstance = c->instance;
    out->hIcon = c->icon;
    out->hCursor = c->cursor;
    out->hbrBackground = c->background;
    out->lpszMenuName = nullptr;
    // Points into the class's own string, so it is valid only until the class is unregistered.
    out->lpszClassName = c->name.c_str();
    return TRUE;
}

int GetClassNameW(HWND window, LPWSTR name, int count) {
    UserGuard g(userLock());
    Window* w = lookup(window);
    if (!w || !name || count <= 0) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Stands in for the desktop, which has no class object.
    const SysU16String empty = u"#32769";
    const SysU16String& n = w->cls ? w->cls->name : empty;
    // Leaves room for the terminator and cuts a longer name: "BUTTON" with a count of 4 yields
    // "BUT" and returns 3.
    int copied = std::min(int(n.size()), count - 1);
    std::memcpy(name, n.data(), size_t(copied) * sizeof(WCHAR));
    name[copied] = 0;
    return copied;
}

// --- creation and destruction -----------------------------------------------------------------

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    ThreadState* self = currentThread();
    if (!self) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A message-only window is treated as a top-level window without an owner.
    if (parent == HWND_MESSAGE) parent = nullptr;
    HWND handle = nullptr;
    {
        UserGuard g(userLock());
        WindowClass* cls = findClass(className);
        if (!cls) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        Window* p = nullptr;
        if (parent) {
            p = lookupAlive(parent);
            if (!p) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
        }
        bool child = (style & WS_CHILD) != 0;
        // A child needs a real parent window; the desktop does not count as one.
        if (child && (!p || p == &desktop())) {
            SetLastError(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
        // A window that is neither child nor popup gets a caption even if none was asked for. This
        // must come before the insets are computed, so that they include it.
        if (!child && !(style & WS_POPUP)) style |= WS_CAPTION | WS_CLIPSIBLINGS;
        // A default x makes y a default as well, whatever the caller passed; the same holds for
        // width and height below.
        if (x == CW_USEDEFAULT) x = y = child ? 0 : 100;
        if (width == CW_USEDEFAULT) {
            width = child ? 0 : 640;
            height = child ? 0 : 480;
        }
        // The clamps keep sums such as x + width far from int overflow: the largest is 2 *
        // 1048576. Negative sizes become 0.
        width = std::max(0, std::min(width, 1 << 20));
        height = std::max(0, std::min(height, 1 << 20));
        x = std::max(-(1 << 20), std::min(x, 1 << 20));
        y = std::max(-(1 << 20), std::min(y, 1 << 20));

        Window* w = new Window;
        if (!w) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        w->thread = self->id;
        w->cls = cls;
        // The visible bit is held back until creation has succeeded. The ShowWindow call at the
        // end sets it, so the window is not picked for painting while its handlers are still
        // setting it up.
        w->style = style & ~WS_VISIBLE;
        w->exStyle = exStyle;
        w->instance = instance;
        w->proc = cls->proc;
        if (child) {
            w->parent = p->handle;
            // For a child the menu argument carries the control id that GetDlgItem searches for.
            w->id = LONG_PTR(reinterpret_cast<uintptr_t>(menu));
        } else if (p && p != &desktop()) {
            // For other windows the parent argument names an owner, raised to its top-level
            // window, so owners set here are not children.
            w->owner = rootOf(p->handle);
        }
        w->rect = RECT{x, y, x + width, y + height};
        w->insets = frameInsets(style, exStyle, !child && menu);
        try {
            w->extra.assign(size_t(cls->windowExtra), 0);
            w->handle = reinterpret_cast<HWND>(g_nextHandle);
            table()[g_nextHandle] = w;
            g_nextHandle += 4;
            if (child) {
                // A failed insertion must take the table entry back before the outer handler
                // deletes the window, or the table would keep a pointer to freed memory.
                try {
                    p->children.push_back(w->handle);
                } catch (const std::bad_alloc&) {
                    table().erase(reinterpret_cast<uintptr_t>(w->handle));
                    throw;
                }
            }
        } catch (const std::bad_alloc&) {
            delete w;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        // Counted only after the last step that can fail, so the error paths need not undo it.
        ++cls->windows;
        resizeSurface(*w);
        // A new window starts with its whole client area due for erasing and painting.
        w->needsPaint = true;
        w->erase = true;
        w->update = RECT{0, 0, w->clientWidth(), w->clientHeight()};
        handle = w->handle;
    }
    {
        // The user lock is released by now, which keeps to the lock order.
        std::lock_guard<std::mutex> lock(dispatchLock());
        self->queue.ownerThread = self->id;
    }

    // Both creation messages get the adjusted position, size and style, not the raw defaults. The
    // style here still includes WS_VISIBLE, although the window does not have it yet.
    CREATESTRUCTW cs{};
    cs.lpCreateParams = param;
    cs.hInstance = instance;
    cs.hMenu = menu;
    cs.hwndParent = parent;
    cs.cx = width;
    cs.cy = height;
    cs.x = x;
    cs.y = y;
    cs.style = LONG(style);
    cs.lpszName = windowName;
    cs.lpszClass = className;
    cs.dwExStyle = exStyle;
    if (!send(handle, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        // A refused WM_NCCREATE skips WM_DESTROY: the window gets WM_NCDESTROY alone and is freed.
        sendNcDestroy(handle);
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    {
        UserGuard g(userLock());
        Window* w = lookup(handle);
        if (!w) return nullptr;
        w->life = Life::alive;
    }
    // By now the window is alive, so a refusal goes through the full DestroyWindow sequence. The
    // last error is set afterwards so that handlers cannot overwrite it.
    if (send(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(handle);
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    // Each message can lead a handler to destroy the window, hence the repeated checks from here
    // on.
    if (!IsWindow(handle)) return nullptr;
    notifyMoved(handle, true, true);
    if ((style & WS_VISIBLE) && IsWindow(handle)) ShowWindow(handle, SW_SHOW);
    return IsWindow(handle) ? handle : nullptr;
}

BOOL DestroyWindow(HWND window) {
    SysVector<HWND> owned;
    {
        UserGuard g(userLock());
        if (!ownWindow(window)) return FALSE;
        try {
            // Owned windows are gathered first and destroyed after the lock is released, since
            // destroying sends messages. Those already being destroyed are left out.
            for (auto& entry : table())
                if (entry.second->owner == window && entry.second->life == Life::alive)
                    owned.push_back(entry.second->handle);
        } catch (const std::bad_alloc&) {
        }
        // Focus and capture inside the window go away without messages.
        ThreadInput& ti = threadInput(currentThreadId());
        if (ti.focus && isWithin(ti.focus, window)) ti.focus = nullptr;
        if (ti.capture && isWithin(ti.capture, window)) ti.capture = nullptr;
        if (ti.active == window) ti.active = nullptr;
    }
    // Owned windows go before their owner; the recursion also covers windows that they own.
    for (HWND o : owned) DestroyWindow(o);
    // The first pass tells the whole tree while it is still intact; the second frees it from the
    // leaves up.
    sendDestroy(window);
    sendNcDestroy(window);
    return TRUE;
}

BOOL IsWindow(HWND window) {
    UserGuard g(userLock());
    Window* w = lookup(window);
    // True for the window while it is being destroyed, so its handlers can still send to it.
    return w && w->life != Life::gone ? TRUE : FALSE;
}

// --- visibility and enabling ----------------------------------------------------------------------

BOOL ShowWindow(HWND window, int command) {
    bool wasVisible = false, show = command != SW_HIDE, topLevel = false, activate = false;
    HWND focusToDrop = nullptr;
    {
        UserGuard g(userLock());
        Window* w = ownWindow(window);
        if (!w) return FALSE;
        wasVisible = (w->style & WS_VISIBLE) != 0;
        topLevel = !w->parent;
        // Only a top-level window that is being shown can be activated, and several commands as
        // well as WS_EX_NOACTIVATE rule it out.
        activate = show && topLevel && !(w->exStyle & WS_EX_NOACTIVATE) && command != SW_SHOWNA &&
                   command != SW_SHOWNOACTIVATE && command != SW_SHOWMINNOACTIVE && command != SW_MINIMIZE;
        ThreadInput& ti = threadInput(w->thread);
        if (!show && ti.focus && isWithin(ti.focus, window)) focusToDrop = ti.focus;
    }
    // Nothing changes, so no message is sent, but showing a visible window again still activates
    // it.
    if (show == wasVisible) {
        if (activate) SetActiveWindow(window);
        return wasVisible ? TRUE : FALSE;
    }
    // Sent before the style bit changes, so the handler still sees the old state. It may also
    // destroy the window, hence the new lookup.
    send(window, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    {
        UserGuard g(userLock());
        Window* w = lookupAlive(window);
        if (!w) return wasVisible ? TRUE : FALSE;
        if (show)
            w->style |= WS_VISIBLE;
        else
            w->style &= ~WS_VISIBLE;
    }
    if (show) {
        // Comes after the visible bit is set, because windowNeedingPaint skips hidden windows and
        // the woken thread would find nothing to paint.
        invalidate(window, nullptr, true);
        if (activate) SetActiveWindow(window);
    } else {
        if (focusToDrop) SetFocus(nullptr);
        UserGuard g(userLock());
        ThreadInput& ti = threadInput(currentThreadId());
        if (ti.active == window) {
            Window* w = lookup(window);
            // When the active window is hidden, its owner takes over if it is still alive;
            // otherwise the thread has no active window.
            ti.active = w && w->owner && lookupAlive(w->owner) ? w->owner : nullptr;
        }
    }
    return wasVisible ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND window) {
    UserGuard g(userLock());
    Window* w = lookupAlive(window);
    return w && visibleChain(*w) ? TRUE : FALSE;
}

BOOL EnableWindow(HWND window, BOOL enable) {
    bool wasDisabled = false, dropFocus = false;
    {
        UserGuard g(userLock());
        Window* w = ownWindow(window);
        if (!w) return FALSE;
        wasDisabled = (w->style & WS_DISABLED) != 0;
        // Equal means the window is already in the requested state: enabling an enabled window
        // compares false with false and sends nothing. The result tells whether the window was
        // disabled before.
        if (wasDisabled == !enable) return wasDisabled ? TRUE : FALSE;
        if (enable)
            w->style &= ~WS_DISABLED;
        else
            w->style |= WS_DISABLED;
        ThreadInput& ti = threadInput(w->thread);
        dropFocus = !enable && ti.focus && isWithin(ti.focus, window);
    }
    // Focus leaves the disabled subtree before the window hears of the change, and outside the
    // lock.
    if (dropFocus) SetFocus(nullptr);
    send(window, WM_ENABLE, enable ? TRUE : FALSE, 0);
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND window) {
    UserGuard g(userLock());
    Window* w = lookupAlive(window);
    return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

// --- geometry ------------------------------------------------------------------------------------

BOOL GetClientRect(HWND window, LPRECT rect) {
    UserGuard g(userLock());
    Window* w = lookupAlive(window);
    if (!w || !rect) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *rect = RECT{0, 0, w->clientWidth(), w->clientHeight()};
    return TRUE;
}

BOOL GetWindowRect(HWND window, LPRECT rect) {
    UserGuard g(userLock());
    Window* w = lookupAlive(window);
    if (!w || !rect) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *rect = w->rect;
    // A child's rectangle is stored relative to the parent's client area, so the parent's client
    // origin is added to give screen coordinates. With that origin at (103, 126), a child at (10,
    // 20) is reported at (113, 146).
    if (w->parent) {
        if (Window* p = lookup(w->parent)) {
            POINT o = clientOrigin(*p);
            rect->left += o.x;
            rect->right += o.x;
            rect->top += o.y;
            rect->bottom += o.y;
        }
    }
    return TRUE;
}

// Moves the point by the window's client origin times sign: +1 from client
// to screen coordinates, -1 back.
static BOOL moveByClientOrigin(HWND window, LPPOINT point, LONG sign) {
    UserGuard g(userLock());
    Window* w = lookupAlive(window);
    if (!w || !point) return FALSE;
    POINT o = clientOrigin(*w);
    point->x += sign * o.x;
    point->y += sign * o.y;
    return TRUE;
}

BOOL ClientToScreen(HWND window, LPPOINT point) { return moveByClientOrigin(window, point, 1); }

BOOL ScreenToClient(HWND window, LPPOINT point) { return moveByClientOrigin(window, point, -1); }

int MapWindowPoints(HWND from, HWND to, LPPOINT points, UINT count) {
    UserGuard g(userLock());
    // A null handle stands for the screen.
    Window* a = from ? lookupAlive(from) : &desktop();
    Window* b = to ? lookupAlive(to) : &desktop();
    if (!a || !b || (count && !points)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    POINT oa = clientOrigin(*a), ob = clientOrigin(*b);
    // With client origins (103, 126) and (113, 146) the shift is (-10, -20), so the point (5, 5)
    // becomes (-5, -15).
    LONG dx = oa.x - ob.x, dy = oa.y - ob.y;
    for (UINT i = 0; i < count; ++i) {
        points[i].x += dx;
        points[i].y += dy;
    }
    // The low word holds the x shift and the high word the y shift, each cut to 16 bits. Zero is
    // also a valid result when both origins agree.
    return MAKELONG(WORD(SHORT(dx)), WORD(SHORT(dy)));
}

BOOL AdjustWindowRectEx(LPRECT rect, DWORD style, BOOL menu, DWORD exStyle) {
    if (!rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Uses the same insets as window creation, so the two agree for equal styles. For a client
    // area of (0, 0, 200, 100) with a plain caption the result is (-3, -26, 203, 103).
    RECT in = frameInsets(style, exStyle, menu != 0);
    rect->left -= in.left;
    rect->top -= in.top;
    rect->right += in.right;
    rect->bottom += in.bottom;
    return TRUE;
}

BOOL AdjustWindowRect(LPRECT rect, DWORD style, BOOL menu) { return AdjustWindowRectEx(rect, style, menu, 0); }

BOOL SetWindowPos(HWND window, HWND, int x, int y, int width, int height, UINT flags) {
    bool sized = false, moved = false;
    {
        UserGuard g(userLock());
        Window* w = ownWindow(window);
        if (!w) return FALSE;
        RECT r = w->rect;
        // Right and bottom shift along with the corner, so a move alone keeps the size and the
        // resize below starts from the new corner.
        if (!(flags & SWP_NOMOVE)) {
            moved = x != r.left || y != r.top;
            r.right += x - r.left;
            r.bottom += y - r.top;
            r.left = x;
            r.top = y;
        }
        if (!(flags & SWP_NOSIZE)) {
            width = std::max(0, std::min(width, 1 << 20));
            height = std::max(0, std::min(height, 1 << 20));
            sized = width != r.right - r.left || height != r.bottom - r.top;
            r.right = r.left + width;
            r.bottom = r.top + height;
        }
        w->rect = r;
        // The rectangle has to be stored first, since resizeSurface derives the size from it.
        if (sized) resizeSurface(*w);
    }
    // Messages go out only for real changes and after the lock is released. Their handlers may
    // destroy the window; the calls that follow then find no live window and change nothing.
    if (sized || moved) notifyMoved(window, sized, moved);
    if (sized && !(flags & SWP_NOREDRAW)) invalidate(window, nullptr, true);
    if (flags & SWP_SHOWWINDOW) ShowWindow(window, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
    if (flags & SWP_HIDEWINDOW) ShowWindow(window, SW_HIDE);
    return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
    return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | (repaint ? 0u : SWP_NOREDRAW));
}

// --- relations --------------------------------------------------------------------------------------

HWND GetDesktopWindow() { return desktopHandle(); }

HWND GetParent(HWND window) {
    UserGuard g(userLock());
    Window* w = lookupAlive(window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // A child reports its parent and a top-level window its owner, which may be null without being
    // an error.
    return w->parent ? w->parent : w->owner;
}

HWND GetWindow(HWND window, UINT relation) {
    UserGuard g(userLock());
    Window* w = lookupAlive(window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (relation == GW_CHILD) return w->children.empty() ? nullptr : w->children.front();
    if (relation == GW_OWNER) return w->owner;
    Window* p = w->parent ? lookup(w->parent) : nullptr;
    if (!p) return nullptr;  // top-level windows are not kept in an order
    const auto& s = p->children;
    // A child is entered in and removed from the parent's list under the same lock as its table
    // entry, so the list contains at least this window and front() and back() are valid.
    auto it = std::find(s.begin(), s.end(), window);
    switch (relation) {
    case GW_HWNDFIRST: return s.front();
    case GW_HWNDLAST: return s.back();
    case GW_HWNDNEXT: return it != s.end() && it + 1 != s.end() ? *(it + 1) : nullptr;
    case GW_HWNDPREV: return it != s.begin() && it != s.end() ? *(it - 1) : nullptr;
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
    }
}

BOOL IsChild(HWND parent, HWND window) {
    UserGuard g(userLock());
    Window* w = lookupAlive(window);
    while (w && w->parent) {
        // The walk begins at the parent, so a window is not its own child. Any depth of nesting
        // counts.
        if (w->parent == parent) return TRUE;
        w = lookup(w->parent);
    }
    return FALSE;
}

HWND GetDlgItem(HWND dialog, int id) {
    UserGuard g(userLock());
    Window* w = lookupAlive(dialog);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Searches direct children only; if ids repeat, the first one created is returned.
    for (HWND c : w->children) {
        Window* cw = lookupAlive(c);
        if (cw && int(cw->id) == id) return c;
    }
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int GetDlgCtrlID(HWND window) {
    UserGuard g(userLock());
    Window* w = lookupAlive(window);
    // A top-level window reports 0, whatever is stored in its id.
    return w && w->parent ? int(w->id) : 0;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    UserGuard g(userLock());
    Window* w = lookupAlive(window);
    if (!w) return 0;
    // All windows live in this process, so its own id is the answer for any of them.
    if (processId) *processId = DWORD(getpid());
    return w->thread;
}

// --- text -------------------------------------------------------------------------------------------

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The text is handled by the window procedure, so a window that processes WM_SETTEXT itself
    // decides what happens and what is returned.
    return send(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int GetWindowTextW(HWND window, LPWSTR text, int count) {
    if (!text || count <= 0) return 0;
    // Set before anything can fail, so the caller gets an empty string instead of old buffer
    // contents.
    text[0] = 0;
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return int(send(window, WM_GETTEXT, WPARAM(count), reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextLengthW(HWND window) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return int(send(window, WM_GETTEXTLENGTH, 0, 0));
}

// --- window longs -------------------------------------------------------------------------------------

namespace {

// Shared by the four getters and setters. On entry value holds the new value for a set; on success
// it holds the previous one. Windows being destroyed are still accepted, so handlers can reach
// their data up to WM_NCDESTROY.
bool accessLong(HWND window, int index, size_t width, LONG_PTR* value, bool set) {
    UserGuard g(userLock());
    Window* w = lookup(window);
    if (!w || w->life == Life::gone || w == &desktop()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    LONG_PTR old = 0;
    LONG_PTR v = *value;
    switch (index) {
    case GWLP_USERDATA:
        old = w->userData;
        if (set) w->userData = v;
        break;
    case GWLP_ID:
        old = w->id;
        if (set) w->id = v;
        break;
    case GWLP_WNDPROC:
        old = LONG_PTR(reinterpret_cast<uintptr_t>(w->proc));
        if (set) {
            // Without a procedure, procOf would fail and the window could no longer receive
            // messages, so null is refused.
            if (!v) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
            w->proc = reinterpret_cast<WNDPROC>(uintptr_t(v));
        }
        break;
    case GWLP_HINSTANCE:
        old = LONG_PTR(reinterpret_cast<uintptr_t>(w->instance));
        if (set) w->instance = reinterpret_cast<HINSTANCE>(uintptr_t(v));
        break;
    case GWLP_HWNDPARENT:
        old = LONG_PTR(reinterpret_cast<uintptr_t>(w->parent ? w->parent : w->owner));
        // Changes the owner of a top-level window. For a child the call succeeds and reports the
        // parent, but changes nothing.
        if (set && !w->parent) w->owner = reinterpret_cast<HWND>(uintptr_t(v));
        break;
    case GWL_STYLE:
        // Passing through LONG extends the sign, so a style with the top bit set, such as
        // WS_POPUP, comes back negative.
        old = LONG_PTR(LONG(w->style));
        if (set) w->style = DWORD(v);
        break;
    case GWL_EXSTYLE:
        old = LONG_PTR(LONG(w->exStyle));
        if (set) w->exStyle = DWORD(v);
        break;
    default:
        // The whole value must fit into the extra bytes. With 8 bytes, index 4 works for a width
        // of 4 but not for 8, since 4 + 8 exceeds 8. Unknown negative indexes end here too.
        if (index < 0 || size_t(index) + width > w->extra.size()) {
            SetLastError(ERROR_INVALID_INDEX);
            return false;
        }
        if (width == 8) {
            // Copied with memcpy because any byte offset is allowed and it may not be aligned.
            std::memcpy(&old, &w->extra[size_t(index)], 8);
            if (set) std::memcpy(&w->extra[size_t(index)], &v, 8);
        } else {
            LONG o32 = 0, v32 = LONG(v);
            std::memcpy(&o32, &w->extra[size_t(index)], 4);
            old = o32;
            if (set) std::memcpy(&w->extra[size_t(index)], &v32, 4);
        }
        break;
    }
    *value = old;
    return true;
}

}  // namespace

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    // Zero means either failure or a previous value of zero. Success leaves the last error alone,
    // so a caller that must tell them apart clears it beforehand.
    return accessLong(window, index, 8, &value, true) ? value : 0;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    LONG_PTR value = 0;
    return accessLong(window, index, 8, &value, false) ? value : 0;
}

LONG SetWindowLongW(HWND window, int index, LONG value) {
    LONG_PTR v = value;
    return accessLong(window, index, 4, &v, true) ? LONG(v) : 0;
}

LONG GetWindowLongW(HWND window, int index) {
    LONG_PTR v = 0;
    return accessLong(window, index, 4, &v, false) ? LONG(v) : 0;
}

// --- update region -------------------------------------------------------------------------------------

BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase) {
    if (!window) {
        // Without a window, all windows of the calling thread are invalidated in full and rect is
        // ignored.
        for (HWND h : allWindows()) {
            Window* w;
            {
                // The lock covers just the check and ends with this block, because invalidate
                // takes dispatchLock() first.
                UserGuard g(userLock());
                w = lookupAlive(h);
                if (!w || w->thread != currentThreadId()) continue;
            }
            invalidate(h, nullptr, erase != 0);
        }
        return TRUE;
    }
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    invalidate(window, rect, erase != 0);
    return TRUE;
}

BOOL ValidateRect(HWND window, const RECT* rect) {
    UserGuard g(userLock());
    Window* w = lookupAlive(window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Clears the update only if rect covers all of it; the pending rectangle is not trimmed. With
    // (0, 0, 60, 60) pending, validating (0, 0, 60, 30) changes nothing, yet the call succeeds.
    if (!rect || (rect->left <= w->update.left && rect->top <= w->update.top && rect->right >= w->update.right &&
                  rect->bottom >= w->update.bottom)) {
        w->needsPaint = false;
        w->erase = false;
        w->update = RECT{};
    }
    return TRUE;
}

BOOL GetUpdateRect(HWND window, LPRECT rect, BOOL) {
    UserGuard g(userLock());
    Window* w = lookupAlive(window);
    if (!w) return FALSE;
    if (rect) *rect = w->needsPaint ? w->update : RECT{};
    return w->needsPaint ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND window) {
    bool paint = false;
    {
        UserGuard g(userLock());
        Window* w = lookupAlive(window);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // A window of another thread is not painted from here; its update stays pending for the
        // owner.
        paint = w->needsPaint && w->thread == currentThreadId();
    }
    if (paint) send(window, WM_PAINT, 0, 0);
    return TRUE;
}

BOOL RedrawWindow(HWND window, const RECT* rect, HRGN, UINT flags) {
    if (!window) window = desktopHandle();
    if (!IsWindow(window)) return FALSE;
    SysVector<HWND> tree;
    try {
        tree.push_back(window);
        if (flags & RDW_ALLCHILDREN) {
            UserGuard g(userLock());
            // The list grows while it is walked, which gathers the tree level by level with
            // parents ahead of children. An index is used because insert can move the elements and
            // would invalidate iterators.
            for (size_t i = 0; i < tree.size(); ++i)
                if (Window* w = lookupAlive(tree[i]))
                    tree.insert(tree.end(), w->children.begin(), w->children.end());
        }
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    for (HWND h : tree) {
        // The rectangle is in the first window's coordinates and means nothing to its descendants,
        // so those are invalidated in full.
        if (flags & RDW_INVALIDATE) invalidate(h, h == window ? rect : nullptr, (flags & RDW_ERASE) != 0);
        // Painting can run handlers that destroy windows later in the list; both calls look the
        // handle up again and do nothing for a dead one.
        if (flags & (RDW_UPDATENOW | RDW_ERASENOW)) UpdateWindow(h);
    }
    return TRUE;
}
