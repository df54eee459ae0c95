// The marks editor base: selection, drags, the context menu, the mark size
// and the Alt zoom.
#include "thinking_particles/curves/multi_point.h"

#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/message_box.h"
#include "kelto_render_max/utils/ui_threads.h"
#include "platform/win/win32_threads.h"
#include "thinking_particles/curves/c_text.h"

#include <cstring>

namespace CDLUtils {

// No mark is current at first, and notifications go through this object unless another target is
// set. The mark size stays 0 until OnCreate, because the registry key needs the window's class
// name.
MultiPoint::MultiPoint()
    : interaction(0), current(-1), notifyTarget(this), markSize(0), zoomButton(0) {
    anchor = POINT{0, 0};
    pressPoint = POINT{0, 0};
    zoomPoint = POINT{0, 0};
    selection.growDivisor = 4;
    for (int& id : rangeFieldIds) id = 0;
}

MultiPoint::~MultiPoint() {}

// The defaults do nothing, so getAxisRange leaves its outputs untouched and a caller has to
// initialise them, as updateRangeFields does.
void MultiPoint::appendMenuItems(HMENU) {}
void MultiPoint::getAxisRange(int, float*, float*) {}
void MultiPoint::setAxisRange(int, float, float, bool, bool) {}
void MultiPoint::setHighlightRange(float, float) {}
void MultiPoint::fitInView() {}

int MultiPoint::clampMarkSize(int size) { return size < 1 ? 1 : size > kMaxMarkSize ? kMaxMarkSize : size; }

// The setting is kept per window class, so controls of the same class share one mark size.
void MultiPoint::markSizeKey(char* out, int size) {
    char name[65] = {0};
    if (hWnd) GetClassNameA(hWnd, name, 65);
    cFormat(out, size, "software\\redezivedoz\\MP\\%s", name);
}

void MultiPoint::OnCreate(CREATESTRUCT*) {
    char key[128];
    markSizeKey(key, sizeof key);
    markSize = clampMarkSize(readRegistryDword(key, "Mark size", kDefaultMarkSize));
}

void MultiPoint::redraw() {
    backBuffer.flags |= kBufferDirty;
    // FALSE skips erasing the background, as the whole buffer is painted anyway.
    if (hWnd) InvalidateRect(hWnd, nullptr, FALSE);
}

// Also brings the selection array to the current point count, which the mouse handlers rely on
// before they index it.
void MultiPoint::clearSelection() {
    int n = getPointCount();
    if (n < 0) n = 0;
    if (!selection.setSize(n, nullptr, true)) return;
    for (int i = 0; i < selection.count; ++i) selection.data[i] = 0;
}

// Returns the stored state: 1 is selected, 2 is inside a rubber band still being dragged. An index
// out of range counts as not selected.
int MultiPoint::isSelected(int index) const {
    return index >= 0 && index < selection.count ? selection.data[index] : 0;
}

void MultiPoint::setCurrent(int index) {
    // Notifies on a real change only, so repeated calls with the same index stay silent.
    if (index == current) return;
    current = index;
    MultiPoint* target = notifyTarget ? notifyTarget : this;
    target->notifyParent(kNotifyCurrent, index);
}

// The order is x minimum, x maximum, y minimum, y maximum. A field id of 0 means that value has no
// edit field.
void MultiPoint::updateRangeFields() {
    float values[4] = {0, 0, 0, 0};
    getAxisRange(0, &values[0], &values[1]);
    getAxisRange(1, &values[2], &values[3]);
    HWND parent = hWnd ? GetParent(hWnd) : nullptr;
    if (!parent) return;
    for (int i = 0; i < 4; ++i) {
        if (!rangeFieldIds[i]) continue;
        char text[64];
        cFormat(text, sizeof text, "%.2f", double(values[i]));
        WCHAR wide[64];
        toWide(text, wide, 64);
        SetDlgItemTextW(parent, rangeFieldIds[i], wide);
    }
}

void MultiPoint::OnLButtonDown(POINT p, int keys) {
    const int old = current;
    const int i = hitTest(p);
    setCurrent(i);
    // Capture keeps moves and the release coming to this window when the cursor leaves it.
    if (hWnd) SetCapture(hWnd);
    redraw();
    pressPoint = p;
    if (i < 0) {
        interaction |= kRubberBand;
        anchor = p;
        if (!(keys & MK_CONTROL)) clearSelection();
        return;
    }
    // Points may have been added or removed since the last click. The index check that follows
    // also covers a selection that could not be resized.
    if (selection.count != getPointCount()) clearSelection();
    if (i >= selection.count) return;
    if (!(keys & MK_CONTROL)) {
        // Pressing a mark that is already selected keeps the others selected, so the group can be
        // dragged together.
        if (!isSelected(i)) {
            clearSelection();
            selection.data[i] = 1;
        }
        interaction |= kDragging;
        notifyParent(kNotifyDragBegin, i);
        POINT c = {0, 0};
        pointToClient(&c, i);
        // For a drag, anchor holds the offset from cursor to mark, so the mark doesn't jump to the
        // cursor: mark (50, 40) pressed at (47, 42) gives (3, -2). For a rubber band it is the
        // fixed corner instead.
        anchor = POINT{c.x - p.x, c.y - p.y};
        if (old != current) redraw();
        return;
    }
    // With Ctrl the click only toggles the mark and starts no drag. A mark that was just
    // deselected doesn't stay current.
    selection.data[i] = selection.data[i] ? 0 : 1;
    if (!selection.data[i]) setCurrent(-1);
}

void MultiPoint::OnMouseMove(POINT p, int) {
    if (!(interaction & kRubberBand)) return;
    // The band's contents are worked out afresh on each move, so marks that leave it lose their
    // state 2 again. OnLButtonUp turns the remaining ones into 1.
    clearSelection();
    for (int i = 0; i < selection.count; ++i) {
        POINT c = {0, 0};
        pointToClient(&c, i);
        if (pointInRect(anchor, p, c)) selection.data[i] = 2;
    }
    redraw();
}

void MultiPoint::OnLButtonUp(POINT, int) {
    if (interaction & kRubberBand) {
        interaction &= ~kRubberBand;
        for (int i = 0; i < selection.count; ++i)
            if (selection.data[i] == 2) selection.data[i] = 1;
        redraw();
    }
    if (interaction & kDragging) {
        // Cleared before the notification and before ReleaseCapture, whose WM_CAPTURECHANGED would
        // otherwise end the same drag twice in PreTranslateMessage.
        interaction &= ~kDragging;
        notifyParent(kNotifyDragEnd, current);
    }
    if (hWnd && GetCapture() == hWnd) ReleaseCapture();
}

void MultiPoint::OnRButtonDown(POINT p, int) {
    const int old = current;
    setCurrent(hitTest(p));
    zoomPoint = p;
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    int sum = 0, n = getPointCount();
    bool all = n > 0 && selection.count == n;
    for (int i = 0; i < selection.count; ++i) {
        sum += selection.data[i] ? 1 : 0;
        if (selection.data[i] != 1) all = false;
    }
    // Deleting needs a current or selected mark and is greyed when every mark is selected, so this
    // entry can't empty the control. Editing needs exactly one selected mark.
    const bool cannotDelete = (current < 0 && sum == 0) || all;
    AppendMenuW(menu, MF_STRING, kCmdAddMark, u"Add Mark");
    AppendMenuW(menu, MF_STRING | (cannotDelete ? MF_GRAYED : 0), kCmdDeleteSelected, u"Delete Selected");
    AppendMenuW(menu, MF_STRING | (sum == 1 ? 0 : MF_GRAYED), kCmdEditMark, u"Edit Mark...");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kCmdFitInView, u"Fit in View");
    AppendMenuW(menu, MF_STRING, kCmdClearAll, u"Clear All Marks");
    AppendMenuW(menu, MF_STRING, kCmdLoad, u"Load from File...");
    AppendMenuW(menu, MF_STRING, kCmdSave, u"Save to File...");
    AppendMenuW(menu, MF_STRING, kCmdMarkSize, u"Mark size...");
    if (old != current) redraw();
    // Derived controls add their entries after the common ones and before the menu is shown.
    appendMenuItems(menu);
    popupMenu(p, menu, nullptr);
    DestroyMenu(menu);
}

void MultiPoint::reportError(const char* text) {
    if (isUIThread()) {
        showMessageBox(text, kMessageError);
        return;
    }
    // This window's thread runs the control's dialogs: let it show the box.
    UIThreadIds* old = getUIThreadIds();
    UIThreadIds mine;
    std::memset(&mine, 0, sizeof mine);
    mine.firstId = uint32_t(GetCurrentThreadId());
    setUIThreadIds(&mine);
    showMessageBox(text, kMessageError);
    // The previous ids must come back before returning, because mine lives on this stack frame.
    setUIThreadIds(old);
}

void MultiPoint::OnCommand(int id) {
    if (id != kCmdMarkSize) return;
    char text[64];
    cFormat(text, sizeof text, "%d", markSize);
    WCHAR wide[64];
    toWide(text, wide, 64);
    Input(u"Mark size", wide, 64, hWnd);
    toNarrow(wide, text, sizeof text);
    unsigned value = 0;
    char extra = 0;
    // The %c after the number catches trailing text: "12" converts one item and passes, "12px"
    // converts two and "abc" none, so both are refused.
    if (cScan(text, "%u %c", &value, &extra) != 1) {
        reportError("Invalid input");
        return;
    }
    // Compared as unsigned first, so a huge entry becomes the maximum and not a negative int.
    markSize = clampMarkSize(value > unsigned(kMaxMarkSize) ? kMaxMarkSize : int(value));
    char key[128];
    // The same key that OnCreate reads, so the size returns with the next window of this class.
    markSizeKey(key, sizeof key);
    writeRegistryDword(key, "Mark size", markSize);
    redraw();
}

void MultiPoint::stopAltZoom() {
    interaction &= ~kAltZooming;
    if (hWnd) {
        KillTimer(hWnd, kZoomTimer);
        if (GetCapture() == hWnd) ReleaseCapture();
    }
}

// Returns 1 for messages it consumes and 0 for those that go on to normal handling. Alt with a
// button press starts the zoom, a timer repeats it, and releasing Alt or a button ends it.
int MultiPoint::PreTranslateMessage(UINT* message, WPARAM* wParam, LPARAM* lParam) {
    const UINT m = *message;
    // Capture taken away (a modal box, a window switch): the drag ends as on
    // the button's release, so its owner closes what it opened.
    if (m == WM_CAPTURECHANGED && reinterpret_cast<HWND>(*lParam) != hWnd && (interaction & kDragging)) {
        interaction &= ~kDragging;
        notifyParent(kNotifyDragEnd, current);
        return 0;
    }
    if (!(interaction & kAltZooming)) {
        // GetKeyState is negative while the key is down.
        if ((m == WM_LBUTTONDOWN || m == WM_LBUTTONDBLCLK || m == WM_RBUTTONDOWN) && GetKeyState(VK_MENU) < 0) {
            interaction |= kAltZooming;
            zoomPoint = POINT{GET_X_LPARAM(*lParam), GET_Y_LPARAM(*lParam)};
            // A bottom-up buffer counts rows from the other edge: at height 200, y 30 becomes 169.
            if (backBuffer.pixels && (backBuffer.flags & kBufferBottomUp))
                zoomPoint.y = backBuffer.height - zoomPoint.y - 1;
            zoomButton = m == WM_RBUTTONDOWN ? VK_RBUTTON : VK_LBUTTON;
            SetTimer(hWnd, kZoomTimer, kZoomTimerMs, nullptr);
            SetCapture(hWnd);
            return 1;
        }
        return 0;
    }
    if (m == WM_TIMER && *wParam == kZoomTimer) {
        // Also ends the zoom when the release of Alt went to another window and no key message
        // arrived here.
        if (GetKeyState(VK_MENU) >= 0) {
            stopAltZoom();
            return 1;
        }
        // Each tick acts like one wheel step at the pressed point, positive for the left button
        // and negative for the right, so zooming goes on while the mouse rests.
        if (GetKeyState(VK_LBUTTON) < 0)
            OnMouseWheel(zoomPoint, 0, 1);
        else if (GetKeyState(VK_RBUTTON) < 0)
            OnMouseWheel(zoomPoint, 0, -1);
        return 1;
    }
    if (m == WM_LBUTTONUP || m == WM_RBUTTONUP ||
        ((m == WM_KEYUP || m == WM_SYSKEYUP) && *wParam == VK_MENU)) {
        stopAltZoom();
        return 1;
    }
    // Stops the timer and capture while the window still exists, then lets the message through so
    // destruction continues.
    if (m == WM_DESTROY) stopAltZoom();
    return 0;
}

}  // namespace CDLUtils
