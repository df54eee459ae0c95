// Standard controls and dialogs: buttons, check boxes, statics, the progress
// bar, and modal dialogs from hand-built templates answered by scripts.
#include "platform/win/win32.h"
#include "platform/win/win32_user_testing.h"
#include "tests/support/picture_png.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the built-in control classes and template-built modal dialogs with simulated input, then
// judges them by the messages they send and the pixels they draw. Controls are children of a host
// window whose procedure, hostProc, logs notifications in g_commands and can recolour statics
// through g_staticBrush; SetUp resets both. Simulated input is queued, so a test has to pump
// messages before it reads the log. The dialog tests build a template in memory and install a
// script hook before the modal call, because that call returns only once the dialog has ended.
// boxProc carries the outcome back through a BoxState owned by the test.
std::vector<std::pair<int, int>> g_commands;  // (id, code)
// While this is null, hostProc leaves static colours to default processing. The test that sets it
// owns the brush and must delete it before TearDown compares GDI counts.
HBRUSH g_staticBrush = nullptr;

LRESULT hostProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_COMMAND) g_commands.push_back({LOWORD(w), HIWORD(w)});
    // For this message wParam is the control's device context. The text colours are set on that
    // context, while the returned brush fills the background, so both parts are needed for a full
    // recolouring.
    if (m == WM_CTLCOLORSTATIC && g_staticBrush) {
        SetTextColor(reinterpret_cast<HDC>(w), RGB(0, 0, 255));
        SetBkColor(reinterpret_cast<HDC>(w), RGB(255, 255, 0));
        return reinterpret_cast<LRESULT>(g_staticBrush);
    }
    return DefWindowProcW(h, m, w, l);
}

class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        // The static local makes registration run once per process. The class outlives each test,
        // and registering the same name again would fail.
        static bool registered = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = hostProc;
            // A system colour index is passed as a brush with 1 added, so that index 0 cannot be
            // mistaken for a null brush.
            wc.hbrBackground = reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW + 1));
            wc.lpszClassName = u"ControlHost";
            return RegisterClassW(&wc) != 0;
        }();
        ASSERT_TRUE(registered);
        g_commands.clear();
        g_staticBrush = nullptr;
        // Counted before the host exists, so anything the host or its controls allocate must be
        // gone again by TearDown.
        gdiAtStart_ = winstub::liveGdiObjectCount();
        host_ = CreateWindowExW(0, u"ControlHost", u"host", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr, nullptr,
                                nullptr, nullptr);
        ASSERT_NE(host_, nullptr);
    }
    // The order matters: windows go first, then messages left in the queue are drained, and only
    // then do the leak counts mean anything.
    void TearDown() override {
        winstub::destroyThreadWindows();
        winstub::pumpMessages();
        EXPECT_EQ(winstub::liveGdiObjectCount(), gdiAtStart_) << "GDI objects leaked";
        EXPECT_EQ(winstub::liveWindowCount(), 0u);
    }
    // For a child window the menu argument carries the control id, which is what later arrives in
    // the low word of WM_COMMAND.
    HWND control(LPCWSTR cls, LPCWSTR text, DWORD style, int id, int x, int y, int w, int h) {
        return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, host_,
                               reinterpret_cast<HMENU>(uintptr_t(id)), nullptr, nullptr);
    }
    // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value.
    // After a failed capture the test goes on with whatever the picture holds.
    winstub::Picture capture(HWND h) {
        winstub::Picture p;
        EXPECT_TRUE(winstub::captureWindow(h, &p));
        return p;
    }
    HWND host_ = nullptr;
    size_t gdiAtStart_ = 0;
};

TEST_F(Controls, PushButtonClickNotifiesTheParent) {
    HWND ok = control(u"BUTTON", u"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 1, 10, 10, 80, 24);
    ASSERT_TRUE(winstub::clickWindow(ok));
    EXPECT_TRUE(g_commands.empty()) << "input waits in the queue";
    winstub::pumpMessages();
    ASSERT_EQ(g_commands.size(), 1u);
    EXPECT_EQ(g_commands[0], std::make_pair(1, int(BN_CLICKED)));
    EXPECT_EQ(GetFocus(), ok) << "a click focuses the button";
    EXPECT_EQ(GetCapture(), nullptr) << "released on button up";

    // Pressed, then released outside: no click.
    winstub::mouseInput(ok, WM_LBUTTONDOWN, 5, 5, MK_LBUTTON);
    // The button is 80 pixels wide, so x = 200 in its own coordinates lies outside it. The log
    // must stay at the one entry from the first click.
    winstub::mouseInput(ok, WM_LBUTTONUP, 200, 5, 0);
    winstub::pumpMessages();
    EXPECT_EQ(g_commands.size(), 1u);

    // Space on the focused button clicks it; a disabled button takes no click.
    winstub::pressKey(VK_SPACE);
    winstub::pumpMessages();
    EXPECT_EQ(g_commands.size(), 2u);
    EnableWindow(ok, FALSE);
    // The helper itself reports that a disabled window refuses the click, and the unchanged log
    // then confirms that nothing was queued for the parent.
    EXPECT_FALSE(winstub::clickWindow(ok));
    winstub::pumpMessages();
    EXPECT_EQ(g_commands.size(), 2u);
}

TEST_F(Controls, AutoCheckBoxTogglesOnClick) {
    HWND box = control(u"BUTTON", u"Do not show this message again", BS_AUTOCHECKBOX | WS_TABSTOP, 4284, 10, 40,
                       200, 16);
    HWND plain = control(u"BUTTON", u"manual", BS_CHECKBOX, 5, 10, 60, 200, 16);
    EXPECT_EQ(SendMessageW(box, BM_GETCHECK, 0, 0), BST_UNCHECKED);
    winstub::clickControl(host_, 4284);
    winstub::pumpMessages();
    EXPECT_EQ(SendMessageW(box, BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(IsDlgButtonChecked(host_, 4284), UINT(BST_CHECKED));
    winstub::clickControl(host_, 4284);
    winstub::pumpMessages();
    EXPECT_EQ(SendMessageW(box, BM_GETCHECK, 0, 0), BST_UNCHECKED);
    ASSERT_EQ(g_commands.size(), 2u);
    EXPECT_EQ(g_commands[1], std::make_pair(4284, int(BN_CLICKED)));

    // BS_CHECKBOX leaves its state to its owner: the click reaches the parent as a third command,
    // but the mark changes only when CheckDlgButton sets it.
    winstub::clickControl(host_, 5);
    winstub::pumpMessages();
    EXPECT_EQ(SendMessageW(plain, BM_GETCHECK, 0, 0), BST_UNCHECKED) << "a plain check box only notifies";
    EXPECT_EQ(g_commands.size(), 3u);
    CheckDlgButton(host_, 5, BST_CHECKED);
    EXPECT_EQ(SendMessageW(plain, BM_GETCHECK, 0, 0), BST_CHECKED);

    // The tick is drawn: dark pixels inside the box only when checked.
    SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
    winstub::Picture p = capture(box);
    // Counting is limited to the small area of the box so that dark pixels of the label cannot be
    // taken for the tick. The unchecked capture below gives the baseline of zero.
    size_t inkChecked = p.count(GetSysColor(COLOR_WINDOWTEXT), 1, 2, 12, 14);
    SendMessageW(box, BM_SETCHECK, BST_UNCHECKED, 0);
    p = capture(box);
    EXPECT_GT(inkChecked, 4u);
    EXPECT_EQ(p.count(GetSysColor(COLOR_WINDOWTEXT), 1, 2, 12, 14), 0u);
}

TEST_F(Controls, ProgressBarRangePositionAndFill) {
    // The width of 102 leaves 100 pixels inside a one-pixel frame on each side, so one percent of
    // the range equals one pixel of fill.
    HWND bar = control(PROGRESS_CLASSW, u"Progress", 0, 3, 10, 10, 102, 15);
    // The message answers with the range it replaces, here the default of 0 to 100.
    EXPECT_EQ(SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 65535)), MAKELRESULT(0, 100));
    PBRANGE range{};
    EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range)), 65535);
    EXPECT_EQ(range.iHigh, 65535) << "the 16-bit range is unsigned";
    // The answer is the previous position, not the new one. The new value of 70000 is above the
    // upper limit and is cut to 65535.
    EXPECT_EQ(SendMessageW(bar, PBM_SETPOS, 70000, 0), 0);
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 65535) << "clamped";
    SendMessageW(bar, PBM_SETRANGE32, 0, 100);
    // Shrinking the range pulls the position along: 65535 is no longer valid and becomes the new
    // limit, 100.
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 100);
    SendMessageW(bar, PBM_SETPOS, 40, 0);
    EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 40);

    winstub::Picture p = capture(bar);
    ASSERT_EQ(p.width, 102);
    const COLORREF fillColour = GetSysColor(COLOR_HIGHLIGHT), back = GetSysColor(COLOR_3DFACE);
    // Rows 0 and 14 belong to the frame, so only rows 1 to 13 are checked. Position 40 fills x = 1
    // to 40, which makes x = 41 the first background pixel.
    for (int y = 1; y < 14; ++y) {
        EXPECT_EQ(p.count(fillColour, 0, y, 102, y + 1), 40u) << "40% of the 100 inner pixels, row " << y;
        EXPECT_EQ(p.at(1, y), fillColour);
        EXPECT_EQ(p.at(41, y), back);
    }
    EXPECT_EQ(p.at(0, 7), GetSysColor(COLOR_3DSHADOW)) << "frame";
    SendMessageW(bar, PBM_SETPOS, 0, 0);
    EXPECT_EQ(capture(bar).count(fillColour), 0u);
}

TEST_F(Controls, StaticTextUsesTheParentsColours) {
    HWND text = control(u"STATIC", u"Hi", SS_LEFT, 4282, 10, 10, 100, 20);
    winstub::Picture p = capture(text);
    EXPECT_GT(p.count(GetSysColor(COLOR_WINDOWTEXT)), 10u) << "default text colour";
    // The last pixel of the 100 x 20 control lies far from the two glyphs, so it shows pure
    // background.
    EXPECT_EQ(p.at(99, 19), GetSysColor(COLOR_3DFACE)) << "default background";

    g_staticBrush = CreateSolidBrush(RGB(255, 255, 0));
    // Setting the global tells the control nothing. Invalidating it makes it paint again and ask
    // the parent for colours.
    InvalidateRect(text, nullptr, TRUE);
    p = capture(text);
    EXPECT_EQ(p.at(99, 19), RGB(255, 255, 0));
    size_t ink = p.count(RGB(0, 0, 255));
    EXPECT_GT(ink, 10u);
    // Two full cells would be 2 x 6 x 8 = 96 pixels. Staying below that shows glyph shapes were
    // drawn rather than solid blocks.
    EXPECT_LT(ink, 2u * 6u * 8u) << "two glyphs of a 6 x 8 cell";
    EXPECT_EQ(p.count(RGB(0, 0, 255), 12, 0, 100, 20), 0u) << "nothing past the two cells";
    SetWindowTextW(text, u"Hi Hi");
    p = capture(text);
    // The second word starts after three cells, at x = 3 x 6 = 18, and ends at 5 x 6 = 30. No
    // InvalidateRect is needed here, since changing the text has to trigger the repaint itself.
    EXPECT_GT(p.count(RGB(0, 0, 255), 18, 0, 30, 20), 10u) << "new text repainted";
    // The control goes before the brush it paints with. Clearing the global afterwards keeps
    // hostProc from handing out a deleted handle.
    DestroyWindow(text);
    DeleteObject(g_staticBrush);
    g_staticBrush = nullptr;
}

TEST_F(Controls, StaticIconShowsTheSystemIcon) {
    HWND icon = control(u"STATIC", u"", SS_ICON, 4283, 10, 10, 32, 32);
    HICON hand = LoadIconW(nullptr, IDI_HAND);
    ASSERT_NE(hand, nullptr);
    // Both names stand for the same system icon, and system icons are shared, so the two loads
    // must give the same handle.
    EXPECT_EQ(LoadIconW(nullptr, IDI_ERROR), hand);
    // The answer is the icon that was shown before, which is none for a static created with empty
    // text.
    EXPECT_EQ(SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(hand), 0), 0);
    EXPECT_EQ(SendMessageW(icon, STM_GETICON, 0, 0), reinterpret_cast<LRESULT>(hand));
    winstub::Picture p = capture(icon);
    EXPECT_GT(p.count(RGB(220, 30, 30)), 300u) << "a red disc";
    EXPECT_EQ(p.at(0, 0), GetSysColor(COLOR_3DFACE)) << "corners stay background";

    SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_EXCLAMATION)), 0);
    p = capture(icon);
    // No red may remain, which shows that the old icon is erased before the new one is drawn.
    EXPECT_EQ(p.count(RGB(220, 30, 30)), 0u);
    EXPECT_GT(p.count(RGB(250, 200, 0)), 200u) << "a yellow triangle";
    EXPECT_NE(LoadIconW(nullptr, IDI_ASTERISK), nullptr);
    // System icons are found only with a null instance. Any other instance asks for an icon of
    // that module, so the load fails.
    EXPECT_EQ(LoadIconW(reinterpret_cast<HINSTANCE>(uintptr_t(0x400000)), IDI_HAND), nullptr);
}

TEST_F(Controls, ComposedPictureShowsChildrenOverTheParent) {
    control(u"STATIC", u"", SS_BLACKRECT, 1, 100, 50, 20, 10);
    // Created without WS_VISIBLE and placed over the point (5, 5) that is sampled below. Were it
    // drawn, it would also add 100 dark pixels to the count.
    HWND hidden = CreateWindowExW(0, u"STATIC", u"", WS_CHILD | SS_BLACKRECT, 0, 0, 10, 10, host_, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(hidden, nullptr);
    winstub::Picture p = capture(host_);
    ASSERT_EQ(p.width, 300);
    ASSERT_EQ(p.height, 200);
    EXPECT_EQ(p.at(5, 5), GetSysColor(COLOR_WINDOW)) << "class background; the hidden child is not drawn";
    // The visible child covers 20 x 10 = 200 pixels, from x = 100 to 119, so x = 120 already shows
    // the host again.
    EXPECT_EQ(p.count(GetSysColor(COLOR_3DDKSHADOW)), 200u);
    EXPECT_EQ(p.at(100, 50), GetSysColor(COLOR_3DDKSHADOW));
    EXPECT_EQ(p.at(120, 50), GetSysColor(COLOR_WINDOW));
}

// --- dialogs --------------------------------------------------------------------------

// Builds a DLGTEMPLATEEX the way the Windows format lays it out.
class TemplateBuilder {
public:
    // Writes the header fields in their fixed order. The control count is taken as given and not
    // compared with later calls to control, which lets a test declare more controls than it adds.
    TemplateBuilder(const char16_t* title, DWORD style, short cx, short cy, int controls) {
        word(1);
        // This second word marks the extended layout. A classic template has the high half of its
        // style here.
        word(0xFFFF);
        dword(0);  // help id
        dword(0);  // extended style
        // DS_SETFONT is forced because the font fields are always written below. Without the flag
        // a reader would take them for the start of the first control.
        dword(style | DS_SETFONT);
        word(WORD(controls));
        word(0);
        word(0);
        word(WORD(cx));
        word(WORD(cy));
        word(0);  // menu
        word(0);  // class
        text(title);
        word(8);    // point size
        word(400);  // weight
        bytes_.push_back(0);
        bytes_.push_back(1);
        text(u"MS Shell Dlg");
    }
    // Appends one control record, padded first because each record must start on a four-byte
    // boundary. The padding counts from the start of the template, so it holds only because get
    // copies the bytes to an aligned address.
    void control(WORD atom, int id, const char16_t* title, DWORD style, short x, short y, short cx, short cy) {
        while (bytes_.size() % 4) bytes_.push_back(0);
        dword(0);
        dword(0);
        dword(style);
        word(WORD(x));
        word(WORD(y));
        word(WORD(cx));
        word(WORD(cy));
        dword(DWORD(id));
        // The marker says that a predefined class atom follows instead of a class name: 0x0080 is
        // a button, 0x0082 a static.
        word(0xFFFF);
        word(atom);
        text(title);
        // Length of the creation data that would follow the record; zero means there is none.
        word(0);
    }
    // The result points into storage_, so it is valid until the next get or the end of the
    // builder. The size is rounded up to whole DWORDs, for example 10 bytes to 3, and the spare
    // bytes stay zero.
    LPCDLGTEMPLATEW get() {
        // Copied into DWORD storage for alignment.
        storage_.assign((bytes_.size() + 3) / 4, 0);
        std::memcpy(storage_.data(), bytes_.data(), bytes_.size());
        return reinterpret_cast<LPCDLGTEMPLATEW>(storage_.data());
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    // Low byte first, as the template format requires; dword builds on this by writing its low
    // word first.
    void word(WORD w) {
        bytes_.push_back(uint8_t(w));
        bytes_.push_back(uint8_t(w >> 8));
    }
    void dword(DWORD d) {
        word(WORD(d));
        word(WORD(d >> 16));
    }
    // An empty string becomes a single zero word, which the format also reads as an absent title.
    void text(const char16_t* s) {
        for (; *s; ++s) word(WORD(*s));
        word(0);
    }
    std::vector<uint8_t> bytes_;
    std::vector<DWORD> storage_;
};

struct BoxState {
    // Stays -1 unless the OK branch of boxProc reads the check box, so a cancelled dialog can be
    // told from an unticked box, which gives 0.
    int checked = -1;
    HWND dialog = nullptr;
    LPARAM initParam = 0;
};

// The BoxState pointer arrives as the creation parameter and is kept in the DWLP_USER slot for
// later commands, so the state has to outlive the modal call. TRUE means handled; FALSE leaves the
// message to the dialog manager.
INT_PTR boxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* state = reinterpret_cast<BoxState*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        state->dialog = dialog;
        state->initParam = lParam;
        SendDlgItemMessageW(dialog, 4283, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_ASTERISK)),
                            0);
        SetFocus(dialog);
        SendMessageW(dialog, DM_SETDEFID, 1, 0);
        // After WM_INITDIALOG, FALSE means the procedure has chosen the focus itself, so the
        // dialog manager does not set its default.
        return FALSE;
    }
    if (message == WM_COMMAND) {
        auto* state = reinterpret_cast<BoxState*>(GetWindowLongPtrW(dialog, DWLP_USER));
        if (LOWORD(wParam) == 1) {
            // The mark is read while the control still exists, before the dialog is told to end.
            state->checked = int(SendDlgItemMessageW(dialog, 4284, BM_GETCHECK, 0, 0));
            EndDialog(dialog, 1);
        } else if (LOWORD(wParam) != 4284) {
            EndDialog(dialog, 0);
        }
        return TRUE;
    }
    return FALSE;
}

// The ids match those boxProc handles, and the count of 4 must equal the number of control calls.
// OK comes before the check box, which sets the tab order the keyboard test relies on.
TemplateBuilder messageBoxTemplate() {
    TemplateBuilder t(u"Emberon Information", 0x80C00808, 391, 102, 4);
    t.control(0x0080, 1, u"OK", 0x10010001, 334, 82, 50, 14);
    t.control(0x0080, 4284, u"Do not show this message again", 0x10010003, 7, 85, 126, 10);
    t.control(0x0082, 4283, u"", 0x10000003, 7, 7, 20, 20);
    t.control(0x0082, 4282, u"Something happened.", 0x10000000, 48, 7, 336, 47);
    return t;
}

class Dialogs : public Controls {};

TEST_F(Dialogs, ScriptTicksTheCheckBoxAndPressesOk) {
    TemplateBuilder t = messageBoxTemplate();
    BoxState state;
    bool ownerDisabledDuringDialog = false;
    RECT client{}, okRect{};
    HWND dialogSeen = nullptr;
    // The hook runs while the dialog is modal and captures locals by reference, so they must live
    // until DialogBoxIndirectParamW returns.
    winstub::setModalDialogHook([&](HWND dialog) {
        dialogSeen = dialog;
        ownerDisabledDuringDialog = !IsWindowEnabled(host_);
        EXPECT_EQ(winstub::modalDialogDepth(), 1);
        GetClientRect(dialog, &client);
        GetWindowRect(GetDlgItem(dialog, 1), &okRect);
        EXPECT_EQ(GetFocus(), GetDlgItem(dialog, 1)) << "the dialog passes its focus to the first tab stop";
        EXPECT_TRUE(winstub::clickControl(dialog, 4284));
        EXPECT_TRUE(winstub::clickControl(dialog, 1));
    });
    (void)okRect;
    INT_PTR result = DialogBoxIndirectParamW(nullptr, t.get(), host_, boxProc, reinterpret_cast<LPARAM>(&state));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(state.checked, 1);
    EXPECT_EQ(state.initParam, reinterpret_cast<LPARAM>(&state));
    EXPECT_TRUE(ownerDisabledDuringDialog);
    EXPECT_TRUE(IsWindowEnabled(host_)) << "the owner is enabled again";
    EXPECT_FALSE(IsWindow(dialogSeen)) << "the dialog is gone";
    // Dialog units of an 8-point font: 6 x 13 pixels per 4 x 8 units.
    EXPECT_EQ(client.right, 391 * 6 / 4);
    // Worked through with integer division, the client is 391 x 6 / 4 = 586 wide and 102 x 13 / 8
    // = 165 high; the OK button is 75 x 22.
    EXPECT_EQ(client.bottom, 102 * 13 / 8);
    EXPECT_EQ(okRect.right - okRect.left, 50 * 6 / 4);
    EXPECT_EQ(okRect.bottom - okRect.top, 14 * 13 / 8);
}

TEST_F(Dialogs, EscapeCancelsAndEnterPressesTheDefaultButton) {
    // Escape reaches boxProc as a cancel command, so the result is 0 and the box is never read.
    // Enter presses OK, and it still does so after Tab has moved the focus to the check box.
    struct Case {
        std::vector<UINT> keys;
        INT_PTR result;
        int checked;
    } const cases[] = {
        {{VK_ESCAPE}, 0, -1},
        {{VK_RETURN}, 1, 0},
        {{VK_TAB, VK_SPACE, VK_RETURN}, 1, 1},  // Tab to the check box, Space ticks it
    };
    for (const Case& c : cases) {
        TemplateBuilder t = messageBoxTemplate();
        BoxState state;
        winstub::setModalDialogHook([&](HWND) {
            for (UINT k : c.keys) EXPECT_TRUE(winstub::pressKey(k));
        });
        EXPECT_EQ(DialogBoxIndirectParamW(nullptr, t.get(), host_, boxProc, reinterpret_cast<LPARAM>(&state)),
                  c.result);
        EXPECT_EQ(state.checked, c.checked);
    }
}

TEST_F(Dialogs, CloseAndNestedScriptsEndTheDialog) {
    TemplateBuilder t = messageBoxTemplate();
    BoxState state;
    winstub::setModalDialogHook([&](HWND dialog) { winstub::closeWindow(dialog); });
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, t.get(), nullptr, boxProc, reinterpret_cast<LPARAM>(&state)), 0)
        << "WM_CLOSE becomes IDCANCEL";
    // Ending the dialog from the script bypasses boxProc, so the value 42 must come back
    // unchanged.
    winstub::setModalDialogHook([&](HWND dialog) { EndDialog(dialog, 42); });
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, t.get(), nullptr, boxProc, reinterpret_cast<LPARAM>(&state)), 42);
}

TEST_F(Dialogs, DialogPictureShowsControls) {
    TemplateBuilder t = messageBoxTemplate();
    BoxState state;
    winstub::Picture picture;
    winstub::setModalDialogHook([&](HWND dialog) {
        // The picture has to be taken inside the hook, since the window no longer exists once the
        // modal call returns.
        EXPECT_TRUE(winstub::captureWindow(dialog, &picture));
        EndDialog(dialog, 1);
    });
    DialogBoxIndirectParamW(nullptr, t.get(), host_, boxProc, reinterpret_cast<LPARAM>(&state));
    ASSERT_EQ(picture.width, 586);
    EXPECT_EQ(picture.at(300, 100), GetSysColor(COLOR_3DFACE)) << "dialog background";
    EXPECT_GT(picture.count(RGB(30, 100, 220), 10, 11, 42, 43), 200u) << "the information icon at 7,7";
    EXPECT_GT(picture.count(GetSysColor(COLOR_WINDOWTEXT), 72, 11, 200, 30), 20u) << "the message text";
    // The OK button at 334, 82 in dialog units starts at 334 x 6 / 4 = 501 and 82 x 13 / 8 = 133.
    // Adding its 75 x 22 pixels gives the far corner 576, 155.
    EXPECT_GT(picture.count(GetSysColor(COLOR_HIGHLIGHT), 501, 133, 576, 155), 40u) << "the default OK button";
    EXPECT_TRUE(test_support::writePng("message_dialog.png", picture));  // for a person to look at
}

TEST_F(Dialogs, BadTemplatesAreRefused) {
    TemplateBuilder unknown(u"x", WS_POPUP, 100, 50, 1);
    unknown.control(0x0083, 10, u"", WS_VISIBLE, 0, 0, 10, 10);  // a list box: not available
    // The parameter is 0, and boxProc writes through it in WM_INITDIALOG, so the refusal has to
    // come before that message is sent.
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, unknown.get(), nullptr, boxProc, 0), -1);
    // Declares 5000 controls but adds none, so the template has to be refused with -1.
    TemplateBuilder many(u"x", WS_POPUP, 100, 50, 5000);
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, many.get(), nullptr, boxProc, 0), -1);
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, nullptr, nullptr, boxProc, 0), -1);
    EXPECT_EQ(winstub::liveWindowCount(), 1u) << "only the host is left";
}

TEST_F(Dialogs, ClassicTemplateWithoutFontUsesSystemUnits) {
    // The classic layout differs from the builder's: style comes before extended style, there is
    // no help id, and control ids take one word instead of two.
    std::vector<WORD> words;
    auto dword = [&](DWORD d) {
        words.push_back(WORD(d));
        words.push_back(WORD(d >> 16));
    };
    dword(WS_POPUP | WS_CAPTION);
    dword(0);
    words.insert(words.end(), {1, 0, 0, 40, 20, 0, 0});  // count, x, y, cx, cy, menu, class
    // With the title the header is 13 words long, so one zero word follows to bring the first
    // control to a four-byte boundary.
    words.insert(words.end(), {u'T', 0});
    while (words.size() % 2) words.push_back(0);
    dword(WS_VISIBLE | BS_PUSHBUTTON);
    dword(0);
    words.insert(words.end(), {4, 4, 20, 8, IDCANCEL, 0xFFFF, 0x0080, u'X', 0, 0});
    std::vector<DWORD> storage((words.size() + 1) / 2);
    std::memcpy(storage.data(), words.data(), words.size() * sizeof(WORD));
    RECT client{}, button{};
    winstub::setModalDialogHook([&](HWND dialog) {
        GetClientRect(dialog, &client);
        GetClientRect(GetDlgItem(dialog, IDCANCEL), &button);
        winstub::clickControl(dialog, IDCANCEL);
    });
    BoxState state;
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, reinterpret_cast<LPCDLGTEMPLATEW>(storage.data()), nullptr, boxProc,
                                      reinterpret_cast<LPARAM>(&state)),
              0);
    // Without a font the base unit is 8 x 16 pixels: the client is 40 x 8 / 4 = 80 wide and 20 x
    // 16 / 8 = 40 high.
    EXPECT_EQ(client.right, 40 * 8 / 4);
    EXPECT_EQ(client.bottom, 20 * 16 / 8);
    EXPECT_EQ(button.right, 20 * 8 / 4);
}

}  // namespace
