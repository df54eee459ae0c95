// Test controls of the host's core interface and colour manager. Product code
// never includes this header.
#pragma once

#include "platform/max/max_interface.h"

namespace maxstub {

MAXSTUB_API void setQuietMode(bool quiet);
MAXSTUB_API void setMainWindow(HWND window);
// Installs the colour manager (when it was removed) with these colours.
MAXSTUB_API void setUiColors(COLORREF background, COLORREF text);
// GetColorManager answers null until setUiColors.
MAXSTUB_API void removeColorManager();
// Quiet mode off, no main window, the colour manager with its first colours.
MAXSTUB_API void resetHostInterface();

// The colours a fresh process starts with.
const COLORREF kDefaultBackground = RGB(68, 68, 68);
const COLORREF kDefaultText = RGB(220, 220, 220);

}  // namespace maxstub
