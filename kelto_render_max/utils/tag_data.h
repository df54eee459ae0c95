// The memory-data records that the renderer core receives through its
// allocator calls: one per thread that takes part in tag accounting. The
// layout is a fixed contract with the renderer core.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelto_render_max/utils/tag_map.h"
#include "platform/win/win32_threads.h"

namespace KUtils {

// A thread's record: its lock, its tag statistics and its allocation tag.
// Every worker's ThreadData starts with one.
struct ThreadTagDataProvider {
    CRITICAL_SECTION section;   // 0: guards tagMap (spin count 2000)
    TagMap tagMap;              // 40
    uint8_t allocationTag[16];  // 72: the allocator's tag, zero until filled

    // Initialises the lock, an empty tagMap (hint 10) and a zero tag,
    // overwriting whatever the memory held. False when the map's slots could
    // not be allocated; the record is usable all the same (the map allocates
    // on first insert).
    bool initTagData();
    // Clears tagMap (releasing its values) and deletes the lock.
    void destroyTagData();

    void enter() { EnterCriticalSection(&section); }
    void leave() { LeaveCriticalSection(&section); }
};
static_assert(sizeof(ThreadTagDataProvider) == 88, "ThreadTagDataProvider is 88 bytes");
static_assert(offsetof(ThreadTagDataProvider, section) == 0, "ThreadTagDataProvider layout");
static_assert(offsetof(ThreadTagDataProvider, tagMap) == 40, "ThreadTagDataProvider layout");
static_assert(offsetof(ThreadTagDataProvider, allocationTag) == 72, "ThreadTagDataProvider layout");

// The pool's own record, with the statistics merged from every thread.
struct MainThreadTagDataProvider : ThreadTagDataProvider {
    TagMap accumulated;  // 88

    // initTagData, an empty accumulated map, and allocationTag from
    // vallocGetTag (the tag of the calling thread). False as initTagData.
    bool initMainTagData();
    // Clears accumulated, then destroyTagData.
    void destroyMainTagData();
};
static_assert(sizeof(MainThreadTagDataProvider) == 120, "MainThreadTagDataProvider is 120 bytes");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(MainThreadTagDataProvider, accumulated) == 88, "MainThreadTagDataProvider layout");
#pragma GCC diagnostic pop

}  // namespace KUtils
