// Per-frame preparation of a host volume shader and the helpers that only
// the preparation and the host shader use.
#pragma once

#include "platform/max/max_sdk.h"

class ICdlSimulator;
class IVolumeShader3dsMax;
struct CdlMotionBlurOverride;
struct VolumeRenderData;

// Preparation flags: pairs of bits, the even bit acts only while the
// simulator is not rendering, the odd bit always.
enum PrepareFlags : int {
    kPrepareSkipDisplacement = 1 << 0,
    kPrepareSkipCutter = 1 << 2,
    kPrepareSkipFireLights = 1 << 4,
    kPrepareQuietLoad = 1 << 6,
    kPrepareQuietSettings = 1 << 8,
    kPrepareQuietDisplacement = 1 << 10,
    kPrepareSkipMotionBlur = 1 << 12,
    kPrepareSkipLightCache = 1 << 14,
};

// Loads the frame of t and makes the shader ready to render it. True when
// the shader was prepared and the fire lights step was reached.
bool prepareRenderData(ICdlSimulator* simulator, IVolumeShader3dsMax* shader, TimeValue t, bool volumetric,
                       int flags);

// True when the volume moves during the shutter and both ends were set.
bool setupMotionBlur(VolumeRenderData* record, ICdlSimulator* simulator, TimeValue t,
                     const CdlMotionBlurOverride* explicitRecord);

void warnNoGridVelocity(VolumeRenderData* record, ICdlSimulator* simulator, bool quiet);

void checkFireOpacityMode(VolumeRenderData* record, ICdlSimulator* simulator, bool quiet);

// Whether the simulator's fire lights apply to this render.
bool needsFireLights(VolumeRenderData* record, ICdlSimulator* simulator);
