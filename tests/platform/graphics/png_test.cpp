#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/graphics/Png.h"
#include "support/peak_memory.h"
#include "support/png_chunks.h"
#include "support/sanitizer.h"

namespace fm {
namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// An independent PNG writer (zlib only, filter 0) for fixtures in every colour type, depth and interlace.

using testing::put32;
constexpr auto* chunk = &testing::pngChunk;

struct Fixture {
    uint32_t width, height;
    int bitDepth, colorType;
    std::vector<std::vector<uint32_t>> pixels;  // samples per pixel, row-major
    Bytes plte{}, trns{};
    bool interlaced = false;
    // Further chunks (type, body): after the header, and after the image data.
    std::vector<std::pair<std::string, Bytes>> afterHeader{}, afterData{};
    std::vector<int> filters{};  // filter type of each row in turn (none when empty); not interlaced
    size_t dataChunks = 1;       // the image data spread over this many chunks
};

int channels(int colorType) {
    switch (colorType) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    default: return 4;
    }
}

uint8_t paethPredictor(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters filter-0 rows of `stride` bytes (plus their filter byte) with the fixture's filter types.
void applyFilters(const Fixture& f, size_t stride, Bytes& raw) {
    const size_t bpp = std::max<size_t>(1, size_t(channels(f.colorType) * f.bitDepth / 8));
    Bytes above(stride, 0);
    for (size_t y = 0; y < f.height; ++y) {
        uint8_t* row = &raw[y * (stride + 1)];
        const Bytes plain(row + 1, row + 1 + stride);
        const int type = f.filters[y % f.filters.size()];
        row[0] = uint8_t(type);
        for (size_t i = 0; i < stride; ++i) {
            const int a = i >= bpp ? plain[i - bpp] : 0, b = above[i], c = i >= bpp ? above[i - bpp] : 0;
            const int predictor = type == 1   ? a
                                  : type == 2 ? b
                                  : type == 3 ? (a + b) / 2
                                  : type == 4 ? paethPredictor(a, b, c)
                                              : 0;
            row[1 + i] = uint8_t(plain[i] - predictor);
        }
        above = plain;
    }
}

// Filter-0 scanlines of the given pixel coordinates.
void scanlines(const Fixture& f, const std::vector<uint32_t>& xs, const std::vector<uint32_t>& ys, Bytes& raw) {
    int ch = channels(f.colorType);
    for (uint32_t y : ys) {
        raw.push_back(0);
        uint32_t acc = 0;
        int bits = 0;
        for (uint32_t x : xs) {
            for (int c = 0; c < ch; ++c) {
                uint32_t v = f.pixels[y * f.width + x][c];
                if (f.bitDepth == 16) {
                    raw.push_back(uint8_t(v >> 8));
                    raw.push_back(uint8_t(v));
                } else if (f.bitDepth == 8) {
                    raw.push_back(uint8_t(v));
                } else {
                    acc = (acc << f.bitDepth) | v;
                    bits += f.bitDepth;
                    if (bits == 8) {
                        raw.push_back(uint8_t(acc));
                        acc = 0;
                        bits = 0;
                    }
                }
            }
        }
        if (bits) raw.push_back(uint8_t(acc << (8 - bits)));
    }
}

Bytes encodeFixture(const Fixture& f, bool includeIEND = true) {
    Bytes raw;
    if (!f.interlaced) {
        std::vector<uint32_t> xs, ys;
        for (uint32_t x = 0; x < f.width; ++x) xs.push_back(x);
        for (uint32_t y = 0; y < f.height; ++y) ys.push_back(y);
        scanlines(f, xs, ys, raw);
    } else {
        const int start[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
        const int step[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
        for (int p = 0; p < 7; ++p) {
            std::vector<uint32_t> xs, ys;
            for (uint32_t x = start[p][0]; x < f.width; x += step[p][0]) xs.push_back(x);
            for (uint32_t y = start[p][1]; y < f.height; y += step[p][1]) ys.push_back(y);
            if (!xs.empty() && !ys.empty()) scanlines(f, xs, ys, raw);
        }
    }
    if (!f.filters.empty()) applyFilters(f, raw.size() / f.height - 1, raw);
    uLongf zlen = compressBound(uLong(raw.size()));
    Bytes z(zlen);
    compress(z.data(), &zlen, raw.data(), uLong(raw.size()));
    z.resize(zlen);

    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put32(ihdr, f.width);
    put32(ihdr, f.height);
    ihdr.insert(ihdr.end(), {uint8_t(f.bitDepth), uint8_t(f.colorType), 0, 0, uint8_t(f.interlaced ? 1 : 0)});
    chunk(out, "IHDR", ihdr);
    for (const auto& [type, body] : f.afterHeader) chunk(out, type.c_str(), body);
    if (!f.plte.empty()) chunk(out, "PLTE", f.plte);
    if (!f.trns.empty()) chunk(out, "tRNS", f.trns);
    const size_t piece = (z.size() + f.dataChunks - 1) / f.dataChunks;
    for (size_t at = 0; at < z.size(); at += piece)
        chunk(out, "IDAT", Bytes(z.begin() + long(at), z.begin() + long(std::min(z.size(), at + piece))));
    for (const auto& [type, body] : f.afterData) chunk(out, type.c_str(), body);
    if (includeIEND) chunk(out, "IEND", {});
    return out;
}

// The chunk types of a PNG, in order.
std::vector<std::string> chunkTypes(const Bytes& png) {
    std::vector<std::string> types;
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 |
                                png[at + 3];
        types.emplace_back(reinterpret_cast<const char*>(png.data() + at + 4), 4);
        at += 12 + size_t(length);
    }
    return types;
}

Bytes decodeToBytes(const Bytes& png) {
    CGImageRef image = CGImageCreateFromPNGData(png);
    if (!image) return {};
    return image->tightBytes();
}

TEST(Png, DecodesEveryColourTypeToPremultipliedRGBA) {
    struct Case {
        const char* name;
        Fixture f;
        Bytes expected;
    };
    Fixture interlaced{5, 5, 8, 2, {}, {}, {}, true};
    Bytes interlacedExpected;
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 5; ++x) {
            interlaced.pixels.push_back({x * 40, y * 40, x + y});
            interlacedExpected.insert(interlacedExpected.end(),
                                      {uint8_t(x * 40), uint8_t(y * 40), uint8_t(x + y), 255});
        }
    Case cases[] = {
        {"grey 1-bit", {3, 1, 1, 0, {{0}, {1}, {1}}}, {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
        {"grey 16-bit", {3, 1, 16, 0, {{0}, {0x8080}, {0x1234}}}, {0, 0, 0, 255, 128, 128, 128, 255, 18, 18, 18, 255}},
        {"grey+alpha", {1, 1, 8, 4, {{200, 128}}}, {100, 100, 100, 128}},
        {"palette 4-bit with tRNS",
         {3, 1, 4, 3, {{0}, {1}, {2}}, {255, 0, 0, 0, 255, 0, 0, 0, 255}, {255, 0}},
         {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 255}},
        {"RGB with tRNS key",
         {2, 1, 8, 2, {{10, 20, 30}, {1, 2, 3}}, {}, {0, 10, 0, 20, 0, 30}},
         {0, 0, 0, 0, 1, 2, 3, 255}},
        {"RGBA 16-bit", {1, 1, 16, 6, {{0xFFFF, 0, 0, 0x8000}}}, {128, 0, 0, 128}},
        {"Adam7 RGB", interlaced, interlacedExpected},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeToBytes(encodeFixture(c.f)), c.expected) << c.name;
}

// Every row filter, in 8-bit RGB and RGBA (read without libpng) and 16-bit RGBA (read by libpng), with the image
// data spread over several chunks: the pixels come out as they went in.
TEST(Png, UndoesEveryRowFilter) {
    struct Case {
        const char* name;
        int bitDepth, colorType;
    } kinds[] = {{"RGBA", 8, 6}, {"RGB", 8, 2}, {"RGBA 16-bit", 16, 6}};
    for (const Case& kind : kinds)
        for (std::vector<int> filters : {std::vector<int>{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2}, {3}, {4}}) {
            SCOPED_TRACE(std::string(kind.name) + " from filter " + std::to_string(filters[0]));
            Fixture f{9, 6, kind.bitDepth, kind.colorType, {}};
            f.filters = filters;
            f.dataChunks = 3;
            Bytes expected;
            for (uint32_t i = 0; i < 9 * 6; ++i) {
                const uint32_t r = (i * 97 + 13) % 256, g = (i * 31) % 256, b = (255 - i * 7) % 256;
                const uint32_t a = kind.colorType == 6 ? (i % 5 == 0 ? 0 : i % 3 == 0 ? 128 : 255) : 255;
                const uint32_t scale = kind.bitDepth == 16 ? 257 : 1;
                f.pixels.push_back({r * scale, g * scale, b * scale, a * scale});
                expected.insert(expected.end(), {premultiplyComponent(uint8_t(r), uint8_t(a)),
                                                 premultiplyComponent(uint8_t(g), uint8_t(a)),
                                                 premultiplyComponent(uint8_t(b), uint8_t(a)), uint8_t(a)});
            }
            EXPECT_EQ(decodeToBytes(encodeFixture(f)), expected);
        }
}

TEST(Png, RefusesBadDataAndAbsurdSizesWithoutCrashing) {
    Fixture small{64, 64, 8, 6, {}};
    for (uint32_t i = 0; i < 64 * 64; ++i) small.pixels.push_back({i & 255, (i * 7) & 255, (i * 13) & 255, 255});
    Bytes good = encodeFixture(small);
    ASSERT_FALSE(decodeToBytes(good).empty());

    auto withIHDR = [](uint32_t w, uint32_t h, int depth, int type) {
        Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        Bytes ihdr;
        put32(ihdr, w);
        put32(ihdr, h);
        ihdr.insert(ihdr.end(), {uint8_t(depth), uint8_t(type), 0, 0, 0});
        chunk(out, "IHDR", ihdr);
        Bytes z(64);
        uLongf zlen = 64;
        Bytes raw(5, 0);
        compress(z.data(), &zlen, raw.data(), uLong(raw.size()));
        z.resize(zlen);
        chunk(out, "IDAT", z);
        chunk(out, "IEND", {});
        return out;
    };
    Bytes badCRC = good;
    badCRC[29] ^= 0xFF;  // inside the IHDR's CRC
    Bytes garbageIDAT = good;
    for (size_t i = 41; i < 80; ++i) garbageIDAT[i] = uint8_t(i * 31);

    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}},
        {"signature only", Bytes(good.begin(), good.begin() + 8)},
        {"truncated header", Bytes(good.begin(), good.begin() + 20)},
        {"truncated image data", Bytes(good.begin(), good.begin() + long(good.size() / 2))},
        {"corrupt header CRC", badCRC},
        {"garbage compressed data", garbageIDAT},
        {"zero width", withIHDR(0, 10, 8, 6)},
        {"wider than 65535", withIHDR(70000, 1, 8, 6)},
        {"more than 2^28 pixels", withIHDR(20000, 20000, 8, 6)},
        {"invalid depth for RGB", withIHDR(1, 1, 4, 2)},
    };
    for (const Case& c : cases) EXPECT_EQ(CGImageCreateFromPNGData(c.data), nullptr) << c.name;
    EXPECT_EQ(CGImageCreateFromPNGData(std::nullopt), nullptr);
    EXPECT_EQ(CGImageCreateFromPNGData(Bytes{}), nullptr);

    // All pixel data present but no end chunk: the image is kept.
    EXPECT_EQ(decodeToBytes(encodeFixture(small, false)), decodeToBytes(good));
}

// Under an address space 8 MB larger than the process holds (as `ulimit -v` leaves a program), the decodes of two
// pictures of 36 MB (the common kind, inflated whole, and a grey one, which libpng decodes) fail saying that memory ran
// out, and damaged bytes fail without saying so; with the limit lifted, the same bytes decode. Exits 0 when all holds.
[[noreturn]] void decodeShortOfMemory() {
    const auto check = testing::exitUnless;
    const Bytes pictures[] = {testing::flatPNG(3000, 3000, 2), testing::flatPNG(3000, 3000, 0)};
    Bytes damaged = testing::flatPNG(64, 64, 2);
    damaged.resize(damaged.size() - 20);  // its image data cut short
    check(testing::limitAddressSpaceTo(8 << 20), "the address space could not be limited");
    for (const Bytes& png : pictures) {
        bool outOfMemory = false;
        check(!decodePNG(png, nullptr, &outOfMemory) && outOfMemory, "a decode short of memory did not say so");
    }
    bool outOfMemory = true;
    check(!decodePNG(damaged, nullptr, &outOfMemory) && !outOfMemory, "damaged bytes were told as memory short");
    check(testing::unlimitAddressSpace(), "the address space could not be unlimited");
    for (const Bytes& png : pictures) {
        const auto decoded = decodePNG(png, nullptr, &outOfMemory);
        check(decoded && decoded->width == 3000 && decoded->pixel(2999, 2999)[0] == 0x80 && !outOfMemory,
              "the picture did not decode once memory was back");
    }
    std::_Exit(0);
}

// Before, a decode short of memory answered as damaged bytes do, and its picture was kept as one that does not decode.
TEST(PngDeathTest, ADecodeShortOfMemorySaysSoAndTheSameBytesDecodeOnceMemoryIsBack) {
    if (FM_UNDER_SANITIZER) GTEST_SKIP() << "the sanitizer's allocator does not answer a refused allocation";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(decodeShortOfMemory(), ::testing::ExitedWithCode(0), "");
}

// Decoded a row at a time: the same rows as decoded whole, for every kind of file the whole decoder takes but
// interlaced ones; damaged data decodes no further than its rows reach and is never complete.
TEST(Png, DecodingRowByRowGivesTheRowsOfTheWholeDecode) {
    struct Rows {
        std::vector<uint8_t> bytes;
        int rows = 0;
        bool told = false;
        static bool sink(void* context, int row, const uint8_t* pixels) {
            auto* self = static_cast<Rows*>(context);
            if (row < 0) return self->told = true;
            EXPECT_EQ(row, self->rows);
            self->bytes.insert(self->bytes.end(), pixels, pixels + 4 * 9);
            ++self->rows;
            return true;
        }
    };
    auto fixture = [](int depth, int colorType, bool interlaced) {
        Fixture f{9, 6, depth, colorType, {}};
        f.interlaced = interlaced;
        const uint32_t top = (1u << depth) - 1;
        for (uint32_t i = 0; i < 9 * 6; ++i) {
            const uint32_t v = (i * 37 + 5) % (top + 1);
            f.pixels.push_back({v, top - v, (v * 3) % (top + 1), i % 4 == 0 ? 0 : top});
        }
        if (colorType == 3) {
            for (int i = 0; i < 256; ++i) f.plte.insert(f.plte.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
            f.trns = {0, 128, 255};
        }
        return encodeFixture(f);
    };
    const struct {
        const char* name;
        Bytes png;
        bool interlaced;
    } cases[] = {
        {"RGBA 8", fixture(8, 6, false), false},    {"RGB 16", fixture(16, 2, false), false},
        {"grey 1", fixture(1, 0, false), false},    {"grey and alpha 8", fixture(8, 4, false), false},
        {"palette 8", fixture(8, 3, false), false}, {"interlaced RGBA", fixture(8, 6, true), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rows rows;
        const PNGRowsResult result = decodePNGRows(c.png, &Rows::sink, &rows);
        EXPECT_EQ(result.interlaced, c.interlaced);
        EXPECT_EQ(result.complete, !c.interlaced);
        if (c.interlaced) continue;
        EXPECT_EQ(result.width, 9u);
        EXPECT_EQ(result.height, 6u);
        EXPECT_TRUE(rows.told);
        EXPECT_EQ(rows.bytes, decodeToBytes(c.png));
    }
    // Data cut short: the rows it holds, then no more; never complete.
    Fixture tall{16, 64, 8, 2, {}};
    for (uint32_t i = 0; i < 16 * 64; ++i) tall.pixels.push_back({(i * 131) & 255, (i * 7) & 255, i & 255});
    Bytes whole = encodeFixture(tall);
    Rows cut;
    const Bytes half(whole.begin(), whole.begin() + long(whole.size() / 2));
    EXPECT_FALSE(decodePNGRows(half, &Rows::sink, &cut).complete);
    EXPECT_LT(cut.rows, 64);
    EXPECT_FALSE(decodePNGRows(Bytes{'G', 'I', 'F'}, &Rows::sink, &cut).complete);
}

// A picture of many rows is inflated a band at a time: every row of it, whatever filter and chunk it is in, is the
// whole decode's; image data whose stream ends early (its chunks whole) gives the rows it holds, each as decoded whole,
// and is never complete.
TEST(Png, RowsOfAPictureOfManyBandsAreTheWholeDecodesEvenWhereItsDataEndsEarly) {
    Fixture noise{300, 400, 8, 6, {}};
    noise.filters = {0, 1, 2, 3, 4, 2, 4};
    noise.dataChunks = 7;
    uint32_t state = 12345;
    for (uint32_t i = 0; i < 300 * 400; ++i) {
        state = state * 1664525u + 1013904223u;
        noise.pixels.push_back({state >> 24, (state >> 16) & 255, (state >> 8) & 255, (state >> 4) % 3 ? 255u : 90u});
    }
    const Bytes whole = encodeFixture(noise);
    const Bytes expected = decodeToBytes(whole);
    ASSERT_EQ(expected.size(), size_t(300 * 400 * 4));
    struct Rows {
        Bytes bytes;
        static bool sink(void* context, int row, const uint8_t* pixels) {
            if (row >= 0)
                static_cast<Rows*>(context)->bytes.insert(static_cast<Rows*>(context)->bytes.end(), pixels,
                                                          pixels + 300 * 4);
            return true;
        }
    };
    Rows all;
    EXPECT_TRUE(decodePNGRows(whole, &Rows::sink, &all).complete);
    EXPECT_TRUE(all.bytes == expected);

    // The same rows, the stream cut at two thirds and laid in whole chunks.
    Bytes raw;
    for (size_t at = 8; at + 12 <= whole.size();) {
        const uint32_t length = uint32_t(whole[at]) << 24 | uint32_t(whole[at + 1]) << 16 |
                                uint32_t(whole[at + 2]) << 8 | whole[at + 3];
        if (std::string(reinterpret_cast<const char*>(whole.data() + at + 4), 4) == "IDAT")
            raw.insert(raw.end(), whole.begin() + long(at + 8), whole.begin() + long(at + 8 + length));
        at += 12 + size_t(length);
    }
    Bytes cut(whole.begin(), whole.begin() + 33);  // the signature and the header
    chunk(cut, "IDAT", Bytes(raw.begin(), raw.begin() + long(raw.size() * 2 / 3)));
    chunk(cut, "IEND", {});
    Rows some;
    EXPECT_FALSE(decodePNGRows(cut, &Rows::sink, &some).complete);
    const size_t rows = some.bytes.size() / (300 * 4);
    EXPECT_GT(rows, 100u);
    EXPECT_LT(rows, 400u);
    EXPECT_TRUE(std::equal(some.bytes.begin(), some.bytes.end(), expected.begin())) << "the rows it holds";

    // The whole stream with empty image data chunks among its pieces after the first band's (a writer may flush
    // one): every row.
    Bytes spaced(whole.begin(), whole.begin() + 33);
    for (size_t at = 0, piece = raw.size() / 3; at < raw.size(); at += piece, piece = 5000) {
        chunk(spaced, "IDAT", Bytes(raw.begin() + long(at), raw.begin() + long(std::min(raw.size(), at + piece))));
        chunk(spaced, "IDAT", {});
    }
    chunk(spaced, "IEND", {});
    Rows spacedRows;
    EXPECT_TRUE(decodePNGRows(spaced, &Rows::sink, &spacedRows).complete);
    EXPECT_TRUE(spacedRows.bytes == expected);
}

TEST(Png, KeepsOnlyTheChunksThatDecideThePixels) {
    // A palette picture with transparency whose file also carries what other readers apply or show: gamma,
    // chromaticities, an sRGB intent, significant bits, a physical size, texts and a time.
    Fixture f{4,
              2,
              8,
              3,
              {{0}, {1}, {2}, {3}, {3}, {2}, {1}, {0}},
              {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9},
              {128, 255, 0}};
    Bytes chromaticities;
    for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) put32(chromaticities, v);
    Bytes size;
    put32(size, 2835);
    put32(size, 2835);
    size.push_back(1);
    f.afterHeader = {
        {"gAMA", {0, 0, 0xB1, 0x8F}}, {"cHRM", chromaticities}, {"sRGB", {0}},
        {"sBIT", {5, 6, 5}},          {"pHYs", size},           {"tEXt", {'K', 'e', 'y', 0, 'v', 'a', 'l'}}};
    f.afterData = {{"tIME", {7, 232, 1, 2, 3, 4, 5}}, {"tEXt", {'A', 0, 'b'}}};
    const Bytes original = encodeFixture(f);
    const auto kept = pngWithDrawnChunksOnly(original);
    ASSERT_TRUE(kept);
    EXPECT_EQ(chunkTypes(*kept), (std::vector<std::string>{"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}));
    ASSERT_FALSE(decodeToBytes(original).empty());
    EXPECT_EQ(decodeToBytes(*kept), decodeToBytes(original));
    // A file that holds only drawn chunks is kept byte for byte; nothing after the end chunk is kept.
    Fixture plain = f;
    plain.afterHeader.clear();
    plain.afterData.clear();
    EXPECT_EQ(*kept, encodeFixture(plain));
    Bytes trailing = encodeFixture(plain);
    trailing.insert(trailing.end(), {0, 0, 0, 0, 't', 'E', 'X', 't', 1, 2, 3, 4});
    EXPECT_EQ(pngWithDrawnChunksOnly(trailing), encodeFixture(plain));

    // Not a well-formed sequence of chunks from the header to the end: none.
    Bytes lengthPastEnd = original;
    lengthPastEnd[8] = 0x7F;
    Bytes headerNotFirst = encodeFixture(plain);
    std::memcpy(headerNotFirst.data() + 12, "gAMA", 4);
    struct Case {
        const char* name;
        Bytes data;
    } refused[] = {
        {"no end chunk", encodeFixture(plain, false)},
        {"cut inside a chunk", Bytes(original.begin(), original.begin() + 40)},
        {"a length beyond the data", lengthPastEnd},
        {"no header first", headerNotFirst},
        {"not a PNG", {'G', 'I', 'F', '8', '9', 'a'}},
    };
    for (const Case& c : refused) EXPECT_FALSE(pngWithDrawnChunksOnly(c.data)) << c.name;
}

Bitmap everyPremultipliedValue() {
    // Row a holds alpha a; red, green and blue run through every valid value 0..a.
    Bitmap b = Bitmap::make(256, 256);
    for (int a = 0; a < 256; ++a)
        for (int x = 0; x < 256; ++x) {
            uint8_t* p = b.pixel(x, a);
            p[0] = uint8_t(std::min(x, a));
            p[1] = uint8_t(a - std::min(x, a));
            p[2] = uint8_t(std::min(x / 2, a));
            p[3] = uint8_t(a);
        }
    return b;
}

TEST(Png, EncodeThenDecodeGivesTheSameBitmap) {
    Bitmap b = everyPremultipliedValue();
    std::optional<Bytes> png = CGImageConvertToPNGData(makeImage(b));
    ASSERT_TRUE(png);
    CGImageRef back = CGImageCreateFromPNGData(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 256);
    EXPECT_EQ(back->height, 256);
    EXPECT_TRUE(back->samePixels(b));

    // Padded rows encode like tight ones.
    Bitmap padded = b;
    padded.bytesPerRow = 256 * 4 + 12;
    padded.data.assign(padded.bytesPerRow * 256, 0x77);
    for (int y = 0; y < 256; ++y) std::copy(b.row(y), b.row(y) + 1024, padded.row(y));
    EXPECT_EQ(encodePNG(padded), png);

    EXPECT_FALSE(CGImageConvertToPNGData(nullptr));
    EXPECT_FALSE(encodePNG(Bitmap::make(0, 3)));
}

TEST(Png, FfmpegReadsOurFilesAsStraightRGBA) {
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
    Bitmap b = everyPremultipliedValue();
    std::optional<Bytes> png = encodePNG(b);
    ASSERT_TRUE(png);
    char path[] = "/tmp/fm_png_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, png->data(), png->size()), ssize_t(png->size()));
    close(fd);
    std::string cmd = std::string("ffmpeg -v error -i ") + path + " -f rawvideo -pix_fmt rgba -";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    Bytes raw;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) raw.insert(raw.end(), buf, buf + n);
    EXPECT_EQ(pclose(p), 0);
    unlink(path);
    EXPECT_EQ(raw, straightRGBAFromBitmap(b));
}

}  // namespace
}  // namespace fm
