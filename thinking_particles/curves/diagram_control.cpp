// The curve-editor control: mapping, editing, mouse and keys, menu commands.
#include "thinking_particles/curves/diagram_control.h"

#include "kelto_render_max/utils/cdl_log.h"
#include "thinking_particles/curves/c_text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace CDLUtils {

const float CDiagramControl::kHighlightUnset = 3.4028235e38f;

namespace {

const float kMinSpan = 1e-6f;
const float kMaxSpan = 1e9f;

// A view span kept away from 0 and infinity, its sign kept.
float boundSpan(float span) {
    // An infinite span keeps its sign and gets the largest size; NaN fails both comparisons and
    // becomes 1.
    if (!std::isfinite(span)) return span > 0 ? kMaxSpan : span < 0 ? -kMaxSpan : 1.0f;
    float a = std::fabs(span);
    if (a < kMinSpan) return span < 0 ? -kMinSpan : kMinSpan;
    if (a > kMaxSpan) return span < 0 ? -kMaxSpan : kMaxSpan;
    return span;
}

// Span 0 (or not finite) counts as 1 wherever it divides.
inline float divisorSpan(float span) { return span == 0 || !std::isfinite(span) ? 1.0f : span; }

// The test is negated so that NaN is caught too and ends at the lower limit. Converting NaN or a
// value outside the int range would be undefined behaviour.
inline int clampToInt(float v) {
    if (!(v >= -1e9f)) return v > 0 ? 1000000000 : -1000000000;
    if (v > 1e9f) return 1000000000;
    return int(v);
}

}  // namespace

// Both spans start at 0, which fromAxis treats as 1, so mapping works before a range has been set.
CDiagramControl::CDiagramControl()
    : xMin(0), yMin(0), xSpan(0), ySpan(0), highlightFrom(kHighlightUnset), highlightTo(kHighlightUnset),
      controlFlags(0) {
    stored[0] = 1.0f;
    stored[1] = 1.0f;
    stored[2] = 0.0625f;
    stored[3] = 0.25f;
    marks.growDivisor = 4;
    backBuffer.flags |= kBufferBottomUp | kBufferNormalized;
}

CDiagramControl::~CDiagramControl() {}

CIWnd* CDiagramControl::create() { return new (std::nothrow) CDiagramControl; }

void CDiagramControl::reservedSlot() {}

// Maps a normalized view position to a data value. On a logarithmic axis minimum and span are
// exponents: with minimum 0 and span 2, position 0.5 gives 10 to the power 1, that is 10. The cap
// of 1e10 keeps large exponents from overflowing.
float CDiagramControl::toAxis(int axis, float u) const {
    const float span = axis ? ySpan : xSpan, minimum = axis ? yMin : xMin;
    float v = u * span + minimum;
    if (controlFlags & (axis ? kLogY : kLogX)) v = std::min(std::pow(10.0f, v), 1e10f);
    return v;
}

// The inverse of toAxis, within its cap. Values of zero or below have no logarithm, so they are
// raised to 1e-30 and land at exponent -30, usually far outside the view.
float CDiagramControl::fromAxis(int axis, float value) const {
    const float span = axis ? ySpan : xSpan, minimum = axis ? yMin : xMin;
    if (controlFlags & (axis ? kLogY : kLogX)) value = std::log10(std::max(value, 1e-30f));
    return (value - minimum) / divisorSpan(span);
}

// The curve's constraint is switched off in marks mode and on otherwise. Colour tracks do not use
// the curve, so its flag is left alone.
void CDiagramControl::updateConstrainedBit() {
    if (colorTracks()) return;
    if (marksMode())
        curve.flags &= ~Bezier::kConstrained;
    else
        curve.flags |= Bezier::kConstrained;
}

void CDiagramControl::OnNcCreate(CREATESTRUCT* create) {
    setWindowStyleBits(false, WS_BORDER);
    setWindowStyleBits(true, WS_EX_CLIENTEDGE);
    // The low 16 bits of a window style belong to the window class; here they carry the control's
    // options. The upper bits of controlFlags hold other state and are kept.
    if (create) controlFlags = (controlFlags & ~0xFFFF) | int(DWORD(create->style) & 0xFFFF);
    updateConstrainedBit();
}

// --- points --------------------------------------------------------------------------

int CDiagramControl::getPointCount() { return marks.count; }

// Positions come from the normalized curve or tracks, not from marks, so syncCurve must have run
// after a change to marks. An index out of range gives (0,0).
void CDiagramControl::pointToClient(POINT* out, int i) {
    if (!out) return;
    *out = POINT{0, 0};
    const float w = float(std::max(backBuffer.width, 1)), h = float(std::max(backBuffer.height, 1));
    if (colorTracks()) {
        if (i < 0 || i >= trackA.count || i >= trackB.count) return;
        out->x = clampToInt(trackA.knots[i].value * w);
        out->y = clampToInt(trackB.knots[i].value * h);
        return;
    }
    if (i < 0 || i >= curve.points.count) return;
    out->x = clampToInt(curve.points.data[i].x * w);
    out->y = clampToInt(curve.points.data[i].y * h);
}

// In curve mode points come in triples of handle, key, handle, with the key at index 3k+1. Keys
// can always be hit, handles just around the current key: with current 5 the key is 5/3*3+1 = 4,
// so 3 and 5 are tested as well. Without a current point, -10 rules out all handles. Where marks
// overlap, the lowest index wins.
int CDiagramControl::hitTest(POINT p) {
    const int half = markSize / 2;
    const int n = getPointCount();
    const bool curveMode = !colorTracks();
    const int currentKey = current >= 0 ? current / 3 * 3 + 1 : -10;
    for (int i = 0; i < n; ++i) {
        if (curveMode && i % 3 != 1 && (i < currentKey - 1 || i > currentKey + 1)) continue;
        POINT c;
        pointToClient(&c, i);
        if (std::abs(c.x - p.x) <= half && std::abs(c.y - p.y) <= half) return i;
    }
    return -1;
}

// Marks and the curve or tracks behind them are resized together, since other methods use one
// index for both. The selection is cleared, and a current index past the new end is dropped.
void CDiagramControl::setPointCount(int n) {
    if (n < 0) n = 0;
    marks.setSize(n, nullptr, true);
    if (colorTracks()) {
        if (trackA.count != n) trackA.allocate(n);
        if (trackB.count != n) trackB.allocate(n);
    } else {
        curve.points.setSize(n, nullptr, true);
    }
    clearSelection();
    if (current >= n) setCurrent(-1);
}

// With sync off, several marks can be set in a row and followed by one syncCurve, as clearAll
// does; until then the drawn positions are out of date.
void CDiagramControl::setMark(int i, float x, float y, bool sync) {
    if (i < 0 || i >= marks.count) return;
    marks.data[i] = Vec2f(x, y);
    if (sync) syncCurve(false);
}

void CDiagramControl::fitTracks() {
    trackA.fit();
    trackB.fit();
}

// Marks hold data values; the curve and tracks hold view positions from 0 to 1 across the visible
// range. With toMarks the positions are kept and the values recomputed, otherwise the values are
// kept and the positions recomputed. The choice matters after a view change: false leaves the data
// alone and moves its picture, true leaves the picture and changes the data.
void CDiagramControl::syncCurve(bool toMarks) {
    if (toMarks) {
        // The tracks hold x and y of the same knots, so just the indices present in both can form
        // a mark.
        const int n = colorTracks() ? std::min(trackA.count, trackB.count) : curve.points.count;
        if (!marks.setSize(n, nullptr, true)) return;
        for (int i = 0; i < n; ++i) {
            if (colorTracks())
                marks.data[i] = Vec2f(toAxis(0, trackA.knots[i].value), toAxis(1, trackB.knots[i].value));
            else
                marks.data[i] = Vec2f(toAxis(0, curve.points.data[i].x), toAxis(1, curve.points.data[i].y));
        }
        return;
    }
    const int n = marks.count;
    if (!colorTracks()) {
        if (!curve.points.setSize(n, nullptr, true)) return;
        for (int i = 0; i < n; ++i) {
            curve.points.data[i].x = fromAxis(0, marks.data[i].x);
            curve.points.data[i].y = fromAxis(1, marks.data[i].y);
        }
        return;
    }
    // The track options are rebuilt from controlFlags on each pass, so a changed control option
    // takes effect at the next sync.
    const int clamp = (controlFlags & kTrackClamp) ? CdlSpline::kClamped : 0;
    trackA.flags = (trackA.flags & ~(CdlSpline::kLimitedTangents | CdlSpline::kInverseJustOutside |
                                     CdlSpline::kClamped)) | clamp |
                   ((controlFlags & kTrackALimited) ? CdlSpline::kLimitedTangents | CdlSpline::kInverseJustOutside : 0);
    trackB.flags = (trackB.flags & ~(CdlSpline::kLimitedTangents | CdlSpline::kClamped)) | clamp |
                   ((controlFlags & kTrackClamp) ? CdlSpline::kLimitedTangents : 0);
    if (trackA.count != n && !trackA.allocate(n)) return;
    if (trackB.count != n && !trackB.allocate(n)) return;
    trackA.flags |= clamp;
    trackB.flags |= clamp;
    for (int j = 0; j < n; ++j) {
        trackA.knots[j].value = fromAxis(0, marks.data[j].x);
        trackB.knots[j].value = fromAxis(1, marks.data[j].y);
    }
    if (!marksMode()) {
        // Knots in the order of their x; the current point follows its knot.
        const bool statesFit = selection.count == n;
        // Remembers which knot came from where, for the notifications below. If the allocation
        // fails, sorting still takes place and the notifications are left out.
        int* from = new (std::nothrow) int[size_t(std::max(n, 1))];
        for (int i = 0; i < n && from; ++i) from[i] = i;
        int newCurrent = current;
        // An exchange sort that carries both track values, the mark, the selection state and the
        // current index along. With x values 0.2, 0.9, 0.5 and current 1, knots 1 and 2 change
        // places and current becomes 2. Equal values are not swapped.
        for (int k = 0; k < n; ++k) {
            for (int g = k + 1; g < n; ++g) {
                if (!(trackA.knots[k].value > trackA.knots[g].value)) continue;
                std::swap(trackA.knots[k].value, trackA.knots[g].value);
                std::swap(trackB.knots[k].value, trackB.knots[g].value);
                std::swap(marks.data[k], marks.data[g]);
                if (statesFit) std::swap(selection.data[k], selection.data[g]);
                if (from) std::swap(from[k], from[g]);
                if (newCurrent == k)
                    newCurrent = g;
                else if (newCurrent == g)
                    newCurrent = k;
            }
        }
        setCurrent(newCurrent);
        fitTracks();
        // The parent is told after sorting and fitting are done, so a handler that reads the
        // control sees the final order.
        for (int i = 0; i < n && from; ++i)
            if (from[i] != i) notifyParent(kNotifyMoved, i);
        delete[] from;
        return;
    }
    fitTracks();
}

void CDiagramControl::refresh(bool toMarks) {
    syncCurve(toMarks);
    redraw();
    updateRangeFields();
}

// The point is given in back-buffer pixels. With onCurve a new track knot or curve key is placed
// on the existing shape; marks mode ignores it and appends at the end.
void CDiagramControl::addPoint(POINT p, bool onCurve) {
    const float w = float(std::max(backBuffer.width, 1)), h = float(std::max(backBuffer.height, 1));
    float u = float(p.x) / w, v = float(p.y) / h;
    int index = -1;
    bool curveInsert = false;
    if (marksMode()) {
        if (marks.setSize(marks.count + 1)) {
            index = marks.count - 1;
            marks.data[index] = Vec2f(toAxis(0, u), toAxis(1, v));
        }
    } else if (colorTracks()) {
        // The inverse gives a fractional knot position, and the new knot goes behind its whole
        // part: 1.4 inserts at index 2. Positions before the first or behind the last knot are
        // clamped to 0 and n.
        float g = trackA.inverse(u);
        float at = std::floor(g) + 1;
        const int n = marks.count;
        index = at <= 0 ? 0 : at >= float(n) ? n : int(at);
        if (onCurve) v = trackB.eval(g);
        Vec2f mark(toAxis(0, u), toAxis(1, v));
        if (marks.setSize(n + 1)) {
            // The tail moves up by one place to open the gap; the ranges overlap, so memmove is
            // required.
            if (n > index)
                std::memmove(static_cast<void*>(marks.data + index + 1), marks.data + index,
                             sizeof(Vec2f) * size_t(n - index));
            marks.data[index] = mark;
        } else {
            index = -1;
        }
    } else {
        // insertKey changes the curve itself, so the sync below must rebuild the marks from it.
        // The other two branches edit the marks, and syncing in the wrong direction would discard
        // the new point.
        index = curve.insertKey(Bezier::Point(u, v), onCurve);
        curveInsert = true;
    }
    syncCurve(curveInsert);
    redraw();
    updateRangeFields();
    if (index >= 0) notifyParent(kNotifyAdded, index);
    if (current >= 0) setCurrent(-1);
    clearSelection();
    if (index < 0 || index >= selection.count) return;
    setCurrent(index);
    selection.data[index] = 1;
}

// Tracks and marks mode delete single points. The curve deletes whole keys with their handles, and
// just when the current point is a key and at least two triples exist.
void CDiagramControl::deleteSelected() {
    const int n = marks.count;
    int selected = 0;
    for (int i = 0; i < selection.count; ++i) selected += selection.data[i] ? 1 : 0;
    if (current < 0 && selected == 0) return;
    const bool oneByOne = colorTracks() || marksMode();
    if (colorTracks() && n < 2) return;
    if (!oneByOne && (n < 6 || current % 3 != 1)) return;
    // The selection is read by mark index below, so the two must be equally long.
    if (selection.count != n) return;
    notifyParent(kNotifyDragBegin, 0);
    if (oneByOne) {
        int left = n;
        // Going from the back keeps the lower indices valid while marks are removed, so the
        // untouched selection array still matches the points yet to be visited.
        for (int i = n - 1; i >= 0; --i) {
            if (!selection.data[i]) continue;
            // A track keeps one knot.
            if (colorTracks() && left <= 1) break;
            marks.remove(i, 1, true);
            --left;
            notifyParent(kNotifyDeleted, i);
        }
    } else {
        int keys = n / 3;
        // Walks the keys from the last: with 9 points these are 7, 4 and 1. Removing three points
        // from i - 1 takes the key and both handles and leaves the triples before it aligned.
        for (int i = n - 2; i >= 1; i -= 3) {
            if (!selection.data[i]) continue;
            // The curve always keeps one key.
            if (keys <= 1) break;
            marks.remove(i - 1, 3, true);
            --keys;
            notifyParent(kNotifyDeleted, i);
        }
    }
    // The selection still has its old length and order here, so it is cleared before the closing
    // notification is sent.
    clearSelection();
    notifyParent(kNotifyDragEnd, 0);
    if (current >= 0) setCurrent(-1);
    syncCurve(false);
    redraw();
    updateRangeFields();
}

// --- axes ----------------------------------------------------------------------------

void CDiagramControl::setAxisRange(int axis, float min, float max, bool notify, bool toMarks) {
    if (axis != 0 && axis != 1) return;
    // On a logarithmic axis the limits are stored as exponents: 1 to 100 becomes minimum 0 and
    // span 2. A limit of zero or below gives no finite range and ends in the fallback, which then
    // stands for 1 to 10.
    if (controlFlags & (axis ? kLogY : kLogX)) {
        min = std::log10(min);
        max = std::log10(max);
    }
    float minimum = min, span = max - min;
    if (!std::isfinite(minimum) || !std::isfinite(span)) {
        minimum = 0;
        span = 1;
    }
    (axis ? yMin : xMin) = minimum;
    (axis ? ySpan : xSpan) = span;
    // The value is a bit mask of the changed axes: 1 for x, 2 for y.
    if (notify) notifyParent(kNotifyRange, 1 << axis);
    syncCurve(toMarks);
    redraw();
    updateRangeFields();
}

// Returns data values with the lower one first, even for a view with a negative span: minimum 10
// and span -10 give 0 and 10. A NaN range is not just hidden from the caller but replaced in the
// control itself.
void CDiagramControl::getAxisRange(int axis, float* min, float* max) {
    float& minimum = axis ? yMin : xMin;
    float& span = axis ? ySpan : xSpan;
    if (std::isnan(minimum) || std::isnan(span)) {
        minimum = 0;
        span = 1;
    }
    float lo = minimum, hi = minimum + span;
    if (controlFlags & (axis ? kLogY : kLogX)) {
        lo = std::pow(10.0f, lo);
        hi = std::pow(10.0f, hi);
    }
    if (lo > hi) std::swap(lo, hi);
    if (min) *min = lo;
    if (max) *max = hi;
}

void CDiagramControl::setHighlightRange(float from, float to) {
    highlightFrom = from;
    highlightTo = to;
    redraw();
}

void CDiagramControl::fitInView() {
    if (marks.count == 0) return;
    float lo[2] = {marks.data[0].x, marks.data[0].y}, hi[2] = {lo[0], lo[1]};
    for (int i = 1; i < marks.count; ++i) {
        lo[0] = std::min(lo[0], marks.data[i].x);
        hi[0] = std::max(hi[0], marks.data[i].x);
        lo[1] = std::min(lo[1], marks.data[i].y);
        hi[1] = std::max(hi[1], marks.data[i].y);
    }
    // A range too narrow to view is widened first. On a logarithmic axis less than one decade is
    // spread around the geometric mean: 2 to 8 has mean 4 and becomes about 1.33 to 12. On a
    // linear axis a flat range is padded: a constant 5 becomes 4.895 to 5.105.
    for (int axis = 0; axis < 2; ++axis) {
        float mn = lo[axis], mx = hi[axis];
        if (controlFlags & (axis ? kLogY : kLogX)) {
            if (mx / mn < 10) {
                float g = std::sqrt(mn * mx);
                mn = g / 3;
                mx = g * 3;
            }
        } else if (mx - mn <= std::fabs(mx) * 1e-5f) {
            // Widened on both sides whatever the sign of the values.
            mx += std::fabs(mx) * 0.001f + 0.1f;
            mn -= std::fabs(mn) * 0.001f + 0.1f;
        }
        // The axes are set without notification, so the parent gets a single message with the mask
        // 3 for both. The marks keep their values.
        setAxisRange(axis, mn, mx, false, false);
    }
    notifyParent(kNotifyRange, 3);
    syncCurve(false);
    redraw();
    updateRangeFields();
}

// --- menu --------------------------------------------------------------------------------

void CDiagramControl::appendMenuItems(HMENU menu) {
    // The item is offered for a key of the curve, not for a handle or a track knot; OnCommand
    // repeats this test before it acts.
    if (colorTracks() || current < 0 || current % 3 != 1 || current >= curve.points.count) return;
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    const bool smooth = (curve.points.data[current].flags & Bezier::kSmooth) != 0;
    AppendMenuW(menu, MF_STRING | (smooth ? MF_CHECKED : 0), kCmdSmooth, u"Smooth");
}

// The control is never left empty: tracks restart with two knots, the curve with three points,
// which make one key and its handles.
void CDiagramControl::clearAll() {
    if (!colorTracks()) curve.points.setSize(0);
    if (current >= 0) setCurrent(-1);
    if (colorTracks()) {
        setPointCount(2);
        setMark(0, 1.0f, 0.5f, false);
        setMark(1, 2.0f, 0.5f, false);
    } else {
        setPointCount(3);
        setMark(0, 1.0f, 0.5f, false);
        setMark(1, 2.0f, 0.5f, false);
        setMark(2, 3.0f, 0.5f, false);
    }
    syncCurve(false);
    fitInView();
    refresh(false);
    notifyParent(kNotifyReplaced, 0);
    notifyParent(kNotifyRange, 0);
}

void CDiagramControl::editMark() {
    if (current < 0 || current >= marks.count) return;
    // Input runs its own message loop, in which the control can still receive messages. The index
    // is fixed here and checked again against the count afterwards.
    const int index = current;
    char text[256];
    cFormat(text, sizeof text, "x=%f y=%f", double(marks.data[index].x), double(marks.data[index].y));
    WCHAR wide[256];
    toWide(text, wide, 256);
    Input(u"Coordinates", wide, 256, hWnd);
    toNarrow(wide, text, sizeof text);
    float x = 0, y = 0;
    // Both numbers must be read and finite, otherwise the mark stays as it was.
    if (cScan(text, "x=%f y=%f", &x, &y) < 2 || !std::isfinite(x) || !std::isfinite(y)) {
        reportError("Invalid input");
        return;
    }
    if (index >= marks.count) return;
    // A curve point goes through setPoint, which may affect other points, so the marks are then
    // rebuilt from the curve. A track mark is written directly and pushed to the tracks.
    if (!colorTracks()) {
        curve.setPoint(index, fromAxis(0, x), fromAxis(1, y));
        refresh(true);
    } else {
        marks.data[index] = Vec2f(x, y);
        syncCurve(false);
    }
    notifyParent(kNotifyEdited, current);
}

void CDiagramControl::OnCommand(int id) {
    MultiPoint::OnCommand(id);
    switch (id) {
        case kCmdDeleteSelected: deleteSelected(); break;
        case kCmdFitInView: fitInView(); break;
        case kCmdClearAll: clearAll(); break;
        case kCmdEditMark: editMark(); break;
        case kCmdAddMark: addPoint(zoomPoint, false); break;
        case kCmdSave: saveDialog(); break;
        case kCmdLoad: loadDialog(); break;
        case kCmdSmooth: {
            if (colorTracks() || current < 0 || current % 3 != 1 || current >= curve.points.count) break;
            Bezier::Point& key = curve.points.data[current];
            key.flags ^= Bezier::kSmooth;
            if (key.flags & Bezier::kSmooth) {
                // The incoming handle is set to the place it already has, so that setPoint runs
                // with the smooth flag on. The point is copied first because the call works on the
                // same array.
                const Bezier::Point in = curve.points.data[current - 1];
                curve.setPoint(current - 1, in.x, in.y);
            }
            refresh(true);
            notifyParent(kNotifyEdited, current);
            break;
        }
        case kCmdToggleLogX:
            // The marks hold plain data values, so they stay valid when the scale changes. The
            // stored range does not, since its meaning switches between values and exponents;
            // fitInView computes it anew.
            controlFlags ^= kLogX;
            fitInView();
            break;
        case kCmdToggleLogY:
            controlFlags ^= kLogY;
            fitInView();
            break;
        default: break;
    }
}

// --- mouse and keys ------------------------------------------------------------------------

void CDiagramControl::OnLButtonDown(POINT p, int keys) {
    controlFlags &= ~kDataFollowsView;
    const int i = hitTest(p);
    const int w = backBuffer.width, h = backBuffer.height;
    // A point takes precedence over the margin, so points close to the border can still be
    // dragged. The left and right margins scale y, the top and bottom ones x, and a corner scales
    // both.
    if (i < 0) {
        if (p.x < kMargin || p.x > w - kMargin) controlFlags |= kScalingY;
        if (p.y < kMargin || p.y > h - kMargin) controlFlags |= kScalingX;
    }
    if (controlFlags & (kScalingX | kScalingY)) {
        setCurrent(i);
        anchor = p;
        // With the mouse captured, moves and the button release arrive even when the pointer
        // leaves the window.
        if (hWnd) SetCapture(hWnd);
        return;
    }
    MultiPoint::OnLButtonDown(p, keys);
}

void CDiagramControl::OnMButtonDown(POINT p, int keys) {
    controlFlags &= ~kDataFollowsView;
    if (!(controlFlags & (kScalingX | kScalingY))) controlFlags |= kPanning;
    // Control makes the data follow the view: OnMouseMove then recomputes the values instead of
    // the positions. The begin message sent here is paired with the end message in OnMButtonUp.
    if (keys & MK_CONTROL) {
        notifyParent(kNotifyViewChangeBegin, 0);
        controlFlags |= kDataFollowsView;
    }
    anchor = p;
    if (hWnd) SetCapture(hWnd);
}

void CDiagramControl::OnMouseMove(POINT p, int keys) {
    if (interaction & kRubberBand) {
        MultiPoint::OnMouseMove(p, keys);
        return;
    }
    const float w = float(std::max(backBuffer.width, 1)), h = float(std::max(backBuffer.height, 1));
    if (interaction & kDragging) {
        // A pointer within 3 pixels of the press position moves nothing, so a slightly shaky click
        // does not shift a point.
        if (std::abs(p.x - pressPoint.x) <= 3 && std::abs(p.y - pressPoint.y) <= 3) return;
        if (current < 0 || current >= marks.count || selection.count != marks.count) return;
        // During a point drag anchor is an offset added to the pointer; while scaling or panning
        // it is the last pointer position.
        const float nu = float(p.x + anchor.x) / w, nv = float(p.y + anchor.y) / h;
        if (colorTracks()) {
            float nx = toAxis(0, nu), ny = toAxis(1, nv);
            // The current knot stops at its neighbours' x, which keeps it in order and spares
            // syncCurve a re-sort on its account.
            if (!(controlFlags & (kFreeTrackX | kMarksMode))) {
                if (current > 0) nx = std::max(nx, marks.data[current - 1].x);
                if (current + 1 < marks.count) nx = std::min(nx, marks.data[current + 1].x);
            }
            float dx = nx - marks.data[current].x;
            float dy = ny - marks.data[current].y;
            // One shift serves the whole selection, so it is limited by each selected mark in turn
            // to keep y between -0.1 and 1.1. A mark at 0.9 cuts a shift of 0.5 to 0.2.
            if (controlFlags & kKeepYInView) {
                for (int i = 0; i < marks.count; ++i) {
                    if (!selection.data[i]) continue;
                    dy = std::max(dy, -0.1f - marks.data[i].y);
                    dy = std::min(dy, 1.1f - marks.data[i].y);
                }
            }
            for (int i = 0; i < marks.count; ++i) {
                if (!selection.data[i]) continue;
                marks.data[i].x += dx;
                marks.data[i].y += dy;
            }
            syncCurve(false);
            redraw();
            updateRangeFields();
            for (int i = 0; i < selection.count; ++i)
                if (selection.data[i]) notifyParent(kNotifyMoved, i);
        } else if (current % 3 == 1 && current < curve.points.count) {
            // Rounds down to whole triples, so that k + 1 stays inside the array below.
            const int keys3 = curve.points.count / 3 * 3;
            float dx = nu - curve.points.data[current].x, dy = nv - curve.points.data[current].y;
            for (int k = 1; k < keys3; k += 3) {
                if (!selection.data[k]) continue;
                // A key is constrained when its neighbour in the direction of travel stays behind;
                // a selected neighbour moves along and is no obstacle. This pass finishes before
                // the first point moves, since it relies on the old positions.
                const int neighbour = dx > 0 ? k + 3 : k - 3;
                if (neighbour >= 0 && neighbour < keys3 && !selection.data[neighbour]) curve.constrainMove(k, dx);
            }
            for (int k = 1; k < keys3; k += 3) {
                if (!selection.data[k]) continue;
                // Both handles move with their key, so the tangents keep their shape.
                for (int i = k - 1; i <= k + 1; ++i) {
                    curve.points.data[i].x += dx;
                    curve.points.data[i].y += dy;
                }
            }
            syncCurve(true);
            redraw();
            updateRangeFields();
            for (int k = 1; k < keys3; k += 3)
                if (selection.data[k]) notifyParent(kNotifyMoved, k);
        } else {
            curve.setPoint(current, nu, nv);
            syncCurve(true);
            redraw();
            updateRangeFields();
            notifyParent(kNotifyMoved, current);
        }
        SetCursor(LoadCursorW(nullptr, IDC_SIZEALL));
        return;
    }
    int changed = 0;
    // The minimum stays and the span changes so that the value grabbed stays under the pointer:
    // dragging from row 100 to row 200 halves ySpan. Rows at or below 0 are skipped, as they would
    // divide by zero or flip the axis.
    if ((controlFlags & kScalingY) && p.x >= 0 && p.x < backBuffer.width && p.y > 0 && anchor.y > 0) {
        ySpan = boundSpan(ySpan * float(anchor.y) / float(p.y));
        anchor.y = p.y;
        changed |= 2;
    }
    if ((controlFlags & kScalingX) && p.y >= 0 && p.y < backBuffer.height && p.x > 0 && anchor.x > 0) {
        xSpan = boundSpan(xSpan * float(anchor.x) / float(p.x));
        anchor.x = p.x;
        changed |= 1;
    }
    if (controlFlags & kPanning) {
        if (p.x != anchor.x || p.y != anchor.y) {
            // The content follows the pointer: 10 pixels to the right in a width of 100 with xSpan
            // 2 lower xMin by 0.2.
            xMin += float(anchor.x - p.x) / w * xSpan;
            yMin += float(anchor.y - p.y) / h * ySpan;
            changed |= 3;
        }
        anchor = p;
    }
    if (!changed) return;
    const bool follows = (controlFlags & kDataFollowsView) != 0;
    // Bits 1 and 2 name the changed axes, and 4 says that the data follows the view.
    notifyParent(kNotifyRange, changed | (follows ? 4 : 0));
    syncCurve(follows);
    redraw();
    updateRangeFields();
}

void CDiagramControl::OnLButtonUp(POINT p, int keys) {
    if (controlFlags & (kScalingX | kScalingY)) {
        controlFlags &= ~(kScalingX | kScalingY);
        if (hWnd && GetCapture() == hWnd) ReleaseCapture();
        return;
    }
    MultiPoint::OnLButtonUp(p, keys);
}

void CDiagramControl::OnMButtonUp(POINT, int) {
    // The end message depends on the flag, so it is sent before the flag is cleared.
    if (controlFlags & kDataFollowsView) notifyParent(kNotifyViewChangeEnd, 0);
    controlFlags &= ~(kPanning | kDataFollowsView);
    if (hWnd && GetCapture() == hWnd) ReleaseCapture();
}

void CDiagramControl::OnLButtonDblClk(POINT p, int) {
    if (hitTest(p) >= 0)
        OnCommand(kCmdEditMark);
    else
        addPoint(p, false);
}

// Zooms around the pointer by moving the minimum along with the span. With width 100, xMin 0,
// xSpan 8 and the pointer at 50, a factor of 1.125 gives xMin -0.5 and xSpan 9, and the middle
// still shows 4. Over a margin the axis across it is left out, so the other can be zoomed alone.
void CDiagramControl::OnMouseWheel(POINT p, int keys, int delta) {
    const int w = backBuffer.width, h = backBuffer.height;
    if (p.x < 0 || p.y < 0 || p.x >= w || p.y >= h) return;
    const float f = delta < 0 ? 1.125f : 0.8888889f;
    if (p.x >= kMargin && p.x <= w - kMargin) {
        xMin += (1 - f) * xSpan * float(p.x) / float(w);
        xSpan = boundSpan(xSpan * f);
    }
    if (p.y >= kMargin && p.y <= h - kMargin) {
        yMin += (1 - f) * ySpan * float(p.y) / float(h);
        ySpan = boundSpan(ySpan * f);
    }
    if (!(keys & MK_CONTROL)) {
        notifyParent(kNotifyRange, 3);
        updateRangeFields();
        refresh(false);
        return;
    }
    // 7 is both axes plus the bit for data that follows the view. The refresh between the begin
    // and end messages rewrites the marks for the new range.
    notifyParent(kNotifyRange, 7);
    updateRangeFields();
    notifyParent(kNotifyViewChangeBegin, 0);
    refresh(true);
    notifyParent(kNotifyViewChangeEnd, 0);
}

void CDiagramControl::OnKeyDown(int key, int) {
    // Delete is ignored while this window holds the mouse capture, so points do not vanish in the
    // middle of a drag.
    if (key == VK_DELETE && !(hWnd && GetCapture() == hWnd)) deleteSelected();
}

int CDiagramControl::OnSetCursor(HWND, int hitCode, int) {
    if (hitCode != HTCLIENT) return 0;
    POINT p;
    getCursorPos(&p);
    const int w = backBuffer.width, h = backBuffer.height;
    LPCWSTR cursor = nullptr;
    // The order matches OnLButtonDown, so the cursor announces what a press would do: a point
    // first, then the margins. In a corner, where both axes scale, the vertical arrow is shown.
    if (hitTest(p) >= 0)
        cursor = IDC_SIZEALL;
    else if (p.x < kMargin || p.x > w - kMargin)
        cursor = IDC_SIZENS;
    else if (p.y < kMargin || p.y > h - kMargin)
        cursor = IDC_SIZEWE;
    // A result of 0 tells the caller that no cursor was set here.
    if (!cursor) return 0;
    SetCursor(LoadCursorW(nullptr, cursor));
    return 1;
}

}  // namespace CDLUtils
