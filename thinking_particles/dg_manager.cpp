// Curve-editor controls bound to table parameters.
#include "thinking_particles/dg_manager.h"

#include "platform/max/max_interface.h"
#include "platform/win/win32_menus.h"
#include "platform/win/win32_user.h"

#include <cstring>

namespace CDLUtils {

// A single name shared by all managers: a drag begin resets it, a move or delete notification sets
// it, and the drag end hands it to theHold.Accept.
const WCHAR* DGManager::pendingUndoName = u"";

namespace {

// What CIWnd::notifyParent sends: the header, then the value.
struct NotifyRecord {
    // DlgProc casts lParam straight to this record, so the layout must match the sender's. The
    // meaning of value depends on header.code: a mark index for most edits, flags for range
    // changes and replacements.
    NMHDR header;
    LONG_PTR value;
};

const WCHAR* const kDrag = u"Diagram: drag";
const WCHAR* const kDelete = u"Diagram: Delete";

}  // namespace

DGManager::DGManager() : options(0) {}

DGManager::~DGManager() {
    bindings.Free();
}

// The pointer leads into the table's own storage, so don't keep it across an append or a refill of
// the table.
DGManager::Binding* DGManager::binding(int index) {
    return index >= 0 && index < bindings.Count() ? bindings.Addr(index) : nullptr;
}

DGManager::Binding* DGManager::findBinding(int controlId) {
    for (int i = 0; i < bindings.Count(); ++i)
        if (bindings[i].controlId == controlId) return bindings.Addr(i);
    return nullptr;
}

// An id without a control in the table is ignored. The linked list is left as it was, so the owner
// fills that through findBinding or binding.
void DGManager::bindControl(int controlId, int paramId, int numericPairId, int layoutFlag) {
    Binding* b = findBinding(controlId);
    if (!b) return;
    b->paramId = paramId;
    b->pairId = numericPairId;
    b->layout = layoutFlag;
}

INT_PTR DGManager::DlgProc(TimeValue t, IParamMap2* map, HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            // Makes the next Update set up the axis ranges and fit the view; Update clears the bit
            // when it is done.
            options |= kFirstUpdate;
            bindings.ZeroCount();
            // Walks the direct children only; windows that CIWnd doesn't know, such as plain
            // labels, get no binding.
            for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
                CIWnd* window = CIWnd::findWindow(child);
                if (!window) continue;
                Binding b;
                // Zeroing also ends the linked list at its first slot and selects the single
                // Point3 table. The two parameter ids then need -1, because 0 counts as a bound
                // parameter.
                std::memset(&b, 0, sizeof b);
                b.window = window;
                b.hwnd = child;
                b.controlId = GetDlgCtrlID(child);
                b.paramId = -1;
                b.pairId = -1;
                bindings.Append(1, &b);
            }
            // Must follow the loop: bindControl finds its target in the table that was just
            // filled.
            bindControls(map);
            break;
        }
        // The table is emptied only if its first control is a child of the dialog being destroyed,
        // so the end of some other dialog leaves the bindings alone.
        case WM_DESTROY:
            // The controls of the dialog go with it.
            if (bindings.Count() > 0 && GetParent(bindings[0].hwnd) == dialog) bindings.ZeroCount();
            break;
        case WM_PAINT:
            for (int i = 0; i < bindings.Count(); ++i) SendMessageW(bindings[i].hwnd, WM_NCPAINT, 1, 0);
            break;
        case WM_NOTIFY: {
            const NotifyRecord* record = reinterpret_cast<const NotifyRecord*>(lParam);
            if (!record || !map) break;
            // Bindings are renewed before the lookup, so the notification is written to the
            // parameter the owner assigns now. wParam carries the control's id.
            bindControls(map);
            Binding* b = findBinding(int(wParam));
            if (!b || b->paramId < 0) break;
            onNotify(t, map, *b, int(record->header.code), record->value);
            break;
        }
        default:
            break;
    }
    return 0;
}

// The pair is two consecutive parameters, x at pairId and y at pairId + 1.
void DGManager::setPair(IParamBlock2* block, Binding& b, float x, float y, TimeValue t) {
    if (b.pairId < 0 || !block) return;
    block->SetValue(ParamID(b.pairId), t, x);
    block->SetValue(ParamID(b.pairId + 1), t, y);
}

void DGManager::onNotify(TimeValue t, IParamMap2* map, Binding& b, int code, LONG_PTR value) {
    IParamBlock2* block = map->GetParamBlock();
    if (!block) return;
    MultiPoint* multi = dynamic_cast<MultiPoint*>(b.window);
    CDiagramControl* control = dynamic_cast<CDiagramControl*>(b.window);
    // These codes read the control's marks and need a CDiagramControl; the others need only a
    // MultiPoint. The cases below rely on this check when they use control or multi without
    // testing them.
    const bool diagramCode = code == 3 || code == 4 || code == 5 || code == 8 || code == 11;
    if (diagramCode ? !control : !multi) return;
    const ParamID id = ParamID(b.paramId);
    const int index = int(value);
    switch (code) {
        // The hold opened here stays open until the drag end, so all writes in between form one
        // undo step. The cursor is confined to the control for the same time.
        case MultiPoint::kNotifyDragBegin: {
            pendingUndoName = u"";
            theHold.Begin();
            RECT r;
            if (GetWindowRect(b.hwnd, &r)) ClipCursor(&r);
            break;
        }
        case MultiPoint::kNotifyDragEnd:
            theHold.Accept(pendingUndoName);
            redrawViews(t);
            ClipCursor(nullptr);
            break;
        // Opens no hold of its own: the write belongs to the step started by the drag begin. The
        // numeric pair follows only if the moved mark is the current one.
        case MultiPoint::kNotifyMoved:
            pendingUndoName = kDrag;
            writePoint(block, b, index, t);
            if (index == control->current && index >= 0 && index < control->marks.count)
                setPair(block, b, control->marks.data[index].x, control->marks.data[index].y, t);
            break;
        case MultiPoint::kNotifyAdded: {
            if (index < 0 || index >= control->marks.count) break;
            theHold.Begin();
            // Colour tracks store single marks, other curves groups of three. Index 7 gives first
            // = 7 / 3 * 3 = 6 and n = 3, so rows 6 to 8 are inserted.
            const int first = control->colorTracks() ? index : index / 3 * 3;
            const int n = control->colorTracks() ? 1 : 3;
            // The whole group must exist in the control: with index 7 and 8 marks, 6 + 3 exceeds 8
            // and nothing is inserted.
            if (first + n <= control->marks.count) {
                const int tables = b.layout ? 3 : 1;
                bool ok = true;
                // The parallel tables have consecutive ids and must grow together. After a failed
                // Insert the remaining tables are skipped and no values are written.
                for (int k = 0; k < tables; ++k) ok = ok && block->Insert(ParamID(id + k), first, n);
                if (ok) writePoint(block, b, index, t);
            }
            theHold.Accept(u"Diagram: add point");
            break;
        }
        // Removes the same rows that an insertion would add, from every parallel table: index 4 of
        // a grouped curve removes rows 3 to 5.
        case MultiPoint::kNotifyDeleted: {
            const int first = control->colorTracks() ? index : index / 3 * 3;
            const int n = control->colorTracks() ? 1 : 3;
            const int tables = b.layout ? 3 : 1;
            for (int k = 0; k < tables; ++k) block->Delete(ParamID(id + k), first, n);
            pendingUndoName = kDelete;
            break;
        }
        // Copies the range of axis 0 to the linked controls with notify off. Bit 4 of value is
        // passed on as toMarks. A linked id without a suitable control is skipped and doesn't end
        // the list.
        case MultiPoint::kNotifyRange:
            for (int k = 0; k < 10 && b.linked[k]; ++k) {
                Binding* other = findBinding(b.linked[k]);
                MultiPoint* target = other ? dynamic_cast<MultiPoint*>(other->window) : nullptr;
                if (!target) continue;
                float lo = 0, hi = 0;
                multi->getAxisRange(0, &lo, &hi);
                target->setAxisRange(0, lo, hi, false, (value & 4) != 0);
                target->redraw();
            }
            break;
        // The number of marks may have changed, so the tables are resized. A nonzero value names
        // the step as a load, zero as a clear.
        case MultiPoint::kNotifyReplaced:
            theHold.Begin();
            writeBack(block, b, true, t);
            theHold.Accept(value ? u"Load points" : u"Clear points");
            setPair(block, b, 0, 0, t);
            redrawViews(t);
            break;
        case MultiPoint::kNotifyEdited:
            if (options & kNoNumericWrite) break;
            theHold.Begin();
            writePoint(block, b, index, t);
            if (index >= 0 && index < control->marks.count)
                setPair(block, b, control->marks.data[index].x, control->marks.data[index].y, t);
            theHold.Accept(u"Diagram: numeric edit");
            break;
        // The marks moved but their number is taken as unchanged, so nothing is resized. Linked
        // controls are written inside the same hold, and one undo restores them all.
        case MultiPoint::kNotifyViewChangeEnd:
            theHold.Begin();
            writeBack(block, b, false, t);
            for (int k = 0; k < 10 && b.linked[k]; ++k)
                if (Binding* other = findBinding(b.linked[k])) writeBack(block, *other, false, t);
            theHold.Accept(u"Transform points");
            redrawViews(t);
            break;
        // An index outside the marks, such as -1 for no current mark, sets the pair to zero.
        case MultiPoint::kNotifyCurrent:
            if (index >= 0 && index < control->marks.count)
                setPair(block, b, control->marks.data[index].x, control->marks.data[index].y, t);
            else
                setPair(block, b, 0, 0, t);
            break;
        default:
            break;
    }
}

void DGManager::redrawViews(TimeValue t) {
    if (options & kRedrawViews) GetCOREInterface()->RedrawViews(t, kRedrawViews);
}

// Writes the whole group that holds the mark, not just the mark: index 5 of a grouped curve writes
// rows 3 to 5.
void DGManager::writePoint(IParamBlock2* block, Binding& b, int index, TimeValue t) {
    CDiagramControl* control = dynamic_cast<CDiagramControl*>(b.window);
    if (!control || b.paramId < 0 || index < 0) return;
    const int first = control->colorTracks() ? index : index / 3 * 3;
    const int n = control->colorTracks() ? 1 : 3;
    const ParamID id = ParamID(b.paramId);
    // The storage form comes from the parameter's own type here, while writeBack goes by the
    // binding's layout.
    const bool point3 = baseType(block->GetParameterType(id)) == TYPE_POINT3;
    for (int i = first; i < first + n; ++i) {
        // Stops at the end of the marks or of the table, whichever is shorter.
        if (i >= control->marks.count || i >= block->Count(id)) break;
        const Vec2f& p = control->marks.data[i];
        if (point3) {
            block->SetValue(id, t, Point3(p.x, p.y, 0.0f), i);
        } else {
            block->SetValue(id, t, p.x, i);
            block->SetValue(ParamID(id + 1), t, p.y, i);
        }
    }
}

void DGManager::writeBack(IParamBlock2* block, Binding& b, bool resize, TimeValue t) {
    CDiagramControl* control = dynamic_cast<CDiagramControl*>(b.window);
    if (!control || b.paramId < 0) return;
    const int n = control->marks.count;
    const ParamID id = ParamID(b.paramId);
    const int tables = b.layout ? 3 : 1;
    if (resize)
        for (int k = 0; k < tables; ++k) {
            // Going through zero discards the old rows instead of keeping the first n of them.
            block->SetCount(ParamID(id + k), 0);
            block->SetCount(ParamID(id + k), n);
        }
    for (int i = 0; i < n && i < block->Count(id); ++i) {
        const Vec2f& p = control->marks.data[i];
        if (!b.layout) {
            block->SetValue(id, t, Point3(p.x, p.y, 0.0f), i);
        } else {
            block->SetValue(id, t, p.x, i);
            block->SetValue(ParamID(id + 1), t, p.y, i);
            // The third table gets the same constant in each row; writePoint never touches it.
            block->SetValue(ParamID(id + 2), t, 3, i);
        }
    }
}

void DGManager::Update(TimeValue t, Interval&, IParamMap2* map) {
    bindControls(map);
    IParamBlock2* block = map ? map->GetParamBlock() : nullptr;
    const bool first = (options & kFirstUpdate) != 0;
    for (int r = 0; r < bindings.Count(); ++r) {
        Binding& b = bindings[r];
        CDiagramControl* control = dynamic_cast<CDiagramControl*>(b.window);
        if (!control) continue;
        const bool bound = b.paramId >= 0 && block;
        EnableWindow(b.hwnd, bound ? TRUE : FALSE);
        if (b.pairId >= 0 && map) {
            // The numeric fields are usable only while the control is bound and has a current mark
            // to edit.
            const BOOL on = bound && control->current >= 0 ? TRUE : FALSE;
            map->Enable(ParamID(b.pairId), on);
            map->Enable(ParamID(b.pairId + 1), on);
        }
        if (!bound) {
            InvalidateRect(b.hwnd, nullptr, FALSE);
            continue;
        }
        // A starting range for both axes, set before any marks arrive; fitInView replaces it below
        // once they are loaded.
        if (first) {
            control->setAxisRange(0, 1, 2, false, false);
            control->setAxisRange(1, 1, 2, false, false);
        }
        const ParamID id = ParamID(b.paramId);
        const int n = block->Count(id) < 0 ? 0 : block->Count(id);
        if (n != control->marks.count) control->setPointCount(n);
        // The mark count is read again after setPointCount, and only rows present on both sides
        // are copied.
        const int have = control->marks.count < n ? control->marks.count : n;
        for (int j = 0; j < have; ++j) {
            if (!b.layout) {
                const Point3 p = block->GetPoint3(id, t, j);
                control->setMark(j, p.x, p.y, false);
            } else {
                control->setMark(j, block->GetFloat(id, t, j), block->GetFloat(ParamID(id + 1), t, j), false);
            }
        }
        control->refresh(false);
        // Fitting has to wait until the marks hold the table's values.
        if (first) {
            control->fitInView();
            if (!control->colorTracks()) control->curve.updateSmoothFlags();
        }
    }
    // Cleared after the loop, so that each bound control gets its first-time setup in the same
    // pass.
    options &= ~kFirstUpdate;
}

}  // namespace CDLUtils
