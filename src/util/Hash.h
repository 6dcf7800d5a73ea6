#pragma once
// The published MurmurHash3 functions: the x86 32-bit hash of a byte string and the 64-bit finalizer. The map
// takes a key's first slot from the finalizer; picture contents, glyphs and exported ligatures are hashed with
// the 32-bit hash.
#include <cstdint>

namespace fm {

// The 32-bit MurmurHash3 x86 hash of `length` bytes at `key` (a negative length hashes nothing).
uint32_t MurmurHash3_x86_32(const void* key, int length, uint32_t seed);

// MurmurHash3's 64-bit finalizer.
inline uint64_t fmix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

}  // namespace fm
