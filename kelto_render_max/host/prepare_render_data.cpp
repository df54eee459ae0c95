#include "kelto_render_max/host/prepare_render_data.h"

// Placeholder bodies until the frame preparation lands.
bool prepareRenderData(ICdlSimulator*, IVolumeShader3dsMax*, TimeValue, bool, int) { return false; }
bool setupMotionBlur(VolumeRenderData*, ICdlSimulator*, TimeValue, const CdlMotionBlurOverride*) { return false; }
void warnNoGridVelocity(VolumeRenderData*, ICdlSimulator*, bool) {}
void checkFireOpacityMode(VolumeRenderData*, ICdlSimulator*, bool) {}
bool needsFireLights(VolumeRenderData*, ICdlSimulator*) { return false; }
