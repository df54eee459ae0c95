// The four mesher cameras.
#include "kelto_render_max/host/camera_math.h"
#include "kelto_render_max/host/camera_mesher.h"

#include <cmath>

using namespace cameras;

namespace {

KUtils::Vector4 v4(const Point3& p) { return KUtils::Vector4(p.x, p.y, p.z); }
Point3 p3(const KUtils::Vector4& v) { return Point3(v.x, v.y, v.z); }

void put(float* result, const Point3& p) {
    result[0] = p.x;
    result[1] = p.y;
    result[2] = p.z;
}

// The ray o + t d meets the plane "coordinate axis == value" at t >= 0.
// parallelFirst: the parallel test is made on d before normalising.
bool planeHit(const Point3& o, const Point3& d, bool parallelFirst, float value, int axis, float* result) {
    if (axis < 0 || axis > 2) return false;
    if (parallelFirst && std::fabs(d[axis]) < 1e-6f) return false;
    const Point3 n = normalizeOrKeep(d);
    if (!parallelFirst && std::fabs(n[axis]) < 1e-6f) return false;
    const float t = (value - o[axis]) / n[axis];
    if (!(t >= 0.0f)) return false;
    put(result, o + n * t);
    return true;
}

// A model's ray through (x, y) in mesher space; false without a ray.
bool modelRay(const KUtils::Camera& model, const Matrix3& T, float x, float y, Point3* o, Point3* d) {
    KUtils::CameraRay ray;
    if (!model.getRay(x, y, 0.0f, 0.0f, &ray, nullptr)) return false;
    *o = applyPoint(T, p3(ray.origin));
    *d = applyDir(T, p3(ray.direction));
    return true;
}

}  // namespace

// Default

void MesherCameraDefault::setup(const MesherViewParams& params) {
    view = params;
    const float w = float(view.width), h = float(view.height);
    halfWidth = w * 0.5f;
    halfHeight = h * 0.5f;
    const float s = 2.0f * guardedTan(view.fov * 0.5f);
    const float f = safeDiv(h * s, w);
    view.right *= s;
    view.meshRight *= s;
    view.up *= f;
    view.meshUp *= f;
    const Point3 R = view.right * safeDiv(1.0f, w);
    Point3 D = -(view.up * safeDiv(1.0f, h));
    if (view.pixelAspect != 0.0f) D = D / view.pixelAspect;
    const Matrix3& T = view.meshTransform;
    screenToMesher = Matrix3(applyDir(T, R), applyDir(T, D), applyDir(T, view.direction), applyPoint(T, view.position));
    invert4x3(screenToMesher, &mesherToScreen);
}

float* MesherCameraDefault::worldToScreen(float* result, const float* point) const {
    const Point3 q = applyPoint(mesherToScreen, Point3(point));
    const float depth = std::fabs(q.z);
    // A point in the eye plane has no projection: it lands on the centre.
    result[0] = safeDiv(q.x, depth) + halfWidth;
    result[1] = safeDiv(q.y, depth) + halfHeight;
    result[2] = q.z;
    return result;
}

float* MesherCameraDefault::screenToRay(float* result, float x, float y) const {
    put(result, screenToMesher[0] * (x - halfWidth) + screenToMesher[1] * (y - halfHeight) + screenToMesher[2]);
    return result;
}

bool MesherCameraDefault::intersectPlane(float x, float y, float value, int axis, float* result) const {
    float d[3];
    screenToRay(d, x, y);
    return planeHit(view.meshPosition, Point3(d), true, value, axis, result);
}

// Dome

void MesherCameraKeltoDome::setup(const MesherViewParams& params, bool, bool) {
    view = params;
    mirrorY = false;
    mirrorX = (view.meshDirection % (view.meshUp ^ view.meshRight)) < 0.0f;
    const Point3 scaledUp = view.pixelAspect != 0.0f ? view.up / view.pixelAspect : view.up;
    domeFrame = Matrix3(view.right, scaledUp, view.direction, view.position);
    invert4x3(domeFrame, &inverseDomeFrame);
}

float* MesherCameraKeltoDome::worldToScreen(float* result, const float* point) const {
    if (!(view.fov >= 1e-4f)) {
        result[0] = 0.0f;
        result[1] = 0.0f;
        result[2] = 1.0f;
        return result;
    }
    const float w = float(view.width), h = float(view.height);
    const Point3 v = applyPoint(view.inverseMeshTransform, Point3(point)) - view.position;
    Point3 l = normalizeOrKeep(applyDir(inverseDomeFrame, v));
    if (l.Length() < 1e-4f) l = Point3(0.0f, 0.0f, 1.0f);
    const float r = std::sqrt(l.x * l.x + l.y * l.y);
    const float angle = std::acos(clampUnit(l.z / std::sqrt(l.z * l.z + r * r))) * 2.0f / view.fov;
    float dx = 0.0f, dy = 0.0f;
    if (r >= 1e-4f) {
        dx = (l.x / r) * angle * w * 0.5f;
        dy = (l.y / r) * angle * h * 0.5f;
    }
    result[0] = mirrorX ? w * 0.5f - dx : w * 0.5f + dx;
    result[1] = mirrorY ? h * 0.5f + dy : h * 0.5f - dy;
    result[2] = applyDir(view.meshTransform, v).Length();
    return result;
}

Point3 MesherCameraKeltoDome::screenDirection(float x, float y) const {
    const float hw = float(view.width) * 0.5f, hh = float(view.height) * 0.5f;
    Point3 local(0.0f, 0.0f, 1.0f);
    if (!(std::fabs(x - hw) < 1e-6f && std::fabs(y - hh) < 1e-6f)) {
        const float a = safeDiv(x - hw, hw), b = safeDiv(hh - y, hh);
        const float rho = std::sqrt(a * a + b * b);
        if (rho > 0.0f) {
            const float s = std::sin(rho * view.fov * 0.5f), c = std::cos(rho * view.fov * 0.5f);
            const float ax = mirrorX ? -a / rho : a / rho;
            const float by = mirrorY ? -b / rho : b / rho;
            local = Point3(s * ax, s * by, c);
        }
    }
    return normalizeOrKeep(domeFrame[0] * local.x + domeFrame[1] * local.y + domeFrame[2] * local.z);
}

float* MesherCameraKeltoDome::screenToRay(float* result, float x, float y) const {
    put(result, applyDir(view.meshTransform, screenDirection(x, y)));
    return result;
}

bool MesherCameraKeltoDome::intersectPlane(float x, float y, float value, int axis, float* result) const {
    const Point3 d = applyDir(view.meshTransform, screenDirection(x, y));
    return planeHit(view.meshPosition, d, false, value, axis, result);
}

// Override

MesherCameraKeltoOverride::~MesherCameraKeltoOverride() {
    approximator.release();
    delete model;
}

float* MesherCameraKeltoOverride::worldToScreen(float* result, const float* point) const {
    const Point3 pw = applyPoint(view.inverseMeshTransform, Point3(point));
    const Point3 offset = pw - view.position;
    float x = 0.0f, y = 0.0f;
    if (const MapToScreenApproximator* a = approximator.get()) {
        const Point3 n = normalizeOrKeep(offset);
        float xy[2];
        a->map(xy, &n.x);
        x = xy[0];
        y = xy[1];
    } else if (model) {
        model->mapToScreen(v4(pw), &x, &y, 0.0f, 0.0f);
    }
    result[0] = x;
    result[1] = y;
    result[2] = offset.Length();
    return result;
}

float* MesherCameraKeltoOverride::screenToRay(float* result, float x, float y) const {
    Point3 o, d;
    if (!model || !modelRay(*model, view.meshTransform, x, y, &o, &d)) d = Point3();
    put(result, d);
    return result;
}

bool MesherCameraKeltoOverride::intersectPlane(float x, float y, float value, int axis, float* result) const {
    Point3 o, d;
    if (!model || !modelRay(*model, view.meshTransform, x, y, &o, &d)) return false;
    return planeHit(o, d, false, value, axis, result);
}

// Physical

void MesherCameraPhysical::setup(const MesherViewParams& params, const float* tiltPair, const float* shiftPair,
                                 float zoom, float shutterOffset, float focusDistance, float bladeCount,
                                 float centerBias, float bladeRotation, float anisotropy) {
    view = params;
    const Point3 d0 = view.direction, u0 = view.up, r0 = view.right;
    const float tH = tiltPair[0], tV = tiltPair[1], sH = shiftPair[0], sV = shiftPair[1];
    const Point3 u = u0 + d0 * tV;
    const Point3 r = r0 + d0 * tH;
    const Point3 d = d0 - r0 * sH - u0 * sV;
    view.setFrame(view.position, d, u, r, view.meshTransform);
    fallback.setup(view.width, view.height, view.fov, view.verticalFov, &d.x, &u.x, &r.x);
    pinhole.setAxes(v4(view.position), v4(d), v4(u), v4(r));
    pinhole.setup(float(view.width), float(view.height), view.fov, view.pixelAspect, shutterOffset, focusDistance,
                  centerBias, bladeCount != 0.0f, truncToInt(bladeCount, -1000, 1000), bladeRotation, anisotropy,
                  zoom);
    tilt[0] = tH;
    tilt[1] = tV;
    shift[0] = sH;
    shift[1] = sV;
}

float* MesherCameraPhysical::worldToScreen(float* result, const float* point) const {
    const Point3 pw = applyPoint(view.inverseMeshTransform, Point3(point));
    const Point3 offset = pw - view.position;
    float x = 0.0f, y = 0.0f;
    if (!pinhole.mapToScreen(v4(pw), &x, &y, 0.0f, 0.0f)) {
        float xy[2];
        fallback.map(xy, &offset.x);
        x = xy[0];
        y = xy[1];
    }
    result[0] = x;
    result[1] = y;
    result[2] = offset.Length();
    return result;
}

float* MesherCameraPhysical::screenToRay(float* result, float x, float y) const {
    Point3 o, d;
    modelRay(pinhole, view.meshTransform, x, y, &o, &d);
    put(result, d);
    return result;
}

bool MesherCameraPhysical::intersectPlane(float x, float y, float value, int axis, float* result) const {
    Point3 o, d;
    if (!modelRay(pinhole, view.meshTransform, x, y, &o, &d)) return false;
    return planeHit(o, d, false, value, axis, result);
}
