// Host SDK subset: the user dialog procedure of a parameter map.
#pragma once

#include "platform/max/max_tp_ui.h"
#include "platform/win/win32_user.h"

class ParamMap2UserDlgProc {
public:
    virtual ~ParamMap2UserDlgProc() {}
    // Messages of the map's dialog; the result goes back to the dialog.
    virtual INT_PTR DlgProc(TimeValue t, IParamMap2* map, HWND dialog, UINT message, WPARAM wParam,
                            LPARAM lParam) = 0;
    virtual void DeleteThis() = 0;
    virtual void SetThing(ReferenceTarget*) {}
    // The map shows the block's values at t.
    virtual void Update(TimeValue, Interval&, IParamMap2*) {}
    virtual void SetParamBlock(IParamBlock2*) {}
    virtual void SetTab(int) {}
};
