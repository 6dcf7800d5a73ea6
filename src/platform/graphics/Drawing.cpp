#include "platform/graphics/Drawing.h"

#include <cmath>

namespace fm {

void drawShadowInRect(cairo_t* context, CGRect rect, double angleDegrees) {
    if (!context) return;
    rect = CGRectStandardize(rect);
    const double radians = angleDegrees * kPi / 180.0;
    const double dx = std::cos(radians), dy = std::sin(radians);
    const double cx = rect.origin.x + rect.size.width / 2, cy = rect.origin.y + rect.size.height / 2;
    // The gradient line passes through the centre and reaches the farthest corners, so the whole rect is
    // covered from the first colour to the last.
    const double half = (std::fabs(rect.size.width * dx) + std::fabs(rect.size.height * dy)) / 2;
    cairo_save(context);
    cairo_pattern_t* gradient = cairo_pattern_create_linear(cx - dx * half, cy - dy * half, cx + dx * half,
                                                            cy + dy * half);
    cairo_pattern_add_color_stop_rgba(gradient, 0, 0, 0, 0, 0.15);
    cairo_pattern_add_color_stop_rgba(gradient, 1, 0, 0, 0, 0);
    cairo_rectangle(context, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
    cairo_set_source(context, gradient);
    cairo_set_operator(context, CAIRO_OPERATOR_MULTIPLY);
    cairo_fill(context);
    cairo_pattern_destroy(gradient);
    cairo_restore(context);
}

}  // namespace fm
