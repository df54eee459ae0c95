// out[0, n) = value, eight at a time so that the compiler turns the block
// into vector stores (runs of the codec and constant zones).
#pragma once

#include <cstdint>

namespace CDLUtils {

template <class T>
inline void fillBlock(T* __restrict out, int64_t n, T value) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        out[i + 0] = value;
        out[i + 1] = value;
        out[i + 2] = value;
        out[i + 3] = value;
        out[i + 4] = value;
        out[i + 5] = value;
        out[i + 6] = value;
        out[i + 7] = value;
    }
    for (; i < n; ++i) out[i] = value;
}

}  // namespace CDLUtils
