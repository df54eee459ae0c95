// Allocation helpers that never let an exception reach the caller, 128-byte
// aligned blocks, and the exception of the renderer SDK utilities.
#pragma once

#include "kelto_render_max/utils/cdl_log.h"
#include "kelto_render_max/utils/exception_msg.h"

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>

namespace CDLUtils {

// out = a new array of count default-constructed elements, or null. A byte
// size that cannot be represented fails like a shortage. Failures with an
// exception or an impossible size are logged.
template<class T>
bool newArray(T*& out, size_t count) {
    // Room for the array cookie that element types with destructors carry.
    const size_t cookie = std::is_trivially_destructible<T>::value ? 0
                          : alignof(T) > 2 * sizeof(size_t) ? alignof(T)
                                                            : 2 * sizeof(size_t);
    out = nullptr;
    if (count > (std::numeric_limits<size_t>::max() - cookie) / sizeof(T)) {
        logPrintf("[ERROR] newArray failed to allocate %.0f\n", double(float(count)));
        return false;
    }
    try {
        out = new (std::nothrow) T[count];
    } catch (...) {
        out = nullptr;
        logPrintf("[ERROR] newArray failed to allocate %.0f\n", double(float(count)));
    }
    return out != nullptr;
}

// out = a new value-initialised T, or null.
template<class T>
bool newObject(T*& out) {
    try {
        out = new (std::nothrow) T();
    } catch (...) {
        out = nullptr;
        logPrintf("[ERROR] newObject failed to allocate!\n");
    }
    return out != nullptr;
}

// A 128-byte aligned block of at least n bytes from vmalloc, or null.
void* allocAligned(size_t n);
// Frees a block of allocAligned; null is ignored.
void freeAligned(void* p);

// Deletes *p through its virtual destructor when set and nulls it.
template<class T>
void deleteAndClear(T** p) {
    if (!p || !*p) return;
    T* object = *p;
    *p = nullptr;
    delete object;
}

}  // namespace CDLUtils
