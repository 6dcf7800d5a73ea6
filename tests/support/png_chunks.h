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

// A PNG of width x height pixels of one value in every sample, 8 bits deep, of colour type `colorType` (0 grey, 2 RGB,
// 6 RGBA), its rows deflated as they are made: a large picture in a few kilobytes, made without its rows in memory.
inline std::vector<uint8_t> flatPNG(uint32_t width, uint32_t height, uint8_t colorType = 2, uint8_t value = 0x80) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {8, colorType, 0, 0, 0});
    pngChunk(png, "IHDR", header);
    const size_t channels = colorType == 6 ? 4 : colorType == 2 ? 3 : 1;
    std::vector<uint8_t> row(1 + channels * width, value), data(1 << 16), deflated;
    row[0] = 0;  // no filter
    z_stream stream{};
    deflateInit(&stream, Z_BEST_SPEED);
    for (uint32_t y = 0; y <= height; ++y) {
        stream.next_in = row.data();
        stream.avail_in = y < height ? uInt(row.size()) : 0;
        do {
            stream.next_out = data.data();
            stream.avail_out = uInt(data.size());
            deflate(&stream, y < height ? Z_NO_FLUSH : Z_FINISH);
            deflated.insert(deflated.end(), data.data(), data.data() + (data.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    pngChunk(png, "IDAT", deflated);
    pngChunk(png, "IEND", {});
    return png;
}

}  // namespace fm::testing
