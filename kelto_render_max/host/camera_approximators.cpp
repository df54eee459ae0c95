#include "kelto_render_max/host/camera_approximators.h"

#include "kelto_render_max/host/camera_math.h"

#include <cmath>

using namespace cameras;

namespace {

void buildBasis(const Point3& right, const Point3& up, const Point3& direction, Matrix3* basis, Matrix3* inverse) {
    *basis = Matrix3(right, up, direction, Point3());
    invert4x3(*basis, inverse);
}

// Components along right, up and direction, normalised (zero stays zero).
Point3 localOf(const Matrix3& inverseBasis, const float* d) {
    return normalizeOrKeep(applyDir(inverseBasis, Point3(d)));
}

// acos of a / sqrt(a^2 + b^2), or of a itself when both are zero; clamped.
float planeAngle(float a, float b) {
    float len = std::sqrt(a * a + b * b);
    float c = len > 0.0f ? a / len : a;
    return std::acos(clampUnit(c));
}

}  // namespace

MapToScreenApproximator::~MapToScreenApproximator() {}

void MapToScreenApproximatorSphere::setup(int w, int h, float horizontal, float vertical, const float* dir,
                                          const float* upAxis, const float* rightAxis) {
    width = w;
    height = h;
    fov = horizontal;
    verticalFov = vertical;
    direction = Point3(dir);
    up = Point3(upAxis);
    right = Point3(rightAxis);
    buildBasis(right, up, direction, &basis, &inverseBasis);
}

float* MapToScreenApproximatorSphere::map(float* result, const float* d) const {
    const Point3 l = localOf(inverseBasis, d);
    const float r = std::sqrt(l.x * l.x + l.y * l.y);
    float dx = 0.0f, dy = 0.0f;
    if (r >= 1e-4f) {
        const float angle = planeAngle(l.z, r);
        dx = safeDiv(2.0f, fov) * angle * (l.x / r) * (float(width) * 0.5f);
        dy = safeDiv(2.0f, verticalFov) * angle * (l.y / r) * (float(height) * 0.5f);
    }
    result[0] = float(width) * 0.5f + dx;
    result[1] = float(height) * 0.5f - dy;
    return result;
}

void MapToScreenApproximatorCylinder::setup(int w, int h, float horizontal, float vertical, const float* dir,
                                            const float* upAxis, const float* rightAxis, bool ortho) {
    width = w;
    height = h;
    fov = horizontal;
    verticalExtent = vertical;
    orthographic = ortho;
    direction = Point3(dir);
    up = Point3(upAxis);
    right = Point3(rightAxis);
    buildBasis(right, up, direction, &basis, &inverseBasis);
}

float* MapToScreenApproximatorCylinder::map(float* result, const float* d) const {
    const Point3 l = localOf(inverseBasis, d);
    float phi = planeAngle(l.z, l.y);
    if (l.y < 0.0f) phi = -phi;
    float theta = planeAngle(l.z, l.x);
    if (l.x < 0.0f) theta = -theta;
    const float dx = safeDiv(float(width) * theta, fov);
    // Without orthographic the vertical is tan(phi) times the image height,
    // whatever the vertical extent; phi at or past pi/2 (directions behind)
    // stays just short of it, so the tangent keeps its sign.
    const float dy = orthographic ? safeDiv(l.y * float(height), verticalExtent) : guardedTan(phi) * float(height);
    result[0] = float(width / 2) + dx;
    result[1] = float(height / 2) - dy;
    return result;
}
