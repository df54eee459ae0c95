// The exported entries of openvdbio, bound by name by the cache import.
// OPENVDBIO_FAIL_INITIALIZE builds a library whose Initialize fails,
// OPENVDBIO_OMIT_STREAM_ENTRY one without importFrameVDBFromStream.
#include "platform/importlibs/openvdbio_core.h"

// Each entry hands its arguments to ovdbio, which does the work. The C linkage keeps the names
// unmangled for the lookup by name, but it also hides the parameter types from the linker, so a
// signature must change together with its caller's.
#define OPENVDBIO_API extern "C" __attribute__((visibility("default")))

namespace KUtils {
// Declared but never defined here: the entries take only an unnamed pointer to it, which holds its
// place in the argument list.
class WinThreadManager;
}

using CacheIO::GridMapping;

// The pool is not used: OpenVDB runs its own workers.

OPENVDBIO_API int32_t Initialize() {
#ifdef OPENVDBIO_FAIL_INITIALIZE
    // ovdbio::initialize never runs here, so its flag stays unset and imports, listings and
    // exports return their not-initialized code.
    return 1;
#else
    return ovdbio::initialize();
#endif
}

OPENVDBIO_API int32_t ImportFrameVDB(const char* path, CindralFrameData* frame, int32_t* keepsGrids, bool headerOnly,
                                     const GridMapping* mappings, int32_t count, KUtils::WinThreadManager*) {
    // A null keepsGrids forces dense values, since kept sparse grids could not be reported. The
    // frame's size, transform and channel mask are set before any channel is filled, so a failure
    // while filling leaves them set.
    return ovdbio::importFile(path, frame, keepsGrids, headerOnly, mappings, count);
}

#ifndef OPENVDBIO_OMIT_STREAM_ENTRY
OPENVDBIO_API int32_t importFrameVDBFromStream(const void* bytes, long long size, CindralFrameData* frame,
                                               int32_t* keepsGrids, bool headerOnly, const GridMapping* mappings,
                                               int32_t count, KUtils::WinThreadManager*) {
    // The bytes are copied into an anonymous in-memory file and take the same path as a file on
    // disk, so a second copy exists during the import.
    return ovdbio::importBytes(bytes, size, frame, keepsGrids, headerOnly, mappings, count);
}
#endif

OPENVDBIO_API void ReadVDBminMax(void* grid, int32_t acc, float* min, float* max) {
    ovdbio::readMinMax(grid, acc, min, max);
}

// cell is 64 bits wide because the cell limit can be raised to 2^40, beyond int32.
OPENVDBIO_API float ReadVDBvoxel(void* grid, int32_t acc, long long cell) { return ovdbio::readVoxel(grid, acc, cell); }

OPENVDBIO_API void WriteVDBvoxel(void* grid, int32_t acc, long long cell, float value) {
    ovdbio::writeVoxel(grid, acc, cell, value);
}

OPENVDBIO_API float SumVDBcube2x2(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, const float* weights) {
    return ovdbio::sumCube2(grid, acc, x, y, z, weights);
}

// extra is accepted and not used: the sum is the plain weighted sum.
OPENVDBIO_API float SumVDBcube3x3(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, const float* weights,
                                  float) {
    return ovdbio::sumCube3(grid, acc, x, y, z, weights);
}

OPENVDBIO_API void MinMaxVDBcube2x2(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, float* min,
                                    float* max) {
    // Both min-max entries share this routine and differ only in this argument, 3 in the other.
    ovdbio::minMaxCube(grid, acc, x, y, z, 1, min, max);
}

OPENVDBIO_API void MinMaxVDBcube3x3(void* grid, int32_t acc, int32_t x, int32_t y, int32_t z, float* min,
                                    float* max) {
    ovdbio::minMaxCube(grid, acc, x, y, z, 3, min, max);
}

// The returned pointer goes back as it to Step, Next and End, with the same grid and acc.
OPENVDBIO_API void* ForEachVDBvoxelPrep(void* grid, int32_t acc, int32_t first) {
    return ovdbio::iterPrep(grid, acc, first);
}

OPENVDBIO_API bool ForEachVDBvoxelStep(void* grid, int32_t acc, void* it, float* value, int32_t* x, int32_t* y,
                                       int32_t* z) {
    return ovdbio::iterStep(grid, acc, it, value, x, y, z);
}

OPENVDBIO_API void ForEachVDBvoxelNext(void* grid, int32_t acc, void* it, int32_t stride, bool store, float value) {
    ovdbio::iterNext(grid, acc, it, stride, store, value);
}

OPENVDBIO_API void ForEachVDBvoxelEnd(void* grid, int32_t acc, void* it) { ovdbio::iterEnd(grid, acc, it); }

// acc must be the token handed out with the grid, as when a failed sparse attach deletes its own
// handle.
OPENVDBIO_API void DeleteVDBgridData(void* grid, int32_t acc) { ovdbio::deleteGrid(grid, acc); }

OPENVDBIO_API int32_t GetAvailableChannels(const char* path, char* out, int32_t size) {
    // Names are joined with semicolons and cut to size - 1 characters plus a zero: "density;" with
    // size 5 gives "dens". A null out skips the text.
    return ovdbio::availableGrids(path, out, size);
}

OPENVDBIO_API int32_t ExportFrame(const char* path, CindralFrameData* frame, const GridMapping* mappings,
                                  int32_t count) {
    // The mappings' scale is not undone: a 3 imported with scale 2 is written as 6. Sparse grids
    // are copied first, so the frame's own keep their transform and name.
    return ovdbio::exportFrame(path, frame, mappings, count);
}
