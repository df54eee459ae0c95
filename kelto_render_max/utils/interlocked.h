// A 32-bit counter changed atomically. Plain data of 4 bytes: arrays move it
// by byte copy, and a default-constructed counter is 0.
#pragma once

#include "kelto_render_max/utils/atomic_ref.h"

namespace KUtils {

struct InterlockedCounter {
    volatile int value;

    InterlockedCounter() : value(0) {}
    InterlockedCounter(int v) : value(v) {}

    // The new value.
    int increment() { return CDLUtils::atomicRef(value).fetch_add(1) + 1; }
    // The new value.
    int decrement() { return CDLUtils::atomicRef(value).fetch_sub(1) - 1; }
    // The new value.
    int add(int delta) { return CDLUtils::atomicRef(value).fetch_add(delta) + delta; }
    // The previous value.
    int exchange(int v) { return CDLUtils::atomicRef(value).exchange(v); }
    // Stores exchange when the value equals comparand; returns the previous value.
    int compareExchange(int exchange, int comparand) {
        int expected = comparand;
        CDLUtils::atomicRef(value).compare_exchange_strong(expected, exchange);
        return expected;
    }
    int get() const { return CDLUtils::atomicRef(value).load(); }
    void set(int v) { CDLUtils::atomicRef(value).store(v); }
};

static_assert(sizeof(InterlockedCounter) == 4, "InterlockedCounter is one int");

}  // namespace KUtils
