// Mesher cameras: what the main plug-in's ocean mesher asks of the render
// camera (where a mesher-space point lands on the image, which ray leaves
// through a pixel, where that ray meets the ocean plane). Screen space is
// pixels with the origin at the top-left corner and y downward; points and
// directions are in mesher space (the image of world space under the
// caller's 4x3 transform T, row vectors). The virtual order of MesherCamera
// and the layout of MesherViewParams are the mesher's calling contract.
#pragma once

#include "kelto_render_max/host/camera_approximators.h"
#include "kelto_render_max/host/camera_models.h"
#include "platform/max/max_types.h"

struct OceanMesherRecord;

// The view record: 53 four-byte words.
struct MesherViewParams {
    int width = 100;
    int height = 100;
    Point3 position;                       // world
    Point3 meshPosition;                   // mesher
    Point3 direction{1.0f, 0.0f, 0.0f};    // world, the camera looks along it
    Point3 up{0.0f, 0.0f, 1.0f};
    Point3 right{0.0f, 1.0f, 0.0f};
    Point3 meshDirection{1.0f, 0.0f, 0.0f};
    Point3 meshUp{0.0f, 0.0f, 1.0f};
    Point3 meshRight{0.0f, 1.0f, 0.0f};
    float fov = 60.0f;          // horizontal, radians
    float verticalFov = 60.0f;  // radians
    float pixelAspect = 1.0f;   // pixel width over height; 0 counts as 1
    Matrix3 meshTransform;         // T
    Matrix3 inverseMeshTransform;  // T^-1

    // Stores the frame and its image under transform (point rule for the
    // position, direction rule for the axes).
    void setFrame(const Point3& pos, const Point3& dir, const Point3& upAxis, const Point3& rightAxis,
                  const Matrix3& transform);
    void setFov(float horizontal, float vertical);
    // fov = horizontal; verticalFov = h x / w when w and h are non-zero.
    void setFovKeepAspect(float horizontal);
    // Stores T and its inverse; a singular T gets the identity as inverse.
    void setMesherTransform(const Matrix3& transform);
};
static_assert(sizeof(MesherViewParams) == 53 * 4, "the view record is 53 words");

// Camera axes looking along minus axis a (0, 1 or 2): up is axis 1 for a = 2
// and axis 2 otherwise, right is +x. For a = 0, where +x would be the viewing
// axis, right is +y (a right-handed frame). An index outside 0 to 2 counts
// as 2.
void canonicalAxes(int axis, Point3* direction, Point3* up, Point3* right);

class MesherCamera {
public:
    MesherCamera();
    virtual ~MesherCamera();
    // (screen x, screen y, depth or distance) of a mesher-space point.
    virtual float* worldToScreen(float* result, const float* point) const = 0;
    // The mesher-space direction (not normalised) through a screen point.
    virtual float* screenToRay(float* result, float x, float y) const = 0;
    // Where the ray through (x, y) meets the plane "coordinate axis == value"
    // in front of its origin; false (result untouched) when it does not or
    // the axis is not 0, 1 or 2.
    virtual bool intersectPlane(float x, float y, float value, int axis, float* result) const = 0;
    virtual bool isValid() const = 0;

    // Whether the pixels whose rays meet the plane form at most one run
    // along the sampled rows and columns.
    bool planeHitsContiguous(int axis, float value) const;

    MesherViewParams view;

    MesherCamera(const MesherCamera&) = delete;
    MesherCamera& operator=(const MesherCamera&) = delete;
};

// Shared owner of an approximator: the object and a separately allocated use
// count; the last release deletes both.
class ApproximatorHandle {
public:
    ApproximatorHandle() = default;
    ~ApproximatorHandle() { release(); }
    ApproximatorHandle(const ApproximatorHandle& o) : object_(o.object_), count_(o.count_) {
        if (count_) ++*count_;
    }
    ApproximatorHandle& operator=(const ApproximatorHandle& o);
    // Takes approximator (non-null); false, with approximator deleted and the
    // handle empty, when the use count cannot be allocated.
    bool adopt(MapToScreenApproximator* approximator);
    void release();
    MapToScreenApproximator* get() const { return object_; }
    int useCount() const { return count_ ? *count_ : 0; }

private:
    MapToScreenApproximator* object_ = nullptr;
    int* count_ = nullptr;
};

// A pinhole projection from the view record alone; depth is the signed depth
// along the viewing direction.
class MesherCameraDefault : public MesherCamera {
public:
    float* worldToScreen(float* result, const float* point) const override;
    float* screenToRay(float* result, float x, float y) const override;
    bool intersectPlane(float x, float y, float value, int axis, float* result) const override;
    bool isValid() const override { return true; }
    void setup(const MesherViewParams& params);

    float halfWidth = 0.0f, halfHeight = 0.0f;
    Matrix3 screenToMesher{false}, mesherToScreen{false};
};

// An angular (equidistant) projection around the viewing direction; the
// third output is the distance in mesher space.
class MesherCameraKeltoDome : public MesherCamera {
public:
    float* worldToScreen(float* result, const float* point) const override;
    float* screenToRay(float* result, float x, float y) const override;
    bool intersectPlane(float x, float y, float value, int axis, float* result) const override;
    bool isValid() const override { return true; }
    // The flip switches of the renderer's dome camera are taken but not
    // applied: the mirror follows the handedness of the mesher-space axes.
    void setup(const MesherViewParams& params, bool flipX = false, bool flipY = false);
    // The world direction through a screen point.
    Point3 screenDirection(float x, float y) const;

    Matrix3 domeFrame{false}, inverseDomeFrame{false};
    bool mirrorX = false, mirrorY = false;
};

// Rays from one of the renderer's camera models, the way back through the
// model or an approximator; the third output is the world distance.
class MesherCameraKeltoOverride : public MesherCamera {
public:
    explicit MesherCameraKeltoOverride(bool isValidFlag) : valid(isValidFlag) {}
    ~MesherCameraKeltoOverride() override;
    float* worldToScreen(float* result, const float* point) const override;
    // Where the model gives no ray, the zero vector.
    float* screenToRay(float* result, float x, float y) const override;
    bool intersectPlane(float x, float y, float value, int axis, float* result) const override;
    bool isValid() const override { return valid; }

    KUtils::Camera* model = nullptr;  // owned
    ApproximatorHandle approximator;
    bool valid;
};

// A physical camera's lens shift and tilt over an embedded pinhole model,
// with a sphere approximator for points the pinhole cannot map.
class MesherCameraPhysical : public MesherCamera {
public:
    float* worldToScreen(float* result, const float* point) const override;
    float* screenToRay(float* result, float x, float y) const override;
    bool intersectPlane(float x, float y, float value, int axis, float* result) const override;
    bool isValid() const override { return true; }
    void setup(const MesherViewParams& params, const float* tiltPair, const float* shiftPair, float zoom,
               float shutterOffset, float focusDistance, float bladeCount, float centerBias, float bladeRotation,
               float anisotropy);

    float tilt[2] = {0.0f, 0.0f};
    float shift[2] = {0.0f, 0.0f};
    KUtils::PinholeCamera pinhole;
    MapToScreenApproximatorSphere fallback;
};

// A new camera for a renderer camera type (null when an allocation fails).
MesherCamera* createMesherCameraForType(int type, const MesherViewParams* params, float focusDistance, float zoom,
                                        int planeAxis, float verticalFovDegrees, bool fishEyeFit,
                                        float fishEyeDistance, float fishEyeCurve, bool orthoWidthOn,
                                        float orthoWidth, const OceanMesherRecord* record);
