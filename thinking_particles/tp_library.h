// The library's globals and its frame cache: the frames the operators read,
// got through the main plug-in's frame loader.
//
// The cache holds one entry per simulator node for the scene time last asked
// for (a request at another time gives back every frame first), so operators
// of different simulators evaluating at one time each get their own
// simulator's frame. An entry remembers a failed load until the time changes
// or the cache is released. Entries also keep the node's grid transform and
// the frame's grid box for their time, so operators do not rebuild them per
// particle.
#pragma once

#include "platform/max/max_tp_ui.h"
#include "platform/win/win32_base.h"
#include "thinking_particles/grid_transform.h"
#include "tools/mainplugin/tp_interfaces.h"

namespace tplib {

// This library's module (dialog resources, descriptors' instance).
extern HINSTANCE moduleInstance;
// The main plug-in's frame loader; not owned, never deleted.
extern IFrameLoader* frameLoader;

// One cached frame of a simulator node at a scene time.
struct FrameEntry {
    INode* node = nullptr;
    TimeValue time = 0;
    CindralFrameData* frame = nullptr;  // null: the load failed at this time
    bool used = false;
    // Filled on first use for (node, time, frame).
    bool transformReady = false;
    GridTransform transform;
    bool boxReady = false;
    float box[6] = {0, 0, 0, 0, 0, 0};
};

// The entry of (time, node): found, or loaded now. Null without a frame
// loader or a node; an entry with a null frame when the node answers no
// cache queries, the time lies outside the cache or the load failed.
FrameEntry* getCachedEntry(TimeValue time, INode* simulatorNode);
// The frame of getCachedEntry, or null.
CindralFrameData* getCachedFrame(TimeValue time, INode* simulatorNode);
// The node's grid transform at the entry's time (built on first use).
const GridTransform& entryTransform(FrameEntry* entry);
// The frame's grid box through the loader (asked once per entry).
const float* entryGridBox(FrameEntry* entry);
// Gives every cached frame back through the current loader and empties the
// cache.
void releaseAllCachedFrames();
// Frames the cache holds now (tests).
int cachedFrameCount();

// The world transform of a node at time t.
Matrix3 nodeWorldTransform(INode* node, TimeValue t);
// The object at the bottom of a chain of derived objects, or null.
Object* findBaseObject(Object* object);
// ISimulatorCacheInfo of the node's base object, or null.
ISimulatorCacheInfo* simulatorCacheInfo(INode* node);

}  // namespace tplib
