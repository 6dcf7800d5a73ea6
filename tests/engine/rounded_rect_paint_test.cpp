// Rounded rectangles painted straight into pixels, held against cairo filling the same paths (the fill, then the
// border's band even-odd) over the same pixels.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/RoundedRectPaint.h"
#include "platform/graphics/Drawing.h"

namespace fm {
namespace {

struct Case {
    const char* name;
    double x, y, w, h, r, b;  // layer units
    double sx, sy;            // device pixels a unit
    uint32_t fill, border;    // R, G, B, A packed, 0 for none
    double opacity;
};

constexpr int kSize = 96;

// A backdrop every pixel of which differs from its neighbours, translucent in places.
std::vector<uint32_t> backdrop() {
    std::vector<uint32_t> pixels(size_t(kSize) * kSize);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const uint32_t a = (x + y) % 3 ? 255 : 128;
            const uint32_t r = uint32_t(x * 2) * a / 255, g = uint32_t(y * 2) * a / 255,
                           b = uint32_t((x ^ y) & 0x7F) * a / 255;
            pixels[size_t(y) * kSize + size_t(x)] = a << 24 | r << 16 | g << 8 | b;
        }
    return pixels;
}

// What cairo draws for the case (as the layer program draws a rounded layer), clipped to [x0, x1) x [y0, y1).
std::vector<uint32_t> by_cairo(const Case& c, int x0, int y0, int x1, int y1) {
    std::vector<uint32_t> pixels = backdrop();
    cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<uint8_t*>(pixels.data()),
                                                             CAIRO_FORMAT_ARGB32, kSize, kSize, kSize * 4);
    cairo_t* cr = cairo_create(s);
    cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    cairo_clip(cr);
    cairo_matrix_t m;
    cairo_matrix_init(&m, c.sx, 0, 0, c.sy, c.x, c.y);
    cairo_transform(cr, &m);
    auto colour = [&](uint32_t v) {
        cairo_set_source_rgba(cr, (v & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, ((v >> 16) & 0xFF) / 255.0,
                              (v >> 24) / 255.0 * c.opacity);
    };
    if (c.fill) {
        cairoRoundedRectangle(cr, c.w, c.h, c.r);
        colour(c.fill);
        cairo_fill(cr);
    }
    if (c.border) {
        cairoRoundedRectangle(cr, c.w, c.h, c.r);
        if (2 * c.b < c.w && 2 * c.b < c.h) {
            cairo_translate(cr, c.b, c.b);
            cairoRoundedRectangle(cr, c.w - 2 * c.b, c.h - 2 * c.b, std::fmax(c.r - c.b, 0.0));
        }
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        colour(c.border);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return pixels;
}

std::vector<uint32_t> painted(const Case& c, int x0, int y0, int x1, int y1) {
    std::vector<uint32_t> pixels = backdrop();
    const double r = std::fmin(c.r, std::fmin(c.w, c.h) / 2);
    RoundedPaint paint;
    paint.outer = RoundedBox{c.x, c.y, c.x + c.sx * c.w, c.y + c.sy * c.h, c.sx * r, c.sy * r};
    RoundedBox inner;
    if (c.border && 2 * c.b < c.w && 2 * c.b < c.h) {
        const double ri = std::fmin(std::fmax(c.r - c.b, 0.0), std::fmin(c.w - 2 * c.b, c.h - 2 * c.b) / 2);
        inner = RoundedBox{c.x + c.sx * c.b,         c.y + c.sy * c.b, c.x + c.sx * (c.w - c.b),
                           c.y + c.sy * (c.h - c.b), c.sx * ri,        c.sy * ri};
        paint.inner = &inner;
    }
    paint.fill = c.fill ? premultipliedWord(c.fill, c.opacity) : 0;
    paint.border = c.border ? premultipliedWord(c.border, c.opacity) : 0;
    paintRoundedRect(PixelArea{reinterpret_cast<uint8_t*>(pixels.data()), kSize * 4, x0, y0, x1, y1}, paint);
    return pixels;
}

int channel_difference(uint32_t a, uint32_t b) {
    int d = 0;
    for (int shift = 0; shift < 32; shift += 8)
        d = std::max(d, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
    return d;
}

// Fills and borders, off the pixel grid, scaled unevenly, with corners wider than the border and narrower, borders
// as wide as the shape, translucent colours and tiny shapes: the painter agrees with cairo within an anti-aliased
// edge's rounding and leaves every pixel outside its area as it was.
TEST(RoundedRectPaint, AgreesWithCairosFillOfThePath) {
    const uint32_t red = 0xFF2020E0u, dark = 0xFF202020u, blue_half = 0x80E04020u;
    const Case cases[] = {
        {"card", 10.3, 7.6, 42, 48, 8, 2, 1, 1, red, dark, 1},
        {"card on whole pixels", 10, 8, 42, 48, 8, 2, 1, 1, red, dark, 1},
        {"fill only", 3.5, 20.25, 80, 30, 12, 0, 1, 1, red, 0, 1},
        {"border only", 5.7, 5.2, 60, 40, 10, 3, 1, 1, 0, dark, 1},
        {"translucent", 12.1, 9.9, 50, 50, 20, 4, 1, 1, blue_half, red, 0.7},
        {"circle", 20.5, 20.5, 40, 40, 100, 5, 1, 1, red, blue_half, 1},
        {"border wider than the radius", 8.2, 30.4, 70, 30, 4, 7, 1, 1, red, dark, 1},
        {"border over the whole shape", 30.6, 30.3, 12, 10, 5, 6, 1, 1, red, dark, 1},
        {"scaled unevenly", 6.4, 11.8, 40, 30, 10, 2, 1.8, 1.3, red, dark, 1},
        {"scaled down", 40.2, 40.7, 60, 30, 12, 3, 0.5, 0.4, red, dark, 1},
        {"narrow", 44.3, 10.1, 3, 60, 1.5, 0, 1, 1, red, 0, 1},
        {"less than a pixel", 50.4, 50.6, 0.7, 0.8, 0.3, 0, 1, 1, red, 0, 1},
    };
    struct Clip {
        int x0, y0, x1, y1;
    };
    const Clip clips[] = {{0, 0, kSize, kSize}, {17, 13, 61, 58}};
    for (const Case& c : cases)
        for (const Clip& k : clips) {
            SCOPED_TRACE(::testing::Message() << c.name << ", clip " << k.x0 << "," << k.y0);
            const std::vector<uint32_t> want = by_cairo(c, k.x0, k.y0, k.x1, k.y1);
            const std::vector<uint32_t> got = painted(c, k.x0, k.y0, k.x1, k.y1);
            const std::vector<uint32_t> before = backdrop();
            int worst = 0, off = 0;
            for (int y = 0; y < kSize; ++y)
                for (int x = 0; x < kSize; ++x) {
                    const size_t i = size_t(y) * kSize + size_t(x);
                    if (x < k.x0 || x >= k.x1 || y < k.y0 || y >= k.y1) {
                        ASSERT_EQ(got[i], before[i]) << "outside the area at " << x << "," << y;
                        continue;
                    }
                    const int d = channel_difference(got[i], want[i]);
                    worst = std::max(worst, d);
                    off += d > 2;
                }
            // Cairo flattens the arcs into chords a tenth of a pixel inside them, and takes its lines' ends to a 256th:
            // edge pixels differ by a few levels, never by more than the golden images allow, and only along the
            // outlines (the shape's and the border's inner one).
            EXPECT_LE(worst, 24);
            EXPECT_LE(off, 2 * 2 * (c.sx * c.w + c.sy * c.h) + 8) << "pixels more than 2 levels from cairo's";
        }
}

}  // namespace
}  // namespace fm
