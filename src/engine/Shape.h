#pragma once
// Shape: an area of the integer pixel plane, run-length encoded band by band in one contiguous
// block of 32-bit words:
//   ref_count, allocation_size (bytes of the block),
//   rows in strictly increasing y: y, span_count, span_count pairs [x1, x2) (increasing,
//   non-touching), a row covering the lines from its y to the next row's y;
//   a terminator row {INT32_MAX, 0}.
// The first row is always at INT32_MIN; consecutive rows never carry identical spans.
// ref_count 0 marks an unowned shape (static, or built in caller storage); owned shapes come
// from an allocator and are shared by ref_count owners.
#include <cstdint>

#include "util/Allocator.h"

namespace fm {

struct Shape {
    int32_t ref_count;
    uint32_t allocation_size;
    // rows follow
};

struct ShapeRect {
    int32_t x, y, width, height;
};

inline constexpr uint32_t kShapeRectStorageSize = 48;

// Static shapes (unowned).
Shape* shape_empty();
Shape* shape_plane();

// The shape of one rectangle in `storage` (48 bytes, 4-byte aligned), or the static empty shape
// when the width or height is 0. The rectangle must lie below INT32_MAX.
Shape* shape_init_rect(ShapeRect rect, void* storage);

Shape* shape_intersect_shape(const Shape* a, const Shape* b, Allocator allocator);
Shape* shape_subtract_shape(Shape* a, const Shape* b, Allocator allocator);
Shape* shape_intersect_rect(const Shape* shape, ShapeRect rect, Allocator allocator);
Shape* shape_subtract_rect(Shape* shape, ShapeRect rect, Allocator allocator);

bool shapes_intersect(const Shape* a, const Shape* b);  // share at least one pixel
ShapeRect shape_bounds(const Shape* shape);             // {INT32_MAX, INT32_MAX, 0, 0} without spans
bool shape_is_empty(const Shape* shape);                // null counts as empty
uint64_t shape_used_size(const Shape* shape);           // 8 + 64 bytes per span (a sizing measure)

Shape* shape_retain(Shape* shape, Allocator allocator);
void shape_release(Shape* shape, Allocator allocator);

// Row access, for walking a shape's bands.
inline const int32_t* shape_rows(const Shape* s) { return reinterpret_cast<const int32_t*>(s + 1); }
inline const int32_t* shape_next_row(const int32_t* row) { return row + 2 + 2 * row[1]; }

}  // namespace fm
