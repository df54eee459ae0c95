// The main plug-in's interfaces that the operator library calls: the frame
// loader object it hands in through setFrameLoader, and the cache queries of
// the simulator's base object (ISimulatorCacheInfo, shared with the renderer
// side). Slot orders are a fixed contract. The library includes this header
// as consumer; the main plug-in's side implements it.
#pragma once

#include "platform/max/max_types.h"
#include "tools/mainplugin/simulator_cache_info.h"

class CindralFrameData;
template <class T>
struct GridChannelProxy;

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
