// Test controls and counters of the renderer core's memory accounting.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kelto/kelto_tagmap_layout.h"

#define KELTO_TEST_API __attribute__((visibility("default")))

namespace kelto_test {

// Sets the calling thread's own allocation tag (16 bytes; null: zeros).
KELTO_TEST_API void setThreadTag(const void* tag16);

// Per-thread accounting state of the calling thread.
struct ThreadMemoryState {
    int initCount;          // vallocInitializeForCurrentThread calls
    int terminateCount;     // vallocTerminateForCurrentThread calls
    bool initialised;       // initialised and not terminated since
    void* record;           // current record
    void* tag;              // tag pointer passed with it
    int defaultAllocations; // the switch
    int switchSets;         // vallocSetDefaultAllocations calls
};
KELTO_TEST_API ThreadMemoryState threadMemoryState();

// Process-wide counters since the last resetMemoryCounters.
struct MemoryCounters {
    int64_t threadInits;
    int64_t threadTerminates;
    // Calls out of order: a record made current on a thread not initialised,
    // a terminate on a thread not initialised or with a record still current.
    int64_t misuse;
};
KELTO_TEST_API MemoryCounters memoryCounters();
KELTO_TEST_API void resetMemoryCounters();

// getGlobalMemoryTracker answers null while set.
KELTO_TEST_API void setGlobalTrackerNull(bool null);

// The global tracker's state.
struct HeldTag {
    uint64_t key;
    KUtils::TagValue* value;  // may be null
};
struct TrackerState {
    std::vector<void*> providers;     // registered now, in order
    int64_t registerCalls;
    int64_t unregisterCalls;
    int64_t unknownUnregisters;       // unregister of a provider not registered
    int64_t duplicateRegisters;       // register of a provider already registered
    int64_t takeCalls;
    std::vector<HeldTag> tags;        // held now, by ascending key
};
KELTO_TEST_API TrackerState trackerState();
// Releases every value the tracker holds and forgets the tags.
KELTO_TEST_API void trackerForgetTags();
// trackerForgetTags, forgets the providers and zeroes the tracker's counters.
KELTO_TEST_API void resetTracker();

// A heap TagValue with refCount 0 and the given data (a vmalloc block or
// null). Its release function frees the data block, and the value when called
// with the value itself.
KELTO_TEST_API KUtils::TagValue* newTagValue(void* data = nullptr);
// Calls of that release function since the process started.
struct TagValueCalls {
    int64_t dataReleases;   // called with the data pointer (null included)
    int64_t valueReleases;  // called with the value (the value was freed)
};
KELTO_TEST_API TagValueCalls tagValueCalls();

}  // namespace kelto_test
