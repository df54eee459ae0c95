// The three fields of the main plug-in's cache frame (CindralFrameData) that
// the operators read directly, at their fixed positions, and the valid flag of
// a grid channel proxy. The frame stays opaque here: the main plug-in owns its
// layout and checks these offsets against it.
#pragma once

#include <cstddef>
#include <cstring>

class CindralFrameData;
template <class T>
struct GridChannelProxy;

namespace tplib {

// Grid channel numbers the operators sample (the frame's GridChannels).
namespace channel {
const int kTemperature = 1;
const int kSmoke = 2;
const int kSpeed = 3;
const int kVelX = 4;
const int kVelY = 5;
const int kVelZ = 6;
const int kRed = 7;
const int kGreen = 8;
const int kBlue = 9;
const int kFuel = 10;
const int kViscosity = 22;
}  // namespace channel

// int[3]: voxels along x, y, z.
const size_t kFrameGridSizeOffset = 0x624;
// float[12]: three axis rows, then the translation row (object space to grid
// space, one unit a voxel).
const size_t kFrameTransformOffset = 0x7CC;
// float: simulated seconds of one cache frame.
const size_t kFrameTimeStepOffset = 0x7FC;
// bool: whether the proxy's channel is present.
const size_t kProxyValidOffset = 8;

inline void frameGridSize(const CindralFrameData* frame, int out[3]) {
    std::memcpy(out, reinterpret_cast<const char*>(frame) + kFrameGridSizeOffset, 3 * sizeof(int));
}

inline void frameTransform(const CindralFrameData* frame, float out[12]) {
    std::memcpy(out, reinterpret_cast<const char*>(frame) + kFrameTransformOffset, 12 * sizeof(float));
}

inline float frameTimeStep(const CindralFrameData* frame) {
    float v;
    std::memcpy(&v, reinterpret_cast<const char*>(frame) + kFrameTimeStepOffset, sizeof v);
    return v;
}

inline bool proxyValid(const GridChannelProxy<float>* proxy) {
    if (!proxy) return false;
    bool v;
    std::memcpy(&v, reinterpret_cast<const char*>(proxy) + kProxyValidOffset, sizeof v);
    return v;
}

}  // namespace tplib
