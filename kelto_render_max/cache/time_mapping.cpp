/*
 * Converts a scene tick to a cache tick by way of float frames: the tick is divided by
 * ticksPerFrame, shifted and scaled by the playback mode, then multiplied back and rounded.
 * INT_MIN doubles as the "no frame" answer, and a NaN is turned into it before the final
 * conversion. Loop times go through a wrap whose step count is bounded.
 */
#include "kelto_render_max/cache/time_mapping.h"

#include "kelto_render_max/utils/cdl_log.h"

#include <climits>
#include <cmath>

namespace {

// Loops of more lengths than this are taken off with one fmod, so that a
// short loop meeting a large time never steps for ever (in float, t - f can
// equal t). Nearer times step as before.
const float kStepLimit = 1000.0f;
const int kMaxSteps = 4 * 1024;

// Mode 2: t brought into [0, f - 0.001] by whole loop lengths f (f > 0.0001).
float wrapIntoLoop(float t, float f) {
    // fmod keeps the sign of t, so 25003 with f = 10 becomes 3 and -25003 becomes -3, which the
    // steps below finish. An infinite t becomes NaN here and passes both clamps; the caller tests
    // for it.
    if (std::fabs(t) / f > kStepLimit) t = float(std::fmod(double(t), double(f)));
    const float h = f - 0.001f;
    for (int i = 0; t < 0.001f && i < kMaxSteps; ++i) t += f;
    for (int i = 0; t >= h && i < kMaxSteps; ++i) t -= f;
    if (t < 0.0f) t = 0.0f;
    if (t > h) t = h;
    return t;
}

}  // namespace

int32_t clampedFloatToInt(double v, int32_t nanValue) {
    if (std::isnan(v)) return nanValue;
    // The bounds are tested first because casting an out-of-range double to int is undefined.
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return static_cast<int32_t>(v);
}

int sceneTimeToCacheTime(int time, int ticksPerFrame, bool enabled, const CacheTimeParams* params, float* loopWeight,
                         int* loopFrame) {
    if (loopWeight) *loopWeight = -1.0f;
    if (loopFrame) *loopFrame = 0;
    if (ticksPerFrame < 1) {
        CDLUtils::logPrintf("[ERROR] sceneTimeToCacheTime: %d ticks per frame\n", ticksPerFrame);
        return INT_MIN;
    }
    float t = float(time) / float(ticksPerFrame);

    if (enabled && params) {
        const CacheTimeParams& p = *params;
        switch (p.mode) {
        case kTimePlay: {
            const float f = float(p.length) * p.speed;
            t = (t - float(p.playAt)) * p.speed;
            if (std::isnan(t)) return INT_MIN;
            // With f at or below 0.0001, as for zero length or speed, no range applies and t
            // passes unclamped.
            if (f > 0.0001f && (t < 0.0f || t > f)) {
                if (!p.loadNearest) return INT_MIN;
                t = t < 0.0f ? 0.0f : f;
            }
            t += float(p.inputOffset);
            break;
        }
        case kTimeFixedFrame:
            t = p.fixedFrame;
            break;
        case kTimeLoop: {
            const float f = float(p.length) * p.speed;
            t = (t - float(p.playAt)) * p.speed;
            if (std::isnan(t)) return INT_MIN;
            if (f > 0.0001f) {
                t = wrapIntoLoop(t, f);
                if (std::isnan(t)) return INT_MIN;
                const float j = float(p.loopJoint) * p.speed;
                // Fades from 1 at the loop start without reaching 0 inside the joint: with j = 4,
                // t = 0 gives 1 and t = 4 gives 0.2.
                if (loopWeight && j > 0.000001f && t <= j) *loopWeight = 1.0f - t / (j + 1.0f);
                if (loopFrame) *loopFrame = clampedFloatToInt(double(float(p.inputOffset) + t + f), 0);
            }
            t += float(p.inputOffset);
            break;
        }
        default:
            break;
        }
    }
    // A NaN fixedFrame is first caught here.
    if (std::isnan(t)) {
        if (loopWeight) *loopWeight = -1.0f;
        return INT_MIN;
    }
    // Halves round up for negative ticks too: -1.5 becomes -1.
    return clampedFloatToInt(std::floor(double(float(ticksPerFrame) * t + 0.5f)), INT_MIN);
}
