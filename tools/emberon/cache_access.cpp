/*
 * Turns a cache path and a time into a referenced frame, and a failed read into one line of
 * explanation. The session object fills one file-wide state with the worker pool and the import
 * folder, and loading is refused while that state is not open. A load checks its arguments, picks
 * and checks the file, binds the import library the extension needs, then sends the request
 * through a frame loader. A log watch started before that request supplies details if it fails.
 * When a blend fails or falls back to one frame, files are read again singly to learn the reason.
 */
#include "tools/emberon/cache_access.h"

#include "kelto_render_max/cache/cache_io.h"
#include "kelto_render_max/cache/cache_load_result.h"
#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/frame_loader_record.h"
#include "kelto_render_max/cache/frame_registry.h"
#include "kelto_render_max/cache/qer_reader.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_parallel.h"
#include "kelto_render_max/utils/frame_sequence.h"
#include "kelto_render_max/utils/thread_manager.h"
#include "platform/importlibs/import_results.h"
#include "platform/win/win32_testing.h"

#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace {

// State of the open session, shared by the session object and the load functions. There is one per
// process, so sessions must not overlap: each constructor and destructor resets it as a whole.
struct SessionState {
    bool open = false;
    std::string importFolder;
    int32_t importTried = 0;      // CacheIO::LibraryBits bound (or tried)
    int32_t importLibraries = 0;  // CacheIO::LibraryBits ready
    // May be null; then no global manager is set and the destructor has no pool to destroy.
    KUtils::WinThreadManager* pool = nullptr;
};

SessionState g_session;

// Host ticks (4800 a second) per frame at 30 frames a second; --time is in frames.
const int kTicksPerFrame = 160;
// Frame blending of fractional times: linear grids, particles by ID.
const int kLinearBlend = 0;

// "" for a regular file, else why path cannot be a cache file.
std::string notARegularFile(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes. The type is tested before
    // the load opens the path because opening a FIFO for reading would block until a writer
    // appears.
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a part of the path used as a folder is not one, so the file named
        // below it cannot exist either.
        if (errno == ENOENT || errno == ENOTDIR) return "no such file: " + path;
        return path + ": " + std::strerror(errno);
    }
    if (S_ISREG(st.st_mode)) return "";
    if (S_ISDIR(st.st_mode)) return path + " is a directory, not a cache file";
    if (S_ISFIFO(st.st_mode)) return path + " is a FIFO (named pipe), not a cache file";
    if (S_ISSOCK(st.st_mode)) return path + " is a socket, not a cache file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return path + " is a device, not a cache file";
    return path + " is not a regular file";
}

// The file of the frame nearest to time in the sequence of pattern; empty
// when none exists.
std::string nearestFrameFile(const char* pattern, double time) {
    // INT_MAX (no frame) and INT_MIN (empty text) mean something else.
    double rounded = std::floor(time + 0.5);
    // Clamped while still a double, since converting a value outside the int range is undefined.
    // Halves go up: time 2.5 gives floor(3.0), frame 3, and time -1.5 gives floor(-1.0), frame -1.
    int frame = rounded < double(INT_MIN + 1)   ? INT_MIN + 1
                : rounded > double(INT_MAX - 1) ? INT_MAX - 1
                                                : int(rounded);
    CindralEnum::EnumFiles files(frame, 0);
    if (!files.enumerate(pattern, CindralEnum::EnumFiles::kNearest)) return std::string();
    return files.foundPath.c_str();
}

// Binds those libraries of kinds that this session has not tried yet. With kinds 3 and importTried
// 1 the mask leaves 2, so one library is bound. The bits are marked as tried whatever the outcome,
// so a library that fails to load is not attempted again until a new session starts.
void bindLibraries(int32_t kinds) {
    kinds &= ~g_session.importTried;
    if (!kinds) return;
    g_session.importTried |= kinds;
    g_session.importLibraries |=
        CacheIO::initCacheIO(kinds, g_session.importFolder.c_str(), EMBERON_IMPORTLIBS_SUFFIX);
}

// What the footer of a .qer file says is wrong with its data offset; "" when
// the footer is not there or its offset lies inside the file.
std::string footerProblem(const std::string& path) {
    // Opened at the end so that tellg gives the size. Of the last 20 bytes, 0 to 7 hold a wide
    // offset or 4 to 7 a narrow one, 8 to 11 the version and 12 to 19 the mark.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return "";
    const long long size = (long long)in.tellg();
    if (size < 20) return "";
    unsigned char tail[20];
    in.seekg(size - 20);
    if (!in.read(reinterpret_cast<char*>(tail), 20) || std::memcmp(tail + 12, "QERA2CDL", 8) != 0) return "";
    int32_t version;
    // Copied instead of cast, as a byte buffer need not be aligned for an integer.
    std::memcpy(&version, tail + 8, 4);
    long long offset;
    // From version 4 on the offset takes 8 bytes; below that it is the 4 bytes just ahead of the
    // version.
    if (version >= 4) {
        int64_t wide;
        std::memcpy(&wide, tail, 8);
        offset = wide;
    } else {
        int32_t narrow;
        std::memcpy(&narrow, tail + 4, 4);
        offset = narrow;
    }
    // The offset must leave at least 4 bytes up to the end: in a file of 100 bytes 96 passes,
    // while 97 or a negative value is reported.
    if (offset >= 0 && offset <= size - 4) return "";
    return "damaged .qer file: the footer's data offset " + std::to_string(offset) + " lies outside the file of " +
           std::to_string(size) + " bytes";
}

// The grid names of a mapping text, ", "-separated.
std::string mappedGridNames(const CDLUtils::CdlString& text) {
    CacheIO::GridMappingArray mappings;
    CacheIO::parseGridMappings(text.c_str(), &mappings);
    std::string names;
    // The separator goes ahead of each name but the first, so a mapping without entries gives an
    // empty text.
    for (int32_t i = 0; i < mappings.count; ++i) names += (i ? ", " : "") + std::string(mappings.data[i].name.c_str());
    return names;
}

// The grid names an import library finds in path, ", "-separated.
std::string gridNamesIn(const std::string& path, bool vdb) {
    int32_t (*available)(const char*, char*, int32_t) =
        vdb ? CacheIO::openVDBEntries().GetAvailableChannels : CacheIO::field3dEntries().GetAvailableChannels;
    // The entry point can be null; the caller's message then still gets something to print.
    if (!available) return "(unknown)";
    std::vector<char> text(8192, 0);
    const int32_t n = available(path.c_str(), text.data(), int32_t(text.size()));
    if (n < 0) return "(unknown)";
    if (n == 0) return "no grids";
    std::string names;
    // Semicolons become separators, except one at the very end: "density;heat;" turns into
    // "density, heat".
    for (const char* p = text.data(); *p; ++p) names += *p == ';' ? (p[1] ? ", " : "") : std::string(1, *p);
    return names;
}

// The reason of a failed read, by the reader the extension chose.
std::string readFailure(const std::string& path, const std::string& extension, int32_t result,
                        const LogWatch& watch, const CDLUtils::CdlString& mapping) {
    // The watch must have been created before the failed read, or the lines that explain the
    // failure would lie ahead of its start.
    const std::string reason = watch.reason();
    if (extension == "qer") {
        // Checked ahead of the result code, because it can name the bad offset and the file size,
        // which the code alone cannot.
        const std::string footer = footerProblem(path);
        if (!footer.empty()) return path + ": " + footer;
        switch (result) {
        // This code can mean that the file does not open or that it cannot be locked. Opening it
        // once more tells the two apart.
        case kQerNoFile: {
            FILE* f = std::fopen(path.c_str(), "rb");
            if (!f) return path + ": cannot open the file (" + std::strerror(errno) + ")";
            std::fclose(f);
            return path + ": cannot lock the file (is another program writing it?)";
        }
        case kQerNoFooter: return path + ": not a .qer cache file (no QERA2CDL footer: damaged, incomplete or another format)";
        case kQerNoPlaceholder: return path + ": out of memory";
        default:
            // Other codes count as damage, unless the reader logged an allocation failure since
            // the watch began.
            for (const std::string& line : watch.lines())
                if (line.rfind("ImportQer bad memory allocation", 0) == 0)
                    return path + ": out of memory" + (reason.empty() ? "" : " (" + reason + ")");
            return path + ": damaged .qer file" + (reason.empty() ? "" : ": " + reason);
        }
    }
    const bool vdb = extension == "vdb";
    const char* library = vdb ? "openvdbio" : "field3dio";
    const std::string kind = vdb ? ".vdb" : ".f3d";
    const std::string code = " (" + std::string(library) + " result " + std::to_string(result) + ")";
    switch (result) {
    case CacheIO::kLibraryNotReady:
        return path + ": the import library " + library + " is not available in " + g_session.importFolder;
    case CacheIO::kNoMemoryF3D:
    case CacheIO::kNoMemoryVDB:
    case importlibs::kVDBNoMemory: return path + ": out of memory, or a grid too large to hold" + code;
    case importlibs::kVDBCannotOpen:
    case importlibs::kF3DCannotOpen: return path + ": " + library + " cannot open the file" + code;
    case importlibs::kVDBDamaged:
    case importlibs::kF3DDamaged: return path + ": damaged " + kind + " file" + code;
    // The message sets the names in the file beside the names the mapping asks for, so a mismatch
    // in spelling shows at once.
    case importlibs::kVDBNoGrid:
    case importlibs::kF3DNoGrid:
        return path + ": no grid of a known channel name; the file holds " + gridNamesIn(path, vdb) +
               "; the import looks for " + mappedGridNames(mapping) + code;
    case importlibs::kVDBUnsupported:
        return path + ": grids with different transforms, or a transform that is not linear" + code;
    case importlibs::kVDBNotInitialized: return path + ": " + library + " did not initialise" + code;
    default: return path + ": " + library + " cannot read the file" + code;
    }
}

// A readable form of a reader message: the bare short-read marks of the
// .qer reader ("3", "x41") say that the file ends early.
std::string readable(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A mark has one to five characters, all digits or x. "x41" becomes "the file ends inside a
    // record (read x41)", while "bad 3" contains other characters and stays as it is.
    bool mark = !line.empty() && line.size() <= 5;
    for (char c : line)
        if (!(c == 'x' || (c >= '0' && c <= '9'))) mark = false;
    if (mark) return "the file ends inside a record (read " + line + ")";
    if (line.rfind("[ERROR] ", 0) == 0) line.erase(0, 8);
    return line;
}

}  // namespace

// Resets the state before filling it, so that nothing of an earlier session, such as its tried
// libraries, carries over. No import library is bound here; the first load that needs one does it.
CacheSession::CacheSession(const std::string& importFolder) {
    g_session = SessionState();
    g_session.open = true;
    g_session.importFolder = importFolder;
    g_session.pool = KUtils::createThreadManager();
    if (g_session.pool) CDLUtils::setGlobalThreadManager(g_session.pool);
    CDLUtils::initLogFile(false);
}

CacheSession::~CacheSession() {
    // Decided by what was tried, not by what became ready, so a bind that failed is cleaned up
    // too. Libraries loaded ahead of the session but not bound by it stay loaded.
    if (g_session.importTried) CacheIO::releaseCacheIO();
    if (g_session.pool) {
        // The global manager is given up first, so that it does not refer to a pool already
        // destroyed.
        CDLUtils::releaseGlobalThreadManager();
        KUtils::destroyThreadManager(g_session.pool);
    }
    // Assigning an empty text keeps the block of the old one.
    std::string().swap(g_session.importFolder);
    g_session = SessionState();
}

void CacheSession::loadImportLibraries(const std::string& importFolder, int kinds) {
    // Other bits are dropped. importTried is left alone, so a later session still binds the
    // libraries itself and its destructor then releases them.
    kinds &= CacheIO::kField3D | CacheIO::kOpenVDB;
    if (kinds) CacheIO::initCacheIO(kinds, importFolder.c_str(), EMBERON_IMPORTLIBS_SUFFIX);
    if (!(kinds & CacheIO::kOpenVDB)) return;
    // The OpenVDB import runs on TBB, which sets a thread up on its first
    // parallel loop and keeps that until the process ends: here, not inside
    // the first import (on one thread under ThreadSanitizer, as the import).
#if defined(__SANITIZE_THREAD__)
    tbb::task_arena arena(1);
    arena.execute([] { tbb::parallel_for(0, 2, [](int) {}); });
#else
    tbb::parallel_for(0, 2, [](int) {});
#endif
}

int CacheSession::registeredFrames() {
    // Held until the return, so the array cannot change between being fetched and being counted. A
    // null array counts as 0 frames.
    FrameRegistryLock lock;
    FrameDataArray* frames = frameRegistryOwnArray();
    return frames ? frames->count : 0;
}

// Remembers the present end of the log as a byte offset, so that only later lines are reported. If
// there is no log file yet the offset stays 0, and a file created afterwards is read from its
// start.
LogWatch::LogWatch() : path_(winstub::mapPath(CDLUtils::getLogFilePath())), start_(0) {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    if (in) start_ = (long long)in.tellg();
}

std::vector<std::string> LogWatch::lines() const {
    std::vector<std::string> out;
    // Binary, so that the offset taken in the constructor means the same byte here. The file is
    // opened anew on each call, which lets a caller ask again while the log grows.
    std::ifstream in(path_, std::ios::binary);
    if (!in) return out;
    in.seekg(start_);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Searches backwards twice: for the newest reader summary, then from there for the nearest line
// that is not skipped. With the lines "x41", "ImportQer broken file" and "[ERROR] Job of 2", the
// summary is at index 1, so index 0 gives the reason. Without a summary the second search starts
// at the last line.
std::string LogWatch::reason() const {
    // Lines that are no reason: summaries that follow one, the loader's
    // report, diagnostics of the worker pool.
    const char* const skipped[] = {"ImportQer broken file", "ImportQer bad memory allocation", "frame loaded",
                                   "[ERROR] Invalid cache file!", "[ERROR] Out of memory during cache file",
                                   "[ERROR] Frame Blending", "[ERROR] Job of "};
    auto isSkipped = [&](const std::string& line) {
        if (line.empty()) return true;
        for (const char* prefix : skipped)
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    };
    const std::vector<std::string> all = lines();
    // The reader logs its reason just before its summary.
    size_t end = all.size();
    // The test comes before the decrement, so the unsigned index reaches 0 and stops without
    // wrapping, and an empty list is not entered.
    for (size_t i = all.size(); i-- > 0;)
        if (all[i].rfind("ImportQer broken file", 0) == 0 || all[i].rfind("ImportQer bad memory allocation", 0) == 0) {
            end = i;
            break;
        }
    for (size_t i = end; i-- > 0;)
        if (!isSkipped(all[i])) return readable(all[i]);
    return "";
}

namespace {

// One request through a fresh frame loader: the frame (one reference) or
// null with the reason in *error; *blend gets the loader's answer.
CindralFrameData* loadThroughLoader(const char* path, double time, const std::string& file,
                                    const std::string& extension, std::string* error, CacheLoadResult* answer,
                                    const CDLUtils::CdlString& mapping) {
    // The driver plays the main plug-in: one frame loader answers the request,
    // blending neighbouring frames of a sequence at a fractional time.
    const double ticks = std::floor(time * kTicksPerFrame + 0.5);
    // Time 1.5 gives 240 ticks. The clamp comes before the cast, which is undefined outside the
    // int range; it takes effect beyond about 13.4 million frames either way.
    const int cacheTime = ticks < double(INT_MIN + 1) ? INT_MIN + 1 : ticks > double(INT_MAX) ? INT_MAX : int(ticks);
    const float noSize[3] = {0, 0, 0};
    // Created ahead of the request, so that whatever the read logs falls inside the watch.
    LogWatch watch;
    CacheFrameLoader loader;
    loader.loadFrame(answer, cacheTime, path, kLinearBlend, kTicksPerFrame, noSize, 1.0f, true, false, false, 0,
                     mapping.c_str());
    CindralFrameData* frame = loader.current;
    // The caller's reference is taken while the loader still holds the frame. Releasing the loader
    // first could free the frame before it is handed over.
    if (!frame || !acquireFrameData(frame)) {
        if (frame) *error = "out of memory";
        else
            *error = readFailure(file, extension, loader.lastError ? loader.lastError : int32_t(kQerNoFile), watch,
                                 mapping);
        // Comes after the error text is built, since that text depends on loader.lastError.
        loader.releaseAll();
        return nullptr;
    }
    loader.releaseAll();
    return frame;
}

// Why file alone cannot be read ("" when it can).
std::string singleFailure(const std::string& file, const std::string& extension, const CDLUtils::CdlString& mapping) {
    std::string error;
    CacheLoadResult answer;
    // The file goes in as the path itself at time 0, so the answer concerns this one file and not
    // a blend.
    CindralFrameData* frame = loadThroughLoader(file.c_str(), 0, file, extension, &error, &answer, mapping);
    releaseFrameData(frame);
    // Just the null test of the pointer is used here; the frame itself may already be gone.
    return frame ? std::string() : error;
}

}  // namespace

// error must point to a string, as it is written without a test. warning may be null; otherwise it
// is cleared first, so that a text from an earlier call cannot be taken for a new one.
CindralFrameData* loadCacheFrame(const char* path, double time, std::string* error, std::string* warning,
                                 const char* mapping) {
    if (warning) warning->clear();
    if (!g_session.open) {
        *error = "no cache session";
        return nullptr;
    }
    if (!path || !path[0]) {
        *error = "no cache file given";
        return nullptr;
    }
    // NaN has to stop here: its comparisons are false, so it would slip through the later clamps
    // and reach a cast to int.
    if (!std::isfinite(time)) {
        *error = "the time is not a number";
        return nullptr;
    }
    const bool sequence = CDLUtils::hasFramePlaceholder(path);
    std::string file = path;
    if (sequence) {
        // This one file stands for the sequence in the checks of kind and extension that follow.
        file = nearestFrameFile(path, time);
        if (file.empty()) {
            *error = std::string("no file of the sequence ") + path + " exists";
            return nullptr;
        }
    }
    const std::string notRegular = notARegularFile(file);
    if (!notRegular.empty()) {
        *error = notRegular;
        return nullptr;
    }
    std::string extension = CDLUtils::getFileExtension(file.c_str()).c_str();
    if (extension != "qer" && extension != "vdb" && extension != "f3d") {
        *error = file + ": unknown cache file type (not .qer, .vdb or .f3d)";
        return nullptr;
    }
    // Has to precede the request, which reads through the bound library. A .qer file needs none,
    // so nothing is loaded for it.
    if (extension != "qer") bindLibraries(extension == "vdb" ? CacheIO::kOpenVDB : CacheIO::kField3D);

    // A fractional time of a sequence blends the frames below and above it.
    const double below = std::floor(time);
    const bool blends = sequence && time - below > 0.00001;
    // Time 7.25 gives below 7, so fileA is the file nearest to frame 7 and fileB the one nearest
    // to frame 8. They serve the messages; the loader makes its own choice from the pattern.
    const std::string fileA = blends ? nearestFrameFile(path, below) : file;
    const std::string fileB = blends ? nearestFrameFile(path, below + 1) : file;
    const CDLUtils::CdlString mappingText = mapping ? CDLUtils::CdlString(mapping) : CacheIO::defaultGridMappings();
    CacheLoadResult answer;
    // path goes in and not file, so that the loader sees the pattern and can blend; file is there
    // for the error text.
    CindralFrameData* frame = loadThroughLoader(path, time, file, extension, error, &answer, mappingText);
    if (!blends) return frame;

    char at[64];
    std::snprintf(at, sizeof at, "time %g", time);
    if (!frame) {
        // The error so far was worded for the file nearest to the time. Reading both singly gives
        // each its own reason.
        const std::string a = singleFailure(fileA, extension, mappingText),
                          b = singleFailure(fileB, extension, mappingText);
        // At a gap or an end of the sequence both times can lead to one file, which is then named
        // once. If frame 10 is the last, time 10.5 gives its file twice.
        if (fileA == fileB)
            *error = std::string(at) + ": the frame " + fileA + " fails: " + (a.empty() ? *error : a);
        else
            *error = std::string(at) + ": both frames to blend fail: " + (a.empty() ? fileA + " (unknown)" : a) + "; " +
                     (b.empty() ? fileB + " (unknown)" : b);
        return nullptr;
    }
    const std::string shown = frame->path.c_str();
    // A path starting with "blend " counts as a blended result and needs no warning. Otherwise it
    // is taken as the file of the single frame shown.
    if (warning && shown.rfind("blend ", 0) != 0) {
        if (answer.code == kLoadBlendFailed) {
            *warning = std::string(at) + ": " + fileA + " and " + fileB + " cannot be blended (" +
                       answer.message.c_str() + "); showing " + shown + " unblended";
        } else {
            // The file not shown is read again alone to learn its reason. Should that read
            // succeed, the warning falls back to a general wording.
            const std::string other = shown == fileA ? fileB : fileA;
            const std::string why = singleFailure(other, extension, mappingText);
            *warning = std::string(at) + ": " + (why.empty() ? other + " cannot be read" : why) + "; showing " +
                       shown + " unblended";
        }
    }
    return frame;
}

void releaseCacheFrame(CindralFrameData* frame) {
    if (frame) releaseFrameData(frame);
}
