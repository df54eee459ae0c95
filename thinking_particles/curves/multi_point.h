// The marks editor: the base of the curve-editor control. It selects marks
// with clicks, Ctrl-clicks and a rubber band, starts drags, shows the context
// menu, keeps the mark size per window class in the registry, zooms while
// Alt and a mouse button are held, and notifies the parent dialog. The
// geometry (hit tests, positions, ranges) is the subclass's.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/ciwnd.h"

namespace CDLUtils {

class MultiPoint : public CIWnd {
public:
    // Interaction flags.
    enum {
        kAltZooming = 0x1,
        kRubberBand = 0x2,
        kDragging = 0x4,
    };
    // Notification codes sent to the parent (WM_NOTIFY).
    enum {
        kNotifyDragBegin = 1,
        kNotifyDragEnd = 2,
        kNotifyMoved = 3,
        kNotifyAdded = 4,
        kNotifyDeleted = 5,
        kNotifyRange = 6,
        kNotifyReplaced = 7,
        kNotifyEdited = 8,
        kNotifyViewChangeBegin = 9,
        kNotifyViewChangeEnd = 10,
        kNotifyCurrent = 11,
    };
    // Context menu commands.
    enum {
        kCmdDeleteSelected = 61440,
        kCmdFitInView = 61441,
        kCmdClearAll = 61442,
        kCmdEditMark = 61443,
        kCmdAddMark = 61444,
        kCmdSave = 61445,
        kCmdLoad = 61446,
        kCmdMarkSize = 61447,
    };
    static const int kDefaultMarkSize = 9;
    static const int kMaxMarkSize = 100;
    static const UINT_PTR kZoomTimer = 64052;
    static const UINT kZoomTimerMs = 20;

    MultiPoint();
    ~MultiPoint() override;

    virtual int hitTest(POINT p) = 0;
    virtual int getPointCount() = 0;
    virtual void pointToClient(POINT* out, int index) = 0;
    virtual void appendMenuItems(HMENU menu);
    virtual void getAxisRange(int axis, float* min, float* max);
    virtual void setAxisRange(int axis, float min, float max, bool notify, bool toMarks);
    virtual void setHighlightRange(float from, float to);
    virtual void fitInView();

    void OnCreate(CREATESTRUCT* create) override;
    void OnMouseMove(POINT point, int keys) override;
    void OnLButtonDown(POINT point, int keys) override;
    void OnRButtonDown(POINT point, int keys) override;
    void OnLButtonUp(POINT point, int keys) override;
    void OnCommand(int id) override;
    int PreTranslateMessage(UINT* message, WPARAM* wParam, LPARAM* lParam) override;

    void clearSelection();
    int isSelected(int index) const;
    void setCurrent(int index);
    void updateRangeFields();
    // Marks the back buffer dirty and invalidates the window.
    void redraw();
    // The registry key of the mark size of this window's class.
    void markSizeKey(char* out, int size);
    // Limited to 1 .. kMaxMarkSize.
    static int clampMarkSize(int size);

    int interaction;
    int current;
    MultiPoint* notifyTarget;
    int markSize;
    POINT anchor;
    POINT pressPoint;
    POINT zoomPoint;
    CdlArray<int> selection;
    int rangeFieldIds[4];

protected:
    // Reports an error to the user and the log (the control runs on its
    // window's thread, which may always show it).
    void reportError(const char* text);
    // The mouse button that holds the Alt zoom (VK_LBUTTON or VK_RBUTTON).
    int zoomButton;
    void stopAltZoom();
};

}  // namespace CDLUtils
