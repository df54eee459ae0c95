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
// A hint for a large block of vmalloc that is about to be filled and then
// read whole (n: its size): the pages under it are mapped 2 MiB at a time
// where the system can, which saves address translation on scattered reads.
// Changes nothing else; a null or small block is ignored.
KELTO_API void vallocAdviseLargePages(void* p, size_t n);
// Resizes a block (null p allocates; size 0 frees and returns null). On
// failure returns null and leaves the block as it was.
KELTO_API void* vrealloc(void* p, size_t n);
