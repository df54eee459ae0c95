// The tag map records that the renderer core and its callers share: the map
// header, its packed slots and the reference-counted tag values. The layout is
// a fixed binary contract (little-endian, 64-bit); both sides read it directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KUtils {

// A tag's statistics value, made by the renderer core. Holders only count
// references: the last release calls release(data), clears data and
// refCount, then calls release(value itself).
struct TagValue {
    void* reserved;              // 0: not used by holders
    void (*release)(void*);      // 8: may be null
    void* data;                  // 16
    int32_t refCount;            // 24: not atomic; changed under the holding map's lock
};
static_assert(offsetof(TagValue, release) == 8, "TagValue layout");
static_assert(offsetof(TagValue, data) == 16, "TagValue layout");
static_assert(offsetof(TagValue, refCount) == 24, "TagValue layout");

#pragma pack(push, 1)
// One slot of the map's array: 17 bytes, no padding between slots.
struct TagMapSlot {
    uint64_t key;       // 0: the tag
    TagValue* value;    // 8
    uint8_t empty;      // 16: 1 empty, 0 used
};
#pragma pack(pop)
static_assert(sizeof(TagMapSlot) == 17, "TagMapSlot is 17 bytes");
static_assert(offsetof(TagMapSlot, value) == 8, "TagMapSlot layout");
static_assert(offsetof(TagMapSlot, empty) == 16, "TagMapSlot layout");

// The 32-byte map header. KUtils::TagMap (kelto_render_max/utils/tag_map.h)
// derives from it without adding fields.
struct TagMapLayout {
    TagMapSlot* slots;        // 0: capacity slots, or null
    uint32_t capacity;        // 8: a power of two (0 without slots)
    uint32_t size;            // 12: used slots
    uint32_t neighbourhood;   // 16: H, the probe limit
    float lowerBound;         // 20
    float maxLoad;            // 24
    int32_t sizeHint;         // 28: expected entry count it was made for
};
static_assert(sizeof(TagMapLayout) == 32, "TagMapLayout is 32 bytes");
static_assert(offsetof(TagMapLayout, capacity) == 8, "TagMapLayout layout");
static_assert(offsetof(TagMapLayout, size) == 12, "TagMapLayout layout");
static_assert(offsetof(TagMapLayout, neighbourhood) == 16, "TagMapLayout layout");
static_assert(offsetof(TagMapLayout, lowerBound) == 20, "TagMapLayout layout");
static_assert(offsetof(TagMapLayout, maxLoad) == 24, "TagMapLayout layout");
static_assert(offsetof(TagMapLayout, sizeHint) == 28, "TagMapLayout layout");

}  // namespace KUtils
