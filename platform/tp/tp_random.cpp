// The particle host's 48-bit linear congruential generator.
#include "platform/tp/tp_internal.h"

#include <cstring>

namespace {
// Produces pseudo-random floats from a 48-bit state, or from a scripted list while it lasts.
// Scripted draws count in draws_ but leave the state untouched, so the generator later continues
// where it stood.
const uint64_t kMask48 = (uint64_t(1) << 48) - 1;
const uint64_t kMultiplier = 0x5DEECE66DULL;
const uint64_t kIncrement = 0xB;
}  // namespace

TP_Random48::TP_Random48()
    : state_(0x1234ABCD330EULL),
      script_(nullptr),
      scriptCount_(0),
      scriptNext_(0),
      lastSeed_(0),
      seedCalls_(0),
      draws_(0) {}

TP_Random48::~TP_Random48() {
    std::free(script_);
}

void TP_Random48::srand48(long seed) {
    // Only the low 32 bits of the seed are used, placed above a fixed low half: seed 1 gives
    // 0x1330E.
    state_ = ((uint64_t(uint32_t(seed)) << 16) | 0x330E) & kMask48;
    lastSeed_ = seed;
    ++seedCalls_;
}

float TP_Random48::drand48() {
    ++draws_;
    if (scriptNext_ < scriptCount_) return script_[scriptNext_++];
    // Unsigned overflow wraps modulo 2^64, so the mask still yields the exact result modulo 2^48.
    state_ = (kMultiplier * state_ + kIncrement) & kMask48;
    // The top 24 bits: a float strictly below 1.
    return float(state_ >> 24) * (1.0f / 16777216.0f);
}

void TP_Random48::script(const float* values, int count) {
    std::free(script_);
    script_ = nullptr;
    scriptCount_ = scriptNext_ = 0;
    if (!values || count <= 0) return;
    script_ = static_cast<float*>(std::malloc(size_t(count) * sizeof(float)));
    if (!script_) return;
    std::memcpy(script_, values, size_t(count) * sizeof(float));
    scriptCount_ = count;
}
