// The instance tree's sort: quicksort around the middle element, selection
// sort for ranges of at most 10 elements. The smaller side recurses, so the
// depth stays logarithmic.
#pragma once

#include <utility>

namespace qnd_sort {

template<class T, class Less>
void selectionSort(T* a, long n, const Less& less) {
    for (long i = 0; i + 1 < n; ++i) {
        long best = i;
        for (long j = i + 1; j < n; ++j)
            if (less(a[j], a[best])) best = j;
        if (best != i) std::swap(a[i], a[best]);
    }
}

template<class T, class Less>
void sort(T* a, long n, const Less& less) {
    while (n > 10) {
        const T pivot = a[n / 2];
        long i = 0, j = n - 1;
        while (i <= j) {
            while (less(a[i], pivot)) ++i;
            while (less(pivot, a[j])) --j;
            if (i <= j) {
                std::swap(a[i], a[j]);
                ++i;
                --j;
            }
        }
        // [0, j] and [i, n) remain.
        const long left = j + 1, right = n - i;
        if (left < right) {
            sort(a, left, less);
            a += i;
            n = right;
        } else {
            sort(a + i, right, less);
            n = left;
        }
    }
    selectionSort(a, n, less);
}

}  // namespace qnd_sort
