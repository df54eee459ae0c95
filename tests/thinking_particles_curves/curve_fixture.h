// A dialog-like host window with one curve-editor control, the notifications
// it sends, scripted input boxes and message boxes.
#pragma once

#include "kelto_render_max/utils/message_box.h"
#include "platform/win/win32.h"
#include "platform/win/win32_registry_testing.h"
#include "platform/win/win32_user_testing.h"
#include "thinking_particles/curves/diagram_control.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace curves_test {

using CDLUtils::Bezier;
using CDLUtils::CDiagramControl;

// Hosts a curve-editor control in a real parent window and lets a test drive it without a user.
// The window procedure turns WM_NOTIFY into entries of a shared list, which tests read after
// pumping messages. Input boxes are answered by a script that a timer runs while the box is open,
// and message boxes by a hook that records their text and presses OK. CurveControl ties this
// together: SetUp registers the classes, installs the hook and creates the host, make adds a
// control, and TearDown checks that no window is left.
struct Notification {
    int code;
    long long value;
    bool operator==(const Notification& o) const { return code == o.code && value == o.value; }
};

// A static inside an inline function is one object for the whole program, so the window procedure
// and the tests see the same list.
inline std::vector<Notification>& notifications() {
    static std::vector<Notification> n;
    return n;
}

inline LRESULT hostProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_NOTIFY) {
        // The sender's value follows the standard header directly, so this layout has to match the
        // record that the control sends.
        struct Record {
            NMHDR header;
            LONG_PTR value;
        };
        const Record* r = reinterpret_cast<const Record*>(l);
        notifications().push_back({int(r->header.code), (long long)r->value});
    }
    return DefWindowProcW(h, m, w, l);
}

// The script of the next input box: called with the box and its edit.
inline std::function<void(HWND, HWND)>& inputScript() {
    static std::function<void(HWND, HWND)> s;
    return s;
}

inline void runInputScript(HWND, UINT, UINT_PTR id, DWORD) {
    // Win32 timers repeat, so it is stopped before anything else; otherwise it would fire again
    // while the script runs.
    KillTimer(nullptr, id);
    HWND box = nullptr;
    // The loop does not stop at a match, so with several visible boxes the last one listed is
    // answered.
    for (HWND h : winstub::allWindows()) {
        WCHAR name[64];
        if (GetClassNameW(h, name, 64) && std::u16string(name) == u"CIWndInstantable" && IsWindowVisible(h)) box = h;
    }
    ASSERT_NE(box, nullptr) << "no input box";
    HWND edit = GetDlgItem(box, 0xfe);
    ASSERT_NE(edit, nullptr);
    auto script = std::move(inputScript());
    // The slot is emptied before the call, so a script may itself arm the answer for a following
    // box.
    inputScript() = nullptr;
    script(box, edit);
}

// The next CIWnd::Input box gets this text and OK (or Esc when ok is false).
inline void answerNextInput(const std::u16string& text, bool ok) {
    // The text and flag are captured by value because the script runs later, after this function
    // has returned.
    inputScript() = [text, ok](HWND box, HWND edit) {
        WCHAR before[256];
        GetWindowTextW(edit, before, 256);
        SetWindowTextW(edit, text.c_str());
        if (ok) {
            winstub::clickControl(box, IDOK);
        } else {
            // Keyboard input goes to the window with the focus, so the edit needs it before Esc is
            // pressed.
            SetFocus(edit);
            winstub::pressKey(VK_ESCAPE);
        }
    };
    // Without a window the timer gets a fresh id, which reaches the callback as id. It fires from
    // whatever loop is handling messages, which is the box's own once that opens, so call this
    // before the action that opens the box.
    SetTimer(nullptr, 0, 0, &runInputScript);
}

class CurveControl : public ::testing::Test {
protected:
    void SetUp() override {
        // Window classes stay registered for the whole process and a second registration of the
        // same name fails, so it is done once and the result is checked by each test.
        static bool registered = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = hostProc;
            wc.lpszClassName = u"CurveHost";
            return RegisterClassW(&wc) != 0 &&
                   CDLUtils::CIWnd::RegisterWndClass(nullptr, u"DiagramControl", &CDiagramControl::create, nullptr);
        }();
        ASSERT_TRUE(registered);
        winstub::resetRegistry();
        notifications().clear();
        messages_.clear();
        winstub::setModalDialogHook([this](HWND dialog) {
            WCHAR text[600] = {0};
            GetDlgItemTextW(dialog, CDLUtils::kMessageIdText, text, 600);
            std::string narrow;
            for (int i = 0; text[i]; ++i) narrow.push_back(char(text[i]));
            messages_.push_back(narrow);
            winstub::clickControl(dialog, CDLUtils::kMessageIdOk);
        });
        host_ = CreateWindowExW(0, u"CurveHost", u"rollout", WS_POPUP | WS_VISIBLE, 100, 100, 400, 300, nullptr,
                                nullptr, nullptr, nullptr);
        ASSERT_NE(host_, nullptr);
    }
    void TearDown() override {
        winstub::destroyThreadWindows();
        // Pumping comes before the count so that messages left by the destruction are handled
        // first.
        winstub::pumpMessages();
        EXPECT_EQ(winstub::liveWindowCount(), 0u);
        winstub::resetRegistry();
    }

    // A control of the given style bits; its view x 0..1, y 0..1.
    CDiagramControl* make(DWORD styleBits = 0, int width = 200, int height = 150) {
        window_ = CreateWindowExW(0, u"DiagramControl", u"", WS_CHILD | WS_VISIBLE | styleBits, 10, 10, width, height,
                                  host_, reinterpret_cast<HMENU>(uintptr_t(1155)), nullptr, nullptr);
        // The ASSERT macros need a void function, so a failure here is recorded and null is
        // returned instead.
        EXPECT_NE(window_, nullptr);
        CDiagramControl* c = dynamic_cast<CDiagramControl*>(CDLUtils::CIWnd::findWindow(window_));
        EXPECT_NE(c, nullptr);
        if (!c) return nullptr;
        c->setAxisRange(0, 0, 1, false, true);
        c->setAxisRange(1, 0, 1, false, true);
        // Drops what creation and the range calls sent, so a test sees just the notifications of
        // its own actions.
        notifications().clear();
        return c;
    }
    // Keys given in axis values (x, y) with handles dx to each side.
    static void setKeys(CDiagramControl* c, const std::vector<std::pair<float, float>>& keys, float dx = 0.05f) {
        // A key takes three marks: left handle, key, right handle. Key 1 at (0.5, 0.5) with dx
        // 0.05 becomes marks 3, 4 and 5 at x 0.45, 0.5 and 0.55.
        c->setPointCount(int(keys.size() * 3));
        for (size_t k = 0; k < keys.size(); ++k) {
            int i = int(k * 3);
            c->setMark(i, keys[k].first - dx, keys[k].second, false);
            c->setMark(i + 1, keys[k].first, keys[k].second, false);
            c->setMark(i + 2, keys[k].first + dx, keys[k].second, false);
        }
        // The marks are set without updating the curve, which is brought in line once when all are
        // in place.
        c->syncCurve(false);
        c->clearSelection();
    }
    // Client point (bottom-up) of a mark; a window point for input (top-down).
    static POINT clientOf(CDiagramControl* c, int i) {
        POINT p;
        c->pointToClient(&p, i);
        return p;
    }
    int height(CDiagramControl* c) const { return c->backBuffer.height; }
    // Mouse input at a bottom-up client point.
    void mouse(CDiagramControl* c, UINT message, POINT p, WPARAM keys = 0, int wheel = 0) {
        // Flips the row for top-down input: in a control 150 high, y 0 becomes 149. The message
        // goes to window_, so c has to be the control of that window.
        ASSERT_TRUE(winstub::mouseInput(window_, message, p.x, height(c) - 1 - p.y, keys, wheel));
    }
    void pump() { winstub::pumpMessages(); }
    bool sawCode(int code) const {
        for (const Notification& n : notifications())
            if (n.code == code) return true;
        return false;
    }
    void chooseFromMenu(UINT command) {
        winstub::setPopupMenuHook([command](HMENU, POINT, HWND) { return command; });
    }

    HWND host_ = nullptr;
    HWND window_ = nullptr;
    std::vector<std::string> messages_;
};

}  // namespace curves_test
