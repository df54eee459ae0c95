// Parameter maps of the host SDK stand-in: the rollout dialog built from the
// owner's dialog template, its controls kept in step with the block, and
// placeholders of the host's custom controls.
#include "max_internal.h"
#include "platform/max/max_hold.h"
#include "platform/max/max_interface.h"
#include "platform/max/max_parammap.h"
#include "platform/win/win32_resources.h"

#include <cmath>
#include <cstdio>

namespace {

// Shows the parameters of a block in a rollout dialog and writes what the user does there back to
// the block. CreateRParamMap2 fills a map and builds its dialog from a template, and mapDialogProc
// routes that window's messages to the map's handle. An edit runs from handle through setFromUser,
// which clamps and stores it inside a hold and then calls UpdateUI, so block, controls and user
// procedure agree again. The small window procedures stand in for the custom spinner and button,
// and their classes must be registered before a dialog that uses them is created.
const WCHAR* const kPanelClass = u"MaxRollupPanel";
const WCHAR* const kParamChange = u"Parameter Change";

struct SpinnerState {
    float value = 0;
    float low = -1e30f, high = 1e30f;
};

// Keeps a SpinnerState per window in GWLP_USERDATA, from WM_CREATE to WM_NCDESTROY. Setting a
// value from code stores it as given and tells nobody, so a refresh by showParam does not come
// back as an edit. Only CC_SPINNER_USERVALUE limits the value and notifies the parent.
LRESULT spinnerProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    SpinnerState* s = reinterpret_cast<SpinnerState*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    switch (message) {
        case WM_CREATE:
            s = maxstub::create<SpinnerState>();
            // Returning -1 from WM_CREATE makes the window creation fail, so no spinner lives on
            // without its state.
            if (!s) return -1;
            SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
            return 0;
        case WM_NCDESTROY:
            // The slot is cleared before the state goes, so a later message finds null instead of
            // a dangling pointer.
            SetWindowLongPtrW(h, GWLP_USERDATA, 0);
            maxstub::destroy(s);
            break;
        case CC_SPINNER_SETVALUE:
            if (s && lParam) s->value = *reinterpret_cast<const float*>(lParam);
            return 0;
        case CC_SPINNER_GETVALUE:
            if (s && lParam) *reinterpret_cast<float*>(lParam) = s->value;
            return 0;
        case CC_SPINNER_SETLIMITS:
            if (s && lParam) {
                const float* limits = reinterpret_cast<const float*>(lParam);
                s->low = limits[0];
                s->high = limits[1];
            }
            return 0;
        case CC_SPINNER_USERVALUE: {
            if (!s || !lParam) return 0;
            float v = *reinterpret_cast<const float*>(lParam);
            if (!(v >= s->low)) v = s->low;  // a value that is not a number takes the low end
            // With limits 0 and 10, a user value of 12 is stored as 10 and -3 as 0.
            if (v > s->high) v = s->high;
            s->value = v;
            // Sent after the value is stored, because the parent's handler asks for it back with
            // CC_SPINNER_GETVALUE during this call. The control id travels in the low word and the
            // code in the high word, as handle unpacks them.
            if (HWND parent = GetParent(h))
                SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(h), CC_SPINNER_CHANGE),
                             reinterpret_cast<LPARAM>(h));
            return 0;
        }
        default:
            break;
    }
    return DefWindowProcW(h, message, wParam, lParam);
}

// Turns a programmatic click into the BN_CLICKED notification. For a pick-node button handle
// stores nothing itself, so the click only reaches the user procedure; the node arrives through
// PickNode.
LRESULT custButtonProc(HWND h, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == BM_CLICK) {
        if (HWND parent = GetParent(h))
            SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(h), BN_CLICKED), reinterpret_cast<LPARAM>(h));
        return 0;
    }
    return DefWindowProcW(h, message, wParam, lParam);
}

// The placeholder classes and the panel class, registered once.
bool registerClasses() {
    // The lambda runs on the first call only and its result is kept, so a failed registration is
    // not tried again.
    static const bool done = [] {
        struct Cls {
            const WCHAR* name;
            WNDPROC proc;
        };
        const Cls classes[] = {{u"CustEdit", DefWindowProcW},
                               {u"SpinnerControl", spinnerProc},
                               {u"CustButton", custButtonProc},
                               {kPanelClass, DefWindowProcW}};
        for (const Cls& c : classes) {
            WNDCLASSW wc{};
            wc.lpfnWndProc = c.proc;
            wc.lpszClassName = c.name;
            // A class that is already registered counts as success.
            if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
        }
        return true;
    }();
    return done;
}

// The host's rollup panel: a hidden window that holds the rollouts.
HWND panelWindow() {
    // One panel per thread, since a window belongs to the thread that created it. The IsWindow
    // test lets a destroyed panel be replaced on the next call.
    static thread_local HWND panel = nullptr;
    if (panel && IsWindow(panel)) return panel;
    if (!registerClasses()) return nullptr;
    panel = CreateWindowExW(0, kPanelClass, u"", WS_POPUP, 0, 0, 240, 2000, nullptr, nullptr, nullptr, nullptr);
    return panel;
}

// The map pointer comes in as the lParam of WM_INITDIALOG and is kept in DWLP_USER. Messages sent
// before that find no map and get FALSE. On WM_NCDESTROY the slot is cleared first, but the map
// still hears this last message through the local pointer.
INT_PTR mapDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    IParamMap2* map = reinterpret_cast<IParamMap2*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!map) return FALSE;
    if (message == WM_NCDESTROY) SetWindowLongPtrW(dialog, DWLP_USER, 0);
    return map->handle(dialog, message, wParam, lParam);
}

// An integer edit cuts the fraction, so 2.9 shows as 2; otherwise %g gives six significant digits,
// so 0.1234567 shows as 0.123457. The text is plain ASCII, so widening it character by character
// is enough.
void setText(HWND window, const ParamDef& def, float value) {
    WCHAR text[48];
    char narrow[48];
    if (def.edit_type == EDITTYPE_INT)
        std::snprintf(narrow, sizeof narrow, "%d", int(value));
    else
        std::snprintf(narrow, sizeof narrow, "%g", double(value));
    int i = 0;
    for (; narrow[i] && i < 47; ++i) text[i] = WCHAR(narrow[i]);
    text[i] = 0;
    SetWindowTextW(window, text);
}

}  // namespace

IParamMap2::IParamMap2() {}

// The dialog goes with the map; the user procedure still hears its
// WM_DESTROY.
IParamMap2::~IParamMap2() {
    // DestroyWindow sends WM_DESTROY before it returns, and handle then calls the user procedure
    // with this map. The procedure must therefore still exist when the map is deleted.
    if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
}

// Null is accepted: no parameter is shown then, but the user procedure still gets its Update.
// Spinner limits and combo box items stay as WM_INITDIALOG filled them.
void IParamMap2::SetParamBlock(IParamBlock2* b) {
    block = b;
    Invalidate();
}

void IParamMap2::Invalidate() {
    if (hwnd_) UpdateUI(GetCOREInterface()->GetTime());
}

// Needs instance, dialogId, block and proc set beforehand, because WM_INITDIALOG is handled inside
// the creation call. False when the template or a window class cannot be had, or the dialog is not
// created.
bool IParamMap2::build(HWND panelWindow) {
    HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(dialogId), RT_DIALOG);
    if (!found || !registerClasses()) return false;
    const DLGTEMPLATE* tmpl = static_cast<const DLGTEMPLATE*>(LockResource(LoadResource(instance, found)));
    if (!tmpl) return false;
    hwnd_ = CreateDialogIndirectParamW(instance, tmpl, panelWindow, mapDialogProc, reinterpret_cast<LPARAM>(this));
    return hwnd_ != nullptr;
}

void IParamMap2::showParam(const ParamDef& def, TimeValue t) {
    if (!hwnd_ || !block) return;
    const ParamType2 base = baseType(def.type);
    const int iv = base == TYPE_FLOAT ? 0 : block->GetInt(def.id, t);
    switch (def.ctrl_type) {
        case TYPE_SPINNER: {
            const float v = base == TYPE_FLOAT ? block->GetFloat(def.id, t) : float(iv);
            // The address of a local is enough here, since the message is handled before the call
            // returns. ctrl_IDs[0] is the edit box and ctrl_IDs[1] the spinner.
            SendDlgItemMessageW(hwnd_, def.ctrl_IDs[1], CC_SPINNER_SETVALUE, 0, reinterpret_cast<LPARAM>(&v));
            setText(GetDlgItem(hwnd_, def.ctrl_IDs[0]), def, v);
            break;
        }
        case TYPE_SINGLECHECKBOX:
            SendDlgItemMessageW(hwnd_, def.ctrl_IDs[0], BM_SETCHECK, iv ? BST_CHECKED : BST_UNCHECKED, 0);
            break;
        case TYPE_RADIO:
            // The value is the index of the button: with three buttons and a value of 2, the third
            // is checked and the others cleared. A value outside the buttons leaves all of them
            // clear.
            for (int k = 0; k < def.ctrl_count; ++k)
                SendDlgItemMessageW(hwnd_, def.ctrl_IDs[k], BM_SETCHECK, k == iv ? BST_CHECKED : BST_UNCHECKED, 0);
            break;
        case TYPE_INT_COMBOBOX:
            SendDlgItemMessageW(hwnd_, def.ctrl_IDs[0], CB_SETCURSEL, WPARAM(iv), 0);
            break;
        case TYPE_PICKNODEBUTTON: {
            INode* node = block->GetINode(def.id, t);
            SetDlgItemTextW(hwnd_, def.ctrl_IDs[0], node ? node->GetName() : u"None");
            break;
        }
        default:
            break;
    }
}

// The controls are refreshed first, so the user procedure's Update runs on current ones and can
// adjust them. The descriptor is counted by GetDesc and has to be released by the same block.
void IParamMap2::UpdateUI(TimeValue t) {
    ParamBlockDesc2* desc = block ? block->GetDesc() : nullptr;
    if (desc) {
        for (int i = 0; i < desc->Count(); ++i) showParam(*desc->GetParamDef(desc->IndexToId(i)), t);
        block->ReleaseDesc(desc);
    }
    Interval valid = FOREVER;
    if (proc) proc->Update(t, valid, this);
}

void IParamMap2::Enable(ParamID id, BOOL onOff) {
    int at = -1;
    for (int i = 0; i < disabledCount_; ++i)
        if (disabled_[i] == id) at = i;
    // Order in the list does not matter, so the last entry fills the gap: enabling 3 in {3, 5, 9}
    // leaves {9, 5}.
    if (onOff && at >= 0)
        disabled_[at] = disabled_[--disabledCount_];
    else if (!onOff && at < 0 && disabledCount_ < kMaxDisabled)
        disabled_[disabledCount_++] = id;
    ParamBlockDesc2* desc = block ? block->GetDesc() : nullptr;
    const ParamDef* def = desc ? desc->GetParamDef(id) : nullptr;
    if (def && hwnd_)
        for (int k = 0; k < def->ctrl_count; ++k) EnableWindow(GetDlgItem(hwnd_, def->ctrl_IDs[k]), onOff);
    if (desc) block->ReleaseDesc(desc);
}

// Answers from the list that Enable keeps, not from the windows, so it also works without a
// dialog.
bool IParamMap2::IsEnabled(ParamID id) const {
    for (int i = 0; i < disabledCount_; ++i)
        if (disabled_[i] == id) return false;
    return true;
}

// Stores one edit at the current time as a single undoable step; the block puts its restore
// records only while theHold is holding, hence Begin before SetValue. The final refresh shows what
// was really stored: with a range of 1 to 8, an entry of 12 becomes 8 in both block and control.
// Validators are not asked here; PickNode does that beforehand.
void IParamMap2::setFromUser(const ParamDef& def, PB2Value value) {
    if (!block) return;
    const TimeValue t = GetCOREInterface()->GetTime();
    theHold.Begin();
    switch (baseType(def.type)) {
        case TYPE_FLOAT:
            block->SetValue(def.id, t, def.clamp(value.f));
            break;
        case TYPE_INT:
        case TYPE_BOOL:
            block->SetValue(def.id, t, def.clamp(value.i));
            break;
        case TYPE_INODE:
            // A null reference, or one that is not a node, gives null and so clears the parameter.
            block->SetValue(def.id, t, dynamic_cast<INode*>(value.r));
            break;
        default:
            break;
    }
    theHold.Accept(kParamChange);
    UpdateUI(t);
}

// False without a block, for an unknown parameter, for one not shown by a pick button, or when the
// validator refuses. Without a validator any node is taken, and null clears the choice.
bool IParamMap2::PickNode(ParamID id, INode* node) {
    ParamBlockDesc2* desc = block ? block->GetDesc() : nullptr;
    const ParamDef* def = desc ? desc->GetParamDef(id) : nullptr;
    bool accepted = false;
    if (def && def->ctrl_type == TYPE_PICKNODEBUTTON) {
        PB2Value v;
        v.r = node;
        ReferenceMaker* owner = block->GetDependent(0);
        accepted = !def->validator || def->validator->Validate(v, owner, id, 0);
        if (accepted) setFromUser(*def, v);
    }
    // Released only now because def points into the descriptor and setFromUser still uses it.
    if (desc) block->ReleaseDesc(desc);
    return accepted;
}

// Handles each message for the map first and then passes it to the user procedure, which thus sees
// a WM_COMMAND after the new value is in the block. The descriptor is taken on entry, so both ways
// out must release it.
INT_PTR IParamMap2::handle(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    const TimeValue t = GetCOREInterface()->GetTime();
    ParamBlockDesc2* desc = block ? block->GetDesc() : nullptr;
    if (message == WM_INITDIALOG) {
        // Set here because build gets its handle only after this message returns, while UpdateUI
        // below already needs it.
        hwnd_ = dialog;
        // Spinner limits and combo box items from the descriptor.
        for (int i = 0; desc && i < desc->Count(); ++i) {
            const ParamDef& d = *desc->GetParamDef(desc->IndexToId(i));
            if (d.ctrl_type == TYPE_SPINNER && d.hasRange) {
                // The range is a union, so it must be read through the member that fits the edit
                // type; an integer range of 1 to 8 becomes 1.0 and 8.0.
                const float limits[2] = {d.edit_type == EDITTYPE_INT ? float(d.range_low.i) : d.range_low.f,
                                         d.edit_type == EDITTYPE_INT ? float(d.range_high.i) : d.range_high.f};
                SendDlgItemMessageW(dialog, d.ctrl_IDs[1], CC_SPINNER_SETLIMITS, 0,
                                    reinterpret_cast<LPARAM>(limits));
            } else if (d.ctrl_type == TYPE_INT_COMBOBOX) {
                HWND combo = GetDlgItem(dialog, d.ctrl_IDs[0]);
                SendMessageW(combo, CB_RESETCONTENT, 0, 0);
                for (int k = 0; k < d.item_count; ++k) {
                    WCHAR text[64];
                    // A string that cannot be loaded still adds an empty item, which keeps each
                    // later item at the index that is its value.
                    if (!LoadStringW(instance, UINT(d.items[k]), text, 64)) text[0] = 0;
                    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
                }
            }
        }
        if (desc) block->ReleaseDesc(desc);
        if (proc) proc->DlgProc(t, this, dialog, message, wParam, lParam);
        // Comes after the items are added, since a combo box can only select an entry it already
        // has.
        UpdateUI(t);
        return TRUE;
    }
    // From here on showParam, Enable and the destructor leave the window alone; the user procedure
    // still gets the handle as an argument.
    if (message == WM_DESTROY) hwnd_ = nullptr;
    if (message == WM_COMMAND && desc) {
        const int id = LOWORD(wParam);
        const WORD code = HIWORD(wParam);
        const ParamDef* def = desc->FindControl(id);
        if (def) {
            PB2Value v;
            v.i = 0;
            switch (def->ctrl_type) {
                case TYPE_SINGLECHECKBOX:
                    if (code == BN_CLICKED) {
                        // An automatic check box has toggled itself.
                        const bool checked = SendDlgItemMessageW(dialog, id, BM_GETCHECK, 0, 0) == BST_CHECKED;
                        v.i = checked ? 1 : 0;
                        setFromUser(*def, v);
                    }
                    break;
                case TYPE_RADIO:
                    if (code == BN_CLICKED) {
                        // The reverse of showParam: with buttons 10, 11 and 12, a click on 11
                        // stores 1.
                        for (int k = 0; k < def->ctrl_count; ++k)
                            if (def->ctrl_IDs[k] == id) v.i = k;
                        setFromUser(*def, v);
                    }
                    break;
                case TYPE_INT_COMBOBOX:
                    if (code == CBN_SELCHANGE) {
                        const LRESULT sel = SendMessageW(GetDlgItem(dialog, id), CB_GETCURSEL, 0, 0);
                        // A negative result means nothing is selected, and the parameter keeps its
                        // value.
                        if (sel >= 0) {
                            v.i = int(sel);
                            setFromUser(*def, v);
                        }
                    }
                    break;
                case TYPE_SPINNER:
                    // The edit box belongs to the same parameter, so the id is checked to react to
                    // the spinner alone.
                    if (code == CC_SPINNER_CHANGE && id == def->ctrl_IDs[1]) {
                        float f = 0;
                        SendMessageW(GetDlgItem(dialog, id), CC_SPINNER_GETVALUE, 0, reinterpret_cast<LPARAM>(&f));
                        if (baseType(def->type) == TYPE_FLOAT)
                            v.f = f;
                        else
                            v.i = std::isfinite(f) ? int(std::lround(f)) : 0;
                        setFromUser(*def, v);
                    }
                    break;
                default:
                    break;
            }
        }
    }
    if (desc) block->ReleaseDesc(desc);
    if (proc) proc->DlgProc(t, this, dialog, message, wParam, lParam);
    // Zero for every message that gets here, as WM_INITDIALOG returned above, so default dialog
    // handling goes on.
    return message == WM_INITDIALOG;
}

// Every field is set before build, whose messages already use them. The map is returned whether or
// not a dialog came up, since its methods check hwnd_ before touching controls. The caller ends it
// with DestroyRParamMap2.
IParamMap2* CreateRParamMap2(int mapId, IParamBlock2* block, IRendParams* panel, HINSTANCE instance, int dialogId,
                             const WCHAR* title, int flags, ParamMap2UserDlgProc* proc, HWND, int category) {
    IParamMap2* map = new IParamMap2();
    if (!map) return nullptr;
    map->mapId = mapId;
    map->block = block;
    map->panel = panel;
    map->instance = instance;
    map->dialogId = dialogId;
    for (int i = 0; title && title[i] && i < 127; ++i) map->title[i] = title[i];
    map->flags = flags;
    map->proc = proc;
    map->category = category;
    // Without a template the map only records its arguments.
    if (HWND panelWnd = FindResourceW(instance, MAKEINTRESOURCEW(dialogId), RT_DIALOG) ? panelWindow() : nullptr)
        map->build(panelWnd);
    return map;
}

void DestroyRParamMap2(IParamMap2* map) { delete map; }
