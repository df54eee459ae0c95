// Per-particle randomness: a 32-bit hash of the particle id seeds every
// random choice made for a particle, followed by a linear congruential
// sequence, so that a particle gets the same choice at every render and on
// any number of threads.
#pragma once

#include <cstdint>

inline uint32_t particleHash(uint32_t x) {
    return ((x >> 7) ^ (x >> 23) ^ ((x ^ (x << 3)) << 10) ^ x) * 1103515245u - 865315532u;
}

// The next value of the sequence.
inline uint32_t particleLcg(uint32_t s) { return s * 1103515245u + 12345u; }

// A 32-bit value as a number in [0, 1).
inline double particleUnit(uint32_t h) { return double(h) * (1.0 / 4294967296.0); }
