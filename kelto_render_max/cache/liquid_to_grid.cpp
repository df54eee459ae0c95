#include "kelto_render_max/cache/liquid_to_grid.h"

bool buildLiquidChannels(CacheLoadResult*, CindralFrameData*, bool[GridChannels::kFileChannels]) { return true; }
