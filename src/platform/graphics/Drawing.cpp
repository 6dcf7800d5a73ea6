/*
 * Two cairo helpers. One adds a rounded-rectangle path at the origin for the caller to fill or
 * stroke. The other fills a rect with a fading black gradient under the multiply operator, inside
 * a save/restore pair.
 */
#include "platform/graphics/Drawing.h"

#include <cmath>

namespace fm {

// With r clamped to half the shorter side, opposite corner arcs meet but never overlap. The path
// starts just after the top-left corner and runs clockwise on a y-down surface.
void cairoRoundedRectangle(cairo_t* cr, double w, double h, double r) {
    r = std::fmin(r, std::fmin(w, h) / 2);
    if (r <= 0) {
        cairo_rectangle(cr, 0, 0, w, h);
        return;
    }
    // Distance from the corner to each control point along an edge; r = 10 puts them 4.48 from the
    // corner.
    const double k = r * (1 - 0.5522847498307936);
    cairo_move_to(cr, r, 0);
    cairo_line_to(cr, w - r, 0);
    cairo_curve_to(cr, w - k, 0, w, k, w, r);
    cairo_line_to(cr, w, h - r);
    cairo_curve_to(cr, w, h - k, w - k, h, w - r, h);
    cairo_line_to(cr, r, h);
    cairo_curve_to(cr, k, h, 0, h - k, 0, h - r);
    cairo_line_to(cr, 0, r);
    cairo_curve_to(cr, 0, k, k, 0, r, 0);
    cairo_close_path(cr);
}

void drawShadowInRect(cairo_t* context, CGRect rect, double angleDegrees) {
    // The rect is standardised, so a negative width or height shades the same area.
    if (!context) return;
    rect = CGRectStandardize(rect);
    const double radians = angleDegrees * kPi / 180.0;
    const double dx = std::cos(radians), dy = std::sin(radians);
    const double cx = rect.origin.x + rect.size.width / 2, cy = rect.origin.y + rect.size.height / 2;
    // The gradient line passes through the centre and reaches the farthest corners, so the whole rect is
    // covered from the first colour to the last.
    const double half = (std::fabs(rect.size.width * dx) + std::fabs(rect.size.height * dy)) / 2;
    cairo_save(context);
    // Ends at ±half from the centre. For 100 x 50 at 45°, half = (70.7 + 35.4) / 2 ≈ 53.0, which
    // equals the farthest corner's projection.
    cairo_pattern_t* gradient = cairo_pattern_create_linear(cx - dx * half, cy - dy * half, cx + dx * half,
                                                            cy + dy * half);
    cairo_pattern_add_color_stop_rgba(gradient, 0, 0, 0, 0, 0.15);
    cairo_pattern_add_color_stop_rgba(gradient, 1, 0, 0, 0, 0);
    cairo_rectangle(context, rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
    cairo_set_source(context, gradient);
    cairo_set_operator(context, CAIRO_OPERATOR_MULTIPLY);
    cairo_fill(context);
    // cairo_set_source took its own reference, so this drops only the local one; restore then
    // brings back the previous source and operator.
    cairo_pattern_destroy(gradient);
    cairo_restore(context);
}

}  // namespace fm
