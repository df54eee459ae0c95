// The driver's one way to cache frames. A CacheSession sets up what loading
// needs (the worker-thread pool of the parallel jobs, the log file, the import
// libraries beside the driver); loadCacheFrame gives a frame that holds one
// registry reference, releaseCacheFrame gives it back.
#pragma once

#include <string>

class CindralFrameData;

class CacheSession {
public:
    // importFolder: where field3dio and openvdbio lie (bound on first use).
    explicit CacheSession(const std::string& importFolder);
    // Unloads the import libraries and ends the pool; frames must be released.
    ~CacheSession();
    CacheSession(const CacheSession&) = delete;
    CacheSession& operator=(const CacheSession&) = delete;

    // Frames still in the registry (0 once every loaded frame is released).
    static int registeredFrames();
};

// The frame of path at cache time `time` (in frames), through the frame
// loader. path is a cache file (.qer, .vdb, .f3d; time is not used) or a
// frame-sequence pattern ("plume_####.qer"): a whole time reads the nearest
// existing frame, a fractional one blends the two frames around it.
// Null with a one-line reason in *error when there is no such file, it is
// damaged or of an unknown kind, its import library is missing, or memory is
// short. Only inside a CacheSession.
CindralFrameData* loadCacheFrame(const char* path, double time, std::string* error);

// Drops the reference of loadCacheFrame; null is ignored.
void releaseCacheFrame(CindralFrameData* frame);
