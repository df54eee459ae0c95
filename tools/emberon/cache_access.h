// The driver's one way to cache frames. A CacheSession sets up what loading
// needs (the worker-thread pool of the parallel jobs, the log file, the import
// libraries beside the driver); loadCacheFrame gives a frame that holds one
// registry reference, releaseCacheFrame gives it back.
#pragma once

#include <string>
#include <vector>

class CindralFrameData;

class CacheSession {
public:
    // importFolder: where field3dio and openvdbio lie (bound on first use).
    explicit CacheSession(const std::string& importFolder);
    // Unloads the import libraries and ends the pool; frames must be released.
    ~CacheSession();
    CacheSession(const CacheSession&) = delete;
    CacheSession& operator=(const CacheSession&) = delete;

    // Loads the import libraries of kinds (bit 0 Field3D, bit 1 OpenVDB)
    // from importFolder for the driver's cache code ahead of a session (one
    // binds them on first use): what they set up when they load stays until
    // the process ends. The next session that binds them unloads them.
    static void loadImportLibraries(const std::string& importFolder, int kinds);

    // Frames still in the registry (0 once every loaded frame is released).
    static int registeredFrames();
};

// The frame of path at cache time `time` (in frames), through the frame
// loader. path is a cache file (.qer, .vdb, .f3d; time is not used) or a
// frame-sequence pattern ("plume_####.qer"): a whole time reads the nearest
// existing frame, a fractional one blends the two frames around it (each
// missing one replaced by the nearest existing frame).
// Null with a one-line reason in *error when there is no such file, it is not
// a regular file, it is damaged or of an unknown kind, its import library is
// missing, or memory is short; a blend whose frames both fail names both.
// When a fractional time shows one frame unblended (the other cannot be read,
// or the two cannot be blended), *warning says which and why. Only inside a
// CacheSession. mapping: the grid-name mapping text of the request as it
// stands ("2,density;"; an empty text maps no grid of a .vdb or .f3d file),
// null for the default names. A frame of the same file read with the same
// mapping text that is still registered is shared, not read again.
CindralFrameData* loadCacheFrame(const char* path, double time, std::string* error, std::string* warning = nullptr,
                                 const char* mapping = nullptr);

// What the library logged while the watch ran: its only word on why a read or
// a decoding failed.
class LogWatch {
public:
    LogWatch();
    // The lines written since the watch began, without their line ends.
    std::vector<std::string> lines() const;
    // The reason the library gave last: the last line that is not a summary
    // ("... broken file. File is: ..."), made readable; "" when none.
    std::string reason() const;

private:
    std::string path_;
    long long start_;
};

// Drops the reference of loadCacheFrame; null is ignored.
void releaseCacheFrame(CindralFrameData* frame);
