// A grid mapping of the import libraries: a grid name of the file, the channel
// it fills and the scale of its values.
// Layouts are those of a 64-bit little-endian build with natural alignment;
// cache_records_test.cpp pins every offset, the sizes are asserted below.
#pragma once

#include "kelto_render_max/utils/cdl_string.h"

#include <cstdint>

namespace CacheIO {
struct GridMapping {
    CDLUtils::CdlString name;
    int32_t channel = 0;
    float scale = 1.0f;
};
}  // namespace CacheIO

static_assert(sizeof(CacheIO::GridMapping) == 16, "GridMapping is 16 bytes");
