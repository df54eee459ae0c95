// The library's progress window: a small window owned by the host's main
// window with a status line, a time line, a progress bar and a Cancel
// button, reporting as a ProgressCallback. It belongs to the thread that made
// it: update pumps that thread's messages.
#pragma once

#include "kelto_render_max/utils/ciwnd.h"
#include "kelto_render_max/utils/progress_callback.h"

namespace CDLUtils {

// Writes "HH:MM:SS.S" (hours, minutes modulo 60, seconds modulo 60 with one
// decimal) into text. Negative times count as 0; times from 100 hours on
// show as 99:59:59.9.
void formatDuration(double milliseconds, char* text, int capacity);

class CindralProgressWnd : public CIWnd, public KUtils::ProgressCallback {
public:
    static const int kCancelId = 2;
    static const int kBarRange = 65535;

    // Builds the window (hidden) and its controls; without a window (when it
    // cannot be made) every operation does nothing.
    explicit CindralProgressWnd(HWND owner);
    // Destroys the window, enabling the owner again when it is still shown.
    ~CindralProgressWnd() override;

    // CIWnd
    int UseBackBuffer() override;  // 0
    // Fills the client area with the window's own brush: the class keeps the
    // brush of its first registration, which may be another window's.
    int OnEraseBkgnd() override;
    void OnCommand(int id) override;
    HBRUSH OnCtlColorStatic(HWND control, HDC dc) override;

    // ProgressCallback
    bool resetTotal() override;  // false, nothing changes
    int reserved6() override;
    int setTotal(int n) override;  // plain store; answers the old total
    int getTotal() override;
    void setProgress(int n) override;
    int getProgress() override;
    void reserved12() override;
    void setStatusText(const char* text) override;
    int getAbort() override;
    int reserved15() override;
    void setAbort(int value) override;
    bool pumpsMessages() override;  // true
    void update() override;
    int reserved22() override;
    void reserved23() override;
    void reserved25() override;
    void reserved26() override;
    void beginThreads() override;
    void endThreads() override;
    void reserved29() override;
    void reserved30() override;
    void open() override;
    void close() override;
    void reserved33() override;
    void reserved34() override;
    void reserved40() override;
    void vprint(int level, const char* format, va_list args) override;  // dropped

    HWND owner;
    HWND progressBar;
    HWND timeLine;
    HWND statusLine;
    HBRUSH brush;
    int progress;
    int total;
    int cancelled;
    DWORD startTime;
    DWORD lastRefresh;
    HFONT font;
};

}  // namespace CDLUtils
