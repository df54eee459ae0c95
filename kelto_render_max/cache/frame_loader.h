// The frame loader: turns a cache time into the current frame of a
// simulator's CacheFrameLoader (record in cache_records.h), reading, sharing,
// blending and smoothing frames. The loader has no lock of its own; one loader
// is used by one thread at a time. Registry work takes the registry lock.
#pragma once

#include "kelto_render_max/cache/cache_load_result.h"
#include "kelto_render_max/cache/frame_loader_record.h"
#include "kelto_render_max/cache/frame_record.h"
#include "kelto_render_max/cache/time_mapping.h"

// The blend words the loader makes itself: low byte the grid mode, next byte
// the particle mode.
const int kLoopJointBlendMode = 256;   // linear grids, particles by dissolve
const int kHeaderOnlyBlendMode = 515;  // grid mode 3, particle mode 2

// Load mode of loadFrame that reads headers only.
const int kLoadModeHeaderOnly = 3;

// Finds the file of frameIndex through pattern (the nearest existing frame
// unless exactFrame) and puts a frame of it into *slot: a registered frame of
// the same path, mapping and file time when shareable, else a new frame read
// from the file and registered with one reference. releaseOld gives back the
// frame *slot held; otherwise the caller keeps that reference. 0 on success;
// 3 when no file is found; 5 when memory for the frame or its registration
// runs out; else the reader's code. *slot is null after every failure.
int loadCacheFile(CindralFrameData** slot, int frameIndex, const char* pattern, const char* mapping, bool exactFrame,
                  bool singleAttempt, bool releaseOld, bool notShareable, bool headerOnly);

// Result of loadCacheFile when the frame object or its registration cannot be
// had (the readers' out-of-memory code).
const int kLoadFileNoMemory = 5;
