#include "kelto_render_max/cache/cache_records.h"

void CacheFrameLoader::smoothFrame() {}
