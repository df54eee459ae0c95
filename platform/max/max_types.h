// Host SDK subset: time, intervals, class ids and the value types that
// parameters, nodes and meshes hold (points, colours, 4x3 matrices, boxes).
// Implemented by the shared library maxsdk (one copy per process); the value
// types are header-only.
#pragma once

#include "platform/win/win32_base.h"

#include <cmath>
#include <cstdint>

#define MAXSTUB_API __attribute__((visibility("default")))

// Scene time in ticks.
typedef int TimeValue;
#define TIME_TICKSPERSEC 4800
#define TIME_NegInfinity TimeValue(INT32_MIN)
#define TIME_PosInfinity TimeValue(INT32_MAX)

// A closed range of times. An empty interval has both ends at
// TIME_NegInfinity (NEVER).
class Interval {
public:
    Interval() : start_(TIME_NegInfinity), end_(TIME_PosInfinity) {}
    Interval(TimeValue start, TimeValue end) : start_(start), end_(end) {}
    TimeValue Start() const { return start_; }
    TimeValue End() const { return end_; }
    void Set(TimeValue start, TimeValue end) {
        start_ = start;
        end_ = end;
    }
    void SetInfinite() { Set(TIME_NegInfinity, TIME_PosInfinity); }
    void SetEmpty() { Set(TIME_NegInfinity, TIME_NegInfinity); }
    bool Empty() const { return start_ == TIME_NegInfinity && end_ == TIME_NegInfinity; }
    bool InInterval(TimeValue t) const { return !Empty() && t >= start_ && t <= end_; }
    bool operator==(const Interval& o) const { return start_ == o.start_ && end_ == o.end_; }
    bool operator!=(const Interval& o) const { return !(*this == o); }
    // Intersection; empty when the two do not overlap.
    Interval operator&(const Interval& o) const {
        if (Empty() || o.Empty()) return Interval(TIME_NegInfinity, TIME_NegInfinity);
        TimeValue s = start_ > o.start_ ? start_ : o.start_;
        TimeValue e = end_ < o.end_ ? end_ : o.end_;
        if (s > e) return Interval(TIME_NegInfinity, TIME_NegInfinity);
        return Interval(s, e);
    }
    Interval& operator&=(const Interval& o) { return *this = *this & o; }

private:
    TimeValue start_, end_;
};

#define FOREVER Interval(TIME_NegInfinity, TIME_PosInfinity)
#define NEVER Interval(TIME_NegInfinity, TIME_NegInfinity)

// Two-part class identity of a plug-in class.
class Class_ID {
public:
    Class_ID() : a_(0xFFFFFFFF), b_(0xFFFFFFFF) {}
    Class_ID(ULONG a, ULONG b) : a_(a), b_(b) {}
    ULONG PartA() const { return a_; }
    ULONG PartB() const { return b_; }
    bool operator==(const Class_ID& o) const { return a_ == o.a_ && b_ == o.b_; }
    bool operator!=(const Class_ID& o) const { return !(*this == o); }
    bool operator<(const Class_ID& o) const { return a_ < o.a_ || (a_ == o.a_ && b_ < o.b_); }

private:
    ULONG a_, b_;
};

typedef uint32_t SClass_ID;

// Super class ids of this SDK subset.
const SClass_ID GEN_DERIVOB_CLASS_ID = 0x2;
const SClass_ID GEOMOBJECT_CLASS_ID = 0x10;
const SClass_ID LIGHT_CLASS_ID = 0x30;
const SClass_ID OSM_CLASS_ID = 0x810;
const SClass_ID CTRL_MATRIX3_CLASS_ID = 0x9008;
const SClass_ID MATERIAL_CLASS_ID = 0xC00;
const SClass_ID TEXMAP_CLASS_ID = 0xC10;
const SClass_ID RENDERER_CLASS_ID = 0xF00;
const SClass_ID ATMOSPHERIC_CLASS_ID = 0x1010;
const SClass_ID BASENODE_CLASS_ID = 0x1;
const SClass_ID REF_TARGET_CLASS_ID = 0x900;

struct Point3 {
    float x, y, z;
    Point3() : x(0), y(0), z(0) {}
    Point3(float ax, float ay, float az) : x(ax), y(ay), z(az) {}
    explicit Point3(const float* v) : x(v[0]), y(v[1]), z(v[2]) {}
    bool operator==(const Point3& o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator!=(const Point3& o) const { return !(*this == o); }
    float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
    Point3 operator-() const { return Point3(-x, -y, -z); }
    Point3 operator+(const Point3& o) const { return Point3(x + o.x, y + o.y, z + o.z); }
    Point3 operator-(const Point3& o) const { return Point3(x - o.x, y - o.y, z - o.z); }
    Point3 operator*(float s) const { return Point3(x * s, y * s, z * s); }
    Point3 operator/(float s) const { return Point3(x / s, y / s, z / s); }
    Point3& operator+=(const Point3& o) { return *this = *this + o; }
    Point3& operator-=(const Point3& o) { return *this = *this - o; }
    Point3& operator*=(float s) { return *this = *this * s; }
    // Dot and cross product.
    float operator%(const Point3& o) const { return x * o.x + y * o.y + z * o.z; }
    Point3 operator^(const Point3& o) const {
        return Point3(y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x);
    }
    float LengthSquared() const { return *this % *this; }
    float Length() const { return std::sqrt(LengthSquared()); }
    // Unit length; zero stays zero.
    Point3 Normalize() const {
        float l = Length();
        return l > 0 ? *this / l : *this;
    }
};

inline Point3 operator*(float s, const Point3& p) { return p * s; }
inline float DotProd(const Point3& a, const Point3& b) { return a % b; }
inline Point3 CrossProd(const Point3& a, const Point3& b) { return a ^ b; }
inline float Length(const Point3& p) { return p.Length(); }
inline float LengthSquared(const Point3& p) { return p.LengthSquared(); }
inline Point3 Normalize(const Point3& p) { return p.Normalize(); }

struct Color {
    float r, g, b;
    Color() : r(0), g(0), b(0) {}
    Color(float ar, float ag, float ab) : r(ar), g(ag), b(ab) {}
    bool operator==(const Color& o) const { return r == o.r && g == o.g && b == o.b; }
};

struct AColor {
    float r, g, b, a;
    AColor() : r(0), g(0), b(0), a(0) {}
    AColor(float ar, float ag, float ab, float aa = 1.0f) : r(ar), g(ag), b(ab), a(aa) {}
    bool operator==(const AColor& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// A ray: origin and direction.
struct Ray {
    Point3 p, dir;
};

// A 4x3 matrix: three axis rows, then the translation row. Points are row
// vectors: p * M = p.x row0 + p.y row1 + p.z row2 + row3. A * B applies A
// first, then B.
class Matrix3 {
public:
    Matrix3() { IdentityMatrix(); }
    explicit Matrix3(bool identity) {
        if (identity)
            IdentityMatrix();
        else
            Zero();
    }
    Matrix3(const Point3& r0, const Point3& r1, const Point3& r2, const Point3& r3) {
        rows_[0] = r0;
        rows_[1] = r1;
        rows_[2] = r2;
        rows_[3] = r3;
    }

    void IdentityMatrix() {
        rows_[0] = Point3(1.0f, 0.0f, 0.0f);
        rows_[1] = Point3(0.0f, 1.0f, 0.0f);
        rows_[2] = Point3(0.0f, 0.0f, 1.0f);
        rows_[3] = Point3(0.0f, 0.0f, 0.0f);
    }
    void Zero() {
        for (Point3& r : rows_) r = Point3();
    }
    bool IsIdentity() const { return *this == Matrix3(); }

    void SetRow(int i, const Point3& p) { rows_[i & 3] = p; }
    Point3 GetRow(int i) const { return rows_[i & 3]; }
    Point3& operator[](int i) { return rows_[i & 3]; }
    const Point3& operator[](int i) const { return rows_[i & 3]; }
    void SetTrans(const Point3& p) { rows_[3] = p; }
    Point3 GetTrans() const { return rows_[3]; }
    void Translate(const Point3& p) { rows_[3] += p; }
    // Applies a scale after this matrix.
    void Scale(const Point3& s) {
        for (Point3& r : rows_) r = Point3(r.x * s.x, r.y * s.y, r.z * s.z);
    }

    Point3 PointTransform(const Point3& p) const {
        return rows_[0] * p.x + rows_[1] * p.y + rows_[2] * p.z + rows_[3];
    }
    Point3 VectorTransform(const Point3& v) const { return rows_[0] * v.x + rows_[1] * v.y + rows_[2] * v.z; }

    Matrix3 operator*(const Matrix3& b) const {
        Matrix3 r(false);
        for (int i = 0; i < 3; ++i) r.rows_[i] = b.VectorTransform(rows_[i]);
        r.rows_[3] = b.PointTransform(rows_[3]);
        return r;
    }
    Matrix3& operator*=(const Matrix3& b) { return *this = *this * b; }
    bool operator==(const Matrix3& o) const {
        for (int i = 0; i < 4; ++i)
            if (rows_[i] != o.rows_[i]) return false;
        return true;
    }
    bool operator!=(const Matrix3& o) const { return !(*this == o); }

    // The inverse; a singular matrix gives the identity.
    Matrix3 Inverse() const {
        const Point3& a = rows_[0];
        const Point3& b = rows_[1];
        const Point3& c = rows_[2];
        float det = a % (b ^ c);
        if (det == 0.0f) return Matrix3();
        float inv = 1.0f / det;
        // Columns of the inverse of the 3x3 part are the cross products.
        Point3 c0 = (b ^ c) * inv, c1 = (c ^ a) * inv, c2 = (a ^ b) * inv;
        Matrix3 r(Point3(c0.x, c1.x, c2.x), Point3(c0.y, c1.y, c2.y), Point3(c0.z, c1.z, c2.z), Point3());
        r.rows_[3] = -r.VectorTransform(rows_[3]);
        return r;
    }

private:
    Point3 rows_[4];
};

inline Point3 operator*(const Point3& p, const Matrix3& m) { return m.PointTransform(p); }
inline Point3 VectorTransform(const Matrix3& m, const Point3& v) { return m.VectorTransform(v); }
inline Matrix3 Inverse(const Matrix3& m) { return m.Inverse(); }
inline Matrix3 TransMatrix(const Point3& p) {
    Matrix3 m;
    m.SetTrans(p);
    return m;
}
inline Matrix3 ScaleMatrix(const Point3& s) {
    Matrix3 m;
    m.Scale(s);
    return m;
}
// Rotation about the z axis by an angle in radians.
inline Matrix3 RotateZMatrix(float angle) {
    float c = std::cos(angle), s = std::sin(angle);
    return Matrix3(Point3(c, s, 0.0f), Point3(-s, c, 0.0f), Point3(0.0f, 0.0f, 1.0f), Point3());
}

// An axis-aligned box; empty after Init (pmin above pmax).
class Box3 {
public:
    Point3 pmin, pmax;
    Box3() { Init(); }
    Box3(const Point3& lo, const Point3& hi) : pmin(lo), pmax(hi) {}
    void Init() {
        pmin = Point3(1e30f, 1e30f, 1e30f);
        pmax = Point3(-1e30f, -1e30f, -1e30f);
    }
    bool IsEmpty() const { return pmin.x > pmax.x || pmin.y > pmax.y || pmin.z > pmax.z; }
    Point3 Min() const { return pmin; }
    Point3 Max() const { return pmax; }
    Point3 Center() const { return (pmin + pmax) * 0.5f; }
    Point3 Width() const { return IsEmpty() ? Point3() : pmax - pmin; }
    Box3& operator+=(const Point3& p) {
        pmin = Point3(std::fmin(pmin.x, p.x), std::fmin(pmin.y, p.y), std::fmin(pmin.z, p.z));
        pmax = Point3(std::fmax(pmax.x, p.x), std::fmax(pmax.y, p.y), std::fmax(pmax.z, p.z));
        return *this;
    }
    Box3& operator+=(const Box3& b) {
        if (b.IsEmpty()) return *this;
        *this += b.pmin;
        return *this += b.pmax;
    }
    bool Contains(const Point3& p) const {
        return p.x >= pmin.x && p.x <= pmax.x && p.y >= pmin.y && p.y <= pmax.y && p.z >= pmin.z && p.z <= pmax.z;
    }
    // The eight corners, 0 to 7: bit 0 picks x of pmax, bit 1 y, bit 2 z.
    Point3 operator[](int i) const {
        return Point3((i & 1) ? pmax.x : pmin.x, (i & 2) ? pmax.y : pmin.y, (i & 4) ? pmax.z : pmin.z);
    }
    // The box around the transformed corners.
    Box3 operator*(const Matrix3& m) const {
        Box3 r;
        if (IsEmpty()) return r;
        for (int i = 0; i < 8; ++i) r += (*this)[i] * m;
        return r;
    }
};

// Ticks per frame of the scene (160 at the start: 30 frames per second).
// Values below 1 are ignored.
MAXSTUB_API int GetTicksPerFrame();
MAXSTUB_API void SetTicksPerFrame(int ticks);

// The scene's animation range (frames 0 to 100 at the start).
MAXSTUB_API Interval GetAnimRange();
MAXSTUB_API void SetAnimRange(const Interval& range);
