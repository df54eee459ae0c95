// Import of Field3D (.f3d) and OpenVDB (.vdb) caches through the run-time
// loaded libraries field3dio and openvdbio, the grid-mapping text, the channel
// map of .qer frames, and the forwarding functions of the sparse-grid voxel
// entries.
#pragma once

#include "kelto_render_max/cache/frame_record.h"
#include "kelto_render_max/cache/grid_mapping.h"
#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/cdl_string.h"

#include <cstdint>

namespace KUtils {
class WinThreadManager;
}

namespace CacheIO {

// Result codes of the import (the libraries' own nonzero codes pass through).
enum ImportResult {
    kImportOk = 0,
    kNoFrame = 1,            // importHeader without a frame
    kLibraryNotReady = 2,
    kUnknownFile = 3,        // unknown extension or empty path
    kNoMemoryF3D = 7,        // packed-data word after a Field3D import
    kNoMemoryVDB = 9,        // the same after an OpenVDB import
    kNoMappings = 10,        // Field3D import without mappings
};

// Bits of the flags and of the result of initCacheIO.
enum LibraryBits { kField3D = 1, kOpenVDB = 2 };

// Length of a library file name, and of one folder of the list.
const int kLibraryNameSize = 1024;

typedef CDLUtils::CdlArray<GridMapping, int32_t> GridMappingArray;

// Entry points of field3dio.
struct Field3DEntries {
    int32_t (*Initialize)() = nullptr;
    int32_t (*ImportFrameF3D)(const char* path, CindralFrameData* frame, bool headerOnly, const GridMapping* mappings,
                              int32_t count) = nullptr;
    // Writes "name;name;..." of the file's grids into out (size bytes, always
    // terminated); the number of grids, or a negative code.
    int32_t (*GetAvailableChannels)(const char* path, char* out, int32_t size) = nullptr;
};

// Entry points of openvdbio, in the order they are bound.
struct OpenVDBEntries {
    int32_t (*Initialize)() = nullptr;
    int32_t (*ImportFrameVDB)(const char* path, CindralFrameData* frame, int32_t* keepsGrids, bool headerOnly,
                              const GridMapping* mappings, int32_t count, KUtils::WinThreadManager* pool) = nullptr;
    int32_t (*importFrameVDBFromStream)(const void* bytes, long long size, CindralFrameData* frame, int32_t* keepsGrids,
                                        bool headerOnly, const GridMapping* mappings, int32_t count,
                                        KUtils::WinThreadManager* pool) = nullptr;
    void (*ReadVDBminMax)(void* grid, int32_t acc, float* min, float* max) = nullptr;
    float (*ReadVDBvoxel)(void* grid, int32_t acc, long long cell) = nullptr;
    void (*WriteVDBvoxel)(void* grid, int32_t acc, long long cell, float value) = nullptr;
    float (*SumVDBcube2x2)(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, const float* weights) = nullptr;
    float (*SumVDBcube3x3)(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, const float* weights,
                           float extra) = nullptr;
    void (*MinMaxVDBcube2x2)(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, float* min,
                             float* max) = nullptr;
    void (*MinMaxVDBcube3x3)(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, float* min,
                             float* max) = nullptr;
    void* (*ForEachVDBvoxelPrep)(void* grid, int32_t acc, int32_t first) = nullptr;
    bool (*ForEachVDBvoxelStep)(void* grid, int32_t acc, void* it, float* value, int32_t* x, int32_t* y,
                                int32_t* z) = nullptr;
    void (*ForEachVDBvoxelNext)(void* grid, int32_t acc, void* it, int32_t stride, bool store, float value) = nullptr;
    void (*ForEachVDBvoxelEnd)(void* grid, int32_t acc, void* it) = nullptr;
    void (*DeleteVDBgridData)(void* grid, int32_t acc) = nullptr;
    int32_t (*GetAvailableChannels)(const char* path, char* out, int32_t size) = nullptr;
    // Writes the frame's channels named by the mappings into a .vdb file.
    int32_t (*ExportFrame)(const char* path, CindralFrameData* frame, const GridMapping* mappings,
                           int32_t count) = nullptr;
};

// Finds and loads the libraries asked for by flags (bit 0 field3dio, bit 1
// openvdbio) in the ';'-separated folder list under the name suffix, binds
// their entries and initialises them. Result bit 0 / bit 1: that library is
// ready. A library already ready is not loaded again; one whose binding or
// initialisation failed is unloaded, so a later call starts afresh.
int32_t initCacheIO(int32_t flags, const char* dirList, const char* suffix);
// The file name of library name: the first "<folder>/<name>_<suffix>.dll" of
// the list that exists; "<name>_<suffix>.dll" without a list, "<name>.dll"
// without a suffix (both not tested). False, out empty, when no folder has it
// or out cannot hold the name.
bool findLibrary(char* out, int32_t size, const char* name, const char* dirList, const char* suffix);
bool loadOpenVDB(const char* dirList, const char* suffix);
bool field3dReady();
bool openVDBReady();
const Field3DEntries& field3dEntries();
const OpenVDBEntries& openVDBEntries();
// Unbinds and unloads both libraries. No sparse storage of openvdbio may be
// left (for tests and the library's unload).
void releaseCacheIO();

// "%d,%s;" entries: channel number, grid name. Always true; a failed growth
// empties the array and parsing goes on.
bool parseGridMappings(const char* text, GridMappingArray* out);
void formatGridMappings(const GridMappingArray& mappings, CDLUtils::CdlString* out);
// One entry for each named channel except speed: "1,Temperature_cdl;...".
CDLUtils::CdlString defaultGridMappings();
// The channel map of a .qer frame from a mapping text: 26 values, channel
// number -> file channel. False (map unchanged) for an empty text, or when no
// entry named a grid.
bool parseChannelMap(const char* text, CDLUtils::CdlArray<int32_t>* map);

int32_t importF3D(const char* path, CindralFrameData* frame, const char* mappingText, bool headerOnly = false);
int32_t importVDB(const char* path, CindralFrameData* frame, const char* mappingText, bool headerOnly,
                  KUtils::WinThreadManager* pool);
// Header only, by the file's extension (.qer, .f3d, .vdb).
int32_t importHeader(const char* path, CindralFrameData* frame, const char* mappingText);
// The whole file (or its header) by the file's extension: ImportQer for .qer,
// importF3D for .f3d, importVDB with the library's thread manager for .vdb;
// kUnknownFile for any other extension or an empty path. The reading step of
// the frame's load.
int32_t importByExtension(const char* path, CindralFrameData* frame, const char* mappingText, bool singleAttempt,
                          bool headerOnly);
// Drops the velocity channels unless all three arrived.
void dropIncompleteVelocity(CindralFrameData* frame);

// Forwarding functions of the voxel entries. An entry that is not bound is
// not called: reads answer 0 (ranges unknown, iteration over at once),
// writes do nothing.
void ReadVDBminMax(void* grid, int32_t acc, float* min, float* max);
float ReadVDBvoxel(void* grid, int32_t acc, long long cell);
void WriteVDBvoxel(void* grid, int32_t acc, long long cell, float value);
float SumVDBcube2x2(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, const float weights[8]);
float SumVDBcube3x3(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, const float weights[27], float extra);
void MinMaxVDBcube2x2(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, float* min, float* max);
void MinMaxVDBcube3x3(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, float* min, float* max);
void* ForEachVDBvoxelPrep(void* grid, int32_t acc, int32_t first);
bool ForEachVDBvoxelStep(void* grid, int32_t acc, void* it, float* value, int32_t* x, int32_t* y, int32_t* z);
void ForEachVDBvoxelNext(void* grid, int32_t acc, void* it, int32_t stride, bool store, float value);
void ForEachVDBvoxelEnd(void* grid, int32_t acc, void* it);
void DeleteVDBgridData(void* grid, int32_t acc);

}  // namespace CacheIO
