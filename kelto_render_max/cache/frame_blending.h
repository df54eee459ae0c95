// Blending two cache frames into a new one between them.
#pragma once

#include "kelto_render_max/cache/cache_load_result.h"
#include "kelto_render_max/cache/cache_records.h"

// Fills the fresh frame C from A and B at weight w of B. blendMode: low byte
// the grid mode, the rest the particle mode. blendBuffers (26 pointers) keep
// the source positions of the velocity mode; recompute false reuses them.
// C is registered on every code but kLoadBlendFailed.
void blendFrames(CacheLoadResult* out, CindralFrameData* A, CindralFrameData* B, CindralFrameData* C, float w,
                 int blendMode, bool recompute, float* blendBuffers[GridChannels::kFileChannels]);
