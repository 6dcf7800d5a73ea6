#pragma once
// Hand-made PNG pieces for fixtures (zlib's crc32: the test program links zlib).
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace fm::testing {

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// Appends a chunk: length, type, body and the CRC of type and body.
inline void pngChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
    put32(out, uint32_t(body.size()));
    std::vector<uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put32(out, uint32_t(crc32(0, typed.data(), uInt(typed.size()))));
}

}  // namespace fm::testing
