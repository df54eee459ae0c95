// Host SDK subset: two procedural texture maps evaluated at a shading
// context.
#pragma once

#include "platform/max/max_texmap.h"

#include <cmath>

// Two colours in a checker of the given cell count over texture channel
// `channel` (u and v; w ignored).
class CheckerTexmap : public Texmap {
public:
    AColor color1{0, 0, 0, 1}, color2{1, 1, 1, 1};
    float tiles = 2.0f;
    int channel = 1;
    AColor EvalColor(ShadeContext& sc) override {
        const Point3 uvw = sc.UVW(channel);
        const long iu = static_cast<long>(std::floor(uvw.x * tiles));
        const long iv = static_cast<long>(std::floor(uvw.y * tiles));
        return ((iu + iv) & 1) ? color2 : color1;
    }
};

// A linear blend from color1 to color2 along one axis of the box-relative
// point (-1 at the box's minimum, 1 at its maximum), clamped.
class GradientTexmap : public Texmap {
public:
    AColor color1{0, 0, 0, 1}, color2{1, 1, 1, 1};
    int axis = 0;
    AColor EvalColor(ShadeContext& sc) override {
        float t = (sc.PObjRelBox()[axis] + 1.0f) * 0.5f;
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
        return AColor(color1.r + (color2.r - color1.r) * t, color1.g + (color2.g - color1.g) * t,
                      color1.b + (color2.b - color1.b) * t, color1.a + (color2.a - color1.a) * t);
    }
};
