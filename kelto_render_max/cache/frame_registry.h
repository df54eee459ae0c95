// The process-wide frame registry: every holder of a frame takes a reference
// with acquireFrameData and gives it back with releaseFrameData; the last
// release deletes the frame. The array may belong to the main plug-in (handed
// in with setFrameDataArray); otherwise the library makes its own on first
// use and keeps it until the process ends. Every operation holds the registry
// lock; frame reference counts change atomically, also under it, because the
// main plug-in changes them outside this lock.
#pragma once

#include "kelto_render_max/cache/frame_array_record.h"
#include "kelto_render_max/cache/frame_record.h"

// The registry in use: the array handed in, else the library's own (made on
// first use). Null only when the library's own cannot be allocated.
FrameDataArray* getFrameDataArray();

// Makes frames the registry in use (null: the library's own from now on).
// Frames registered in the previous array stay there.
void setFrameDataArray(FrameDataArray* frames);

// The array the library made for itself, null while it has made none.
FrameDataArray* frameRegistryOwnArray();

// Takes a reference on frame: a registered frame counts one holder more
// (also with forceNew); a frame not yet registered is appended with count 1.
// Returns frame, or null for a null frame or when the registry cannot grow
// (the frame then stays unregistered and the caller keeps it).
CindralFrameData* acquireFrameData(CindralFrameData* frame, bool forceNew = false);

// Drops one reference of a registered frame; at zero the frame leaves the
// registry and is deleted. Null and unregistered frames are ignored.
void releaseFrameData(CindralFrameData* frame);

// The first shareable frame read from path with mapping whose file time is
// fileTime, with a reference taken on it; header-only frames only for a
// header-only request. Null when none is registered.
CindralFrameData* findAndAcquireFrameData(const char* path, const char* mapping, long long fileTime,
                                          bool headerOnly);

// The registry lock (recursive), for callers that scan the array themselves.
void lockFrameRegistry();
void unlockFrameRegistry();

class FrameRegistryLock {
public:
    FrameRegistryLock() { lockFrameRegistry(); }
    ~FrameRegistryLock() { unlockFrameRegistry(); }
    FrameRegistryLock(const FrameRegistryLock&) = delete;
    FrameRegistryLock& operator=(const FrameRegistryLock&) = delete;
};
