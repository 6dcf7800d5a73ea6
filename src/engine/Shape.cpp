/*
 * Builds and combines run-length-encoded pixel areas: static empty and whole-plane shapes,
 * single-rectangle shapes written into caller storage, and intersection or subtraction results
 * allocated through a caller's Allocator. Both set operations run one sweep, combine, which steps
 * through the bands of the two inputs in increasing y, merges each pair of current rows with
 * combine_row and hands the boundaries to a ShapeWriter. The writer grows its block as rows arrive
 * and folds a row into the band above when their spans match. shapes_intersect walks bands the
 * same way without writing anything. Shapes with ref_count 0 are unowned: shape_retain copies such
 * a shape, apart from the statics, before sharing it, and shape_release frees only owned ones.
 */
#include "engine/Shape.h"

#include <cstring>

#include "util/Assert.h"

namespace fm {

namespace {

struct StaticEmptyShape {
    Shape header;
    int32_t rows[4];
};
struct StaticPlaneShape {
    Shape header;
    int32_t rows[6];
};

// Both statics have ref_count 0, so shape_release never frees them. The empty shape is one
// span-less row at INT32_MIN and the terminator (8 + 16 = 24 bytes); the plane's row holds the
// single span [INT32_MIN, INT32_MAX) (8 + 24 = 32 bytes).
StaticEmptyShape g_empty_shape = {{0, 24}, {INT32_MIN, 0, INT32_MAX, 0}};
StaticPlaneShape g_plane_shape = {{0, 32}, {INT32_MIN, 1, INT32_MIN, INT32_MAX, INT32_MAX, 0}};

inline int32_t* rows_of(Shape* s) { return reinterpret_cast<int32_t*>(s + 1); }

void check_shape(const Shape* s) { FM_ASSERT(s->allocation_size > 2 * sizeof(uint32_t)); }

// Writes a result shape band by band into a block that grows whenever the next row could
// overflow it, so that a result never writes past its allocation.
struct ShapeWriter {
    Allocator allocator;
    Shape* shape;
    uint32_t capacity_words;
    uint32_t w;         // next word to write
    uint32_t last_row;  // word index of the last row kept

    void begin(uint64_t initial_bytes) {
        if (initial_bytes < 64) initial_bytes = 64;
        if (initial_bytes > UINT32_MAX - 3) engine_out_of_memory("shape out of memory");
        // Rounded down to whole 32-bit words: 1001 requested bytes become 1000, which is 250
        // words.
        initial_bytes &= ~uint64_t(3);
        shape = static_cast<Shape*>(allocator.alloc(allocator.context, size_t(initial_bytes)));
        if (!shape) engine_out_of_memory("shape out of memory");
        capacity_words = uint32_t(initial_bytes / 4);
        w = 2;
        last_row = 0;
    }
    void reserve(uint64_t words) {
        if (w + words <= capacity_words) return;
        // Doubling, or more when one row needs it, keeps growth amortised; allocation_size is 32
        // bits, so a block past UINT32_MAX bytes is out of memory.
        uint64_t wanted = uint64_t(capacity_words) * 2;
        if (wanted < w + words) wanted = w + words;
        if (wanted * 4 > UINT32_MAX) engine_out_of_memory("shape out of memory");
        auto* grown = static_cast<Shape*>(
            allocator.resize(allocator.context, shape, size_t(capacity_words) * 4, size_t(wanted) * 4));
        if (!grown) engine_out_of_memory("shape out of memory");
        shape = grown;
        capacity_words = uint32_t(wanted);
    }
    int32_t* words() { return reinterpret_cast<int32_t*>(shape); }
    // Starts a row at y able to take `max_boundaries` boundaries (and the terminator after it).
    uint32_t begin_row(int32_t y, uint64_t max_boundaries) {
        // Two words for y and count, then the boundaries, then two spare words so that finish can
        // always append the terminator without growing.
        reserve(2 + max_boundaries + 2);
        uint32_t row = w;
        words()[w++] = y;
        words()[w++] = 0;
        return row;
    }
    void boundary(int32_t x) { words()[w++] = x; }
    void end_row(uint32_t row) {
        int32_t* ws = words();
        uint32_t boundaries = w - row - 2;
        ws[row + 1] = int32_t(boundaries / 2);
        // Word 2 is the first row and is always kept, so a result still starts at INT32_MIN.
        if (row != 2) {
            const int32_t* prev = ws + last_row;
            if (prev[1] == ws[row + 1] &&
                std::memcmp(prev + 2, ws + row + 2, size_t(boundaries) * sizeof(int32_t)) == 0) {
                w = row;  // same spans as the band above: that band simply extends
                return;
            }
        }
        last_row = row;
    }
    Shape* finish() {
        int32_t* ws = words();
        ws[w++] = INT32_MAX;
        ws[w++] = 0;
        FM_ASSERT(w * sizeof(int32_t) <= capacity_words * sizeof(int32_t));
        shape->ref_count = 1;
        shape->allocation_size = capacity_words * 4;
        return shape;
    }
};

enum class CombineOp { Intersect, Subtract };

// Merges one row of a with one row of b into the row being written.
void combine_row(ShapeWriter* out, const int32_t* ra, const int32_t* rb, CombineOp op) {
    const int32_t na = 2 * ra[1], nb = 2 * rb[1];
    const int32_t* xa = ra + 2;
    const int32_t* xb = rb + 2;
    const int want = op == CombineOp::Intersect ? 3 : 1;  // inside both, or inside a only
    // state has bit 1 set inside a span of a and bit 2 inside one of b; a boundary is emitted
    // where state enters or leaves want. For a [0,10) and b [5,15), intersection emits 5 and 10,
    // subtraction emits 0 and 5.
    int i = 0, j = 0, state = 0;
    while (i < na && j < nb) {
        int32_t x;
        const int before = state;
        if (xa[i] < xb[j]) {
            x = xa[i++];
            state ^= 1;
        } else if (xb[j] < xa[i]) {
            x = xb[j++];
            state ^= 2;
        } else {
            x = xa[i++];
            j++;
            state ^= 3;
        }
        if ((before == want) != (state == want)) out->boundary(x);
    }
    // Past b's last boundary the rest of a is outside b: copied unchanged by a subtraction.
    if (op == CombineOp::Subtract)
        while (i < na) out->boundary(xa[i++]);
}

// The band sweep shared by intersection and subtraction.
Shape* combine(const Shape* a, const Shape* b, Allocator allocator, CombineOp op) {
    ShapeWriter out{allocator, nullptr, 0, 0, 0};
    // A first guess from both inputs' span counts that the writer grows past if needed: two
    // one-span rectangles ask for 2 * (72 + 72) = 288 bytes.
    out.begin(2 * (shape_used_size(a) + shape_used_size(b)));
    const int32_t* ra = shape_rows(a);
    const int32_t* rb = shape_rows(b);
    int32_t y = INT32_MIN;
    for (;;) {
        FM_ASSERT(ra[0] < INT32_MAX && rb[0] < INT32_MAX);
        // Each step of combine_row consumes at least one input boundary and writes at most one, so
        // both rows' boundaries together bound the merged row.
        uint32_t row = out.begin_row(y, uint64_t(2 * ra[1]) + uint64_t(2 * rb[1]));
        combine_row(&out, ra, rb, op);
        out.end_row(row);
        const int32_t* next_a = shape_next_row(ra);
        const int32_t* next_b = shape_next_row(rb);
        if (next_a[0] == INT32_MAX && next_b[0] == INT32_MAX) break;
        // The input whose next row comes first opens the next band, and both advance when equal; a
        // finished input reads INT32_MAX and is never chosen over one that is not finished.
        if (next_a[0] < next_b[0]) {
            ra = next_a;
            y = ra[0];
        } else if (next_b[0] < next_a[0]) {
            rb = next_b;
            y = rb[0];
        } else {
            ra = next_a;
            rb = next_b;
            y = ra[0];
        }
    }
    return out.finish();
}

// Whether two rows share a pixel.
bool rows_overlap(const int32_t* ra, const int32_t* rb) {
    const int32_t* sa = ra + 2;
    const int32_t* sb = rb + 2;
    const int32_t* ea = sa + 2 * ra[1];
    const int32_t* eb = sb + 2 * rb[1];
    while (sa < ea && sb < eb) {
        // Spans are half-open: [0,5) and [5,8) touch without sharing a pixel.
        if (sa[1] <= sb[0])
            sa += 2;
        else if (sb[1] <= sa[0])
            sb += 2;
        else
            return true;
    }
    return false;
}

}  // namespace

Shape* shape_empty() { return &g_empty_shape.header; }
Shape* shape_plane() { return &g_plane_shape.header; }

Shape* shape_init_rect(ShapeRect rect, void* storage) {
    if (rect.width <= 0 || rect.height <= 0) return shape_empty();
    const int64_t y2 = int64_t(rect.y) + rect.height;
    const int64_t x2 = int64_t(rect.x) + rect.width;
    // The bottom edge must stay below the INT32_MAX terminator; x2 is an exclusive end and may
    // reach INT32_MAX.
    FM_ASSERT(y2 < INT32_MAX && x2 <= INT32_MAX);
    auto* s = static_cast<Shape*>(storage);
    int32_t* r = rows_of(s);
    int n = 0;
    // An empty band leads unless the rectangle itself starts at INT32_MIN. The longest layout is
    // 10 words, 40 bytes after the 8-byte header, which is kShapeRectStorageSize.
    if (rect.y != INT32_MIN) {
        r[n++] = INT32_MIN;
        r[n++] = 0;
    }
    r[n++] = rect.y;
    r[n++] = 1;
    r[n++] = rect.x;
    r[n++] = int32_t(x2);
    r[n++] = int32_t(y2);
    r[n++] = 0;
    r[n++] = INT32_MAX;
    r[n++] = 0;
    s->ref_count = 0;
    s->allocation_size = kShapeRectStorageSize;
    return s;
}

Shape* shape_intersect_shape(const Shape* a, const Shape* b, Allocator allocator) {
    if (shape_is_empty(a) || shape_is_empty(b)) return shape_empty();
    check_shape(a);
    check_shape(b);
    return combine(a, b, allocator, CombineOp::Intersect);
}

Shape* shape_subtract_shape(Shape* a, const Shape* b, Allocator allocator) {
    if (shape_is_empty(a)) return shape_empty();
    if (shape_is_empty(b)) return shape_retain(a, allocator);
    check_shape(a);
    check_shape(b);
    return combine(a, b, allocator, CombineOp::Subtract);
}

Shape* shape_intersect_rect(const Shape* shape, ShapeRect rect, Allocator allocator) {
    alignas(8) uint8_t storage[kShapeRectStorageSize];
    // The rectangle shape lives only for this call; an empty rectangle makes the result the static
    // empty shape.
    return shape_intersect_shape(shape, shape_init_rect(rect, storage), allocator);
}

Shape* shape_subtract_rect(Shape* shape, ShapeRect rect, Allocator allocator) {
    alignas(8) uint8_t storage[kShapeRectStorageSize];
    return shape_subtract_shape(shape, shape_init_rect(rect, storage), allocator);
}

bool shapes_intersect(const Shape* a, const Shape* b) {
    if (shape_is_empty(a) || shape_is_empty(b)) return false;
    const int32_t* ra = shape_rows(a);
    const int32_t* rb = shape_rows(b);
    for (;;) {
        FM_ASSERT(ra[0] < INT32_MAX && rb[0] < INT32_MAX);
        if (ra[1] && rb[1] && rows_overlap(ra, rb)) return true;
        const int32_t* next_a = shape_next_row(ra);
        const int32_t* next_b = shape_next_row(rb);
        if (next_a[0] == INT32_MAX && next_b[0] == INT32_MAX) return false;
        if (next_a[0] < next_b[0]) {
            ra = next_a;
        } else if (next_b[0] < next_a[0]) {
            rb = next_b;
        } else {
            ra = next_a;
            rb = next_b;
        }
    }
}

ShapeRect shape_bounds(const Shape* shape) {
    if (shape_is_empty(shape)) return ShapeRect{INT32_MAX, INT32_MAX, 0, 0};
    // min_y comes from the first row with spans and end_y from the row after the last such row, so
    // empty bands above and below are left out.
    int64_t min_x = INT64_MAX, max_x = INT64_MIN, min_y = INT64_MAX, end_y = INT64_MIN;
    for (const int32_t* r = shape_rows(shape); r[0] != INT32_MAX; r = shape_next_row(r)) {
        if (r[1] == 0) continue;
        if (r[2] < min_x) min_x = r[2];
        if (r[2 + 2 * r[1] - 1] > max_x) max_x = r[2 + 2 * r[1] - 1];
        if (r[0] < min_y) min_y = r[0];
        end_y = shape_next_row(r)[0];
    }
    if (min_x == INT64_MAX) return ShapeRect{INT32_MAX, INT32_MAX, 0, 0};
    // Extents are clamped into int32: the plane spans x from INT32_MIN to INT32_MAX, a width of
    // 4294967295 that becomes INT32_MAX.
    auto clamp_extent = [](int64_t v) { return int32_t(v < 0 ? 0 : v > INT32_MAX ? INT32_MAX : v); };
    return ShapeRect{int32_t(min_x), int32_t(min_y), clamp_extent(max_x - min_x), clamp_extent(end_y - min_y)};
}

bool shape_is_empty(const Shape* shape) {
    if (!shape) return true;
    const int32_t* first = shape_rows(shape);
    return first[1] == 0 && shape_next_row(first)[0] == INT32_MAX;
}

uint64_t shape_used_size(const Shape* shape) {
    uint64_t spans = 0;
    for (const int32_t* r = shape_rows(shape); r[0] != INT32_MAX; r = shape_next_row(r)) spans += uint64_t(r[1]);
    return 8 + 64 * spans;
}

Shape* shape_retain(Shape* s, Allocator allocator) {
    check_shape(s);
    if (s->ref_count > 0) {
        s->ref_count++;
        FM_ASSERT(s->ref_count < INT32_MAX);
        return s;
    }
    // An unowned empty shape becomes the static one and the static plane is returned as is; any
    // other unowned shape, such as a rectangle in caller storage, is copied into a block with one
    // owner.
    if (shape_is_empty(s)) return shape_empty();
    if (s == shape_plane()) return s;
    auto* copy = static_cast<Shape*>(allocator_dupe(s, s->allocation_size, allocator));
    if (!copy) engine_out_of_memory("shape out of memory");
    copy->ref_count = 1;
    return copy;
}

void shape_release(Shape* shape, Allocator allocator) {
    // Unowned shapes are never freed; the last owner frees the whole allocation_size bytes.
    if (!shape || shape->ref_count == 0) return;
    if (--shape->ref_count == 0) allocator.free(allocator.context, shape, shape->allocation_size);
}

}  // namespace fm
