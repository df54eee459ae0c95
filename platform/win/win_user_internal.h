// Internals of the window system and GDI of the Windows stand-in.
#pragma once

#include "win_internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace winstub {
namespace user {

// Guards windows, classes, per-thread focus and capture, and GDI objects. It is
// taken inside the dispatch lock, never around it, and never held while a
// window procedure runs.
std::recursive_mutex& userLock();
typedef std::lock_guard<std::recursive_mutex> UserGuard;

template <class T>
using SysVector = std::vector<T, SysAllocator<T>>;

// Pixels with a layout: 32 bits (any 8-bit channel shifts) or 24 bits.
struct Surface {
    uint8_t* bits = nullptr;
    int width = 0;
    int height = 0;
    ptrdiff_t stride = 0;  // bytes from one row to the next (top-down)
    int bpp = 32;
    int rShift = 16, gShift = 8, bShift = 0;

    bool valid() const { return bits && width > 0 && height > 0; }
    COLORREF get(int x, int y) const {
        const uint8_t* p = bits + y * stride + x * (bpp / 8);
        if (bpp == 24) return RGB(p[2], p[1], p[0]);
        uint32_t v;
        std::memcpy(&v, p, 4);
        return RGB((v >> rShift) & 0xFF, (v >> gShift) & 0xFF, (v >> bShift) & 0xFF);
    }
    void put(int x, int y, COLORREF c) {
        uint8_t* p = bits + y * stride + x * (bpp / 8);
        if (bpp == 24) {
            p[0] = GetBValue(c);
            p[1] = GetGValue(c);
            p[2] = GetRValue(c);
            return;
        }
        uint32_t v = (uint32_t(GetRValue(c)) << rShift) | (uint32_t(GetGValue(c)) << gShift) |
                     (uint32_t(GetBValue(c)) << bShift);
        std::memcpy(p, &v, 4);
    }
};

struct WindowClass {
    SysU16String name;
    ATOM atom = 0;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int classExtra = 0;
    int windowExtra = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    bool system = false;
    int windows = 0;

    static void* operator new(size_t size) noexcept { return std::malloc(size); }
    static void operator delete(void* p) noexcept { std::free(p); }
};

// State of the standard controls.
struct ControlState {
    HFONT font = nullptr;
    HICON icon = nullptr;
    int check = 0;
    bool pushed = false;    // drawn pressed
    bool tracking = false;  // the button has the mouse captured
    int low = 0, high = 100, pos = 0, step = 10;
    COLORREF barColor = CLR_DEFAULT, backColor = CLR_DEFAULT;
    // Combo box: the items' texts and data, the selection.
    std::vector<SysU16String, SysAllocator<SysU16String>> items;
    std::vector<LRESULT, SysAllocator<LRESULT>> itemData;
    int selection = -1;
};

struct DialogState {
    INT_PTR result = 0;
    bool ended = false;
    int defId = IDOK;
    bool hasDefId = false;
    HFONT font = nullptr;
    int baseX = 8, baseY = 16;  // dialog base units in pixels
    HWND savedFocus = nullptr;
    HWND owner = nullptr;
    bool ownerDisabled = false;  // the modal loop disabled the owner

    static void* operator new(size_t size) noexcept { return std::malloc(size); }
    static void operator delete(void* p) noexcept { std::free(p); }
};

enum class Life { creating, alive, destroying, gone };

struct Window {
    HWND handle = nullptr;
    DWORD thread = 0;
    WindowClass* cls = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    LONG_PTR id = 0;
    HINSTANCE instance = nullptr;
    WNDPROC proc = nullptr;
    LONG_PTR userData = 0;
    HWND parent = nullptr;  // child windows
    HWND owner = nullptr;   // owned top-level windows
    SysVector<HWND> children;  // creation order, later ones on top
    RECT rect{};               // window rectangle: parent client (children) or screen coordinates
    RECT insets{};             // frame widths around the client area
    SysU16String text;
    SysVector<unsigned char> extra;
    bool needsPaint = false;
    bool erase = false;
    RECT update{};
    SysVector<uint32_t> pixels;  // client surface, 0x00RRGGBB
    int surfaceWidth = 0;
    int surfaceHeight = 0;
    Life life = Life::creating;
    ControlState control;
    DialogState* dialog = nullptr;

    int clientWidth() const { return std::max(0, int(rect.right - rect.left - insets.left - insets.right)); }
    int clientHeight() const { return std::max(0, int(rect.bottom - rect.top - insets.top - insets.bottom)); }
    Surface surface() {
        Surface s;
        if (pixels.empty()) return s;
        s.bits = reinterpret_cast<uint8_t*>(pixels.data());
        s.width = surfaceWidth;
        s.height = surfaceHeight;
        s.stride = ptrdiff_t(surfaceWidth) * 4;
        return s;
    }

    static void* operator new(size_t size) noexcept { return std::malloc(size); }
    static void operator delete(void* p) noexcept { std::free(p); }
};

// Per-thread input state.
struct ThreadInput {
    HWND focus = nullptr;
    HWND capture = nullptr;
    HWND active = nullptr;
    int modalDepth = 0;
};

// --- windows (under userLock) ---------------------------------------------------------
HWND desktopHandle();
Window* lookup(HWND window);           // live or being destroyed; null otherwise
Window* lookupAlive(HWND window);      // null for one being destroyed
ThreadInput& threadInput(DWORD threadId);
const std::map<uintptr_t, Window*, std::less<uintptr_t>, SysAllocator<std::pair<const uintptr_t, Window*>>>&
windowTable();
// The client area's top-left corner in screen coordinates.
POINT clientOrigin(const Window& w);
bool visibleChain(const Window& w);  // the window and its ancestors have WS_VISIBLE
bool enabledChain(const Window& w);
// Sets the update region of the window and wakes its thread for WM_PAINT.
// Takes the dispatch lock: call without holding userLock.
void invalidate(HWND window, const RECT* rect, bool erase);
// Resizes the window's surface to its client size, keeping what fits.
void resizeSurface(Window& w);
// The window's procedure and owner thread; false for an invalid window.
bool procOf(HWND window, WNDPROC* proc, DWORD* thread);

// The deepest visible, enabled-or-not child under a point in window's client
// coordinates (the window itself when none).
HWND childAt(HWND window, POINT clientPoint);

// Class lookups.
WindowClass* findClass(LPCWSTR name);
void registerSystemClasses();

// --- messages ----------------------------------------------------------------------
LRESULT send(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Scripted keys held down, and the MK_SHIFT / MK_CONTROL bits they make.
bool setKeyHeld(UINT key, bool down);
WPARAM mouseKeyState();
HBRUSH defaultControlColors(HDC dc, UINT message);

// --- controls ------------------------------------------------------------------------
LRESULT buttonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT staticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT progressProc(HWND, UINT, WPARAM, LPARAM);
LRESULT editProc(HWND, UINT, WPARAM, LPARAM);  // one-line "EDIT"
LRESULT comboProc(HWND, UINT, WPARAM, LPARAM);  // drop-down list "COMBOBOX"
// The answer of WM_CTLCOLORSTATIC / WM_CTLCOLORBTN from the parent (or the
// default colours when it answers no brush).
HBRUSH controlColors(HWND control, HDC dc, UINT message);

// --- GDI (under userLock) ------------------------------------------------------------------
// A DC's target surface and clip rectangle (in surface coordinates) and the
// offset added to logical coordinates.
struct DcTarget {
    Surface surface;
    RECT clip{};
    POINT offset{};
};
bool dcTarget(HDC dc, DcTarget* out);
// The drawing attributes of a DC.
struct DcDrawState {
    COLORREF text, back;
    int backMode;
    POINT* pos;  // the current position, changed by LineTo
    COLORREF penColor;
    int penStyle, penWidth;
    bool brushSet;  // false: a hollow brush
    COLORREF brushColor;
    int fontScale;
};
// False with ERROR_INVALID_HANDLE when dc is not a DC.
bool dcDrawState(HDC dc, DcDrawState* out);
HBRUSH sysBrush(int index);
bool brushColor(HBRUSH brush, COLORREF* color);  // false: hollow or bad
// A paint DC for BeginPaint, clipped to the update rectangle.
HDC makeWindowDC(HWND window, const RECT* clip);
// Font scale of a DC's selected font (1, 2 or 3).
int fontScale(HDC dc);
int fontScaleOf(HFONT font);

// Built-in pictures of the system icons: 32 x 32 COLORREF, 0xFF000000 marks a
// transparent pixel.
const uint32_t* iconPixels(HICON icon);

// Text with the built-in font into a target. Each glyph is a 6 x 8 cell times
// scale.
void drawText(DcTarget& t, int x, int y, const WCHAR* text, int count, int scale, COLORREF color, bool opaque,
              COLORREF background);
int textWidth(int count, int scale);
int lineHeight(int scale);

// --- dialogs --------------------------------------------------------------------------------
DialogState* dialogOf(HWND window);  // under userLock
int& modalDepthOf(DWORD thread);      // under userLock

// --- test hooks ---------------------------------------------------------------------
void runModalHook(HWND dialog);

}  // namespace user
}  // namespace winstub
