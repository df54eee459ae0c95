// The window framework: class registration, the common window procedure and
// the DIB back buffer.
#include "kelto_render_max/utils/ciwnd.h"

#include "kelto_render_max/utils/cdl_log.h"

#include <cstring>
#include <new>
#include <utility>

namespace CDLUtils {

namespace {

const WCHAR kDefaultClass[] = u"CIWndInstantable";
const int kClassNameMax = 64;

typedef CdlArray<CIWnd::ClsCouple> ClassList;

// Built on first use, so a class can be registered from another static initializer regardless of
// the order in which those run.
ClassList& classList() {
    static ClassList list;
    return list;
}

WCHAR lowerAscii(WCHAR c) { return c >= u'A' && c <= u'Z' ? WCHAR(c - u'A' + u'a') : c; }

// Class names compare without regard to ASCII case, as the window system does.
bool sameClassName(const WCHAR* a, const WCHAR* b) {
    // Neither name is read past kClassNameMax units, so two names that agree that far count as
    // equal.
    for (int i = 0; i < kClassNameMax; ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
        if (!a[i]) return true;
    }
    return true;
}

// A result of kClassNameMax means the name has at least that many characters; RegisterWndClass
// refuses it on that basis.
int classNameLength(const WCHAR* name) {
    int n = 0;
    while (n < kClassNameMax && name[n]) ++n;
    return n;
}

const CIWnd::ClsCouple* findClass(const WCHAR* name) {
    if (!name) return nullptr;
    ClassList& list = classList();
    // The result points into the list's storage and holds only until the list grows.
    for (int i = 0; i < list.count; ++i)
        if (sameClassName(list.data[i].name, name)) return &list.data[i];
    return nullptr;
}

// Grows an array by one without losing its elements when memory runs out
// (a failed CdlArray growth would empty it).
template<class T>
bool growByOne(CdlArray<T>& array) {
    // With spare capacity no new block is needed. Otherwise the elements go to a second array, and
    // a failed reserve returns before the original has been touched.
    if (array.count < array.capacity) return array.setSize(array.count + 1);
    CdlArray<T> bigger;
    int n = array.count + 1;
    if (!bigger.reserve(n, false)) return false;
    if (array.count > 0)
        std::memcpy(static_cast<void*>(bigger.data), static_cast<const void*>(array.data),
                    size_t(array.count) * sizeof(T));
    bigger.count = array.count;
    std::swap(bigger.data, array.data);
    std::swap(bigger.capacity, array.capacity);
    std::swap(bigger.count, array.count);
    // The old block goes with bigger; its elements were moved bitwise.
    bigger.count = 0;
    return array.setSize(array.count + 1);
}

// Handles are ordered as integers, since < on unrelated pointers has no guaranteed order.
uintptr_t handleKey(HWND window) { return reinterpret_cast<uintptr_t>(window); }

}  // namespace

// --- WLIST ------------------------------------------------------------------------

bool CIWnd::WLIST::compare(CIWnd* const* a, CIWnd* const* b) const {
    return handleKey((*a)->hWnd) > handleKey((*b)->hWnd);
}

// Binary search relies on the list being sorted by ascending hWnd, so an object's hWnd must not
// change while it is listed. For an empty list hi starts at -1 and the result is -1.
int CIWnd::WLIST::find(HWND window) const {
    const uintptr_t key = handleKey(window);
    int lo = 0, hi = count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        uintptr_t k = handleKey(data[mid]->hWnd);
        if (k == key) return mid;
        if (k < key)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// hWnd must be set before the call, as it decides the position. Inserting 30 into 10, 20, 40 ends
// with lo = 2; after the growth one element moves from index 2 to 3 and the new one takes index 2.
bool CIWnd::WLIST::insert(CIWnd* object) {
    const uintptr_t key = handleKey(object->hWnd);
    int lo = 0, hi = count;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (handleKey(data[mid]->hWnd) < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (!growByOne(*this)) return false;
    if (count - 1 > lo)
        std::memmove(static_cast<void*>(data + lo + 1), static_cast<const void*>(data + lo),
                     size_t(count - 1 - lo) * sizeof(CIWnd*));
    data[lo] = object;
    return true;
}

bool CIWnd::WLIST::removeObject(CIWnd* object) {
    int i = find(object->hWnd);
    if (i < 0 || data[i] != object) {
        // Not where its handle says: look for the pointer itself.
        i = -1;
        for (int k = 0; k < count; ++k)
            if (data[k] == object) i = k;
        if (i < 0) return false;
    }
    remove(i, 1, true);
    return true;
}

// The one list shared by all windows: WndProc finds the object for a message here, so an object
// missing from it receives none.
CIWnd::WLIST& CIWnd::windowList() {
    static WLIST list;
    return list;
}

// --- object -----------------------------------------------------------------------

CIWnd::CIWnd() : state(0), hWnd(nullptr), blitTarget(this) {
    backBuffer.penX = 0;
    backBuffer.penY = 0;
    backBuffer.flags = kBufferDirty;
    // Dirty from the start, so the first WM_PAINT with a back buffer calls OnPaint. The size -1
    // matches no request, and null pixels mean that no buffer exists.
    backBuffer.width = -1;
    backBuffer.height = -1;
    backBuffer.pixels = nullptr;
    backBuffer.dc = nullptr;
    backBuffer.bitmap = nullptr;
}

CIWnd::~CIWnd() {
    // When WM_DESTROY deletes the object, hWnd is already null and this part is skipped.
    if (hWnd) {
        WLIST& list = windowList();
        int i = list.find(hWnd);
        if (i >= 0 && list.data[i] == this) {
            // Being destroyed already: WM_DESTROY must not delete it again.
            state |= kHandedIn;
            HWND window = hWnd;
            // DestroyWindow sends WM_DESTROY to WndProc before it returns, and that unlists the
            // object. By now the derived part is gone, so OnDestroy runs as CIWnd's own version. A
            // class that needs its override must have the window destroyed before the object.
            if (!DestroyWindow(window)) {
                // Another thread's window: at least no message reaches a
                // dead object through the list.
                list.removeObject(this);
                logPrintf("[ERROR] CIWnd: the window could not be destroyed (error %u)\n",
                          unsigned(GetLastError()));
            }
        }
    }
    freeBackBuffer();
}

void CIWnd::freeBackBuffer() {
    // The DC goes first, because a bitmap cannot be deleted while it is selected into a DC.
    if (backBuffer.dc) DeleteDC(backBuffer.dc);
    if (backBuffer.bitmap) DeleteObject(backBuffer.bitmap);
    backBuffer.dc = nullptr;
    backBuffer.bitmap = nullptr;
    backBuffer.pixels = nullptr;
}

// By default every window gets a back buffer; an override returning 0 makes OnPaint draw straight
// to the window.
int CIWnd::UseBackBuffer() { return 1; }
void CIWnd::OnNcCreate(CREATESTRUCT*) {}
void CIWnd::OnCreate(CREATESTRUCT*) {}
void CIWnd::OnDestroy() {}
void CIWnd::OnPaint(PAINTSTRUCT*) {}
HBRUSH CIWnd::OnCtlColorStatic(HWND, HDC) { return nullptr; }
int CIWnd::OnEraseBkgnd() { return 0; }
void CIWnd::OnMouseMove(POINT, int) {}
void CIWnd::OnLButtonDown(POINT, int) {}
void CIWnd::OnMButtonDown(POINT, int) {}
void CIWnd::OnRButtonDown(POINT, int) {}
void CIWnd::OnLButtonUp(POINT, int) {}
void CIWnd::OnMButtonUp(POINT, int) {}
void CIWnd::OnRButtonUp(POINT, int) {}
void CIWnd::OnLButtonDblClk(POINT, int) {}
void CIWnd::OnMouseWheel(POINT, int, int) {}
void CIWnd::OnSize(int, int, int) {}
void CIWnd::OnCommand(int) {}
int CIWnd::OnSetCursor(HWND, int, int) { return 0; }
void CIWnd::OnKeyDown(int, int) {}
void CIWnd::OnKeyUp(int, int) {}
void CIWnd::OnChar(int, int) {}
void CIWnd::OnTimer(UINT_PTR) {}
int CIWnd::DrawFocusFrame() { return 1; }
// The pointers let an override rewrite the message before it is dispatched. A nonzero result ends
// the message, and WndProc returns 0.
int CIWnd::PreTranslateMessage(UINT*, WPARAM*, LPARAM*) { return 0; }
void CIWnd::Reserved26() {}
void CIWnd::Reserved27() {}
void CIWnd::Reserved28() {}

CIWnd* CIWnd::CreateDefault() { return new (std::nothrow) CIWnd; }

CIWnd* CIWnd::findWindow(HWND window) {
    if (!window) return nullptr;
    WLIST& list = windowList();
    int i = list.find(window);
    return i < 0 ? nullptr : list.data[i];
}

// --- classes ------------------------------------------------------------------------

bool CIWnd::RegisterWndClass(HINSTANCE instance, const WCHAR* className, CIWndFactory factory, HBRUSH brush) {
    if (!className || !className[0]) return false;
    // A name already listed counts as success, and the new factory and brush are ignored: the
    // first registration decides both.
    if (findClass(className)) return true;
    int n = classNameLength(className);
    if (n >= kClassNameMax) {
        logPrintf("[ERROR] CIWnd: window class name too long\n");
        return false;
    }
    WNDCLASSW wc;
    std::memset(&wc, 0, sizeof wc);
    // The redraw styles repaint the whole client area when the size changes. Without CS_DBLCLKS
    // the window system would send no WM_LBUTTONDBLCLK.
    wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    wc.lpfnWndProc = &CIWnd::WndProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = brush;
    wc.lpszClassName = className;
    if (!RegisterClassW(&wc)) return false;
    ClassList& list = classList();
    if (!growByOne(list)) {
        // Registered, but no factory is known: windows made without an
        // object fall back to the default procedure.
        logPrintf("[ERROR] CIWnd: no memory to record a window class\n");
        return false;
    }
    ClsCouple& c = list.data[list.count - 1];
    // Zeroing first leaves a terminator behind the n copied characters.
    std::memset(&c, 0, sizeof c);
    std::memcpy(c.name, className, size_t(n) * sizeof(WCHAR));
    c.factory = factory;
    c.brush = brush;
    return true;
}

CIWndFactory CIWnd::FindClassFactory(const WCHAR* className) {
    const ClsCouple* c = findClass(className);
    return c ? c->factory : nullptr;
}

HBRUSH CIWnd::FindClassBrush(const WCHAR* className) {
    const ClsCouple* c = findClass(className);
    return c ? c->brush : nullptr;
}

// --- window -------------------------------------------------------------------------

bool CIWnd::Create(int width, int height, const WCHAR* title, HWND parent, DWORD style, DWORD exStyle,
                   HBRUSH brush) {
    if (hWnd) return false;
    // All windows made here share one class, so brush takes effect only in the call that registers
    // it.
    if (!RegisterWndClass(nullptr, kDefaultClass, &CIWnd::CreateDefault, brush)) return false;

    RECT area = {0, 0, 0, 0};
    const bool onParent = parent && GetClientRect(parent, &area);
    // Without a usable parent the window is centred on the desktop.
    if (!onParent) GetClientRect(GetDesktopWindow(), &area);
    POINT origin = {area.left, area.top};
    // A child is placed in its parent's client coordinates, any other window
    // on the screen.
    if (onParent && !(style & WS_CHILD)) ClientToScreen(parent, &origin);
    RECT r;
    // Half the free space goes on each side: 300 pixels in a parent of 800 start at 250. A window
    // larger than the area gets a negative offset and overhangs equally on both sides.
    r.left = origin.x + (area.right - area.left - width) / 2;
    r.top = origin.y + (area.bottom - area.top - height) / 2;
    r.right = r.left + width;
    r.bottom = r.top + height;
    // width and height describe the client area; the rectangle grows here by the frame that style
    // and exStyle add. The call must follow the centring, which works on the client size.
    if (style != 0) AdjustWindowRectEx(&r, style, FALSE, exStyle);

    // Passing this as the creation parameter lets WM_NCCREATE bind the window to this object. Both
    // WM_NCCREATE and WM_CREATE are handled inside the call, so hWnd is set and OnCreate has run
    // before it returns.
    HWND made = CreateWindowExW(exStyle, kDefaultClass, title ? title : u"", style, r.left, r.top,
                                r.right - r.left, r.bottom - r.top, parent, nullptr, nullptr, this);
    return made != nullptr;
}

void CIWnd::ResizeBackBuffer(int width, int height) {
    if (backBuffer.pixels && backBuffer.width == width && backBuffer.height == height) return;
    // A minimized window reports 0 x 0, which becomes 1 x 1. The comparison is then repeated,
    // because the buffer may already have that size.
    if (width < 1 || height < 1) width = height = 1;
    if (backBuffer.pixels && backBuffer.width == width && backBuffer.height == height) return;
    // At most 2^28 pixels, 1 GiB at four bytes each: 16384 x 16384 just passes. The product is
    // taken in 64 bits since it can exceed an int. After a refusal the old buffer stays in use
    // with its old size.
    if (int64_t(width) * int64_t(height) > (int64_t(1) << 28)) {
        logPrintf("[ERROR] CIWnd: back buffer of %d x %d pixels refused\n", width, height);
        return;
    }
    if (!backBuffer.dc) {
        backBuffer.dc = CreateCompatibleDC(nullptr);
        if (!backBuffer.dc) return;
        SetBkMode(backBuffer.dc, TRANSPARENT);
    }
    // BITMAPINFO has room for a single colour entry, but BI_BITFIELDS reads three masks directly
    // behind the header.
    struct {
        BITMAPINFOHEADER header;
        DWORD masks[3];
    } info;
    std::memset(&info, 0, sizeof info);
    info.header.biSize = sizeof(BITMAPINFOHEADER);
    info.header.biWidth = width;
    info.header.biHeight = -height;  // top-down
    info.header.biPlanes = 1;
    info.header.biBitCount = 32;
    info.header.biCompression = BI_BITFIELDS;
    info.masks[0] = 0x0000FF;  // red first in memory
    info.masks[1] = 0x00FF00;
    info.masks[2] = 0xFF0000;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(backBuffer.dc, reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS,
                                      &bits, nullptr, 0);
    if (!bitmap || !bits) {
        if (bitmap) DeleteObject(bitmap);
        logPrintf("[ERROR] CIWnd: no back buffer of %d x %d pixels\n", width, height);
        return;
    }
    // The new bitmap is selected before the old one is deleted, because GDI does not delete a
    // bitmap that is still selected. Up to this point a failure leaves the previous buffer fully
    // usable.
    SelectObject(backBuffer.dc, bitmap);
    if (backBuffer.bitmap) DeleteObject(backBuffer.bitmap);
    backBuffer.bitmap = bitmap;
    backBuffer.pixels = static_cast<uint32_t*>(bits);
    backBuffer.width = width;
    backBuffer.height = height;
    // The new bitmap holds none of the old picture, so the next WM_PAINT has to call OnPaint.
    backBuffer.flags |= kBufferDirty;
}

POINT CIWnd::messagePoint(UINT message, LPARAM lParam) const {
    // These macros keep the sign: coordinates can be negative left of or above the client area, or
    // on a second monitor.
    POINT p = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    // The wheel message is the one handled here that carries screen coordinates; the button and
    // move messages already use client coordinates.
    if (message == WM_MOUSEWHEEL) ScreenToClient(hWnd, &p);
    // For a bottom-up buffer row 0 is the lowest: with height 100, y = 0 becomes 99.
    if (backBuffer.pixels && (backBuffer.flags & kBufferBottomUp)) p.y = backBuffer.height - p.y - 1;
    return p;
}

namespace {

// Binds a window to its object at WM_NCCREATE; null leaves the window to
// the default procedure.
CIWnd* bindWindow(HWND window, CREATESTRUCT* create) {
    // A creation parameter that is not null is taken as a CIWnd pointer, so code creating windows
    // of these classes may pass nothing else there.
    CIWnd* object = create ? static_cast<CIWnd*>(create->lpCreateParams) : nullptr;
    bool handedIn = object != nullptr;
    if (handedIn) {
        // An object serves one window at a time.
        if (object->hWnd) return nullptr;
    } else {
        WCHAR name[kClassNameMax + 1];
        int n = GetClassNameW(window, name, kClassNameMax + 1);
        if (n <= 0) return nullptr;
        name[n < kClassNameMax ? n : kClassNameMax] = 0;
        // A window made without an object, for example from a dialog template, gets one from the
        // factory registered for its class name.
        CIWndFactory factory = CIWnd::FindClassFactory(name);
        if (!factory) return nullptr;
        object = factory();
        if (!object) {
            logPrintf("[ERROR] CIWnd: no window object could be made\n");
            return nullptr;
        }
    }
    // kHandedIn records ownership: an object with the flag belongs to its creator, one without it
    // is deleted when its window goes.
    if (handedIn) object->state |= CIWnd::kHandedIn;
    // The handle must be set before insert, which sorts by it. If insert fails it is cleared
    // again, so that the object does not appear to own a window.
    object->hWnd = window;
    if (!CIWnd::windowList().insert(object)) {
        logPrintf("[ERROR] CIWnd: no memory to list a window\n");
        object->hWnd = nullptr;
        if (!handedIn) delete object;
        return nullptr;
    }
    return object;
}

// Unlists and unbinds; a factory-made object is deleted.
void unbindWindow(CIWnd* object) {
    // Removal looks the object up by its handle, so hWnd is cleared only afterwards.
    CIWnd::windowList().removeObject(object);
    object->hWnd = nullptr;
    if (!(object->state & CIWnd::kHandedIn)) delete object;
}

}  // namespace

// Each message finds its object through the window list; the list entry is made at WM_NCCREATE and
// dropped at WM_DESTROY. Messages outside that span, such as the WM_GETMINMAXINFO that precedes
// WM_NCCREATE, go to the default procedure.
LRESULT CIWnd::WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        CREATESTRUCT* create = reinterpret_cast<CREATESTRUCT*>(lParam);
        bool objectGiven = create && create->lpCreateParams;
        CIWnd* object = bindWindow(window, create);
        if (!object) {
            // A given object that could not be bound must not be left
            // without its window silently: creation fails.
            if (objectGiven) return FALSE;
            return DefWindowProcW(window, message, wParam, lParam);
        }
        object->OnNcCreate(create);
        LRESULT result = DefWindowProcW(window, message, wParam, lParam);
        if (!result) {
            // Creation stops here; no WM_DESTROY will follow.
            CIWnd* still = findWindow(window);
            // The object may have gone during the calls above, so the pointer is only compared,
            // not followed, until the list confirms it.
            if (still == object) unbindWindow(object);
        }
        return result;
    }

    CIWnd* self = findWindow(window);
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    if (self->PreTranslateMessage(&message, &wParam, &lParam)) return 0;
    // The handlers below may destroy the window and with it a factory-made
    // object: after such a call only the handle is used.
    switch (message) {
        case WM_CREATE: {
            // The buffer is made before OnCreate, so an override already finds it at the client
            // size.
            if (self->UseBackBuffer()) {
                if (!self->backBuffer.dc) {
                    self->backBuffer.dc = CreateCompatibleDC(nullptr);
                    if (self->backBuffer.dc) SetBkMode(self->backBuffer.dc, TRANSPARENT);
                }
                RECT client = {0, 0, 0, 0};
                GetClientRect(window, &client);
                self->ResizeBackBuffer(client.right - client.left, client.bottom - client.top);
            }
            self->OnCreate(reinterpret_cast<CREATESTRUCT*>(lParam));
            return DefWindowProcW(window, message, wParam, lParam);
        }
        case WM_DESTROY: {
            // Unlisted first, while hWnd still leads to the entry. OnDestroy can still use hWnd,
            // but messages it sends to this window reach the default procedure only.
            CIWnd::windowList().removeObject(self);
            self->OnDestroy();
            // With hWnd null the destructor does not destroy the window a second time, and a
            // handed-in object can be used for another Create.
            self->hWnd = nullptr;
            if (!(self->state & kHandedIn)) delete self;
            return DefWindowProcW(window, message, wParam, lParam);
        }
        case WM_SIZE:
            // Only an existing buffer follows the window, so a window that declined one does not
            // acquire it here. lParam 0x01E00280 means 640 x 480.
            if (self->backBuffer.pixels) self->ResizeBackBuffer(LOWORD(lParam), HIWORD(lParam));
            self->OnSize(LOWORD(lParam), HIWORD(lParam), int(wParam));
            return DefWindowProcW(window, message, wParam, lParam);
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
            // wParam 1 asks for the entire frame. The message is handled at once by the WM_NCPAINT
            // case, which checks GetFocus to decide whether the focus rectangle is drawn.
            if (self->DrawFocusFrame()) SendMessageW(window, WM_NCPAINT, 1, 0);
            return DefWindowProcW(window, message, wParam, lParam);
        case WM_NCPAINT: {
            HWND parent = GetParent(window);
            // The rectangle lies one pixel outside the window and is drawn through the parent's
            // DC, so a window without a parent gets none.
            if (self->DrawFocusFrame() && GetFocus() == window && parent) {
                DefWindowProcW(window, WM_NCPAINT, 1, lParam);
                RECT r;
                if (GetWindowRect(window, &r)) {
                    // Converts both corners from screen to the parent's client coordinates, which
                    // its DC uses.
                    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
                    r.left -= 1;
                    r.top -= 1;
                    r.right += 1;
                    r.bottom += 1;
                    HDC dc = GetDC(parent);
                    if (dc) {
                        DrawFocusRect(dc, &r);
                        ReleaseDC(parent, dc);
                    }
                }
                return 0;
            }
            return DefWindowProcW(window, message, wParam, lParam);
        }
        case WM_PAINT: {
            PAINTSTRUCT paint;
            std::memset(&paint, 0, sizeof paint);
            HDC dc = BeginPaint(window, &paint);
            if (self->backBuffer.pixels) {
                // A clean buffer is only copied again, for example when the window is uncovered;
                // OnPaint runs when the content has to be redrawn.
                if (self->backBuffer.flags & kBufferDirty) {
                    self->OnPaint(&paint);
                    // OnPaint may have destroyed the window, so the object is looked up again.
                    // EndPaint below needs only the handle and runs in either case.
                    self = findWindow(window);
                }
                if (self && self->backBuffer.pixels) {
                    // The constructor sets blitTarget to the object itself, and null means the
                    // same. With another target the picture goes to that window instead, through a
                    // DC of its own.
                    CIWnd* target = self->blitTarget ? self->blitTarget : self;
                    if (target == self && dc) {
                        BitBlt(dc, 0, 0, self->backBuffer.width, self->backBuffer.height, self->backBuffer.dc, 0, 0,
                               SRCCOPY);
                    } else if (target->hWnd) {
                        HDC targetDc = GetDC(target->hWnd);
                        if (targetDc) {
                            BitBlt(targetDc, 0, 0, self->backBuffer.width, self->backBuffer.height,
                                   self->backBuffer.dc, 0, 0, SRCCOPY);
                            ReleaseDC(target->hWnd, targetDc);
                        }
                    }
                    // Cleared after OnPaint and the copy, so a kBufferDirty set inside OnPaint is
                    // dropped as well.
                    self->backBuffer.flags &= ~kBufferDirty;
                }
            } else {
                self->OnPaint(&paint);
            }
            EndPaint(window, &paint);
            return 0;
        }
        case WM_ERASEBKGND:
            // The copy in WM_PAINT covers the client area, so erasing first would only cause
            // flicker.
            if (self->backBuffer.pixels) return 1;
            if (self->OnEraseBkgnd()) return 1;
            return DefWindowProcW(window, message, wParam, lParam);
        case WM_SETCURSOR:
            // The hit-test code is signed, as HTERROR and HTTRANSPARENT are negative. A nonzero
            // result keeps the default procedure from setting the class cursor.
            if (self->OnSetCursor(reinterpret_cast<HWND>(wParam), short(LOWORD(lParam)), HIWORD(lParam))) return 1;
            return DefWindowProcW(window, message, wParam, lParam);
        case WM_KEYDOWN:
            self->OnKeyDown(int(wParam), int(lParam));
            return DefWindowProcW(window, message, wParam, lParam);
        case WM_KEYUP:
            self->OnKeyUp(int(wParam), int(lParam));
            return DefWindowProcW(window, message, wParam, lParam);
        case WM_CHAR:
            self->OnChar(int(wParam), int(lParam));
            return DefWindowProcW(window, message, wParam, lParam);
        case WM_COMMAND:
            // The low word is the control or menu id; the notification code in the high word is
            // not passed on.
            self->OnCommand(LOWORD(wParam));
            return DefWindowProcW(window, message, wParam, lParam);
        case WM_TIMER:
            self->OnTimer(wParam);
            return DefWindowProcW(window, message, wParam, lParam);
        case WM_CTLCOLORSTATIC:
            return reinterpret_cast<LRESULT>(
                self->OnCtlColorStatic(reinterpret_cast<HWND>(lParam), reinterpret_cast<HDC>(wParam)));
        case WM_MOUSEMOVE: {
            // A button released outside the window sends no button-up here, so the flags are
            // corrected from the button bits in wParam. They are only cleared: a button pressed
            // elsewhere and dragged in does not count as pressed here.
            if (!(wParam & MK_LBUTTON)) self->state &= ~kLeftDown;
            if (!(wParam & MK_MBUTTON)) self->state &= ~kMiddleDown;
            if (!(wParam & MK_RBUTTON)) self->state &= ~kRightDown;
            self->OnMouseMove(self->messagePoint(message, lParam), int(wParam));
            return 0;
        }
        case WM_LBUTTONDOWN:
        case WM_MBUTTONDOWN:
        case WM_RBUTTONDOWN: {
            SetFocus(window);
            // SetFocus sends focus messages before it returns, and their handlers may destroy this
            // window.
            self = findWindow(window);
            if (!self) return 0;
            POINT p = self->messagePoint(message, lParam);
            if (message == WM_LBUTTONDOWN) {
                self->state |= kLeftDown;
                self->OnLButtonDown(p, int(wParam));
            } else if (message == WM_MBUTTONDOWN) {
                self->state |= kMiddleDown;
                self->OnMButtonDown(p, int(wParam));
            } else {
                self->state |= kRightDown;
                self->OnRButtonDown(p, int(wParam));
            }
            return 0;
        }
        case WM_LBUTTONUP:
            // The flag changes before the handler is called, so the handler sees the new state and
            // the object is not touched afterwards.
            self->state &= ~kLeftDown;
            self->OnLButtonUp(self->messagePoint(message, lParam), int(wParam));
            return 0;
        case WM_MBUTTONUP:
            self->state &= ~kMiddleDown;
            self->OnMButtonUp(self->messagePoint(message, lParam), int(wParam));
            return 0;
        case WM_RBUTTONUP:
            self->state &= ~kRightDown;
            self->OnRButtonUp(self->messagePoint(message, lParam), int(wParam));
            return 0;
        case WM_LBUTTONDBLCLK:
            self->state &= ~kLeftDown;
            // The second press of a double click arrives as this message in place of
            // WM_LBUTTONDOWN, so OnLButtonDown is not called for it.
            self->OnLButtonDblClk(self->messagePoint(message, lParam), int(wParam));
            return 0;
        case WM_MOUSEWHEEL:
            // The high word is a signed distance: 0xFF88 becomes -120, one notch towards the user.
            // The low word holds the button and key flags.
            self->OnMouseWheel(self->messagePoint(message, lParam), LOWORD(wParam), short(HIWORD(wParam)));
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace CDLUtils
