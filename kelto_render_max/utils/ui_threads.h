// The threads that may show dialogs, and the module handle that dialogs are
// made against. Both are handed in by the main plug-in (cdlKeltoPassGlobals)
// before the library creates any object; they are read without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

// Owned by the main plug-in; fixed layout (52 bytes).
struct UIThreadIds {
    uint32_t firstId;       // always tested
    uint32_t secondId;      // always tested
    uint32_t moreIds[10];   // the first moreCount are tested
    int32_t moreCount;      // 0 to 10
};
static_assert(offsetof(UIThreadIds, firstId) == 0, "UIThreadIds layout");
static_assert(offsetof(UIThreadIds, secondId) == 4, "UIThreadIds layout");
static_assert(offsetof(UIThreadIds, moreIds) == 8, "UIThreadIds layout");
static_assert(offsetof(UIThreadIds, moreCount) == 48, "UIThreadIds layout");
static_assert(sizeof(UIThreadIds) == 52, "UIThreadIds layout");

namespace CDLUtils {

// The record handed in, or the library's own record with every field 0 (no
// thread has the id 0, so then no thread may show a dialog).
UIThreadIds* getUIThreadIds();
// The calling thread's id is the first or second id, or one of the first
// moreCount further ids (a count outside 0..10 is taken as 0 or 10).
bool isUIThread();
// Null goes back to the library's empty record.
void setUIThreadIds(UIThreadIds* ids);

// The main plug-in's module handle (null until handed in).
void* getHostModule();
void setHostModule(void* module);

}  // namespace CDLUtils
