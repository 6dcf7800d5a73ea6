/*
 * Draws a shadow into the rect 10..90 of a white 100x100 surface at angles 0, 90 and 180. It
 * checks that the side the angle starts from is darkened to about 85%, the far side stays nearly
 * white, and pixels outside the rect are untouched. It also checks that the caller's cairo
 * operator and source survive the call.
 */
#include <gtest/gtest.h>

#include <cairo.h>

#include "platform/graphics/Drawing.h"

using namespace fm;

namespace {
// Red channel of the pixel at (x, y) of an opaque ARGB32 surface.
int redAt(cairo_surface_t* surface, int x, int y) {
    // Flushing first makes pending drawing reach the pixel data. In ARGB32 each pixel is a native
    // 32-bit word, with red in bits 16 to 23.
    cairo_surface_flush(surface);
    const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    uint32_t pixel = reinterpret_cast<const uint32_t*>(row)[x];
    return (pixel >> 16) & 0xff;
}
}  // namespace

TEST(Drawing, ShadowDarkensFromTheStartSideAndLeavesTheOutsideAlone) {
    struct Case {
        double angle;
        int darkX, darkY, lightX, lightY;
    } cases[] = {{0, 11, 50, 88, 50}, {90, 50, 11, 50, 88}, {180, 88, 50, 11, 50}};
    for (const auto& c : cases) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 100);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0, 1, 0);  // state that must survive the call
        drawShadowInRect(cr, CGRect{{10, 10}, {80, 80}}, c.angle);
        int dark = redAt(surface, c.darkX, c.darkY), light = redAt(surface, c.lightX, c.lightY);
        EXPECT_NEAR(dark, 255 * 0.85, 3) << c.angle;  // multiply by 1 - 0.15 at the start
        EXPECT_GT(light, 250) << c.angle;
        EXPECT_EQ(redAt(surface, 5, 5), 255) << c.angle;
        EXPECT_EQ(cairo_get_operator(cr), CAIRO_OPERATOR_OVER);
        double r, g, b, a;
        EXPECT_EQ(cairo_pattern_get_rgba(cairo_get_source(cr), &r, &g, &b, &a), CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(g, 1.0);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
}
