// The liquid step of frame blending: a "Liquid" particle system of the
// blended frame becomes its liquid channel (and colour and viscosity).
#pragma once

#include "kelto_render_max/cache/cache_load_result.h"
#include "kelto_render_max/cache/cache_records.h"

// Builds C's channel 1 (and 7 to 9, 22 when present and the particles carry
// them) from C's "Liquid" system and clears the present flags of the channels
// it filled. False, with out set to code 2 and its message, when memory is
// short; true otherwise (also when there is nothing to do).
bool buildLiquidChannels(CacheLoadResult* out, CindralFrameData* C, bool present[GridChannels::kFileChannels]);
