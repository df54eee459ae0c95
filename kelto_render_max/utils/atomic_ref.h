// Atomic access to a plain field or array element whose layout is fixed (the
// shared records, counters moved by byte copy, value grids and bit words that
// threads write in place). A lock-free std::atomic<T> has the size, alignment
// and representation of T on every target this library builds for (asserted
// below), so the object is accessed as one, as C++20's std::atomic_ref does.
// Members that need no fixed layout are std::atomic themselves.
#pragma once

#include <atomic>
#include <cstdint>

namespace CDLUtils {

template<class T>
inline std::atomic<T>& atomicRef(T& value) {
    static_assert(sizeof(std::atomic<T>) == sizeof(T) && alignof(std::atomic<T>) == alignof(T),
                  "std::atomic<T> has the layout of T");
    static_assert(std::atomic<T>::is_always_lock_free, "std::atomic<T> needs no lock");
    return *reinterpret_cast<std::atomic<T>*>(&value);
}

template<class T>
inline const std::atomic<T>& atomicRef(const T& value) {
    return atomicRef(const_cast<T&>(value));
}

template<class T>
inline std::atomic<T>& atomicRef(volatile T& value) {
    return atomicRef(const_cast<T&>(value));
}

template<class T>
inline const std::atomic<T>& atomicRef(const volatile T& value) {
    return atomicRef(const_cast<T&>(value));
}

}  // namespace CDLUtils
