// The simulator's base object as the operator library meets it: a host object
// that answers ISimulatorCacheInfo with its cache path and the cache time its
// playback parameters give.
//
// The operator library's strings live on the C runtime heap. A program that
// loads the shared library has the path written into such a string
// (PathHeap::CRuntime); a test that links the operators into itself keeps its
// strings on its own heap (PathHeap::Program).
#pragma once

#include "kelto_render_max/cache/time_mapping.h"
#include "platform/max/max_sdk.h"
#include "tools/mainplugin/tp_interfaces.h"

#include <climits>

namespace mainplugin {

enum class PathHeap { Program, CRuntime };

// Writes text into a CdlString whose blocks belong to the C runtime heap (the
// layout of the string's block: capacity, length, UTF-16 copy, text).
void writeCRuntimeString(CDLUtils::CdlString* out, const char* text);

class TPSimulatorObject : public Object, public ISimulatorCacheInfo {
public:
    explicit TPSimulatorObject(const char* cachePath = "");
    ~TPSimulatorObject() override;

    Class_ID ClassID() override;
    void* GetInterface(ULONG id) override;

    int getCacheTime(double sceneTime, int mode, void* scratch1, void* scratch2) override;
    void getCachePath(CDLUtils::CdlString* out, int mode) override;
    int usePlaybackParams(int) override { return playback ? 1 : 0; }

    CDLUtils::CdlString path;
    PathHeap pathHeap = PathHeap::Program;
    // Scene time to cache time: the playback parameters when playback is on,
    // else the scene time itself.
    bool playback = false;
    CacheTimeParams params;
    // Counts and last arguments, for tests.
    int cacheTimeCalls = 0;
    int cachePathCalls = 0;
    int lastTimeMode = 0;
    int lastPathMode = 0;
    bool answersCacheInfo = true;
};

}  // namespace mainplugin
