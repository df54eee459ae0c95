/*
 * Loads cache frames for the operator library and samples them, forwarding to the cache's own
 * loader and to the frame object. A frame obtained from loadFrame serves the channel, sampling and
 * box queries and is then handed to releaseFrame; the load and release counters track that
 * pairing. Compile-time checks tie the frame's layout to the positions the operator library reads.
 */
#include "tools/mainplugin/tp_frame_loader.h"

#include "kelto_render_max/cache/cache_records.h"
#include "kelto_render_max/cache/frame_loader.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "thinking_particles/frame_fields.h"

#include <cstddef>

// The operator library reads these frame fields at fixed positions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CindralFrameData, gridSize) == tplib::kFrameGridSizeOffset, "grid size position");
static_assert(offsetof(CindralFrameData, transform) == tplib::kFrameTransformOffset, "grid transform position");
static_assert(offsetof(CindralFrameData, secondsPerFrame) == tplib::kFrameTimeStepOffset, "time step position");
static_assert(offsetof(GridChannelProxy<float>, valid) == tplib::kProxyValidOffset, "proxy valid flag position");
#pragma GCC diagnostic pop
// Offsets alone would not catch a changed element type or count, so the sizes are pinned too.
static_assert(sizeof(((CindralFrameData*)nullptr)->gridSize) == 3 * sizeof(int), "three ints");
static_assert(sizeof(((CindralFrameData*)nullptr)->transform) == 12 * sizeof(float), "twelve floats");
static_assert(sizeof(((CindralFrameData*)nullptr)->secondsPerFrame) == sizeof(float), "one float");

namespace mainplugin {

TPFrameLoader::~TPFrameLoader() {}

int TPFrameLoader::loadFrame(CindralFrameData** out, int frameIndex, const char* cachePath, void* reserved,
                             bool singleAttempt, bool exactFrame, bool notShareable, bool headerOnly, bool unused) {
    // Recorded before any check, so a rejected call still shows its arguments.
    lastFrameIndex = frameIndex;
    lastPath = cachePath ? cachePath : "";
    const bool flags[5] = {singleAttempt, exactFrame, notShareable, headerOnly, unused};
    for (int i = 0; i < 5; ++i) lastFlags[i] = flags[i];
    lastReservedNull = reserved == nullptr;
    if (!out) return kLoadFileNoMemory;
    *out = nullptr;
    if (!cachePath || !*cachePath) {
        ++failedLoads;
        return 3;
    }
    // exactFrame and singleAttempt swap places here compared with loadFrame's own parameter order;
    // both are bool, so the compiler would not notice a mix-up.
    const int code =
        loadCacheFile(out, frameIndex, cachePath, "", exactFrame, singleAttempt, false, notShareable, headerOnly);
    // A zero code without a frame also counts as a failure and becomes 3, so a return of 0
    // guarantees a non-null *out.
    if (code != 0 || !*out) {
        *out = nullptr;
        ++failedLoads;
        return code != 0 ? code : 3;
    }
    ++loads;
    return 0;
}

void TPFrameLoader::releaseFrame(CindralFrameData* frame) {
    if (!frame) return;
    ++releases;
    releaseFrameData(frame);
}

GridChannelProxy<float>* TPFrameLoader::getChannel(CindralFrameData* frame, int channel) {
    return frame ? &frame->getChannel(channel) : nullptr;
}

int TPFrameLoader::sampleChannel(CindralFrameData* frame, const Point3* gridPos, int channel, int components,
                                 float* out) {
    if (!out || components <= 0) return 0;
    // Zeroed before the frame and position are checked, so those early returns leave defined
    // values.
    for (int i = 0; i < components; ++i) out[i] = 0.0f;
    if (!frame || !gridPos) return 0;
    const float p[3] = {gridPos->x, gridPos->y, gridPos->z};
    return frame->sampleChannelsLinear(p, channel, components, out);
}

void TPFrameLoader::getGridBox(float out[6], CindralFrameData* frame, int) {
    if (!out) return;
    for (int i = 0; i < 6; ++i) out[i] = 0.0f;
    if (!frame) return;
    // The maximum is the last index, not the size: 64 cells give 63, and a size of 0 gives 0
    // rather than -1.
    for (int a = 0; a < 3; ++a) out[3 + a] = float(frame->gridSize[a] > 0 ? frame->gridSize[a] - 1 : 0);
}

}  // namespace mainplugin
