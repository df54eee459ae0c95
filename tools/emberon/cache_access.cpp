#include "tools/emberon/cache_access.h"

#include "kelto_render_max/cache/cache_io.h"
#include "kelto_render_max/cache/cache_load_result.h"
#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/frame_loader_record.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/frame_sequence.h"
#include "kelto_render_max/utils/thread_manager.h"

#include <cmath>
#include <climits>
#include <cstring>
#include <new>
#include <sys/stat.h>

namespace {

struct SessionState {
    bool open = false;
    std::string importFolder;
    bool importBound = false;
    int32_t importLibraries = 0;  // CacheIO::LibraryBits ready
    KUtils::WinThreadManager* pool = nullptr;
};

SessionState g_session;

// Host ticks (4800 a second) per frame at 30 frames a second; --time is in frames.
const int kTicksPerFrame = 160;
// Frame blending of fractional times: linear grids, particles by ID.
const int kLinearBlend = 0;

bool isRegularFile(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The file of the frame nearest to time in the sequence of pattern; empty
// when none exists.
std::string nearestFrameFile(const char* pattern, double time) {
    // INT_MAX (no frame) and INT_MIN (empty text) mean something else.
    double rounded = std::floor(time + 0.5);
    int frame = rounded < double(INT_MIN + 1)   ? INT_MIN + 1
                : rounded > double(INT_MAX - 1) ? INT_MAX - 1
                                                : int(rounded);
    CindralEnum::EnumFiles files(frame, 0);
    if (!files.enumerate(pattern, CindralEnum::EnumFiles::kNearest)) return std::string();
    return files.foundPath.c_str();
}

void bindImportLibraries() {
    if (g_session.importBound) return;
    g_session.importBound = true;
    g_session.importLibraries = CacheIO::initCacheIO(CacheIO::kField3D | CacheIO::kOpenVDB,
                                                     g_session.importFolder.c_str(), EMBERON_IMPORTLIBS_SUFFIX);
}

// The reason of a failed read, by the reader the extension chose.
std::string readFailure(const std::string& path, const std::string& extension, int32_t result) {
    if (extension == "qer") {
        switch (result) {
        case 3: return path + ": cannot open or lock the file";
        case 13: return path + ": not a .qer cache file (no footer)";
        case 5: return path + ": out of memory";
        default: return path + ": damaged .qer file, or out of memory (reader result " + std::to_string(result) + ")";
        }
    }
    const char* library = extension == "vdb" ? "openvdbio" : "field3dio";
    switch (result) {
    case CacheIO::kLibraryNotReady:
        return path + ": the import library " + library + " is not available in " + g_session.importFolder;
    case CacheIO::kNoMemoryF3D:
    case CacheIO::kNoMemoryVDB: return path + ": out of memory";
    default:
        return path + ": " + library + " cannot read the file (result " + std::to_string(result) + ")";
    }
}

}  // namespace

CacheSession::CacheSession(const std::string& importFolder) {
    g_session = SessionState();
    g_session.open = true;
    g_session.importFolder = importFolder;
    g_session.pool = KUtils::createThreadManager();
    if (g_session.pool) CDLUtils::setGlobalThreadManager(g_session.pool);
    CDLUtils::initLogFile(false);
}

CacheSession::~CacheSession() {
    if (g_session.importBound) CacheIO::releaseCacheIO();
    if (g_session.pool) {
        CDLUtils::releaseGlobalThreadManager();
        KUtils::destroyThreadManager(g_session.pool);
    }
    g_session = SessionState();
}

int CacheSession::registeredFrames() {
    FrameRegistryLock lock;
    FrameDataArray* frames = frameRegistryOwnArray();
    return frames ? frames->count : 0;
}

CindralFrameData* loadCacheFrame(const char* path, double time, std::string* error) {
    if (!g_session.open) {
        *error = "no cache session";
        return nullptr;
    }
    if (!path || !path[0]) {
        *error = "no cache file given";
        return nullptr;
    }
    if (!std::isfinite(time)) {
        *error = "the time is not a number";
        return nullptr;
    }
    std::string file = path;
    if (CDLUtils::hasFramePlaceholder(path)) {
        file = nearestFrameFile(path, time);
        if (file.empty()) {
            *error = std::string("no file of the sequence ") + path + " exists";
            return nullptr;
        }
    }
    if (!isRegularFile(file.c_str())) {
        *error = "no such file: " + file;
        return nullptr;
    }
    std::string extension = CDLUtils::getFileExtension(file.c_str()).c_str();
    if (extension != "qer" && extension != "vdb" && extension != "f3d") {
        *error = file + ": unknown cache file type (not .qer, .vdb or .f3d)";
        return nullptr;
    }
    if (extension != "qer") bindImportLibraries();

    // The driver plays the main plug-in: one frame loader answers the request,
    // blending neighbouring frames of a sequence at a fractional time.
    const double ticks = std::floor(time * kTicksPerFrame + 0.5);
    const int cacheTime = ticks < double(INT_MIN + 1) ? INT_MIN + 1 : ticks > double(INT_MAX) ? INT_MAX : int(ticks);
    CDLUtils::CdlString mapping = CacheIO::defaultGridMappings();
    const float noSize[3] = {0, 0, 0};
    CacheFrameLoader loader;
    CacheLoadResult result;
    loader.loadFrame(&result, cacheTime, path, kLinearBlend, kTicksPerFrame, noSize, 1.0f, true, false, false, 0,
                     mapping.c_str());
    CindralFrameData* frame = loader.current;
    if (!frame || !acquireFrameData(frame)) {
        if (frame) *error = "out of memory";
        else if (result.code == kLoadDamaged) *error = file + ": damaged .qer file (bad footer)";
        else *error = readFailure(file, extension, loader.lastError ? loader.lastError : 3);
        loader.releaseAll();
        return nullptr;
    }
    loader.releaseAll();
    return frame;
}

void releaseCacheFrame(CindralFrameData* frame) {
    if (frame) releaseFrameData(frame);
}
