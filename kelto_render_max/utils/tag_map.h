// The renderer core's tag map: 64-bit tag -> reference-counted TagValue, an
// open-addressing table with a bounded probe neighbourhood H (hopscotch
// style). Its header and slots have the fixed layout of
// platform/kelto/kelto_tagmap_layout.h, since the renderer core reads them.
//
// Not thread-safe: the owner's lock guards the map and the reference counts
// of its values. The slot array comes from the renderer allocator with the
// thread's default-allocations switch on, and the switch is put back after.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kelto/kelto_tagmap_layout.h"

namespace KUtils {

const int kTagMapDefaultHint = 10;
const float kTagMapDefaultMaxLoad = 0.8f;
const float kTagMapDefaultLowerBound = 0.25f;

class TagMap : public TagMapLayout {
public:
    // A map without slots (it allocates on first insert).
    TagMap() : TagMapLayout{} {}
    // Releases the values and frees the slots.
    ~TagMap() { clear(); }
    TagMap(const TagMap&) = delete;
    TagMap& operator=(const TagMap&) = delete;

    // Makes an empty map: H 4, maximum load min(maxLoad, 0.85), lower bound
    // min(0.4 * maxLoad, lowerBound), capacity the smallest power of two from
    // 8 up with sizeHint <= capacity * maximum load. Overwrites the header
    // without freeing: clear() a map in use first. False when the slots could
    // not be allocated; the map is then slot-less but keeps its parameters.
    bool init(int sizeHint = kTagMapDefaultHint, float maxLoad = kTagMapDefaultMaxLoad,
              float lowerBound = kTagMapDefaultLowerBound);
    // Releases the value of every used slot and frees the slots. The stored
    // hint and loads stay for a later init / reset. Fine on a slot-less map.
    void clear();
    // clear, then init with the stored hint and loads (defaults for a map
    // never initialised).
    bool reset();

    // The used slot of key, or null.
    TagMapSlot* find(uint64_t key) const;
    // Stores key with value (taking a reference on it) and answers its slot.
    // A key already present keeps its slot and value unchanged (no reference
    // taken). Null when the table could not grow (nothing changed).
    TagMapSlot* insert(uint64_t key, TagValue* value);
    // The slot of key, inserting the key with a null value when absent; null
    // when it could not be inserted. (Slots are packed, so the value field is
    // unaligned: read and write it through the slot, never by its address.)
    TagMapSlot* findOrInsert(uint64_t key);
    // Moves every entry into a new array of newCapacity slots (a power of two
    // not below size). False, with the table unchanged, when the new array
    // cannot be allocated or newCapacity is not acceptable.
    bool rehash(uint32_t newCapacity);

    uint32_t count() const { return size; }
};
static_assert(sizeof(TagMap) == 32, "TagMap is the 32-byte header");

// For every used slot of source, find or insert its key in target; when the
// target's value differs, release the old one, take a reference on the
// source's and store it. Values are replaced, never added up. False when a key
// could not be inserted (the other keys are still merged) or a map is null.
bool mergeTagMap(const TagMap* source, TagMap* target);

// Takes a reference (null ignored).
void retainTagValue(TagValue* value);
// Drops a reference; the last one calls the release function with the data
// pointer, clears data and count, and calls it with the value itself. Null,
// a value without references and a null release function are handled.
void releaseTagValue(TagValue* value);

// Bob Jenkins' lookup3 hashlittle.
uint32_t hashlittle(const void* key, size_t length, uint32_t initval);
// The hash of a tag: hashlittle over its 8 little-endian bytes, initval 0.
uint32_t hashTagKey(uint64_t key);

}  // namespace KUtils
