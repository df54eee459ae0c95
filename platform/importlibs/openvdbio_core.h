// The work behind the entries of openvdbio. Only openvdbio_import.cpp and
// openvdbio_voxels.cpp see OpenVDB; this header does not.
#pragma once

#include "kelto_render_max/cache/cache_records.h"
#include "platform/importlibs/import_results.h"

#include <cstdint>

namespace ovdbio {

// Result codes of the library (import_results.h).
enum Result {
    // VdbCheck keeps these codes in a grid's tree field, where -1 means not yet walked and
    // anything from 0 up is returned as the finished result, so no code may be negative.
    kOk = importlibs::kVDBOk,
    kNoMemory = importlibs::kVDBNoMemory,
    kCannotOpen = importlibs::kVDBCannotOpen,
    // VdbCheck::checkGrid also gives this for a name it cannot find; to tell that case apart as
    // kNoGrid, ask find first.
    kDamaged = importlibs::kVDBDamaged,
    kNoGrid = importlibs::kVDBNoGrid,
    // Covers format versions outside 222 to 224 too, and trees whose type has no entry in the
    // walk's layout table.
    kUnsupported = importlibs::kVDBUnsupported,
    kBadArgument = importlibs::kVDBBadArgument,
    kNotInitialized = importlibs::kVDBNotInitialized,
};

int32_t initialize();
int32_t importFile(const char* path, CindralFrameData* frame, int32_t* keepsGrids, bool headerOnly,
                   const CacheIO::GridMapping* mappings, int32_t count);
int32_t importBytes(const void* bytes, long long size, CindralFrameData* frame, int32_t* keepsGrids,
                    bool headerOnly, const CacheIO::GridMapping* mappings, int32_t count);
int32_t availableGrids(const char* path, char* out, int32_t size);
int32_t exportFrame(const char* path, CindralFrameData* frame, const CacheIO::GridMapping* mappings, int32_t count);

// Grids pass as void pointers because this header does not see OpenVDB, so the compiler cannot
// catch a wrong pointer here or in the calls below.
void readMinMax(void* grid, int32_t acc, float* min, float* max);
float readVoxel(void* grid, int32_t acc, long long cell);
void writeVoxel(void* grid, int32_t acc, long long cell, float value);
float sumCube2(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, const float* weights);
float sumCube3(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, const float* weights);
void minMaxCube(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, int radius, float* min, float* max);
// The returned pointer is the it that iterStep, iterNext and iterEnd take.
void* iterPrep(void* grid, int32_t acc, int32_t first);
bool iterStep(void* grid, int32_t acc, void* it, float* value, int32_t* x, int32_t* y, int32_t* z);
void iterNext(void* grid, int32_t acc, void* it, int32_t stride, bool store, float value);
void iterEnd(void* grid, int32_t acc, void* it);
void deleteGrid(void* grid, int32_t acc);

}  // namespace ovdbio
