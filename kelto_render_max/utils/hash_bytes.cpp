/*
 * Hashes a byte range into 32 bits, four bytes at a time and then up to three left over,
 * scrambling each unit before folding it into the running value. The final scramble is written
 * back to the seed, so repeated calls on one seed form a chain unless fixedStart restarts it.
 */
#include "kelto_render_max/utils/hash_bytes.h"

namespace CDLUtils {

namespace {

inline uint32_t lcgStep(uint32_t x) { return x * 1103515245u + 12345u; }

inline uint32_t mixIn(uint32_t h, uint32_t t) {
    h ^= t;
    return h ^ ((((h >> 8) ^ h) >> 15) ^ (((h << 16) ^ h) << 6));
}

}  // namespace

uint32_t hashBytes(uint32_t* seed, const void* data, int length, bool fixedStart) {
    uint32_t h;
    if (fixedStart) {
        h = 0x4FA7218Au;
    } else {
        uint32_t s1 = lcgStep(seed ? *seed : 0u);
        uint32_t s2 = lcgStep(s1);
        h = (s2 & 0xFFFF0000u) + (s1 >> 16);
    }
    if (data && length > 0) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        const int words = length / 4;
        for (int i = 0; i < words; ++i, p += 4) {
            // Assembling the word byte by byte makes the result independent of the data's
            // alignment and the host's byte order.
            uint32_t w = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
            uint32_t t = ((w >> 7) ^ (w >> 23) ^ (((w << 3) ^ w) << 10) ^ w) + 0x3453AC46u;
            h = mixIn(h, t);
        }
        for (int i = 0; i < (length & 3); ++i) {
            uint32_t b = p[i];
            uint32_t t = ((((((b << 7) ^ b) << 3) ^ b) << 10) ^ b) + 0x3453AC46u;
            h = mixIn(h, t);
        }
    }
    uint32_t out = ((h >> 7) ^ (h >> 23) ^ (((h << 3) ^ h) << 10) ^ h) + 7u;
    if (seed) *seed = out;
    return out;
}

}  // namespace CDLUtils
