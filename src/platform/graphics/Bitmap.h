#pragma once
// The canonical bitmap: 8 bits per component, 4 components, sRGB, alpha premultiplied and stored last,
// bytes in memory R, G, B, A (whatever the host's endianness), rows `bytesPerRow` apart, top row first.
//
// Every image the application keeps (media assets, thumbnails, glyph pages, exported frames) is held in
// this form; the converters below bring pixels in from, and hand them out to, the other layouts in use:
//  - premultiplied alpha-first bytes A, R, G, B (old archives, mipmap levels, loupe samples);
//  - B, G, R, A frames of the media layer (premultiplied, straight, or opaque);
//  - cairo's CAIRO_FORMAT_ARGB32: native-endian 32-bit words 0xAARRGGBB, premultiplied, which on a
//    little-endian host are the bytes B, G, R, A;
//  - straight (un-premultiplied) R, G, B, A, as PNG stores it.
//
// Premultiplying rounds to nearest (c * a / 255); un-premultiplying rounds to nearest and clamps to 255,
// so a premultiplied pixel survives an un-premultiply / premultiply round trip unchanged.
//
// `CGImageRef` is the shared, immutable form of a bitmap (a `shared_ptr<const Bitmap>`); nullptr stands
// for "no image".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/foundation/UninitialisedBytes.h"

namespace fm {

// Pixel storage: resize() leaves new bytes uninitialised; assign(n, 0) clears. Large pixel buffers are mapped and
// given back to the system as soon as they are freed (pictures are decoded and let go in bursts on many threads).
using PixelBytes = MappedUninitialisedBytes;

struct Bitmap {
    int width = 0;
    int height = 0;
    size_t bytesPerRow = 0;  // at least width * 4
    PixelBytes data;         // height * bytesPerRow bytes

    // A transparent (all-zero) bitmap with tight rows. Negative sizes count as 0.
    static Bitmap make(int width, int height);
    // The same with its bytes left uninitialised, for a caller that writes every one of them.
    static Bitmap makeUninitialised(int width, int height);

    bool empty() const { return width <= 0 || height <= 0; }
    uint8_t* row(int y) { return data.data() + static_cast<size_t>(y) * bytesPerRow; }
    const uint8_t* row(int y) const { return data.data() + static_cast<size_t>(y) * bytesPerRow; }
    uint8_t* pixel(int x, int y) { return row(y) + static_cast<size_t>(x) * 4; }
    const uint8_t* pixel(int x, int y) const { return row(y) + static_cast<size_t>(x) * 4; }

    // Same size and same pixel bytes (row padding ignored).
    bool samePixels(const Bitmap& other) const;
    // The pixel bytes as tight rows of width * 4 (no padding).
    std::vector<uint8_t> tightBytes() const;
};

using CGImageRef = std::shared_ptr<const Bitmap>;

inline CGImageRef makeImage(Bitmap bitmap) { return std::make_shared<const Bitmap>(std::move(bitmap)); }
inline int CGImageGetWidth(const CGImageRef& image) { return image ? image->width : 0; }
inline int CGImageGetHeight(const CGImageRef& image) { return image ? image->height : 0; }

// Pixel arithmetic on one component.
inline uint8_t premultiplyComponent(uint8_t c, uint8_t a) { return static_cast<uint8_t>((c * a + 127) / 255); }
inline uint8_t unpremultiplyComponent(uint8_t c, uint8_t a) {
    if (a == 0) return 0;
    unsigned v = (c * 255u + a / 2) / a;
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}

// Premultiplies `count` straight R, G, B, A pixels in place (opaque ones are left as they are).
void premultiplyStraightRGBA(uint8_t* pixels, size_t count);

// How the alpha of incoming B, G, R, A pixels is to be read.
enum class AlphaMode { Premultiplied, Straight, Opaque /* alpha ignored, taken as 255 */ };

// Premultiplied A, R, G, B bytes in; canonical bitmap out.
Bitmap bitmapFromPremultipliedARGB(const uint8_t* src, int width, int height, size_t srcBytesPerRow);
// Canonical bitmap out to premultiplied A, R, G, B bytes (dst holds height rows of dstBytesPerRow >= width * 4).
void bitmapToPremultipliedARGB(const Bitmap& bitmap, uint8_t* dst, size_t dstBytesPerRow);
std::vector<uint8_t> premultipliedARGBFromBitmap(const Bitmap& bitmap);  // tight rows

Bitmap bitmapFromBGRA(const uint8_t* src, int width, int height, size_t srcBytesPerRow, AlphaMode mode);
// Premultiplied B, G, R, A bytes.
void bitmapToBGRA(const Bitmap& bitmap, uint8_t* dst, size_t dstBytesPerRow);

// cairo ARGB32 (native-endian 0xAARRGGBB words, premultiplied). Rows must be 4-byte aligned, as cairo's are.
Bitmap bitmapFromCairoARGB32(const uint8_t* src, int width, int height, size_t srcBytesPerRow);
void bitmapToCairoARGB32(const Bitmap& bitmap, uint8_t* dst, size_t dstBytesPerRow);
// The part (x, y, width, height) of the bitmap, which must lie within it.
void bitmapRectToCairoARGB32(const Bitmap& bitmap, int x, int y, int width, int height, uint8_t* dst,
                             size_t dstBytesPerRow);

// Straight (un-premultiplied) R, G, B, A in and out.
Bitmap bitmapFromStraightRGBA(const uint8_t* src, int width, int height, size_t srcBytesPerRow);
void bitmapToStraightRGBA(const Bitmap& bitmap, uint8_t* dst, size_t dstBytesPerRow);
std::vector<uint8_t> straightRGBAFromBitmap(const Bitmap& bitmap);  // tight rows

// Area-averaging resample to width x height: each output pixel is the coverage-weighted mean of the
// source pixels under it (premultiplied, so colours do not bleed from transparent pixels), rounded to
// nearest. Deterministic: the same input gives the same bytes on every machine. Halving is an exact
// 2 x 2 box filter; odd sizes and upscaling use the same area weights. A zero-sized target gives an empty
// bitmap; an empty source gives a transparent one.
Bitmap scaleBitmap(const Bitmap& source, int width, int height);

// scaleBitmap of a picture that comes a row at a time, top row first, without holding it whole: each output row
// (width * 4 bytes, valid during the call) goes to `output` as soon as the source rows under it are in, with exactly
// scaleBitmap's pixels. It keeps the few source rows one output row covers.
class RowScaler {
public:
    using Output = std::function<void(const uint8_t* row)>;
    RowScaler(int sourceWidth, int sourceHeight, int width, int height, Output output);
    ~RowScaler();
    RowScaler(const RowScaler&) = delete;
    RowScaler& operator=(const RowScaler&) = delete;
    // The next source row (sourceWidth * 4 bytes); rows past the source's height are ignored.
    void addRow(const uint8_t* row);
    // How many output rows have gone out.
    int rowsOut() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace fm
