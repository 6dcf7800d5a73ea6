#include "platform/graphics/Png.h"

#include <libdeflate.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <isa-l/igzip_lib.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// libpng's own allocations (its state, zlib's, its row buffers), noted when one is refused: a decode that ends for
// want of memory is told apart from bytes that do not decode.
struct Allocations {
    bool refused = false;
};

png_voidp allocate(png_structp png, png_alloc_size_t size) {
    void* p = std::malloc(size);
    if (!p)
        if (auto* allocations = static_cast<Allocations*>(png_get_mem_ptr(png))) allocations->refused = true;
    return p;
}

void release(png_structp, png_voidp p) { std::free(p); }

// A reader whose allocations go through `allocations`; null when even its state could not be had.
png_structp createReader(Allocations* allocations) {
    return png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning, allocations, allocate, release);
}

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
    PixelBytes* pixels;  // straight RGBA rows, width * 4 bytes each
    std::vector<png_bytep>* rowPointers;
    uint32_t width;
    uint32_t height;
    bool rowsDone;  // every row decoded: trouble after the image data no longer loses it
    bool ok;
    const std::atomic<bool>* stop;  // may be null
    bool outOfMemory;               // the image's storage could not be had
};

// The whole image's storage at once, its bytes left for the decoder to write: no clearing pass, no copies as it
// would grow, and the pages of rows that truncated data never reaches are never taken. Returns false when memory
// runs out (no exception may cross libpng's frames).
bool allocatePixels(DecodeTarget* t, bool rowPointers) {
    try {
        t->pixels->resize(size_t(t->width) * 4 * t->height);
        if (rowPointers) t->rowPointers->resize(t->height);
    } catch (const std::bad_alloc&) {
        t->outOfMemory = true;
        return false;
    }
    if (rowPointers)
        for (uint32_t y = 0; y < t->height; ++y) (*t->rowPointers)[y] = t->pixels->data() + size_t(y) * t->width * 4;
    return true;
}

// What the header says, once libpng reads 8-bit straight RGBA rows of it.
struct Header {
    png_uint_32 width = 0, height = 0;
    int passes = 1;
    bool interlaced = false;
};

// Reads the header and sets the transforms to 8-bit straight RGBA (with `interlacing`, the passes of an interlaced
// image combined); false for a size refused, data too small for it, or (without `interlacing`) an interlaced image.
// Runs inside the frame that holds the setjmp: only trivially destructible locals.
bool readHeader(png_structp png, png_infop info, ReadSource* src, bool interlacing, Header* h) {
    png_set_read_fn(png, src, readFromMemory);
    png_set_user_limits(png, kMaxPNGDimension, kMaxPNGDimension);
    png_set_chunk_malloc_max(png, size_t(8) << 20);  // ancillary chunks (text, profiles) stay small
    png_set_chunk_cache_max(png, 1000);
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
    if (width == 0 || height == 0 || width > kMaxPNGDimension || height > kMaxPNGDimension ||
        uint64_t(width) * height > kMaxPNGPixels)
        return false;
    h->interlaced = interlace != PNG_INTERLACE_NONE;
    if (h->interlaced && !interlacing) return false;
    // Deflate expands at most 1032:1, so data this small cannot hold an image this large: refuse it
    // before allocating (a few kilobytes claiming gigabytes of pixels).
    uint64_t minimumRawBytes = uint64_t(width) * height * png_get_channels(png, info) * bitDepth / 8;
    if (minimumRawBytes / 1032 > src->size) return false;

    // Everything to 8-bit RGBA.
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (bitDepth == 16) png_set_scale_16(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    if (!(colorType & PNG_COLOR_MASK_ALPHA)) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    h->passes = interlacing ? png_set_interlace_handling(png) : 1;
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(width) * 4) return false;
    h->width = width;
    h->height = height;
    return true;
}

// Drives libpng over the source; fills `t`. Only trivially destructible locals live in this frame.
void decodeInto(png_structp png, png_infop info, ReadSource* src, DecodeTarget* t) {
    if (setjmp(png_jmpbuf(png))) {
        t->ok = t->rowsDone;
        return;
    }
    Header h;
    if (!readHeader(png, info, src, true, &h)) {
        t->ok = false;
        return;
    }
    t->width = h.width;
    t->height = h.height;
    if (!allocatePixels(t, h.passes > 1)) {
        t->ok = false;
        return;
    }
    // Interlaced passes revisit every row.
    for (int pass = 0; pass < h.passes; ++pass) {
        for (uint32_t y = 0; y < h.height; ++y) {
            if (t->stop && t->stop->load(std::memory_order_relaxed)) {
                t->ok = false;
                return;
            }
            png_read_row(png, h.passes > 1 ? (*t->rowPointers)[y] : t->pixels->data() + size_t(y) * h.width * 4,
                         nullptr);
        }
    }
    t->rowsDone = true;
    png_read_end(png, nullptr);
    t->ok = true;
}

// Row by row: the same transforms, each row premultiplied and handed on as it is decoded.
struct RowTarget {
    std::vector<uint8_t>* row;  // one row of straight RGBA, width * 4 bytes
    PNGRowSink sink;
    void* context;
    uint32_t width;
    uint32_t height;
    uint32_t rowsDone;
    bool interlaced;
};

// Drives libpng over the source a row at a time; only trivially destructible locals live in this frame.
void decodeRowsInto(png_structp png, png_infop info, ReadSource* src, RowTarget* t) {
    if (setjmp(png_jmpbuf(png))) return;
    Header h;
    const bool read = readHeader(png, info, src, false, &h);
    t->interlaced = h.interlaced;  // the passes revisit every row: only the whole image holds them
    if (!read) return;
    t->width = h.width;
    t->height = h.height;
    if (!t->sink(t->context, -1, nullptr)) return;  // told the size; it may decline
    uint8_t* row = t->row->data();
    for (uint32_t y = 0; y < h.height; ++y) {
        png_read_row(png, row, nullptr);
        premultiplyStraightRGBA(row, h.width);
        if (!t->sink(t->context, int(y), row)) return;
        t->rowsDone = y + 1;
    }
    png_read_end(png, nullptr);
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

// ---------------------------------------------------------------------------------------------
// The common kind of PNG without libpng: 8-bit RGB or RGBA, not interlaced, without transparency chunk. Its image
// data is inflated in one call (libdeflate: several times zlib's speed) straight into the bitmap's storage, and
// its rows are unfiltered, widened and premultiplied in place. Whatever else it meets, or finds wrong, it leaves
// to libpng, which then decides: both roads accept and refuse the same files and give the same pixels.

uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct CommonPNG {
    uint32_t width = 0, height = 0;
    size_t channels = 0;                         // 3 RGB, 4 RGBA
    std::vector<std::span<const uint8_t>> data;  // the image data chunks' contents, in order
};

bool crcMatches(const uint8_t* chunk, uint32_t length) {
    return libdeflate_crc32(0, chunk + 4, size_t(length) + 4) == bigEndian32(chunk + 8 + length);
}

std::optional<CommonPNG> commonPNG(std::span<const uint8_t> bytes) {
    if (bytes.size() < 8 + 25 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::nullopt;
    const uint8_t* header = bytes.data() + 8;
    if (bigEndian32(header) != 13 || std::memcmp(header + 4, "IHDR", 4) != 0 || !crcMatches(header, 13))
        return std::nullopt;
    CommonPNG png;
    png.width = bigEndian32(header + 8);
    png.height = bigEndian32(header + 12);
    const uint8_t depth = header[16], colorType = header[17];
    if (depth != 8 || (colorType != 2 && colorType != 6) || header[18] != 0 || header[19] != 0 || header[20] != 0)
        return std::nullopt;
    png.channels = colorType == 6 ? 4 : 3;
    if (png.width == 0 || png.height == 0 || png.width > kMaxPNGDimension || png.height > kMaxPNGDimension ||
        uint64_t(png.width) * png.height > kMaxPNGPixels)
        return std::nullopt;
    bool dataEnded = false;
    for (size_t at = 8 + 25;;) {
        if (at == bytes.size() && !png.data.empty()) return png;  // no end chunk: the image data is all there is
        if (bytes.size() - at < 12) return std::nullopt;
        const uint8_t* chunk = bytes.data() + at;
        const uint32_t length = bigEndian32(chunk);
        if (length > 0x7FFFFFFFu || bytes.size() - at - 12 < length) return std::nullopt;
        const char* type = reinterpret_cast<const char*>(chunk + 4);
        for (int i = 0; i < 4; ++i)
            if (!std::isalpha(static_cast<unsigned char>(type[i]))) return std::nullopt;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (dataEnded || !crcMatches(chunk, length)) return std::nullopt;
            png.data.emplace_back(chunk + 8, length);
        } else {
            dataEnded = !png.data.empty();
            if (std::memcmp(type, "IEND", 4) == 0) return png.data.empty() ? std::nullopt : std::optional(png);
            // A transparency key, or a critical chunk other than a suggested palette, is libpng's to read.
            if (std::memcmp(type, "tRNS", 4) == 0) return std::nullopt;
            if (std::isupper(static_cast<unsigned char>(type[0])) && std::memcmp(type, "PLTE", 4) != 0)
                return std::nullopt;
        }
        at += 12 + size_t(length);
    }
}

#if !defined(__SSE2__)
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int pa = std::abs(int(b) - int(c)), pb = std::abs(int(a) - int(c)),
              pc = std::abs(int(a) + int(b) - 2 * int(c));
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}
#else
// A pixel of `bpp` bytes in and out of a vector's low lanes.
template <size_t bpp>
__m128i loadPixel(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, bpp);
    return _mm_cvtsi32_si128(int(v));
}
template <size_t bpp>
void storePixel(uint8_t* p, __m128i v) {
    const uint32_t w = uint32_t(_mm_cvtsi128_si32(v));
    std::memcpy(p, &w, bpp);
}
#endif

// Undoes one row's filter: `raw` the filtered bytes, `prior` the unfiltered row above (null for the first row),
// `out` the row's bytes; `out` may start before `raw` in the same buffer (each byte is read before it is written
// over). False for a filter type PNG does not have. With SSE2 a pixel at a time (the filters chain pixels).
template <size_t bpp>
bool unfilterRow(uint8_t filter, const uint8_t* raw, const uint8_t* prior, uint8_t* out, size_t length) {
    if (filter > 4) return false;
    if (filter == 0) {
        std::memmove(out, raw, length);
        return true;
    }
    if (!prior && filter != 1) {
        // The row above counts as zero: "up" copies, "average" halves the left byte, Paeth takes the left byte.
        if (filter == 2) return unfilterRow<bpp>(0, raw, prior, out, length);
        if (filter == 4) return unfilterRow<bpp>(1, raw, prior, out, length);
        for (size_t i = 0; i < length; ++i) out[i] = uint8_t(raw[i] + ((i >= bpp ? out[i - bpp] : 0) >> 1));
        return true;
    }
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    switch (filter) {
    case 1: {
        __m128i left = zero;
        for (size_t i = 0; i < length; i += bpp) {
            left = _mm_add_epi8(loadPixel<bpp>(raw + i), left);
            storePixel<bpp>(out + i, left);
        }
        return true;
    }
    case 2: {
        size_t i = 0;
        for (; i + 16 <= length; i += 16) {
            const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
            const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prior + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(r, up));
        }
        for (; i < length; ++i) out[i] = uint8_t(raw[i] + prior[i]);
        return true;
    }
    case 3: {
        const __m128i one = _mm_set1_epi8(1);
        __m128i left = zero;
        for (size_t i = 0; i < length; i += bpp) {
            const __m128i up = loadPixel<bpp>(prior + i);
            // The mean rounded down: the rounded-up mean less the bit that rounding added.
            const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(left, up), _mm_and_si128(_mm_xor_si128(left, up), one));
            left = _mm_add_epi8(loadPixel<bpp>(raw + i), mean);
            storePixel<bpp>(out + i, left);
        }
        return true;
    }
    default: {
        // Paeth in 16-bit lanes: left a, above b, above-left c.
        const __m128i low = _mm_set1_epi16(0xFF);
        auto absolute = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
        __m128i a = zero, c = zero;
        for (size_t i = 0; i < length; i += bpp) {
            const __m128i b = _mm_unpacklo_epi8(loadPixel<bpp>(prior + i), zero);
            const __m128i x = _mm_unpacklo_epi8(loadPixel<bpp>(raw + i), zero);
            const __m128i pa = absolute(_mm_sub_epi16(b, c)), pb = absolute(_mm_sub_epi16(a, c));
            const __m128i pc = absolute(_mm_add_epi16(_mm_sub_epi16(a, c), _mm_sub_epi16(b, c)));
            const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
            const __m128i notB = _mm_cmpgt_epi16(pb, pc);
            const __m128i bOrC = _mm_or_si128(_mm_andnot_si128(notB, b), _mm_and_si128(notB, c));
            const __m128i predictor = _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bOrC));
            a = _mm_and_si128(_mm_add_epi16(x, predictor), low);
            storePixel<bpp>(out + i, _mm_packus_epi16(a, zero));
            c = b;
        }
        return true;
    }
    }
#else
    switch (filter) {
    case 1:
        for (size_t i = 0; i < length; ++i) out[i] = uint8_t(raw[i] + (i >= bpp ? out[i - bpp] : 0));
        return true;
    case 2:
        for (size_t i = 0; i < length; ++i) out[i] = uint8_t(raw[i] + prior[i]);
        return true;
    case 3:
        for (size_t i = 0; i < length; ++i)
            out[i] = uint8_t(raw[i] + ((unsigned(i >= bpp ? out[i - bpp] : 0) + prior[i]) >> 1));
        return true;
    default:
        for (size_t i = 0; i < bpp && i < length; ++i) out[i] = uint8_t(raw[i] + prior[i]);
        for (size_t i = bpp; i < length; ++i) out[i] = uint8_t(raw[i] + paeth(out[i - bpp], prior[i], prior[i - bpp]));
        return true;
    }
#endif
}

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Inflates a zlib stream into exactly `size` bytes.
bool inflateExactly(const CommonPNG& png, uint8_t* out, size_t size) {
    // Made at a thread's first decode, and again at its next one where memory was short for it then.
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor;
    if (!decompressor) decompressor.reset(libdeflate_alloc_decompressor());
    if (!decompressor) return false;
    std::vector<uint8_t> joined;  // the stream in one piece when the file splits it over several chunks
    std::span<const uint8_t> stream = png.data.front();
    if (png.data.size() > 1) {
        size_t total = 0;
        for (auto piece : png.data) total += piece.size();
        joined.reserve(total);
        for (auto piece : png.data) joined.insert(joined.end(), piece.begin(), piece.end());
        stream = joined;
    }
    size_t produced = 0;
    return libdeflate_zlib_decompress(decompressor.get(), stream.data(), stream.size(), out, size, &produced) ==
               LIBDEFLATE_SUCCESS &&
           produced == size;
}

std::optional<Bitmap> decodeCommonPNG(std::span<const uint8_t> bytes) {
    const std::optional<CommonPNG> png = commonPNG(bytes);
    if (!png) return std::nullopt;
    const size_t width = png->width, height = png->height, rawStride = width * png->channels, stride = width * 4;
    // Data this small cannot hold an image this large (deflate expands at most 1032:1): libpng refuses it.
    if (height * rawStride / 1032 > bytes.size()) return std::nullopt;
    Bitmap b;
    b.width = int(width);
    b.height = int(height);
    b.bytesPerRow = stride;
    try {
        // RGBA: the filtered rows (one byte longer each) fill the storage, each unfiltered row moves left onto its
        // place. RGB: the filtered rows fill the storage's end, each row widened to its place is no further on.
        b.data.resize(height * std::max(rawStride + 1, stride));
        if (png->channels == 4) {
            uint8_t* data = b.data.data();
            if (!inflateExactly(*png, data, height * (rawStride + 1))) return std::nullopt;
            for (size_t y = 0; y < height; ++y) {
                const uint8_t* raw = data + y * (rawStride + 1);
                uint8_t* out = data + y * stride;
                if (!unfilterRow<4>(raw[0], raw + 1, y ? out - stride : nullptr, out, stride)) return std::nullopt;
                if (y) premultiplyStraightRGBA(out - stride, width);  // done serving as the row above
            }
            premultiplyStraightRGBA(data + (height - 1) * stride, width);
            b.data.resize(height * stride);
        } else {
            uint8_t* data = b.data.data();
            const size_t rawSize = height * (rawStride + 1), base = b.data.size() - rawSize;
            if (!inflateExactly(*png, data + base, rawSize)) return std::nullopt;
            std::vector<uint8_t> rows(2 * rawStride);
            uint8_t *row = rows.data(), *above = row + rawStride;
            for (size_t y = 0; y < height; ++y) {
                const uint8_t* raw = data + base + y * (rawStride + 1);
                if (!unfilterRow<3>(raw[0], raw + 1, y ? above : nullptr, row, rawStride)) return std::nullopt;
                uint8_t* out = data + y * stride;
                for (size_t x = 0; x < width; ++x) {
                    out[4 * x] = row[3 * x];
                    out[4 * x + 1] = row[3 * x + 1];
                    out[4 * x + 2] = row[3 * x + 2];
                    out[4 * x + 3] = 255;
                }
                std::swap(row, above);
            }
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return b;
}

// ISA-L's inflate leaves the upper halves of the AVX registers in use; until they are cleared, every SSE instruction
// after it (the unfiltering, premultiplying and scaling of the rows between its calls) waits on them, at twice the
// time or more.
#if defined(__x86_64__)
// Not inlined: no vector register holds a value across a call.
[[gnu::target("avx"), gnu::noinline]] void zeroUpperHalves() { _mm256_zeroupper(); }
#endif
void clearUpperVectorHalves() {
#if defined(__x86_64__)
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx) zeroUpperHalves();
#endif
}

// decodePNGRows for the common kind of PNG: its image data inflated a band of rows at a time (ISA-L's streaming
// inflate, about libdeflate's speed, straight from the chunks), each row unfiltered, widened, premultiplied and handed
// on, with decodeCommonPNG's pixels. Nothing of the size of the picture is held: a picture asked for small takes no
// memory beyond a band (fresh memory costs a page fault and a cleared page for every 4 KiB touched, a whole inflated
// copy of the picture as much as its inflating). False when it leaves the bytes to libpng: whatever decodeCommonPNG
// leaves to it, and data that does not inflate up to the first row. Data damaged further on ends the rows there, as
// libpng's do; once every row is out, the rest of the stream is not read (libpng only warns about it).
bool decodeCommonPNGRows(std::span<const uint8_t> bytes, PNGRowSink sink, void* context, PNGRowsResult* result) {
    const std::optional<CommonPNG> png = commonPNG(bytes);
    if (!png) return false;
    const size_t width = png->width, height = png->height, rawStride = width * png->channels;
    if (height * rawStride / 1032 > bytes.size()) return false;
    // About 64 KiB of filtered rows at a time, a whole row at least.
    const size_t filteredStride = rawStride + 1, bandRows = std::clamp<size_t>((64 << 10) / filteredStride, 1, height);
    std::vector<uint8_t> band, rows, out;
    try {
        band.resize(bandRows * filteredStride);
        rows.resize(2 * rawStride);
        out.resize(width * 4);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The inflater's state (some 85 KiB) is kept by each thread that decodes (made again where memory was short for
    // it at the thread's last decode).
    thread_local std::unique_ptr<inflate_state> kept;
    try {
        if (!kept) kept = std::make_unique<inflate_state>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    inflate_state& stream = *kept;
    isal_inflate_init(&stream);
    stream.crc_flag = ISAL_ZLIB;
    size_t chunk = 0;
    // Fills `filled` bytes of the band from where the last call left off; false where the data ends or is damaged.
    auto inflateInto = [&](size_t filled) {
        stream.next_out = band.data();
        stream.avail_out = uint32_t(filled);
        while (stream.avail_out > 0) {
            if (stream.block_state == ISAL_BLOCK_FINISH) return false;
            // An empty chunk holds nothing to inflate: the next one with data goes in.
            while (stream.avail_in == 0 && chunk < png->data.size()) {
                stream.next_in = const_cast<uint8_t*>(png->data[chunk].data());
                stream.avail_in = uint32_t(png->data[chunk].size());
                ++chunk;
            }
            const uint32_t in = stream.avail_in, outLeft = stream.avail_out;
            const int status = isal_inflate(&stream);
            clearUpperVectorHalves();
            if (status != ISAL_DECOMP_OK) return false;
            if (stream.avail_in == in && stream.avail_out == outLeft) return false;  // nothing more comes
        }
        return true;
    };
    uint8_t *row = rows.data(), *above = row + rawStride;
    for (size_t y = 0; y < height;) {
        const size_t count = std::min(bandRows, height - y);
        if (!inflateInto(count * filteredStride)) {
            if (y == 0) return false;
            return true;  // damaged or cut short: the rows before it
        }
        if (y == 0) {
            result->width = uint32_t(width);
            result->height = uint32_t(height);
            if (!sink(context, -1, nullptr)) return true;
        }
        for (size_t end = y + count; y < end; ++y) {
            const uint8_t* filtered = band.data() + (y + count - end) * filteredStride;
            const uint8_t* prior = y ? above : nullptr;
            const bool unfiltered = png->channels == 4
                                        ? unfilterRow<4>(filtered[0], filtered + 1, prior, row, rawStride)
                                        : unfilterRow<3>(filtered[0], filtered + 1, prior, row, rawStride);
            if (!unfiltered) return true;  // a filter PNG does not have: libpng refuses it too
            if (png->channels == 4) {
                std::memcpy(out.data(), row, rawStride);
                premultiplyStraightRGBA(out.data(), width);
            } else {
                for (size_t x = 0; x < width; ++x) {
                    out[4 * x] = row[3 * x];
                    out[4 * x + 1] = row[3 * x + 1];
                    out[4 * x + 2] = row[3 * x + 2];
                    out[4 * x + 3] = 255;
                }
            }
            if (!sink(context, int(y), out.data())) return true;
            std::swap(row, above);
        }
    }
    result->complete = true;
    return true;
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

namespace {

// The places (offset, length) of the chunks that decide the pixels as decodePNG reads them, in order; none when the
// bytes are not a well-formed sequence of chunks from IHDR to IEND. `whole` tells whether they are all there is.
std::optional<std::vector<std::pair<size_t, size_t>>> drawnChunks(std::span<const uint8_t> bytes, bool* whole) {
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::nullopt;
    // The chunks that decide the pixels as decodePNG reads them; gamma, chromaticities, profiles, significant
    // bits, backgrounds, texts, times, physical sizes and animation frames do not.
    static constexpr const char* kDrawn[] = {"IHDR", "PLTE", "tRNS", "IDAT", "IEND"};
    std::vector<std::pair<size_t, size_t>> drawn;
    size_t kept = 8;
    for (size_t at = 8;;) {
        if (bytes.size() - at < 12) return std::nullopt;
        const uint32_t length = bigEndian32(bytes.data() + at);
        if (length > 0x7FFFFFFFu || bytes.size() - at - 12 < length) return std::nullopt;
        const char* type = reinterpret_cast<const char*>(bytes.data() + at + 4);
        if ((at == 8) != (std::memcmp(type, "IHDR", 4) == 0)) return std::nullopt;  // the header comes first, once
        const size_t end = at + 12 + length;
        for (const char* name : kDrawn)
            if (std::memcmp(type, name, 4) == 0) {
                drawn.emplace_back(at, end - at);
                kept += end - at;
                break;
            }
        if (std::memcmp(type, "IEND", 4) == 0) {
            *whole = kept == bytes.size();
            return drawn;
        }
        at = end;
    }
}

}  // namespace

std::optional<std::vector<uint8_t>> pngWithDrawnChunksOnly(std::span<const uint8_t> bytes) {
    bool whole = false;
    const auto drawn = drawnChunks(bytes, &whole);
    if (!drawn) return std::nullopt;
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + 8);
    out.reserve(bytes.size());
    for (const auto& [at, length] : *drawn)
        out.insert(out.end(), bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + length));
    return out;
}

bool pngHoldsOnlyDrawnChunks(std::span<const uint8_t> bytes) {
    bool whole = false;
    return drawnChunks(bytes, &whole) && whole;
}

bool pngImageDataTooShort(std::span<const uint8_t> bytes) {
    bool whole = false;
    const auto drawn = drawnChunks(bytes, &whole);
    if (!drawn || bytes.size() < 8 + 25) return false;
    const uint8_t* header = bytes.data() + 16;
    const uint64_t width = bigEndian32(header), height = bigEndian32(header + 4);
    const uint8_t depth = header[8], colorType = header[9];
    const uint64_t channels = colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1;
    uint64_t data = 0;
    for (const auto& [at, length] : *drawn)
        if (std::memcmp(bytes.data() + at + 4, "IDAT", 4) == 0) data += length - 12;
    // Deflate expands at most 1032:1.
    return data == 0 || width * height * channels * depth / 8 / 1032 > data;
}

std::optional<Bitmap> decodePNG(std::span<const uint8_t> bytes, const std::atomic<bool>* stop, bool* outOfMemory) {
    if (outOfMemory) *outOfMemory = false;
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::nullopt;
    // (Where the common road runs out of memory, libpng decides: it may need less, and fails alike where it cannot.)
    if (auto common = decodeCommonPNG(bytes)) return common;
    Allocations allocations;
    png_structp png = createReader(&allocations);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        if (png) png_destroy_read_struct(&png, nullptr, nullptr);
        if (outOfMemory) *outOfMemory = true;
        return std::nullopt;
    }
    PixelBytes pixels;
    std::vector<png_bytep> rowPointers;
    ReadSource src{bytes.data(), bytes.size(), 0};
    DecodeTarget target{&pixels, &rowPointers, 0, 0, false, false, stop, false};
    decodeInto(png, info, &src, &target);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!target.ok) {
        if (outOfMemory) *outOfMemory = target.outOfMemory || allocations.refused;
        return std::nullopt;
    }

    // Premultiply in place: the straight rows become the canonical bitmap.
    Bitmap b;
    b.width = static_cast<int>(target.width);
    b.height = static_cast<int>(target.height);
    b.bytesPerRow = size_t(target.width) * 4;
    premultiplyStraightRGBA(pixels.data(), pixels.size() / 4);
    b.data = std::move(pixels);
    return b;
}

PNGRowsResult decodePNGRows(std::span<const uint8_t> bytes, PNGRowSink sink, void* context) {
    PNGRowsResult result;
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return result;
    const auto claimed = pngPixelSize(bytes);
    if (!claimed || claimed->first == 0 || claimed->first > kMaxPNGDimension) return result;
    // (Where the common road runs out of memory for its band, libpng decodes a row at a time, or fails alike.)
    if (decodeCommonPNGRows(bytes, sink, context, &result)) return result;
    std::vector<uint8_t> row;
    try {
        row.resize(size_t(claimed->first) * 4);
    } catch (const std::bad_alloc&) {
        result.outOfMemory = true;
        return result;
    }
    Allocations allocations;
    png_structp png = createReader(&allocations);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        if (png) png_destroy_read_struct(&png, nullptr, nullptr);
        result.outOfMemory = true;
        return result;
    }
    ReadSource src{bytes.data(), bytes.size(), 0};
    RowTarget target{&row, sink, context, 0, 0, 0, false};
    if (claimed->first * size_t(4) == row.size()) decodeRowsInto(png, info, &src, &target);
    png_destroy_read_struct(&png, &info, nullptr);
    result.width = target.width;
    result.height = target.height;
    result.interlaced = target.interlaced;
    result.complete = target.height > 0 && target.rowsDone == target.height;
    result.outOfMemory = !result.complete && allocations.refused;
    return result;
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
