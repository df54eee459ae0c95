// The response curve: evaluation by bisection on the segment parameter, and
// editing under the ordering rules.
#include "thinking_particles/curves/bezier.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace CDLUtils {

namespace {

inline float lerp(float a, float b, float t) { return a + t * (b - a); }

}  // namespace

// Finds the segment that holds x and the parameter t on it, in the form evalComponent and
// tangentAt take. Keys sit at point indexes 1, 4, 7 and so on, and a segment is named by the index
// of its left key. Both searches rely on keys and handles being ordered along x; without that
// order they can settle on a wrong place.
void Bezier::locate(float x, int& segment, float& t) const {
    t = 0;
    // An empty or broken curve, or an x that is no number, has no segment.
    if (!hasKeys() || !std::isfinite(x)) {
        segment = kNoSegment;
        return;
    }
    const Point* p = points.data;
    // Index of the last key: six points give 4, with its out-handle at 5.
    const int last = points.count - 2;
    if (x <= p[1].x) {
        segment = kBeforeFirst;
        // Here t counts outward from the key in handle lengths and may exceed 1. The floor of 1e-6
        // avoids a division by zero when the handle lies on its key.
        t = (p[1].x - x) / std::max(p[1].x - p[0].x, 1e-6f);
        return;
    }
    if (x >= p[last].x) {
        segment = kAfterLast;
        t = (x - p[last].x) / std::max(p[last + 1].x - p[last].x, 1e-6f);
        return;
    }
    int low = 1, high = last;
    while (high - low > 3) {
        // Rounds the midpoint down to a key index, so low and high stay on keys: 1 and 10 give 5,
        // then 4. An x equal to an inner key falls in the segment that ends there.
        int mid = ((low + high) / 2 - 1) / 3 * 3 + 1;
        if (x > p[mid].x)
            low = mid;
        else
            high = mid;
    }
    segment = low;
    float lo = 0, hi = 1;
    // Solves for t by halving; 24 rounds narrow it to about 6e-8, near the resolution of a float.
    for (int i = 0; i < 24; ++i) {
        float mid = (lo + hi) * 0.5f;
        if (evalComponent(segment, mid, 0) < x)
            lo = mid;
        else
            hi = mid;
        if (hi - lo <= 1e-20f) break;
    }
    t = lo;
}

// Interpolates repeatedly between neighbouring points (de Casteljau); component 0 reads x, any
// other value reads y. The two outer codes follow the line from the end key to its outer handle,
// so t above 1 extrapolates.
float Bezier::evalComponent(int segment, float t, int component) const {
    if (!hasKeys()) return 0;
    const Point* p = points.data;
    const int c = component ? 1 : 0;
    auto comp = [c](const Point& q) { return c ? q.y : q.x; };
    if (segment == kBeforeFirst) return lerp(comp(p[1]), comp(p[0]), t);
    const int last = points.count - 2;
    if (segment == kAfterLast) return lerp(comp(p[last]), comp(p[last + 1]), t);
    // Passes only a key index that has another whole key after it: with six points, 1 passes and 4
    // does not. kNoSegment also ends here, so valueAt answers 0 for a non-finite x.
    if (segment < 1 || segment % 3 != 1 || segment + 3 >= points.count) return 0;
    float a = comp(p[segment]), b = comp(p[segment + 1]), d = comp(p[segment + 2]), e = comp(p[segment + 3]);
    float ab = lerp(a, b, t), bd = lerp(b, d, t), de = lerp(d, e, t);
    float abd = lerp(ab, bd, t), bde = lerp(bd, de, t);
    return lerp(abd, bde, t);
}

float Bezier::valueAt(float x) const {
    int segment;
    float t;
    locate(x, segment, t);
    return evalComponent(segment, t, 1);
}

// Gives the derivative by t inside a segment, not a slope dy/dx. On the outer lines it is the
// handle vector taken from the lower point index to the higher, so before the first key it points
// against the growth of locate's t.
void Bezier::tangentAt(int segment, float t, float& dx, float& dy) const {
    dx = dy = 0;
    if (!hasKeys()) return;
    const Point* p = points.data;
    const int last = points.count - 2;
    if (segment == kBeforeFirst) {
        dx = p[1].x - p[0].x;
        dy = p[1].y - p[0].y;
        return;
    }
    if (segment == kAfterLast) {
        dx = p[last + 1].x - p[last].x;
        dy = p[last + 1].y - p[last].y;
        return;
    }
    if (segment < 1 || segment % 3 != 1 || segment + 3 >= points.count) return;
    const Point& p0 = p[segment];
    const Point& p1 = p[segment + 1];
    const Point& p2 = p[segment + 2];
    const Point& p3 = p[segment + 3];
    float s = 1 - t;
    float w0 = s * s, w1 = 2 * s * t, w2 = t * t;
    dx = 3 * (w0 * (p1.x - p0.x) + w1 * (p2.x - p1.x) + w2 * (p3.x - p2.x));
    dy = 3 * (w0 * (p1.y - p0.y) + w1 * (p2.y - p1.y) + w2 * (p3.y - p2.y));
}

// The whole part of u picks a key and the fraction is the segment parameter, so 1.5 on three keys
// is t = 0.5 of the second segment. Below 0 and past the last key, u continues along the end line
// in handle lengths.
void Bezier::evalAtIndex(float u, float& x, float& y) const {
    x = y = 0;
    if (!hasKeys() || std::isnan(u)) return;
    const Point* p = points.data;
    const int keys = keyCount();
    if (u < 0) {
        float s = -u;
        x = p[1].x + s * (p[0].x - p[1].x);
        y = p[1].y + s * (p[0].y - p[1].y);
        return;
    }
    // Clamped before the conversion: an index past the last key lies on the
    // end line anyway.
    int c = int(std::min(u, float(keys)));
    if (3 * c + 4 < points.count) {
        x = evalComponent(3 * c + 1, u - float(c), 0);
        y = evalComponent(3 * c + 1, u - float(c), 1);
        return;
    }
    const int last = points.count - 2;
    float t = u - float(keys - 1);
    x = p[last].x + t * (p[last + 1].x - p[last].x);
    y = p[last].y + t * (p[last + 1].y - p[last].y);
}

// p must not point into this curve's own array, because growing it or shifting the tail can move
// the source before it is copied.
bool Bezier::insertPoints(int index, const Point* p, int n) {
    const int old = points.count;
    if (index < 0 || index > old || n <= 0) return false;
    if (old + n <= points.capacity) {
        if (!points.setSize(old + n)) return false;
    } else {
        // Grow into a new block first: a failed growth of the array itself
        // would empty the curve.
        CdlArray<Point, int, 0, 1> bigger;
        int want = old + n;
        if (!bigger.reserve(want, false)) return false;
        if (old > 0) std::memcpy(static_cast<void*>(bigger.data), points.data, sizeof(Point) * size_t(old));
        bigger.count = old;
        std::swap(bigger.data, points.data);
        std::swap(bigger.capacity, points.capacity);
        std::swap(bigger.count, points.count);
        if (!points.setSize(old + n)) return false;
    }
    // The tail moves up before the new points are written; memmove is needed since both ranges may
    // overlap. Three points put at index 3 of six send 3..5 to 6..8.
    if (old > index)
        std::memmove(static_cast<void*>(points.data + index + n), points.data + index,
                     sizeof(Point) * size_t(old - index));
    for (int i = 0; i < n; ++i) points.data[index + i] = p[i];
    return true;
}

// Adds a whole triple, so the count stays a multiple of three. With onCurve set, p.y is ignored
// and the key takes the curve's own height at p.x.
int Bezier::insertKey(const Point& p, bool onCurve) {
    if (!(flags & kConstrained)) return 0;
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return -1;
    if (points.count == 0) {
        // The first key of an empty curve, both handles on it.
        const Point triple[3] = {Point(p.x, p.y), Point(p.x, p.y), Point(p.x, p.y)};
        return insertPoints(0, triple, 3) ? 1 : -1;
    }
    int segment;
    float t;
    locate(p.x, segment, t);
    if (segment == kNoSegment) return -1;
    // Must be read before any insertion, since segment refers to the old point indexes.
    const float y = onCurve ? evalComponent(segment, t, 1) : p.y;
    if (segment == kBeforeFirst) {
        const Point& k0 = points.data[1];
        // Both handles lie on the straight line to the old first key, a quarter of the way out: a
        // key at x 0 before one at 8 gets handles at -2 and 2.
        float gx = (k0.x - p.x) / 4, gy = (k0.y - y) / 4;
        const Point triple[3] = {Point(p.x - gx, y - gy), Point(p.x, y), Point(p.x + gx, y + gy)};
        if (!insertPoints(0, triple, 3)) return -1;
        // Index 3 is now the in-handle of the old first key. It had no left neighbour until now
        // and may reach past the new key.
        clampTangent(3);
        return 1;
    }
    const int old = points.count;
    if (segment == kAfterLast) {
        const Point& kl = points.data[old - 2];
        float gx = (p.x - kl.x) / 4, gy = (y - kl.y) / 4;
        const Point triple[3] = {Point(p.x - gx, y - gy), Point(p.x, y), Point(p.x + gx, y + gy)};
        if (!insertPoints(old, triple, 3)) return -1;
        clampTangent(old - 1);
        return old + 1;
    }
    float dx, dy;
    tangentAt(segment, t, dx, dy);
    // A tenth of the derivative to each side makes the new handles tangent to the old curve.
    const Point triple[3] = {Point(p.x - 0.1f * dx, y - 0.1f * dy), Point(p.x, y),
                             Point(p.x + 0.1f * dx, y + 0.1f * dy)};
    const int s = segment;
    // The triple goes between the left key's out-handle at s + 1 and the right key's in-handle,
    // which moves from s + 2 to s + 5. The new key is then at s + 3.
    if (!insertPoints(s + 2, triple, 3)) return -1;
    // All four handles around the new key now have a nearer neighbour. They are only clamped, not
    // subdivided, so the curve on both sides can change shape.
    clampTangent(s + 2);
    clampTangent(s + 4);
    clampTangent(s + 1);
    clampTangent(s + 5);
    return s + 3;
}

// Limits a shift of key k together with both its handles. The moved handles may not pass the
// neighbouring keys, and the key may not pass the handles that those neighbours turn towards it.
float Bezier::limitKeyDx(int k, float dx) const {
    const Point* p = points.data;
    const int keys = keyCount();
    const int key = 3 * k + 1;
    const float unlimited = dx;
    if (k > 0) {
        dx = std::max(dx, keyX(k - 1) - p[key - 1].x);
        dx = std::max(dx, p[key - 2].x - p[key].x);
    }
    if (k + 1 < keys) {
        // pass is how far the out-handle would overshoot the next key: a handle at 6, a key at 8
        // and a shift of 5 give 3, leaving a shift of 2.
        float pass = p[key + 1].x + unlimited - keyX(k + 1);
        if (pass > 0) dx -= pass;
        dx = std::min(dx, p[key + 2].x - p[key].x);
    }
    return dx;
}

// Moves one point under the ordering rules; only x is limited, y is free. A handle drags its
// mirror on a smooth key, and a key drags both handles.
void Bezier::setPoint(int index, float x, float y) {
    if (index < 0 || index >= points.count) return;
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    if (!(flags & kConstrained)) {
        points.data[index].x = x;
        points.data[index].y = y;
        return;
    }
    // Only inside whole triples: the neighbours and the mirror handle must
    // exist.
    const int keys = keyCount();
    if (index >= 3 * keys) return;
    Point* p = points.data;
    const int k = index / 3;
    const int key = 3 * k + 1;
    const bool smooth = (p[key].flags & kSmooth) != 0;
    switch (index % 3) {
        case 0: {
            if (k > 0 && x < keyX(k - 1)) x = keyX(k - 1);
            if (x > p[key].x) x = p[key].x;
            p[index].x = x;
            p[index].y = y;
            if (smooth) {
                // Mirrors the handle through the key: key 5 and handle 3 put the other at 7. The
                // mirror can pass the next key, hence the clamp that follows.
                p[key + 1].x = std::max(2 * p[key].x - x, p[key].x);
                p[key + 1].y = 2 * p[key].y - y;
                clampTangent(key + 1);
            }
            break;
        }
        case 2: {
            if (k + 1 < keys && x > keyX(k + 1)) x = keyX(k + 1);
            if (x < p[key].x) x = p[key].x;
            p[index].x = x;
            p[index].y = y;
            if (smooth) {
                p[key - 1].x = std::min(2 * p[key].x - x, p[key].x);
                p[key - 1].y = 2 * p[key].y - y;
                clampTangent(key - 1);
            }
            break;
        }
        default: {
            float dx = limitKeyDx(k, x - p[key].x);
            float dy = y - p[key].y;
            for (int i = key - 1; i <= key + 1; ++i) {
                p[i].x += dx;
                p[i].y += dy;
            }
            // Rounding of the moved positions never undoes the limits.
            if (k + 1 < keys) {
                p[key + 1].x = std::min(p[key + 1].x, keyX(k + 1));
                p[key].x = std::min(p[key].x, p[key + 2].x);
            }
            if (k > 0) {
                p[key - 1].x = std::max(p[key - 1].x, keyX(k - 1));
                p[key].x = std::max(p[key].x, p[key - 2].x);
            }
            // The limits above may have shifted the key against its handles, so the order within
            // the triple is restored last.
            p[key - 1].x = std::min(p[key - 1].x, p[key].x);
            p[key + 1].x = std::max(p[key + 1].x, p[key].x);
            break;
        }
    }
}

// Applies the x limits of setPoint to a planned shift without moving anything, and answers 1 when
// dx was changed. The effect on a mirror handle is not considered.
int Bezier::constrainMove(int index, float& dx) const {
    if (!(flags & kConstrained)) return 0;
    const int keys = keyCount();
    if (index < 0 || index >= 3 * keys) return 0;
    if (!std::isfinite(dx)) {
        dx = 0;
        return 1;
    }
    const Point* p = points.data;
    const int k = index / 3;
    const int key = 3 * k + 1;
    float limited;
    switch (index % 3) {
        case 1: limited = limitKeyDx(k, dx); break;
        case 2: {
            float nx = p[index].x + dx;
            if (k + 1 < keys) nx = std::min(nx, keyX(k + 1));
            nx = std::max(nx, p[key].x);
            limited = nx - p[index].x;
            break;
        }
        default: {
            float nx = p[index].x + dx;
            if (k > 0) nx = std::max(nx, keyX(k - 1));
            nx = std::min(nx, p[key].x);
            limited = nx - p[index].x;
            break;
        }
    }
    if (limited != dx) {
        dx = limited;
        return 1;
    }
    return 0;
}

// Shortens a handle that reaches past the neighbouring key until it ends at that key's x. Scaling
// y by the same factor keeps its direction, so a smooth key stays smooth. Answers 1 when the
// handle was changed.
int Bezier::clampTangent(int index) {
    if (!(flags & kConstrained) || !hasKeys()) return 0;
    if (index < 0 || index >= points.count || index % 3 == 1) return 0;
    Point* p = points.data;
    const int k = index / 3;
    const int key = 3 * k + 1;
    float neighbour;
    if (index % 3 == 0) {
        if (k == 0 || !(p[index].x < keyX(k - 1))) return 0;
        neighbour = keyX(k - 1);
    } else {
        if (k + 1 >= keyCount() || !(p[index].x > keyX(k + 1))) return 0;
        neighbour = keyX(k + 1);
    }
    // Taken before x is overwritten. A key at (4, 0) with its handle at (10, 6) and a neighbour at
    // x 7 gives 0.5, and the handle ends at (7, 3).
    float h = (neighbour - p[key].x) / (p[index].x - p[key].x);
    p[index].x = neighbour;
    p[index].y = p[key].y + h * (p[index].y - p[key].y);
    return 1;
}

void Bezier::updateSmoothFlags() {
    if (points.count < 2) return;
    Point* p = points.data;
    for (int key = 1; key + 1 < points.count; key += 3) {
        float ax = p[key - 1].x - p[key].x, ay = p[key - 1].y - p[key].y;
        float bx = p[key + 1].x - p[key].x, by = p[key + 1].y - p[key].y;
        float dot = ax * bx + ay * by;
        float cross = by * ax - bx * ay;
        // Smooth means that the handles point in opposite directions and are in line within about
        // 1e-4 radians. A handle of zero length gives a dot product of 0 and clears the bit.
        if (dot < 0 && std::fabs(cross) < 1e-4f * -dot)
            p[key].flags |= kSmooth;
        else
            p[key].flags &= ~kSmooth;
    }
}

}  // namespace CDLUtils
