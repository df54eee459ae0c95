/*
 * Hands out 128-byte aligned blocks by keeping the raw vmalloc pointer just below each block,
 * where freeAligned finds it.
 */
#include "kelto_render_max/utils/cdl_memory.h"

#include "platform/kelto/kelto_alloc.h"

#include <cstdint>
#include <cstring>

namespace CDLUtils {

void* allocAligned(size_t n) {
    if (n > std::numeric_limits<size_t>::max() - 256) return nullptr;
    char* raw = static_cast<char*>(vmalloc(n + 256));
    if (!raw) return nullptr;
    size_t gap = 128 - reinterpret_cast<uintptr_t>(raw) % 128;
    // Leaves room for the stored pointer: an address 124 past a 128 boundary gives gap 4, which
    // becomes 132.
    if (gap < 8) gap += 128;
    char* p = raw + gap;
    std::memcpy(p - sizeof(void*), &raw, sizeof(void*));
    return p;
}

void freeAligned(void* p) {
    if (!p) return;
    void* raw;
    std::memcpy(&raw, static_cast<char*>(p) - sizeof(void*), sizeof(void*));
    vfree(raw);
}

}  // namespace CDLUtils
