// The standard controls: "STATIC" (text, rectangles, icons), "BUTTON" (push
// buttons, check boxes, radio buttons, group boxes) and "msctls_progress32".
#include "win_user_internal.h"

namespace winstub {
namespace user {
namespace {

const COLORREF kPressedFace = RGB(204, 228, 247);
const COLORREF kBoxEdge = RGB(51, 51, 51);

// A copy of what a control needs to paint or to decide on a message. The procedures work from this
// snapshot so that they can draw, redraw or send messages without holding userLock.
struct ControlInfo {
    DWORD style = 0;
    HWND parent = nullptr;
    int id = 0;
    bool enabled = true;
    ControlState state;
};

// Fills the snapshot in one locked step, so the style, the parent and the state belong together.
// False means the window is unknown or being destroyed, and *out is then left as it was.
bool info(HWND h, ControlInfo* out) {
    UserGuard g(userLock());
    Window* w = lookupAlive(h);
    if (!w) return false;
    out->style = w->style;
    out->parent = w->parent;
    out->id = int(w->id);
    out->enabled = enabledChain(*w);
    out->state = w->control;
    return true;
}

// Runs f on the live window under userLock, and silently skips it when the window is gone. Callers
// that pull a result out through a captured variable must therefore preset it to the failure
// answer. f must not send messages or call redraw, because the lock is still held.
template <class F>
void change(HWND h, F f) {
    UserGuard g(userLock());
    if (Window* w = lookupAlive(h)) f(*w);
}

// Call this after change has returned, never from inside its callback: invalidate takes the
// dispatch lock, which must not be taken while userLock is held.
void redraw(HWND h) { invalidate(h, nullptr, true); }

// Sends WM_COMMAND with the control id in the low word and the code in the high word: id 5 with
// code 6 gives 0x00060005. The parent's handler can do anything, even destroy the control, so
// callers make this their last step.
void notifyParent(HWND h, WORD code) {
    ControlInfo ci;
    if (!info(h, &ci) || !ci.parent) return;
    send(ci.parent, WM_COMMAND, MAKEWPARAM(WORD(ci.id), code), reinterpret_cast<LPARAM>(h));
}

// Copies the text under the lock. A dead window or a failed allocation gives an empty string, so a
// painter draws no label instead of letting the exception escape.
SysU16String windowText(HWND h) {
    UserGuard g(userLock());
    Window* w = lookupAlive(h);
    try {
        return w ? w->text : SysU16String();
    } catch (const std::bad_alloc&) {
        return SysU16String();
    }
}

// While the button has the capture, the pointer can be left of or above it, so the coordinates
// must be read as signed: 0xFFFF is -1, not 65535. The right and bottom edges lie outside, so a
// client width of 80 accepts x from 0 to 79.
bool pointInClient(HWND h, LPARAM lParam) {
    RECT r;
    if (!GetClientRect(h, &r)) return false;
    int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
    return x >= 0 && y >= 0 && x < r.right && y < r.bottom;
}

// First stop of each control procedure here. The return value counts only when *handled is true;
// otherwise the caller goes on with its own switch.
LRESULT commonMessage(HWND h, UINT message, WPARAM wParam, LPARAM lParam, bool* handled) {
    *handled = true;
    switch (message) {
    case WM_SETTEXT: {
        // The default procedure has to store the new text before the redraw is requested, or the
        // paint could still show the old one.
        LRESULT r = DefWindowProcW(h, message, wParam, lParam);
        redraw(h);
        return r;
    }
    case WM_SETFONT:
        // Only the handle is kept. The control never deletes the font, so it has to outlive its
        // use here.
        change(h, [&](Window& w) { w.control.font = reinterpret_cast<HFONT>(wParam); });
        if (LOWORD(lParam)) redraw(h);
        return 0;
    case WM_GETFONT: {
        ControlInfo ci;
        return info(h, &ci) ? reinterpret_cast<LRESULT>(ci.state.font) : 0;
    }
    case WM_ENABLE: redraw(h); return 0;
    case WM_ERASEBKGND: return 1;  // the paint covers the whole control
    default: *handled = false; return 0;
    }
}

// --- static ------------------------------------------------------------------------------------

void paintStatic(HWND h, HDC dc) {
    ControlInfo ci;
    if (!info(h, &ci)) return;
    RECT r;
    GetClientRect(h, &r);
    DWORD type = ci.style & SS_TYPEMASK;
    // The plain rectangles return before the parent is asked for colours, since they use fixed
    // system brushes and have no text.
    switch (type) {
    case SS_BLACKRECT: FillRect(dc, &r, GetSysColorBrush(COLOR_3DDKSHADOW)); return;
    case SS_GRAYRECT: FillRect(dc, &r, GetSysColorBrush(COLOR_3DSHADOW)); return;
    case SS_WHITERECT: FillRect(dc, &r, GetSysColorBrush(COLOR_3DHIGHLIGHT)); return;
    default: break;
    }
    HBRUSH brush = controlColors(h, dc, WM_CTLCOLORSTATIC);
    FillRect(dc, &r, brush);
    if (type == SS_ICON) {
        if (ci.state.icon) {
            int x = 0, y = 0;
            // Icons are taken as 32 x 32. A 48 x 40 client area puts the icon at (8, 4); a control
            // 20 wide gives x = -6, which cuts off both sides equally.
            if (ci.style & SS_CENTERIMAGE) {
                x = (r.right - 32) / 2;
                y = (r.bottom - 32) / 2;
            }
            DrawIcon(dc, x, y, ci.state.icon);
        }
        return;
    }
    // The remaining types get only the background painted above.
    if (type != SS_LEFT && type != SS_CENTER && type != SS_RIGHT && type != SS_SIMPLE && type != SS_LEFTNOWORDWRAP)
        return;
    UINT format = 0;
    // SS_LEFTNOWORDWRAP adds no flag, so its text breaks only at line breaks in the string, while
    // the three aligned types also wrap at the edge.
    if (type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT) format |= DT_WORDBREAK;
    if (type == SS_CENTER) format |= DT_CENTER;
    if (type == SS_RIGHT) format |= DT_RIGHT;
    if (type == SS_SIMPLE) format |= DT_SINGLELINE;
    if (ci.style & SS_NOPREFIX) format |= DT_NOPREFIX;
    // DT_VCENTER works only together with DT_SINGLELINE, so centring vertically also turns off
    // wrapping.
    if (ci.style & SS_CENTERIMAGE) format |= DT_SINGLELINE | DT_VCENTER;
    // Has to come after controlColors: the parent may set a text colour on the DC while answering,
    // and the grey of a disabled control must win.
    if (!ci.enabled) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    HGDIOBJ oldFont = ci.state.font ? SelectObject(dc, ci.state.font) : nullptr;
    SysU16String text = windowText(h);
    DrawTextW(dc, text.c_str(), int(text.size()), &r, format);
    if (oldFont) SelectObject(dc, oldFont);
}

// --- button ---------------------------------------------------------------------------------------

DWORD buttonType(DWORD style) { return style & BS_TYPEMASK; }

bool isPushType(DWORD type) { return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_OWNERDRAW; }

// The types with a check state that BM_GETCHECK, BM_SETCHECK and BM_GETSTATE work on. For other
// types these messages report 0 or change nothing.
bool isCheckType(DWORD type) {
    return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE ||
           type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
}

// The common end of a mouse click, a space key press and BM_CLICK. The auto types change their
// check state first, so the parent already reads the new value while handling BN_CLICKED. The
// non-auto types only notify and leave the check mark to the parent.
void clickButton(HWND h) {
    ControlInfo ci;
    if (!info(h, &ci)) return;
    DWORD type = buttonType(ci.style);
    if (type == BS_AUTOCHECKBOX) {
        change(h, [](Window& w) { w.control.check = w.control.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED; });
        redraw(h);
    } else if (type == BS_AUTO3STATE) {
        // Cycles unchecked, checked, indeterminate: 0, 1, 2 and back to 0.
        change(h, [](Window& w) { w.control.check = (w.control.check + 1) % 3; });
        redraw(h);
    } else if (type == BS_AUTORADIOBUTTON) {
        // The child list is copied so that the lock is released before the loop, which calls
        // redraw for each button it clears.
        SysVector<HWND> siblings;
        {
            UserGuard g(userLock());
            Window* p = lookupAlive(ci.parent);
            if (p) {
                try {
                    siblings = p->children;
                } catch (const std::bad_alloc&) {
                }
            }
        }
        for (HWND s : siblings) {
            ControlInfo si;
            // A sibling may have been destroyed since the list was copied; info then fails and it
            // is skipped. Those already unchecked are skipped too, which saves a repaint.
            if (s == h || !info(s, &si) || buttonType(si.style) != BS_AUTORADIOBUTTON || si.state.check == 0) continue;
            change(s, [](Window& w) { w.control.check = BST_UNCHECKED; });
            redraw(s);
        }
        change(h, [](Window& w) { w.control.check = BST_CHECKED; });
        redraw(h);
    }
    notifyParent(h, BN_CLICKED);
}

void paintButton(HWND h, HDC dc) {
    ControlInfo ci;
    if (!info(h, &ci)) return;
    RECT r;
    GetClientRect(h, &r);
    DWORD type = buttonType(ci.style);
    bool focused = GetFocus() == h;
    // Selected before any text is measured, so that the extents used for the caption gap and the
    // focus frame match the font that is drawn.
    HGDIOBJ oldFont = ci.state.font ? SelectObject(dc, ci.state.font) : nullptr;
    SysU16String text = windowText(h);
    int oldMode = SetBkMode(dc, TRANSPARENT);
    // Every type that is neither a check type nor a group box is drawn as a push button,
    // BS_OWNERDRAW included.
    if (isPushType(type) || (!isCheckType(type) && type != BS_GROUPBOX)) {
        // A brush made here must be deleted after use, unlike the shared ones from
        // GetSysColorBrush.
        HBRUSH face = CreateSolidBrush(ci.state.pushed ? kPressedFace : GetSysColor(COLOR_3DFACE));
        FillRect(dc, &r, face);
        DeleteObject(face);
        bool isDefault = type == BS_DEFPUSHBUTTON;
        HBRUSH edge = isDefault ? GetSysColorBrush(COLOR_HIGHLIGHT) : GetSysColorBrush(COLOR_3DDKSHADOW);
        FrameRect(dc, &r, edge);
        // A second frame one pixel further in makes the default button's border two pixels thick.
        if (isDefault) {
            RECT inner{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
            FrameRect(dc, &inner, edge);
        }
        SetTextColor(dc, GetSysColor(ci.enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
        RECT tr = r;
        // Only the left and top edges move, so the centred label shifts slightly down and to the
        // right and the button looks pressed.
        if (ci.state.pushed) {
            tr.left += 1;
            tr.top += 1;
        }
        DrawTextW(dc, text.c_str(), int(text.size()), &tr, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        if (focused) {
            // Three pixels in keeps the focus frame clear of the two-pixel default border.
            RECT fr{r.left + 3, r.top + 3, r.right - 3, r.bottom - 3};
            DrawFocusRect(dc, &fr);
        }
    } else if (type == BS_GROUPBOX) {
        HBRUSH brush = controlColors(h, dc, WM_CTLCOLORSTATIC);
        FillRect(dc, &r, brush);
        // The frame starts 4 pixels down so that its top line runs behind the caption. The
        // caption's box is then filled with the background to break that line: text 30 wide clears
        // x from 8 to 38. An empty caption leaves the line whole.
        RECT frame{r.left, r.top + 4, r.right, r.bottom};
        FrameRect(dc, &frame, GetSysColorBrush(COLOR_3DSHADOW));
        SIZE size;
        GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &size);
        RECT tr{r.left + 8, r.top, r.left + 8 + size.cx, r.top + size.cy};
        if (!text.empty()) FillRect(dc, &tr, brush);
        DrawTextW(dc, text.c_str(), int(text.size()), &tr, DT_LEFT | DT_SINGLELINE);
    } else {
        HBRUSH brush = controlColors(h, dc, WM_CTLCOLORSTATIC);
        FillRect(dc, &r, brush);
        if (!ci.enabled) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
        // Centres the 13-pixel box vertically: a height of 21 gives top = 4 and a box from 4 to
        // 17.
        int top = (r.bottom - 13) / 2;
        RECT box{0, top, 13, top + 13};
        HBRUSH edge = CreateSolidBrush(kBoxEdge);
        FillRect(dc, &box, GetSysColorBrush(ci.state.pushed ? COLOR_3DLIGHT : COLOR_WINDOW));
        FrameRect(dc, &box, edge);
        DeleteObject(edge);
        if (ci.state.check == BST_CHECKED) {
            // A tick, two pixels thick.
            HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_WINDOWTEXT));
            HGDIOBJ oldPen = SelectObject(dc, pen);
            // With top = 4 the first stroke runs (3, 10), (5, 12), (10, 7), and the second repeats
            // it one pixel lower.
            for (int d = 0; d < 2; ++d) {
                MoveToEx(dc, 3, top + 6 + d, nullptr);
                LineTo(dc, 5, top + 8 + d);
                LineTo(dc, 10, top + 3 + d);
            }
            // The pen must be out of the DC before it is deleted.
            SelectObject(dc, oldPen);
            DeleteObject(pen);
        } else if (ci.state.check == BST_INDETERMINATE) {
            RECT inner{3, top + 3, 10, top + 10};
            FillRect(dc, &inner, GetSysColorBrush(COLOR_3DSHADOW));
        }
        // The label starts at 17: the 13-pixel box and a gap of 4.
        RECT tr{17, r.top, r.right, r.bottom};
        DrawTextW(dc, text.c_str(), int(text.size()), &tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
        if (focused && !text.empty()) {
            SIZE size;
            GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &size);
            int ty = (r.bottom - size.cy) / 2;
            // One pixel around the text on each side: text 40 x 8 in a control 20 high has ty = 6
            // and gives the frame (16, 5, 58, 15).
            RECT fr{16, ty - 1, 17 + size.cx + 1, ty + size.cy + 1};
            DrawFocusRect(dc, &fr);
        }
    }
    SetBkMode(dc, oldMode);
    if (oldFont) SelectObject(dc, oldFont);
}

// --- progress bar ------------------------------------------------------------------------------------

void paintProgress(HWND h, HDC dc) {
    ControlInfo ci;
    if (!info(h, &ci)) return;
    RECT r;
    GetClientRect(h, &r);
    const ControlState& s = ci.state;
    // CLR_DEFAULT is resolved at each paint and stays in the state, so the bar follows the system
    // colour and the colour messages can still return the default marker.
    COLORREF back = s.backColor == CLR_DEFAULT ? GetSysColor(COLOR_3DFACE) : s.backColor;
    COLORREF bar = s.barColor == CLR_DEFAULT ? GetSysColor(COLOR_HIGHLIGHT) : s.barColor;
    HBRUSH backBrush = CreateSolidBrush(back);
    FillRect(dc, &r, backBrush);
    DeleteObject(backBrush);
    FrameRect(dc, &r, GetSysColorBrush(COLOR_3DSHADOW));
    RECT inner{1, 1, r.right - 1, r.bottom - 1};
    // A control two pixels wide or high, or smaller, has no room inside the frame.
    if (inner.right <= inner.left || inner.bottom <= inner.top) return;
    // Computed in 64 bits because the two ends may lie further apart than an int can hold, as with
    // -2147483648 and 2147483647.
    long long range = (long long)s.high - s.low;
    long long done = (long long)s.pos - s.low;
    RECT fill = inner;
    if (ci.style & PBS_VERTICAL) {
        // A vertical bar grows up from the bottom, a horizontal one from the left. In a control
        // 200 wide the inside is 198, so position 30 of 0 to 100 fills 30 * 198 / 100 = 59 pixels.
        // An empty or reversed range draws no bar, which also avoids dividing by zero.
        long long length = range > 0 ? done * (inner.bottom - inner.top) / range : 0;
        fill.top = inner.bottom - LONG(length);
    } else {
        long long length = range > 0 ? done * (inner.right - inner.left) / range : 0;
        fill.right = inner.left + LONG(length);
    }
    if (fill.right > fill.left && fill.bottom > fill.top) {
        HBRUSH barBrush = CreateSolidBrush(bar);
        FillRect(dc, &fill, barBrush);
        DeleteObject(barBrush);
    }
}

// Sorts the ends first, so a reversed range works as well: low 100, high 0 and pos 130 give 100.
// pos is 64 bits wide so that callers can pass an unclamped sum; the result lies between two ints
// and fits.
int clampPos(const ControlState& s, long long pos) {
    long long lo = std::min(s.low, s.high), hi = std::max(s.low, s.high);
    return int(std::max(lo, std::min(hi, pos)));
}

// Keeps BeginPaint and EndPaint paired around a painter, which may therefore return early at any
// point. Without a DC nothing is painted and EndPaint is not called.
template <class Paint>
LRESULT paintWith(HWND h, Paint paint) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    if (!dc) return 0;
    paint(h, dc);
    EndPaint(h, &ps);
    return 0;
}

}  // namespace

LRESULT staticProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    bool handled;
    LRESULT r = commonMessage(h, message, wParam, lParam, &handled);
    if (handled) return r;
    switch (message) {
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // Returning TRUE lets creation continue without the default handling of the title.
        if (cs && (DWORD(cs->style) & SS_TYPEMASK) == SS_ICON) return TRUE;  // the title names a resource
        return DefWindowProcW(h, message, wParam, lParam);
    }
    case STM_SETIMAGE:
        if (wParam != IMAGE_ICON) return 0;
        // STM_SETIMAGE carries the handle in lParam and STM_SETICON in wParam, so it is moved to
        // where the shared code below reads it.
        wParam = WPARAM(lParam);
        // fall through
    case STM_SETICON: {
        HICON previous = nullptr;
        // The old icon goes back to the caller and is not destroyed here. It stays null if the
        // window is gone.
        change(h, [&](Window& w) {
            previous = w.control.icon;
            w.control.icon = reinterpret_cast<HICON>(wParam);
        });
        redraw(h);
        return reinterpret_cast<LRESULT>(previous);
    }
    case STM_GETIMAGE:
        if (wParam != IMAGE_ICON) return 0;
        // fall through
    case STM_GETICON: {
        ControlInfo ci;
        return info(h, &ci) ? reinterpret_cast<LRESULT>(ci.state.icon) : 0;
    }
    case WM_PAINT: return paintWith(h, paintStatic);
    // Without SS_NOTIFY the control is transparent to the mouse, so clicks go to the window
    // beneath. With it the control receives them and reports STN_CLICKED on button release.
    case WM_NCHITTEST: {
        ControlInfo ci;
        return info(h, &ci) && (ci.style & SS_NOTIFY) ? HTCLIENT : HTTRANSPARENT;
    }
    case WM_LBUTTONUP: {
        ControlInfo ci;
        if (info(h, &ci) && (ci.style & SS_NOTIFY)) notifyParent(h, STN_CLICKED);
        return 0;
    }
    case WM_GETDLGCODE: return DLGC_STATIC;
    default: return DefWindowProcW(h, message, wParam, lParam);
    }
}

LRESULT buttonProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    bool handled;
    LRESULT r = commonMessage(h, message, wParam, lParam, &handled);
    if (handled) return r;
    // Taken before the message is acted on, so ci.state below is the state before any change made
    // in its case. The cases rely on this to tell whether a press was in progress.
    ControlInfo ci;
    if (!info(h, &ci)) return DefWindowProcW(h, message, wParam, lParam);
    DWORD type = buttonType(ci.style);
    switch (message) {
    case WM_PAINT: return paintWith(h, paintButton);
    case WM_GETDLGCODE:
        if (type == BS_GROUPBOX) return DLGC_STATIC;
        // Dialog code uses these answers to find the default button and to move that role between
        // push buttons.
        if (isPushType(type)) return DLGC_BUTTON | (type == BS_DEFPUSHBUTTON ? DLGC_DEFPUSHBUTTON : DLGC_UNDEFPUSHBUTTON);
        return DLGC_BUTTON;
    case BM_GETCHECK: return isCheckType(type) ? ci.state.check : 0;
    case BM_SETCHECK:
        if (isCheckType(type)) {
            int check = int(wParam) & 3;
            // Two-state types have no indeterminate look, so 2 sent to a BS_AUTOCHECKBOX is stored
            // as 1.
            if (check == BST_INDETERMINATE && type != BS_3STATE && type != BS_AUTO3STATE) check = BST_CHECKED;
            change(h, [&](Window& w) { w.control.check = check; });
            redraw(h);
        }
        return 0;
    case BM_GETSTATE:
        // The check value sits in the low two bits, with BST_PUSHED (4) and BST_FOCUS (8) above
        // it: checked, pressed and focused gives 13.
        return (isCheckType(type) ? ci.state.check : 0) | (ci.state.pushed ? BST_PUSHED : 0) |
               (GetFocus() == h ? BST_FOCUS : 0);
    case BM_SETSTATE:
        change(h, [&](Window& w) { w.control.pushed = wParam != 0; });
        redraw(h);
        return 0;
    case BM_SETSTYLE:
        // Only the low word holds button styles. The window styles in the high word must survive:
        // 0x50010000 with BS_DEFPUSHBUTTON becomes 0x50010001.
        change(h, [&](Window& w) { w.style = (w.style & 0xFFFF0000u) | LOWORD(wParam); });
        if (LOWORD(lParam)) redraw(h);
        return 0;
    case BM_CLICK: clickButton(h); return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        if (type == BS_GROUPBOX) return 0;
        if (GetFocus() != h) SetFocus(h);
        // The capture keeps mouse messages coming when the pointer leaves the button, so its
        // release is still seen. Both this and SetFocus can send messages, so they stay outside
        // change.
        SetCapture(h);
        change(h, [](Window& w) {
            w.control.tracking = true;
            w.control.pushed = true;
        });
        redraw(h);
        return 0;
    case WM_MOUSEMOVE:
        if (ci.state.tracking) {
            bool inside = pointInClient(h, lParam);
            // Repaints only when the pointer crosses the edge, not on each move. Dragging out
            // releases the look and dragging back in presses it again.
            if (inside != ci.state.pushed) {
                change(h, [&](Window& w) { w.control.pushed = inside; });
                redraw(h);
            }
        }
        return 0;
    case WM_LBUTTONUP: {
        // A release whose press did not start on this button is no click.
        if (!ci.state.tracking) return 0;
        // tracking is cleared before ReleaseCapture, because that call can send WM_CAPTURECHANGED,
        // which then finds no press left to cancel. The click comes last, since the parent's
        // handler may destroy the button.
        change(h, [](Window& w) {
            w.control.tracking = false;
            w.control.pushed = false;
        });
        ReleaseCapture();
        redraw(h);
        if (pointInClient(h, lParam)) clickButton(h);
        return 0;
    }
    case WM_CAPTURECHANGED:
        // lParam is the window that gains the capture. Losing it to another window cancels the
        // press without a click.
        if (ci.state.tracking && reinterpret_cast<HWND>(lParam) != h) {
            change(h, [](Window& w) {
                w.control.tracking = false;
                w.control.pushed = false;
            });
            redraw(h);
        }
        return 0;
    case WM_KEYDOWN:
        // Space only presses the button; the click follows on key release, as with the mouse.
        if (wParam == VK_SPACE && type != BS_GROUPBOX) {
            change(h, [](Window& w) { w.control.pushed = true; });
            redraw(h);
        }
        return 0;
    case WM_KEYUP:
        // Needs a press made by the key. While the mouse is tracking, releasing space must not
        // click, since the mouse release decides that.
        if (wParam == VK_SPACE && ci.state.pushed && !ci.state.tracking) {
            change(h, [](Window& w) { w.control.pushed = false; });
            redraw(h);
            clickButton(h);
        }
        return 0;
    case WM_CHAR: return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        // Losing the focus cancels a press by the space key, whose release will go elsewhere. A
        // mouse press is left alone, as it ends with the capture.
        if (message == WM_KILLFOCUS && ci.state.pushed && !ci.state.tracking)
            change(h, [](Window& w) { w.control.pushed = false; });
        redraw(h);
        if (ci.style & BS_NOTIFY) notifyParent(h, message == WM_SETFOCUS ? BN_SETFOCUS : BN_KILLFOCUS);
        return 0;
    default: return DefWindowProcW(h, message, wParam, lParam);
    }
}

LRESULT progressProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    bool handled;
    LRESULT r = commonMessage(h, message, wParam, lParam, &handled);
    if (handled && message != WM_SETTEXT) return r;
    if (message == WM_SETTEXT) return r;  // the bar shows no text
    LRESULT result = 0;
    bool repaint = false;
    switch (message) {
    case WM_PAINT: return paintWith(h, paintProgress);
    case PBM_SETRANGE:
    case PBM_SETRANGE32:
        change(h, [&](Window& w) {
            ControlState& s = w.control;
            // The old range has to be packed before it is overwritten: 0 to 100 gives 0x00640000.
            // Only the low 16 bits of each end fit.
            result = MAKELRESULT(WORD(s.low), WORD(s.high));
            // PBM_SETRANGE packs both ends into lParam as unsigned 16-bit values, while
            // PBM_SETRANGE32 passes a full int in each parameter.
            if (message == PBM_SETRANGE) {
                s.low = LOWORD(lParam);
                s.high = HIWORD(lParam);
            } else {
                s.low = int(wParam);
                s.high = int(lParam);
            }
            // Keeps the position inside the new range: 80 becomes 50 when the range shrinks to 0
            // to 50.
            s.pos = clampPos(s, s.pos);
        });
        repaint = true;
        break;
    case PBM_GETRANGE:
        change(h, [&](Window& w) {
            // The structure is optional; the return value alone gives the low end for a nonzero
            // wParam and the high end otherwise.
            if (lParam) {
                auto* range = reinterpret_cast<PBRANGE*>(lParam);
                range->iLow = w.control.low;
                range->iHigh = w.control.high;
            }
            result = wParam ? w.control.low : w.control.high;
        });
        return result;
    case PBM_SETPOS:
    case PBM_DELTAPOS:
    case PBM_STEPIT:
        change(h, [&](Window& w) {
            ControlState& s = w.control;
            result = s.pos;
            // wParam is cast to int so that a delta can be negative, and the sum is made in 64
            // bits so that it cannot overflow before it is clamped.
            long long next = message == PBM_SETPOS    ? (long long)int(wParam)
                             : message == PBM_DELTAPOS ? (long long)s.pos + int(wParam)
                                                       : (long long)s.pos + s.step;
            // Only stepping wraps round. With 0 to 100 and step 10, 90 goes to 100, but 95 would
            // reach 105 and restarts at 0. The other two messages stop at the end.
            if (message == PBM_STEPIT && next > std::max(s.low, s.high)) next = std::min(s.low, s.high);
            s.pos = clampPos(s, next);
            // result holds the old position, so an unchanged bar is not repainted.
            repaint = s.pos != int(result);
        });
        break;
    case PBM_SETSTEP:
        change(h, [&](Window& w) {
            result = w.control.step;
            w.control.step = int(wParam);
        });
        return result;
    case PBM_GETPOS:
        change(h, [&](Window& w) { result = w.control.pos; });
        return result;
    case PBM_SETBARCOLOR:
    case PBM_SETBKCOLOR:
        change(h, [&](Window& w) {
            // Picks the field once so that the swap is the same for both messages. The old colour
            // returned may be CLR_DEFAULT.
            COLORREF& c = message == PBM_SETBARCOLOR ? w.control.barColor : w.control.backColor;
            result = LRESULT(c);
            c = COLORREF(lParam);
        });
        repaint = true;
        break;
    default: return DefWindowProcW(h, message, wParam, lParam);
    }
    // Done here, after change has released the lock, and not in the callbacks above.
    if (repaint) redraw(h);
    return result;
}

}  // namespace user
}  // namespace winstub

namespace winstub {
namespace user {
namespace {

void paintEdit(HWND h, HDC dc) {
    ControlInfo ci;
    if (!info(h, &ci)) return;
    RECT r;
    GetClientRect(h, &r);
    FillRect(dc, &r, GetSysColorBrush(ci.enabled ? COLOR_WINDOW : COLOR_3DFACE));
    // Limits what is drawn to 511 characters plus the terminator. The stored text is not
    // shortened.
    WCHAR text[512];
    int n = GetWindowTextW(h, text, 512);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(ci.enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    TextOutW(dc, 2, 2, text, n);
}

}  // namespace

LRESULT editProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    bool handled;
    LRESULT r = commonMessage(h, message, wParam, lParam, &handled);
    if (handled) return r;
    switch (message) {
    case WM_PAINT: return paintWith(h, paintEdit);
    case WM_GETDLGCODE: return DLGC_WANTCHARS | DLGC_WANTARROWS;
    // Typing works at the end of the text: backspace removes the last UTF-16 unit and a printable
    // character is appended. Other control characters and 0x7F leave the text alone.
    case WM_CHAR: {
        SysU16String text;
        {
            // The lock covers only the copy. SetWindowTextW sends WM_SETTEXT, which comes back
            // through commonMessage and requests the redraw, so the lock must be free by then.
            UserGuard g(userLock());
            Window* w = lookupAlive(h);
            if (!w) return 0;
            text = w->text;
        }
        if (wParam == VK_BACK) {
            if (!text.empty()) text.pop_back();
        } else if (wParam >= 0x20 && wParam != 0x7F) {
            text.push_back(WCHAR(wParam));
        } else {
            return 0;
        }
        SetWindowTextW(h, text.c_str());
        return 0;
    }
    case EM_SETSEL:
    case EM_LIMITTEXT: return 0;
    default: return DefWindowProcW(h, message, wParam, lParam);
    }
}

// A drop-down list: items with data, one selection.
LRESULT comboProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    bool handled;
    LRESULT r = commonMessage(h, message, wParam, lParam, &handled);
    if (handled) return r;
    switch (message) {
    case CB_RESETCONTENT:
        // items and itemData are parallel, one data value for each text, so they are always
        // cleared and extended together.
        change(h, [&](Window& w) {
            w.control.items.clear();
            w.control.itemData.clear();
            w.control.selection = -1;
        });
        return CB_OKAY;
    case CB_ADDSTRING: {
        LRESULT index = CB_ERR;
        const WCHAR* text = reinterpret_cast<const WCHAR*>(lParam);
        change(h, [&](Window& w) {
            try {
                w.control.items.push_back(text ? SysU16String(text) : SysU16String());
                // If the data value cannot be added, the text just added is removed again, or the
                // two lists would differ in length. The rethrow then ends as CB_ERRSPACE.
                try {
                    w.control.itemData.push_back(0);
                } catch (const std::bad_alloc&) {
                    w.control.items.pop_back();
                    throw;
                }
                index = LRESULT(w.control.items.size() - 1);
            } catch (const std::bad_alloc&) {
                index = CB_ERRSPACE;
            }
        });
        return index;
    }
    case CB_GETCOUNT: {
        LRESULT n = 0;
        change(h, [&](Window& w) { n = LRESULT(w.control.items.size()); });
        return n;
    }
    case CB_SETITEMDATA: {
        LRESULT res = CB_ERR;
        change(h, [&](Window& w) {
            // wParam is unsigned, so an index of -1 becomes a huge number and fails the same test.
            if (wParam < w.control.itemData.size()) {
                w.control.itemData[wParam] = LRESULT(lParam);
                res = CB_OKAY;
            }
        });
        return res;
    }
    case CB_GETITEMDATA: {
        LRESULT res = CB_ERR;
        change(h, [&](Window& w) {
            if (wParam < w.control.itemData.size()) res = w.control.itemData[wParam];
        });
        return res;
    }
    case CB_SETCURSEL: {
        LRESULT res = CB_ERR;
        change(h, [&](Window& w) {
            const int n = int(w.control.items.size());
            const int want = int(wParam);
            // An index out of range clears the selection and answers CB_ERR. With three items, 2
            // selects the last one, while 3 and -1 both clear.
            w.control.selection = want >= 0 && want < n ? want : -1;
            res = w.control.selection >= 0 ? LRESULT(want) : CB_ERR;
        });
        return res;
    }
    case CB_GETCURSEL: {
        LRESULT res = CB_ERR;
        change(h, [&](Window& w) { res = w.control.selection >= 0 ? w.control.selection : CB_ERR; });
        return res;
    }
    case CB_GETLBTEXT: {
        LRESULT res = CB_ERR;
        WCHAR* out = reinterpret_cast<WCHAR*>(lParam);
        change(h, [&](Window& w) {
            if (!out || wParam >= w.control.items.size()) return;
            const SysU16String& t = w.control.items[wParam];
            // Copies the terminator too, so the caller's buffer must hold the length plus one; the
            // length returned leaves it out. The copy happens under the lock because t refers
            // straight into the list.
            std::memcpy(out, t.c_str(), (t.size() + 1) * sizeof(WCHAR));
            res = LRESULT(t.size());
        });
        return res;
    }
    default: return DefWindowProcW(h, message, wParam, lParam);
    }
}

}  // namespace user
}  // namespace winstub
