/*
 * Tracks shared cache frames in one array and counts their holders. Acquiring finds a frame by
 * pointer and raises its count, or appends it with a count of one; releasing lowers the count and,
 * at zero, takes the entry out and deletes the frame. The lookup by path, mapping and file time
 * ends in the same acquire step. These operations hold one recursive lock throughout, so a search
 * and the change that follows it form a single step.
 */
#include "kelto_render_max/cache/frame_registry.h"

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/critical_section.h"
#include "platform/win/win32_threads.h"

#include <cstring>
#include <new>
#include <utility>

using CDLUtils::logPrintf;

namespace {

// Created on first use (thread-safe), deleted when the library unloads.
KUtils::CriticalSection& registryLock() {
    static KUtils::CriticalSection lock;
    return lock;
}

// Not owned here; while set, it takes precedence over g_own. Both pointers are read and written
// under the registry lock.
FrameDataArray* g_handedIn = nullptr;
FrameDataArray* g_own = nullptr;

LONG volatile* countOf(CindralFrameData* frame) { return reinterpret_cast<LONG volatile*>(&frame->refCount); }

// Compares pointers without reading through frame, so a pointer that is not registered can be
// tested.
int32_t findFrame(const FrameDataArray& frames, const CindralFrameData* frame) {
    for (int32_t i = 0; i < frames.count; ++i)
        if (frames.data[i] == frame) return i;
    return -1;
}

// count is passed in rather than read again, because refCount may change outside this lock. The
// frame must still exist, since its path is read.
void logCount(const char* change, CindralFrameData* frame, int count) {
    logPrintf("CindralFrameData refCount%s %08X %d, I:%d, %s\n", change,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(frame)), count, frame->isHeaderOnly() ? 1 : 0,
              frame->path.c_str());
}

// Appends frame; when the block must grow, the entries move to a new block
// first, so that a failed growth keeps every registered frame.
bool appendFrame(FrameDataArray& frames, CindralFrameData* frame) {
    if (frames.count < 0 || frames.capacity < frames.count) return false;
    if (frames.count == frames.capacity) {
        CDLUtils::CdlArray<CindralFrameData*, int32_t> grown;
        if (frames.growDivisor > 0) grown.growDivisor = frames.growDivisor;
        int32_t want = frames.count + 1;
        if (want <= 0 || !grown.reserve(want, false)) return false;
        if (frames.count > 0)
            std::memcpy(grown.data, frames.data, size_t(frames.count) * sizeof(CindralFrameData*));
        std::swap(frames.data, grown.data);
        std::swap(frames.capacity, grown.capacity);
        // grown now holds the old block (count 0) and frees it.
    }
    frames.data[frames.count++] = frame;
    return true;
}

// Removes every entry of frame, filling each hole from the end.
void removeFrame(FrameDataArray& frames, const CindralFrameData* frame) {
    // Going backwards means the entry that fills a hole has already been checked. With [A, B, A]
    // and frame A, i=2 leaves [A, B], i=1 keeps B, and i=0 moves B into the hole, giving [B].
    for (int32_t i = frames.count - 1; i >= 0; --i)
        if (frames.data[i] == frame) frames.remove(i, 1, false);
}

// The registry in use; the registry lock is held.
FrameDataArray* registryInUse() {
    if (g_handedIn) return g_handedIn;
    if (!g_own) {
        g_own = new (std::nothrow) FrameDataArray();
        if (!g_own) logPrintf("[ERROR] Out of memory creating the frame registry\n");
    }
    return g_own;
}

}  // namespace

FrameDataArray::FrameDataArray() {}

FrameDataArray::~FrameDataArray() {
    // Deletes leftover frames whatever their count. With [A, B, A], i=2 nulls slot 0 and deletes
    // A, i=1 deletes B, and i=0 is skipped as null.
    for (int32_t i = count - 1; i >= 0; --i) {
        CindralFrameData* frame = data[i];
        if (!frame) continue;
        // An entry held twice is deleted once.
        for (int32_t j = 0; j < i; ++j)
            if (data[j] == frame) data[j] = nullptr;
        logPrintf("[WARNING] Cindral cache file not released %d ref:%d\n", frame->frameNumber,
                  CDLUtils::atomicRef(frame->refCount).load());
        delete frame;
    }
    count = 0;
}

void lockFrameRegistry() { registryLock().enter(); }

void unlockFrameRegistry() { registryLock().leave(); }

FrameDataArray* getFrameDataArray() {
    FrameRegistryLock lock;
    return registryInUse();
}

void setFrameDataArray(FrameDataArray* frames) {
    FrameRegistryLock lock;
    // g_own is left alone, so passing null later brings the library's own array back with its
    // frames.
    g_handedIn = frames;
}

FrameDataArray* frameRegistryOwnArray() {
    FrameRegistryLock lock;
    return g_own;
}

CindralFrameData* acquireFrameData(CindralFrameData* frame, bool forceNew) {
    if (!frame) return nullptr;
    FrameRegistryLock lock;
    FrameDataArray* frames = registryInUse();
    if (!frames) return nullptr;
    // forceNew only saves callers the look-up of a frame they just made; a
    // frame that is registered keeps its one entry and its holders.
    (void)forceNew;
    if (findFrame(*frames, frame) >= 0) {
        logCount("++", frame, InterlockedIncrement(countOf(frame)));
        return frame;
    }
    if (!appendFrame(*frames, frame)) {
        logPrintf("[ERROR] Out of memory registering cache frame %s\n", frame->path.c_str());
        return nullptr;
    }
    // Overwrites whatever count the frame carried. It comes after the append, so a failed
    // registration leaves the count untouched.
    InterlockedExchange(countOf(frame), 1);
    logCount("=1", frame, 1);
    return frame;
}

void releaseFrameData(CindralFrameData* frame) {
    if (!frame) return;
    FrameRegistryLock lock;
    FrameDataArray* frames = registryInUse();
    if (!frames || findFrame(*frames, frame) < 0) return;
    int count = InterlockedDecrement(countOf(frame));
    logCount("--", frame, count);
    if (count > 0) return;
    // Done under the same lock as the decrement, so no search can find the frame once its count is
    // zero.
    removeFrame(*frames, frame);
    delete frame;
}

CindralFrameData* findAndAcquireFrameData(const char* path, const char* mapping, long long fileTime,
                                          bool headerOnly) {
    if (!path || !*path) return nullptr;
    FrameRegistryLock lock;
    FrameDataArray* frames = registryInUse();
    if (!frames) return nullptr;
    for (int32_t i = 0; i < frames->count; ++i) {
        CindralFrameData* frame = frames->data[i];
        if (!frame || !(frame->path == path) || !(frame->mapping == mapping) || frame->fileTime != fileTime)
            continue;
        if ((frame->flags & CindralFrameDataMinimal::kFlagNotShareable) != 0) continue;
        if (frame->isHeaderOnly() && !headerOnly) continue;
        // Enters the recursive lock again. The outer hold keeps releaseFrameData on another thread
        // from deleting the frame between the match and the increment.
        return acquireFrameData(frame, false);
    }
    return nullptr;
}
