// The renderer core's memory accounting (kelto2018): the global memory
// tracker and the per-thread allocator calls. Every thread that allocates
// through the renderer has a current memory-data record and an allocation tag
// (16 bytes) to which its allocations count.
#pragma once

#include "platform/kelto/kelto_alloc.h"

namespace KUtils {

class TagMap;  // layout: platform/kelto/kelto_tagmap_layout.h

// The renderer core's tracker. Providers (objects that keep per-thread tag
// statistics) register with it and hand it their tag maps. The slot order is
// a fixed contract.
class __attribute__((visibility("default"))) MemoryTracker {
public:
    virtual ~MemoryTracker();                          // 0
    // Number of providers registered now.
    virtual int getProviderCount() = 0;                // 1
    // Number of distinct tags the tracker holds values of.
    virtual int getTagCount() = 0;                     // 2
    // Registers a provider (the address its registrant passes; null ignored).
    virtual void registerProvider(void* provider) = 0;     // 3
    // Forgets a registered provider; an unknown one is ignored.
    virtual void unregisterProvider(void* provider) = 0;   // 4
    // Copies every used slot of map (key and value) and takes a reference on
    // each value; a key it already holds with another value has the old one
    // released. The map itself is not changed. Null is ignored.
    virtual void takeTagData(TagMap* map) = 0;         // 5
};

// The process's tracker (never null in the renderer; tests can make it null).
__attribute__((visibility("default"))) MemoryTracker* getGlobalMemoryTracker();

}  // namespace KUtils

// Writes the calling thread's current allocation tag (16 bytes) to tag16:
// the tag of its current memory data when one is set, else the thread's own.
KELTO_API void vallocGetTag(void* tag16);
// Prepares the calling thread for per-thread accounting.
KELTO_API void vallocInitializeForCurrentThread();
// Makes record (with its 16-byte tag) current for the calling thread; null,
// null clears it. The record and tag must stay alive while current.
KELTO_API void vallocSetMemoryDataForCurrentThread(void* record, void* tag);
// The calling thread's current record, or null.
KELTO_API void* vallocGetMemoryDataForCurrentThread();
// Ends the calling thread's per-thread accounting.
KELTO_API void vallocTerminateForCurrentThread();
// The calling thread's default-allocations switch (1 at thread start).
KELTO_API int vallocGetDefaultAllocationsEnable();
KELTO_API void vallocSetDefaultAllocations(int enable);
