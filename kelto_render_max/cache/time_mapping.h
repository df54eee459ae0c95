// Scene time to cache time: the playback parameters of a simulator (speed,
// offsets, input length, fixed frame, loop) applied to a render time.
#pragma once

#include <cstdint>

// The playback parameters of one render time, filled by the frame preparation.
struct CacheTimeParams {
    float speed = 1.0f;       // play speed
    int32_t inputOffset = 0;  // frame added after the mapping
    int32_t playAt = 0;       // scene frame at which the cache starts to play
    int32_t length = 0;       // input length in frames
    float fixedFrame = 0.0f;  // cache frame shown in mode 1
    int32_t mode = 0;         // 0 play, 1 fixed frame, 2 loop
    int32_t loadNearest = 0;  // nonzero: clamp a time outside the input instead of no frame
    int32_t loopJoint = 0;    // length of the loop joint in frames
};

enum CacheTimeMode : int32_t { kTimePlay = 0, kTimeFixedFrame = 1, kTimeLoop = 2 };

// The cache time in ticks of scene time `time`, or INT_MIN for no frame (a
// time outside the input without loadNearest, a time that is not a number, or
// ticksPerFrame below 1). Without enabled (or without params) the time is only
// rounded to whole ticks. loopWeight (-1 outside the loop joint) and loopFrame
// (the frame one loop length after the looped one) may be null.
int sceneTimeToCacheTime(int time, int ticksPerFrame, bool enabled, const CacheTimeParams* params, float* loopWeight,
                         int* loopFrame);

// v as an int, clamped into the int range; nanValue for a value that is not a
// number. Truncates toward zero.
int32_t clampedFloatToInt(double v, int32_t nanValue);
