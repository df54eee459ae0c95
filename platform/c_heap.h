// The stand-ins' own bookkeeping lives on the C heap, never behind a program's
// global new: a program's allocation counters and fault injection see only
// its own blocks.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace stubheap {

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
    bool operator==(const CHeap<U>&) const { return true; }
    template <class U>
    bool operator!=(const CHeap<U>&) const { return false; }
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

}  // namespace stubheap
