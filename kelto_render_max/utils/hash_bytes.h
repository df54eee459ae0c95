// The 32-bit hash of a byte range used to seed random sequences.
#pragma once

#include <cstdint>

namespace CDLUtils {

// Hashes length bytes of data. fixedStart begins from a fixed value;
// otherwise the start value is drawn from *seed by two steps of the C
// library's linear congruential generator. The result is stored in *seed
// (when seed is not null) and returned. A null data or a length below 1
// hashes no bytes.
uint32_t hashBytes(uint32_t* seed, const void* data, int length, bool fixedStart);

}  // namespace CDLUtils
