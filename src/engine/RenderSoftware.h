#pragma once
// cairo shapes and pictures of the software path, also used by the benchmarks' cairo references and the
// recording's cursor.
#include <cairo.h>

namespace fm {

struct Bitmap;

// The path of a w x h rectangle at the origin with corners of radius r (at most half the shorter side).
void cairo_rounded_rectangle(cairo_t* cr, double w, double h, double r);

// A picture as a cairo surface of its own (cairo's pixels are 32-bit ARGB words, the bitmap's R, G, B, A bytes), or
// null when cairo cannot make one that size. The caller destroys it.
cairo_surface_t* cairo_picture_surface(const Bitmap& b);

}  // namespace fm
