/*
 * Computes the 32-bit MurmurHash3: each four-byte block is mixed into the running hash, the one to
 * three trailing bytes are mixed once more, then the length is folded in and fmix32 spreads the
 * bits.
 */
#include "util/Hash.h"

namespace fm {

namespace {
// Called only with r of 13 or 15, so neither shift reaches 32.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}
}  // namespace

uint32_t MurmurHash3_x86_32(const void* key, int length, uint32_t seed) {
    const uint8_t* data = static_cast<const uint8_t*>(key);
    if (length < 0) length = 0;
    const int nblocks = length / 4;
    uint32_t h1 = seed;
    const uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
    for (int i = 0; i < nblocks; ++i) {
        // Bytes are assembled little-endian one at a time, so the hash depends on neither the host
        // byte order nor the key's alignment.
        uint32_t k1 = uint32_t(data[i * 4]) | uint32_t(data[i * 4 + 1]) << 8 | uint32_t(data[i * 4 + 2]) << 16 |
                      uint32_t(data[i * 4 + 3]) << 24;
        k1 *= c1;
        k1 = rotl32(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = rotl32(h1, 13);
        h1 = h1 * 5 + 0xe6546b64;
    }
    const uint8_t* tail = data + nblocks * 4;
    uint32_t k1 = 0;
    switch (length & 3) {
    // Falls through so that each shorter tail case adds its lower bytes.
    case 3: k1 ^= uint32_t(tail[2]) << 16; [[fallthrough]];
    case 2: k1 ^= uint32_t(tail[1]) << 8; [[fallthrough]];
    case 1:
        k1 ^= tail[0];
        k1 *= c1;
        k1 = rotl32(k1, 15);
        k1 *= c2;
        h1 ^= k1;
    }
    h1 ^= uint32_t(length);
    return fmix32(h1);
}

}  // namespace fm
