// A particle shader as the per-frame build drives it: the shader's own
// operations recorded, progress and messages switched, and an abort that
// starts at a chosen check.
#pragma once

#include "kelto_render_max/host/particle_render_data.h"

#include <string>
#include <vector>

namespace particle_build_test {

class TestBuildShader : public ParticleBuildShader {
public:
    void detectRenderer(bool* progress, bool* messages) override {
        *progress = progressAllowed;
        *messages = messagesAllowed;
    }
    bool getMotionBlurSettings(TimeValue t, INode*, const CdlMotionBlurOverride*, int* s, int* e,
                               bool* iface) override {
        *s = t - 80;
        *e = t + 80;
        *iface = false;
        return motionBlurOn;
    }
    bool isKeltoRenderer() override { return true; }
    bool rendererMotionBlurOn() override { return true; }
    // Aborts from the abortAt-th check on (-1 never).
    bool userAborted() override {
        aborted = aborted || (abortAt >= 0 && checks == abortAt);
        ++checks;
        return aborted;
    }
    // Records without allocating under injected shortages.
    void progressBegin(const char* text, long long) override {
        if (recordTexts) progressTexts.push_back(text);
    }
    void progressEnd() override {}
    void logToRenderer(const char*) override { ++rendererLogs; }
    void checkCameraType() override { ++cameraChecks; }

    bool progressAllowed = true;
    bool messagesAllowed = false;
    bool motionBlurOn = false;
    int abortAt = -1;
    int checks = 0;
    bool aborted = false;
    int cameraChecks = 0;
    std::vector<std::string> progressTexts;
    int rendererLogs = 0;
    bool recordTexts = true;
};

}  // namespace particle_build_test
