#include "kelto_render_max/cache/particle_blend.h"

void blendParticlesById(CacheLoadResult* out, CindralFrameData*, CindralFrameData*, CindralFrameData*, float,
                        const int[3], const int[3]) {
    out->code = kLoadOk;
}

void blendParticlesDissolve(CacheLoadResult* out, CindralFrameData*, CindralFrameData*, CindralFrameData*, float) {
    out->code = kLoadOk;
}
