// Host SDK subset: cameras and views. Camera objects (field of view,
// orthographic flag, parameters by name), the host's physical camera
// interface, viewports (ViewExp with its extended interface), the render
// settings (RendParams set-up, pixel aspect), scene enumeration
// (ITreeEnumProc) and objects whose parameters are read by name (a renderer,
// helper objects).
#pragma once

#include "platform/max/max_interface.h"

const SClass_ID CAMERA_CLASS_ID = 0x20;
const SClass_ID HELPER_CLASS_ID = 0x40;

// The host's standard target camera.
const Class_ID kStandardCameraClassID(0x1001, 0);
// The host's physical camera.
const Class_ID kHostPhysicalCameraClassID(0x46697218, 0x28e8008d);
// GetInterface id of IPhysicalCamera.
const ULONG PHYSICAL_CAMERA_INTERFACE_ID = 0x46697219;

struct Point2 {
    float x, y;
    Point2() : x(0), y(0) {}
    Point2(float ax, float ay) : x(ax), y(ay) {}
};

namespace maxstub {

// One parameter block of named int and float parameters (ids in the order
// they are added). Plain values: the same at every time unless set at a time.
class MAXSTUB_API NamedParams {
public:
    NamedParams();
    ~NamedParams();
    NamedParams(const NamedParams&) = delete;
    NamedParams& operator=(const NamedParams&) = delete;

    // False when the name is taken or memory runs out.
    bool addInt(const WCHAR* name, int value);
    bool addFloat(const WCHAR* name, float value);
    // False for an unknown name or a value of the other type.
    bool setInt(const WCHAR* name, int value, TimeValue t = 0);
    bool setFloat(const WCHAR* name, float value, TimeValue t = 0);

    IParamBlock2* block() { return block_; }

private:
    ParamID idOf(const WCHAR* name) const;
    ParamBlockDesc2* desc_;
    IParamBlock2* block_;
    ParamID next_;
};

}  // namespace maxstub

// A camera object. Its field of view is horizontal, in radians.
class MAXSTUB_API CameraObject : public Object {
public:
    explicit CameraObject(Class_ID id = kStandardCameraClassID);
    Class_ID ClassID() override { return classId_; }
    SClass_ID SuperClassID() override;
    int NumParamBlocks() override { return 1; }
    IParamBlock2* GetParamBlock(int index) override;

    virtual float GetFOV(TimeValue t, Interval* valid = nullptr);
    virtual int IsOrtho();
    // Distance from the camera to its target (0 for a camera without one).
    virtual float GetTDist(TimeValue t, Interval* valid = nullptr);
    void SetFOV(float fov) { fov_ = fov; }
    void SetOrtho(bool on) { ortho_ = on; }
    void SetTDist(float distance) { targetDistance_ = distance; }

    // Parameters read by name (lens, dome or other settings of a camera
    // class).
    maxstub::NamedParams& params() { return params_; }

private:
    Class_ID classId_;
    float fov_;
    bool ortho_;
    float targetDistance_;
    maxstub::NamedParams params_;
};

// The host's physical camera, reached with GetInterface
// (PHYSICAL_CAMERA_INTERFACE_ID) on its object.
class IPhysicalCamera {
public:
    // Tilt correction: x horizontal, y vertical.
    virtual Point2 GetTiltCorrection(TimeValue t, Interval& valid) = 0;
    // Lens shift: x horizontal, y vertical.
    virtual Point2 GetLensShift(TimeValue t, Interval& valid) = 0;
    virtual float GetZoomFactor(TimeValue t, Interval& valid) = 0;
    virtual float GetFocusDistance(TimeValue t, Interval& valid) = 0;
    virtual float GetShutterOffset(TimeValue t, Interval& valid) = 0;
    virtual float GetBokehAnisotropy(TimeValue t, Interval& valid) = 0;
    virtual float GetBokehCenterBias(TimeValue t, Interval& valid) = 0;
    virtual bool GetBokehBladesOn(TimeValue t, Interval& valid) = 0;
    virtual int GetBokehBladeCount(TimeValue t, Interval& valid) = 0;
    // Degrees.
    virtual float GetBokehBladeRotation(TimeValue t, Interval& valid) = 0;

protected:
    ~IPhysicalCamera() = default;
};

// The stand-in's physical camera: values set directly.
class MAXSTUB_API PhysicalCameraObject : public CameraObject, public IPhysicalCamera {
public:
    PhysicalCameraObject();
    void* GetInterface(ULONG id) override;

    Point2 GetTiltCorrection(TimeValue, Interval&) override { return tilt; }
    Point2 GetLensShift(TimeValue, Interval&) override { return shift; }
    float GetZoomFactor(TimeValue, Interval&) override { return zoom; }
    float GetFocusDistance(TimeValue, Interval&) override { return focusDistance; }
    float GetShutterOffset(TimeValue, Interval&) override { return shutterOffset; }
    float GetBokehAnisotropy(TimeValue, Interval&) override { return anisotropy; }
    float GetBokehCenterBias(TimeValue, Interval&) override { return centerBias; }
    bool GetBokehBladesOn(TimeValue, Interval&) override { return bladesOn; }
    int GetBokehBladeCount(TimeValue, Interval&) override { return bladeCount; }
    float GetBokehBladeRotation(TimeValue, Interval&) override { return bladeRotationDegrees; }

    Point2 tilt, shift;
    float zoom = 1.0f, focusDistance = 100.0f, shutterOffset = 0.0f;
    float anisotropy = 0.0f, centerBias = 0.0f;
    bool bladesOn = false;
    int bladeCount = 6;
    float bladeRotationDegrees = 0.0f;
};

// An object of any class whose parameters are read by name (helpers such as
// the renderer's stereo object).
class MAXSTUB_API ParamObject : public Object {
public:
    ParamObject(Class_ID id, SClass_ID superClass = HELPER_CLASS_ID);
    Class_ID ClassID() override { return classId_; }
    SClass_ID SuperClassID() override { return superClass_; }
    int NumParamBlocks() override { return 1; }
    IParamBlock2* GetParamBlock(int index) override;
    maxstub::NamedParams& params() { return params_; }

private:
    Class_ID classId_;
    SClass_ID superClass_;
    maxstub::NamedParams params_;
};

// A renderer plug-in whose parameters are read by name.
class MAXSTUB_API ParamRenderer : public Renderer {
public:
    explicit ParamRenderer(Class_ID id);
    Class_ID ClassID() override { return classId_; }
    int NumParamBlocks() override { return 1; }
    IParamBlock2* GetParamBlock(int index) override;
    maxstub::NamedParams& params() { return params_; }

private:
    Class_ID classId_;
    maxstub::NamedParams params_;
};

// The extended viewport interface (ViewExp::Execute with command 3).
class MAXSTUB_API ViewExp13 {
public:
    // The view's zoom: the visible width of an orthographic view over 400;
    // 1 for a perspective view.
    float GetViewZoom() const { return zoom_; }
    void setViewZoom(float zoom) { zoom_ = zoom; }

private:
    float zoom_ = 1.0f;
};

const int VIEWEXP_EXTENDED_COMMAND = 3;

// A viewport. The stand-in holds its values directly.
class MAXSTUB_API ViewExp {
public:
    ViewExp();
    virtual ~ViewExp();
    // Horizontal field of view, radians.
    virtual float GetFOV();
    virtual float GetFocalDist();
    virtual BOOL IsPerspView();
    // The affine transform: world to view (the view looks along -Z).
    virtual void GetAffineTM(Matrix3& tm);
    // The view's scale: 400 over the visible width of an orthographic view,
    // 1 for a perspective view.
    virtual float GetViewScale();
    // Command 3: the extended interface (ViewExp13*) when the view has one;
    // null for other commands.
    virtual void* Execute(int command);

    void setFOV(float fov) { fov_ = fov; }
    void setFocalDist(float d) { focal_ = d; }
    void setPersp(bool on) { persp_ = on; }
    void setAffineTM(const Matrix3& tm) { affine_ = tm; }
    // The visible width of the orthographic view; sets the scale and the
    // extended interface's zoom.
    void setOrthoWidth(float width);
    void setViewScale(float scale) { scale_ = scale; }
    void setExtended(bool on) { extendedOn_ = on; }
    ViewExp13& extended() { return extended_; }

private:
    float fov_, focal_;
    bool persp_;
    Matrix3 affine_;
    float scale_;
    bool extendedOn_;
    ViewExp13 extended_;
};

// Render settings.
enum RendType { RENDTYPE_NORMAL = 0, RENDTYPE_REGION = 1 };
class ViewParams;

struct RendParams {
    RendType rendType = RENDTYPE_NORMAL;
    int width = 0;
    int height = 0;
    float pixelAspect = 1.0f;
};

// Fills rp from the current render settings (output size and pixel aspect).
MAXSTUB_API void SetupRendParams(RendParams& rp, ViewParams* view, RendType type);
// The render pixel aspect ratio (pixel width over pixel height).
MAXSTUB_API float GetRendApect();

// Scene enumeration. The callback answers one of the TREE_ values.
const int TREE_CONTINUE = 0;
const int TREE_ABORT = 2;

class MAXSTUB_API ITreeEnumProc {
public:
    virtual ~ITreeEnumProc();
    virtual int callback(INode* node) = 0;
};

// Visits every node of the scene in creation order (hidden ones only with
// includeHidden) until a callback answers TREE_ABORT. Answers the last
// callback result (TREE_CONTINUE for an empty scene).
MAXSTUB_API int EnumSceneTree(ITreeEnumProc* proc, bool includeHidden);

namespace maxstub {
// The render settings the set-up reports (640 x 480, aspect 1 at the start).
MAXSTUB_API void setRenderSettings(int width, int height, float pixelAspect);
}  // namespace maxstub
