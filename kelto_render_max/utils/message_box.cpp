// User message boxes, built in memory at run time, with per-object mute bits.
#include "kelto_render_max/utils/message_box.h"

#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_mem_stream.h"
#include "kelto_render_max/utils/cdl_text.h"
#include "kelto_render_max/utils/ui_threads.h"
#include "platform/max/max_interface.h"
#include "platform/win/win32_shell.h"
#include "platform/win/win32_user.h"

#include <cstring>
#include <new>

namespace CDLUtils {

namespace {

// --- severities ----------------------------------------------------------------

struct Severity {
    int flags;
    const char* logFormat;
    const char16_t* title;
    LPCWSTR icon;
};

// Flags that match neither error nor warning fall back to information, so a caller always gets a
// usable entry. The entries are static, so the returned reference stays valid.
const Severity& severityOf(int flags) {
    static const Severity kError = {kMessageError, "[ERROR] %s\n", u"Emberon Error", IDI_HAND};
    static const Severity kWarning = {kMessageWarning, "[WARNING] %s\n", u"Emberon Warning", IDI_EXCLAMATION};
    static const Severity kInfo = {kMessageInfo, "[INFO] %s\n", u"Emberon Information", IDI_ASTERISK};
    switch (flags & kMessageSeverityMask) {
        case kMessageError:
            return kError;
        case kMessageWarning:
            return kWarning;
        default:
            return kInfo;
    }
}

int severityOfKind(int kind) { return kind == 2 ? kMessageError : kind == 1 ? kMessageWarning : kMessageInfo; }

// --- bounded wide text ------------------------------------------------------------

bool isLeadSurrogate(WCHAR c) { return c >= 0xD800 && c <= 0xDBFF; }

// Copies at most max units and terminates; a cut never leaves half a pair.
void copyWide(WCHAR* dst, const WCHAR* src, int max) {
    // dst needs room for max + 1 units. The cut is noted only when a further unit exists at
    // position max, so a text of exactly max units is kept whole; a null src gives an empty text.
    int n = 0;
    bool cut = false;
    if (src)
        for (; src[n]; ++n) {
            if (n == max) {
                cut = true;
                break;
            }
            dst[n] = src[n];
        }
    // Only a cut can split a pair here, so a lead surrogate at the natural end of src is left as
    // it is.
    if (cut && n > 0 && isLeadSurrogate(dst[n - 1])) --n;
    dst[n] = 0;
}

// UTF-8 into a buffer of max + 1 units, cut at a whole character.
void toWide(const char* text, WCHAR* out, int max) {
    int n = text ? utf8ToUtf16(text, out, max) : 0;
    // Both clamps keep the terminator inside the max + 1 units, whatever count the conversion
    // reports.
    if (n < 0) n = 0;
    if (n > max) n = max;
    out[n] = 0;
}

// --- the box ------------------------------------------------------------------------

const UINT_PTR kCountdownTimer = 1;
const int kLabelMax = 63;

// Shared between runBox and messageBoxProc: the pointer travels as the dialog's init parameter and
// is kept in DWLP_USER. It must outlive the modal loop, after which runBox reads shown and checked
// from it.
struct BoxState {
    int flags;
    int checked;
    // Set by WM_INITDIALOG: a box that never got there was never seen.
    int shown;
    int countdown;  // seconds left; 0 without a countdown
    int defaultId;
    WCHAR defaultLabel[kLabelMax + 1];
    WCHAR linkTarget[CdlDlgCtor::kMaxText + 1];
    bool hasLink;
};

void showCountdown(HWND dialog, BoxState* state) {
    // Large enough for the worst case: 63 label units, 15 characters of number and the terminator
    // make 79, which is kLabelMax + 16.
    WCHAR label[kLabelMax + 16];
    char number[16];
    safeSnprintf(number, sizeof number, " (%d)", state->countdown);
    int n = 0;
    // Starts from the stored label and not from the button's present text, so the suffixes do not
    // pile up: "OK (10)" is followed by "OK (9)".
    for (; state->defaultLabel[n] && n < kLabelMax; ++n) label[n] = state->defaultLabel[n];
    for (int i = 0; number[i]; ++i) label[n++] = WCHAR(number[i]);
    label[n] = 0;
    SetDlgItemTextW(dialog, state->defaultId, label);
}

void stopCountdown(HWND dialog, BoxState* state) {
    if (state->countdown <= 0) return;
    KillTimer(dialog, kCountdownTimer);
    // Zero also marks the countdown as over for messageBoxProc, which then ignores a tick that was
    // already queued when the timer was killed.
    state->countdown = 0;
    SetDlgItemTextW(dialog, state->defaultId, state->defaultLabel);
}

// The OK id counts as a press only in a box that has the OK button. In a box with custom buttons
// it is treated like any other foreign command and ends the box as escaped.
bool isPressButton(const BoxState* state, int id) {
    if (id == kMessageIdOk) return state->defaultId == kMessageIdOk;
    return id >= kMessageCustomButton && id < kMessageCustomButton + kMessageCustomButtonCount;
}

INT_PTR messageBoxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG has stored the pointer. Windows sends messages such as WM_SETFONT
    // before that, which is why the handlers that use state test it first.
    BoxState* state = reinterpret_cast<BoxState*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG: {
            state = reinterpret_cast<BoxState*>(lParam);
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            if (!state) return FALSE;
            state->shown = 1;
            HICON icon = LoadIconW(nullptr, severityOf(state->flags).icon);
            SendDlgItemMessageW(dialog, kMessageIdIcon, STM_SETICON, WPARAM(icon), 0);
            CheckDlgButton(dialog, kMessageIdCheck, BST_UNCHECKED);
            state->checked = 0;
            SetFocus(dialog);
            // Makes Enter press the default button although the focus is on the dialog itself and
            // not on a control.
            SendMessageW(dialog, DM_SETDEFID, WPARAM(state->defaultId), 0);
            if (state->countdown > 0) {
                // Without a timer the box stays open with no count and waits for the user.
                if (SetTimer(dialog, kCountdownTimer, 1000, nullptr))
                    showCountdown(dialog, state);
                else
                    state->countdown = 0;
            }
            return FALSE;  // the focus is set
        }
        case WM_COMMAND: {
            if (!state) return FALSE;
            int id = LOWORD(wParam);
            if (id == kMessageIdCheck) {
                // The box toggles itself; someone is there, so stop counting.
                stopCountdown(dialog, state);
                return TRUE;
            }
            if (id == kMessageIdLink) {
                // A notifying static control also reports double clicks and enable changes under
                // the same id, so only a single click opens the target.
                if (state->hasLink && HIWORD(wParam) == STN_CLICKED)
                    ShellExecuteW(dialog, u"open", state->linkTarget, nullptr, nullptr, SW_SHOWNORMAL);
                return TRUE;
            }
            if (isPressButton(state, id)) {
                // Read while the controls still exist; the state outlives the dialog, so runBox
                // can pick the value up afterwards.
                state->checked = IsDlgButtonChecked(dialog, kMessageIdCheck) == BST_CHECKED ? 1 : 0;
                EndDialog(dialog, id);
                return TRUE;
            }
            // Any other command lands here, such as the IDCANCEL that Windows sends for Esc. The
            // check box is not read on this path, so checked stays 0.
            EndDialog(dialog, kMessageEscaped);
            return TRUE;
        }
        case WM_TIMER:
            if (!state || wParam != kCountdownTimer || state->countdown <= 0) return FALSE;
            // With a countdown of 3 the label starts at 3, shows 2 and 1 after the next two ticks,
            // and the third tick answers with the default button. checked is still 0 then, because
            // clicking the check box would have stopped the countdown.
            if (--state->countdown > 0) {
                showCountdown(dialog, state);
            } else {
                KillTimer(dialog, kCountdownTimer);
                EndDialog(dialog, state->defaultId);
            }
            return TRUE;
        case WM_CLOSE:
            if (!state) return FALSE;
            EndDialog(dialog, kMessageEscaped);
            return TRUE;
        case WM_DESTROY:
            // The timer may still be running when a button or Esc ended the box; killing it a
            // second time does no harm.
            KillTimer(dialog, kCountdownTimer);
            return FALSE;
        default:
            return FALSE;
    }
}

// Buttons along the bottom row, right-aligned, 4 units apart; wider labels get
// wider buttons while the row has room.
struct ButtonRow {
    int count = 0;
    WCHAR labels[kMessageCustomButtonCount][kLabelMax + 1];
    int ids[kMessageCustomButtonCount];
    short widths[kMessageCustomButtonCount];
};

// Fills row.widths from the label lengths. The row must hold at least one button, because the
// narrowing step divides by count; layoutBox adds OK to an empty row before it gets here.
void layoutButtons(ButtonRow& row, int leftLimit) {
    const int right = 384, gap = 4;
    int total = 0;
    for (int i = 0; i < row.count; ++i) {
        int len = 0;
        while (row.labels[i][len]) ++len;
        // In dialog units: a label of 20 characters gets 92, while one of 9 would get 48 and is
        // raised to 50.
        int w = 4 * len + 12;
        if (w < 50) w = 50;
        row.widths[i] = short(w);
        total += w + (i ? gap : 0);
    }
    if (total > right - leftLimit) {
        // All buttons get the same width when the row is too wide. With leftLimit 137 and three
        // buttons the room is 247, less two gaps of 4, which gives 79 each. This may go below the
        // usual minimum of 50.
        int w = (right - leftLimit - gap * (row.count - 1)) / row.count;
        for (int i = 0; i < row.count; ++i) row.widths[i] = short(w);
    }
}

bool hostIsQuiet() {
    Interface* core = GetCOREInterface();
    // Without a core interface the host counts as not quiet, and hostWindow then gives the box no
    // owner.
    return core && core->GetQuietMode();
}

HWND hostWindow() {
    Interface* core = GetCOREInterface();
    return core ? core->GetMAXHWnd() : nullptr;
}

}  // namespace

// --- CdlDlgCtor ----------------------------------------------------------------------------

CdlDlgCtor::CdlDlgCtor() : style(0), exStyle(0), x(0), y(0), cx(0), cy(0) { title[0] = 0; }

void CdlDlgCtor::setHeader(const WCHAR* text, short ax, short ay, short acx, short acy, int aStyle, int aExStyle) {
    copyWide(title, text, kMaxText);
    x = ax;
    y = ay;
    cx = acx;
    cy = acy;
    style = aStyle;
    exStyle = aExStyle;
    // Drops the controls of an earlier layout, so the header has to be set before the first
    // addControl.
    controls.setSize(0);
}

int CdlDlgCtor::addControl(int kind, int id, const WCHAR* text, int aStyle, short ax, short ay, short acx,
                           short acy) {
    // Returns the index of the new control, or -1 for an unknown kind or when the list cannot
    // grow. The atoms are the predefined window classes: 0x0082 is a static control, 0x0080 a
    // button.
    uint16_t atom;
    if (kind == 0)
        atom = 0x0082;
    else if (kind == 1)
        atom = 0x0080;
    else {
        logPrintf("[ERROR] CdlDlgCtor::addControl() with the unknown control kind %d\n", kind);
        return -1;
    }
    int index = controls.count;
    // Growth failure empties the list, so no half-made template is built.
    if (!controls.setSize(index + 1)) return -1;
    CtrlDesc& c = controls.data[index];
    c.style = aStyle;
    c.exStyle = 0;
    c.x = ax;
    c.y = ay;
    c.cx = acx;
    c.cy = acy;
    c.classAtom = atom;
    copyWide(c.text, text, kMaxText);
    c.id = id;
    return index;
}

namespace {

// Collects the template in a memory stream. The first failure clears ok_, later writes then do
// nothing and finish returns null, so buildTemplate can write field after field without checking
// each one.
class TemplateWriter {
public:
    TemplateWriter() : ok_(stream_.Open().isSuccess()) {}

    void bytes(const void* p, int n) {
        if (!ok_ || n == 0) return;
        int written = 0;
        // A short write counts as a failure too, since a template with a gap would be misread from
        // there on.
        if (stream_.Write(p, n, &written).isError() || written != n) ok_ = false;
    }
    void u8(uint8_t v) { bytes(&v, 1); }
    void u16(uint16_t v) { bytes(&v, 2); }
    void u32(uint32_t v) { bytes(&v, 4); }
    void text(const WCHAR* s) {
        int n = 0;
        while (s[n]) ++n;
        // The terminator is written as well; the dialog manager finds the next field by it.
        bytes(s, (n + 1) * int(sizeof(WCHAR)));
    }
    void align(int to) {
        static const char zeros[4] = {0, 0, 0, 0};
        // At position 22 with to = 4 this writes 2 zeros; at 24 the outer remainder turns 4 into 0
        // and nothing is written. The zeros array limits to to 4.
        bytes(zeros, (to - stream_.Tell() % to) % to);
    }

    // Copies the stream into a block of its own that outlives the writer. The caller owns it and
    // frees it with ::operator delete.
    void* finish() {
        if (!ok_) return nullptr;
        int size = stream_.GetSize();
        void* block = ::operator new(size_t(size), std::nothrow);
        if (!block) return nullptr;
        int read = 0;
        // Writing left the position at the end, so it goes back to the start before the whole
        // content is read.
        if (stream_.Seek(0).isError() || stream_.Read(block, size, &read).isError() || read != size) {
            ::operator delete(block);
            return nullptr;
        }
        return block;
    }

private:
    CdlMemStream stream_;
    bool ok_;
};

}  // namespace

void* CdlDlgCtor::buildTemplate() const {
    // The control count is stored in a 16-bit field, so a larger list cannot be described.
    if (controls.count < 0 || controls.count > 0xFFFF) return nullptr;
    TemplateWriter w;
    // From here on the fields follow the extended dialog template of Windows (DLGTEMPLATEEX).
    // Their order and sizes are fixed by that layout, so none may be moved, dropped or widened.
    w.u16(1);       // version
    w.u16(0xFFFF);  // extended layout
    w.u32(0);       // help id
    w.u32(uint32_t(exStyle));
    // DS_SETFONT is forced because the font fields are written after the title; without the flag
    // they would be read as the first control.
    w.u32(uint32_t(style) | DS_SETFONT);
    w.u16(uint16_t(controls.count));
    w.u16(uint16_t(x));
    w.u16(uint16_t(y));
    w.u16(uint16_t(cx));
    w.u16(uint16_t(cy));
    w.u16(0);  // no menu
    w.u16(0);  // the dialog class
    w.text(title);
    w.u16(8);    // point size
    w.u16(400);  // weight
    w.u8(0);     // not italic
    w.u8(1);     // character set
    w.text(u"MS Shell Dlg");
    for (int i = 0; i < controls.count; ++i) {
        const CtrlDesc& c = controls.data[i];
        // Each control record must start on a 4-byte boundary, and the texts before it have
        // varying lengths.
        w.align(4);
        w.u32(0);  // help id
        w.u32(uint32_t(c.exStyle));
        w.u32(uint32_t(c.style));
        w.u16(uint16_t(c.x));
        w.u16(uint16_t(c.y));
        w.u16(uint16_t(c.cx));
        w.u16(uint16_t(c.cy));
        w.u32(uint32_t(c.id));
        // This marker says that the class is given as an atom and not as a string.
        w.u16(0xFFFF);
        w.u16(c.classAtom);
        w.text(c.text);
        w.u16(0);  // no creation data
    }
    return w.finish();
}

// --- messages ---------------------------------------------------------------------------

namespace {

struct BoxParts {
    CdlDlgCtor dlg;
    BoxState state;
    ButtonRow row;
    // Scratch for the message text and then for the link caption; addControl copies the text, so
    // the buffer can be used again.
    WCHAR wide[CdlDlgCtor::kMaxText + 1];
};

// Lays the box out into p.dlg and p.state; false when memory ran out.
bool layoutBox(BoxParts& p, const Severity& severity, const char* text, const char* linkCaption,
               const char* linkTarget, bool checkBox, int countdownSeconds, const char* const* buttonLabels) {
    BoxState& state = p.state;
    ButtonRow& row = p.row;
    // Also clears shown, checked and hasLink, which the rest of the layout and the dialog
    // procedure rely on.
    std::memset(static_cast<void*>(&state), 0, sizeof state);
    state.flags = severity.flags;
    state.countdown = countdownSeconds > 0 ? countdownSeconds : 0;

    row.count = 0;
    if (buttonLabels)
        for (int i = 0; i < kMessageCustomButtonCount; ++i) {
            if (!buttonLabels[i] || !buttonLabels[i][0]) continue;
            toWide(buttonLabels[i], row.labels[row.count], kLabelMax);
            // The id keeps the caller's index although empty labels are skipped: "Yes", "", "No"
            // give two buttons with the ids kMessageCustomButton and kMessageCustomButton + 2.
            row.ids[row.count] = kMessageCustomButton + i;
            ++row.count;
        }
    if (row.count == 0) {
        copyWide(row.labels[0], u"OK", kLabelMax);
        row.ids[0] = kMessageIdOk;
        row.count = 1;
    }
    // The first button made is the one that Enter presses and that an expired countdown answers
    // with.
    state.defaultId = row.ids[0];
    copyWide(state.defaultLabel, row.labels[0], kLabelMax);

    CdlDlgCtor& dlg = p.dlg;
    dlg.setHeader(severity.title, 0, 0, 391, 102, int(0x80C00808u), 0);
    bool ok = true;
    if (row.ids[0] == kMessageIdOk) {
        ok = dlg.addControl(1, kMessageIdOk, u"OK", 0x10010001, 334, 82, 50, 14) >= 0;
    } else {
        // The check box starts at 7 and is 126 wide, so with a gap of 4 the buttons may begin at
        // 137.
        layoutButtons(row, checkBox ? 7 + 126 + 4 : 7);
        int right = 384;
        for (int i = 0; i < row.count && ok; ++i) {
            short w = row.widths[i];
            // The first (default) button stands rightmost.
            int style = i == 0 ? 0x10010001 : 0x10010000;
            // Placed from the right edge leftwards: with widths 50 and 62 the first button stands
            // at 334 and the second at 384 - 54 - 62 = 268.
            ok = dlg.addControl(1, row.ids[i], row.labels[i], style, short(right - w), 82, w, 14) >= 0;
            right -= w + 4;
        }
    }
    if (ok && checkBox)
        ok = dlg.addControl(1, kMessageIdCheck, u"Do not show this message again", 0x10010003, 7, 85, 126, 10) >= 0;
    // Created without a picture; WM_INITDIALOG sends it the icon of the severity.
    if (ok) ok = dlg.addControl(0, kMessageIdIcon, u"", 0x10000003, 7, 7, 20, 20) >= 0;
    if (ok) {
        toWide(text, p.wide, CdlDlgCtor::kMaxText);
        ok = dlg.addControl(0, kMessageIdText, p.wide, 0x10000000, 48, 7, 336, 47) >= 0;
    }
    if (ok && linkTarget && linkTarget[0]) {
        toWide(linkTarget, state.linkTarget, CdlDlgCtor::kMaxText);
        state.hasLink = true;
        // Without a caption the target itself is shown as the link text.
        toWide(linkCaption && linkCaption[0] ? linkCaption : linkTarget, p.wide, CdlDlgCtor::kMaxText);
        // Visible, notify (clicks arrive as STN_CLICKED), left-aligned.
        ok = dlg.addControl(0, kMessageIdLink, p.wide, 0x10000100, 48, 58, 336, 10) >= 0;
    }
    return ok;
}

// Builds and runs the box; kMessageNotShown when it could not be made.
int runBox(BoxParts& p, const Severity& severity, const char* text, const char* linkCaption,
           const char* linkTarget, int* dontShowAgain, int countdownSeconds, const char* const* buttonLabels) {
    BoxState& state = p.state;
    // The check box exists only when the caller passed somewhere to store its answer.
    bool ok = layoutBox(p, severity, text, linkCaption, linkTarget, dontShowAgain != nullptr, countdownSeconds,
                        buttonLabels);
    void* tmpl = ok ? p.dlg.buildTemplate() : nullptr;
    if (!tmpl) {
        logPrintf("[ERROR] The message box could not be shown: out of memory\n");
        return kMessageNotShown;
    }
    // Modal: it returns after EndDialog, so the template and the state only have to live through
    // this call.
    INT_PTR answer = DialogBoxIndirectParamW(static_cast<HINSTANCE>(getHostModule()),
                                             static_cast<LPCDLGTEMPLATEW>(tmpl), hostWindow(), messageBoxProc,
                                             reinterpret_cast<LPARAM>(&state));
    // Fetched before the template is freed, since freeing may change the thread's last error.
    const DWORD error = GetLastError();
    ::operator delete(tmpl);
    if (answer == -1 || !state.shown) {
        // Nobody saw it: nothing was chosen, nothing is muted.
        logPrintf("[ERROR] The message box could not be shown (error %u)\n", unsigned(error));
        return kMessageNotShown;
    }
    // Written only for a box that was shown; on the failure paths the caller's value stays
    // untouched. A box left by Esc or closed counts as not ticked.
    if (dontShowAgain) *dontShowAgain = answer == kMessageEscaped ? 0 : state.checked;
    return int(answer);
}

}  // namespace

void* buildMessageTemplate(const char* text, int flags, const char* linkCaption, const char* linkTarget,
                           bool checkBox, const char* const* buttonLabels) {
    BoxParts* parts = new (std::nothrow) BoxParts;
    if (!parts) return nullptr;
    // Same layout as a shown box but without a countdown. The template holds copies of all texts,
    // so the parts can be deleted and the caller frees only the returned block, with ::operator
    // delete.
    void* tmpl = layoutBox(*parts, severityOf(flags), text ? text : "", linkCaption, linkTarget, checkBox, -1,
                           buttonLabels)
                     ? parts->dlg.buildTemplate()
                     : nullptr;
    delete parts;
    return tmpl;
}

int showMessageBox(const char* text, int flags, const char* linkCaption, const char* linkTarget,
                   int* dontShowAgain, int countdownSeconds, const char* const* buttonLabels) {
    if (!text) text = "";
    const Severity& severity = severityOf(flags);
    // Logged before the checks for thread and quiet mode, so the text reaches the log even when no
    // box appears.
    logPrintf(severity.logFormat, text);
    if (!isUIThread()) return kMessageNotShown;
    if (hostIsQuiet()) return kMessageNotShown;
    // About 4 KiB: kept off the stack of the host's thread.
    BoxParts* parts = new (std::nothrow) BoxParts;
    if (!parts) {
        logPrintf("[ERROR] The message box could not be shown: out of memory\n");
        return kMessageNotShown;
    }
    int result = runBox(*parts, severity, text, linkCaption, linkTarget, dontShowAgain, countdownSeconds,
                        buttonLabels);
    delete parts;
    return result;
}

bool isMessageMuted(IParamBlock2* block, ParamID param, int bit) {
    // Without a block the message counts as muted. A negative bit or a table too short to hold the
    // bit counts as not muted.
    if (!block) return true;
    if (bit < 0) return false;
    int w = bit / 32;
    int n = block->Count(param);
    if (n < w + 1) return false;
    uint32_t entry = uint32_t(block->GetInt(param, 0, w));
    // Each entry holds 32 bits: bit 37 is bit 5 of entry 1.
    return ((entry >> (bit % 32)) & 1u) != 0;
}

namespace {

bool isIntTable(IParamBlock2* block, ParamID param) {
    int type = block->GetParameterType(param);
    return type == TYPE_INT_TAB || type == TYPE_BOOL_TAB;
}

// Grows the table with zero entries until it holds entry w.
bool holdEntry(IParamBlock2* block, ParamID param, int w) {
    int n = block->Count(param);
    if (n < 0) return false;
    if (n >= w + 1) return true;
    if (!block->SetCount(param, w + 1)) return false;
    // The new entries are set to zero explicitly, so that no message starts out muted. A failed
    // write reports false, though the table may already have grown.
    for (int i = n; i <= w; ++i)
        if (!block->SetValue(param, 0, 0, i)) return false;
    return true;
}

}  // namespace

int showMessageUnlessMuted(const char* text, IParamBlock2* block, ParamID param, int bit, int kind,
                           const char* linkCaption, const char* linkTarget) {
    if (!text) text = "";
    const int severity = severityOfKind(kind);
    if (!isUIThread() || !block) {
        // No box here (render threads, the usual case), but the user still
        // finds the message in the log.
        logPrintf(severityOf(severity).logFormat, text);
        return kMessageNotShown;
    }
    // The order matters: the type is checked before holdEntry changes the table, so a parameter of
    // another type is not resized.
    if (bit < 0 || bit > kMaxMessageBit || !isIntTable(block, param) || !holdEntry(block, param, bit / 32)) {
        logPrintf("[ERROR] Message bit %d can not be kept in parameter %d\n", bit, int(param));
        // The answer could not be stored, so the box is shown without the check box.
        return showMessageBox(text, severity, linkCaption, linkTarget, nullptr, -1, nullptr);
    }
    const int w = bit / 32;
    const uint32_t mask = 1u << (bit % 32);
    if (uint32_t(block->GetInt(param, 0, w)) & mask) {
        logPrintf("Message (Muted): %s\n", text);
        return kMessageNotShown;
    }
    int dontShow = 0;
    int result = showMessageBox(text, severity, linkCaption, linkTarget, &dontShow, -1, nullptr);
    if (result != kMessageNotShown && dontShow) {
        // Read again: the box's loop may have run code that changed the table.
        if (holdEntry(block, param, w)) {
            uint32_t entry = uint32_t(block->GetInt(param, 0, w));
            // Only this message's bit is added to the value just read, so the other 31 messages
            // sharing the entry keep their state. If the table can no longer hold the entry, the
            // choice is dropped and the result is still returned.
            block->SetValue(param, 0, int(entry | mask), w);
        }
    }
    return result;
}

}  // namespace CDLUtils
