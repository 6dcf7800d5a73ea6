#pragma once
// PNG files to and from the canonical bitmap (libpng).
//
// Writing: 8-bit un-premultiplied RGBA, no colour-profile chunks (the pixels are sRGB).
// Reading: any valid PNG (palette, grey, grey+alpha, RGB, RGBA, 1..16 bits, interlaced, tRNS) becomes the
// canonical premultiplied RGBA bitmap; 16-bit samples are scaled to 8 bits with rounding. Gamma and
// colour-profile chunks are ignored (pixels are taken as sRGB). The reader refuses, before allocating
// the image, a PNG wider or taller than kMaxPNGDimension or with more than kMaxPNGPixels pixels (2^28,
// that is 1 GiB of RGBA). The image is decoded straight into its bitmap: no other buffer of its size, no pass
// clearing it first (so the memory of rows that truncated data never reaches is never used). Corrupt or
// truncated data gives no image, never a crash. A decode that finds too little memory (the image's storage, libpng's
// or zlib's own) gives no image either, and says so: the same bytes may decode another time.
// Only PNG is read here; other image formats decode through the media layer.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/graphics/Bitmap.h"

namespace fm {

inline constexpr uint32_t kMaxPNGDimension = 65535;
inline constexpr uint64_t kMaxPNGPixels = uint64_t(1) << 28;

// PNG bytes of the bitmap; none for an empty bitmap or when encoding fails.
std::optional<std::vector<uint8_t>> encodePNG(const Bitmap& bitmap);
// The decoded bitmap; none for anything that is not a PNG within the limits above. With `stop`, none as well once it
// holds true, looked at before each row where libpng decodes (interlaced images among them; the common kind, 8-bit
// RGB or RGBA, is inflated at once and does not look). None too when memory ran out: `outOfMemory` (when given) is
// then set, and left false for bytes that do not decode.
std::optional<Bitmap> decodePNG(std::span<const uint8_t> bytes, const std::atomic<bool>* stop = nullptr,
                                bool* outOfMemory = nullptr);
// decodePNG a row at a time, top row first, never holding the image whole: `sink` is told the size first (row -1,
// no pixels; false declines), then gets each row (canonical premultiplied RGBA, width * 4 bytes, valid during the
// call) as it is decoded, and may stop the decoding by answering false. Interlaced images are not decoded this way
// (their passes revisit every row); otherwise it accepts the files decodePNG accepts, with the same pixels.
using PNGRowSink = bool (*)(void* context, int row, const uint8_t* pixels);
struct PNGRowsResult {
    uint32_t width = 0, height = 0;  // 0 when the header was refused
    bool interlaced = false;         // not decoded: interlaced
    bool complete = false;           // every row went to the sink
    bool outOfMemory = false;        // not complete because memory ran out (the bytes may decode another time)
};
PNGRowsResult decodePNGRows(std::span<const uint8_t> bytes, PNGRowSink sink, void* context);
// The PNG's bytes with only the chunks that decide its pixels as decodePNG reads them (IHDR, PLTE, tRNS, IDAT,
// IEND, copied as they are): the gamma, colour-profile, text and other chunks that decodePNG ignores, but other
// readers would apply or show, are left out. None when the bytes are not a well-formed sequence of chunks from
// IHDR to IEND.
std::optional<std::vector<uint8_t>> pngWithDrawnChunksOnly(std::span<const uint8_t> bytes);
// Whether pngWithDrawnChunksOnly would answer the bytes as they are (without copying them).
bool pngHoldsOnlyDrawnChunks(std::span<const uint8_t> bytes);
// Whether a well-formed sequence of PNG chunks plainly cannot hold the picture its header claims: it has no image
// data, or less than deflate could expand to its rows (at most 1032:1). Nothing is decoded; false when it cannot tell.
bool pngImageDataTooShort(std::span<const uint8_t> bytes);
// The width and height a PNG's header gives, without decoding it; none when the bytes do not start with a PNG
// signature and header.
std::optional<std::pair<uint32_t, uint32_t>> pngPixelSize(std::span<const uint8_t> bytes);

// The image as PNG data; none for a null image or when encoding fails.
std::optional<std::vector<uint8_t>> CGImageConvertToPNGData(const CGImageRef& image);
// The image decoded from PNG data; nullptr for null (none) or empty data and for data that does not decode.
CGImageRef CGImageCreateFromPNGData(const std::optional<std::vector<uint8_t>>& data);
CGImageRef CGImageCreateFromPNGData(const std::vector<uint8_t>& data);
CGImageRef CGImageCreateFromPNGData(std::span<const uint8_t> data);

}  // namespace fm
