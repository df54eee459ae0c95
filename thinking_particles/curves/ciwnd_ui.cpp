// Window utilities of the curve editors: cursor, parent notification, pop-up
// menus, style bits, registry values and the modal one-line input box.
#include "kelto_render_max/utils/ciwnd.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "platform/win/win32_registry.h"

#include <cstring>

namespace CDLUtils {

// The result is in back-buffer coordinates: for a bottom-up buffer the client row is mirrored, so
// with a height of 200 client row 0 becomes 199. Without a window the position stays in screen
// coordinates.
void CIWnd::getCursorPos(POINT* point) {
    if (!point) return;
    POINT p = {0, 0};
    GetCursorPos(&p);
    if (hWnd) ScreenToClient(hWnd, &p);
    if (backBuffer.pixels && (backBuffer.flags & kBufferBottomUp)) p.y = backBuffer.height - p.y - 1;
    *point = p;
}

// The corners may come in any order. The low edges belong to the rectangle and the high edges do
// not: with corners (10,10) and (0,0), point (0,0) is inside and (10,10) is outside. A rectangle
// of zero width or height contains no point.
bool CIWnd::pointInRect(POINT a, POINT b, POINT p) {
    const LONG x0 = a.x < b.x ? a.x : b.x, x1 = a.x < b.x ? b.x : a.x;
    const LONG y0 = a.y < b.y ? a.y : b.y, y1 = a.y < b.y ? b.y : a.y;
    return p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1;
}

namespace {

// The header has to come first, because the receiver of WM_NOTIFY reads lParam as a pointer to
// NMHDR before it looks at the value behind it.
struct NotifyRecord {
    NMHDR header;
    LONG_PTR value;
};

}  // namespace

// SendMessageW returns after the parent has handled the message, so the record can live on the
// stack and the parent can answer by changing its value. With no parent the caller gets its own
// value back.
LONG_PTR CIWnd::notifyParent(int code, LONG_PTR value) {
    NotifyRecord record;
    std::memset(&record, 0, sizeof record);
    record.header.hwndFrom = hWnd;
    record.header.idFrom = UINT_PTR(GetDlgCtrlID(hWnd));
    record.header.code = UINT(code);
    record.value = value;
    HWND parent = hWnd ? GetParent(hWnd) : nullptr;
    if (parent) SendMessageW(parent, WM_NOTIFY, WPARAM(record.header.idFrom), reinterpret_cast<LPARAM>(&record));
    return record.value;
}

void CIWnd::popupMenu(POINT point, HMENU menu, HWND owner) {
    if (!hWnd || !menu) return;
    // The mirroring of getCursorPos is undone before ClientToScreen, which expects rows counted
    // from the top.
    if (backBuffer.pixels && (backBuffer.flags & kBufferBottomUp)) point.y = backBuffer.height - point.y - 1;
    ClientToScreen(hWnd, &point);
    TrackPopupMenu(menu, TPM_LEFTBUTTON, point.x, point.y, 0, owner ? owner : hWnd, nullptr);
}

// Bits are added to the present style; this method cannot clear one.
void CIWnd::setWindowStyleBits(bool extended, DWORD bits) {
    if (!hWnd) return;
    const int index = extended ? GWL_EXSTYLE : GWL_STYLE;
    SetWindowLongW(hWnd, index, LONG(DWORD(GetWindowLongW(hWnd, index)) | bits));
}

namespace {

// A REG_DWORD of exactly four bytes under root\subKey.
bool queryDword(HKEY root, const char* subKey, const char* name, DWORD* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, subKey, 0, KEY_QUERY_VALUE, &key) != LSTATUS(ERROR_SUCCESS)) return false;
    DWORD type = REG_NONE, value = 0, size = sizeof value;
    LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    // The key is closed before the result is judged, so the failure paths leave no handle open.
    RegCloseKey(key);
    if (status != LSTATUS(ERROR_SUCCESS) || type != REG_DWORD || size != sizeof value) return false;
    *out = value;
    return true;
}

}  // namespace

// The user's value takes precedence over the machine's. A user value of another type or size
// counts as absent, so the machine's value is tried next, then the default.
int CIWnd::readRegistryDword(const char* subKey, const char* name, int defaultValue) {
    if (!subKey || !name) return defaultValue;
    DWORD value;
    if (queryDword(HKEY_CURRENT_USER, subKey, name, &value)) return int(value);
    if (queryDword(HKEY_LOCAL_MACHINE, subKey, name, &value)) return int(value);
    return defaultValue;
}

// Values are stored under the current user, where readRegistryDword looks first.
bool CIWnd::writeRegistryDword(const char* subKey, const char* name, int value) {
    if (!subKey || !name) return false;
    HKEY key = nullptr;
    LSTATUS status =
        RegCreateKeyExA(HKEY_CURRENT_USER, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
    if (status == LSTATUS(ERROR_SUCCESS)) {
        DWORD v = DWORD(value);
        status = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        RegCloseKey(key);
    }
    if (status != LSTATUS(ERROR_SUCCESS)) {
        logPrintf("[ERROR] Could not store the registry value %s\\%s (error %d)\n", subKey, name, int(status));
        return false;
    }
    return true;
}

namespace {

const int kInputWidth = 300;
const int kInputHeight = 50;
const int kInputEditId = 0xfe;

// The message loop in Input polls ok after dispatching, so the OK command just raises the flag
// while the window and its text still exist.
class InputBox : public CIWnd {
public:
    bool ok = false;
    int UseBackBuffer() override { return 0; }
    void OnCommand(int id) override {
        if (id == IDOK) ok = true;
    }
    void OnKeyDown(int key, int) override {
        if (key == VK_ESCAPE && hWnd) DestroyWindow(hWnd);
    }
};

}  // namespace

// The result is 1 on every path. The buffer is rewritten after OK and keeps its text when the box
// is closed another way.
int CIWnd::Input(const WCHAR* title, WCHAR* buffer, int size, HWND parent) {
    if (!buffer || size <= 0) return 1;
    InputBox box;
    if (!box.Create(kInputWidth, kInputHeight, title, parent, WS_CAPTION | WS_SYSMENU, WS_EX_TOOLWINDOW, nullptr)) {
        logPrintf("[ERROR] The input box could not be opened\n");
        return 1;
    }
    HWND window = box.hWnd;
    HWND okButton = CreateWindowExW(0, u"BUTTON", u"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                                    (kInputWidth - 100) / 2, kInputHeight - 25, 100, 20, window,
                                    reinterpret_cast<HMENU>(uintptr_t(IDOK)), nullptr, nullptr);
    // The text is cut to the buffer, which may not hold a terminator.
    WCHAR initial[1024];
    int n = 0;
    while (n < size && n < 1023 && buffer[n]) {
        initial[n] = buffer[n];
        ++n;
    }
    initial[n] = 0;
    HWND edit = CreateWindowExW(WS_EX_CLIENTEDGE, u"EDIT", initial, 0x50000080u, 2, 2, kInputWidth - 4, 20, window,
                                reinterpret_cast<HMENU>(uintptr_t(kInputEditId)), nullptr, nullptr);
    (void)okButton;
    if (edit) {
        SetFocus(edit);
        CreateCaret(edit, nullptr, 1, 16);
        ShowCaret(edit);
    }
    ShowWindow(window, SW_SHOW);
    box.ok = false;
    MSG msg;
    for (;;) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) {
            // WM_QUIT belongs to the caller's loop.
            if (got == 0) PostQuitMessage(int(msg.wParam));
            break;
        }
        // The dialog manager turns Enter into the default button's command and can consume Escape
        // before OnKeyDown sees it, hence the separate Escape test below.
        const bool handled = IsDialogMessageW(window, &msg) != FALSE;
        if (handled && msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE) {
            if (IsWindow(window)) DestroyWindow(window);
            break;
        }
        if (!handled) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // A dispatched message may have destroyed the window, and the edit control with it, so
        // this is tested before the text is read.
        if (!IsWindow(window)) break;
        if (box.ok) {
            if (edit && IsWindow(edit)) GetWindowTextW(edit, buffer, size);
            break;
        }
    }
    DestroyCaret();
    if (IsWindow(window)) DestroyWindow(window);
    return 1;
}

}  // namespace CDLUtils
