// Reading .f3d and .vdb files into a frame through the import libraries, and
// the choice of reader by a file's extension.
#include "kelto_render_max/cache/cache_io.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/qer_reader.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_parallel.h"

#include <cctype>
#include <cstring>

using CDLUtils::logPrintf;

namespace CacheIO {
namespace {

// The lower-cased extension of path's file name into out ("" when none).
void lowerExtension(const char* path, char* out, size_t size) {
    // The empty string is stored first because the return for a name without a dot leaves out as
    // it is; size must be at least 1.
    out[0] = 0;
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    // The search begins at the file name, so the dot in a folder such as shots.v2/frame gives no
    // extension.
    const char* dot = std::strrchr(name, '.');
    if (!dot) return;
    size_t n = 0;
    // The bound n + 1 < size keeps one byte for the terminator, so the 8-byte buffer of
    // importByExtension holds at most seven characters. The cast to unsigned char is needed
    // because tolower is undefined for negative char values other than EOF.
    for (const char* p = dot + 1; *p && n + 1 < size; ++p) out[n++] = char(std::tolower((unsigned char)*p));
    out[n] = 0;
}

// The placeholder packed data that marks an imported frame as read.
bool markRead(CindralFrameData* frame) { return frame->allocatePackedGridData(1); }

}  // namespace

// Velocity is kept whole or not at all. A component counts as present if its slot is valid or
// hasChannel reports it; when one of the three is missing, the mask bits and the slots of all
// three are cleared together, so that the two stay in agreement.
void dropIncompleteVelocity(CindralFrameData* frame) {
    if (!frame) return;
    bool all = true;
    for (int ch = GridChannels::ChVelX; ch <= GridChannels::ChVelZ; ++ch)
        if (!frame->channels[ch].valid && !frame->hasChannel(ch)) all = false;
    if (all) return;
    frame->channelMask &= ~((1 << GridChannels::ChVelX) | (1 << GridChannels::ChVelY) | (1 << GridChannels::ChVelZ));
    for (int ch = GridChannels::ChVelX; ch <= GridChannels::ChVelZ; ++ch) {
        GridChannelProxy<float>& slot = frame->channels[ch];
        if (slot.data) slot.data->clear();
        slot.valid = false;
        slot.setRangeUnknown();
    }
}

int32_t importF3D(const char* path, CindralFrameData* frame, const char* mappingText, bool headerOnly) {
    if (!frame) return kNoFrame;
    // The reset comes before the library and path checks, so a failure from here on leaves a reset
    // frame and not the contents of an earlier read.
    frame->reset(headerOnly);
    if (!field3dReady()) return kLibraryNotReady;
    if (!path || !path[0]) return kUnknownFile;
    GridMappingArray mappings;
    parseGridMappings(mappingText, &mappings);
    // An F3D import needs at least one mapping, whereas importVDB passes an empty list on to its
    // library.
    if (mappings.count == 0) {
        logPrintf("Trying to import F3D files with no mappings specified!\n");
        return kNoMappings;
    }
    int32_t result = field3dEntries().ImportFrameF3D(path, frame, headerOnly, mappings.data, mappings.count);
    if (result == 0) {
        dropIncompleteVelocity(frame);
        // A failure here turns a successful read into an error although the channels are already
        // filled, so callers must go by the result and not by the channels.
        if (!markRead(frame)) result = kNoMemoryF3D;
    }
    return result;
}

int32_t importVDB(const char* path, CindralFrameData* frame, const char* mappingText, bool headerOnly,
                  KUtils::WinThreadManager* pool) {
    if (!frame) return kNoFrame;
    frame->reset(headerOnly);
    if (!openVDBReady()) return kLibraryNotReady;
    if (!path || !path[0]) return kUnknownFile;
    GridMappingArray mappings;
    parseGridMappings(mappingText, &mappings);
    int32_t keepsGrids = 0;
    int32_t result =
        openVDBEntries().ImportFrameVDB(path, frame, &keepsGrids, headerOnly, mappings.data, mappings.count, pool);
    if (result == 0) {
        if (keepsGrids) frame->flags |= CindralFrameDataMinimal::kFlagStreamEnded;
        dropIncompleteVelocity(frame);
        if (!markRead(frame)) result = kNoMemoryVDB;
    }
    return result;
}

// The missing-path and unknown-extension exits come before any reader runs, so they leave the
// frame's old contents in place. Only the .qer reader receives singleAttempt.
int32_t importByExtension(const char* path, CindralFrameData* frame, const char* mappingText, bool singleAttempt,
                          bool headerOnly) {
    if (!frame) return kNoFrame;
    if (!path || !path[0]) return kUnknownFile;
    char ext[8];
    lowerExtension(path, ext, sizeof ext);
    if (std::strcmp(ext, "qer") == 0)
        return ImportQer(path, frame, singleAttempt, headerOnly, headerOnly ? nullptr : mappingText);
    if (std::strcmp(ext, "f3d") == 0) return importF3D(path, frame, mappingText, headerOnly);
    if (std::strcmp(ext, "vdb") == 0)
        return importVDB(path, frame, mappingText, headerOnly, CDLUtils::getGlobalThreadManager());
    return kUnknownFile;
}

int32_t importHeader(const char* path, CindralFrameData* frame, const char* mappingText) {
    return importByExtension(path, frame, mappingText, true, true);
}

}  // namespace CacheIO
