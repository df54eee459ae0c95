// The ocean camera export: a MesherCamera that matches the render camera (a
// camera node, or the viewport), the render settings, the renderer's
// overrides and stereo object, and the mesher's own transform.
#pragma once

#include "kelto_render_max/host/camera_mesher.h"
#include "platform/max/max_camera.h"

struct OceanMesherRecord;

// Class ids the export recognises.
const Class_ID kKeltoDomeCameraClassID(0x1d04418d, 0x4e486c84);
const Class_ID kKeltoPhysicalCameraClassID(0x405e3fee, 0x4f6513be);
const Class_ID kKeltoStereoClassID(0x778103a1, 0x3b985164);

// The lens of a physical camera.
struct PhysicalLensParams {
    float verticalTilt = 0.0f;
    float horizontalTilt = 0.0f;
    float horizontalShift = 0.0f;
    float verticalShift = 0.0f;
    float zoom = 1.0f;
    float shutterOffset = 1.0f;
    float focusDistance = 1800.0f;
    int bladeCount = 0;
    float bladeRotation = 0.0f;
    float centerBias = 0.0f;
    float anisotropy = 0.0f;
};

// What the renderer's stereo object holds.
struct StereoSettings {
    bool enabled = false;
    int view = 0;
    float eyeDistance = 0.0f;
    bool focusMethod = false;
    bool specifyFocus = false;
    float focusDistance = 0.0f;
    bool adjustResolution = false;
    bool topBottom = false;
    int interocularMethod = 0;
};

// Reads the first stereo object of the scene and stops.
class StereoSceneTreeEnum : public ITreeEnumProc {
public:
    int callback(INode* node) override;
    StereoSettings settings;
    bool found = false;
};

bool readKeltoPhysicalLens(TimeValue t, Animatable* camera, const Class_ID& id, PhysicalLensParams& lens);
bool readHostPhysicalLens(TimeValue t, Animatable* camera, const Class_ID& id, PhysicalLensParams& lens);
void applyRendererOutputAndFov(bool useRendererOutput, bool viewportMode, float* fov, float* focusDistance,
                               int* height, int* width);
void applyStereo(const StereoSettings& stereo, MesherViewParams& view, float* focusDistance);
MesherCamera* createCameraForMode(int mode, Animatable* camera, MesherViewParams& view,
                                  const OceanMesherRecord* record, float fov, int planeAxis, bool orthoViewport,
                                  float orthoWidth, const PhysicalLensParams& lens);
MesherCamera* createRendererTypeCamera(int type, const MesherViewParams& view, float focusDistance, float zoom,
                                       int planeAxis, bool orthoViewport, float orthoWidth,
                                       const OceanMesherRecord* record);

extern "C" {
// A new camera owned by the caller, or null (allocation failure, no node and
// no viewport, a node that is no camera, no mesher record).
MesherCamera* createOceanCameraForKelto(INode* node, ViewExp* viewport, TimeValue t, const OceanMesherRecord* record,
                                        bool keepResolution, bool useRendererOutput);
}
