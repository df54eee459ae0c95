// The global allocation and deallocation forms over the renderer's allocator.
// Included by exactly one source of a program or library: host/global_new.cpp
// inside emberon_kelto (never exported), and the test programs' heap, so that
// tests see every block the code under test allocates.
//
// The nothrow forms answer a failed vmalloc with null; the library allocates
// only through them (and placement), and checks every answer. The plain forms
// never answer null: the language lets a compiler construct in their block
// without looking, so they throw std::bad_alloc instead, whatever the compiler
// and its flags.
#include "platform/kelto/kelto_alloc.h"

#include <cstddef>
#include <new>

namespace {

inline void* cdlAlignedAlloc(size_t n, size_t align) {
    if (align < sizeof(void*)) align = sizeof(void*);
    if (n > size_t(-1) - align - sizeof(void*)) return nullptr;
    char* raw = static_cast<char*>(vmalloc(n + align + sizeof(void*)));
    if (!raw) return nullptr;
    size_t gap = align - (reinterpret_cast<size_t>(raw) + sizeof(void*)) % align;
    char* p = raw + sizeof(void*) + (gap == align ? 0 : gap);
    reinterpret_cast<void**>(p)[-1] = raw;
    return p;
}

inline void cdlAlignedFree(void* p) {
    if (p) vfree(reinterpret_cast<void**>(p)[-1]);
}

inline void* cdlAllocOrThrow(void* p) {
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(size_t n) { return cdlAllocOrThrow(vmalloc(n)); }
void* operator new[](size_t n) { return cdlAllocOrThrow(vmalloc(n)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return vmalloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return vmalloc(n); }
void* operator new(size_t n, std::align_val_t a) { return cdlAllocOrThrow(cdlAlignedAlloc(n, size_t(a))); }
void* operator new[](size_t n, std::align_val_t a) { return cdlAllocOrThrow(cdlAlignedAlloc(n, size_t(a))); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return cdlAlignedAlloc(n, size_t(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return cdlAlignedAlloc(n, size_t(a));
}

void operator delete(void* p) noexcept { vfree(p); }
void operator delete[](void* p) noexcept { vfree(p); }
void operator delete(void* p, size_t) noexcept { vfree(p); }
void operator delete[](void* p, size_t) noexcept { vfree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { vfree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { vfree(p); }
void operator delete(void* p, std::align_val_t) noexcept { cdlAlignedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { cdlAlignedFree(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { cdlAlignedFree(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { cdlAlignedFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { cdlAlignedFree(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { cdlAlignedFree(p); }
