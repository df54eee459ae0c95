// The main plug-in's simulator object as far as the frame loader meets it: a
// zeroed block of the plug-in's layout holding the CacheFrameLoader record at
// byte 216, the simulator's named parameters (a host parameter block), its
// cache path and whether its playback parameters apply to scene time.
#pragma once

#include "kelto_render_max/cache/cache_load_result.h"
#include "kelto_render_max/cache/cache_records.h"
#include "kelto_render_max/utils/cdl_string.h"
#include "platform/max/max_paramblock.h"

#include <cstddef>

namespace mainplugin {

const size_t kLoaderOffset = 216;
const size_t kSimulatorBlockSize = 1024;

class Simulator {
public:
    // Every parameter below with its default (play_speed 1, the rest 0 or
    // empty). valid() is false when memory ran out.
    Simulator();
    // Gives back everything the loader holds, then frees the block.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    bool valid() const { return block_ != nullptr && loader_ != nullptr; }
    unsigned char* block() const { return block_; }
    CacheFrameLoader* loader() const { return loader_; }
    IParamBlock2& params() { return block2_; }

    // Parameters by internal name ("play_speed", "t2f", ...); setters answer
    // false for an unknown name or a value of another type.
    bool setInt(const WCHAR* name, int value, TimeValue t = 0);
    bool setFloat(const WCHAR* name, float value, TimeValue t = 0);
    bool setPoint3(const WCHAR* name, const Point3& value, TimeValue t = 0);
    bool setString(const WCHAR* name, const WCHAR* value, TimeValue t = 0);
    int getInt(const WCHAR* name, TimeValue t = 0) const;
    float getFloat(const WCHAR* name, TimeValue t = 0) const;
    Point3 getPoint3(const WCHAR* name, TimeValue t = 0) const;
    CDLUtils::CdlString getString(const WCHAR* name, TimeValue t = 0) const;

    // The cache file or frame-sequence pattern of the simulator.
    void setCachePath(const char* path) { cachePath_ = path; }
    const char* cachePath() const { return cachePath_.c_str(); }
    // Whether the playback parameters apply (else cache time = scene time).
    void setUsePlaybackParams(bool on) { playback_ = on; }
    bool usePlaybackParams() const { return playback_; }

private:
    ParamID idOf(const WCHAR* name) const;

    unsigned char* block_;
    CacheFrameLoader* loader_;
    ParamBlockDesc2 desc_;
    IParamBlock2 block2_;
    CDLUtils::CdlString cachePath_;
    bool playback_;
};

// The frame preparation of one simulator for render time t: hands the
// smoothing settings to the loader, maps t to a cache time with the playback
// parameters and loads that frame, then turns a newly loaded frame to the
// simulator's Y/Z orientation ("ifyz"). out gets the loader's answer.
void loadRenderFrame(CacheLoadResult* out, Simulator& simulator, TimeValue t);

}  // namespace mainplugin
