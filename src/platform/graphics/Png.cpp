#include "platform/graphics/Png.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>

namespace fm {

// libpng reports errors by longjmp back to the setjmp in the function that drives it. That jump skips
// every frame in between, so the functions below keep all C++ objects with destructors (buffers, the
// result) in their callers and touch them only through plain pointers; the frames that hold a setjmp
// contain only trivially destructible locals, and nothing they change after setjmp is read after the
// jump except through those pointers.

namespace {

void onWarning(png_structp, png_const_charp) {}  // warnings are not errors: stay silent

void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// ---------------------------------------------------------------------------------------------
// Reading

struct ReadSource {
    const uint8_t* bytes;
    size_t size;
    size_t offset;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* src = static_cast<ReadSource*>(png_get_io_ptr(png));
    if (length > src->size - src->offset) png_error(png, "truncated");
    std::memcpy(out, src->bytes + src->offset, length);
    src->offset += length;
}

struct DecodeTarget {
    std::vector<uint8_t>* pixels;  // straight RGBA rows, width * 4 bytes each
    std::vector<png_bytep>* rowPointers;
    uint32_t width;
    uint32_t height;
    bool rowsDone;  // every row decoded: trouble after the image data no longer loses it
    bool ok;
};

// Grows `pixels` to hold `rows` rows, at least doubling, never past the whole image. Returns false when
// memory runs out (no exception may cross libpng's frames).
bool reserveRows(DecodeTarget* t, uint32_t rows) {
    size_t rowBytes = size_t(t->width) * 4;
    size_t need = rowBytes * rows;
    if (t->pixels->size() >= need) return true;
    const size_t total = rowBytes * t->height, firstStep = size_t(16) << 20;
    size_t grown = std::max(need, std::min(std::max(t->pixels->size() * 2, firstStep), total));
    try {
        t->pixels->resize(grown);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool allocateRowPointers(DecodeTarget* t) {
    try {
        t->pixels->resize(size_t(t->width) * 4 * t->height);
        t->rowPointers->resize(t->height);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint32_t y = 0; y < t->height; ++y) (*t->rowPointers)[y] = t->pixels->data() + size_t(y) * t->width * 4;
    return true;
}

// Drives libpng over the source; fills `t`. Only trivially destructible locals live in this frame.
void decodeInto(png_structp png, png_infop info, ReadSource* src, DecodeTarget* t) {
    if (setjmp(png_jmpbuf(png))) {
        t->ok = t->rowsDone;
        return;
    }
    png_set_read_fn(png, src, readFromMemory);
    png_set_user_limits(png, kMaxPNGDimension, kMaxPNGDimension);
    png_set_chunk_malloc_max(png, size_t(8) << 20);  // ancillary chunks (text, profiles) stay small
    png_set_chunk_cache_max(png, 1000);
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
    if (width == 0 || height == 0 || width > kMaxPNGDimension || height > kMaxPNGDimension ||
        uint64_t(width) * height > kMaxPNGPixels) {
        t->ok = false;
        return;
    }
    // Deflate expands at most 1032:1, so data this small cannot hold an image this large: refuse it
    // before allocating (a few kilobytes claiming gigabytes of pixels).
    uint64_t minimumRawBytes = uint64_t(width) * height * png_get_channels(png, info) * bitDepth / 8;
    if (minimumRawBytes / 1032 > src->size) {
        t->ok = false;
        return;
    }

    // Everything to 8-bit RGBA.
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (bitDepth == 16) png_set_scale_16(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (!(colorType & PNG_COLOR_MASK_ALPHA)) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(width) * 4) {
        t->ok = false;
        return;
    }
    t->width = width;
    t->height = height;

    if (passes > 1) {
        // Interlaced passes revisit every row: the whole image must exist up front.
        if (!allocateRowPointers(t)) {
            t->ok = false;
            return;
        }
        png_read_image(png, t->rowPointers->data());
    } else {
        for (uint32_t y = 0; y < height; ++y) {
            if (!reserveRows(t, y + 1)) {
                t->ok = false;
                return;
            }
            png_read_row(png, t->pixels->data() + size_t(y) * width * 4, nullptr);
        }
    }
    t->rowsDone = true;
    png_read_end(png, nullptr);
    t->ok = true;
}

// ---------------------------------------------------------------------------------------------
// Writing

struct WriteSink {
    std::vector<uint8_t>* out;
};

void writeToMemory(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<WriteSink*>(png_get_io_ptr(png));
    try {
        sink->out->insert(sink->out->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        png_error(png, "out of memory");
    }
}

void flushNothing(png_structp) {}

struct EncodeSource {
    const std::vector<uint8_t>* straight;  // tight straight RGBA rows
    std::vector<png_bytep>* rowPointers;
    uint32_t width;
    uint32_t height;
    bool ok;
};

void encodeFrom(png_structp png, png_infop info, WriteSink* sink, EncodeSource* s) {
    if (setjmp(png_jmpbuf(png))) {
        s->ok = false;
        return;
    }
    png_set_write_fn(png, sink, writeToMemory, flushNothing);
    png_set_IHDR(png, info, s->width, s->height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, s->rowPointers->data());
    png_write_end(png, info);
    s->ok = true;
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> pngPixelSize(std::span<const uint8_t> bytes) {
    // The signature, then the IHDR chunk: length (4), "IHDR", width (4, big-endian), height (4).
    if (bytes.size() < 24 || png_sig_cmp(bytes.data(), 0, 8) != 0 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    auto bigEndian = [&](size_t at) {
        return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
    };
    return std::make_pair(bigEndian(16), bigEndian(20));
}

std::optional<Bitmap> decodePNG(std::span<const uint8_t> bytes) {
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::nullopt;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::nullopt;
    }
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rowPointers;
    ReadSource src{bytes.data(), bytes.size(), 0};
    DecodeTarget target{&pixels, &rowPointers, 0, 0, false, false};
    decodeInto(png, info, &src, &target);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!target.ok) return std::nullopt;

    // Premultiply in place: the straight rows become the canonical bitmap.
    Bitmap b;
    b.width = static_cast<int>(target.width);
    b.height = static_cast<int>(target.height);
    b.bytesPerRow = size_t(target.width) * 4;
    pixels.resize(b.bytesPerRow * target.height);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        uint8_t a = pixels[i + 3];
        if (a == 255) continue;
        pixels[i] = premultiplyComponent(pixels[i], a);
        pixels[i + 1] = premultiplyComponent(pixels[i + 1], a);
        pixels[i + 2] = premultiplyComponent(pixels[i + 2], a);
    }
    b.data = std::move(pixels);
    return b;
}

std::optional<std::vector<uint8_t>> encodePNG(const Bitmap& bitmap) {
    if (bitmap.empty() || uint32_t(bitmap.width) > PNG_USER_WIDTH_MAX || uint32_t(bitmap.height) > PNG_USER_HEIGHT_MAX)
        return std::nullopt;
    std::vector<uint8_t> straight = straightRGBAFromBitmap(bitmap);
    std::vector<png_bytep> rows(static_cast<size_t>(bitmap.height));
    for (int y = 0; y < bitmap.height; ++y) rows[y] = straight.data() + size_t(y) * bitmap.width * 4;

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    WriteSink sink{&out};
    EncodeSource s{&straight, &rows, uint32_t(bitmap.width), uint32_t(bitmap.height), false};
    encodeFrom(png, info, &sink, &s);
    png_destroy_write_struct(&png, &info);
    if (!s.ok) return std::nullopt;
    return out;
}

std::optional<std::vector<uint8_t>> CGImageConvertToPNGData(const CGImageRef& image) {
    if (!image) return std::nullopt;
    return encodePNG(*image);
}

CGImageRef CGImageCreateFromPNGData(std::span<const uint8_t> data) {
    if (data.empty()) return nullptr;
    std::optional<Bitmap> b = decodePNG(data);
    if (!b) return nullptr;
    return makeImage(std::move(*b));
}

CGImageRef CGImageCreateFromPNGData(const std::vector<uint8_t>& data) {
    return CGImageCreateFromPNGData(std::span<const uint8_t>(data));
}

CGImageRef CGImageCreateFromPNGData(const std::optional<std::vector<uint8_t>>& data) {
    if (!data) return nullptr;
    return CGImageCreateFromPNGData(std::span<const uint8_t>(*data));
}

}  // namespace fm
