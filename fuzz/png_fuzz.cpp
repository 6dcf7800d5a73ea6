// Feeds arbitrary bytes to the PNG reader; whatever decodes must be a consistent bitmap that encodes again.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/graphics/Png.h"

namespace {

uint32_t crc32Of(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return c ^ 0xFFFFFFFFu;
}

// Mutations almost never keep chunk checksums right; mend them so that the fuzzer reaches the decoder
// behind the checksum test. Every other input is left as it came.
std::vector<uint8_t> withValidChunkCRCs(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(data, data + size);
    size_t at = 8;
    while (at + 12 <= out.size()) {
        uint32_t len = (uint32_t(out[at]) << 24) | (uint32_t(out[at + 1]) << 16) | (uint32_t(out[at + 2]) << 8) |
                       out[at + 3];
        if (len > out.size() - at - 12) break;
        uint32_t crc = crc32Of(out.data() + at + 4, len + 4);
        size_t c = at + 8 + len;
        out[c] = uint8_t(crc >> 24);
        out[c + 1] = uint8_t(crc >> 16);
        out[c + 2] = uint8_t(crc >> 8);
        out[c + 3] = uint8_t(crc);
        at = c + 4;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Odd first byte: the input as it is (checksum failures included); even: checksums mended.
    if (size == 0) return 0;
    std::vector<uint8_t> input = (data[0] & 1) ? std::vector<uint8_t>(data + 1, data + size)
                                               : withValidChunkCRCs(data + 1, size - 1);
    fm::CGImageRef image = fm::CGImageCreateFromPNGData(std::span<const uint8_t>(input));
    if (!image) return 0;
    if (image->width <= 0 || image->height <= 0 || image->bytesPerRow < size_t(image->width) * 4 ||
        image->data.size() < image->bytesPerRow * size_t(image->height))
        __builtin_trap();
    // Premultiplied: no colour component above its alpha.
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            const uint8_t* p = image->pixel(x, y);
            if (p[0] > p[3] || p[1] > p[3] || p[2] > p[3]) __builtin_trap();
        }
    if (size_t(image->width) * image->height <= 256 * 256) {
        auto png = fm::CGImageConvertToPNGData(image);
        if (!png) __builtin_trap();
        fm::CGImageRef again = fm::CGImageCreateFromPNGData(*png);
        if (!again || !again->samePixels(*image)) __builtin_trap();
    }
    return 0;
}
