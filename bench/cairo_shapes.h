// Shapes the benchmarks' cairo references draw.
#pragma once
#include <cairo.h>

#include <cmath>

namespace fm::bench {

// The path of a w x h rectangle at the origin with corners of radius r (at most half the shorter side).
inline void rounded_rectangle(cairo_t* cr, double w, double h, double r) {
    r = std::fmin(r, std::fmin(w, h) / 2);
    cairo_new_sub_path(cr);
    cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, w - r, h - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

}  // namespace fm::bench
