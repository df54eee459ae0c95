#include "kelto_render_max/host/camera_mesher.h"

#include "kelto_render_max/host/camera_math.h"
#include "tools/mainplugin/mesher_record.h"

#include <algorithm>
#include <cmath>
#include <new>

using namespace cameras;

// View record

void MesherViewParams::setFrame(const Point3& pos, const Point3& dir, const Point3& upAxis, const Point3& rightAxis,
                                const Matrix3& transform) {
    position = pos;
    direction = dir;
    up = upAxis;
    right = rightAxis;
    meshPosition = applyPoint(transform, pos);
    meshDirection = applyDir(transform, dir);
    meshUp = applyDir(transform, upAxis);
    meshRight = applyDir(transform, rightAxis);
}

void MesherViewParams::setFov(float horizontal, float vertical) {
    fov = horizontal;
    verticalFov = vertical;
}

void MesherViewParams::setFovKeepAspect(float horizontal) {
    fov = horizontal;
    if (width != 0 && height != 0) verticalFov = float(height) * horizontal / float(width);
}

void MesherViewParams::setMesherTransform(const Matrix3& transform) {
    meshTransform = transform;
    if (!invert4x3(transform, &inverseMeshTransform)) inverseMeshTransform = Matrix3();
}

void canonicalAxes(int axis, Point3* direction, Point3* up, Point3* right) {
    if (axis < 0 || axis > 2) axis = 2;
    Point3 unitAxis;
    unitAxis[axis] = 1.0f;
    *direction = -unitAxis;
    *up = axis == 2 ? Point3(0.0f, 1.0f, 0.0f) : Point3(0.0f, 0.0f, 1.0f);
    *right = axis == 0 ? Point3(0.0f, 1.0f, 0.0f) : Point3(1.0f, 0.0f, 0.0f);
}

// Mesher camera

MesherCamera::MesherCamera() {}

MesherCamera::~MesherCamera() {}

bool MesherCamera::planeHitsContiguous(int axis, float value) const {
    const int w = view.width, h = view.height;
    if (w < 3 || h < 3) return true;
    float hit[3];
    // One line of samples: a hit after a gap that followed a hit breaks the run.
    auto runOk = [&](bool rows, int fixed, int count) {
        bool seen = false, gap = false;
        for (int i = 0; i < count; ++i) {
            const float x = float(rows ? i : fixed), y = float(rows ? fixed : i);
            if (intersectPlane(x, y, value, axis, hit)) {
                if (gap) return false;
                seen = true;
            } else if (seen) {
                gap = true;
            }
        }
        return true;
    };
    const int sy = (h - 1) / 2;
    for (int y = 0; y <= h - 1; y += sy)
        if (!runOk(true, y, w)) return false;
    const int sx = (w - 1) / 2;
    for (int x = 0; x <= w - 1; x += sx)
        if (!runOk(false, x, h)) return false;
    return true;
}

// Approximator handle

ApproximatorHandle& ApproximatorHandle::operator=(const ApproximatorHandle& o) {
    if (this == &o) return *this;
    if (o.count_) ++*o.count_;
    release();
    object_ = o.object_;
    count_ = o.count_;
    return *this;
}

bool ApproximatorHandle::adopt(MapToScreenApproximator* approximator) {
    release();
    int* count = new (std::nothrow) int(1);
    if (!count) {
        delete approximator;
        return false;
    }
    object_ = approximator;
    count_ = count;
    return true;
}

void ApproximatorHandle::release() {
    if (count_ && --*count_ == 0) {
        delete object_;
        delete count_;
    }
    object_ = nullptr;
    count_ = nullptr;
}

// Factory

namespace {

KUtils::Vector4 v4(const Point3& p) { return KUtils::Vector4(p.x, p.y, p.z); }

const float* fl(const Point3& p) { return &p.x; }

MesherCamera* defaultCamera(const MesherViewParams& params) {
    MesherCameraDefault* camera = new (std::nothrow) MesherCameraDefault;
    if (camera) camera->setup(params);
    return camera;
}

MesherCamera* domeCamera(const MesherViewParams& domeCopy) {
    MesherCameraKeltoDome* camera = new (std::nothrow) MesherCameraKeltoDome;
    if (camera) camera->setup(domeCopy);
    return camera;
}

// A sphere approximator into handle; false when an allocation fails.
bool sphereApproximator(ApproximatorHandle& handle, int w, int h, float fov, float vfov, const MesherViewParams& v) {
    MapToScreenApproximatorSphere* a = new (std::nothrow) MapToScreenApproximatorSphere;
    if (!a) return false;
    a->setup(w, h, fov, vfov, fl(v.direction), fl(v.up), fl(v.right));
    return handle.adopt(a);
}

bool cylinderApproximator(ApproximatorHandle& handle, int w, int h, float fov, float vertical, bool ortho,
                          const MesherViewParams& v) {
    MapToScreenApproximatorCylinder* a = new (std::nothrow) MapToScreenApproximatorCylinder;
    if (!a) return false;
    a->setup(w, h, fov, vertical, fl(v.direction), fl(v.up), fl(v.right), ortho);
    return handle.adopt(a);
}

// Whether the panorama model, in its initial frame (forward +Y), gives a ray
// with a negative forward component on the rows just above and below the
// image, widened by the margins.
bool panoramaLooksBackward(const KUtils::PanoramaCamera& model, int w, int h, int mX, int mY) {
    const float rows[2] = {float(-mY), float(h + mY)};
    const long long first = -(long long)mX, last = (long long)w + mX;
    KUtils::CameraRay ray;
    for (float y : rows)
        for (long long x = first; x <= last; ++x) {
            model.getRay(double(x), y, 0.0f, 0.0f, &ray, nullptr);
            if (ray.direction.y < 0.0f) return true;
        }
    return false;
}

// Margins beyond the image are capped at this many pixels, so that a wild
// margin fraction cannot make the backward-ray walk endless.
constexpr int kMaxMargin = 1 << 20;

}  // namespace

MesherCamera* createMesherCameraForType(int type, const MesherViewParams* params, float focusDistance, float zoom,
                                        int planeAxis, float verticalFovDegrees, bool fishEyeFit,
                                        float fishEyeDistance, float fishEyeCurve, bool orthoWidthOn,
                                        float orthoWidth, const OceanMesherRecord* record) {
    if (!params) return nullptr;
    const MesherViewParams& v = *params;
    const int w = v.width, h = v.height;
    const float fov = v.fov, vfov = v.verticalFov;

    // 1. Margins of the panorama test.
    const float k = record ? record->marginFraction : 0.0f;
    const int b = (w + h) / 10;
    const int mX = truncToInt(double(float(w) * k + float(b)), -kMaxMargin, kMaxMargin);
    const int mY = truncToInt(double(float(h) * k + float(b)), -kMaxMargin, kMaxMargin);

    // 2. The dome copy.
    MesherViewParams dome = v;
    Point3 dDir, dUp, dRight;
    canonicalAxes(planeAxis, &dDir, &dUp, &dRight);
    dome.setFrame(dome.position, dDir, dUp, dRight, dome.meshTransform);
    dome.setFov(kPiBelow, kPiBelow);

    if (type < 1 || type > 10) return defaultCamera(v);

    if (type == 4) {
        dome.height = dome.width;
        return domeCamera(dome);
    }
    if (type == 10) {
        dome.width = dome.height = truncToInt(3.0 * h, 0, 1 << 24);
        return domeCamera(dome);
    }

    ApproximatorHandle handle;
    KUtils::Camera* model = nullptr;
    bool approximatorOk = true;
    switch (type) {
        case 1: {
            KUtils::SphereCamera* m = new (std::nothrow) KUtils::SphereCamera;
            if (m) {
                m->imageWidth = float(w);
                m->imageHeight = float(h);
                m->horizontalScale = safeDiv(kInvTwoPi, float(w)) * fov;
                const float vertical = std::fmin(kHalfPi * fov * safeDiv(float(h), float(w)), kPi);
                m->verticalScale = safeDiv(kInvPi, float(h)) * vertical;
            }
            model = m;
            break;
        }
        case 2:
        case 3: {
            KUtils::CylindricCamera* m = new (std::nothrow) KUtils::CylindricCamera;
            if (m) {
                if (type == 2) {
                    m->setup(float(w), float(h), fov, vfov, 1, 0.0f);
                    approximatorOk = cylinderApproximator(handle, w, h, fov, vfov, false, v);
                } else {
                    m->setup(float(w), float(h), fov, vfov, 0, verticalFovDegrees);
                    approximatorOk = cylinderApproximator(handle, w, h, fov, verticalFovDegrees, true, v);
                }
            }
            model = m;
            break;
        }
        case 5: {
            KUtils::FishEyeCamera* m = new (std::nothrow) KUtils::FishEyeCamera;
            if (m) {
                m->setup(float(w), float(h), fov, vfov, fishEyeFit, fishEyeDistance, fishEyeCurve, 0.0f, 1.0f);
                approximatorOk = sphereApproximator(handle, w, h, 1.5f * fov, 1.5f * vfov, v);
            }
            model = m;
            break;
        }
        case 6: {
            KUtils::WarpedSphereCamera* m = new (std::nothrow) KUtils::WarpedSphereCamera;
            if (m) {
                m->imageWidth = float(w);
                m->imageHeight = float(h);
                m->horizontalScale = safeDiv(kInvTwoPi, float(w)) * fov;
                const float vertical = std::fmin(kHalfPi * vfov * safeDiv(float(h), float(w)), kPi);
                m->verticalScale = safeDiv(kInvPi, float(h)) * vertical;
                approximatorOk = sphereApproximator(handle, w, h, fov, vfov, v);
            }
            model = m;
            break;
        }
        case 7: {
            KUtils::OrthoCamera* m = new (std::nothrow) KUtils::OrthoCamera;
            if (m) {
                const float W = orthoWidthOn ? orthoWidth : 2.0f * guardedTan(fov * 0.5f) * focusDistance * zoom;
                const float H = float(h) * safeDiv(1.0f, float(w)) * W / aspectOr1(v.pixelAspect);
                m->setup(w, h, W, H);
            }
            model = m;
            break;
        }
        case 8: {
            KUtils::PinholeCamera* m = new (std::nothrow) KUtils::PinholeCamera;
            if (m) m->setup(float(w), float(h), fov, v.pixelAspect, 0.0f, 1.0f, 0.0f, false, 6, 0.0f, 0.0f, 1.0f);
            model = m;
            break;
        }
        case 9: {
            const float V = float(double(verticalFovDegrees) * M_PI / 180.0);
            KUtils::PanoramaCamera* m = new (std::nothrow) KUtils::PanoramaCamera;
            if (m) {
                m->imageWidth = float(w);
                m->imageHeight = float(h);
                m->fieldOfView = fov;
                m->verticalFieldOfView = V;
                m->horizontalScale = safeDiv(kInvTwoPi, float(w)) * fov;
                m->verticalScale = safeDiv(std::sin(V * 0.5f), float(h));
                if (panoramaLooksBackward(*m, w, h, mX, mY)) {
                    delete m;
                    const float widest = std::fmax(V, fov);
                    const double size = widest > 0.0f ? double(kPiBelow / widest * float(std::max(w, h))) : 0.0;
                    dome.width = dome.height = truncToInt(size, 0, 1 << 24);
                    return domeCamera(dome);
                }
                approximatorOk = sphereApproximator(handle, w, h, fov, V, v);
            }
            model = m;
            break;
        }
        default:
            break;
    }

    if (!model) return defaultCamera(v);
    if (!approximatorOk) {
        delete model;
        return nullptr;
    }
    MesherCameraKeltoOverride* camera = new (std::nothrow) MesherCameraKeltoOverride(type != 1 && type != 6);
    if (!camera) {
        delete model;
        return nullptr;
    }
    model->setAxes(v4(v.position), v4(v.direction), v4(v.up), v4(v.right));
    camera->view = v;
    camera->model = model;
    camera->approximator = handle;
    return camera;
}
