// Drawing into DC targets: rectangles, lines, pixels, icons and block copies.
#include "win_user_internal.h"

namespace winstub {
namespace user {
namespace {

// The rectangle in surface coordinates, clipped; false when nothing is left.
bool clipRect(const DcTarget& t, int left, int top, int right, int bottom, RECT* out) {
    // The offset turns logical into surface coordinates before clipping. With left 5, offset 10
    // and clip.left 20 the result is 20. Right and bottom are exclusive.
    out->left = std::max(LONG(left + t.offset.x), t.clip.left);
    out->top = std::max(LONG(top + t.offset.y), t.clip.top);
    out->right = std::min(LONG(right + t.offset.x), t.clip.right);
    out->bottom = std::min(LONG(bottom + t.offset.y), t.clip.bottom);
    return out->left < out->right && out->top < out->bottom;
}

void fill(DcTarget& t, int left, int top, int right, int bottom, COLORREF c) {
    RECT r;
    // Clipping once up front keeps the loops free of per-pixel tests.
    if (!clipRect(t, left, top, right, bottom, &r)) return;
    for (LONG y = r.top; y < r.bottom; ++y)
        for (LONG x = r.left; x < r.right; ++x) t.surface.put(x, y, c);
}

// A logical pixel, clipped.
void plot(DcTarget& t, int x, int y, COLORREF c) {
    x += t.offset.x;
    y += t.offset.y;
    if (x < t.clip.left || y < t.clip.top || x >= t.clip.right || y >= t.clip.bottom) return;
    t.surface.put(x, y, c);
}

void invert(DcTarget& t, int x, int y) {
    x += t.offset.x;
    y += t.offset.y;
    if (x < t.clip.left || y < t.clip.top || x >= t.clip.right || y >= t.clip.bottom) return;
    // Flipping all 24 colour bits is its own inverse, so drawing the same thing twice brings the
    // old pixels back.
    t.surface.put(x, y, t.surface.get(x, y) ^ 0xFFFFFFu);
}

// The pen's dot at a point of a line: a square of the pen's width.
void penDot(DcTarget& t, int x, int y, const DcDrawState& s) {
    int w = s.penWidth;
    if (w <= 1) {
        plot(t, x, y, s.penColor);
        return;
    }
    // Width 3 covers x-1 to x+1. An even width leans to the left and top: width 2 covers x-1 and
    // x.
    int x0 = x - w / 2, y0 = y - w / 2;
    for (int dy = 0; dy < w; ++dy)
        for (int dx = 0; dx < w; ++dx) plot(t, x0 + dx, y0 + dy, s.penColor);
}

// A line from (x0, y0) to (x1, y1), the end point excluded.
void line(DcTarget& t, int x0, int y0, int x1, int y1, const DcDrawState& s) {
    if (s.penStyle == PS_NULL) return;
    // Bresenham's method for all directions, with dy kept negative. From (0,0) to (3,1), err
    // starts at 2 and the dots fall on (0,0), (1,0) and (2,1); the loop stops on reaching (3,1)
    // without drawing it.
    long dx = std::labs(long(x1) - x0), dy = -std::labs(long(y1) - y0);
    int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    long err = dx + dy;
    long step = 0;
    // Bounds the work for huge coordinates: after 4194304 steps the rest of the line is dropped.
    const long limit = 4L << 20;  // far beyond any surface
    while ((x0 != x1 || y0 != y1) && step < limit) {
        bool on = true;
        // Dashes are six steps on and two off, dots every other step. step begins at 0 in each
        // call, so the pattern restarts with every segment of a polyline.
        if (s.penStyle == PS_DASH) on = step % 8 < 6;
        if (s.penStyle == PS_DOT) on = step % 2 == 0;
        if (on) penDot(t, x0, y0, s);
        ++step;
        long e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

}  // namespace
}  // namespace user
}  // namespace winstub

using namespace winstub;
using namespace winstub::user;

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    if (!rect) return 0;
    UserGuard g(userLock());
    COLORREF color;
    bool solid = brushColor(brush, &color);
    DcDrawState s;
    if (!dcDrawState(dc, &s)) return 0;
    // A hollow brush is valid and paints nothing, so it counts as success; a handle that is no
    // brush fails.
    if (!solid) return GetObjectType(brush) == OBJ_BRUSH ? 1 : 0;
    // DC_BRUSH has no colour of its own; the one set on this DC is used. GetStockObject takes
    // userLock again while it is held here, so that lock must allow nesting.
    if (reinterpret_cast<HGDIOBJ>(brush) == GetStockObject(DC_BRUSH)) color = s.brushColor;
    DcTarget t;
    if (dcTarget(dc, &t)) fill(t, rect->left, rect->top, rect->right, rect->bottom, color);
    return 1;
}

int FrameRect(HDC dc, const RECT* rect, HBRUSH brush) {
    if (!rect) return 0;
    UserGuard g(userLock());
    COLORREF color;
    if (!brushColor(brush, &color)) return 0;
    DcTarget t;
    // A live DC with nothing to draw on counts as success; only an unknown handle fails.
    if (!dcTarget(dc, &t)) return GetObjectType(dc) ? 1 : 0;
    const RECT& r = *rect;
    if (r.left >= r.right || r.top >= r.bottom) return 1;
    // Right and bottom are exclusive, so the last row is bottom - 1 and the last column right - 1.
    // Corners are painted twice, which does no harm with a plain fill.
    fill(t, r.left, r.top, r.right, r.top + 1, color);
    fill(t, r.left, r.bottom - 1, r.right, r.bottom, color);
    fill(t, r.left, r.top, r.left + 1, r.bottom, color);
    fill(t, r.right - 1, r.top, r.right, r.bottom, color);
    return 1;
}

BOOL DrawFocusRect(HDC dc, const RECT* rect) {
    if (!rect) return FALSE;
    UserGuard g(userLock());
    DcTarget t;
    if (!dcTarget(dc, &t)) return GetObjectType(dc) ? TRUE : FALSE;
    const RECT& r = *rect;
    if (r.left >= r.right || r.top >= r.bottom) return TRUE;
    // Every outline pixel once, each other one inverted.
    for (LONG x = r.left; x < r.right; ++x) {
        if ((x + r.top) % 2 == 0) invert(t, x, r.top);
        // In a rectangle one row high, top and bottom are the same row; without the first test
        // each pixel would be inverted twice and vanish.
        if (r.bottom - 1 > r.top && (x + r.bottom - 1) % 2 == 0) invert(t, x, r.bottom - 1);
    }
    // The corners belong to the loop above, so the sides leave out the first and last row.
    for (LONG y = r.top + 1; y < r.bottom - 1; ++y) {
        if ((r.left + y) % 2 == 0) invert(t, r.left, y);
        if (r.right - 1 > r.left && (r.right - 1 + y) % 2 == 0) invert(t, r.right - 1, y);
    }
    return TRUE;
}

BOOL LineTo(HDC dc, int x, int y) {
    UserGuard g(userLock());
    DcDrawState s;
    if (!dcDrawState(dc, &s)) return FALSE;
    DcTarget t;
    // s.pos points into the DC itself. The position moves to the end point even when there is no
    // surface to draw on.
    if (dcTarget(dc, &t)) line(t, s.pos->x, s.pos->y, x, y, s);
    *s.pos = POINT{x, y};
    return TRUE;
}

BOOL Polyline(HDC dc, const POINT* points, int count) {
    if (!points || count < 2) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    UserGuard g(userLock());
    DcDrawState s;
    if (!dcDrawState(dc, &s)) return FALSE;
    DcTarget t;
    // Each segment leaves out its end point, which the next one draws as its start; the very last
    // point stays undrawn. The DC's current position is neither used nor moved.
    if (dcTarget(dc, &t))
        for (int i = 1; i < count; ++i) line(t, points[i - 1].x, points[i - 1].y, points[i].x, points[i].y, s);
    return TRUE;
}

BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
    UserGuard g(userLock());
    DcDrawState s;
    if (!dcDrawState(dc, &s)) return FALSE;
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
    DcTarget t;
    if (!dcTarget(dc, &t)) return TRUE;
    if (s.brushSet) fill(t, left, top, right, bottom, s.brushColor);
    // The outline goes over the fill. The four lines run round in a circle, each starting at the
    // point the previous one left out, so no corner is missed.
    if (s.penStyle != PS_NULL && right > left && bottom > top) {
        line(t, left, top, right - 1, top, s);
        line(t, right - 1, top, right - 1, bottom - 1, s);
        line(t, right - 1, bottom - 1, left, bottom - 1, s);
        line(t, left, bottom - 1, left, top, s);
    }
    return TRUE;
}

COLORREF SetPixel(HDC dc, int x, int y, COLORREF color) {
    UserGuard g(userLock());
    DcTarget t;
    if (!dcTarget(dc, &t)) return CLR_INVALID;
    plot(t, x, y, color & 0xFFFFFFu);
    // With the top byte masked off, a returned colour can never equal CLR_INVALID (0xFFFFFFFF).
    return color & 0xFFFFFFu;
}

COLORREF GetPixel(HDC dc, int x, int y) {
    UserGuard g(userLock());
    DcTarget t;
    if (!dcTarget(dc, &t)) return CLR_INVALID;
    x += t.offset.x;
    y += t.offset.y;
    if (x < t.clip.left || y < t.clip.top || x >= t.clip.right || y >= t.clip.bottom) return CLR_INVALID;
    return t.surface.get(x, y);
}

BOOL DrawIcon(HDC dc, int x, int y, HICON icon) {
    UserGuard g(userLock());
    const uint32_t* pixels = iconPixels(icon);
    if (!pixels) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DcTarget t;
    if (!dcTarget(dc, &t)) return TRUE;
    for (int py = 0; py < 32; ++py)
        for (int px = 0; px < 32; ++px) {
            uint32_t c = pixels[py * 32 + px];
            // A non-zero top byte marks a transparent pixel, which leaves the target as it was.
            if (!(c & 0xFF000000u)) plot(t, x + px, y + py, c);
        }
    return TRUE;
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop) {
    UserGuard g(userLock());
    DcDrawState ds;
    if (!dcDrawState(dest, &ds)) return FALSE;
    if (width <= 0 || height <= 0) return TRUE;
    DcTarget d;
    bool haveDest = dcTarget(dest, &d);
    // These three need no source, so they are handled before source is looked at and it may be
    // null.
    if (rop == BLACKNESS || rop == WHITENESS || rop == PATCOPY) {
        COLORREF c = rop == BLACKNESS ? RGB(0, 0, 0) : rop == WHITENESS ? RGB(255, 255, 255) : ds.brushColor;
        if (haveDest && (rop != PATCOPY || ds.brushSet)) fill(d, x, y, x + width, y + height, c);
        return TRUE;
    }
    if (rop != SRCCOPY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DcDrawState ss;
    if (!dcDrawState(source, &ss)) return FALSE;
    DcTarget s;
    if (!haveDest || !dcTarget(source, &s)) return TRUE;
    // The part of the rectangle inside both surfaces.
    int sx0 = sourceX + s.offset.x, sy0 = sourceY + s.offset.y;
    int dx0 = x + d.offset.x, dy0 = y + d.offset.y;
    // left, top, right and bottom count from the block's own corner, not the surface's. With
    // sourceX -5, no offsets and x inside the clip, left becomes 5, so reading starts at source
    // column 0.
    int left = std::max({0, int(d.clip.left) - dx0, -sx0});
    int top = std::max({0, int(d.clip.top) - dy0, -sy0});
    // The destination is limited by its clip, the source only by the size of its surface.
    int right = std::min({width, int(d.clip.right) - dx0, s.surface.width - sx0});
    int bottom = std::min({height, int(d.clip.bottom) - dy0, s.surface.height - sy0});
    if (left >= right || top >= bottom) return TRUE;
    // On a shared surface the two areas may overlap, and a direct copy could read pixels it has
    // already overwritten. All of them are therefore read into a buffer first.
    bool same = d.surface.bits == s.surface.bits;
    SysVector<COLORREF> copy;
    if (same) {
        try {
            copy.resize(size_t(right - left) * size_t(bottom - top));
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        for (int j = top; j < bottom; ++j)
            for (int i = left; i < right; ++i)
                copy[size_t(j - top) * size_t(right - left) + size_t(i - left)] = s.surface.get(sx0 + i, sy0 + j);
        for (int j = top; j < bottom; ++j)
            for (int i = left; i < right; ++i)
                d.surface.put(dx0 + i, dy0 + j, copy[size_t(j - top) * size_t(right - left) + size_t(i - left)]);
        return TRUE;
    }
    for (int j = top; j < bottom; ++j)
        for (int i = left; i < right; ++i) d.surface.put(dx0 + i, dy0 + j, s.surface.get(sx0 + i, sy0 + j));
    return TRUE;
}
