// A bit array whose bits parallel jobs set and clear under one spin lock per
// 32-bit word; tests read without the lock. An array sized without locks
// changes its bits with atomic read-modify-writes instead.
#pragma once

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_array.h"
#include "kelto_render_max/utils/interlocked.h"

namespace CDLUtils {

class CdlLockedBitArray {
public:
    long long bitCount;
    CdlArray<int, long long, 0, 1> words;
    CdlArray<KUtils::InterlockedCounter, long long, 0, 1> locks;

    CdlLockedBitArray() : bitCount(0) {}
    ~CdlLockedBitArray();
    CdlLockedBitArray(const CdlLockedBitArray&) = delete;
    CdlLockedBitArray& operator=(const CdlLockedBitArray&) = delete;

    // bits / 32 + 1 words, all 0, and as many free locks (none when locked
    // is false). False (and an empty array) when memory is short or bits is
    // negative.
    bool resize(long long bits, bool locked = true);
    // Bit i; false outside [0, bitCount).
    bool test(long long i) const {
        if (i < 0 || i >= bitCount) return false;
        return (CDLUtils::atomicRef(words.data[i >> 5]).load(std::memory_order_relaxed) >> (i & 31)) & 1;
    }
    // Set and clear bit i under its word's lock (atomically without locks);
    // ignored outside [0, bitCount).
    void set(long long i);
    void clear(long long i);
    // No bits; both arrays freed.
    void clear();
};

}  // namespace CDLUtils
