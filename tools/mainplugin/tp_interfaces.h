// The main plug-in's interfaces that the operator library calls: the frame
// loader object it hands in through setFrameLoader, and the cache queries of
// the simulator's base object. Slot orders are a fixed contract. The library
// includes this header as consumer; the main plug-in's side implements it.
#pragma once

#include "kelto_render_max/utils/cdl_string.h"
#include "platform/max/max_types.h"

class CindralFrameData;
template <class T>
struct GridChannelProxy;

// Interface id of ISimulatorCacheInfo on the simulator's base object.
const ULONG SIMULATOR_CACHE_INTERFACE_ID = 0x2894ff44;
// Interface id of the simulator itself (the pick validator's test).
const ULONG SIMULATOR_INTERFACE_ID = 0x79aa7abd;

// The main plug-in's frame loader. The library calls no destructor through it.
class IFrameLoader {
public:
    // Frame frameIndex of the cache at cachePath (UTF-8) into *out; 0 on
    // success. The library passes null and true, true, false, false, false.
    virtual int loadFrame(CindralFrameData** out, int frameIndex, const char* cachePath, void* reserved, bool a, bool b,
                          bool c, bool d, bool e) = 0;
    // Gives back a frame of loadFrame.
    virtual void releaseFrame(CindralFrameData* frame) = 0;
    // The proxy of grid channel `channel`; its valid flag tells whether the
    // frame holds it.
    virtual GridChannelProxy<float>* getChannel(CindralFrameData* frame, int channel) = 0;
    // components floats from the consecutive channels channel, channel + 1,
    // ... at a grid-space position; nonzero when sampled.
    virtual int sampleChannel(CindralFrameData* frame, const Point3* gridPos, int channel, int components,
                              float* out) = 0;
    // The grid box in grid coordinates: minimum x, y, z, then maximum.
    virtual void getGridBox(float out[6], CindralFrameData* frame, int mode) = 0;

protected:
    ~IFrameLoader() = default;
};

// Cache queries of the simulator's base object (further slots follow that the
// operator library does not call).
class ISimulatorCacheInfo {
public:
    // The cache time in ticks for a scene time; mode 1 for the operator
    // library, which passes two scratch locations (8 and 16 bytes).
    virtual int getCacheTime(double sceneTime, int mode, void* scratch1, void* scratch2) = 0;
    // The cache file path into out.
    virtual void getCachePath(CDLUtils::CdlString* out, int mode) = 0;
    // Whether the playback parameters apply to scene time.
    virtual bool usePlaybackParams() = 0;

protected:
    ~ISimulatorCacheInfo() = default;
};
