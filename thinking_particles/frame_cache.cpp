/*
 * Keeps the loaded cache frames of up to sixteen simulator nodes, all for one time, so that
 * repeated queries don't load again. A lookup returns the matching entry, or picks a slot and
 * fills it through the node's cache interface and the frame loader. A lookup for another time
 * first gives everything back. Transform and grid box are worked out on first request and kept in
 * the entry. Entry pointers hold good only until a later lookup or release reuses the slot.
 */
#include "thinking_particles/tp_library.h"

#include "kelto_render_max/utils/cdl_string.h"
#include "thinking_particles/frame_fields.h"

#include <climits>

namespace tplib {

HINSTANCE moduleInstance = nullptr;
IFrameLoader* frameLoader = nullptr;

namespace {

// Simulators evaluated at one time; more than this many give back the
// oldest entry.
const int kEntries = 16;
FrameEntry entries[kEntries];
int nextVictim = 0;

void releaseEntry(FrameEntry& e) {
    if (e.frame && frameLoader) frameLoader->releaseFrame(e.frame);
    e = FrameEntry();
}

// Loads the frame of node at time into e (steps 4 to 10 of a cache miss).
void loadEntry(FrameEntry& e, TimeValue time, INode* node) {
    // Marked as used before any early return, so a failed load is remembered as an entry with a
    // null frame and isn't tried again until the entry is released.
    e.used = true;
    e.node = node;
    e.time = time;
    e.frame = nullptr;
    ISimulatorCacheInfo* info = simulatorCacheInfo(node);
    if (!info) return;
    CDLUtils::CdlString path;
    info->getCachePath(&path, kCacheInfoOperators);
    alignas(8) unsigned char scratch1[8] = {};
    alignas(8) unsigned char scratch2[16] = {};
    const int cacheTime = info->getCacheTime(double(time), kCacheInfoOperators, scratch1, scratch2);
    // INT_MIN: the time lies outside the cache; there is nothing to load.
    if (cacheTime == INT_MIN) return;
    // Whole frames only: at 160 ticks a frame, cache times 800 and 810 both give frame 5.
    const int frameIndex = cacheTime / GetTicksPerFrame();
    CindralFrameData* frame = nullptr;
    if (frameLoader->loadFrame(&frame, frameIndex, path.c_str(), nullptr, true, true, false, false, false) != 0)
        frame = nullptr;
    e.frame = frame;
}

}  // namespace

FrameEntry* getCachedEntry(TimeValue time, INode* simulatorNode) {
    if (!frameLoader || !simulatorNode) return nullptr;
    FrameEntry* slot = nullptr;
    for (FrameEntry& e : entries) {
        // The first free slot is noted, but the scan goes on because a match may still follow.
        if (!e.used) {
            if (!slot) slot = &e;
            continue;
        }
        if (e.time != time) {
            // Another time: its frames go back before anything new loads.
            releaseAllCachedFrames();
            slot = &entries[0];
            break;
        }
        if (e.node == simulatorNode) return &e;
    }
    // All slots are taken: the seventeenth node replaces entry 0, the next one entry 1, and so on
    // round the table.
    if (!slot) {
        slot = &entries[nextVictim];
        nextVictim = (nextVictim + 1) % kEntries;
        releaseEntry(*slot);
    }
    loadEntry(*slot, time, simulatorNode);
    return slot;
}

CindralFrameData* getCachedFrame(TimeValue time, INode* simulatorNode) {
    FrameEntry* e = getCachedEntry(time, simulatorNode);
    return e ? e->frame : nullptr;
}

// Needs an entry whose frame is not null, since the transform is read directly from the frame's
// memory.
const GridTransform& entryTransform(FrameEntry* e) {
    if (!e->transformReady) {
        float f[12];
        frameTransform(e->frame, f);
        e->transform.build(nodeWorldTransform(e->node, e->time), f);
        e->transformReady = true;
    }
    return e->transform;
}

const float* entryGridBox(FrameEntry* e) {
    if (!e->boxReady) {
        for (float& v : e->box) v = 0.0f;
        if (frameLoader) frameLoader->getGridBox(e->box, e->frame, 0);
        e->boxReady = true;
    }
    return e->box;
}

void releaseAllCachedFrames() {
    for (FrameEntry& e : entries) releaseEntry(e);
    nextVictim = 0;
}

int cachedFrameCount() {
    int n = 0;
    for (const FrameEntry& e : entries)
        if (e.used && e.frame) ++n;
    return n;
}

}  // namespace tplib
