/*
 * Sets and clears single bits that several threads may share. Bit i lives in words.data[i >> 5] at
 * position i & 31, and the lock of the same index guards that word. Whether locks.data is null
 * picks the method: an atomic read-modify-write without locks, or lockWord, changeBit and a
 * release by exchange(0). resize and clear() replace the arrays without taking a lock, so they
 * must not overlap other calls.
 */
#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_locked_bit_array.h"

namespace CDLUtils {

namespace {

// Whoever gets 0 back from the exchange owns the lock. Waiters only read until it looks free,
// which avoids constant writes to the shared cache line.
inline void lockWord(KUtils::InterlockedCounter& lock) {
    while (lock.exchange(1) != 0) {
        while (CDLUtils::atomicRef(lock.value).load(std::memory_order_relaxed) != 0) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
}

// The load and store are separate steps, so the caller must hold the word's lock or a neighbouring
// bit's change could be lost.
inline void changeBit(int* word, unsigned bit, bool on) {
    int v = CDLUtils::atomicRef(*word).load(std::memory_order_relaxed);
    v = on ? int(unsigned(v) | (1u << bit)) : int(unsigned(v) & ~(1u << bit));
    CDLUtils::atomicRef(*word).store(v, std::memory_order_relaxed);
}

}  // namespace

CdlLockedBitArray::~CdlLockedBitArray() {
    locks.freeData();
    words.freeData();
}

bool CdlLockedBitArray::resize(long long bits, bool locked) {
    if (bits < 0) {
        clear();
        return false;
    }
    bitCount = bits;
    // 64 bits give 3 words and 0 bits give 1.
    const long long n = bits / 32 + 1;
    if (!words.setSize(n, nullptr, true)) {
        clear();
        return false;
    }
    for (long long w = 0; w < words.count; ++w) words.data[w] = 0;
    if (!locked) {
        locks.freeData();
        return true;
    }
    if (!locks.setSize(words.count, nullptr, true)) {
        clear();
        return false;
    }
    for (long long w = 0; w < locks.count; ++w) locks.data[w].set(0);
    return true;
}

void CdlLockedBitArray::set(long long i) {
    if (i < 0 || i >= bitCount) return;
    if (!locks.data) {
        // Bit 37 is bit 5 of word 1.
        CDLUtils::atomicRef(words.data[i >> 5]).fetch_or(int(1u << (i & 31)), std::memory_order_relaxed);
        return;
    }
    KUtils::InterlockedCounter& lock = locks.data[i >> 5];
    lockWord(lock);
    changeBit(&words.data[i >> 5], unsigned(i & 31), true);
    lock.exchange(0);
}

void CdlLockedBitArray::clear(long long i) {
    if (i < 0 || i >= bitCount) return;
    if (!locks.data) {
        CDLUtils::atomicRef(words.data[i >> 5]).fetch_and(int(~(1u << (i & 31))), std::memory_order_relaxed);
        return;
    }
    KUtils::InterlockedCounter& lock = locks.data[i >> 5];
    lockWord(lock);
    changeBit(&words.data[i >> 5], unsigned(i & 31), false);
    lock.exchange(0);
}

void CdlLockedBitArray::clear() {
    bitCount = 0;
    locks.freeData();
    words.freeData();
}

}  // namespace CDLUtils
