// The piecewise cubic response curve y(x): points in triples (in-handle, key,
// out-handle), linear continuation beyond the end keys, and editing that
// keeps keys and handles ordered along x while the constrained bit is set.
#pragma once

#include "kelto_render_max/utils/cdl_array.h"

namespace CDLUtils {

class Bezier {
public:
    struct Point {
        float x;
        float y;
        int flags;  // bit 0: smooth (on keys)
        Point() : x(0), y(0), flags(1) {}
        Point(float px, float py, int f = 1) : x(px), y(py), flags(f) {}
    };

    enum {
        kConstrained = 0x1,  // flags: edits keep the ordering rules
        kSmooth = 0x1,       // Point::flags
    };
    // Segment codes besides the point index 3k + 1 of a segment's first key.
    enum {
        kBeforeFirst = -1,
        kAfterLast = -2,
        kNoSegment = -3,  // no whole key triple (or a non-finite x)
    };

    Bezier() : flags(0) {}

    int keyCount() const { return points.count / 3; }
    // The point count is a whole number of key triples, at least one.
    bool hasKeys() const { return points.count >= 3 && points.count % 3 == 0; }

    void locate(float x, int& segment, float& t) const;
    float evalComponent(int segment, float t, int component) const;
    float valueAt(float x) const;
    void tangentAt(int segment, float t, float& dx, float& dy) const;
    void evalAtIndex(float u, float& x, float& y) const;
    // Point index of the new key; 0 with the constrained bit clear; -1 when
    // the points are no whole triples, p is not finite or memory runs out.
    int insertKey(const Point& p, bool onCurve);
    void setPoint(int index, float x, float y);
    int constrainMove(int index, float& dx) const;
    int clampTangent(int index);
    void updateSmoothFlags();

    int flags;
    CdlArray<Point, int, 0, 1> points;

private:
    float keyX(int k) const { return points.data[3 * k + 1].x; }
    // Inserts n points at index (the curve unchanged when memory runs out).
    bool insertPoints(int index, const Point* p, int n);
    float limitKeyDx(int k, float dx) const;
};

}  // namespace CDLUtils
