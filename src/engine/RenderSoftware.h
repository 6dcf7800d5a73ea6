#pragma once
// cairo pictures of the software path, also used by the benchmarks' cairo references and the recording's cursor.
// (Its rounded rectangles are platform/graphics's `cairoRoundedRectangle`, Drawing.h.)
#include <cairo.h>

namespace fm {

struct Bitmap;

// A picture as a cairo surface of its own (cairo's pixels are 32-bit ARGB words, the bitmap's R, G, B, A bytes), or
// null when cairo cannot make one that size. The caller destroys it.
cairo_surface_t* cairo_picture_surface(const Bitmap& b);

}  // namespace fm
