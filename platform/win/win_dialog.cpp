// Dialogs built from in-memory templates (DLGTEMPLATE and DLGTEMPLATEEX), the
// modal loop, the dialog manager's keyboard handling and the dialog helpers.
#include "win_user_internal.h"
#include "win32_user_testing.h"

namespace winstub {
namespace user {
namespace {

// The size of a template is not passed in, so this cap is what stops a malformed one from being
// read without end.
const size_t kTemplateLimit = 1u << 16;  // bytes a template may span
const size_t kMaxItems = 1024;
const size_t kMaxString = 4096;

// Reads a template; every read checks the limit.
class Reader {
public:
    explicit Reader(const void* base) : base_(static_cast<const uint8_t*>(base)) {}
    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }
    const uint8_t* here() const { return base_ + pos_; }
    // Rounds up to a multiple of n, which must be a power of two. The offset counts from the start
    // of the template, not from address zero: 50 aligned to 4 gives (50 + 3) & ~3 = 52.
    void align(size_t n) { pos_ = (pos_ + n - 1) & ~(n - 1); }
    void skip(size_t n) {
        if (pos_ + n > kTemplateLimit) ok_ = false;
        else pos_ += n;
    }
    uint8_t byte() { return read<uint8_t>(); }
    WORD word() { return read<WORD>(); }
    DWORD dword() { return read<DWORD>(); }
    short s16() { return short(read<WORD>()); }
    // A zero-terminated wide string.
    bool string(SysU16String* out) {
        out->clear();
        for (size_t n = 0;; ++n) {
            WORD c = word();
            // A failed read also yields 0, so ok_ has to be tested before the terminator;
            // otherwise a truncated string would pass as a complete one.
            if (!ok_ || n > kMaxString) return ok_ = false;
            if (c == 0) return true;
            out->push_back(WCHAR(c));
        }
    }
    // A name or an ordinal: 0 (none), 0xFFFF then the ordinal, or a string.
    bool nameOrOrdinal(SysU16String* name, WORD* ordinal) {
        name->clear();
        *ordinal = 0;
        WORD first = word();
        if (!ok_ || first == 0) return ok_;
        if (first == 0xFFFF) {
            *ordinal = word();
            return ok_;
        }
        // The word just read was the first character of a string, so step back over it and let
        // string() read it again.
        pos_ -= 2;
        return string(name);
    }

private:
    // The failure is sticky: after one read past the limit each later read returns zero and leaves
    // the position alone. Callers can therefore read a run of fields and test ok() once at the
    // end. The copy goes through memcpy because fields need not be aligned for their type.
    template <class T>
    T read() {
        T v{};
        if (!ok_ || pos_ + sizeof(T) > kTemplateLimit) {
            ok_ = false;
            return v;
        }
        std::memcpy(&v, base_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    const uint8_t* base_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// One control of the template. A class or title is held either as a string or as an ordinal, with
// 0 meaning no ordinal. The extra pointer refers into the caller's template and is not a copy, so
// the template must stay valid until the controls have been created.
struct DialogItem {
    DWORD style = 0, exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    SysU16String className;
    WORD classOrdinal = 0;
    SysU16String title;
    WORD titleOrdinal = 0;
    const void* extra = nullptr;
};

// The parsed template, still in dialog units; createDialog converts to pixels once the font is
// known.
struct DialogLayout {
    DWORD style = 0, exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    SysU16String className, title, face;
    WORD classOrdinal = 0;
    bool hasFont = false;
    WORD pointSize = 0, weight = FW_NORMAL;
    SysVector<DialogItem> items;
};

// Walks the header, the optional font block and then the items, in the order they lie in memory. A
// false return may leave the layout partly filled, so the caller must drop it. Running out of
// memory is reported as false too, not thrown.
bool parseTemplate(const void* data, DialogLayout* layout) {
    Reader r(data);
    try {
        bool extended = false;
        WORD version = r.word(), signature = r.word();
        size_t count = 0;
        // An extended template starts with the words 1 and 0xFFFF. In a classic one the same four
        // bytes are the style, so the reader is started afresh to read them again. The two forms
        // also store style and extended style in opposite order.
        if (version == 1 && signature == 0xFFFF) {
            extended = true;
            r.dword();  // help id
            layout->exStyle = r.dword();
            layout->style = r.dword();
        } else {
            r = Reader(data);
            layout->style = r.dword();
            layout->exStyle = r.dword();
        }
        count = r.word();
        layout->x = r.s16();
        layout->y = r.s16();
        layout->cx = r.s16();
        layout->cy = r.s16();
        // Tested before the reserve below, so a wild count cannot ask for a huge allocation.
        if (count > kMaxItems) return false;
        SysU16String menu;
        WORD menuOrdinal;
        if (!r.nameOrOrdinal(&menu, &menuOrdinal) || !r.nameOrOrdinal(&layout->className, &layout->classOrdinal) ||
            !r.string(&layout->title))
            return false;
        // The font block is there only with DS_SETFONT; reading it without the flag would eat into
        // the first item.
        if (layout->style & DS_SETFONT) {
            layout->hasFont = true;
            layout->pointSize = r.word();
            if (extended) {
                layout->weight = r.word();
                r.byte();  // italic
                r.byte();  // character set
            }
            if (!r.string(&layout->face)) return false;
        }
        layout->items.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            // Each item starts on a four-byte boundary, while the strings before it can end on any
            // even offset.
            r.align(4);
            DialogItem item;
            if (extended) {
                r.dword();  // help id
                item.exStyle = r.dword();
                item.style = r.dword();
            } else {
                item.style = r.dword();
                item.exStyle = r.dword();
            }
            item.x = r.s16();
            item.y = r.s16();
            item.cx = r.s16();
            item.cy = r.s16();
            // The id is four bytes wide in the extended form and two in the classic one.
            // createDialog passes on only the low 16 bits in both cases.
            item.id = extended ? r.dword() : r.word();
            if (!r.nameOrOrdinal(&item.className, &item.classOrdinal) ||
                !r.nameOrOrdinal(&item.title, &item.titleOrdinal))
                return false;
            // The pointer is taken before the size word, so creation data begins with its own byte
            // count. It stays null when the count is 0.
            const uint8_t* extraStart = r.here();
            WORD extraBytes = r.word();
            if (extraBytes) {
                item.extra = extraStart;
                r.skip(extraBytes);
            }
            if (!r.ok()) return false;
            layout->items.push_back(item);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return r.ok();
}

// Null for an ordinal outside the table, which createDialog handles as a control that could not be
// created.
LPCWSTR predefinedClass(WORD ordinal) {
    switch (ordinal) {
    case 0x0080: return u"BUTTON";
    case 0x0081: return u"EDIT";
    case 0x0082: return u"STATIC";
    case 0x0083: return u"LISTBOX";
    case 0x0084: return u"SCROLLBAR";
    case 0x0085: return u"COMBOBOX";
    default: return nullptr;
    }
}

// Looks at direct children in sibling order and passes over hidden and disabled ones. Null when no
// child qualifies.
HWND firstTabStop(HWND dialog) {
    for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        LONG style = GetWindowLongW(c, GWL_STYLE);
        if ((style & WS_TABSTOP) && (style & WS_VISIBLE) && !(style & WS_DISABLED)) return c;
    }
    return nullptr;
}

// Collects the usable tab stops and steps from the current one, wrapping at both ends. With three
// stops, going back from index 0 gives (0 + 3 - 1) % 3 = 2. A lone stop yields itself.
HWND nextTabStop(HWND dialog, HWND from, bool backwards) {
    SysVector<HWND> stops;
    try {
        for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            LONG style = GetWindowLongW(c, GWL_STYLE);
            if ((style & WS_TABSTOP) && (style & WS_VISIBLE) && !(style & WS_DISABLED)) stops.push_back(c);
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (stops.empty()) return nullptr;
    // Focus may sit in a window nested inside a control, so climb to the ancestor that is a direct
    // child of the dialog. If there is none, or it is not a tab stop, the search starts at the
    // first or last stop.
    HWND control = from;
    while (control && GetParent(control) != dialog) control = GetParent(control);
    auto it = std::find(stops.begin(), stops.end(), control);
    if (it == stops.end()) return backwards ? stops.back() : stops.front();
    size_t i = size_t(it - stops.begin());
    return backwards ? stops[(i + stops.size() - 1) % stops.size()] : stops[(i + 1) % stops.size()];
}

// Copies the pointer out under the lock so that DefDlgProcW can call the procedure after releasing
// it. Null when the window is gone or its class reserves too few extra bytes to hold a procedure.
DLGPROC dialogProcOf(HWND dialog) {
    UserGuard g(userLock());
    Window* w = lookup(dialog);
    if (!w || w->life == Life::gone) return nullptr;
    if (w->extra.size() >= DWLP_DLGPROC + 8) {
        DLGPROC p;
        std::memcpy(&p, &w->extra[DWLP_DLGPROC], sizeof(p));
        return p;
    }
    return nullptr;
}

// Messages whose answer is the dialog procedure's own return value, such as the brush of a colour
// message. For the others DefDlgProcW takes the answer from DWLP_MSGRESULT.
bool returnsDirectly(UINT message) {
    return (message >= WM_CTLCOLOREDIT - 1 && message <= WM_CTLCOLORSTATIC) || message == WM_INITDIALOG ||
           message == 0x0039 /* WM_COMPAREITEM */ || message == 0x002E /* WM_VKEYTOITEM */ ||
           message == 0x002F /* WM_CHARTOITEM */ || message == 0x0037 /* WM_QUERYDRAGICON */;
}

// Records the new id under the lock, then restyles the buttons after releasing it, since the sends
// run window procedures. Each button is asked for its dialog code first, so a control that is not
// a push button is never restyled.
void setDefaultId(HWND dialog, int id) {
    int old = 0;
    bool hadOld = false;
    {
        UserGuard g(userLock());
        DialogState* s = dialogOf(dialog);
        if (!s) return;
        old = s->defId;
        hadOld = s->hasDefId;
        s->defId = id;
        s->hasDefId = true;
    }
    // The default button is drawn as one.
    if (hadOld && old != id) {
        HWND b = GetDlgItem(dialog, old);
        if (b && (send(b, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON)) send(b, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    }
    HWND b = GetDlgItem(dialog, id);
    if (b && (send(b, WM_GETDLGCODE, 0, 0) & DLGC_UNDEFPUSHBUTTON)) send(b, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
}

// Creates the dialog and its controls and sends WM_INITDIALOG; null on failure.
HWND createDialog(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner, DLGPROC proc, LPARAM param,
                  bool modal) {
    if (!dialogTemplate) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DialogLayout layout;
    if (!parseTemplate(dialogTemplate, &layout)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (owner && !IsWindow(owner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Base units without a font, the same pair GetDialogBaseUnits reports.
    int baseX = 8, baseY = 16;
    int fontHeight = -13;
    if (layout.hasFont) {
        // Estimates the units from the point size instead of measuring the font. For 8 points:
        // baseX = 26 / 4 = 6, baseY = 133 / 10 = 13, and the font height is -804 / 72 = -11.
        int pt = layout.pointSize == 0 || layout.pointSize == 0x7FFF ? 9 : std::min<int>(layout.pointSize, 72);
        baseX = (pt * 3 + 2) / 4;
        baseY = (pt * 16 + 5) / 10;
        fontHeight = -(pt * 96 + 36) / 72;
    }
    // A horizontal unit is a quarter of baseX and a vertical one an eighth of baseY. Multiplying
    // first keeps the precision: with a base of 6 by 13, a 50 by 14 button becomes 75 by 22
    // pixels.
    auto px = [&](int v) { return v * baseX / 4; };
    auto py = [&](int v) { return v * baseY / 8; };

    // Created hidden, so the controls, font and WM_INITDIALOG changes are in place before anything
    // is shown.
    DWORD style = layout.style & ~DWORD(WS_VISIBLE);
    // The template gives the client size; the frame is added around it, which makes left and top
    // zero or negative. Adding those to the position below puts the client area, not the frame, at
    // the template's coordinates.
    RECT rect{0, 0, px(layout.cx), py(layout.cy)};
    AdjustWindowRectEx(&rect, style, FALSE, layout.exStyle);
    int width = rect.right - rect.left, height = rect.bottom - rect.top;
    int x, y;
    bool child = (style & WS_CHILD) != 0;
    if (!child && (layout.style & DS_CENTER)) {
        RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        if (owner && IsWindowVisible(owner)) GetWindowRect(owner, &area);
        x = area.left + (area.right - area.left - width) / 2;
        y = area.top + (area.bottom - area.top - height) / 2;
    } else {
        POINT origin{0, 0};
        // Positions are relative to the owner's client area unless DS_ABSALIGN asks for screen
        // coordinates. A child dialog is already placed relative to its parent.
        if (owner && !child && !(layout.style & DS_ABSALIGN)) ClientToScreen(owner, &origin);
        x = origin.x + px(layout.x) + rect.left;
        y = origin.y + py(layout.y) + rect.top;
    }
    LPCWSTR className = u"#32770";
    if (!layout.className.empty()) className = layout.className.c_str();
    else if (layout.classOrdinal) className = MAKEINTATOM(layout.classOrdinal);

    HWND dialog = CreateWindowExW(layout.exStyle, className, layout.title.c_str(), style, x, y, width, height, owner,
                                  nullptr, instance, reinterpret_cast<LPVOID>(param));
    if (!dialog) return nullptr;
    DialogState* state = new DialogState;
    HFONT font = layout.hasFont ? CreateFontW(fontHeight, 0, 0, 0, layout.weight, 0, 0, 0, DEFAULT_CHARSET, 0, 0,
                                            DEFAULT_QUALITY, DEFAULT_PITCH, layout.face.c_str())
                              : nullptr;
    if (!state || (layout.hasFont && !font)) {
        delete state;
        if (font) DeleteObject(font);
        DestroyWindow(dialog);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    state->font = font;
    state->baseX = baseX;
    state->baseY = baseY;
    state->owner = owner;
    {
        UserGuard g(userLock());
        Window* w = lookupAlive(dialog);
        if (!w) {
            delete state;
            if (font) DeleteObject(font);
            return nullptr;
        }
        // From here the window owns the state and the font, and WM_NCDESTROY frees both. Until
        // this point DefDlgProcW finds no state, so messages sent during creation do not reach the
        // dialog procedure.
        w->dialog = state;
        if (w->extra.size() >= DWLP_DLGPROC + 8) std::memcpy(&w->extra[DWLP_DLGPROC], &proc, sizeof(proc));
    }
    if (font) send(dialog, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);

    int defaultButton = 0;
    for (const DialogItem& item : layout.items) {
        LPCWSTR cls = !item.className.empty() ? item.className.c_str() : predefinedClass(item.classOrdinal);
        LPCWSTR title = item.titleOrdinal ? nullptr : item.title.c_str();
        HWND control =
            cls ? CreateWindowExW(item.exStyle | WS_EX_NOPARENTNOTIFY, cls, title, item.style | WS_CHILD,
                                  px(item.x), py(item.y), px(item.cx), py(item.cy), dialog,
                                  reinterpret_cast<HMENU>(uintptr_t(WORD(item.id))), instance,
                                  const_cast<void*>(item.extra))
                : nullptr;
        if (!control) {
            // With DS_NOFAILCREATE a control that fails is left out and the rest carry on.
            // Otherwise one failure takes down the whole dialog, along with the controls already
            // made.
            if (layout.style & DS_NOFAILCREATE) continue;
            DestroyWindow(dialog);
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        if (font) send(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        // An ordinal title names an icon resource, not text, which is why the control was created
        // with a null title.
        if (item.titleOrdinal) {
            if (HICON icon = LoadIconW(instance, MAKEINTRESOURCEW(item.titleOrdinal)))
                send(control, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
        }
        // The first control that reports itself as a default push button wins. It is already drawn
        // that way, so its id is stored directly without going through setDefaultId.
        if (!defaultButton && cls && (send(control, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON))
            defaultButton = int(WORD(item.id));
    }
    if (defaultButton) {
        UserGuard g(userLock());
        if (DialogState* s = dialogOf(dialog)) {
            s->defId = defaultButton;
            s->hasDefId = true;
        }
    }

    HWND first = firstTabStop(dialog);
    // A nonzero answer asks for the default focus; zero means the procedure has placed the focus
    // itself. The handler may also destroy windows, hence the checks on the control here and on
    // the dialog next.
    if (send(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) && first && IsWindow(first))
        SetFocus(first);
    if (!IsWindow(dialog)) return nullptr;
    // EndDialog may have been called from WM_INITDIALOG; showing the dialog then would undo its
    // hiding.
    bool ended = false;
    {
        UserGuard g(userLock());
        DialogState* s = dialogOf(dialog);
        ended = s && s->ended;
    }
    // A modal dialog is shown even without WS_VISIBLE.
    if (!ended && (modal || (layout.style & WS_VISIBLE))) ShowWindow(dialog, SW_SHOWNORMAL);
    return dialog;
}

// A dialog without state counts as ended, so the modal loop stops when the window is destroyed
// directly. The result is left untouched in that case.
bool dialogEnded(HWND dialog, INT_PTR* result) {
    UserGuard g(userLock());
    DialogState* s = dialogOf(dialog);
    if (!s) return true;
    *result = s->result;
    return s->ended;
}

}  // namespace

// Call with userLock() held and keep it while using the pointer, because WM_NCDESTROY can free the
// state once the lock is released.
DialogState* dialogOf(HWND window) {
    Window* w = lookup(window);
    return w && w->life != Life::gone ? w->dialog : nullptr;
}

// Returns a reference into per-thread state, so the lock must cover the read or change as well.
int& modalDepthOf(DWORD thread) { return threadInput(thread).modalDepth; }

}  // namespace user

int modalDialogDepth() {
    user::UserGuard g(user::userLock());
    return user::modalDepthOf(currentThreadId());
}

}  // namespace winstub

using namespace winstub;
using namespace winstub::user;

INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner, DLGPROC dialogProc,
                                LPARAM param) {
    HWND dialog = createDialog(instance, dialogTemplate, owner, dialogProc, param, true);
    if (!dialog) return -1;
    INT_PTR result = 0;
    // Ended during WM_INITDIALOG: the loop is skipped and the owner was never disabled.
    if (dialogEnded(dialog, &result)) {
        DestroyWindow(dialog);
        return result;
    }
    // The owner (its top-level window) is disabled while the dialog runs.
    HWND top = owner;
    while (top && GetWindowLongW(top, GWL_STYLE) & WS_CHILD) top = GetParent(top);
    // An owner that was disabled beforehand is not marked, so EndDialog leaves it alone. The
    // state's owner is replaced by the top-level window, so the one enabled later is the one
    // disabled here.
    if (top && IsWindowEnabled(top)) {
        EnableWindow(top, FALSE);
        UserGuard g(userLock());
        if (DialogState* s = dialogOf(dialog)) {
            s->owner = top;
            s->ownerDisabled = true;
        }
    }
    {
        UserGuard g(userLock());
        ++modalDepthOf(currentThreadId());
    }
    runModalHook(dialog);
    bool quit = false;
    int quitCode = 0;
    while (IsWindow(dialog) && !dialogEnded(dialog, &result)) {
        MSG msg;
        // No window filter: the thread's other windows keep getting their messages while the
        // dialog runs.
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            quit = true;
            quitCode = int(msg.wParam);
            break;
        }
        if (got < 0) break;
        if (!IsDialogMessageW(dialog, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    {
        UserGuard g(userLock());
        --modalDepthOf(currentThreadId());
    }
    bool ended = dialogEnded(dialog, &result);
    // The loop was left by a quit or an error, without EndDialog, so there is no result to report.
    if (!ended) result = 0;
    if (IsWindow(dialog)) {
        HWND disabledOwner = nullptr;
        {
            UserGuard g(userLock());
            if (DialogState* s = dialogOf(dialog)) {
                if (s->ownerDisabled) disabledOwner = s->owner;
                s->ownerDisabled = false;
            }
        }
        if (disabledOwner && IsWindow(disabledOwner)) EnableWindow(disabledOwner, TRUE);
        DestroyWindow(dialog);
    } else if (top && IsWindow(top)) {
        EnableWindow(top, TRUE);
    }
    // The loop took the quit message meant for the whole thread. Posting it again, after the
    // cleanup, lets the outer message loop stop as well.
    if (quit) PostQuitMessage(quitCode);
    return result;
}

HWND CreateDialogIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner, DLGPROC dialogProc,
                                LPARAM param) {
    return createDialog(instance, dialogTemplate, owner, dialogProc, param, false);
}

// Only marks the dialog as ended, stores the result and hides it; the window is destroyed by the
// modal loop in DialogBoxIndirectParamW.
BOOL EndDialog(HWND dialog, INT_PTR result) {
    HWND disabledOwner = nullptr;
    {
        UserGuard g(userLock());
        DialogState* s = dialogOf(dialog);
        if (!s) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        s->ended = true;
        s->result = result;
        if (s->ownerDisabled) disabledOwner = s->owner;
        s->ownerDisabled = false;
    }
    // Enabled before the dialog is hidden, since a disabled owner could not take over activation.
    if (disabledOwner && IsWindow(disabledOwner)) EnableWindow(disabledOwner, TRUE);
    ShowWindow(dialog, SW_HIDE);
    PostMessageW(dialog, WM_NULL, 0, 0);  // wakes the modal loop
    return TRUE;
}

// TRUE means the message has been handled here, including translation and dispatch, so the caller
// must not dispatch it again. FALSE leaves messages for other windows, and those without a window,
// to the caller.
BOOL IsDialogMessageW(HWND dialog, LPMSG msg) {
    if (!msg || !IsWindow(dialog) || !msg->hwnd) return FALSE;
    if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd)) return FALSE;
    if (msg->message == WM_KEYDOWN) {
        // The control decides first: one that wants all keys, or this message, gets the key
        // through normal dispatch.
        LRESULT code = send(msg->hwnd, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
        if (!(code & (DLGC_WANTALLKEYS | DLGC_WANTMESSAGE))) {
            switch (msg->wParam) {
            case VK_RETURN: {
                int id;
                // Enter presses the focused push button if there is one, then the recorded
                // default, then IDOK. If the chosen control is disabled the key is swallowed.
                if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
                    id = GetDlgCtrlID(msg->hwnd);
                } else {
                    LRESULT def = send(dialog, DM_GETDEFID, 0, 0);
                    id = HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK;
                }
                HWND control = GetDlgItem(dialog, id);
                if (control && !IsWindowEnabled(control)) return TRUE;
                send(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
                return TRUE;
            }
            case VK_ESCAPE: {
                HWND control = GetDlgItem(dialog, IDCANCEL);
                if (control && !IsWindowEnabled(control)) return TRUE;
                // Sent even when the dialog has no cancel control; lParam is then null.
                send(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(control));
                return TRUE;
            }
            case VK_TAB:
                if (!(code & DLGC_WANTTAB)) {
                    HWND next = nextTabStop(dialog, msg->hwnd, GetKeyState(VK_SHIFT) < 0);
                    if (next) SetFocus(next);
                    return TRUE;
                }
                break;
            default: break;
            }
        }
    }
    TranslateMessage(msg);
    DispatchMessageW(msg);
    return TRUE;
}

// Offers each message to the dialog procedure first and falls back to the default handling when
// that returns 0.
LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    DLGPROC proc = dialogProcOf(dialog);
    bool isDialog;
    {
        UserGuard g(userLock());
        isDialog = dialogOf(dialog) != nullptr;
    }
    if (proc && isDialog) {
        // Cleared before each call, so a procedure that returns nonzero without setting a result
        // yields 0 and not the value of an earlier message.
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 0);
        INT_PTR r = proc(dialog, message, wParam, lParam);
        // The procedure may have destroyed the dialog, and its stored result with it.
        if (!IsWindow(dialog)) return r;
        if (r) return returnsDirectly(message) ? r : GetWindowLongPtrW(dialog, DWLP_MSGRESULT);
    }
    switch (message) {
    case WM_INITDIALOG: return 0;
    case DM_SETDEFID: setDefaultId(dialog, int(wParam)); return TRUE;
    case DM_GETDEFID: {
        UserGuard g(userLock());
        DialogState* s = dialogOf(dialog);
        // The high word tells a stored id from none at all, so a default id of 0 can still be
        // recognised.
        return s && s->hasDefId ? MAKELRESULT(WORD(s->defId), DC_HASDEFID) : 0;
    }
    case WM_CLOSE: {
        HWND cancel = GetDlgItem(dialog, IDCANCEL);
        // Closing is turned into a posted cancel command, leaving the procedure to end the dialog.
        // A disabled cancel button blocks closing.
        if (!cancel || IsWindowEnabled(cancel))
            PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
        return 0;
    }
    case WM_SETFOCUS: {
        HWND target = nullptr;
        {
            UserGuard g(userLock());
            DialogState* s = dialogOf(dialog);
            if (s && s->savedFocus && lookupAlive(s->savedFocus)) target = s->savedFocus;
        }
        // The remembered control may have been destroyed or moved out of the dialog; the first tab
        // stop then takes the focus.
        if (!target || !IsChild(dialog, target)) target = firstTabStop(dialog);
        if (target) SetFocus(target);
        return 0;
    }
    case WM_NEXTDLGCTL: {
        // The low word of lParam chooses how wParam is read: nonzero means a window handle, zero
        // means a direction, where a nonzero wParam goes backwards.
        HWND target = LOWORD(lParam) ? reinterpret_cast<HWND>(wParam) : nextTabStop(dialog, GetFocus(), wParam != 0);
        if (target) SetFocus(target);
        return 0;
    }
    case WM_GETFONT: {
        UserGuard g(userLock());
        DialogState* s = dialogOf(dialog);
        return s ? reinterpret_cast<LRESULT>(s->font) : 0;
    }
    case WM_ERASEBKGND: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        HBRUSH brush = reinterpret_cast<HBRUSH>(send(dialog, WM_CTLCOLORDLG, wParam, reinterpret_cast<LPARAM>(dialog)));
        COLORREF probe;
        // The colour message may be answered with no usable brush, so the system face colour fills
        // in.
        if (!brushColor(brush, &probe)) brush = GetSysColorBrush(COLOR_3DFACE);
        RECT r;
        GetClientRect(dialog, &r);
        FillRect(dc, &r, brush);
        return 1;
    }
    case WM_NCDESTROY: {
        DialogState* s = nullptr;
        {
            UserGuard g(userLock());
            Window* w = lookup(dialog);
            if (w) {
                // Detached under the lock before it is freed, so other threads find either the
                // whole state or none.
                s = w->dialog;
                w->dialog = nullptr;
            }
        }
        if (s) {
            if (s->font) DeleteObject(s->font);
            delete s;
        }
        return DefWindowProcW(dialog, message, wParam, lParam);
    }
    case WM_COMMAND: return 0;
    default: return DefWindowProcW(dialog, message, wParam, lParam);
    }
}

BOOL MapDialogRect(HWND dialog, LPRECT rect) {
    if (!rect) return FALSE;
    UserGuard g(userLock());
    DialogState* s = dialogOf(dialog);
    if (!s) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Uses the dialog's own units and the same rounding as createDialog. With a base of 6 by 13, a
    // right edge of 50 becomes 75 and a bottom of 14 becomes 22.
    rect->left = rect->left * s->baseX / 4;
    rect->right = rect->right * s->baseX / 4;
    rect->top = rect->top * s->baseY / 8;
    rect->bottom = rect->bottom * s->baseY / 8;
    return TRUE;
}

LONG GetDialogBaseUnits() { return MAKELONG(8, 16); }

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND control = GetDlgItem(dialog, id);
    // A missing control gives 0, which cannot be told from a control that answered 0.
    return control ? send(control, message, wParam, lParam) : 0;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND control = GetDlgItem(dialog, id);
    return control ? SetWindowTextW(control, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int count) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) {
        // Leaves an empty string for callers that use the buffer without looking at the returned
        // length.
        if (text && count > 0) text[0] = 0;
        return 0;
    }
    return UINT(GetWindowTextW(control, text, count));
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) return FALSE;
    send(control, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    return control ? UINT(send(control, BM_GETCHECK, 0, 0)) : 0;
}

void InitCommonControls() {}

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) {
    // Checks only the structure's size; the requested classes are not looked at.
    return init && init->dwSize == sizeof(INITCOMMONCONTROLSEX) ? TRUE : FALSE;
}
