// The paint of the curve-editor control: background, highlight band, the
// value grid with labels, zero lines, the rubber band and the curve or the
// tracks with their points, all into the back buffer.
#include "thinking_particles/curves/diagram_control.h"

#include "thinking_particles/curves/c_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace CDLUtils {

namespace {

const uint32_t kBackground = 0xFFFFFF;
const uint32_t kDisabledBackground = 0x505050;
const uint32_t kHighlight = 0xFFFF00;
const uint32_t kLabel = 0xB4B4B4;
const uint32_t kZeroLine = 0;
const uint32_t kCurve = 0xFF0000;
const uint32_t kTangent = 0x808080;
const uint32_t kKey = 0x0000FF;
const uint32_t kSelected = 0xFF00FF;
const uint32_t kHandle = 0x008000;
const uint32_t kCurrentHandle = 0xFF8000;

// Floats clamped before every conversion to an integer.
inline int toInt(float v) {
    // The negated test also catches NaN, which fails every comparison. NaN is not above 0 either,
    // so it becomes the lower limit, and the cast below sees only values that fit an int.
    if (!(v >= -1e9f)) return v > 0 ? 1000000000 : -1000000000;
    if (v > 1e9f) return 1000000000;
    return int(v);
}

inline int64_t toInt64(double v) {
    // Same scheme as toInt, NaN included, with limits that a double holds exactly and an int64_t
    // holds with room to spare.
    if (!(v >= -1e15)) return v > 0 ? int64_t(1e15) : int64_t(-1e15);
    if (v > 1e15) return int64_t(1e15);
    return int64_t(v);
}

// Span 0 counts as 1.
inline float usableSpan(float span) { return span == 0 || !std::isfinite(span) ? 1.0f : span; }

// Units change at half of the next one: 499 prints as 499, 500 as 0.5K and 500000 as 0.5M. The
// trailing spaces count in the measured width and so keep a gap between neighbouring labels.
void labelText(char* out, int size, double value) {
    if (value >= 500000)
        cFormat(out, size, "%.1fM  ", value / 1e6);
    else if (value >= 500)
        cFormat(out, size, "%.1fK  ", value / 1000);
    else
        cFormat(out, size, "%g  ", value);
}

}  // namespace

void CDiagramControl::keepYInView() {
    const bool logarithmic = (controlFlags & kLogY) != 0;
    const float lo = -0.1f;
    // On a logarithmic axis the view is held in exponents, and 0.041392684 is log10(1.1), the same
    // upper limit as on the linear axis. No lower limit applies there, because values near zero
    // have ever smaller exponents.
    const float hi = logarithmic ? 0.041392684f : 1.1f;
    float minimum = yMin, span = ySpan;
    if (!std::isfinite(minimum) || !std::isfinite(span)) {
        minimum = 0;
        span = 1;
    }
    // With minimum -0.5 and span 1 the view moves up to -0.1 and keeps its span. With span 2 the
    // top would be 1.9, so the span shrinks to 1.2. A view that only sticks out at the top slides
    // down instead: 0.5 with span 1 becomes 0.1.
    if (!logarithmic && minimum < lo) {
        minimum = lo;
        if (minimum + span > hi) span = hi - lo;
    } else if (minimum + span > hi) {
        minimum = hi - span;
    }
    // OnPaint calls this method and redraw asks for another paint, so a view that already fits
    // must leave here or painting would never settle.
    if (minimum == yMin && span == ySpan) return;
    // The fields are set before the notification so that a parent asking for the range gets the
    // corrected one.
    yMin = minimum;
    ySpan = span;
    notifyParent(kNotifyRange, 2);
    syncCurve(false);
    redraw();
    updateRangeFields();
}

// Walks the axis pixel by pixel and compares the grid cell of each pixel with that of the one
// before. A change means a grid value lies between them, and its rank decides the line's strength
// and whether a label fits.
void CDiagramControl::paintGrid(int axis, int n, float spanIn, float minimum, bool logarithmic) {
    if (n <= 0) return;
    const double span = usableSpan(spanIn);
    const int other = axis ? backBuffer.width : backBuffer.height;
    // Cells are two decades finer than the span: span 1 gives 0.01 and span 250 gives 1. The 1e-4
    // keeps an exact power of ten from dropping a decade through rounding. On a logarithmic axis
    // one cell is one decade.
    const double base = logarithmic ? 1.0 : std::pow(10.0, std::floor(std::log10(std::fabs(span)) + 1e-4) - 2);
    double previous = 0;
    for (int k = 0; k < n; ++k) {
        const double t = double(k) / double(n) * span + minimum;
        // The first pixel is compared with itself, so it never starts a line.
        const double w = k == 0 ? t : previous;
        previous = t;
        const int64_t E = toInt64(std::floor(t / base)), G = toInt64(std::floor(w / base));
        int64_t a = 0, b = 0;
        int e = 0;
        double g = 1;
        if (logarithmic) {
            // The ratio between the values of two neighbouring pixels sets how finely a decade is
            // divided. Span 2 over 200 pixels gives about 1.023, hence e = 2, and a and b count
            // tenths of the leading digit, from 10 to 99.
            const double step = std::pow(10.0, span / double(n));
            e = step > 1 ? -int(toInt64(std::round(std::log10(step - 1)))) : 0;
            e = std::max(-30, std::min(30, e));
            a = toInt64(std::floor(std::pow(10.0, t - double(E) + e - 1)));
            b = toInt64(std::floor(std::pow(10.0, w - double(G) + e - 1)));
            g = std::pow(10.0, 1 - e);
        }
        const bool crossing = a != b && e != 0;
        const bool signChange = (w > 0) != (t > 0);
        if (E == G && !signChange && !crossing) continue;
        // Pixels per cell: 500 pixels over span 1 with cells of 0.01 give 5.
        double P = base * double(n) / span;
        int64_t c, d;
        if (E == G && crossing && !signChange) {
            P = P * g * 0.5;
            c = 1;
            const bool s10 = a / 10 == b / 10;
            // Picks the coarsest subdivision crossed inside a decade. From b = 19 to a = 20 the
            // tens change but the hundreds don't, so d is 10, and with g = 0.1 the label's
            // mantissa is 2.
            d = a / 100 == b / 100 ? (s10 ? 1 : 10) : (s10 ? 10 : 100);
        } else if (signChange) {
            // A step this large rounds a small cell index down to 0, so the label reads 0 on a
            // linear axis and 1 on a logarithmic one. It also makes the computed spacing large,
            // which favours this label.
            c = 10000;
            d = 1;
        } else {
            // Ends as the largest of 1, 5, 10, 50, 100 and 500 whose multiple was crossed. From 99
            // to 100 it goes 10, then 50, then 100.
            int64_t I = 1;
            const bool by5 = E / 5 != G / 5, by10 = E / 10 != G / 10;
            if (by5) I = 5;
            if (by10 && by5) I = 10;
            if (by10 && !by5) I = 2;
            if (E / 50 != G / 50) I *= 5;
            c = E / 100 != G / 100 ? 2 * I : I;
            if (E / 500 != G / 500) c *= 5;
            d = 1;
        }
        // Division rounds toward zero, so below zero the multiple of 5 is crossed between -5 and
        // -4 and the earlier index holds it. The remainder then snaps to the multiple even if a
        // pixel skipped it: 48 to 51 gives 50.
        const int64_t M = t >= 0 ? E : G;
        const int64_t p = M - (M % c);
        double value, f = 1;
        if (!logarithmic) {
            value = base * double(p);
        } else {
            value = std::pow(10.0, double(p));
            if (E == G && crossing && !signChange) {
                const double mantissa = double(a - a % d) * g;
                value *= mantissa;
                P *= double(d);
                // Lines crowd together towards the end of a decade, so the room for a label
                // shrinks as the mantissa grows.
                f = mantissa != 0 ? 1 / mantissa : 1;
            }
        }
        char text[64];
        labelText(text, sizeof text, value);
        int lw = 0, lh = 0;
        measureText(&lw, &lh, "%s", text);
        WCHAR wide[64];
        toWide(text, wide, 64);
        const double spacing = f * P * double(c);
        if (axis == 1) {
            if (spacing > 1.5 * lh) textOut(0, k + lh, wide, kLabel);
        } else if (spacing > lw) {
            textOut(k, lh, wide, kLabel);
        }
        // Zero gets its label here but no grid line, since OnPaint draws the zero lines itself.
        if (signChange) continue;
        // Half the line spacing is the weight, so coarser lines weigh more. With 5 pixels per
        // cell, a step of 10 gives 25 and a step of 1 gives 2.
        const int m = int(std::max(0.0, std::min(127.0, 0.5 * P * double(c))));
        if (m == 0) continue;  // 256 in a byte would carry into the next channel
        const uint32_t grey = uint32_t(256 - m) * 0x010101u;
        for (int o = 0; o < other; ++o) {
            if (axis == 0)
                addToPixel(k, o, grey);
            else
                addToPixel(o, k, grey);
        }
    }
}

void CDiagramControl::paintCurve() {
    const float w = float(std::max(backBuffer.width, 1)), h = float(std::max(backBuffer.height, 1));
    // Points are drawn in normalised units, so the radius is divided by the buffer size to stay
    // constant in pixels: mark size 9 on a width of 200 gives 4 / 200 = 0.02.
    const float rx = float(markSize / 2) / w, ry = float(markSize / 2) / h;
    if (colorTracks()) {
        const int n = std::min(trackA.count, trackB.count);
        if (n < 1) return;
        // In marks mode both tracks are sampled at the same parameter, ten steps per knot
        // interval, so the path may turn back in x. Otherwise y is drawn as a function of x, by
        // inverting trackA to find the parameter for trackB.
        if (marksMode()) {
            backBuffer.penX = trackA.knots[0].value;
            backBuffer.penY = trackB.knots[0].value;
            for (int i = 0; float(i) * 0.1f < float(n - 1); ++i) {
                const float s = float(i) * 0.1f;
                lineTo(trackA.eval(s), trackB.eval(s), kCurve);
            }
        } else {
            backBuffer.penX = 0;
            backBuffer.penY = trackB.eval(trackA.inverse(0));
            const int rows = backBuffer.height;
            for (int k = 1; k < rows; ++k) {
                const float x = float(k) / float(rows - 1);
                lineTo(x, trackB.eval(trackA.inverse(x)), kCurve);
            }
        }
        const uint32_t knot = GetSysColor(COLOR_BTNSHADOW);
        for (int k = 0; k < n; ++k) {
            const bool marked = isSelected(k) || k == current;
            drawEllipse(trackA.knots[k].value, trackB.knots[k].value, rx, ry, marked ? kSelected : knot, true);
        }
        return;
    }
    if (curve.points.count % 3 != 0) return;
    const int keys = curve.points.count / 3;
    if (keys < 1) return;
    float x, y;
    // Indices far outside the keys bring in the parts of the curve before the first key and after
    // the last one. Between them the curve is sampled 50 times per key.
    curve.evalAtIndex(-1000, x, y);
    backBuffer.penX = x;
    backBuffer.penY = y;
    curve.evalAtIndex(0, x, y);
    lineTo(x, y, kCurve);
    for (int i = 0; float(i) * 0.02f < float(keys); ++i) {
        curve.evalAtIndex(float(i) * 0.02f, x, y);
        lineTo(x, y, kCurve);
    }
    curve.evalAtIndex(float(keys) + 1000, x, y);
    lineTo(x, y, kCurve);
    const Bezier::Point* p = curve.points.data;
    const bool hasCurrent = current >= 0 && current < curve.points.count;
    // Any member of a triple leads to its middle point: current 5 gives key 4 with handles 3 and
    // 5. Both neighbours exist because the count is a multiple of 3.
    const int key = hasCurrent ? current / 3 * 3 + 1 : -1;
    if (hasCurrent) {
        drawLine(p[key].x, p[key].y, p[key + 1].x, p[key + 1].y, kTangent, 0);
        drawLine(p[key].x, p[key].y, p[key - 1].x, p[key - 1].y, kTangent, 0);
    }
    for (int k = 1; k < curve.points.count; k += 3) {
        const bool marked = isSelected(k) || k == current;
        drawEllipse(p[k].x, p[k].y, rx, ry, marked ? kSelected : kKey, true);
    }
    // Drawn after the keys so that the handles of the current key stay visible where they overlap.
    if (hasCurrent) {
        drawEllipse(p[key + 1].x, p[key + 1].y, rx, ry, current == key + 1 ? kCurrentHandle : kHandle, true);
        drawEllipse(p[key - 1].x, p[key - 1].y, rx, ry, current == key - 1 ? kCurrentHandle : kHandle, true);
    }
}

// Paints from back to front, each layer over the previous one, and needs an existing back buffer.
void CDiagramControl::OnPaint(PAINTSTRUCT*) {
    BackBuffer& b = backBuffer;
    if (!b.pixels) return;
    const int w = b.width, h = b.height;
    const bool enabled = hWnd && IsWindowEnabled(hWnd);
    const uint32_t background = enabled ? kBackground : kDisabledBackground;
    for (size_t i = 0, n = size_t(w) * size_t(h); i < n; ++i) b.pixels[i] = background;
    // Must run before the spans are read below, because it may change yMin and ySpan.
    if (controlFlags & kKeepYInView) keepYInView();
    const float xs = usableSpan(xSpan), ys = usableSpan(ySpan);
    if (enabled && highlightFrom != kHighlightUnset && highlightTo != kHighlightUnset)
        fillRect(toInt((highlightFrom - xMin) / xs * float(w)), 0, toInt((highlightTo - highlightFrom) / xs * float(w)), h,
                 kHighlight);
    paintGrid(0, w, xSpan, xMin, (controlFlags & kLogX) != 0);
    paintGrid(1, h, ySpan, yMin, (controlFlags & kLogY) != 0);
    // Value 0 lies at -yMin / ys of the height, rounded to the nearest pixel: yMin -0.1, span 1.2
    // and height 240 give row 20.
    fillRect(0, toInt(std::floor(0.5f - float(h) * yMin / ys)), w, 1, kZeroLine);
    fillRect(toInt(std::floor(0.5f - float(w) * xMin / xs)), 0, 1, h, kZeroLine);
    if (interaction & kRubberBand) {
        POINT cursor;
        getCursorPos(&cursor);
        drawDottedRect(anchor.x, anchor.y, cursor.x, cursor.y);
    }
    if (marks.count >= 1) paintCurve();
}

}  // namespace CDLUtils
