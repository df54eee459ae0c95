// Screen-mapping approximators: analytic maps from a direction seen from the
// camera to screen coordinates, for the camera models that cannot map a
// point back to the screen. Read-only after set-up.
#pragma once

#include "platform/max/max_types.h"

class MapToScreenApproximator {
public:
    virtual ~MapToScreenApproximator();
    // Screen x and y of a world-space direction (any length) into result.
    virtual float* map(float* result, const float* direction) const = 0;
};

// By the angle from the viewing direction (equidistant).
class MapToScreenApproximatorSphere : public MapToScreenApproximator {
public:
    void setup(int w, int h, float horizontal, float vertical, const float* dir, const float* upAxis,
               const float* rightAxis);
    float* map(float* result, const float* direction) const override;

    int width = 0, height = 0;
    float fov = 0.0f, verticalFov = 0.0f;
    Point3 direction, up, right;
    Matrix3 basis{false}, inverseBasis{false};  // fourth rows unused
};

// By the horizontal angle around the up axis and the vertical angle (its
// tangent), or the up component with `orthographic`.
class MapToScreenApproximatorCylinder : public MapToScreenApproximator {
public:
    void setup(int w, int h, float horizontal, float vertical, const float* dir, const float* upAxis,
               const float* rightAxis, bool ortho);
    float* map(float* result, const float* direction) const override;

    int width = 0, height = 0;
    float fov = 0.0f, verticalExtent = 0.0f;
    bool orthographic = false;
    Point3 direction, up, right;
    Matrix3 basis{false}, inverseBasis{false};
};
