// Value types of the renderer SDK (KUtils): vectors, colours, boxes and
// transforms. Header only.
#pragma once

namespace KUtils {

struct Vector {
    float x, y, z;

    Vector() : x(0), y(0), z(0) {}
    Vector(float ax, float ay, float az) : x(ax), y(ay), z(az) {}

    float& operator[](int i) { return (&x)[i]; }
    float operator[](int i) const { return (&x)[i]; }

    Vector operator+(const Vector& o) const { return Vector(x + o.x, y + o.y, z + o.z); }
    Vector operator-(const Vector& o) const { return Vector(x - o.x, y - o.y, z - o.z); }
    Vector operator*(float s) const { return Vector(x * s, y * s, z * s); }
    Vector& operator+=(const Vector& o) {
        x += o.x;
        y += o.y;
        z += o.z;
        return *this;
    }
    bool operator==(const Vector& o) const { return x == o.x && y == o.y && z == o.z; }
};

inline float dot(const Vector& a, const Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

struct Color {
    float r, g, b;
    Color() : r(0), g(0), b(0) {}
    Color(float ar, float ag, float ab) : r(ar), g(ag), b(ab) {}
};

// A colour with alpha (texture map results).
struct AColor {
    float r, g, b, a;
    AColor() : r(0), g(0), b(0), a(0) {}
    AColor(float ar, float ag, float ab, float aa) : r(ar), g(ag), b(ab), a(aa) {}
};

// Axis-aligned box: minimum, maximum.
struct Box {
    Vector pmin, pmax;
};

// A 3x3 matrix (three rows) followed by a translation: p' = p.M + t.
struct Transform {
    Vector m[3];
    Vector offs;
};

static_assert(sizeof(Vector) == 12, "Vector is three floats");
static_assert(sizeof(Transform) == 48, "Transform is twelve floats");
static_assert(sizeof(AColor) == 16, "AColor is four floats");

}  // namespace KUtils
