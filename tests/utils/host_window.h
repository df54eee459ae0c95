// The host main window that the tests of the library's windows give as owner.
#pragma once

#include "platform/win/win32.h"

// A window class of host windows, registered with its procedure on first use.
struct HostWindowClass {
    LPCWSTR name;
    WNDPROC proc;
    bool registered = false;

    // A visible 800x600 top-level window "Host" of the class, or null.
    HWND create() {
        if (!registered) {
            WNDCLASSW wc = {};
            wc.lpfnWndProc = proc;
            wc.lpszClassName = name;
            registered = RegisterClassW(&wc) != 0;
        }
        return CreateWindowExW(0, name, u"Host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 800, 600, nullptr,
                               nullptr, nullptr, nullptr);
    }
};
