#pragma once
// The program's own non-cryptographic digest, for keys kept in memory, fingerprints compared within a run and short
// names. Both forms start from FNV-1a's offset basis:
//  - `addBytes`: the published 64-bit FNV-1a over bytes, the same in every run and build (names made from it, such
//    as `shortHash`'s, stay the same);
//  - `add`: a 64-bit word folded in with one multiplication by an odd constant and a shift that brings the high bits
//    down, eight bytes for the price of one; for digests that never leave the process.
// Header only, with no other header of the program: the platform, the model and the engine (also its core, which
// the web page compiles) include it alike.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace fm {

class Digest {
public:
    static constexpr uint64_t kOffsetBasis = 0xCBF29CE484222325ull;
    static constexpr uint64_t kPrime = 0x100000001B3ull;

    Digest& add(uint64_t word) {
        h_ = (h_ ^ word) * 0x9E3779B97F4A7C15ull;
        h_ ^= h_ >> 29;
        return *this;
    }
    // A float by its bits.
    Digest& add(float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        return add(uint64_t(bits));
    }
    Digest& addBytes(const void* bytes, size_t length) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        for (size_t i = 0; i < length; ++i) h_ = (h_ ^ p[i]) * kPrime;
        return *this;
    }
    Digest& addBytes(std::string_view text) { return addBytes(text.data(), text.size()); }

    uint64_t value() const { return h_; }
    // The 64 bits folded into 32.
    uint32_t value32() const { return uint32_t(h_ ^ (h_ >> 32)); }

private:
    uint64_t h_ = kOffsetBasis;
};

}  // namespace fm
