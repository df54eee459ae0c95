// Internals of the particle system stand-in. Its bookkeeping lives on the C
// heap, so that neither a test's failing program heap nor the renderer
// allocator's counters ever see it.
#pragma once

#include "platform/tp/tp_sdk.h"

#include <cstdlib>
#include <new>
#include <vector>

namespace tpstub {

template <class T>
struct CHeap {
    using value_type = T;
    CHeap() = default;
    template <class U>
    CHeap(const CHeap<U>&) {}
    T* allocate(size_t n) {
        void* p = std::malloc(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { std::free(p); }
    template <class U>
    bool operator==(const CHeap<U>&) const {
        return true;
    }
    template <class U>
    bool operator!=(const CHeap<U>&) const {
        return false;
    }
};

template <class T>
using Vec = std::vector<T, CHeap<T>>;

// A C-heap object, or null.
template <class T, class... Args>
T* create(Args&&... args) {
    void* p = std::malloc(sizeof(T));
    if (!p) return nullptr;
    try {
        return new (p) T(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        std::free(p);
        return nullptr;
    }
}

template <class T>
void destroy(T* object) {
    if (!object) return;
    object->~T();
    std::free(object);
}

}  // namespace tpstub
