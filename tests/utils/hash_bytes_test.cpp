#include "kelto_render_max/utils/hash_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

using CDLUtils::hashBytes;

namespace {

// Values worked out by hand from the algorithm: the start value (fixed, or
// two steps of x·1103515245 + 12345 from the seed), one mixing step per
// little-endian word and per trailing byte, and the final mix plus 7.
TEST(HashBytes, MatchesValuesWorkedOutByHand) {
    struct Case {
        uint32_t seed;
        std::vector<uint8_t> bytes;
        bool fixedStart;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, {}, true, 0x378F075Du},
        {0, {}, false, 0x227BB9AEu},
        {12345, {}, false, 0x2F7E2B3Cu},
        {0, {1, 2, 3, 4}, true, 0x22A3DAFDu},
        {0, {1, 2, 3, 4, 5, 6, 7}, true, 0x8653A0F3u},
        {42, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, 0xA92A115Bu},
        // Three floats 1, 2, 3, as the particle light cache hashes a centre.
        {0, {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40}, true, 0x39943653u},
    };
    // The first two, step by step. Fixed start h = 0x4FA7218A, no bytes:
    // h >> 7 = 0x009F4E43, h >> 23 = 0x9F, (h << 3) ^ h = 0x329E2DDA,
    // that << 10 = 0x78B76800; xor of the four with h, plus 7.
    EXPECT_EQ((0x009F4E43u ^ 0x9Fu ^ 0x78B76800u ^ 0x4FA7218Au) + 7u, cases[0].expected);
    // Seed 0: s1 = 12345 = 0x3039, s2 = 12345 * 1103515245 + 12345 mod 2^32
    // = 0xD3DC167E, h = (s2 & 0xFFFF0000) + (s1 >> 16) = 0xD3DC0000.
    EXPECT_EQ(uint32_t(12345ull * 1103515245ull + 12345ull), 0xD3DC167Eu);
    const uint32_t h = 0xD3DC0000u;
    EXPECT_EQ(((h >> 7) ^ (h >> 23) ^ (((h << 3) ^ h) << 10) ^ h) + 7u, cases[1].expected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        uint32_t seed = c.seed;
        EXPECT_EQ(hashBytes(&seed, c.bytes.data(), int(c.bytes.size()), c.fixedStart), c.expected);
        EXPECT_EQ(seed, c.expected);
    }
}

// With a fixed start the seed does not matter; the data is never read for a
// length of 0.
TEST(HashBytes, FixedStartWithNoBytesNeverReadsData) {
    const void* unreadable = reinterpret_cast<const void*>(uintptr_t(16));
    for (uint32_t seed : {0u, 1u, 0xDEADBEEFu}) {
        uint32_t s = seed;
        EXPECT_EQ(hashBytes(&s, unreadable, 0, true), 0x378F075Du);
        EXPECT_EQ(s, 0x378F075Du);
    }
}

// Hashing again from the stored output chains the hash; bad input hashes
// no bytes and a null seed only skips the store.
TEST(HashBytes, SeedChainsAndBadInputHashesNothing) {
    const float centre[3] = {1.0f, 2.0f, 3.0f};
    uint32_t seed = 7;
    uint32_t first = hashBytes(&seed, centre, 12, false);
    uint32_t second = hashBytes(&seed, centre, 12, false);
    EXPECT_NE(first, second);
    uint32_t again = first;
    EXPECT_EQ(hashBytes(&again, centre, 12, false), second);

    uint32_t a = 5, b = 5;
    EXPECT_EQ(hashBytes(&a, centre, -4, false), hashBytes(&b, nullptr, 0, false));
    uint32_t c = 5;
    EXPECT_EQ(hashBytes(&c, nullptr, 12, false), a);
    EXPECT_EQ(hashBytes(nullptr, centre, 12, true), hashBytes(&c, centre, 12, true));
}

// Every byte counts, including each trailing byte of a length that is not
// a multiple of 4.
TEST(HashBytes, EveryByteChangesTheHash) {
    uint8_t data[11];
    for (int i = 0; i < 11; ++i) data[i] = uint8_t(i * 37 + 1);
    uint32_t s = 0;
    const uint32_t base = hashBytes(&s, data, 11, true);
    for (int i = 0; i < 11; ++i) {
        uint8_t changed[11];
        std::memcpy(changed, data, sizeof(data));
        changed[i] ^= 0x10;
        uint32_t t = 0;
        EXPECT_NE(hashBytes(&t, changed, 11, true), base) << i;
    }
}

}  // namespace
