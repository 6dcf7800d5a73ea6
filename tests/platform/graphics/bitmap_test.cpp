#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/graphics/Bitmap.h"

namespace fm {
namespace {

Bitmap pixels(int w, int h, std::vector<uint8_t> rgba) {
    Bitmap b = Bitmap::make(w, h);
    std::memcpy(b.data.data(), rgba.data(), rgba.size());
    return b;
}

TEST(Bitmap, PremultiplyRoundTripKeepsEveryValidPixel) {
    for (int a = 0; a <= 255; ++a)
        for (int c = 0; c <= a; ++c) {
            uint8_t straight = unpremultiplyComponent(uint8_t(c), uint8_t(a));
            ASSERT_EQ(premultiplyComponent(straight, uint8_t(a)), a == 0 ? 0 : c) << c << "/" << a;
        }
    // Components above alpha (invalid input) saturate rather than wrap.
    EXPECT_EQ(unpremultiplyComponent(200, 100), 255);
}

TEST(Bitmap, PremultiplyingARowLeavesOpaquePixelsAndPremultipliesEveryOther) {
    // Rows of 1 to 11 pixels, opaque but for one or two translucent pixels anywhere (runs of opaque pixels are
    // passed over several at a time): each pixel comes out as premultiplying it alone gives.
    for (size_t count = 1; count <= 11; ++count)
        for (size_t at = 0; at < count; ++at)
            for (size_t second : {count, count - 1, at / 2}) {
                std::vector<uint8_t> row(count * 4);
                for (size_t i = 0; i < count; ++i) {
                    const bool translucent = i == at || i == second;
                    row[i * 4] = uint8_t(200 - i), row[i * 4 + 1] = uint8_t(100 + i), row[i * 4 + 2] = 77;
                    row[i * 4 + 3] = translucent ? uint8_t(128 + i) : 255;
                }
                std::vector<uint8_t> expected = row;
                for (size_t i = 0; i < count; ++i)
                    for (int c = 0; c < 3; ++c)
                        expected[i * 4 + c] = premultiplyComponent(row[i * 4 + c], row[i * 4 + 3]);
                premultiplyStraightRGBA(row.data(), count);
                ASSERT_EQ(row, expected) << count << " pixels, translucent at " << at << " and " << second;
            }
}

TEST(Bitmap, ConvertersAgreeOnChannelOrder) {
    // Two pixels: opaque (10, 20, 30) and half-transparent premultiplied (40, 50, 60, 128).
    Bitmap b = pixels(2, 1, {10, 20, 30, 255, 40, 50, 60, 128});

    std::vector<uint8_t> argb = premultipliedARGBFromBitmap(b);
    EXPECT_EQ(argb, (std::vector<uint8_t>{255, 10, 20, 30, 128, 40, 50, 60}));
    EXPECT_TRUE(bitmapFromPremultipliedARGB(argb.data(), 2, 1, 8).samePixels(b));

    std::vector<uint8_t> bgra(8);
    bitmapToBGRA(b, bgra.data(), 8);
    EXPECT_EQ(bgra, (std::vector<uint8_t>{30, 20, 10, 255, 60, 50, 40, 128}));
    EXPECT_TRUE(bitmapFromBGRA(bgra.data(), 2, 1, 8, AlphaMode::Premultiplied).samePixels(b));
    Bitmap opaque = bitmapFromBGRA(bgra.data(), 2, 1, 8, AlphaMode::Opaque);
    EXPECT_EQ(opaque.tightBytes(), (std::vector<uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
    const uint8_t straightBGRA[] = {200, 100, 0, 128};
    EXPECT_EQ(bitmapFromBGRA(straightBGRA, 1, 1, 4, AlphaMode::Straight).tightBytes(),
              (std::vector<uint8_t>{0, 50, 100, 128}));

    std::vector<uint8_t> straight = straightRGBAFromBitmap(b);
    EXPECT_EQ(straight, (std::vector<uint8_t>{10, 20, 30, 255, 80, 100, 120, 128}));
    EXPECT_TRUE(bitmapFromStraightRGBA(straight.data(), 2, 1, 8).samePixels(b));

    // Premultiplied input whose colour exceeds its alpha is clamped into a valid pixel.
    const uint8_t badARGB[] = {10, 200, 5, 10};
    EXPECT_EQ(bitmapFromPremultipliedARGB(badARGB, 1, 1, 4).tightBytes(), (std::vector<uint8_t>{10, 5, 10, 10}));
}

TEST(Bitmap, CairoSurfacesConvertBothWays) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 3, 2);
    cairo_t* cr = cairo_create(s);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 1, 0, 0, 0.5);
    cairo_rectangle(cr, 0, 0, 1, 1);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 0, 0, 1, 1);
    cairo_rectangle(cr, 2, 1, 1, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(s);

    Bitmap b = bitmapFromCairoARGB32(cairo_image_surface_get_data(s), 3, 2, cairo_image_surface_get_stride(s));
    EXPECT_EQ(b.tightBytes(), (std::vector<uint8_t>{128, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0,   0,  //
                                                    0,   0, 0, 0,   0, 0, 0, 0, 0, 0, 255, 255}));

    // Back into a fresh surface: cairo reads the same pixels.
    cairo_surface_t* t = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 3, 2);
    cairo_surface_flush(t);
    bitmapToCairoARGB32(b, cairo_image_surface_get_data(t), cairo_image_surface_get_stride(t));
    cairo_surface_mark_dirty(t);
    int stride = cairo_image_surface_get_stride(t);
    EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(s), cairo_image_surface_get_data(t), size_t(stride) * 2), 0);
    cairo_surface_destroy(t);
    cairo_surface_destroy(s);
}

TEST(Bitmap, AreaScalingIsExactAndPremultiplied) {
    // 2x2 to 1x1: the mean, rounded to nearest.
    Bitmap quad = pixels(2, 2, {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 1, 1, 1, 255});
    EXPECT_EQ(scaleBitmap(quad, 1, 1).tightBytes(), (std::vector<uint8_t>{128, 128, 128, 255}));

    // 3 to 2: each output pixel covers one and a half source pixels.
    Bitmap row = pixels(3, 1, {0, 0, 0, 255, 90, 90, 90, 255, 180, 180, 180, 255});
    EXPECT_EQ(scaleBitmap(row, 2, 1).tightBytes(), (std::vector<uint8_t>{30, 30, 30, 255, 150, 150, 150, 255}));

    // A transparent neighbour dilutes alpha but does not darken the colour once un-premultiplied.
    Bitmap redAndClear = pixels(2, 1, {255, 0, 0, 255, 0, 0, 0, 0});
    EXPECT_EQ(scaleBitmap(redAndClear, 1, 1).tightBytes(), (std::vector<uint8_t>{128, 0, 0, 128}));

    // Upscaling repeats pixels; an empty source gives a transparent bitmap, a zero target an empty one.
    Bitmap one = pixels(1, 1, {1, 2, 3, 4});
    EXPECT_EQ(scaleBitmap(one, 2, 2).tightBytes(),
              (std::vector<uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}));
    Bitmap fromEmpty = scaleBitmap(Bitmap::make(0, 5), 2, 1);
    EXPECT_EQ(fromEmpty.tightBytes(), std::vector<uint8_t>(8, 0));
    EXPECT_TRUE(scaleBitmap(one, 0, 3).empty());

    // A source with padded rows scales like its tight copy.
    Bitmap padded = quad;
    padded.bytesPerRow = 12;
    padded.data.assign(24, 0xEE);
    for (int y = 0; y < 2; ++y) std::memcpy(padded.row(y), quad.row(y), 8);
    EXPECT_TRUE(scaleBitmap(padded, 1, 1).samePixels(scaleBitmap(quad, 1, 1)));
}

TEST(Bitmap, HalvingGivesEachBlocksMeanRoundedToNearest) {
    // Random pixels in padded rows, halved both ways (a mipmap step): every output byte is the mean of its
    // 2 x 2 block, halves rounded up, as the area average gives it.
    std::mt19937 random(5);
    Bitmap source = Bitmap::make(38, 26);
    source.bytesPerRow = 38 * 4 + 12;
    source.data.resize(source.bytesPerRow * 26);
    for (uint8_t& byte : source.data) byte = uint8_t(random());
    const Bitmap half = scaleBitmap(source, 19, 13);
    int roundedUp = 0;
    for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 19 * 4; ++x) {
            const int s = (x / 4) * 8 + x % 4;
            const int sum = source.row(2 * y)[s] + source.row(2 * y)[s + 4] + source.row(2 * y + 1)[s] +
                            source.row(2 * y + 1)[s + 4];
            roundedUp += sum % 4 == 2;
            ASSERT_EQ(half.row(y)[x], (sum + 2) / 4) << x << ", " << y;
        }
    EXPECT_GT(roundedUp, 0);
}

// The area mean of every output pixel, computed the plain way: each source pixel's overlap with the output pixel in
// both directions, the weighted total divided by the source's area, rounded to nearest (halves up).
Bitmap areaMeans(const Bitmap& source, int dw, int dh) {
    const int sw = source.width, sh = source.height;
    auto overlap = [](int64_t out, int64_t in, int src, int dst) {
        // Output pixel `out` spans [out * src, (out + 1) * src), source pixel `in` spans [in * dst, (in + 1) * dst).
        return std::max<int64_t>(0, std::min((out + 1) * src, (in + 1) * dst) - std::max(out * src, in * dst));
    };
    Bitmap out = Bitmap::make(dw, dh);
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x)
            for (int c = 0; c < 4; ++c) {
                int64_t total = 0;
                for (int j = 0; j < sh; ++j) {
                    const int64_t wy = overlap(y, j, sh, dh);
                    for (int i = 0; wy && i < sw; ++i) total += wy * overlap(x, i, sw, dw) * source.pixel(i, j)[c];
                }
                const int64_t area = int64_t(sw) * sh;
                out.pixel(x, y)[c] = uint8_t((total + area / 2) / area);
            }
    return out;
}

// Scaling, whole or as the rows come, gives those means exactly: halvings of even and odd sides (a mipmap chain's
// steps), other reductions and enlargements, in sizes whose figures stay small and ones whose figures do not.
TEST(Bitmap, ScalingGivesEachPixelsAreaMeanWholeOrRowByRow) {
    std::mt19937 random(11);
    const struct {
        int sw, sh, dw, dh;
    } cases[] = {{38, 26, 19, 13}, {39, 27, 20, 14},     {39, 26, 20, 13}, {38, 27, 19, 14},
                 {5, 101, 3, 51},  {64, 48, 7, 5},       {3, 2, 8, 9},     {1, 1, 1, 1},
                 {255, 3, 128, 2}, {301, 257, 151, 129}, {97, 89, 13, 11}, {40, 30, 9, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " + std::to_string(c.dw) + "x" +
                     std::to_string(c.dh));
        Bitmap source = Bitmap::make(c.sw, c.sh);
        for (uint8_t& byte : source.data) byte = uint8_t(random());
        const Bitmap expected = areaMeans(source, c.dw, c.dh);
        Bitmap rows = Bitmap::make(c.dw, c.dh);
        int out = 0;
        RowScaler scaler(c.sw, c.sh, c.dw, c.dh, [&](const uint8_t* row) {
            ASSERT_LT(out, c.dh);
            std::memcpy(rows.row(out++), row, size_t(c.dw) * 4);
        });
        for (int y = 0; y < c.sh; ++y) scaler.addRow(source.row(y));
        EXPECT_EQ(out, c.dh);
        EXPECT_EQ(scaler.rowsOut(), c.dh);
        EXPECT_EQ(rows.tightBytes(), expected.tightBytes());
        EXPECT_EQ(scaleBitmap(source, c.dw, c.dh).tightBytes(), expected.tightBytes());
    }
}

TEST(Bitmap, SamePixelsIgnoresPaddingButNotSize) {
    Bitmap a = pixels(1, 2, {1, 2, 3, 4, 5, 6, 7, 8});
    Bitmap b = a;
    b.bytesPerRow = 8;
    b.data = {1, 2, 3, 4, 9, 9, 9, 9, 5, 6, 7, 8, 0, 0, 0, 0};
    EXPECT_TRUE(a.samePixels(b));
    EXPECT_EQ(b.tightBytes(), a.tightBytes());
    EXPECT_FALSE(a.samePixels(pixels(2, 1, {1, 2, 3, 4, 5, 6, 7, 8})));
}

}  // namespace
}  // namespace fm
