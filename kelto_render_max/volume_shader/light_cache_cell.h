// The cells of the grid light caches. A cell is one colour per voxel whose
// red component is stored as its bits XOR the bits of -1.0f: a zero-filled
// block (fresh pages from vcalloc, committed only when first written) reads
// as all missing, so neither allocation nor reset writes a cell.
//
// Filling is lock-free. A thread that finds a cell missing claims it with one
// compare-and-swap of red, lights it and publishes it with red stored last
// (release); readers load red with acquire and then the rest of the cell.
// Only the claimer writes a claimed cell, so a cell is published once and
// never overwritten. A thread that meets a cell claimed by another waits for
// it only while it holds no claim itself: a claimer never waits, so no wait
// can close a cycle, and a claim is given back on every way out of its query
// (exceptions included).
//
// The renderer's cache keeps the same protocol on a state byte per voxel
// instead of on red (CellState below), so that a voxel whose light is zero
// needs no colour at all.
#pragma once

#include "kelto_render_max/utils/atomic_ref.h"
#include "kelto_render_max/utils/cdl_array.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>
#include <utility>

namespace LightCacheCell {

typedef uint32_t Word;

const Word kMinusOneBits = 0xBF800000u;
// Red -1: not computed yet.
const Word kMissing = 0;
// Red with the bits 0xFFFFFFFF, a NaN that encode never gives.
const Word kClaimed = 0xFFFFFFFFu ^ kMinusOneBits;

inline Word bitsOf(float f) {
    Word w;
    std::memcpy(&w, &f, sizeof w);
    return w;
}

inline float floatOf(Word w) {
    float f;
    std::memcpy(&f, &w, sizeof f);
    return f;
}

// The stored word of a red value; every NaN becomes the one quiet NaN.
inline Word encode(float red) { return (red == red ? bitsOf(red) : 0x7FC00000u) ^ kMinusOneBits; }

inline float decode(Word w) { return floatOf(w ^ kMinusOneBits); }

inline Word load(const float& red) { return bitsOf(CDLUtils::atomicRef(red).load(std::memory_order_acquire)); }

inline void store(float& red, Word w) { CDLUtils::atomicRef(red).store(floatOf(w), std::memory_order_release); }

inline float loadRelaxed(const float& f) { return CDLUtils::atomicRef(f).load(std::memory_order_relaxed); }

inline void storeRelaxed(float& f, float v) { CDLUtils::atomicRef(f).store(v, std::memory_order_relaxed); }

// The colour of a cell whose red word w was loaded published.
template <class C>
inline C published(const C& cell, Word w) {
    return C(decode(w), loadRelaxed(cell.g), loadRelaxed(cell.b));
}

// Index of corner i (bit 0: +x, bit 1: +y, bit 2: +z) of the cell at index
// in a grid of rows nx and planes nxny.
inline long long corner(long long index, int i, long long nx, long long nxny) {
    return index + ((i & 1) ? 1 : 0) + ((i & 2) ? nx : 0) + ((i & 4) ? nxny : 0);
}

// The trilinear weight of corner i of a look-up: f the weights of the upper
// corners per axis, w (x, y, z) those of the lower ones.
template<class Weights>
inline float cornerWeight(int i, const float f[3], const Weights& w) {
    return ((i & 1) ? f[0] : w.x) * ((i & 2) ? f[1] : w.y) * ((i & 4) ? f[2] : w.z);
}

// Where the voxels of a grid lie in a cache's cell arrays: in bricks of up to
// 1024 voxels (three 4 KiB pages of 12-byte cells), x fastest inside a brick
// and from brick to brick. The pages a lit region commits then hold voxels
// near one another, and a ray stays within a few pages for many steps. The
// slot of a voxel is the sum of one term per axis.
class BrickLayout {
public:
    static const int kBrickBits = 10;

    // Lays out a grid of n voxels (none when an axis is not positive);
    // false (and nothing laid out) when the slots do not fit the array index.
    bool set(const int n[3]) {
        *this = BrickLayout();
        if (n[0] <= 0 || n[1] <= 0 || n[2] <= 0) return true;
        int want[3];
        for (int a = 0; a < 3; ++a) {
            want[a] = 0;
            while (want[a] < 31 && (1LL << want[a]) < n[a]) ++want[a];
        }
        // Bits handed out x, y, z in turn: 16x8x8 for a large grid, flatter
        // bricks along an axis of few voxels.
        int s[3] = {0, 0, 0};
        for (int total = 0; total < kBrickBits;) {
            bool grew = false;
            for (int a = 0; a < 3 && total < kBrickBits; ++a)
                if (s[a] < want[a]) {
                    ++s[a];
                    ++total;
                    grew = true;
                }
            if (!grew) break;
        }
        double slotsWanted = 1.0;
        long long bricks[3];
        for (int a = 0; a < 3; ++a) {
            bricks[a] = ((long long)n[a] + (1LL << s[a]) - 1) >> s[a];
            slotsWanted *= double(bricks[a]) * double(1LL << s[a]);
        }
        if (!(slotsWanted < 9.0e15)) return false;
        const long long brick = 1LL << (s[0] + s[1] + s[2]);
        stride_[0] = brick;
        stride_[1] = brick * bricks[0];
        stride_[2] = stride_[1] * bricks[1];
        slots_ = stride_[2] * bricks[2];
        inner_[0] = 0;
        inner_[1] = s[0];
        inner_[2] = s[0] + s[1];
        for (int a = 0; a < 3; ++a) {
            shift_[a] = s[a];
            size_[a] = n[a];
        }
        return true;
    }

    // Slots the cell arrays need (padding of the edge bricks included).
    long long slots() const { return slots_; }
    long long voxels() const { return (long long)size_[0] * size_[1] * size_[2]; }
    // The part of a slot that coordinate v on axis a gives.
    long long term(int a, int v) const {
        return (long long)(v >> shift_[a]) * stride_[a] + ((long long)(v & ((1 << shift_[a]) - 1)) << inner_[a]);
    }
    long long slot(int x, int y, int z) const { return term(0, x) + term(1, y) + term(2, z); }
    // The slot of voxel index e (x fastest), or -1 outside the grid.
    long long slotOf(long long e) const {
        if (e < 0 || e >= voxels()) return -1;
        const long long nx = size_[0], nxny = nx * size_[1];
        return slot(int(e % nx), int((e / nx) % size_[1]), int(e / nxny));
    }
    bool sameGrid(const int n[3]) const { return n[0] == size_[0] && n[1] == size_[1] && n[2] == size_[2]; }
    // The slots of the eight corners of a look-up at cell at: a corner past
    // an edge (bit a of edges) takes the lower cell's slot on that axis.
    void cornerSlots(const int at[3], int edges, long long slots[8]) const {
        const long long x0 = term(0, at[0]), y0 = term(1, at[1]), z0 = term(2, at[2]);
        const long long x1 = (edges & 1) ? x0 : term(0, at[0] + 1);
        const long long y1 = (edges & 2) ? y0 : term(1, at[1] + 1);
        const long long z1 = (edges & 4) ? z0 : term(2, at[2] + 1);
        const long long xy[4] = {x0 + y0, x1 + y0, x0 + y1, x1 + y1};
        for (int i = 0; i < 4; ++i) {
            slots[i] = xy[i] + z0;
            slots[i + 4] = xy[i] + z1;
        }
    }

private:
    int size_[3] = {0, 0, 0};
    int shift_[3] = {0, 0, 0};
    int inner_[3] = {0, 0, 0};
    long long stride_[3] = {0, 0, 0};
    long long slots_ = 0;
};

// Cells this thread has claimed and not yet finished.
inline int& claimsHeld() {
    static thread_local int held = 0;
    return held;
}

// A claim on one word that reads missing (one compare-and-swap to the
// claimed value), given back (missing again) unless finished; finishing
// stores the word last (release).
template <class T>
class WordClaim {
public:
    WordClaim(T& word, T missing, T claimed) : word_(&word), missing_(missing) {
        T expected = missing;
        held_ = CDLUtils::atomicRef(word).compare_exchange_strong(expected, claimed, std::memory_order_acquire,
                                                                  std::memory_order_relaxed);
        if (held_) ++claimsHeld();
    }
    ~WordClaim() {
        if (held_) finishWord(missing_);
    }
    WordClaim(const WordClaim&) = delete;
    WordClaim& operator=(const WordClaim&) = delete;

    bool held() const { return held_; }

protected:
    void finishWord(T w) {
        CDLUtils::atomicRef(*word_).store(w, std::memory_order_release);
        held_ = false;
        --claimsHeld();
    }

private:
    T* word_;
    T missing_;
    bool held_;
};

// A claim on one missing cell's red word.
class Claim : public WordClaim<float> {
public:
    explicit Claim(float& red) : WordClaim(red, floatOf(kMissing), floatOf(kClaimed)) {}
    // Publishes the red word (kMissing gives the cell up).
    void finish(Word w) { finishWord(floatOf(w)); }
};

// One short pause of a spinning wait.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The cell's word once no other thread holds it claimed. A claim is held for
// one light query, so the wait spins for about that long; then it yields the
// core a few times, and then sleeps between looks: a claimer that lost its
// core gets it back instead of a waiter spinning on it.
template <class T, class Look>
inline T waitWhileHeld(Look look, T claimed) {
    const int kSpins = 64, kYields = 16;
    T w;
    for (int looks = 0; (w = look()) == claimed; ++looks) {
        if (looks < kSpins)
            spinPause();
        else if (looks < kSpins + kYields)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return w;
}
inline Word waitWhileClaimed(const float& red) {
    return waitWhileHeld([&]() { return load(red); }, kClaimed);
}

// Cells whose colour is published through a state byte of its own: the
// colour is plain, and is written (and read) only for a light other than
// zero, so a voxel in full shadow commits no page of colours. The states live
// in a zero-filled block too (all missing), claimed and published as above:
// one compare-and-swap claims, the state stored last (release) publishes.
enum CellState : uint8_t { kStateMissing = 0, kStateClaimed = 1, kStateZero = 2, kStateStored = 3 };

inline uint8_t loadState(const uint8_t& state) { return CDLUtils::atomicRef(state).load(std::memory_order_acquire); }

// The state a colour is published with: zero for a light of +0 bits in every
// channel (it reads back the same), missing for red -1.
template<class C>
inline CellState stateOf(const C& light) {
    if (bitsOf(light.r) == kMinusOneBits) return kStateMissing;
    return (bitsOf(light.r) | bitsOf(light.g) | bitsOf(light.b)) == 0 ? kStateZero : kStateStored;
}

// A claim on one missing state.
class StateClaim : public WordClaim<uint8_t> {
public:
    explicit StateClaim(uint8_t& state) : WordClaim(state, uint8_t(kStateMissing), uint8_t(kStateClaimed)) {}
    void finish(CellState s) { finishWord(uint8_t(s)); }
};

// waitWhileClaimed for a state.
inline uint8_t waitWhileClaimed(const uint8_t& state) {
    return waitWhileHeld([&]() { return loadState(state); }, uint8_t(kStateClaimed));
}

// Gives an array n zero-filled elements (untouched pages until written).
// False leaves it empty.
template<class T>
bool allocateZeroed(CDLUtils::CdlArray<T, long long, 1, 1>& a, long long n) {
    static_assert(std::is_trivially_copyable<T>::value, "cells are plain bytes");
    a.freeData();
    if (n <= 0) return true;
    long long want = n;
    if (!a.reserve(want, true) || want != n) {
        a.freeData();
        return false;
    }
    a.count = n;
    return true;
}

// Makes every element zero again: a fresh block in place of the old one, or
// the old one cleared when no fresh block can be had.
template<class T>
void renewZeroed(CDLUtils::CdlArray<T, long long, 1, 1>& a) {
    if (a.count <= 0 || !a.data) return;
    CDLUtils::CdlArray<T, long long, 1, 1> fresh;
    long long want = a.count;
    if (fresh.reserve(want, true) && want == a.count) {
        std::swap(a.data, fresh.data);
        std::swap(a.capacity, fresh.capacity);
        return;  // fresh frees the old block
    }
    std::memset(static_cast<void*>(a.data), 0, size_t(a.count) * sizeof(T));
}

// The 4 KiB pages of a zero-filled cell block that were written since it was
// zeroed. A cell on a page never written is missing without a read: reading
// the page first would map the shared zero page, and the first write after
// that would cost a copy of the page and a TLB flush on every core that runs
// the process. Without marks (none could be had) every page counts as
// written and is read.
class PageMarks {
public:
    static const int kPageBits = 12;

    PageMarks() {}
    PageMarks(const PageMarks&) = delete;
    PageMarks& operator=(const PageMarks&) = delete;

    // Marks the bytes [base, base + bytes) all unwritten.
    void cover(const void* base, long long bytes) {
        first_ = uintptr_t(base) >> kPageBits;
        // As many as the bytes can span wherever they start, so that a block
        // renewed at another address keeps the marks' size.
        const long long pages = base && bytes > 0 ? (long long)((uintptr_t(bytes) - 1) >> kPageBits) + 2 : 0;
        if (pages > 0 && marks_.count == pages) {
            std::memset(marks_.data, 0, size_t(pages));
            return;
        }
        if (!allocateZeroed(marks_, pages)) marks_.freeData();
    }
    void release() { marks_.freeData(); }

    bool written(const void* p) const {
        const uintptr_t i = (uintptr_t(p) >> kPageBits) - first_;
        return i >= uintptr_t(marks_.count) || CDLUtils::atomicRef(marks_.data[i]).load(std::memory_order_relaxed);
    }
    // After a write to p.
    void mark(const void* p) {
        const uintptr_t i = (uintptr_t(p) >> kPageBits) - first_;
        if (i >= uintptr_t(marks_.count)) return;
        uint8_t& m = marks_.data[i];
        if (!CDLUtils::atomicRef(m).load(std::memory_order_relaxed))
            CDLUtils::atomicRef(m).store(uint8_t(1), std::memory_order_relaxed);
    }
    // The cell's red word, missing on a page never written.
    template<class C>
    Word load(const C& cell) const {
        return written(&cell.r) ? LightCacheCell::load(cell.r) : kMissing;
    }
    // A state, missing on a page never written.
    uint8_t load(const uint8_t& state) const { return written(&state) ? loadState(state) : uint8_t(kStateMissing); }

private:
    uintptr_t first_ = 0;
    CDLUtils::CdlArray<uint8_t, long long, 1, 1> marks_;
};

// The term of every coordinate of a layout's axes, so that a look-up's
// corner slots are table reads and sums. None (the layout computes them)
// for axes of more than kMaxEntries coordinates in all, or without memory.
class CornerTerms {
public:
    static const long long kMaxEntries = 3LL << 16;

    CornerTerms() {}
    CornerTerms(const CornerTerms&) = delete;
    CornerTerms& operator=(const CornerTerms&) = delete;

    // The terms of a layout of n voxels per axis.
    void build(const BrickLayout& layout, const int n[3]) {
        terms_.freeData();
        long long entries = 0;
        for (int a = 0; a < 3; ++a) {
            if (n[a] <= 0) return;
            entries += (long long)n[a] + 1;
        }
        if (entries > kMaxEntries || !allocateZeroed(terms_, entries)) {
            terms_.freeData();
            return;
        }
        long long* t = terms_.data;
        for (int a = 0; a < 3; ++a) {
            axis_[a] = t;
            // One past the last coordinate too, as the layout gives it.
            for (int v = 0; v <= n[a]; ++v) *t++ = layout.term(a, v);
        }
    }
    void release() { terms_.freeData(); }
    bool built() const { return terms_.data != nullptr; }

    // BrickLayout::cornerSlots for a cell of the grid the terms were built
    // for (at[a] + 1 at most n[a] on an axis without its edge bit).
    void cornerSlots(const BrickLayout& layout, const int at[3], int edges, long long slots[8]) const {
        if (!terms_.data) {
            layout.cornerSlots(at, edges, slots);
            return;
        }
        const long long x0 = axis_[0][at[0]], y0 = axis_[1][at[1]], z0 = axis_[2][at[2]];
        const long long x1 = (edges & 1) ? x0 : axis_[0][at[0] + 1];
        const long long y1 = (edges & 2) ? y0 : axis_[1][at[1] + 1];
        const long long z1 = (edges & 4) ? z0 : axis_[2][at[2] + 1];
        const long long a = x0 + y0, b = x1 + y0, c = x0 + y1, d = x1 + y1;
        slots[0] = a + z0;
        slots[1] = b + z0;
        slots[2] = c + z0;
        slots[3] = d + z0;
        slots[4] = a + z1;
        slots[5] = b + z1;
        slots[6] = c + z1;
        slots[7] = d + z1;
    }

private:
    CDLUtils::CdlArray<long long, long long, 1, 1> terms_;
    const long long* axis_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace LightCacheCell
