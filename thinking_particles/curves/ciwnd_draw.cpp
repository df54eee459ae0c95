// Software drawing on the back buffer of a window: pixels, rectangles,
// anti-aliased points, lines and ellipses, and text through the buffer's
// device context.
#include "kelto_render_max/utils/ciwnd.h"
#include "thinking_particles/curves/c_text.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>

namespace CDLUtils {

namespace {

// Blends one channel byte towards a colour byte by w / 2048.
inline uint32_t blendByte(uint32_t c, uint32_t target, int w) {
    // A weight of 2048 gives the target itself; 100 towards 200 by 1024 gives 150.
    int v = int(c) + ((int(target) - int(c)) * w >> 11);
    return uint32_t(v) & 0xFF;
}

// Works on three channels with the first in the low byte; the top byte of the result is 0.
inline uint32_t blendPixel(uint32_t pixel, uint32_t color, int w) {
    uint32_t r = blendByte(pixel & 0xFF, color & 0xFF, w);
    uint32_t g = blendByte((pixel >> 8) & 0xFF, (color >> 8) & 0xFF, w);
    uint32_t b = blendByte((pixel >> 16) & 0xFF, (color >> 16) & 0xFF, w);
    return r | (g << 8) | (b << 16);
}

// A float as an int for pixel loops: clamped first (NaN becomes lo).
inline int clampToInt(float v, int lo, int hi) {
    // The negated comparison is also true for NaN, which a plain v < lo would let through to the
    // conversion.
    if (!(v >= float(lo))) return lo;
    if (v >= float(hi)) return hi;
    return int(v);
}

}  // namespace

void CIWnd::addToPixel(int x, int y, uint32_t color) {
    const BackBuffer& b = backBuffer;
    if (!b.pixels) return;
    if (b.flags & kBufferBottomUp) y = b.height - y - 1;
    if (x < 0 || y < 0 || x >= b.width || y >= b.height) return;
    uint32_t& p = b.pixels[size_t(y) * size_t(b.width) + size_t(x)];
    // Each channel wraps modulo 256 instead of saturating: 200 plus 100 gives 44. The mask keeps a
    // carry out of the next channel.
    uint32_t r = ((p & 0xFF) + (color & 0xFF)) & 0xFF;
    uint32_t g = (((p >> 8) & 0xFF) + ((color >> 8) & 0xFF)) & 0xFF;
    uint32_t bl = (((p >> 16) & 0xFF) + ((color >> 16) & 0xFF)) & 0xFF;
    p = r | (g << 8) | (bl << 16);
}

void CIWnd::fillRect(int x, int y, int w, int h, uint32_t color) {
    const BackBuffer& b = backBuffer;
    if (!b.pixels) return;
    // 64-bit values keep the negation and the sums below from overflowing for extreme arguments.
    int64_t X = x, Y = y, W = w, H = h;
    if (b.flags & kBufferBottomUp) {
        // Flipping the start row also reverses the direction of the height. In a buffer 100 high,
        // y 10 and h 5 become 89 and -5, which the step for negative heights turns into rows 85 to
        // 89.
        H = -H;
        Y = int64_t(b.height) - Y - 1;
    }
    if (W < 0) {
        // A negative width extends left and still includes the starting pixel: x 10 with w -3
        // covers 8 to 10.
        X = X + W + 1;
        W = -W;
    }
    if (H < 0) {
        Y = Y + H + 1;
        H = -H;
    }
    int64_t x0 = std::max<int64_t>(X, 0), x1 = std::min<int64_t>(X + W, b.width);
    int64_t y0 = std::max<int64_t>(Y, 0), y1 = std::min<int64_t>(Y + H, b.height);
    for (int64_t row = y0; row < y1; ++row)
        for (int64_t col = x0; col < x1; ++col) b.pixels[size_t(row) * size_t(b.width) + size_t(col)] = color & 0xFFFFFFu;
}

void CIWnd::drawDottedRect(int x0, int y0, int x1, int y1) {
    const BackBuffer& b = backBuffer;
    if (!b.pixels) return;
    const bool flip = (b.flags & kBufferBottomUp) != 0;
    auto put = [&](int x, int y, int position) {
        if (flip) y = b.height - y - 1;
        if (x < 0 || y < 0 || x >= b.width || y >= b.height) return;
        // Four black pixels alternate with four white ones. The phase comes from the caller's
        // coordinate, not from the corner, so the dots stay in place while the rectangle is
        // resized.
        b.pixels[size_t(y) * size_t(b.width) + size_t(x)] = (position / 4) % 2 ? 0xFFFFFFu : 0u;
    };
    // Only the part of each edge that can reach the buffer is walked.
    const int lo = std::min(x0, x1), hi = std::max(x0, x1);
    for (int x = std::max(lo, -1); x <= std::min(hi, b.width); ++x) {
        put(x, y0, x);
        put(x, y1, x);
    }
    const int loY = std::min(y0, y1), hiY = std::max(y0, y1);
    for (int y = std::max(loY, -1); y <= std::min(hiY, b.height); ++y) {
        put(x0, y, y);
        put(x1, y, y);
    }
}

// Spreads one point over the four pixels around it by bilinear weights. Scaling comes before the
// flip, because the flip works in pixel rows.
void CIWnd::plotPoint(float x, float y, uint32_t color) {
    const BackBuffer& b = backBuffer;
    if (!b.pixels || !std::isfinite(x) || !std::isfinite(y)) return;
    if (b.flags & kBufferNormalized) {
        x *= float(b.width);
        y *= float(b.height);
    }
    if (b.flags & kBufferBottomUp) y = float(b.height) - y - 1;
    // Far outside: no pixel can be touched (and the conversion below stays
    // in range).
    if (x <= -1.0f || y <= -1.0f || x >= float(b.width) || y >= float(b.height)) return;
    float fx0 = std::floor(x), fy0 = std::floor(y);
    int ix = int(fx0), iy = int(fy0);
    float fx = x - fx0, fy = y - fy0;
    float a = (b.flags & kBufferAlphaFromColor) ? float(color >> 24) / 255.0f : 1.0f;
    // The weights add up to a. At x 2.25 and a whole y, columns 2 and 3 get 0.75 and 0.25, or 1536
    // and 512 of 2048.
    const float weights[4] = {(1 - fx) * (1 - fy) * a, fx * (1 - fy) * a, (1 - fx) * fy * a, fx * fy * a};
    const int dx[4] = {0, 1, 0, 1}, dy[4] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) {
        int px = ix + dx[i], py = iy + dy[i];
        if (px < 0 || py < 0 || px >= b.width || py >= b.height) continue;
        int w = int(std::floor(weights[i] * 2048.0f + 0.5f));
        uint32_t& p = b.pixels[size_t(py) * size_t(b.width) + size_t(px)];
        p = blendPixel(p, color, w);
    }
}

// Clips the line, then draws it as a row of blended points through plotPoint, which does the
// scaling and flipping. The coordinates here therefore stay in the caller's system.
void CIWnd::drawLine(float x0, float y0, float x1, float y1, uint32_t color, int pattern) {
    const BackBuffer& b = backBuffer;
    if (!b.pixels) return;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
    const float size[2] = {float(b.width), float(b.height)};
    float p[2][2] = {{x0, y0}, {x1, y1}};
    // True when both ends lie beyond one border, so that no part of the line can cross the buffer.
    auto beyondSameBorder = [&]() {
        for (int a = 0; a < 2; ++a) {
            if (p[0][a] < 0 && p[1][a] < 0) return true;
            if (p[0][a] > size[a] && p[1][a] > size[a]) return true;
        }
        return false;
    };
    if (beyondSameBorder()) return;
    for (int e = 0; e < 2; ++e) {
        float* q = p[e];
        const float* o = p[1 - e];
        for (int a = 0; a < 2; ++a) {
            const float border = q[a] < 0 ? 0.0f : q[a] > size[a] ? size[a] : q[a];
            if (border == q[a] || o[a] == q[a]) continue;
            // Slides the end along the line to the border. With a width of 100, the end (-50, 0)
            // of a line to (50, 100) gets t = 0.5 and becomes (0, 50).
            float t = (border - q[a]) / (o[a] - q[a]);
            q[1 - a] += t * (o[1 - a] - q[1 - a]);
            q[a] = border;
        }
    }
    // A line that passes a corner outside may show this only after its ends were moved.
    if (beyondSameBorder()) return;
    float dx = p[1][0] - p[0][0], dy = p[1][1] - p[0][1];
    float lx = std::fabs(dx), ly = std::fabs(dy);
    if (b.flags & kBufferNormalized) {
        lx *= size[0];
        ly *= size[1];
    }
    float longer = std::min(std::max(lx, ly), 1e7f);
    // Two samples per pixel of the longer axis leave no gaps. The cap above bounds the loop and
    // the conversion to int.
    int n = 2 * int(std::lround(longer));
    if (n < 1) n = 1;
    float sx = dx / float(n), sy = dy / float(n);
    for (int i = 0; i < n; ++i) {
        // A set pattern bit inverts the colour for runs of steps: pattern 8 alternates every 8
        // steps, about 4 pixels, and 0 draws a solid line. The top byte, which may carry alpha, is
        // left alone.
        uint32_t c = (pattern & i) ? color ^ 0xFFFFFFu : color;
        plotPoint(p[0][0] + float(i) * sx, p[0][1] + float(i) * sy, c);
    }
}

// The pen keeps the caller's coordinates and advances even when nothing was visible, so a chain of
// calls stays connected.
void CIWnd::lineTo(float x, float y, uint32_t color) {
    drawLine(backBuffer.penX, backBuffer.penY, x, y, color, 0);
    backBuffer.penX = x;
    backBuffer.penY = y;
}

void CIWnd::drawEllipse(float cx, float cy, float rx, float ry, uint32_t color, bool filled) {
    const BackBuffer& b = backBuffer;
    if (!b.pixels) return;
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(rx) || !std::isfinite(ry)) return;
    if (b.flags & kBufferNormalized) {
        cx *= float(b.width);
        rx *= float(b.width);
        cy *= float(b.height);
        ry *= float(b.height);
    }
    if (b.flags & kBufferBottomUp) cy = float(b.height) - cy - 1;
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    if (filled) {
        if (rx <= 0 || ry <= 0) return;
        const int row0 = std::max(0, clampToInt(cy - ry, -1, b.height));
        const int row1 = std::min(b.height - 1, clampToInt(cy + ry + 1, -1, b.height));
        const int col0 = std::max(0, clampToInt(cx - rx, -1, b.width));
        const int col1 = std::min(b.width - 1, clampToInt(cx + rx + 1, -1, b.width));
        const float rx2 = rx * rx, ry2 = ry * ry;
        for (int y = row0; y <= row1; ++y) {
            for (int x = col0; x <= col1; ++x) {
                float ex = float(x) - cx, ey = float(y) - cy;
                // Estimates the distance to the outline from the ellipse equation and its
                // gradient. s is that distance squared, positive inside and negative outside; the
                // small constant in g prevents a division by zero at the centre.
                float u = ex / rx2, v = ey / ry2;
                float g = (2 * u) * (2 * u) + (2 * v) * (2 * v) + 1e-12f;
                float t = (1 - (u * ex + v * ey)) / g;
                float s = g * t * t;
                if (t < 0) s = -s;
                uint32_t& p = b.pixels[size_t(y) * size_t(b.width) + size_t(x)];
                if (s / 2 >= 0.5f) {
                    p = color & 0xFFFFFFu;
                } else if (s / 2 >= -0.5f) {
                    // Maps s from -1..1 to a weight of 0..2048, so a pixel right on the outline is
                    // blended by half.
                    int w = int(std::floor(s * 1024.0f + 1024.5f));
                    p = blendPixel(p, color, w);
                }
            }
        }
        return;
    }
    if (rx + ry < 1e-6f) return;
    const float hq = ((rx - ry) / (rx + ry)) * ((rx - ry) / (rx + ry));
    // Ramanujan's approximation of the perimeter sets the number of samples, about one per pixel
    // and at least 16.
    const float perimeter = 3.1415925f * (rx + ry) * (1 + 3 * hq / (10 + std::sqrt(4 - 3 * hq)));
    const int n = 16 + clampToInt(perimeter, 0, 1 << 22);
    const float m = 6.283185f / float(n);
    // The step angle stands in for its sine. Deriving the cosine from it keeps the squares summing
    // to 1, so the repeated rotation does not shrink or grow the ellipse.
    const float sinm = m, cosm = std::sqrt(1 - m * m);
    // The factor maps an alpha of 255 to a full weight of 2048.
    const float coverage = (b.flags & kBufferAlphaFromColor) ? float(color >> 24) * 8.031373f : 2048.0f;
    float cs = 1, sn = 0;
    for (int i = 0; i < n; ++i) {
        float x = cx + cs * rx, y = cy + sn * ry;
        if (x > -1.0f && y > -1.0f && x < float(b.width) && y < float(b.height)) {
            float fx0 = std::floor(x), fy0 = std::floor(y);
            int ix = int(fx0), iy = int(fy0);
            float fx = x - fx0, fy = y - fy0;
            const float weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
            const int dx[4] = {0, 1, 0, 1}, dy[4] = {0, 0, 1, 1};
            for (int k = 0; k < 4; ++k) {
                int px = ix + dx[k], py = iy + dy[k];
                if (px < 0 || py < 0 || px >= b.width || py >= b.height) continue;
                int w = int(std::floor(weights[k] * coverage + 0.5f));
                uint32_t& p = b.pixels[size_t(py) * size_t(b.width) + size_t(px)];
                p = blendPixel(p, color, w);
            }
        }
        // Rotates the unit vector by one step. The new cosine waits in ncs because the sine still
        // needs the old one.
        float ncs = cs * cosm - sn * sinm;
        sn = cs * sinm + sn * cosm;
        cs = ncs;
    }
}

void CIWnd::textOut(int x, int y, const WCHAR* text, uint32_t color) {
    const BackBuffer& b = backBuffer;
    if (!b.pixels || !b.dc || !text) return;
    if (b.flags & kBufferBottomUp) y = b.height - y - 1;
    int n = 0;
    while (text[n]) ++n;
    SetTextColor(b.dc, color & 0xFFFFFFu);
    TextOutW(b.dc, x, y, text, n);
}

// Both sizes are zeroed first, so an early return reports an empty text. Text beyond 255
// characters is cut and only the kept part is measured.
void CIWnd::measureText(int* width, int* height, const char* format, ...) {
    if (width) *width = 0;
    if (height) *height = 0;
    if (!backBuffer.dc || !format) return;
    char text[256];
    va_list args;
    va_start(args, format);
    cFormatV(text, sizeof text, format, args);
    va_end(args);
    WCHAR wide[256];
    toWide(text, wide, 256);
    RECT r = {0, 0, 0, 0};
    // DT_CALCRECT only computes the rectangle and draws nothing; -1 means the text is
    // zero-terminated.
    DrawTextW(backBuffer.dc, wide, -1, &r, DT_CALCRECT | DT_NOCLIP | DT_SINGLELINE);
    if (width) *width = int(r.right - r.left);
    if (height) *height = int(r.bottom - r.top);
}

}  // namespace CDLUtils
