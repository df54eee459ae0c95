// Binds curve-editor controls of a parameter map's dialog to table
// parameters: updates push the tables into the controls, edits in a control
// come back as undoable table changes.
#pragma once

#include "platform/max/max_hold.h"
#include "platform/max/max_parammap.h"
#include "platform/max/max_tab.h"
#include "thinking_particles/curves/diagram_control.h"

namespace CDLUtils {

class DGManager : public ParamMap2UserDlgProc {
public:
    enum {
        kNoNumericWrite = 0x2,  // numeric edits are not written back
        kFirstUpdate = 0x4,
        kRedrawViews = 0x8,
    };
    struct Binding {
        CIWnd* window;
        HWND hwnd;
        int controlId;
        int paramId;   // -1: unbound
        int pairId;    // -1: no numeric pair
        int layout;    // 0: one Point3 table; else x, y float tables and an int table
        int linked[11];  // linked control ids, ended by 0
    };

    DGManager();
    ~DGManager() override;

    INT_PTR DlgProc(TimeValue t, IParamMap2* map, HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) override;
    void DeleteThis() override { delete this; }
    void Update(TimeValue t, Interval& valid, IParamMap2* map) override;
    // The owner binds its controls here (bindControl).
    virtual void bindControls(IParamMap2* map) = 0;

    void bindControl(int controlId, int paramId, int numericPairId = -1, int layoutFlag = 0);
    // Null outside the table.
    Binding* binding(int index);
    Binding* findBinding(int controlId);
    int bindingCount() const { return bindings.Count(); }

    int options;
    Tab<Binding> bindings;

    // The name of the step the holder accepts at the end of a drag.
    static const WCHAR* pendingUndoName;

private:
    void onNotify(TimeValue t, IParamMap2* map, Binding& b, int code, LONG_PTR value);
    void writeBack(IParamBlock2* block, Binding& b, bool resize, TimeValue t);
    void writePoint(IParamBlock2* block, Binding& b, int index, TimeValue t);
    void setPair(IParamBlock2* block, Binding& b, float x, float y, TimeValue t);
    // With option bit 3: the viewports at t.
    void redrawViews(TimeValue t);
};

}  // namespace CDLUtils
