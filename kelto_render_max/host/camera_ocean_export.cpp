/*
 * Builds the camera that the ocean mesher works with, from a host camera node or a viewport. The
 * exported function gathers transform, angle, lens and image size, lets the renderer's own
 * settings override some of them, and packs the rest into one MesherViewParams. Stereo then alters
 * that view before its resolution is reduced, because halving one side changes the aspect that the
 * reduction keeps. The focus distance travels beside the view by pointer and is changed by several
 * steps, so their order matters. A null result means that no camera could be made.
 */
#include "kelto_render_max/host/camera_ocean_export.h"

#include "kelto_render_max/host/camera_math.h"
#include "kelto_render_max/host/host_utils.h"
#include "tools/mainplugin/mesher_record.h"

#include <cmath>
#include <new>

using namespace cameras;

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

// A named float read on an object's parameter blocks; an int parameter
// converts.
bool readFloat(Animatable* object, const WCHAR* name, TimeValue t, float* out) {
    IParamBlock2* block = nullptr;
    ParamID id = -1;
    // On failure *out is not written, so a default set by the caller survives a missing parameter.
    if (!object || !findParamByName(name, object, &block, &id)) return false;
    const int type = block->GetParameterType(id);
    if (type == TYPE_FLOAT)
        *out = block->GetFloat(id, t);
    else if (type == TYPE_INT || type == TYPE_BOOL)
        *out = float(block->GetInt(id, t));
    else
        return false;
    return true;
}

Renderer* currentRenderer() { return GetCOREInterface()->GetCurrentRenderer(false); }

// The object at the bottom of a node's pipeline.
Object* baseObject(Object* object) {
    // Steps down through stacked modifiers to the object they act on. The guard ends the walk
    // after 1000 levels, so that a chain that never ends cannot hang the host.
    for (int guard = 0; object && object->ClassID() == derivObjClassID && guard < 1000; ++guard)
        object = static_cast<IDerivedObject*>(object)->GetObjRef();
    return object;
}

Matrix3 recordTransform(const OceanMesherRecord& record) {
    const float* m = record.meshTransform;
    // Three axis rows, then the translation row.
    return Matrix3(Point3(m[0], m[1], m[2]), Point3(m[3], m[4], m[5]), Point3(m[6], m[7], m[8]),
                   Point3(m[9], m[10], m[11]));
}

// Anything outside 0 to 2, such as -1 or 3, falls back to axis 2.
int validAxis(int axis) { return axis >= 0 && axis <= 2 ? axis : 2; }

}  // namespace

// Called for each node of the scene; the first stereo object found ends the walk, so later ones
// are ignored.
int StereoSceneTreeEnum::callback(INode* node) {
    if (!node) return TREE_CONTINUE;
    Object* object = baseObject(node->GetObjectRef());
    if (!object || object->ClassID() != kKeltoStereoClassID) return TREE_CONTINUE;
    // Set before the parameters are read: found alone does not mean usable settings, and the
    // caller must check enabled too.
    found = true;
    StereoSettings s;
    int on = 0, value = 0, layout = 0;
    // ok carries the first failure through the reads below, which are then skipped, and stereo
    // ends up disabled.
    bool ok = readIntParamByName(object, u"enabled", 0, &on) && readIntParamByName(object, u"view", 0, &s.view) &&
              readFloat(object, u"eye_distance", 0, &s.eyeDistance);
    if (ok && (ok = readIntParamByName(object, u"adjust_resolution", 0, &value))) s.adjustResolution = value != 0;
    if (ok && (ok = readIntParamByName(object, u"focus_method", 0, &value))) s.focusMethod = value != 0;
    if (ok && (ok = readIntParamByName(object, u"specify_focus", 0, &value))) s.specifyFocus = value != 0;
    // The distance is required only when it will be used; otherwise its absence does not disable
    // stereo.
    if (ok && s.specifyFocus) ok = readFloat(object, u"focus_distance", 0, &s.focusDistance);
    if (ok) ok = readIntParamByName(object, u"output_layout", 0, &layout);
    if (ok) ok = readIntParamByName(object, u"interocular_method", 0, &s.interocularMethod);
    if (ok) s.topBottom = layout == 1;
    // Layouts other than 0 and 1 switch stereo off instead of being treated as one of the two.
    s.enabled = ok && on != 0 && (layout == 0 || layout == 1);
    settings = s;
    return TREE_ABORT;
}

// The result tells whether the class matched, not whether every value was found: a missing
// parameter keeps the value already in lens.
bool readKeltoPhysicalLens(TimeValue t, Animatable* camera, const Class_ID& id, PhysicalLensParams& lens) {
    if (!camera || id != kKeltoPhysicalCameraClassID) return false;
    readFloat(camera, u"lens_tilt", t, &lens.verticalTilt);
    readFloat(camera, u"lens_horTilt", t, &lens.horizontalTilt);
    readFloat(camera, u"horizontal_shift", t, &lens.horizontalShift);
    readFloat(camera, u"vertical_shift", t, &lens.verticalShift);
    readFloat(camera, u"zoom_factor", t, &lens.zoom);
    readFloat(camera, u"focus_distance", t, &lens.focusDistance);
    readFloat(camera, u"shutter_offset", t, &lens.shutterOffset);
    int blades = 0;
    if (readIntParamByName(camera, u"use_blades", t, &blades)) {
        if (blades != 0) {
            readIntParamByName(camera, u"blades_number", t, &lens.bladeCount);
            readFloat(camera, u"blades_rotation", t, &lens.bladeRotation);
        } else {
            // The camera set-up receives a blade count but no on/off flag, so 0 stands for
            // switched off.
            lens.bladeCount = 0;
        }
    }
    readFloat(camera, u"anisotropy", t, &lens.anisotropy);
    readFloat(camera, u"center_bias", t, &lens.centerBias);
    return true;
}

// Both early returns come before the first write, so on false lens is unchanged.
bool readHostPhysicalLens(TimeValue t, Animatable* camera, const Class_ID& id, PhysicalLensParams& lens) {
    if (!camera || id != kHostPhysicalCameraClassID) return false;
    IPhysicalCamera* physical = static_cast<IPhysicalCamera*>(camera->GetInterface(PHYSICAL_CAMERA_INTERFACE_ID));
    if (!physical) return false;
    Interval valid = FOREVER;
    // x holds the horizontal part and y the vertical one, for the tilt as for the shift.
    const Point2 tilt = physical->GetTiltCorrection(t, valid);
    lens.verticalTilt = tilt.y;
    lens.horizontalTilt = tilt.x;
    const Point2 shift = physical->GetLensShift(t, valid);
    lens.horizontalShift = shift.x;
    lens.verticalShift = shift.y;
    lens.zoom = physical->GetZoomFactor(t, valid);
    lens.focusDistance = physical->GetFocusDistance(t, valid);
    lens.shutterOffset = physical->GetShutterOffset(t, valid);
    lens.anisotropy = physical->GetBokehAnisotropy(t, valid);
    lens.centerBias = physical->GetBokehCenterBias(t, valid);
    if (physical->GetBokehBladesOn(t, valid)) {
        lens.bladeCount = physical->GetBokehBladeCount(t, valid);
        // Degrees to radians: 90 becomes about 1.571.
        lens.bladeRotation = float(double(physical->GetBokehBladeRotation(t, valid)) * kDegToRad);
    } else {
        lens.bladeCount = 0;
    }
    return true;
}

// Leaves the arguments as they are where the renderer or a parameter is missing. Call it before
// the view record is built, since the record copies the angle and the size.
void applyRendererOutputAndFov(bool useRendererOutput, bool viewportMode, float* fov, float* focusDistance,
                               int* height, int* width) {
    Renderer* renderer = currentRenderer();
    if (!renderer) return;
    if (useRendererOutput) {
        int w = 0, h = 0, fromHost = 0;
        // Width and height are replaced together or not at all, and only if the renderer does not
        // take its size from the host.
        if (readIntParamByName(renderer, u"output_width", 0, &w) &&
            readIntParamByName(renderer, u"output_height", 0, &h) &&
            readIntParamByName(renderer, u"output_getsetsfrommax", 0, &fromHost) && fromHost == 0) {
            *height = h;
            *width = w;
        }
    }
    int overrideFov = 0;
    float degrees = 0.0f;
    if (readIntParamByName(renderer, u"camera_overrideFOV", 0, &overrideFov) && overrideFov != 0 &&
        readFloat(renderer, u"camera_fov", 0, &degrees)) {
        // The old angle is needed for the ratio below. Angle times distance stays constant: going
        // from 1.0 to 0.5 radians moves a focus of 10 to 20.
        const float old = *fov;
        *fov = float(double(degrees) * kDegToRad);
        // Keeps the visible width at the focal distance.
        if (viewportMode && *fov != 0.0f) *focusDistance = old / *fov * *focusDistance;
    }
}

void applyStereo(const StereoSettings& stereo, MesherViewParams& view, float* focusDistance) {
    float back = 0.0f;
    // Near 0 the tangent vanishes and the offset would grow without bound; outside these limits
    // the eye is not moved back and the angle is not widened.
    const bool usable = view.fov > 1e-6f && view.fov < kPiBelow;
    // At this distance behind the eye, half the visible width equals the eye distance. For 90
    // degrees and an eye distance of 6.5 the camera moves back 6.5.
    if (usable) back = stereo.eyeDistance / std::tan(view.fov * 0.5f);
    float side = 0.0f;
    // Method 0 stays centred, 1 moves half the eye distance to the left, and any other value moves
    // the same amount to the right.
    if (stereo.interocularMethod != 0) side = stereo.interocularMethod == 1 ? -stereo.eyeDistance * 0.5f
                                                                             : stereo.eyeDistance * 0.5f;
    const Point3 position = view.position - view.direction * back + view.right * side;
    view.setFrame(position, view.direction, view.up, view.right, view.meshTransform);
    // Must come before the angle below, which is computed from the focus distance.
    if (stereo.specifyFocus) *focusDistance = stereo.focusDistance;
    if (stereo.focusMethod && usable) {
        // A focus distance of 0 gives the limit of the angle (pi/2 or 0).
        const float half = stereo.eyeDistance * 0.5f;
        const float angle = *focusDistance != 0.0f ? std::atan(half / *focusDistance) : std::atan2(half, 0.0f);
        // Widens each side by the angle that half the eye distance spans at the focus. With an eye
        // distance of 6.5 and a focus of 100 that is atan(0.0325), so the view gains about 0.065
        // radians.
        view.setFovKeepAspect(view.fov + 2.0f * angle);
    }
    // The two images share one frame here, so each gets half the height or half the width; an odd
    // size rounds down.
    if (!stereo.adjustResolution && stereo.view == 0) {
        if (stereo.topBottom)
            view.height /= 2;
        else
            view.width /= 2;
        // The angle is the same as before; the call is repeated because the image size has just
        // changed.
        view.setFovKeepAspect(view.fov);
    }
}

MesherCamera* createRendererTypeCamera(int type, const MesherViewParams& view, float focusDistance, float zoom,
                                       int planeAxis, bool orthoViewport, float orthoWidth,
                                       const OceanMesherRecord* record) {
    // The factory takes this angle in degrees, while the view holds radians.
    const float degrees = float(double(view.verticalFov) * kRadToDeg);
    return createMesherCameraForType(type, &view, focusDistance, zoom, planeAxis, degrees, true, 2.0f, 1.0f,
                                     orthoViewport, orthoWidth, record);
}

// view is not const because the dome case may rewrite its size, angles and frame; callers must not
// expect their values back.
MesherCamera* createCameraForMode(int mode, Animatable* camera, MesherViewParams& view,
                                  const OceanMesherRecord* record, float fov, int planeAxis, bool orthoViewport,
                                  float orthoWidth, const PhysicalLensParams& lens) {
    switch (mode) {
        case 1: {
            MesherCameraPhysical* physical = new (std::nothrow) MesherCameraPhysical();
            if (!physical) return nullptr;
            // Horizontal comes first in both pairs.
            const float tilt[2] = {lens.horizontalTilt, lens.verticalTilt};
            const float shift[2] = {lens.horizontalShift, lens.verticalShift};
            physical->setup(view, tilt, shift, lens.zoom, lens.shutterOffset, lens.focusDistance,
                            float(lens.bladeCount), lens.centerBias, lens.bladeRotation, lens.anisotropy);
            return physical;
        }
        case 2:
            // Orthographic views use the fixed type 7, whatever type the renderer is set to.
            return createRendererTypeCamera(7, view, lens.focusDistance, lens.zoom, planeAxis, orthoViewport,
                                            orthoWidth, record);
        case 3: {
            int type = 8;
            // The fallback is assigned again so that type 8 holds whatever a failed read left
            // behind.
            if (!readIntParamByName(currentRenderer(), u"camera_type", 0, &type)) type = 8;
            return createRendererTypeCamera(type, view, lens.focusDistance, lens.zoom, planeAxis, orthoViewport,
                                            orthoWidth, record);
        }
        case 4: {
            MesherCameraKeltoDome* dome = new (std::nothrow) MesherCameraKeltoDome;
            if (!dome) return nullptr;
            int fx = 0, fy = 0;
            // flip_y is looked up only if flip_x exists; otherwise both stay 0.
            if (readIntParamByName(camera, u"flip_x", 0, &fx)) readIntParamByName(camera, u"flip_y", 0, &fy);
            dome->setup(view, fx != 0, fy != 0);
            const int recordAxis = record ? record->planeAxis : 2;
            // The dome serves as it is when its hits on the plane form one connected region; the
            // steps below are for the other case.
            if (dome->planeHitsContiguous(recordAxis, 0.0f)) return dome;
            // Widen the image to a full turn and look straight at the plane.
            const float s = fov > 0.0f ? 6.283185f / fov : 1.0f;
            view.width = truncToInt(double(float(view.width) * s), 0, 1 << 24);
            view.height = truncToInt(double(float(view.height) * s), 0, 1 << 24);
            view.fov = view.verticalFov = kPiBelow;
            Point3 d, u, r;
            canonicalAxes(planeAxis, &d, &u, &r);
            // Only the axes change; the eye stays where it was.
            view.setFrame(view.position, d, u, r, view.meshTransform);
            // The first set-up used the old view, so it has to be repeated after the changes.
            dome->setup(view, fx != 0, fy != 0);
            return dome;
        }
        default:
            return nullptr;
    }
}

extern "C" __attribute__((visibility("default"))) MesherCamera* createOceanCameraForKelto(
    INode* node, ViewExp* viewport, TimeValue t, const OceanMesherRecord* record, bool keepResolution,
    bool useRendererOutput) {
    // A record is required, and a node or a viewport. If both are given, the node wins and the
    // viewport is not read.
    if (!record || (!node && !viewport)) return nullptr;
    // 1. Start values.
    Matrix3 cameraTM;
    PhysicalLensParams lens;
    float orthoWidth = 100.0f;
    bool orthoViewport = false, viewportMode = false, domeCamera = false, lensFound = false, ortho = false;
    CameraObject* camera = nullptr;
    float fov = 0.0f;

    if (node) {
        // 2. From the camera node.
        Object* object = baseObject(node->GetObjectRef());
        // The node must carry a camera; this check is what makes the cast below valid.
        if (!object || object->SuperClassID() != CAMERA_CLASS_ID) return nullptr;
        camera = static_cast<CameraObject*>(object);
        fov = camera->GetFOV(t);
        const Class_ID id = camera->ClassID();
        domeCamera = id == kKeltoDomeCameraClassID;
        // Each reader checks the class id itself, so a camera of another kind passes through both
        // with lens at its defaults.
        const bool kelto = readKeltoPhysicalLens(t, camera, id, lens);
        const bool host = readHostPhysicalLens(t, camera, id, lens);
        lensFound = kelto || host;
        // Without a lens the camera's own target distance is its focus, so
        // that an orthographic camera keeps its visible width.
        if (!lensFound && camera->GetTDist(t) > 0.0f) lens.focusDistance = camera->GetTDist(t);
        cameraTM = node->GetObjectTM(t);
        ortho = camera->IsOrtho() != 0;
    } else {
        // 3. From the viewport.
        fov = viewport->GetFOV();
        // The inverse of the scale is only a fallback, 1 for a scale of 0; the extended
        // interface's zoom replaces it when available.
        const float scale = viewport->GetViewScale();
        float zoom = scale != 0.0f ? 1.0f / scale : 1.0f;
        if (ViewExp13* extended = static_cast<ViewExp13*>(viewport->Execute(VIEWEXP_EXTENDED_COMMAND)))
            zoom = extended->GetViewZoom();
        lens.zoom = zoom;
        if (!viewport->IsPerspView()) {
            orthoViewport = true;
            // The visible width grows with the zoom value: 0.5 gives 200 units.
            orthoWidth = zoom * 400.0f;
            ortho = true;
        }
        viewportMode = true;
        lens.focusDistance = viewport->GetFocalDist();
        Matrix3 affine;
        // This matrix leads from world to view, so its inverse is the camera's placement in the
        // world. If it cannot be inverted, the identity is used.
        viewport->GetAffineTM(affine);
        if (!invert4x3(affine, &cameraTM)) cameraTM = Matrix3();
    }

    // 4. The image size of the render settings.
    RendParams rp;
    SetupRendParams(rp, nullptr, RENDTYPE_NORMAL);
    int w = rp.width, h = rp.height;

    // 5. The renderer's output size and field of view.
    applyRendererOutputAndFov(useRendererOutput, viewportMode, &fov, &lens.focusDistance, &h, &w);

    // 6. The mode.
    int mode = 0, rendererType = 0;
    // The order is the priority: an orthographic view beats a dome, a dome beats the renderer's
    // camera type, and that type beats the camera's own lens. A type of 0 means that the renderer
    // does not override.
    if (ortho)
        mode = 2;
    else if (domeCamera)
        mode = 4;
    else if (readIntParamByName(currentRenderer(), u"camera_type", 0, &rendererType) && rendererType != 0)
        mode = 3;
    else if (lensFound)
        mode = 1;

    // 7, 8. The view record.
    const Matrix3 T = recordTransform(*record);
    MesherViewParams view;
    // Host cameras look along their negative z axis, hence the minus; rows 1 and 0 are up and
    // right, row 3 the position.
    view.setFrame(cameraTM[3], -cameraTM[2], cameraTM[1], cameraTM[0], T);
    view.setMesherTransform(T);
    view.fov = fov;
    // Scales the angle itself by the aspect, not its tangent: 640 x 480 at 1 radian gives 0.75.
    view.verticalFov = safeDiv(float(h) * fov, float(w));
    view.width = w;
    view.height = h;
    view.pixelAspect = GetRendApect();

    // 9. Stereo.
    StereoSceneTreeEnum stereo;
    EnumSceneTree(&stereo, true);
    // Comes before the reduction below, which would otherwise use the aspect of the image before
    // halving.
    if (stereo.found && stereo.settings.enabled) applyStereo(stereo.settings, view, &lens.focusDistance);

    // 10. The mesher's working resolution.
    if (!keepResolution) {
        // Fixes the width at 100 and keeps the aspect: 1920 x 1080 gives 56.25, cut to 56. A width
        // of 0 gives height 0 instead of a division by zero.
        const int newHeight = view.width != 0
                                  ? truncToInt(double(float(view.height) / float(view.width) * 100.0f), 0, 1 << 24)
                                  : 0;
        view.width = 100;
        view.height = newHeight;
    }

    // 11. The camera.
    if (mode == 0) {
        // Mode 0 is handled here because createCameraForMode returns null for it.
        MesherCameraDefault* camera0 = new (std::nothrow) MesherCameraDefault;
        if (camera0) camera0->setup(view);
        return camera0;
    }
    // fov is the angle before stereo widened it, while view.fov may be larger; the dome case
    // scales its image by this one.
    return createCameraForMode(mode, camera, view, record, fov, validAxis(record->planeAxis), orthoViewport,
                               orthoWidth, lens);
}
