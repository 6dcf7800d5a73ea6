#pragma once
// Hand-made PNG pieces for fixtures (zlib's crc32: the test program links zlib).
#include <zlib.h>

#include <cstddef>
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

// A PNG of one grey pixel followed by `padding` more bytes of image data (past the end of its compressed stream): a
// picture whose document is that much larger than its pixels, kept and written back as it is.
inline std::vector<uint8_t> paddedPNG(size_t padding) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(header, 1);
    put32(header, 1);
    header.insert(header.end(), {8, 0, 0, 0, 0});
    pngChunk(png, "IHDR", header);
    const uint8_t row[2] = {0, 0x80};
    std::vector<uint8_t> data(compressBound(sizeof row));
    uLongf length = uLongf(data.size());
    compress(data.data(), &length, row, sizeof row);
    data.resize(length);
    pngChunk(png, "IDAT", data);
    pngChunk(png, "IDAT", std::vector<uint8_t>(padding, 0x5A));
    pngChunk(png, "IEND", {});
    return png;
}

}  // namespace fm::testing
