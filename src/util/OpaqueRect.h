#pragma once
// The largest axis-aligned rectangle of fully opaque pixels of an RGBA image. The renderer uses
// it to skip drawing what an opaque image hides.
#include <cstdint>

#include "util/Geometry.h"

namespace fm {

// `pixels`: width x height pixels of four bytes (R, G, B, A), rows in memory order; a pixel is
// opaque when its fourth byte is 255. The result is normalised (origin and size divided by the
// width and height); the zero rectangle when no pixel is opaque. Among rectangles of the same
// area the first found (top rows first, then left) wins.
Rect2 largest_opaque_rectangle(const uint8_t* pixels, int width, int height);

struct IntRectArea {
    int x, y, width, height;
    int64_t area;
};
// The largest rectangle under the histogram `heights` (one value per column) of row `row`;
// replaces *best only by a strictly larger area.
void max_area_histogram(const int* heights, int width, int row, int* stack, IntRectArea* best);

}  // namespace fm
