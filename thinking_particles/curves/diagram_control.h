// The curve-editor control: a marks editor over one response curve (keys
// with tangent handles), free marks, or two colour tracks. It maps the curve
// between the control's normalised square and the values of two axes,
// edits, pans and zooms, and saves and loads the curve as a .dgm file.
#pragma once

#include "thinking_particles/curves/bezier.h"
#include "thinking_particles/curves/cdl_spline.h"
#include "thinking_particles/curves/multi_point.h"

#include <cstdio>

namespace CDLUtils {

struct Vec2f {
    float x, y;
    Vec2f() : x(0), y(0) {}
    Vec2f(float px, float py) : x(px), y(py) {}
};

class CDiagramControl : public MultiPoint {
public:
    // Control flags (the low 16 bits come from the window style).
    enum {
        kFreeTrackX = 0x1,
        kMarksMode = 0x2,
        kTrackClamp = 0x4,
        kLogX = 0x8,
        kLogY = 0x10,
        kTrackALimited = 0x20,
        kKeepYInView = 0x100,
        kColorTracks = 0x200,
        kPanning = 0x10000,
        kScalingX = 0x20000,
        kScalingY = 0x40000,
        kDataFollowsView = 0x80000,
    };
    enum {
        kCmdSmooth = 0xF100,
        kCmdToggleLogX = 61697,
        kCmdToggleLogY = 61698,
    };
    static const int kMargin = 18;
    static const uint32_t kFileMagic = 0xDC00;
    // More marks than a file of a curve editor holds: such a file is damaged.
    static const int kMaxFilePoints = 1 << 20;
    static const float kHighlightUnset;

    CDiagramControl();
    ~CDiagramControl() override;
    static CIWnd* create();

    // MultiPoint.
    int hitTest(POINT p) override;
    int getPointCount() override;
    void pointToClient(POINT* out, int index) override;
    void appendMenuItems(HMENU menu) override;
    void getAxisRange(int axis, float* min, float* max) override;
    void setAxisRange(int axis, float min, float max, bool notify, bool toMarks) override;
    void setHighlightRange(float from, float to) override;
    void fitInView() override;
    virtual void reservedSlot();

    // CIWnd.
    void OnNcCreate(CREATESTRUCT* create) override;
    void OnPaint(PAINTSTRUCT* paint) override;
    void OnMouseMove(POINT point, int keys) override;
    void OnLButtonDown(POINT point, int keys) override;
    void OnMButtonDown(POINT point, int keys) override;
    void OnLButtonUp(POINT point, int keys) override;
    void OnMButtonUp(POINT point, int keys) override;
    void OnLButtonDblClk(POINT point, int keys) override;
    void OnMouseWheel(POINT point, int keys, int delta) override;
    void OnCommand(int id) override;
    int OnSetCursor(HWND window, int hitCode, int mouseMessage) override;
    void OnKeyDown(int key, int flags) override;

    void setPointCount(int n);
    void setMark(int i, float x, float y, bool sync);
    void syncCurve(bool toMarks);
    void refresh(bool toMarks);
    void addPoint(POINT p, bool onCurve);
    void deleteSelected();

    // The .dgm file. Load validates the whole file before it changes the
    // control; both answer false (after telling the user) on a failure.
    bool saveToFile(const WCHAR* path);
    bool loadFromFile(const WCHAR* path);

    // Normalised coordinate <-> axis value.
    float toAxis(int axis, float u) const;
    float fromAxis(int axis, float value) const;
    bool colorTracks() const { return (controlFlags & kColorTracks) != 0; }
    bool marksMode() const { return (controlFlags & kMarksMode) != 0; }

    float xMin, yMin, xSpan, ySpan;
    float highlightFrom, highlightTo;
    float stored[4];
    Bezier curve;
    CdlSpline trackA, trackB;
    CdlArray<Vec2f> marks;
    int controlFlags;

private:
    void paintGrid(int axis, int n, float span, float minimum, bool logarithmic);
    void paintCurve();
    void keepYInView();
    void updateConstrainedBit();
    void saveDialog();
    void loadDialog();
    void editMark();
    void clearAll();
    void fitTracks();
};

}  // namespace CDLUtils
