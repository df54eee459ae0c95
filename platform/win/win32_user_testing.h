// Test controls of the window system of the Windows stand-in: scripted input,
// scripts for modal dialogs, finding windows and reading what they show.
// Product code never includes this header. Every call here runs on the thread
// that owns the windows it names.
#pragma once

#include "platform/win/win32.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#define WINSTUB_TEST_API __attribute__((visibility("default")))

namespace winstub {

// --- scripted input ----------------------------------------------------------
// Input is posted to the owner thread's queue as hardware input would be; it
// takes effect when the thread pumps messages (a modal loop, PeekMessageW,
// pumpMessages). A click goes to the capture window when there is one, else
// to the deepest visible, enabled child under the point.
//
// Presses and releases the left button at (x, y) in window's client
// coordinates: WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP. False when the
// window is not valid.
WINSTUB_TEST_API bool clickAt(HWND window, int x, int y);
// Clicks the centre of a control (or any window).
WINSTUB_TEST_API bool clickWindow(HWND window);
// Clicks the child of parent with the given control id (searched among all
// descendants); false when there is none.
WINSTUB_TEST_API bool clickControl(HWND parent, int id);
// One mouse message (WM_MOUSEMOVE, a button message or WM_MOUSEWHEEL) at a
// client point of window, delivered to that window as given (no hit test).
// keys: MK_ bits; wheelDelta only for WM_MOUSEWHEEL (lParam then holds the
// screen point, as on Windows). A move is preceded by WM_SETCURSOR (HTCLIENT);
// presses and releases set the key state of VK_LBUTTON, VK_RBUTTON and
// VK_MBUTTON.
WINSTUB_TEST_API bool mouseInput(HWND window, UINT message, int x, int y, WPARAM keys, int wheelDelta = 0);
// WM_KEYDOWN then WM_KEYUP for a virtual key to the focus window (or the
// active window without focus); TranslateMessage makes the WM_CHAR of keys
// that have a character (letters, digits, Space, Enter, Escape, Tab, Back).
WINSTUB_TEST_API bool pressKey(UINT virtualKey);
// Holds or releases a key (GetKeyState; VK_SHIFT, VK_CONTROL in mouse keys).
WINSTUB_TEST_API bool keyDown(UINT virtualKey);
WINSTUB_TEST_API bool keyUp(UINT virtualKey);
// WM_CLOSE posted to the window, as the close box would.
WINSTUB_TEST_API bool closeWindow(HWND window);

// Dispatches the calling thread's messages (posted, input, paint, timers that
// are due) until none is left; answers how many it dispatched. A WM_QUIT is
// left in the queue.
WINSTUB_TEST_API int pumpMessages();

// --- modal dialogs ------------------------------------------------------------
// Called once for every modal dialog (DialogBoxIndirectParamW) on the
// dialog's thread, after WM_INITDIALOG and showing, before its loop first
// waits; the script typically clicks or presses keys, and the loop then
// handles that input. The hook stays until replaced; null removes it.
using ModalDialogHook = std::function<void(HWND dialog)>;
WINSTUB_TEST_API void setModalDialogHook(ModalDialogHook hook);
// Modal dialogs currently running their loop on the calling thread.
WINSTUB_TEST_API int modalDialogDepth();

// --- finding windows ---------------------------------------------------------
// The first live window (in creation order) whose class and text match; a
// null class or text matches any. Class names compare case-insensitively.
WINSTUB_TEST_API HWND findWindow(const WCHAR* className, const WCHAR* text);
// The same among the descendants of parent.
WINSTUB_TEST_API HWND findChild(HWND parent, const WCHAR* className, const WCHAR* text);
// All live windows in creation order.
WINSTUB_TEST_API std::vector<HWND> allWindows();
// Live windows of the process (the desktop not counted).
WINSTUB_TEST_API size_t liveWindowCount();
// GDI objects alive that DeleteObject / DeleteDC / ReleaseDC free (stock and
// system objects not counted).
WINSTUB_TEST_API size_t liveGdiObjectCount();
// Timers alive in the process.
WINSTUB_TEST_API size_t liveTimerCount();

// --- pictures ------------------------------------------------------------------
// Pixels as COLORREF values 0x00BBGGRR (compare with RGB(r, g, b)), rows from
// the top.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
    // Pixels of the rectangle [x0, x1) x [y0, y1) equal to color.
    size_t count(uint32_t color, int x0, int y0, int x1, int y1) const;
    size_t count(uint32_t color) const { return count(color, 0, 0, width, height); }
};
// The client area of window as shown: its surface with its visible children
// drawn over it (recursively, later siblings on top). Paints every window of
// the tree that has a pending update first (UpdateWindow). False for a bad
// window.
WINSTUB_TEST_API bool captureWindow(HWND window, Picture* out);
// The window's own surface, without children and without painting first.
WINSTUB_TEST_API bool windowSurface(HWND window, Picture* out);

// --- pop-up menus and file dialogs --------------------------------------------------
// Called for every TrackPopupMenu on the calling thread, with the menu (read
// it with GetMenuItemCount, GetMenuItemID, GetMenuState, GetMenuStringW), the
// screen point and the owner; answers the command chosen, 0 to dismiss the
// menu. Null removes the hook.
using PopupMenuHook = std::function<UINT(HMENU menu, POINT screen, HWND owner)>;
WINSTUB_TEST_API void setPopupMenuHook(PopupMenuHook hook);
// Menus made and not yet destroyed (sub-menus counted).
WINSTUB_TEST_API size_t liveMenuCount();

// What a file dialog was asked.
struct FileDialogRequest {
    bool save = false;
    HWND owner = nullptr;
    std::u16string filter;  // the double-zero-ended list, its zeros kept
    std::u16string defaultExtension;
    std::u16string initialFile;
    DWORD bufferUnits = 0;
    DWORD flags = 0;
};
// Called for every GetOpenFileNameW / GetSaveFileNameW: true with the path
// the user picked, false for Cancel. Null removes the hook (every dialog is
// then cancelled).
using FileDialogHook = std::function<bool(const FileDialogRequest& request, std::u16string* path)>;
WINSTUB_TEST_API void setFileDialogHook(FileDialogHook hook);

// --- reset -----------------------------------------------------------------------
// Destroys every window of the calling thread, kills their timers and the
// hook, releases focus and capture. Registered classes stay (class
// registration is once per process).
WINSTUB_TEST_API void destroyThreadWindows();

}  // namespace winstub
