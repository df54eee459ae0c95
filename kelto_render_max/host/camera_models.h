// The renderer's camera models: screen points to rays of the renderer's
// camera types, and, for the pinhole, orthographic and spherical models,
// world points back to the screen. World space; pixels of a w x h image with
// the origin at the top-left corner and y downward. Read-only after set-up.
#pragma once

namespace KUtils {

// Four floats; the fourth lane is carried along and never read.
struct Vector4 {
    float x, y, z, w;
    Vector4() : x(0), y(0), z(0), w(0) {}
    Vector4(float ax, float ay, float az, float aw = 0.0f) : x(ax), y(ay), z(az), w(aw) {}
    Vector4 operator+(const Vector4& o) const { return Vector4(x + o.x, y + o.y, z + o.z, w + o.w); }
    Vector4 operator-(const Vector4& o) const { return Vector4(x - o.x, y - o.y, z - o.z, w - o.w); }
    Vector4 operator*(float s) const { return Vector4(x * s, y * s, z * s, w * s); }
};

inline float dot3(const Vector4& a, const Vector4& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vector4 cross3(const Vector4& a, const Vector4& b) {
    return Vector4(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

struct CameraRay {
    Vector4 origin, direction;
};

// Change of origin and direction per pixel in x and in y (never filled).
struct CameraRayDerivs {
    Vector4 dOriginDx, dOriginDy, dDirDx, dDirDy;
};

class Camera {
public:
    Camera();
    virtual ~Camera();
    // False when the screen point has no ray.
    virtual bool getRay(double x, double y, float u, float v, CameraRay* ray, CameraRayDerivs* derivs) const = 0;
    // True when p maps onto the model's screen.
    virtual bool mapToScreen(const Vector4& p, float* x, float* y, float u, float v) const = 0;
    virtual void lookAt(const Vector4& pos, const Vector4& target, const Vector4& upVector);
    virtual void setAxes(const Vector4& pos, const Vector4& dir, const Vector4& upVector, const Vector4& rightVector);
    virtual void setExtraParams(int i, float a, float b);
    virtual float getDepth(const Vector4& p) const;
    virtual Vector4 projectPoint(const Vector4& p) const;

    Vector4 position, right, up, forward;
    float imageWidth, imageHeight;
    // Rows: the inverse of the matrix with rows right, up, forward.
    Vector4 inverseFrame[3];
    int extraInt;
    float extraA, extraB;

protected:
    // offset times inverseFrame: its components along right, up, forward.
    Vector4 toLocal(const Vector4& offset) const;
    void computeInverseFrame();
};

class SphereCamera : public Camera {
public:
    bool getRay(double x, double y, float u, float v, CameraRay* ray, CameraRayDerivs* derivs) const override;
    bool mapToScreen(const Vector4& p, float* x, float* y, float u, float v) const override;
    float horizontalScale = 0.0f, verticalScale = 0.0f;
};

// Vertical screen coordinate linear in the sine of the elevation.
class WarpedSphereCamera : public Camera {
public:
    bool getRay(double x, double y, float u, float v, CameraRay* ray, CameraRayDerivs* derivs) const override;
    // (0, 0) and true: not mapped.
    bool mapToScreen(const Vector4& p, float* x, float* y, float u, float v) const override;
    float horizontalScale = 0.0f, verticalScale = 0.0f;
};

class PanoramaCamera : public Camera {
public:
    bool getRay(double x, double y, float u, float v, CameraRay* ray, CameraRayDerivs* derivs) const override;
    bool mapToScreen(const Vector4& p, float* x, float* y, float u, float v) const override;
    float fieldOfView = 0.0f, verticalFieldOfView = 0.0f, horizontalScale = 0.0f, verticalScale = 0.0f;
};

class OrthoCamera : public Camera {
public:
    bool getRay(double x, double y, float u, float v, CameraRay* ray, CameraRayDerivs* derivs) const override;
    bool mapToScreen(const Vector4& p, float* x, float* y, float u, float v) const override;
    // Sets the image size, 1/w and 1/h (0 for a size of 0) and the view size.
    void setup(int w, int h, float viewW, float viewH);
    float viewWidth = 0.0f, viewHeight = 0.0f, inverseWidth = 0.0f, inverseHeight = 0.0f;
};

class CylindricCamera : public Camera {
public:
    bool getRay(double x, double y, float u, float v, CameraRay* ray, CameraRayDerivs* derivs) const override;
    bool mapToScreen(const Vector4& p, float* x, float* y, float u, float v) const override;
    void setup(float w, float h, float fov, float verticalFov, int angular, float orthoHeight);
    float fieldOfView = 0.0f, verticalSlope = 0.0f, viewHeight = 0.0f;
    int angularVertical = 0;
    float inverseWidth = 0.0f, inverseHeight = 0.0f;
};

// A camera looking into a reflecting sphere; its frame is reversed.
class FishEyeCamera : public Camera {
public:
    FishEyeCamera();
    bool getRay(double x, double y, float u, float v, CameraRay* ray, CameraRayDerivs* derivs) const override;
    bool mapToScreen(const Vector4& p, float* x, float* y, float u, float v) const override;
    void lookAt(const Vector4& pos, const Vector4& target, const Vector4& upVector) override;
    void setAxes(const Vector4& pos, const Vector4& dir, const Vector4& upVector, const Vector4& rightVector) override;
    void setup(float w, float h, float fov, float verticalFov, bool fitDistance, float distance, float curveValue,
               float lens, float extra);
    float scaleX = 0.0f, scaleY = 0.0f, halfWidth = 0.0f, halfHeight = 0.0f, curve = 1.0f;
    Vector4 sphereCenter;
    float lensRadius = 0.0f, extraValue = 0.0f;
};

// Pinhole with a thin lens (polygonal with blades).
class PinholeCamera : public Camera {
public:
    PinholeCamera();
    bool getRay(double x, double y, float u, float v, CameraRay* ray, CameraRayDerivs* derivs) const override;
    bool mapToScreen(const Vector4& p, float* x, float* y, float u, float v) const override;
    // (screen x, screen y, 1/depth, 1/depth).
    Vector4 projectPoint(const Vector4& p) const override;
    void setup(float w, float h, float fov, float pixelAspect, float lens, float focus, float centerBias, bool blades,
               int bladeNumber, float rotation, float aniso, float zoom);
    float fieldOfView = 0.0f, scaleX = 0.0f, scaleY = 0.0f, width = 0.0f, height = 0.0f;
    float lensRadius = 0.0f, focusDistance = 1.0f, centerBiasExponent = 1.0f;
    int bladesOn = 0, bladeCount = 0;
    float bladeRotation = 0.0f, anisotropy = 0.0f;

private:
    // The lens offset (along right and up) of the samples u, v.
    void lensOffset(float u, float v, float* ox, float* oy) const;
};

}  // namespace KUtils
