// Registry, pop-up menus, the common file dialogs, the edit control and the
// window queries added for the curve editors.
#include "platform/win/win32.h"
#include "platform/win/win32_registry.h"
#include "platform/win/win32_registry_testing.h"
#include "platform/win/win32_user_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives registry calls, menus, file dialogs, an edit control and mouse input without a user:
// hooks supply the choices, and helper calls inject keys and mouse events. The registry test
// resets the shared registry before and after itself. The other tests share a fixture that opens a
// host window, whose procedure records command ids, and -1 for a cursor request, in one static
// list. Posted messages reach that procedure when they are pumped, so tests pump before they read
// the list.
TEST(Registry, CurrentUserRoundTripAndMachineIsReadOnly) {
    // Starts from an empty registry; a key left by an earlier run would make the disposition below
    // differ from REG_CREATED_NEW_KEY.
    winstub::resetRegistry();
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\A\\B", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              &disposition),
              LSTATUS(ERROR_SUCCESS));
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    DWORD v = 42;
    EXPECT_EQ(RegSetValueExA(key, "Size", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), LSTATUS(ERROR_SUCCESS));
    // Opened for writing only: no reads.
    DWORD type = 0, out = 0, size = 4;
    EXPECT_EQ(RegQueryValueExA(key, "Size", nullptr, &type, reinterpret_cast<LPBYTE>(&out), &size),
              LSTATUS(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RegCloseKey(key), LSTATUS(ERROR_SUCCESS));
    // Names compare without case.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\a\\b", 0, KEY_QUERY_VALUE, &key), LSTATUS(ERROR_SUCCESS));
    EXPECT_EQ(RegQueryValueExA(key, "size", nullptr, &type, reinterpret_cast<LPBYTE>(&out), &size),
              LSTATUS(ERROR_SUCCESS));
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(out, 42u);
    EXPECT_EQ(size, 4u);
    // A buffer that is too small.
    BYTE small[2];
    size = 2;
    EXPECT_EQ(RegQueryValueExA(key, "size", nullptr, &type, small, &size), LSTATUS(ERROR_MORE_DATA));
    // On ERROR_MORE_DATA the size is set to what the value needs, 4 bytes for a DWORD, so a caller
    // can retry with a larger buffer.
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(RegQueryValueExA(key, "missing", nullptr, &type, small, &size), LSTATUS(ERROR_FILE_NOT_FOUND));
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\none", 0, KEY_QUERY_VALUE, &key),
              LSTATUS(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\A", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              LSTATUS(ERROR_ACCESS_DENIED));
    // What an installer put there can be read.
    ASSERT_TRUE(winstub::putRegistryValue(HKEY_LOCAL_MACHINE, "Software\\M", "v", REG_DWORD, &v, 4));
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\M", 0, KEY_QUERY_VALUE, &key), LSTATUS(ERROR_SUCCESS));
    EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
              LSTATUS(ERROR_ACCESS_DENIED));
    RegCloseKey(key);
    // The address of a local variable was never handed out as a key, so closing it is refused.
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(&v)), LSTATUS(ERROR_INVALID_HANDLE));
    // Each successful open was closed once, and the refused calls left no key open.
    EXPECT_EQ(winstub::openRegistryKeyCount(), 0u);
    winstub::resetRegistry();
}

class Menus : public ::testing::Test {
protected:
    void SetUp() override {
        menusAtStart_ = winstub::liveMenuCount();
        // A window class name can be registered once per process, so the static initialiser does
        // it for the first test and later tests reuse the result.
        static bool registered = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
                // For a menu choice the low word of wParam is the item id. The lambda captures
                // nothing, as a window procedure must, and reaches the list through a static
                // function.
                if (m == WM_COMMAND) commands().push_back(int(LOWORD(w)));
                if (m == WM_SETCURSOR && LOWORD(l) == HTCLIENT) commands().push_back(-1);
                return DefWindowProcW(h, m, w, l);
            };
            wc.lpszClassName = u"MenuHost";
            return RegisterClassW(&wc) != 0;
        }();
        ASSERT_TRUE(registered);
        // The list outlives each test, so entries from the one before are dropped here.
        commands().clear();
        host_ = CreateWindowExW(0, u"MenuHost", u"host", WS_POPUP | WS_VISIBLE, 10, 20, 300, 200, nullptr, nullptr,
                                nullptr, nullptr);
        ASSERT_NE(host_, nullptr);
    }
    // Leftover messages are pumped out so that they do not reach the next test, and then the menu
    // count must be back at its start.
    void TearDown() override {
        winstub::destroyThreadWindows();
        winstub::pumpMessages();
        EXPECT_EQ(winstub::liveMenuCount(), menusAtStart_);
    }
    static std::vector<int>& commands() {
        static std::vector<int> c;
        return c;
    }
    HWND host_ = nullptr;
    size_t menusAtStart_ = 0;
};

TEST_F(Menus, ItemsStatesAndTheScriptedChoice) {
    HMENU menu = CreatePopupMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(AppendMenuW(menu, MF_STRING, 10, u"One"));
    ASSERT_TRUE(AppendMenuW(menu, MF_SEPARATOR, 0, nullptr));
    ASSERT_TRUE(AppendMenuW(menu, MF_STRING | MF_GRAYED, 11, u"Two"));
    ASSERT_TRUE(AppendMenuW(menu, MF_STRING | MF_CHECKED, 12, u"Three"));
    EXPECT_EQ(GetMenuItemCount(menu), 4);
    // Positions count from 0, so this is the separator, which answers UINT(-1) instead of an id.
    EXPECT_EQ(GetMenuItemID(menu, 1), UINT(-1));
    EXPECT_EQ(GetMenuState(menu, 11, MF_BYCOMMAND) & MF_GRAYED, MF_GRAYED);
    EXPECT_EQ(GetMenuState(menu, 3, MF_BYPOSITION) & MF_CHECKED, MF_CHECKED);
    // The return value is the state before the call, so it still says checked although the item no
    // longer is.
    EXPECT_EQ(CheckMenuItem(menu, 12, MF_UNCHECKED), DWORD(MF_CHECKED));
    WCHAR text[16];
    EXPECT_EQ(GetMenuStringW(menu, 10, text, 16, MF_BYCOMMAND), 3);
    EXPECT_EQ(std::u16string(text), u"One");

    POINT seen{};
    // Plays the user: it receives the menu, position and owner and returns the chosen id. It
    // refers to locals of this test, so it must be replaced before the test ends, as happens
    // below.
    winstub::setPopupMenuHook([&](HMENU m, POINT p, HWND owner) -> UINT {
        EXPECT_EQ(m, menu);
        EXPECT_EQ(owner, host_);
        seen = p;
        return 10;
    });
    // Without TPM_RETURNCMD the result just tells success, and the choice arrives as a WM_COMMAND
    // once messages are pumped.
    EXPECT_TRUE(TrackPopupMenu(menu, TPM_LEFTBUTTON, 50, 60, 0, host_, nullptr));
    winstub::pumpMessages();
    EXPECT_EQ(seen.x, 50);
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(commands()[0], 10);
    // A greyed item cannot be chosen; TPM_RETURNCMD answers instead of posting.
    winstub::setPopupMenuHook([](HMENU, POINT, HWND) -> UINT { return 11; });
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, host_, nullptr), 0);
    winstub::setPopupMenuHook([](HMENU, POINT, HWND) -> UINT { return 12; });
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, host_, nullptr), 12);
    winstub::pumpMessages();
    // Still the one entry from the first choice: neither TPM_RETURNCMD call sent a command.
    EXPECT_EQ(commands().size(), 1u);
    EXPECT_FALSE(TrackPopupMenu(menu, 0, 0, 0, 0, nullptr, nullptr));
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(DestroyMenu(menu));
}

TEST_F(Menus, FileDialogsAnswerTheScript) {
    WCHAR path[16] = u"start";
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = host_;
    // The filter is a list of strings closed by an extra null, which the literal's own terminator
    // supplies.
    ofn.lpstrFilter = u"Curves\0*.dgm\0";
    ofn.lpstrFile = path;
    ofn.nMaxFile = 16;
    ofn.lpstrDefExt = u"dgm";
    // No script: cancelled.
    EXPECT_FALSE(GetSaveFileNameW(&ofn));
    // Zero after a failed call means the user cancelled; a real error gives another code.
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    winstub::FileDialogRequest asked;
    winstub::setFileDialogHook([&](const winstub::FileDialogRequest& r, std::u16string* out) {
        // Copied, so the request can be examined after the dialog call has returned.
        asked = r;
        *out = u"C:\\a\\curve";
        return true;
    });
    ASSERT_TRUE(GetSaveFileNameW(&ofn));
    EXPECT_TRUE(asked.save);
    EXPECT_EQ(asked.owner, host_);
    EXPECT_EQ(asked.initialFile, u"start");
    // The explicit length keeps the embedded nulls: 6 + 1 + 5 + 1 + 1 = 14.
    EXPECT_EQ(asked.filter, std::u16string(u"Curves\0*.dgm\0\0", 14));
    EXPECT_EQ(std::u16string(path), u"C:\\a\\curve.dgm");  // the default extension added
    // The file name starts behind the five characters of the folder part.
    EXPECT_EQ(ofn.nFileOffset, 5);
    // Too long for the buffer.
    winstub::setFileDialogHook([](const winstub::FileDialogRequest&, std::u16string* out) {
        *out = u"C:\\a\\very-long-name.dgm";
        return true;
    });
    // The scripted path has 23 characters and a terminator, more than the 16 the buffer holds.
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), DWORD(FNERR_BUFFERTOOSMALL));
    winstub::setFileDialogHook([](const winstub::FileDialogRequest&, std::u16string*) { return false; });
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    // The hook outlasts the test unless it is removed.
    winstub::setFileDialogHook(nullptr);
}

TEST_F(Menus, EditControlTypingAndQueries) {
    HWND edit = CreateWindowExW(WS_EX_CLIENTEDGE, u"EDIT", u"ab", WS_CHILD | WS_VISIBLE, 2, 2, 100, 20, host_,
                                reinterpret_cast<HMENU>(uintptr_t(7)), nullptr, nullptr);
    ASSERT_NE(edit, nullptr);
    // Key presses go to the window with the focus, so this comes before them.
    SetFocus(edit);
    ASSERT_TRUE(winstub::pressKey('C'));
    ASSERT_TRUE(winstub::pressKey(VK_BACK));
    ASSERT_TRUE(winstub::pressKey('D'));
    winstub::pumpMessages();
    WCHAR text[16];
    GetWindowTextW(edit, text, 16);
    // The C was appended and removed again, then the D was appended, in lower case because Shift
    // is not held.
    EXPECT_EQ(std::u16string(text), u"abd");
    EXPECT_EQ(GetAncestor(edit, GA_ROOT), host_);
    EXPECT_EQ(GetAncestor(edit, GA_PARENT), host_);
    char name[8];
    EXPECT_EQ(GetClassNameA(edit, name, 8), 4);
    EXPECT_STREQ(name, "EDIT");
    // The size counts the terminator, so 5 leaves room for four characters and cuts "MenuHost" to
    // "Menu".
    EXPECT_EQ(GetClassNameA(host_, name, 5), 4);
    EXPECT_STREQ(name, "Menu");
}

TEST_F(Menus, MouseInputSetsButtonStateAndAsksForTheCursor) {
    // GetKeyState sets the top bit while a key or button is down, which makes the SHORT negative.
    EXPECT_GE(GetKeyState(VK_LBUTTON), 0);
    ASSERT_TRUE(winstub::mouseInput(host_, WM_LBUTTONDOWN, 5, 5, MK_LBUTTON));
    EXPECT_LT(GetKeyState(VK_LBUTTON), 0);
    ASSERT_TRUE(winstub::mouseInput(host_, WM_LBUTTONUP, 5, 5, 0));
    EXPECT_GE(GetKeyState(VK_LBUTTON), 0);
    winstub::pumpMessages();
    // Drops whatever the two clicks recorded, so the single -1 below belongs to the mouse move.
    commands().clear();
    ASSERT_TRUE(winstub::mouseInput(host_, WM_MOUSEMOVE, 6, 6, 0));
    winstub::pumpMessages();
    EXPECT_EQ(commands(), std::vector<int>{-1});
}

}  // namespace
