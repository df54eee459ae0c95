// Host SDK subset: time, intervals and the value types that parameters hold.
// Implemented by the shared library maxsdk (one copy per process).
#pragma once

#include "platform/win/win32.h"

#include <cstdint>

#define MAXSTUB_API __attribute__((visibility("default")))

// Scene time in ticks.
typedef int TimeValue;
#define TIME_TICKSPERSEC 4800
#define TIME_NegInfinity TimeValue(INT32_MIN)
#define TIME_PosInfinity TimeValue(INT32_MAX)

// A closed range of times.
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
    bool InInterval(TimeValue t) const { return t >= start_ && t <= end_; }
    bool operator==(const Interval& o) const { return start_ == o.start_ && end_ == o.end_; }

private:
    TimeValue start_, end_;
};

struct Point3 {
    float x, y, z;
    Point3() : x(0), y(0), z(0) {}
    Point3(float ax, float ay, float az) : x(ax), y(ay), z(az) {}
    bool operator==(const Point3& o) const { return x == o.x && y == o.y && z == o.z; }
};

struct Color {
    float r, g, b;
    Color() : r(0), g(0), b(0) {}
    Color(float ar, float ag, float ab) : r(ar), g(ag), b(ab) {}
    bool operator==(const Color& o) const { return r == o.r && g == o.g && b == o.b; }
};

// Ticks per frame of the scene (160 at the start: 30 frames per second).
// Values below 1 are ignored.
MAXSTUB_API int GetTicksPerFrame();
MAXSTUB_API void SetTicksPerFrame(int ticks);

// The scene's animation range (frames 0 to 100 at the start).
MAXSTUB_API Interval GetAnimRange();
MAXSTUB_API void SetAnimRange(const Interval& range);
