// The host's core interface and colour manager of the host SDK stand-in.
#include "platform/max/max_interface.h"
#include "platform/max/max_interface_testing.h"

#include <atomic>

namespace {

std::atomic<bool> g_quiet{false};
std::atomic<HWND> g_mainWindow{nullptr};
std::atomic<bool> g_hasColorManager{true};
std::atomic<COLORREF> g_background{maxstub::kDefaultBackground};
std::atomic<COLORREF> g_text{maxstub::kDefaultText};

Interface g_core;
IColorManager g_colorManager;

}  // namespace

bool Interface::GetQuietMode() const { return g_quiet.load(); }

HWND Interface::GetMAXHWnd() const { return g_mainWindow.load(); }

Interface* GetCOREInterface() { return &g_core; }

COLORREF IColorManager::GetColor(ColorId id) const {
    switch (id) {
        case kColorBackground:
            return g_background.load();
        case kColorText:
            return g_text.load();
        default:
            return RGB(0, 0, 0);
    }
}

IColorManager* GetColorManager() { return g_hasColorManager.load() ? &g_colorManager : nullptr; }

namespace maxstub {

void setQuietMode(bool quiet) { g_quiet.store(quiet); }

void setMainWindow(HWND window) { g_mainWindow.store(window); }

void setUiColors(COLORREF background, COLORREF text) {
    g_background.store(background);
    g_text.store(text);
    g_hasColorManager.store(true);
}

void removeColorManager() { g_hasColorManager.store(false); }

void resetHostInterface() {
    g_quiet.store(false);
    g_mainWindow.store(nullptr);
    setUiColors(kDefaultBackground, kDefaultText);
}

}  // namespace maxstub
