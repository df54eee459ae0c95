// The growable array of the library. Elements move by raw byte copy when the
// block is reallocated or sorted (no element holds a pointer into itself).
// A failed growth empties the array (elements destroyed, block freed, count
// and capacity 0) and reports false; the caller logs its own message.
#pragma once

#include "kelto_render_max/utils/cdl_log.h"
#include "platform/kelto/kelto_alloc.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace CDLUtils {

template<class T, class IndexT = int, int Fourth = 1>
class CdlArrayBase {};

// Zeroed 1: fresh blocks come zero-filled from vcalloc and go back with vfree;
// Zeroed 0: blocks come from the nothrow array new.
template<class T, class IndexT = int, int Zeroed = 0, int Fourth = 1>
class CdlArray : public CdlArrayBase<T, IndexT, Fourth> {
public:
    T* data;
    IndexT count;
    IndexT capacity;
    IndexT growDivisor;

    CdlArray() : data(nullptr), count(0), capacity(0), growDivisor(4) {}
    // Copies the elements; a failed allocation leaves the copy empty.
    CdlArray(const CdlArray& other) : data(nullptr), count(0), capacity(0), growDivisor(4) {
        copyFrom(other);
    }
    CdlArray& operator=(const CdlArray& other) {
        if (this != &other) {
            freeData();
            copyFrom(other);
        }
        return *this;
    }
    virtual ~CdlArray() { freeData(); }

    // True when a sorts after b.
    virtual bool compare(const T* a, const T* b) const {
        (void)a;
        (void)b;
        return false;
    }

    // Makes room for n elements, with slack unless exact. On failure the array
    // is emptied, n is set to 0 and the result is false. A negative n is
    // refused (n set to 0, array unchanged).
    bool reserve(IndexT& n, bool exact) {
        if (isNegative(n)) {
            n = 0;
            return false;
        }
        IndexT target;
        if (!growTarget(n, exact, target)) {
            if (capacity >= n) return true;
            dropAll();
            n = 0;
            return false;
        }
        if (capacity >= target) return true;
        T* block = allocBlock(target);
        if (!block) {
            dropAll();
            n = 0;
            return false;
        }
        if (count > 0) std::memcpy(static_cast<void*>(block), static_cast<const void*>(data), bytesOf(count));
        freeBlock(data);
        data = block;
        capacity = target;
        return true;
    }

    // Sets the count. New elements are copies of *fill, or default-constructed
    // (plain numbers and records are left as they are). Shrinking destroys the
    // elements beyond the new count and keeps the block.
    bool setSize(IndexT newsz, const T* fill = nullptr, bool exact = false) {
        if (isNegative(newsz)) {
            logPrintf("[ERROR] CdlArray setSize() with a negative newsz!\n");
            return false;
        }
        if (newsz == count) return true;
        if (newsz < count) {
            destroyFrom(newsz);
            count = newsz;
            return true;
        }
        bool ok = true;
        if (newsz > capacity) {
            // A fill value taken from the array itself moves with the block.
            IndexT fillIndex = inside(fill);
            ok = reserve(newsz, exact);
            if (!isNegative(fillIndex) && fillIndex < count) fill = data + fillIndex;
        }
        if (fill) {
            for (IndexT i = count; i < newsz; ++i) ::new (static_cast<void*>(data + i)) T(*fill);
        } else if constexpr (!std::is_trivially_default_constructible<T>::value) {
            for (IndexT i = count; i < newsz; ++i) ::new (static_cast<void*>(data + i)) T;
        }
        count = newsz;
        return ok;
    }

    // Removes n elements from start. keepOrder moves the tail down; otherwise
    // the hole is filled from the end of the array. A range outside the
    // elements is refused with a log line.
    void remove(IndexT start, IndexT n, bool keepOrder, bool viaSetSize = false) {
        (void)viaSetSize;  // shrinking through setSize would only lower the count
        if (n == 0) return;
        if (isNegative(start) || isNegative(n) || start >= count || n > count - start) {
            logPrintf("[ERROR] CdlArray remove() outside the array!\n");
            return;
        }
        destroyRange(start, start + n);
        IndexT tailStart = start + n;
        IndexT tail = count - tailStart;
        if (keepOrder) {
            if (tail > 0)
                std::memmove(static_cast<void*>(data + start), static_cast<const void*>(data + tailStart),
                             bytesOf(tail));
        } else {
            // Only the elements behind the hole move; those inside it are gone.
            IndexT moved = tail < n ? tail : n;
            if (moved > 0)
                std::memcpy(static_cast<void*>(data + start), static_cast<const void*>(data + count - moved),
                            bytesOf(moved));
        }
        count = count - n;
    }

    // Sorts n elements from start by compare (n = 0: from start to the end).
    // Up to 6 elements by an exchange pass, more by a merge sort that keeps
    // equal elements of the two halves in order. Without a scratch block of
    // n elements one is allocated; when that fails the elements stay as they
    // were and the result is false.
    bool sort(IndexT start = 0, IndexT n = 0, T* scratch = nullptr) {
        if (isNegative(start) || isNegative(n) || start > count) {
            logPrintf("[ERROR] CdlArray sort() outside the array!\n");
            return false;
        }
        if (n == 0) n = count - start;
        if (n > count - start) {
            logPrintf("[ERROR] CdlArray sort() outside the array!\n");
            return false;
        }
        if (n < 2) return true;
        if (n <= 6) {
            exchangeSort(data + start, n);
            return true;
        }
        T* own = nullptr;
        if (!scratch) {
            if (static_cast<unsigned long long>(n) > std::numeric_limits<size_t>::max() / sizeof(T)) return false;
            try {
                own = static_cast<T*>(::operator new[](bytesOf(n), std::nothrow));
            } catch (...) {
                own = nullptr;
            }
            if (!own) return false;
            scratch = own;
        }
        mergeSort(data + start, n, scratch);
        if (own) ::operator delete[](static_cast<void*>(own));
        return true;
    }

    // Searches an array sorted by compare. exact: the index of an element
    // bitwise equal to key, else -1. Not exact: the index of the element at or
    // below key (-1 when key sorts before the first).
    int findSorted(const T& key, bool exact) const {
        if (isNegative(count) || count == 0) return -1;
        const IndexT last = count - 1;
        if (compare(data, &key)) return exact && same(data[0], key) ? 0 : -1;
        if (compare(&key, data + last)) {
            if (!exact) return int(last);
            return same(data[last], key) ? int(last) : -1;
        }
        IndexT lo = 0, hi = last;
        while (hi - lo >= 2) {
            IndexT mid = lo + (hi - lo) / 2;
            if (same(data[mid], key)) return int(mid);
            if (compare(&key, data + mid))
                lo = mid;
            else
                hi = mid;
        }
        if (!exact) return int(lo);
        if (same(data[lo], key)) return int(lo);
        if (same(data[hi], key)) return int(hi);
        return -1;
    }

    // Destroys the elements, frees the block; count and capacity 0.
    void freeData() { dropAll(); }

    // Destroys the elements from start to count - 1 (count is not changed).
    void destroyFrom(IndexT start) {
        if (isNegative(start)) start = 0;
        destroyRange(start, count);
    }

private:
    static constexpr bool kObjects = !std::is_trivially_destructible<T>::value;

    static bool isNegative(IndexT v) {
        if constexpr (std::is_signed<IndexT>::value)
            return v < 0;
        else
            return false;
    }

    static size_t bytesOf(IndexT n) { return size_t(n) * sizeof(T); }

    static bool same(const T& a, const T& b) {
        return std::memcmp(static_cast<const void*>(&a), static_cast<const void*>(&b), sizeof(T)) == 0;
    }

    // The capacity to ask for; false when it cannot be represented.
    bool growTarget(IndexT n, bool exact, IndexT& target) const {
        if (exact) {
            target = n;
            return true;
        }
        IndexT slack = growDivisor > 0 ? IndexT(n / growDivisor) : IndexT(0);
        if (slack < IndexT(8)) slack = 8;
        if (n > std::numeric_limits<IndexT>::max() - slack) return false;
        target = n + slack;
        return true;
    }

    static T* allocBlock(IndexT n) {
        if (static_cast<unsigned long long>(n) > std::numeric_limits<size_t>::max() / sizeof(T)) return nullptr;
        size_t bytes = bytesOf(n);
        void* p = nullptr;
        if (Zeroed) {
            // vcalloc reports a failure by its null result; errno may be
            // left over from earlier calls and says nothing about this one.
            errno = 0;
            try {
                p = vcalloc(bytes, 1);
            } catch (...) {
                p = nullptr;
            }
        } else {
            try {
                p = ::operator new[](bytes, std::nothrow);
            } catch (...) {
                p = nullptr;
            }
        }
        return static_cast<T*>(p);
    }

    static void freeBlock(T* p) {
        if (!p) return;
        if (Zeroed)
            vfree(static_cast<void*>(p));
        else
            ::operator delete[](static_cast<void*>(p));
    }

    void dropAll() {
        destroyFrom(0);
        count = 0;
        freeBlock(data);
        data = nullptr;
        capacity = 0;
    }

    void destroyRange(IndexT from, IndexT to) {
        if constexpr (kObjects) {
            for (IndexT i = from; i < to; ++i) data[i].~T();
        } else {
            (void)from;
            (void)to;
        }
    }

    // Index of p within the elements, or -1 (IndexT max for unsigned types).
    IndexT inside(const T* p) const {
        IndexT none = std::is_signed<IndexT>::value ? IndexT(-1) : std::numeric_limits<IndexT>::max();
        if (!p || !data || count == 0) return none;
        uintptr_t a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(data);
        if (a < b || a >= b + bytesOf(count)) return none;
        return IndexT((a - b) / sizeof(T));
    }

    void copyFrom(const CdlArray& other) {
        if (other.count == 0 || isNegative(other.count)) return;
        if (!setSize(other.count, nullptr, true)) return;
        for (IndexT i = 0; i < count; ++i) data[i] = other.data[i];
    }

    static void moveOne(T* to, const T* from) {
        std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), sizeof(T));
    }

    void exchangeSort(T* a, IndexT n) const {
        alignas(T) unsigned char tmp[sizeof(T)];
        for (IndexT i = 0; i + 1 < n; ++i)
            for (IndexT j = i + 1; j < n; ++j)
                if (compare(a + i, a + j)) {
                    std::memcpy(tmp, static_cast<const void*>(a + i), sizeof(T));
                    moveOne(a + i, a + j);
                    std::memcpy(static_cast<void*>(a + j), tmp, sizeof(T));
                }
    }

    void mergeSort(T* a, IndexT n, T* scratch) const {
        if (n <= 6) {
            exchangeSort(a, n);
            return;
        }
        IndexT h = n / 2;
        mergeSort(a, h, scratch);
        mergeSort(a + h, n - h, scratch + h);
        IndexT i = 0, j = h, k = 0;
        while (i < h && j < n) {
            if (compare(a + i, a + j))
                moveOne(scratch + k++, a + j++);
            else
                moveOne(scratch + k++, a + i++);
        }
        while (i < h) moveOne(scratch + k++, a + i++);
        while (j < n) moveOne(scratch + k++, a + j++);
        std::memcpy(static_cast<void*>(a), static_cast<const void*>(scratch), bytesOf(n));
    }
};

}  // namespace CDLUtils
