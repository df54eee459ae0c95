// A 32-bit counter changed atomically. Plain data of 4 bytes: arrays move it
// by byte copy, and a default-constructed counter is 0.
#pragma once

namespace KUtils {

struct InterlockedCounter {
    volatile int value;

    InterlockedCounter() : value(0) {}
    InterlockedCounter(int v) : value(v) {}

    // The new value.
    int increment() { return __atomic_add_fetch(&value, 1, __ATOMIC_SEQ_CST); }
    // The new value.
    int decrement() { return __atomic_sub_fetch(&value, 1, __ATOMIC_SEQ_CST); }
    // The new value.
    int add(int delta) { return __atomic_add_fetch(&value, delta, __ATOMIC_SEQ_CST); }
    // The previous value.
    int exchange(int v) { return __atomic_exchange_n(&value, v, __ATOMIC_SEQ_CST); }
    // Stores exchange when the value equals comparand; returns the previous value.
    int compareExchange(int exchange, int comparand) {
        int expected = comparand;
        __atomic_compare_exchange_n(&value, &expected, exchange, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
        return expected;
    }
    int get() const { return __atomic_load_n(&value, __ATOMIC_SEQ_CST); }
    void set(int v) { __atomic_store_n(&value, v, __ATOMIC_SEQ_CST); }
};

static_assert(sizeof(InterlockedCounter) == 4, "InterlockedCounter is one int");

}  // namespace KUtils
