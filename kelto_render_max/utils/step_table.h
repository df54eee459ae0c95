// The small growable table of the renderer SDK utilities: count, growth step,
// capacity and an array-new block of items. A step below 1 doubles.
#pragma once

#include <climits>
#include <cstddef>
#include <new>

namespace KUtils {

template<class T>
struct StepTable {
    int count;
    int step;
    int capacity;
    T* items;

    explicit StepTable(int growStep = -1) : count(0), step(growStep), capacity(0), items(nullptr) {}
    // Copies the items; an allocation failure leaves the copy empty.
    StepTable(const StepTable& other) : count(0), step(other.step), capacity(0), items(nullptr) {
        copyFrom(other);
    }
    StepTable& operator=(const StepTable& other) {
        if (this != &other) {
            free();
            step = other.step;
            copyFrom(other);
        }
        return *this;
    }
    ~StepTable() { free(); }

    // Sets count to n, growing the block first when n exceeds the capacity.
    // Returns false (and leaves the table as it was) for a negative n, a size
    // that cannot be represented or a failed allocation.
    bool setCount(int n, bool exact = false) {
        if (n < 0) return false;
        if (capacity >= n) {
            count = n;
            return true;
        }
        long long target;
        if (exact) {
            target = n;
        } else if (step >= 1) {
            target = (long long)n + step - n % step;
        } else if (capacity < 1) {
            target = n;
        } else {
            target = capacity;
            while (target < n) target *= 2;
        }
        if (target > INT_MAX) return false;
        T* block = new (std::nothrow) T[size_t(target)]();
        if (!block) return false;
        for (int i = 0; i < count; ++i) block[i] = items[i];
        delete[] items;
        items = block;
        capacity = int(target);
        count = n;
        return true;
    }

    // Empties the table and frees the block.
    void free() {
        count = 0;
        capacity = 0;
        delete[] items;
        items = nullptr;
    }

private:
    void copyFrom(const StepTable& other) {
        if (other.count <= 0 || !setCount(other.count, true)) return;
        for (int i = 0; i < count; ++i) items[i] = other.items[i];
    }
};

}  // namespace KUtils
