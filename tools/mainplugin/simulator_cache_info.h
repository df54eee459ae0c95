// The simulator's cache information, answered by its base object. Both
// libraries call it: emberon_kelto with the requester code 100, the operator
// library with 1.
#pragma once

#include "kelto_render_max/utils/cdl_string.h"
#include "platform/max/max_sdk.h"

// Interface ids of the simulator's objects (Animatable::GetInterface).
const ULONG SIMULATOR_INTERFACE_ID = 0x4e3430ad;
const ULONG SIMULATOR_CACHE_INTERFACE_ID = 0x2894ff44;
// The interface by which the operators' simulator pick knows a simulator
// object; the operator library only tests that it is answered.
const ULONG SIMULATOR_PICK_INTERFACE_ID = 0x79aa7abd;
// The requester codes of the renderer side and of the operator library.
const int kCacheInfoRenderer = 100;
const int kCacheInfoOperators = 1;

// The simulator's cache information, answered by its base object.
class ISimulatorCacheInfo {
public:
    // The cache time in ticks for a scene time (scratch: 8 and 16 bytes).
    virtual int getCacheTime(double sceneTime, int mode, void* scratch1, void* scratch2) = 0;
    // The cache file path or frame-sequence pattern.
    virtual void getCachePath(CDLUtils::CdlString* out, int mode) = 0;
    // Non-zero when the playback parameters apply to scene time.
    virtual int usePlaybackParams(int mode) = 0;

protected:
    ~ISimulatorCacheInfo() = default;
};
