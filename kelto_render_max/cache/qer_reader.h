// The .qer cache reader: one simulated frame per file, read into a
// CindralFrameData. Grid channels stay packed (decoded on first request);
// particle systems get their channels, IDs and bounds.
//
// File of E bytes (little-endian; a string is an int32 length and its bytes):
//   offset 0: "QERA", then records (int32 id + payload) until an id outside
//     1 to 13;
//   at the data offset: 4 skipped bytes, then chunks (int32 id, size, payload;
//     sizes int32 up to version 3, int64 from 4 on) until the id 9999999;
//   footer: "QERA2CDL" at E - 8, int32 version at E - 12, data offset as
//     int64 at E - 20 (version >= 4) or int32 at E - 16 (version <= 3).
//
// Every count and offset read from a file is checked against the bytes the
// file, the block or the buffer still holds before it is used, so a damaged
// file gives result 4 (or 3 / 13) with a log line, never an oversized
// allocation, an out-of-bounds access or a loop.
#pragma once

#include "kelto_render_max/cache/cache_records.h"

#include <cstddef>
#include <cstdint>

// Results of ImportQer.
enum QerResult : int32_t {
    kQerRead = 0,
    // No path, the file cannot be opened or locked, or a negative int32 data
    // offset.
    kQerNoFile = 3,
    // The file is damaged (a read ends early, a seek fails, a count or offset
    // does not fit, a channel cannot be decoded) or memory for its data
    // cannot be had.
    kQerDamaged = 4,
    // Header only: the one-word placeholder of the packed data cannot be had.
    kQerNoPlaceholder = 5,
    // The footer magic is missing.
    kQerNoFooter = 13,
};

// Reads the .qer file at path into frame, which is reset first. The mapping
// text ("number,grid name;..."), when it names channels, replaces the start
// of the frame's channel map. singleAttempt opens the file once; otherwise an
// open failing with EINVAL is retried up to 30 times, 200 ms apart. The file
// is registered as open and locked shared while it is read (waiting for
// writers), and always given back before the call returns. headerOnly reads
// the grid description, the mask and the particle-system descriptions without
// the channel data (frame flag bit 2, a one-word placeholder as packed data).
int32_t ImportQer(const char* path, CindralFrameData* frame, bool singleAttempt, bool headerOnly,
                  const char* mappingText);

// The same reading of a file image held in memory (no open, no lock); name is
// used in log lines only. For tools and the fuzzing target.
int32_t ImportQerFromMemory(const void* data, size_t size, const char* name, CindralFrameData* frame,
                            bool headerOnly, const char* mappingText);
