// The renderer core's allocator (kelto2018). Every block of emberon_kelto, the
// import libraries and the main plug-in comes from here, so a block may be
// allocated on one side of a library boundary and freed on the other.
#pragma once

#include <cstddef>

#define KELTO_API extern "C" __attribute__((visibility("default")))

// n bytes, or null.
KELTO_API void* vmalloc(size_t n);
// Frees a block of vmalloc, vcalloc or vrealloc; null is ignored.
KELTO_API void vfree(void* p);
// count x size zero-filled bytes; null with errno ENOMEM on failure.
KELTO_API void* vcalloc(size_t count, size_t size);
// Resizes a block (null p allocates; size 0 frees and returns null). On
// failure returns null and leaves the block as it was.
KELTO_API void* vrealloc(void* p, size_t n);
