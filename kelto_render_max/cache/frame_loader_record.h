// The record of the per-simulator frame loader, kept by the main plug-in
// inside its simulator object (frame_loader.h has its operations).
// Layouts are those of a 64-bit little-endian build with natural alignment;
// cache_records_test.cpp pins every offset, the sizes are asserted below.
#pragma once

#include "kelto_render_max/cache/grid_channel_numbers.h"
#include "kelto_render_max/utils/cdl_string.h"

#include <climits>
#include <cstdint>

class CindralFrameData;
struct CacheLoadResult;

// The per-simulator frame loader, kept by the main plug-in inside its
// simulator object. Every non-null frame among blendSourceA, blendSourceB and
// current holds one registry reference; source only aliases one of them.
struct CacheFrameLoader {
    unsigned char reserved[4] = {0, 0, 0, 0};
    float loopWeight = -1.0f;
    int32_t loopFrame = 0;
    int32_t cacheTime = INT_MIN;
    CDLUtils::CdlString pattern;
    int32_t smoothMask = 0;
    float smoothParamA[GridChannels::kFileChannels] = {};
    float smoothParamB[GridChannels::kFileChannels] = {};
    float smoothParamC[GridChannels::kFileChannels] = {};
    CindralFrameData* blendSourceA = nullptr;
    CindralFrameData* blendSourceB = nullptr;
    // Three floats per cell of the blended grid, from vmalloc.
    float* blendBuffers[GridChannels::kFileChannels] = {};
    bool blendBuffersValid = false;
    CindralFrameData* current = nullptr;
    CindralFrameData* source = nullptr;
    int32_t lastError = 0;
    int32_t failedTime = INT_MIN;
    CDLUtils::CdlString failedPattern;
    CDLUtils::CdlString failedMapping;

    CacheFrameLoader() = default;
    CacheFrameLoader(const CacheFrameLoader&) = delete;
    // Smooths the selected channels of the current frame (smoothMask).
    void smoothFrame();
    CacheFrameLoader& operator=(const CacheFrameLoader&) = delete;

    // The operations below are in frame_loader.cpp.

    // Makes current answer cacheTime (ticks): a frame of pattern (empty: an
    // empty frame of size, cellSize and unitCube), a blend of two frames when
    // the time falls between frames or inside the loop joint, or nothing.
    // mode 3 reads headers only. out gets the code (CacheLoadCode) and message.
    void loadFrame(CacheLoadResult* out, int cacheTime, const char* pattern, int blendMode, int ticksPerFrame,
                   const float size[3], float cellSize, bool singleAttempt, bool unitCube, bool exactFrame, int mode,
                   const char* mapping);
    // Stores the smoothing selection (colour selects channels 7 to 9); true
    // when it changed and the current frame was read again for it.
    bool setSmoothing(bool temperature, bool smoke, bool colour, bool fuel, bool velocity,
                      const float temperatureParams[3], const float smokeParams[3], const float colourParams[3],
                      const float fuelParams[3], const float velocityParams[3], int blendMode, int ticksPerFrame);
    // smoothMask = mask; the selected channels take their three parameters.
    void setSmoothingParams(int mask, const float params[GridChannels::kFileChannels][3]);
    // Frees the blend work buffers; they are no longer valid.
    void freeBlendBuffers();
    // The blend road of loadFrame: frames frameA and frameB at weight.
    void loadBlended(CacheLoadResult* out, int frameA, int frameB, float weight, const char* pattern,
                     const char* mapping, int blendMode, bool singleAttempt, bool exactFrame);
    // Drops the current frame; remembers the failed request unless code is 2
    // (import library not ready) or 3 (no file).
    void setLastResult(int code, int cacheTime, const char* pattern, const char* mapping);
    // Replaces *slot by a new registered empty frame; false (slot null) for a
    // bad size or cell size or when memory runs out.
    bool createEmptyFrame(CindralFrameData** slot, const float size[3], float cellSize, bool unitCube);
    // Gives back every frame and buffer the loader holds and forgets its
    // request and failure; the owner calls it before freeing the record.
    void releaseAll();
};

static_assert(sizeof(CacheFrameLoader) == 616, "CacheFrameLoader is 616 bytes");
