// Test controls of the host SDK stand-in. Product code never includes this
// header.
#pragma once

#include "platform/max/max_interface.h"
#include "platform/win/win32_user.h"

namespace maxstub {

MAXSTUB_API void setQuietMode(bool quiet);
MAXSTUB_API void setMainWindow(HWND window);
// Installs the colour manager (when it was removed) with these colours.
MAXSTUB_API void setUiColors(COLORREF background, COLORREF text);
// GetColorManager answers null until setUiColors.
MAXSTUB_API void removeColorManager();
// Quiet mode off, no main window, the colour manager with its first colours.
MAXSTUB_API void resetHostInterface();
// No current renderer (the old one deleted), the default renderer class, no
// atmospherics, no scene lights, the nodes made by CreateObjectNode deleted,
// scene time 0. Classes and modules stay registered.
MAXSTUB_API void resetScene();

// The colours a fresh process starts with.
const COLORREF kDefaultBackground = RGB(68, 68, 68);
const COLORREF kDefaultText = RGB(220, 220, 220);

// Host heap: blocks live now; the allocation n allocations from now fails
// (0: the next one), -1 turns the failure off.
MAXSTUB_API long hostHeapLiveBlocks();
MAXSTUB_API void failHostAllocation(long n);

// Viewport redraws asked for since the start, and the time and flags of the
// last one.
MAXSTUB_API int viewRedraws(TimeValue* lastTime = nullptr, DWORD* lastFlags = nullptr);

// Nodes made by CreateObjectNode and not deleted yet.
MAXSTUB_API int sceneNodeCount();

// Registrations of a notification code.
MAXSTUB_API int notificationCount(int code);

}  // namespace maxstub
