// What the atmospheric shading entry needs of the renderer's shading
// context, for host code that cannot see the renderer's headers: the ray's
// kind, time, thread and light, and an illuminator for one segment.
#pragma once

#include "kelto_render_max/volume_shader/illuminator.h"

#include <cstdint>

class ExclList;
class Object;
class ShadeContext;

struct AtmosRayInfo {
    float time;            // the ray's time
    bool shadow;           // context mode 1 or ray flag bit 3
    bool lightRay;         // ray flag bit 5
    bool hasHitObject;
    int threadIndex;
    Object* light;         // the light traced for, or null
    ExclList* exclusion;   // its exclusion list, or null
    int32_t samplingState;
};

// False for a shading context of another renderer (or one without its ray).
bool readAtmosRay(ShadeContext& sc, AtmosRayInfo& out);

// Runs body with the segment's illuminator: deferred light results, the
// camera set up, the render elements selected, the flags of a shadow or
// camera segment and the sampling state; flushes its light results into the
// render channels afterwards.
void withAtmosIlluminator(ShadeContext& sc, const AtmosRayInfo& ray,
                          void (*body)(VolumeShader::Illuminator* il, void* user), void* user);
