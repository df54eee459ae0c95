// The library's own heap is the C runtime heap: the allocation entry points
// of the shared utility code, and the global new/delete forms, are malloc,
// calloc, realloc and free here. The library's export list keeps all of them
// inside, so they never take over the loading program.
#include "platform/kelto/kelto_alloc.h"

#include <cstdlib>

void* vmalloc(size_t n) {
    return std::malloc(n ? n : 1);
}

void vfree(void* p) {
    std::free(p);
}

void* vcalloc(size_t count, size_t size) {
    return std::calloc(count ? count : 1, size ? size : 1);
}

void* vrealloc(void* p, size_t n) {
    if (n == 0) {
        std::free(p);
        return nullptr;
    }
    return std::realloc(p, n);
}

#include "kelto_render_max/utils/global_new_forms.inl"
