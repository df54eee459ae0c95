// Loading and binding of the import libraries, the grid-mapping text and the
// forwarding functions of the voxel entries.
#include "kelto_render_max/cache/cache_io.h"

#include "kelto_render_max/cache/cindral_frame_data.h"
#include "kelto_render_max/cache/grid_channel.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/cdl_platform.h"
#include "kelto_render_max/utils/cdl_text.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>

using CDLUtils::CdlString;
using CDLUtils::logPrintf;

namespace CacheIO {
namespace {

// A library handle with its entries. The entries are dropped before the
// handle goes, so storage freed after the unload never calls into it.
template<class Entries>
struct ImportLibrary {
    CDLUtils::CdlDynamicLibrary library;
    Entries entries;
    // Set last by the loaders, once the entries they insist on are bound and Initialize has
    // returned 0.
    bool ready = false;

    ~ImportLibrary() { drop(); }
    void drop();
};

// Plain globals without a lock: loading and releasing must not overlap with calls through their
// entries.
ImportLibrary<Field3DEntries> g_field3d;
ImportLibrary<OpenVDBEntries> g_openVDB;

template<>
void ImportLibrary<Field3DEntries>::drop() {
    ready = false;
    entries = Field3DEntries();
    library.unload();
}

// The sparse grid storage is given its own table of some of these pointers, so that table has to
// be emptied before the unload too. Otherwise freeing a sparse grid later could jump into unmapped
// code.
template<>
void ImportLibrary<OpenVDBEntries>::drop() {
    ready = false;
    entries = OpenVDBEntries();
    setSparseGridEntries(nullptr);
    library.unload();
}

// The cast takes the slot's type on trust, as a looked-up name carries no signature. The
// declarations in Field3DEntries and OpenVDBEntries must therefore match the libraries exactly.
template<class F>
void bind(CDLUtils::CdlDynamicLibrary& library, F& slot, const char* name) {
    slot = reinterpret_cast<F>(library.getProc(name));
}

bool fileExists(const char* path) {
    CDLUtils::FileStatus status;
    return CDLUtils::statFile(status, path) == 0;
}

// A library that is not found fails without a log line; one that is found but cannot be loaded,
// bound or initialised is logged.
bool loadField3D(const char* dirList, const char* suffix) {
    if (g_field3d.ready) return true;
    // A handle left from an earlier failure is never reused unbound.
    g_field3d.drop();
    char file[kLibraryNameSize];
    if (!findLibrary(file, sizeof file, "field3dio", dirList, suffix)) return false;
    if (!g_field3d.library.load(file)) {
        logPrintf("[ERROR] Could not load the Field3D import library %s\n", file);
        return false;
    }
    Field3DEntries& e = g_field3d.entries;
    CDLUtils::CdlDynamicLibrary& lib = g_field3d.library;
    bind(lib, e.Initialize, "Initialize");
    bind(lib, e.ImportFrameF3D, "ImportFrameF3D");
    bind(lib, e.GetAvailableChannels, "GetAvailableChannels");
    // The null tests stand first, so Initialize runs only in a library that has all three entries.
    if (e.Initialize && e.ImportFrameF3D && e.GetAvailableChannels && e.Initialize() == 0) {
        g_field3d.ready = true;
        return true;
    }
    logPrintf("[ERROR] The Field3D import library %s is not usable\n", file);
    g_field3d.drop();
    return false;
}

// Splits text at ',' and ';' into number and name fields, calling
// entry(number, name) for each entry.
template<class Entry>
void forEachMappingEntry(const char* text, Entry entry) {
    if (!text) return;
    const char* p = text;
    while (*p) {
        const char* comma = std::strchr(p, ',');
        const char* numberEnd = comma ? comma : p + std::strlen(p);
        // atoi gives 0 for a field that does not start with a number, so ",smoke;" yields the
        // entry (0, "smoke").
        int number = std::atoi(CdlString(p).substr(0, int(numberEnd - p)).c_str());
        CdlString name;
        // A last field without a comma still counts, with an empty name: "1,a;7" yields (1, "a")
        // and then (7, "").
        if (!comma) {
            entry(number, name);
            return;
        }
        const char* nameStart = comma + 1;
        const char* semicolon = std::strchr(nameStart, ';');
        const char* nameEnd = semicolon ? semicolon : nameStart + std::strlen(nameStart);
        name = CdlString(nameStart).substr(0, int(nameEnd - nameStart));
        entry(number, name);
        if (!semicolon) return;
        // After a closing ';' this is the terminator, so "1,a;" yields one entry and no empty
        // second one.
        p = semicolon + 1;
    }
}

}  // namespace

bool findLibrary(char* out, int32_t size, const char* name, const char* dirList, const char* suffix) {
    if (!out || size <= 0) return false;
    // Emptied before the first early return below, so a caller never reads an old name after a
    // failure.
    out[0] = 0;
    if (!name) return false;
    const bool haveSuffix = suffix && suffix[0];
    if (haveSuffix && dirList && dirList[0]) {
        CDLUtils::StringTokenizer folders(dirList);
        for (const char* folder = folders.first(); folder; folder = folders.next()) {
            size_t n = strnlen(folder, size_t(kLibraryNameSize));
            char last = n ? folder[n - 1] : 0;
            // Adds a '/' only where the folder does not end in a separator: "/opt/k" and "/opt/k/"
            // with suffix "x" both give "/opt/k/<name>_x.dll".
            const char* format = (last == '/' || last == '\\') ? "%s%s%s_%s.%s" : "%s/%s%s_%s.%s";
            // A name that does not fit is no candidate.
            if (CDLUtils::safeSnprintf(out, size, format, folder, "", name, suffix, "dll") <= 0) continue;
            if (fileExists(out)) return true;
        }
        // The buffer still holds the last candidate tried, which must not pass for a result.
        out[0] = 0;
        return false;
    }
    // Reached without a suffix or without a list. A list given without a suffix is ignored, and
    // the bare name leaves the search for the file to the system's loader.
    int written = haveSuffix ? CDLUtils::safeSnprintf(out, size, "%s%s_%s.%s", "", name, suffix, "dll")
                             : CDLUtils::safeSnprintf(out, size, "%s%s.%s", "", name, "dll");
    if (written <= 0) {
        out[0] = 0;
        return false;
    }
    return true;
}

// Works like loadField3D, but insists on four entries only: Initialize, the two imports and
// GetAvailableChannels. The voxel entries may stay null, which is why each forwarding function
// below tests its own before calling.
bool loadOpenVDB(const char* dirList, const char* suffix) {
    if (g_openVDB.ready) return true;
    g_openVDB.drop();
    char file[kLibraryNameSize];
    if (!findLibrary(file, sizeof file, "openvdbio", dirList, suffix)) return false;
    if (!g_openVDB.library.load(file)) {
        logPrintf("[ERROR] Could not load the OpenVDB import library %s\n", file);
        return false;
    }
    OpenVDBEntries& e = g_openVDB.entries;
    CDLUtils::CdlDynamicLibrary& lib = g_openVDB.library;
    bind(lib, e.Initialize, "Initialize");
    bind(lib, e.ImportFrameVDB, "ImportFrameVDB");
    bind(lib, e.importFrameVDBFromStream, "importFrameVDBFromStream");
    bind(lib, e.ReadVDBminMax, "ReadVDBminMax");
    bind(lib, e.ReadVDBvoxel, "ReadVDBvoxel");
    bind(lib, e.WriteVDBvoxel, "WriteVDBvoxel");
    bind(lib, e.SumVDBcube2x2, "SumVDBcube2x2");
    bind(lib, e.SumVDBcube3x3, "SumVDBcube3x3");
    bind(lib, e.MinMaxVDBcube2x2, "MinMaxVDBcube2x2");
    bind(lib, e.MinMaxVDBcube3x3, "MinMaxVDBcube3x3");
    bind(lib, e.ForEachVDBvoxelPrep, "ForEachVDBvoxelPrep");
    bind(lib, e.ForEachVDBvoxelStep, "ForEachVDBvoxelStep");
    bind(lib, e.ForEachVDBvoxelNext, "ForEachVDBvoxelNext");
    bind(lib, e.ForEachVDBvoxelEnd, "ForEachVDBvoxelEnd");
    bind(lib, e.DeleteVDBgridData, "DeleteVDBgridData");
    bind(lib, e.GetAvailableChannels, "GetAvailableChannels");
    bind(lib, e.ExportFrame, "ExportFrame");
    if (e.Initialize && e.ImportFrameVDB && e.importFrameVDBFromStream && e.GetAvailableChannels &&
        e.Initialize() == 0) {
        // Handed over only after Initialize has succeeded, so a library that is about to be
        // dropped never serves the grid storage.
        SparseGridEntries sparse;
        sparse.ReadVDBminMax = e.ReadVDBminMax;
        sparse.ReadVDBvoxel = e.ReadVDBvoxel;
        sparse.WriteVDBvoxel = e.WriteVDBvoxel;
        sparse.DeleteVDBgridData = e.DeleteVDBgridData;
        sparse.SumVDBcube2x2 = e.SumVDBcube2x2;
        sparse.SumVDBcube3x3 = e.SumVDBcube3x3;
        setSparseGridEntries(&sparse);
        g_openVDB.ready = true;
        return true;
    }
    logPrintf("[ERROR] The OpenVDB import library %s is not usable\n", file);
    g_openVDB.drop();
    return false;
}

// Reports only libraries that were asked for: with both ready, flags 1 still gives 1. With flags 3
// and only openvdbio usable the result is 2.
int32_t initCacheIO(int32_t flags, const char* dirList, const char* suffix) {
    int32_t result = 0;
    if ((flags & kField3D) && loadField3D(dirList, suffix)) result |= kField3D;
    if ((flags & kOpenVDB) && loadOpenVDB(dirList, suffix)) result |= kOpenVDB;
    return result;
}

bool field3dReady() { return g_field3d.ready; }
bool openVDBReady() { return g_openVDB.ready; }
// The reference stays valid, but its pointers turn null on a release, so callers should not keep
// copies of them.
const Field3DEntries& field3dEntries() { return g_field3d.entries; }
const OpenVDBEntries& openVDBEntries() { return g_openVDB.entries; }

// Afterwards the forwarding functions give their fallback answers, and initCacheIO may load the
// libraries again.
void releaseCacheIO() {
    g_field3d.drop();
    g_openVDB.drop();
}

// --- mapping texts -----------------------------------------------------------

bool parseGridMappings(const char* text, GridMappingArray* out) {
    if (!out) return true;
    // Entries are appended to what the array already holds. Neither the channel number nor an
    // empty name is checked here.
    forEachMappingEntry(text, [out](int number, const CdlString& name) {
        GridMapping mapping;
        mapping.name = name;
        mapping.channel = number;
        mapping.scale = 1.0f;
        out->setSize(out->count + 1, &mapping);
    });
    return true;
}

void formatGridMappings(const GridMappingArray& mappings, CdlString* out) {
    if (!out) return;
    *out = "";
    for (int32_t i = 0; i < mappings.count; ++i) {
        CdlString entry;
        entry.format("%d,%s;", mappings.data[i].channel, mappings.data[i].name.c_str());
        *out += entry;
    }
}

CdlString defaultGridMappings() {
    static const int kChannels[] = {1, 2, 4, 5, 6, 7, 8, 9, 10, 14, 15, 16, 17, 19, 20, 21, 22, 23, 24, 25};
    CdlString text;
    for (int ch : kChannels) {
        CdlString entry;
        entry.format("%d,%s;", ch, gridChannelName(ch));
        text += entry;
    }
    return text;
}

bool parseChannelMap(const char* text, CDLUtils::CdlArray<int32_t>* map) {
    if (!text || !text[0] || !map) return false;
    const int32_t zero = 0;
    // Emptying first makes the growth below fill every element with zero, whatever the map held. A
    // false result for want of a usable entry therefore leaves an all-zero map.
    map->setSize(0);
    if (!map->setSize(GridChannels::kFileChannels, &zero, true)) return false;
    bool named = false;
    forEachMappingEntry(text, [map, &named](int number, const CdlString& name) {
        int match = -1;
        // Runs one past the last file channel: a match at kFileChannels itself makes the entry be
        // skipped below, unlike a name that matches nothing.
        for (int j = 0; j <= GridChannels::kFileChannels; ++j) {
            if (name == gridChannelName(j)) {
                match = j;
                break;
            }
        }
        if (match == GridChannels::kFileChannels) return;
        if (number < 0 || number >= GridChannels::kFileChannels) return;
        named = true;
        // An unmatched name maps its channel to 0 and still counts as named. "2,Temperature_cdl;"
        // sets element 2 to 1, the number of that name; a later entry for the same channel
        // replaces it.
        map->data[number] = match < 0 ? 0 : match;
    });
    return named;
}

// --- forwarding functions ------------------------------------------------------

void ReadVDBminMax(void* grid, int32_t acc, float* min, float* max) {
    if (g_openVDB.entries.ReadVDBminMax) {
        g_openVDB.entries.ReadVDBminMax(grid, acc, min, max);
        return;
    }
    if (min) *min = FLT_MAX;
    if (max) *max = -FLT_MAX;
}

// A fallback of 0 looks like a stored 0. A caller that must tell them apart has to look at the
// pointer in openVDBEntries(), as openVDBReady() does not vouch for this entry.
float ReadVDBvoxel(void* grid, int32_t acc, long long cell) {
    return g_openVDB.entries.ReadVDBvoxel ? g_openVDB.entries.ReadVDBvoxel(grid, acc, cell) : 0.0f;
}

void WriteVDBvoxel(void* grid, int32_t acc, long long cell, float value) {
    if (g_openVDB.entries.WriteVDBvoxel) g_openVDB.entries.WriteVDBvoxel(grid, acc, cell, value);
}

float SumVDBcube2x2(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, const float weights[8]) {
    return g_openVDB.entries.SumVDBcube2x2 ? g_openVDB.entries.SumVDBcube2x2(grid, acc, x, y, z, weights) : 0.0f;
}

float SumVDBcube3x3(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, const float weights[27], float extra) {
    return g_openVDB.entries.SumVDBcube3x3 ? g_openVDB.entries.SumVDBcube3x3(grid, acc, x, y, z, weights, extra)
                                           : 0.0f;
}

// The inverted fallback range leaves a running minimum and maximum unchanged when merged into
// them.
void MinMaxVDBcube2x2(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, float* min, float* max) {
    if (g_openVDB.entries.MinMaxVDBcube2x2) {
        g_openVDB.entries.MinMaxVDBcube2x2(grid, acc, x, y, z, min, max);
        return;
    }
    if (min) *min = FLT_MAX;
    if (max) *max = -FLT_MAX;
}

void MinMaxVDBcube3x3(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, float* min, float* max) {
    if (g_openVDB.entries.MinMaxVDBcube3x3) {
        g_openVDB.entries.MinMaxVDBcube3x3(grid, acc, x, y, z, min, max);
        return;
    }
    if (min) *min = FLT_MAX;
    if (max) *max = -FLT_MAX;
}

// Starts an iteration whose handle goes to the Step, Next and End functions below. They all accept
// the null returned here, so a caller needs no test of its own.
void* ForEachVDBvoxelPrep(void* grid, int32_t acc, int32_t first) {
    // Without the other three entries an iteration could not be run or ended.
    const OpenVDBEntries& e = g_openVDB.entries;
    if (!e.ForEachVDBvoxelPrep || !e.ForEachVDBvoxelStep || !e.ForEachVDBvoxelNext || !e.ForEachVDBvoxelEnd)
        return nullptr;
    return e.ForEachVDBvoxelPrep(grid, acc, first);
}

// False for a null handle, which ends a loop driven by this result before value, x, y or z is
// written.
bool ForEachVDBvoxelStep(void* grid, int32_t acc, void* it, float* value, int32_t* x, int32_t* y, int32_t* z) {
    if (!it || !g_openVDB.entries.ForEachVDBvoxelStep) return false;
    return g_openVDB.entries.ForEachVDBvoxelStep(grid, acc, it, value, x, y, z);
}

void ForEachVDBvoxelNext(void* grid, int32_t acc, void* it, int32_t stride, bool store, float value) {
    if (it && g_openVDB.entries.ForEachVDBvoxelNext)
        g_openVDB.entries.ForEachVDBvoxelNext(grid, acc, it, stride, store, value);
}

void ForEachVDBvoxelEnd(void* grid, int32_t acc, void* it) {
    if (it && g_openVDB.entries.ForEachVDBvoxelEnd) g_openVDB.entries.ForEachVDBvoxelEnd(grid, acc, it);
}

// Without the entry nothing is freed, so sparse grids have to be deleted while the library is
// still loaded.
void DeleteVDBgridData(void* grid, int32_t acc) {
    if (g_openVDB.entries.DeleteVDBgridData) g_openVDB.entries.DeleteVDBgridData(grid, acc);
}

}  // namespace CacheIO
