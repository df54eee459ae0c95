#include "kelto_render_max/cache/frame_blending.h"

void blendFrames(CacheLoadResult* out, CindralFrameData*, CindralFrameData*, CindralFrameData*, float, int, bool,
                 float* [GridChannels::kFileChannels]) {
    out->code = kLoadBlendFailed;
    out->message = "frame blending is not built";
}
