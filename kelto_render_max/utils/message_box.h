// User messages: every message is logged first; a modal box is shown only on
// a thread that may show dialogs (UIThreadIds) and never in the host's quiet
// mode. Messages about a scene object can be muted per object through the
// bits of its int-table parameter "dontshow".
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "platform/max/max_paramblock.h"
#include "platform/win/win32_base.h"

#include <cstdint>

namespace CDLUtils {

// Flags: the low three bits select the buttons (only 0, OK, is used; other
// values show OK as well), bits 4 to 6 the severity. A severity other than
// error or warning is shown and logged as information.
enum MessageFlags {
    kMessageOk = 0x00,
    kMessageError = 0x10,
    kMessageWarning = 0x30,
    kMessageInfo = 0x40,
    kMessageButtonMask = 0x07,
    kMessageSeverityMask = 0x70,
};

// Results of a box.
enum MessageResult {
    kMessageEscaped = 0,  // closed with Escape (or the close box)
    kMessagePressedOk = 1,
    kMessageNotShown = 2,  // no box: not a dialog thread, quiet mode, or it could not open
};

// Custom button i (0 to 4) answers kMessageCustomButton + i.
const int kMessageCustomButton = 100;
const int kMessageCustomButtonCount = 5;

// Control ids of the box.
enum MessageControlId {
    kMessageIdOk = 1,
    kMessageIdText = 4282,
    kMessageIdIcon = 4283,
    kMessageIdCheck = 4284,
    kMessageIdLink = 4285,
};

// Logs text with the prefix of its severity ("[ERROR] ", "[WARNING] ",
// "[INFO] "), then shows the box when allowed.
//  - linkCaption / linkTarget: with a target, a clickable line under the text
//    (the caption, or the target itself without one) opens the target with
//    the shell; the box stays open. Without a target no line is shown.
//  - dontShowAgain: when given, the box carries the check box "Do not show
//    this message again"; its state (0 or 1) is stored when a button was
//    pressed, 0 after Escape or a countdown; unchanged when no box was shown.
//  - countdownSeconds > 0: the default button counts the seconds down in its
//    label and the box then closes as if it had been pressed, without reading
//    the check box; a click on the check box stops the count. -1 (or 0): none.
//  - buttonLabels: null, or five UTF-8 labels of which each non-null, non-empty
//    one makes a button in place of OK; the first made is the default.
// Returns the pressed button (kMessagePressedOk, or kMessageCustomButton + i),
// kMessageEscaped for Escape or the close box, kMessageNotShown when no box
// was shown.
int showMessageBox(const char* text, int flags, const char* linkCaption, const char* linkTarget,
                   int* dontShowAgain, int countdownSeconds, const char* const* buttonLabels);
inline int showMessageBox(const char* text, int flags, int* dontShowAgain = nullptr) {
    return showMessageBox(text, flags, nullptr, nullptr, dontShowAgain, -1, nullptr);
}

// The template that showMessageBox runs for these arguments (a block from
// global new, or null when memory runs out). Controls in order: the buttons
// (OK, id 1, or the custom ones), the check box (id 4284) when asked for, the
// icon (4283), the text (4282, cut at 511 units) and the link line (4285).
void* buildMessageTemplate(const char* text, int flags, const char* linkCaption, const char* linkTarget,
                           bool checkBox, const char* const* buttonLabels);

// The mute bit: entry bit / 32, bit position bit % 32, of the int table param
// at time 0. True without a block; false while the table has no entry for the
// bit, and for a negative bit or a parameter that is no int table.
bool isMessageMuted(IParamBlock2* block, ParamID param, int bit);

// kind 2 error, 1 warning, else information. Off a dialog thread or without
// a block the text is only logged with its severity prefix (result 2). A set
// bit logs "Message (Muted): <text>" and answers 2. Otherwise the box with the
// check box is shown; ticking it and pressing the button sets the bit (the
// table grows with zero entries to hold it). A bit that the table cannot hold
// (negative, above kMaxMessageBit, or no int table) shows the box without the
// check box.
int showMessageUnlessMuted(const char* text, IParamBlock2* block, ParamID param, int bit, int kind,
                           const char* linkCaption = nullptr, const char* linkTarget = nullptr);
const int kMaxMessageBit = 32 * 1024 - 1;

// Dialog templates built in memory (the extended Windows layout).
class CdlDlgCtor {
public:
    static const int kMaxText = 511;  // wide characters of a title or control text

    struct CtrlDesc {
        int style;
        int exStyle;  // 0
        short x, y, cx, cy;
        uint16_t classAtom;  // 0x0082 static (kind 0), 0x0080 button (kind 1)
        WCHAR text[kMaxText + 1];
        int id;
    };

    CdlDlgCtor();

    // Sets the header (the title cut at kMaxText units) and empties the
    // control list.
    void setHeader(const WCHAR* title, short x, short y, short cx, short cy, int style, int exStyle);
    // Appends a control (text cut at kMaxText units, null for none) and
    // returns its index; -1 for an unknown kind or when the list cannot grow.
    int addControl(int kind, int id, const WCHAR* text, int style, short x, short y, short cx, short cy);
    // A block from global new holding the template (free it with global
    // operator delete), or null when memory runs out. The style gets
    // DS_SETFONT; the font is 8 point "MS Shell Dlg".
    void* buildTemplate() const;

    int style;
    int exStyle;
    short x, y, cx, cy;
    WCHAR title[kMaxText + 1];
    CdlArray<CtrlDesc> controls;
};

}  // namespace CDLUtils
