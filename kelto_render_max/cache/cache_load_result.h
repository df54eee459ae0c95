// CacheLoadResult: the frame loader's answer, a code and a message.
#pragma once

#include <cstdint>

#include "kelto_render_max/utils/cdl_string.h"

// Codes of CacheFrameLoader::loadFrame and of the blends it runs.
enum CacheLoadCode : int32_t {
    kLoadNoFrame = 0,         // file not found or unreadable, or no blend source
    kLoadUnchanged = 1,       // the current frame answers, or the same request failed before
    kLoadBlendFailed = 2,     // blending failed; the first source is used
    kLoadBlendNoIds = 3,      // particle systems without IDs were not blended
    kLoadBlendNoAge = 4,      // particle systems without age were not blended
    kLoadBlendNoVelocity = 5, // velocity or tracing blend fell back to linear
    kLoadOk = 6,              // a new frame was loaded or blended
    kLoadDamaged = 7,         // the cache file is damaged
};

struct CacheLoadResult {
    int32_t code = kLoadOk;
    CDLUtils::CdlString message;

    CacheLoadResult() = default;
    ~CacheLoadResult() = default;
    CacheLoadResult(const CacheLoadResult&) = delete;
    CacheLoadResult& operator=(const CacheLoadResult&) = delete;
};
