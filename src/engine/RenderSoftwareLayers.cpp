// A layer drawn by the cairo route as the layer program draws it: its fill, its picture over the fill and its border
// over both, at its opacity. Rounded layers without a picture on whole device axes take the rounded-rectangle route:
// painted straight into the frame's pixels (RoundedRectPaint.h) instead of filled by cairo.
#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "engine/RenderSoftware.h"
#include "engine/RenderSoftwareFrame.h"
#include "engine/RuntimeDocument.h"
#include "platform/graphics/Drawing.h"

namespace fm {

namespace software {

void set_colour(cairo_t* cr, uint32_t c, double opacity) {
    cairo_set_source_rgba(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0,
                          (c >> 24) / 255.0 * opacity);
}

void apply_matrix(cairo_t* cr, const Mat23& m) {
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, m.a, m.b, m.c, m.d, m.tx, m.ty);
    cairo_transform(cr, &matrix);
}

double visible_radius(const Layer* l) {
    return l->kind == LAYER_BASIC ? roundedRectVisibleRadius(l->basic.corner_radius, Size2{l->width, l->height}) : 0;
}

namespace {

// Paints a rounded layer without a picture, on whole device axes and not in a group, straight into `direct`'s
// pixels: cairo fills the path of a rounded rectangle for several times the time the coverage of its rows takes.
// False where it is left to cairo (square corners are a box to cairo, which it fills as fast).
bool paint_rounded_layer(cairo_t* cr, const Layer* l, const Mat23& m, double opacity, const PixelArea& direct, double r,
                         bool fill, bool border) {
    const double w = l->width, h = l->height;
    const double outer_r = std::fmin(r, std::fmin(w, h) / 2);
    if (!(outer_r > 0) || m.b != 0 || m.c != 0 || !(m.a > 0) || !(m.d > 0)) return false;
    constexpr double kFar = 1 << 20, kLarge = 1 << 15;  // device pixels
    const double dw = m.a * w, dh = m.d * h;
    if (!(std::fabs(m.tx) < kFar && std::fabs(m.ty) < kFar && dw < kLarge && dh < kLarge)) return false;
    RoundedPaint paint;
    paint.outer = RoundedBox{m.tx, m.ty, m.tx + dw, m.ty + dh, m.a * outer_r, m.d * outer_r};
    RoundedBox inner;
    const double b = l->basic.border_width;
    if (border && 2 * b < w && 2 * b < h) {
        const double inner_r = std::fmin(std::fmax(r - b, 0.0), std::fmin(w - 2 * b, h - 2 * b) / 2);
        inner = RoundedBox{m.tx + m.a * b,       m.ty + m.d * b, m.tx + m.a * (w - b),
                           m.ty + m.d * (h - b), m.a * inner_r,  m.d * inner_r};
        paint.inner = &inner;
    }
    paint.fill = fill ? premultipliedWord(l->background_color, opacity) : 0;
    paint.border = border ? premultipliedWord(l->basic.border_color, opacity) : 0;
    cairo_surface_t* target = cairo_get_target(cr);
    cairo_surface_flush(target);
    paintRoundedRect(direct, paint);
    cairo_surface_mark_dirty(target);
    return true;
}

}  // namespace

// A layer as the layer program draws it inside its rounded rectangle: its fill, its picture over the fill, its
// border over both, the whole scaled by the step's opacity. `direct` is the target's pixels where nothing (a group,
// a clip mask) stands between them and the layer.
void draw_layer(cairo_t* cr, const Layer* l, const Mat23& matrix, double opacity, cairo_surface_t* picture,
                const PixelArea* direct, bool swapped) {
    auto colour = [swapped](uint32_t c) { return swapped ? red_blue_swapped(c) : c; };
    const double w = l->width, h = l->height;
    const double r = visible_radius(l);
    const bool border = l->basic.border_width > 0 && (l->basic.border_color >> 24) != 0;
    const bool fill = (l->background_color >> 24) != 0;
    opacity = std::clamp(opacity, 0.0, 1.0);
    const bool group = opacity < 1 && int(fill) + int(picture != nullptr) + int(border) > 1;
    if (direct && !swapped && !picture && !group &&
        paint_rounded_layer(cr, l, matrix, opacity, *direct, r, fill, border))
        return;
    cairo_save(cr);
    if (group) {
        // The group's surface only as large as the layer (on whole pixels, and one more around): cairo makes it the
        // size of the clip, which is otherwise the whole area drawn.
        const Rect2 reach = rectOuterIntegral(rectApplyTransform(rect2(0, 0, l->width, l->height), matrix));
        constexpr float kFar = 1 << 24;
        if (std::fabs(reach.origin.x) < kFar && std::fabs(reach.origin.y) < kFar && reach.size.width < kFar &&
            reach.size.height < kFar) {
            cairo_rectangle(cr, reach.origin.x - 1, reach.origin.y - 1, reach.size.width + 2, reach.size.height + 2);
            cairo_clip(cr);
        }
    }
    apply_matrix(cr, matrix);
    if (group) cairo_push_group(cr);
    const double part_opacity = group ? 1 : opacity;
    if (fill) {
        cairoRoundedRectangle(cr, w, h, r);
        set_colour(cr, colour(l->background_color), part_opacity);
        cairo_fill(cr);
    }
    if (picture) {
        cairoRoundedRectangle(cr, w, h, r);
        cairo_clip(cr);
        const int pw = cairo_image_surface_get_width(picture), ph = cairo_image_surface_get_height(picture);
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(picture);
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_matrix_t m;
        cairo_matrix_init_scale(&m, pw / w, ph / h);
        cairo_pattern_set_matrix(pattern, &m);
        cairo_set_source(cr, pattern);
        if (part_opacity < 1)
            cairo_paint_with_alpha(cr, part_opacity);
        else
            cairo_paint(cr);
        cairo_pattern_destroy(pattern);
    }
    if (border) {
        // The band inside the outline as wide as the border (what a stroke twice as wide, clipped to the shape,
        // covers): the shape less the shape drawn in by the width, whose corners' radius is less by the width
        // (square where the width passes the radius), filled even-odd; a stroke and a clip cost several times more.
        const double b = l->basic.border_width;
        cairo_new_path(cr);
        cairoRoundedRectangle(cr, w, h, r);
        if (2 * b < w && 2 * b < h) {
            cairo_translate(cr, b, b);
            cairoRoundedRectangle(cr, w - 2 * b, h - 2 * b, std::fmax(r - b, 0.0));
            cairo_translate(cr, -b, -b);
        }
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        set_colour(cr, colour(l->basic.border_color), part_opacity);
        cairo_fill(cr);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    }
    if (group) {
        cairo_pop_group_to_source(cr);  // also drops the clip
        cairo_paint_with_alpha(cr, opacity);
    }
    cairo_restore(cr);
}

}  // namespace software

}  // namespace fm
