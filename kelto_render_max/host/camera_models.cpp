/*
 * Turns a pixel into a ray by scaling its distance from the image centre and weighting the shared
 * axes right, up and forward with the result. The frame comes from lookAt or setAxes, the image
 * size and scales from a model's setup or from direct writes to its fields; both must be in place
 * before getRay, in either order. Screen y grows downward, so each model flips the vertical sign.
 * The inverse frame serves toLocal, which only the pinhole's mapToScreen calls. The queries are
 * const and write nothing but their output arguments.
 */
#include "kelto_render_max/host/camera_models.h"

#include "kelto_render_max/host/camera_math.h"

#include <cmath>

namespace KUtils {

namespace {

// Divided by its length; a zero vector stays zero.
Vector4 unit(const Vector4& v) {
    float len = std::sqrt(dot3(v, v));
    return len > 0.0f ? v * (1.0f / len) : v;
}

Vector4 combine(float a, const Vector4& va, float b, const Vector4& vb, float c, const Vector4& vc) {
    return va * a + vb * b + vc * c;
}

}  // namespace

// Camera

Camera::Camera() : imageWidth(0.0f), imageHeight(0.0f), extraInt(0), extraA(0.0f), extraB(0.0f) {
    // A virtual call in a constructor runs this class's version, so FishEyeCamera has to call its
    // own lookAt again.
    lookAt(Vector4(0, 0, 0), Vector4(0, 1, 0), Vector4(0, 0, 1));
}

Camera::~Camera() {}

// upVector need not be perpendicular to the view: the two cross products rebuild an orthogonal
// frame from it. If it is parallel to the view, right and up become zero; if target equals pos,
// all three axes do.
void Camera::lookAt(const Vector4& pos, const Vector4& target, const Vector4& upVector) {
    position = pos;
    forward = unit(target - pos);
    right = unit(cross3(forward, upVector));
    up = unit(cross3(right, forward));
    computeInverseFrame();
}

// Takes the axes as given, without normalizing or orthogonalizing them. Code that projects with
// dot products relies on the caller passing unit, perpendicular vectors.
void Camera::setAxes(const Vector4& pos, const Vector4& dir, const Vector4& upVector, const Vector4& rightVector) {
    position = pos;
    forward = dir;
    up = upVector;
    right = rightVector;
    computeInverseFrame();
}

// Must run after each change of the axes, or toLocal works with the old frame. The default frame
// has determinant -1; dividing by it cancels the sign.
void Camera::computeInverseFrame() {
    // Rows r, u, f; the inverse's columns are the cross products of the rows.
    const double r[3] = {right.x, right.y, right.z};
    const double u[3] = {up.x, up.y, up.z};
    const double f[3] = {forward.x, forward.y, forward.z};
    const double uf[3] = {u[1] * f[2] - u[2] * f[1], u[2] * f[0] - u[0] * f[2], u[0] * f[1] - u[1] * f[0]};
    const double fr[3] = {f[1] * r[2] - f[2] * r[1], f[2] * r[0] - f[0] * r[2], f[0] * r[1] - f[1] * r[0]};
    const double ru[3] = {r[1] * u[2] - r[2] * u[1], r[2] * u[0] - r[0] * u[2], r[0] * u[1] - r[1] * u[0]};
    const double det = r[0] * uf[0] + r[1] * uf[1] + r[2] * uf[2];
    if (det == 0.0 || !std::isfinite(det)) {
        // A singular frame maps every offset to zero.
        for (Vector4& row : inverseFrame) row = Vector4();
        return;
    }
    const double inv = 1.0 / det;
    for (int i = 0; i < 3; ++i)
        inverseFrame[i] = Vector4(float(uf[i] * inv), float(fr[i] * inv), float(ru[i] * inv));
}

// For d = a * right + b * up + c * forward this gives (a, b, c), also when the axes are skewed,
// where plain dot products would not.
Vector4 Camera::toLocal(const Vector4& d) const {
    return inverseFrame[0] * d.x + inverseFrame[1] * d.y + inverseFrame[2] * d.z;
}

void Camera::setExtraParams(int i, float a, float b) {
    extraInt = i;
    extraA = a;
    extraB = b;
}

// Measured along forward, not along the ray to p, and negative on the side opposite to forward.
float Camera::getDepth(const Vector4& p) const { return dot3(p - position, forward); }

// Models without an override hand the world point back unchanged.
Vector4 Camera::projectPoint(const Vector4& p) const { return p; }

// Spherical

bool SphereCamera::getRay(double x, double y, float, float, CameraRay* ray, CameraRayDerivs*) const {
    const float w = imageWidth, h = imageHeight;
    // sin a and cos a as the cosine and sine of a + pi/2.
    const float a = float((x - w * 0.5) * horizontalScale) * cameras::kTwoPi + cameras::kHalfPi;
    // horizontalScale counts full turns per pixel, verticalScale half turns. With a verticalScale
    // of 1/h the elevation runs from pi/2 at y = 0 to -pi/2 at y = h.
    const float b = float((h * 0.5 - y) * verticalScale) * cameras::kPi;
    const float sinA = -std::cos(a), cosA = std::sin(a);
    const float cb = std::cos(b), sb = std::sin(b);
    ray->origin = position;
    ray->direction = unit(combine(cb * sinA, right, cb * cosA, forward, sb, up));
    return true;
}

bool SphereCamera::mapToScreen(const Vector4& p, float* x, float* y, float, float) const {
    const Vector4 v = unit(p - position);
    // atan2 returns the azimuth plus a quarter turn, matching the pi/2 added in getRay, and the
    // 0.25 removes it again. A point straight ahead gives atan2(1, 0) = pi/2, so 0.25 - 0.25 = 0,
    // the image centre.
    const float turn = std::atan2(dot3(v, forward), -dot3(v, right)) * cameras::kInvTwoPi - 0.25f;
    *x = cameras::safeDiv(turn, horizontalScale) + imageWidth * 0.5f;
    // The dot product of two unit vectors can round to just over 1, where asin would give NaN.
    const float elevation = std::asin(cameras::clampUnit(dot3(v, up))) * cameras::kInvPi;
    *y = imageHeight * 0.5f - cameras::safeDiv(elevation, verticalScale);
    return true;
}

// Warped spherical and panorama

namespace {

void warpedRay(const Camera& c, float horizontalScale, float verticalScale, double x, double y, CameraRay* ray) {
    // e is the sine of the elevation, not an angle, so equal steps in y cover equal areas of the
    // sphere. With h = 400, a scale of 1/400 and y = 100, e is 0.5, an elevation of 30 degrees.
    double e = 2.0 * (c.imageHeight * 0.5 - y) * double(verticalScale);
    // Rows just past an edge re-enter at the opposite one: e = 1.2 becomes -0.8.
    if (e < -1.0) e += 2.0;
    if (e > 1.0) e -= 2.0;
    // Rows far outside the image stay outside [-1, 1] after one wrap: their
    // rays are vertical.
    const float g = float(std::sqrt(std::fmax(0.0, 1.0 - e * e)));
    const float a = float((x - c.imageWidth * 0.5) * horizontalScale) * cameras::kTwoPi;
    ray->origin = c.position;
    ray->direction = unit(combine(g * std::sin(a), c.right, g * std::cos(a), c.forward, float(e), c.up));
}

}  // namespace

bool WarpedSphereCamera::getRay(double x, double y, float, float, CameraRay* ray, CameraRayDerivs*) const {
    warpedRay(*this, horizontalScale, verticalScale, x, y, ray);
    return true;
}

bool WarpedSphereCamera::mapToScreen(const Vector4&, float* x, float* y, float, float) const {
    *x = 0.0f;
    *y = 0.0f;
    return true;
}

// Same mapping as WarpedSphereCamera: only the two scales shape the ray, so they must be set along
// with the angles.
bool PanoramaCamera::getRay(double x, double y, float, float, CameraRay* ray, CameraRayDerivs*) const {
    warpedRay(*this, horizontalScale, verticalScale, x, y, ray);
    return true;
}

bool PanoramaCamera::mapToScreen(const Vector4&, float* x, float* y, float, float) const {
    *x = 0.0f;
    *y = 0.0f;
    return true;
}

// Orthographic

void OrthoCamera::setup(int w, int h, float viewW, float viewH) {
    imageWidth = float(w);
    imageHeight = float(h);
    inverseWidth = cameras::safeDiv(1.0f, float(w));
    inverseHeight = cameras::safeDiv(1.0f, float(h));
    viewWidth = viewW;
    viewHeight = viewH;
}

bool OrthoCamera::getRay(double x, double y, float, float, CameraRay* ray, CameraRayDerivs*) const {
    // Offset from the centre in world units: with a view width of 10 and x at three quarters of
    // the image, (0.75 - 0.5) * 10 = 2.5 along right.
    const float sx = (float(x) * inverseWidth - 0.5f) * viewWidth;
    const float sy = (0.5f - float(y) * inverseHeight) * viewHeight;
    ray->origin = position + right * sx + up * sy;
    // Rays are parallel, and pixels differ only in their origin. The direction is unit length only
    // if the stored forward is.
    ray->direction = forward;
    return true;
}

bool OrthoCamera::mapToScreen(const Vector4& p, float* x, float* y, float, float) const {
    const Vector4 d = p - position;
    *x = (cameras::safeDiv(dot3(d, right), viewWidth) + 0.5f) * imageWidth;
    *y = (0.5f - cameras::safeDiv(dot3(d, up), viewHeight)) * imageHeight;
    // The coordinates are filled in either way and may lie outside the image; only a point at or
    // behind the camera plane yields false.
    return dot3(d, forward) > 0.0f;
}

// Cylindrical

void CylindricCamera::setup(float w, float h, float fov, float verticalFov, int angular, float orthoHeight) {
    imageWidth = w;
    imageHeight = h;
    inverseWidth = cameras::safeDiv(1.0f, w);
    inverseHeight = cameras::safeDiv(1.0f, h);
    fieldOfView = fov;
    angularVertical = angular;
    viewHeight = orthoHeight;
    // Rise per unit of forward distance over the whole image height. For a square image and a
    // vertical angle of 90 degrees it is 2, so the top row, at 0.5, rises by 1 and looks up 45
    // degrees.
    verticalSlope = inverseWidth * h * 2.0f * cameras::guardedTan(verticalFov * 0.5f);
}

bool CylindricCamera::getRay(double x, double y, float, float, CameraRay* ray, CameraRayDerivs*) const {
    // Positive on the left half, hence the minus before right below. With an angle of pi, x = w
    // gives t = -pi/2, which points along right.
    const float t = (0.5f - float(x) * inverseWidth) * fieldOfView;
    const Vector4 d0 = forward * std::cos(t) - right * std::sin(t);
    const float vertical = 0.5f - float(y) * inverseHeight;
    // Either the rays fan out vertically from one point, or they stay level while their origin
    // slides along up by at most half of viewHeight.
    if (angularVertical) {
        ray->origin = position;
        ray->direction = unit(d0 + up * (vertical * verticalSlope));
    } else {
        ray->origin = position + up * (vertical * viewHeight);
        ray->direction = unit(d0);
    }
    return true;
}

bool CylindricCamera::mapToScreen(const Vector4&, float* x, float* y, float, float) const {
    *x = 0.0f;
    *y = 0.0f;
    return true;
}

// Fish-eye

FishEyeCamera::FishEyeCamera() { FishEyeCamera::lookAt(Vector4(0, 0, 0), Vector4(0, 1, 0), Vector4(0, 0, 1)); }

// forward points from the target back to the camera, which reverses right as well; up keeps its
// sense. inverseFrame is not updated here, so code that wants toLocal in this model must compute
// it first.
void FishEyeCamera::lookAt(const Vector4& pos, const Vector4& target, const Vector4& upVector) {
    position = pos;
    forward = unit(pos - target);
    right = unit(cross3(forward, upVector));
    up = unit(cross3(right, forward));
}

// Negates two axes to arrive at the same reversed frame as lookAt.
void FishEyeCamera::setAxes(const Vector4& pos, const Vector4& dir, const Vector4& upVector,
                            const Vector4& rightVector) {
    position = pos;
    right = rightVector * -1.0f;
    up = upVector;
    forward = dir * -1.0f;
}

void FishEyeCamera::setup(float w, float h, float fov, float verticalFov, bool fitDistance, float distance,
                          float curveValue, float lens, float extra) {
    imageWidth = w;
    imageHeight = h;
    halfWidth = w * 0.5f;
    halfHeight = h * 0.5f;
    lensRadius = lens;
    curve = curveValue;
    extraValue = extra;
    scaleX = cameras::safeDiv(2.0f * cameras::guardedTan(fov), w);
    scaleY = cameras::safeDiv(2.0f * cameras::guardedTan(verticalFov), w);
    // The sphere has radius 1, so a distance of at least 1 keeps the lens centre from falling
    // inside it.
    float d = std::fmax(distance, 1.0f);
    if (fitDistance) {
        // Without a positive angle there is nothing to fit: keep the distance.
        const float s = std::sin(std::fmin(fov, verticalFov));
        // At distance 1/sin(a) a unit sphere fills the half angle a: for 30 degrees the distance
        // is 2.
        if (s > 0.0f) d = std::fmax(1.0f / s, 1.0f);
    }
    sphereCenter = Vector4(0.0f, d, 0.0f);
}

// Works in local coordinates ordered right, forward, up, with the lens at the origin and the
// sphere ahead on the second axis. On false the ray is left untouched.
bool FishEyeCamera::getRay(double x, double y, float u, float v, CameraRay* ray, CameraRayDerivs*) const {
    // The square root spreads the samples evenly over the lens disc instead of crowding its
    // centre.
    const double su = std::sqrt(double(u)) * lensRadius;
    const double angle = 2.0 * M_PI * v;
    const double L[3] = {std::cos(angle) * su, 0.0, std::sin(angle) * su};
    const double q[3] = {-(x - halfWidth) * scaleX, 1.0, -(y - halfHeight) * scaleY};
    const double C[3] = {sphereCenter.x, sphereCenter.y, sphereCenter.z};
    const double k[3] = {L[0] - C[0], L[1] - C[1], L[2] - C[2]};
    const double c = k[0] * k[0] + k[1] * k[1] + k[2] * k[2] - 1.0;
    // The lens point lies inside the sphere.
    if (c < 0.0) return false;
    const double b = k[0] * q[0] + k[1] * q[1] + k[2] * q[2];
    const double A = q[0] * q[0] + q[1] * q[1] + q[2] * q[2];
    const double disc = b * b - c * A;
    // Rejects misses and grazing hits; the negated test catches NaN too.
    if (!(disc >= 1e-6)) return false;
    // The smaller root is the near side of the sphere.
    const double s = (-b - std::sqrt(disc)) / A;
    double N[3], nq = 0.0;
    for (int i = 0; i < 3; ++i) {
        N[i] = L[i] + s * q[i] - C[i];
        nq += N[i] * q[i];
    }
    double R[3];
    // A curve of 1 is a plain mirror reflection, 2 leaves the direction unbent, and 0 follows the
    // surface normal. For the centre pixel at distance 2, s = 1, N = (0, -1, 0) and R = (0, -1,
    // 0): against the reversed forward, so towards the target.
    for (int i = 0; i < 3; ++i) R[i] = curve * q[i] - 2.0 * nq * (2.0 - curve) * N[i];
    ray->direction = unit(combine(float(R[0]), right, float(R[1]), forward, float(R[2]), up));
    // N is relative to the sphere's centre, so position marks that centre and not the eye.
    ray->origin = position + combine(float(N[0]), right, float(N[1]), forward, float(N[2]), up);
    return true;
}

bool FishEyeCamera::mapToScreen(const Vector4&, float* x, float* y, float, float) const {
    *x = 0.0f;
    *y = 0.0f;
    return true;
}

// Pinhole

PinholeCamera::PinholeCamera() {
    // The initial frame, written directly.
    position = Vector4(0, 0, 0);
    // The base constructor has already computed inverseFrame for these same axes, so it stays
    // valid.
    forward = Vector4(0, 1, 0);
    right = Vector4(1, 0, 0);
    up = Vector4(0, 0, 1);
}

void PinholeCamera::setup(float w, float h, float fov, float pixelAspect, float lens, float focus, float centerBias,
                          bool blades, int bladeNumber, float rotation, float aniso, float zoom) {
    width = w;
    height = h;
    imageWidth = w;
    imageHeight = h;
    fieldOfView = fov;
    lensRadius = lens;
    focusDistance = focus;
    bladesOn = blades ? 1 : 0;
    bladeCount = bladeNumber;
    bladeRotation = rotation;
    anisotropy = aniso;
    // Offset per pixel at distance 1: 90 degrees over 200 pixels with zoom 1 gives 0.01, so the
    // right edge lies 100 * 0.01 = 1 off axis. scaleY is negative because y runs downward.
    scaleX = cameras::safeDiv(2.0f * cameras::guardedTan(fov * 0.5f) * zoom, w);
    scaleY = -scaleX / cameras::aspectOr1(pixelAspect);
    // An exponent below 1 moves lens samples to the rim, one above 1 to the centre: a bias of 1
    // gives 0.5, a bias of -1 gives 2. At u = 0.25 the radius is then 0.71 or 0.25 instead of 0.5.
    centerBiasExponent = centerBias > 0.0f ? 1.0f / (centerBias + 1.0f) : 1.0f - centerBias;
}

void PinholeCamera::lensOffset(float u, float v, float* ox, float* oy) const {
    const float r = std::sqrt(std::pow(u, centerBiasExponent));
    float cx, cy;
    if (bladesOn && bladeCount > 0) {
        const float n = float(bladeCount);
        // The whole part of g picks an edge of the polygon and the fraction a place on it: 6
        // blades and v = 0.25 give 1.5, the middle of the second edge.
        const float g = n * v;
        const float k = std::floor(g);
        const float a0 = cameras::kTwoPi * k / n + bladeRotation;
        const float a1 = cameras::kTwoPi * (k + 1.0f) / n + bladeRotation;
        const float fr = g - k;
        cx = ((1.0f - fr) * std::cos(a0) + fr * std::cos(a1)) * r;
        cy = ((1.0f - fr) * std::sin(a0) + fr * std::sin(a1)) * r;
    } else {
        cx = std::cos(cameras::kTwoPi * v) * r;
        cy = std::sin(cameras::kTwoPi * v) * r;
    }
    // Stretches one axis and shrinks the other by the same factor, which keeps the lens area: 0.5
    // gives 2 and 0.5, -0.5 the reverse.
    const float A = anisotropy;
    *ox = lensRadius * cx * (A > 0.0f ? cameras::safeDiv(1.0f, 1.0f - A) : A + 1.0f);
    *oy = lensRadius * cy * (A > 0.0f ? 1.0f - A : cameras::safeDiv(1.0f, A + 1.0f));
}

bool PinholeCamera::getRay(double x, double y, float u, float v, CameraRay* ray, CameraRayDerivs*) const {
    float ox, oy;
    lensOffset(u, v, &ox, &oy);
    const float F = focusDistance;
    ray->origin = position + right * ox + up * oy;
    // Aims at the pixel's point on the plane at focusDistance. Subtracting the lens offset makes
    // all samples of a pixel meet there, so that depth is sharp.
    const float dx = float(x - width * 0.5) * scaleX * F - ox;
    const float dy = float(y - height * 0.5) * scaleY * F - oy;
    ray->direction = unit(combine(dx, right, dy, up, F, forward));
    return true;
}

bool PinholeCamera::mapToScreen(const Vector4& p, float* x, float* y, float u, float v) const {
    const Vector4 n = unit(p - position);
    // Needs p clearly in front of the eye; written as a negation so that NaN fails as well.
    if (!(dot3(n, forward) > 0.001f)) {
        *x = *y = 0.0f;
        return false;
    }
    float ox, oy;
    lensOffset(u, v, &ox, &oy);
    const Vector4 m = position + right * ox + up * oy;
    const float b = dot3(forward, p - m);
    // Follows the line from the lens point through p to the focal plane, where getRay placed its
    // pixels. The same u and v therefore lead back to the same pixel.
    const Vector4 l = toLocal((p - m) * cameras::safeDiv(focusDistance, b) + m - position);
    // A point in the eye plane of a degenerate frame has no screen point.
    if (!(l.z > 0.0f)) {
        *x = *y = 0.0f;
        return false;
    }
    *x = cameras::safeDiv(l.x / l.z, scaleX) + width * 0.5f;
    *y = cameras::safeDiv(l.y / l.z, scaleY) + height * 0.5f;
    return true;
}

// Projects through the eye itself, without the lens and without a test for points behind, whose
// 1/depth comes out negative. A depth of 0 gives the image centre and 0.
Vector4 PinholeCamera::projectPoint(const Vector4& p) const {
    const Vector4 d = p - position;
    const float f = dot3(d, forward);
    const float inv = cameras::safeDiv(1.0f, f);
    return Vector4(cameras::safeDiv(dot3(d, right), f * scaleX) + width * 0.5f,
                   cameras::safeDiv(dot3(d, up), f * scaleY) + height * 0.5f, inv, inv);
}

}  // namespace KUtils
