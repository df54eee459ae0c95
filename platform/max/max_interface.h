// Host SDK subset: the host's core interface (main window, quiet mode) and
// its colour manager (the colours of the host's user interface).
#pragma once

#include "platform/max/max_types.h"

// The host application as plug-ins see it.
class MAXSTUB_API Interface {
public:
    // True while the host runs without a user (batch or network rendering):
    // nothing may open a dialog then.
    bool GetQuietMode() const;
    // The host's main window; null when it has none.
    HWND GetMAXHWnd() const;
};

// The one core interface of the process; never null.
MAXSTUB_API Interface* GetCOREInterface();

// Colours of the host's user interface, by index.
typedef int ColorId;
const ColorId kColorBackground = 0;
const ColorId kColorText = 1;

class MAXSTUB_API IColorManager {
public:
    // The colour as 0x00BBGGRR; black for an index it does not know.
    COLORREF GetColor(ColorId id) const;
};

// The host's colour manager, or null when the host has none.
MAXSTUB_API IColorManager* GetColorManager();
