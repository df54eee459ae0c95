// The main plug-in's frame loader for the operator library: IFrameLoader over
// the cache's own loading (frame registry, .qer reader and the import
// libraries) and the frame samplers. Each loaded frame holds one registry
// reference until releaseFrame.
#pragma once

#include "tools/mainplugin/tp_interfaces.h"

namespace mainplugin {

class TPFrameLoader : public IFrameLoader {
public:
    TPFrameLoader() = default;
    // Gives back the frames still out.
    virtual ~TPFrameLoader();

    // The flags: a single read attempt, the exact frame only (no search for
    // the nearest file), a frame of its own (not shared), headers only, and
    // one without meaning here. Loading fails (non-zero, *out null) for a
    // null out, an empty path or a frame that cannot be read.
    int loadFrame(CindralFrameData** out, int frameIndex, const char* cachePath, void* reserved, bool singleAttempt,
                  bool exactFrame, bool notShareable, bool headerOnly, bool unused) override;
    // Null is ignored.
    void releaseFrame(CindralFrameData* frame) override;
    // Null for a null frame.
    GridChannelProxy<float>* getChannel(CindralFrameData* frame, int channel) override;
    // Trilinear, through the frame's samplers; 0 (zeros written) when the
    // frame lacks channel.
    int sampleChannel(CindralFrameData* frame, const Point3* gridPos, int channel, int components, float* out) override;
    // (0, 0, 0) to (nx - 1, ny - 1, nz - 1): the positions that can be sampled.
    void getGridBox(float out[6], CindralFrameData* frame, int mode) override;

    // Counts for tests.
    int loads = 0;
    int failedLoads = 0;
    int releases = 0;
    int outstanding() const { return loads - releases; }
    int lastFrameIndex = 0;
    CDLUtils::CdlString lastPath;
    bool lastFlags[5] = {false, false, false, false, false};
    bool lastReservedNull = true;
};

}  // namespace mainplugin
