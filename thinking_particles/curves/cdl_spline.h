// A one-dimensional cubic Hermite spline over the knot index: knot k holds a
// value and the polynomial coefficients of the segment that starts there.
#pragma once

#include <cstdio>

namespace CDLUtils {

class CdlSpline {
public:
    struct Knot {
        float a, b, c, value;  // ((a s + b) s + c) s + value on [k, k + 1)
    };
    static_assert(sizeof(Knot) == 16, "a knot is its 16-byte file record");

    enum {
        kPeriodic = 0x1,
        kLimitedTangents = 0x2,
        kClamped = 0x4,
        kInverseJustOutside = 0x8,
    };
    // More knots than any curve editor holds; a file that claims more is
    // damaged.
    static const int kMaxKnots = 1 << 20;

    CdlSpline();
    virtual ~CdlSpline();
    CdlSpline(const CdlSpline&) = delete;
    CdlSpline& operator=(const CdlSpline&) = delete;

    // Frees owned storage and makes n knots (values 0); false, without knots,
    // for a negative n or when memory runs out.
    bool allocate(int n);
    float tangent(int k) const;
    void fit();
    float eval(float x) const;
    float inverse(float y) const;
    // 0 on success, else non-zero (the stream's error, a short read or
    // counts the stream cannot hold).
    int read(FILE* file);
    int write(FILE* file) const;

    Knot* knots;
    int count;
    int capacity;  // negative: storage not owned
    int flags;

private:
    void release();
};

}  // namespace CDLUtils
