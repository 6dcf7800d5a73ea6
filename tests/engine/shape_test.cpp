/*
 * Checks region shapes stored as rows of integer words. Each row holds y, a span count and sorted
 * begin/end pairs, the first row starts at INT32_MIN and a row at INT32_MAX ends the list. Helpers
 * decode rows, count words, check the format's invariants and test whether a pixel is inside. A
 * row applies from its y down to the next row. Results built on an allocator are reference counted
 * and must be released, while rectangle storage and the static empty and plane shapes are unowned.
 * The last test compares long random operation sequences against a plain pixel set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "engine/Shape.h"

namespace fm {
namespace {

using Rows = std::vector<std::pair<int32_t, std::vector<int32_t>>>;  // y, boundaries

// A row is r[0] = y, r[1] = span count, then 2 × count boundaries, which are copied out here.
Rows RowsOf(const Shape* s) {
    Rows rows;
    for (const int32_t* r = shape_rows(s); r[0] != INT32_MAX; r = shape_next_row(r))
        rows.push_back({r[0], std::vector<int32_t>(r + 2, r + 2 + 2 * r[1])});
    return rows;
}

// Words of the shape up to and including its terminator.
uint64_t WordsUsed(const Shape* s) {
    const int32_t* r = shape_rows(s);
    while (r[0] != INT32_MAX) r = shape_next_row(r);
    return uint64_t(r + 2 - reinterpret_cast<const int32_t*>(s));
}

// The format's invariants.
void CheckWellFormed(const Shape* s) {
    // allocation_size is in bytes, so it must cover 4 bytes for each word used.
    ASSERT_GE(s->allocation_size, WordsUsed(s) * 4);
    Rows rows = RowsOf(s);
    ASSERT_FALSE(rows.empty());
    // Every shape starts with a row at INT32_MIN. Later rows must strictly increase in y and
    // differ from their neighbour, since two equal rows in a row would have been merged into one.
    ASSERT_EQ(rows[0].first, INT32_MIN);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i) {
            ASSERT_LT(rows[i - 1].first, rows[i].first);
            ASSERT_NE(rows[i - 1].second, rows[i].second) << "equal consecutive rows at " << rows[i].first;
        }
        const auto& b = rows[i].second;
        // Strictly increasing boundaries mean spans neither overlap nor touch, so adjacent spans
        // are always merged.
        for (size_t j = 1; j < b.size(); ++j) ASSERT_LT(b[j - 1], b[j]);  // increasing, non-touching
    }
}

// The row in effect is the last one whose y is at or below the given y. The first row is at
// INT32_MIN, so one always exists. Spans are half-open.
bool Contains(const Shape* s, int32_t x, int32_t y) {
    const int32_t* in_effect = nullptr;
    for (const int32_t* r = shape_rows(s); r[0] != INT32_MAX && r[0] <= y; r = shape_next_row(r)) in_effect = r;
    for (int32_t i = 0; i < in_effect[1]; ++i)
        if (in_effect[2 + 2 * i] <= x && x < in_effect[3 + 2 * i]) return true;
    return false;
}

// Random rectangles stay in [-8, 40), so a pixel model over this window sees all of them.
constexpr int kLo = -8, kHi = 40;  // the model's window; random rectangles stay inside it

using Pixels = std::set<std::pair<int, int>>;

Pixels PixelsOf(const Shape* s) {
    Pixels p;
    for (int y = kLo; y < kHi; ++y)
        for (int x = kLo; x < kHi; ++x)
            if (Contains(s, x, y)) p.insert({x, y});
    return p;
}

Pixels PixelsOf(ShapeRect r) {
    Pixels p;
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) p.insert({x, y});
    return p;
}

// A rectangle built in caller storage is unowned (ref_count 0). Its rows are an empty INT32_MIN
// row, the span 10 to 40 from y 20, and an empty row from y 60. Those rows plus the terminator
// take 10 words, and the header brings the total to 12.
TEST(Shape, RectangleLayoutAndBounds) {
    alignas(8) uint8_t storage[kShapeRectStorageSize];
    Shape* s = shape_init_rect(ShapeRect{10, 20, 30, 40}, storage);
    EXPECT_EQ(static_cast<void*>(s), static_cast<void*>(storage));
    EXPECT_EQ(s->ref_count, 0);
    EXPECT_EQ(s->allocation_size, 48u);
    Rows expected = {{INT32_MIN, {}}, {20, {10, 40}}, {60, {}}};
    EXPECT_EQ(RowsOf(s), expected);
    EXPECT_EQ(WordsUsed(s), 12u);
    ShapeRect b = shape_bounds(s);
    EXPECT_EQ(b.x, 10);
    EXPECT_EQ(b.y, 20);
    EXPECT_EQ(b.width, 30);
    EXPECT_EQ(b.height, 40);
    EXPECT_EQ(shape_used_size(s), 72u);
}

TEST(Shape, StaticShapes) {
    alignas(8) uint8_t storage[kShapeRectStorageSize];
    // A zero width or height gives the shared empty shape, and the storage goes unused.
    for (ShapeRect r : {ShapeRect{1, 2, 0, 5}, ShapeRect{1, 2, 5, 0}}) {
        Shape* s = shape_init_rect(r, storage);
        EXPECT_EQ(s, shape_empty());
        EXPECT_TRUE(shape_is_empty(s));
    }
    EXPECT_TRUE(shape_is_empty(nullptr));
    EXPECT_EQ(shape_empty()->allocation_size, 24u);
    EXPECT_EQ(shape_plane()->allocation_size, 32u);
    EXPECT_FALSE(shape_is_empty(shape_plane()));
    // Empty bounds start at INT32_MAX with width 0. The plane's bounds width is clamped to
    // INT32_MAX because INT32_MIN to INT32_MAX would not fit.
    ShapeRect none = shape_bounds(shape_empty());
    EXPECT_EQ(none.x, INT32_MAX);
    EXPECT_EQ(none.width, 0);
    ShapeRect everything = shape_bounds(shape_plane());
    EXPECT_EQ(everything.x, INT32_MIN);
    EXPECT_EQ(everything.width, INT32_MAX);  // clamped
}

TEST(Shape, IntersectAndSubtractRectangles) {
    Allocator heap = malloc_allocator();
    alignas(8) uint8_t sa[48], sb[48];
    Shape* a = shape_init_rect(ShapeRect{0, 0, 10, 10}, sa);
    Shape* b = shape_init_rect(ShapeRect{5, 5, 10, 10}, sb);

    // Results of two-shape operations are owned with one reference, which the caller releases.
    Shape* both = shape_intersect_shape(a, b, heap);
    EXPECT_EQ(both->ref_count, 1);
    ShapeRect r = shape_bounds(both);
    EXPECT_EQ((std::vector<int>{r.x, r.y, r.width, r.height}), (std::vector<int>{5, 5, 5, 5}));
    shape_release(both, heap);

    // Rows 0 to 5 keep the full span, and rows 5 to 10 keep only 0 to 5 once b is cut away.
    Shape* l_shape = shape_subtract_shape(a, b, heap);
    Rows expected = {{INT32_MIN, {}}, {0, {0, 10}}, {5, {0, 5}}, {10, {}}};
    EXPECT_EQ(RowsOf(l_shape), expected);
    shape_release(l_shape, heap);

    // A shape minus itself has no spans left: every row merges into the first.
    Shape* nothing = shape_subtract_shape(a, a, heap);
    EXPECT_NE(nothing, shape_empty());
    EXPECT_TRUE(shape_is_empty(nothing));
    EXPECT_EQ(RowsOf(nothing), (Rows{{INT32_MIN, {}}}));
    shape_release(nothing, heap);

    // Side by side rectangles cut from a larger one leave two spans on their lines.
    alignas(8) uint8_t big_storage[48];
    Shape* big = shape_init_rect(ShapeRect{0, 0, 30, 10}, big_storage);
    Shape* cut1 = shape_subtract_rect(big, ShapeRect{5, 2, 5, 4}, heap);
    Shape* cut2 = shape_subtract_rect(cut1, ShapeRect{15, 2, 5, 4}, heap);
    Rows two_holes = {{INT32_MIN, {}}, {0, {0, 30}}, {2, {0, 5, 10, 15, 20, 30}}, {6, {0, 30}}, {10, {}}};
    EXPECT_EQ(RowsOf(cut2), two_holes);
    shape_release(cut1, heap);
    shape_release(cut2, heap);

    // The rect spans y -5 to 3, so only big's rows 0 to 3 remain, cut to x 25 to 30.
    Shape* clipped = shape_intersect_rect(big, ShapeRect{25, -5, 100, 8}, heap);
    EXPECT_EQ(RowsOf(clipped), (Rows{{INT32_MIN, {}}, {0, {25, 30}}, {3, {}}}));
    shape_release(clipped, heap);
}

// Spans are half-open, so rectangles that only share an edge have no pixel in common.
TEST(Shape, TouchingRectanglesDoNotIntersect) {
    alignas(8) uint8_t sa[48], sb[48], sc[48];
    Shape* a = shape_init_rect(ShapeRect{0, 0, 10, 10}, sa);
    EXPECT_FALSE(shapes_intersect(a, shape_init_rect(ShapeRect{10, 0, 5, 5}, sb)));
    EXPECT_FALSE(shapes_intersect(a, shape_init_rect(ShapeRect{0, 10, 5, 5}, sc)));
    EXPECT_TRUE(shapes_intersect(a, shape_init_rect(ShapeRect{9, 9, 5, 5}, sc)));
    EXPECT_FALSE(shapes_intersect(a, shape_empty()));
    EXPECT_TRUE(shapes_intersect(a, shape_plane()));
}

TEST(Shape, EmptyOperandsAndReferenceCounting) {
    Allocator heap = malloc_allocator();
    alignas(8) uint8_t sa[48];
    Shape* a = shape_init_rect(ShapeRect{0, 0, 10, 10}, sa);
    // An empty or null operand that empties the result returns the shared empty shape without
    // allocating.
    EXPECT_EQ(shape_intersect_shape(a, shape_empty(), heap), shape_empty());
    EXPECT_EQ(shape_intersect_shape(nullptr, a, heap), shape_empty());
    EXPECT_EQ(shape_subtract_shape(shape_empty(), a, heap), shape_empty());

    // Subtracting nothing from an unowned shape gives an owned copy ...
    Shape* copy = shape_subtract_shape(a, shape_empty(), heap);
    EXPECT_NE(copy, a);
    EXPECT_EQ(copy->ref_count, 1);
    EXPECT_EQ(RowsOf(copy), RowsOf(a));
    // ... and from an owned shape the shape itself with one more owner.
    Shape* same = shape_subtract_shape(copy, nullptr, heap);
    EXPECT_EQ(same, copy);
    EXPECT_EQ(copy->ref_count, 2);
    shape_release(same, heap);
    EXPECT_EQ(copy->ref_count, 1);
    shape_release(copy, heap);

    // Static shapes ignore retain and release, so their count stays 0.
    EXPECT_EQ(shape_retain(shape_plane(), heap), shape_plane());
    EXPECT_EQ(shape_retain(shape_empty(), heap), shape_empty());
    shape_release(shape_plane(), heap);  // unowned: nothing happens
    shape_release(nullptr, heap);
    EXPECT_EQ(shape_plane()->ref_count, 0);
}

TEST(ShapeDeathTest, Preconditions) {
    Allocator heap = malloc_allocator();
    alignas(8) uint8_t sa[48];
    // Retain asserts when the count is one below INT32_MAX. The count is reset to 1 so the release
    // balances the retain.
    Shape* owned = shape_retain(shape_init_rect(ShapeRect{0, 0, 1, 1}, sa), heap);
    owned->ref_count = INT32_MAX - 1;
    EXPECT_DEATH(shape_retain(owned, heap), "s->ref_count < INT32_MAX");
    owned->ref_count = 1;
    shape_release(owned, heap);
    // The second word gives an allocation of 8 bytes, too small to hold anything past the header,
    // so retain asserts.
    alignas(8) int32_t malformed[6] = {0, 8, INT32_MIN, 0, INT32_MAX, 0};
    EXPECT_DEATH(shape_retain(reinterpret_cast<Shape*>(malformed), heap),
                 "s->allocation_size > 2 \\* sizeof\\(uint32_t\\)");
}

// Results that need more room than the up-front estimate grow instead of overflowing.
TEST(Shape, StripedOperandsGrowTheirResult) {
    Allocator heap = malloc_allocator();
    alignas(8) uint8_t storage[48];
    Shape* rows = shape_retain(shape_plane(), heap);
    Shape* cols = shape_retain(shape_plane(), heap);
    for (int i = 0; i < 100; ++i) {
        Shape* next = shape_subtract_rect(rows, ShapeRect{-1000, 2 * i, 3000, 1}, heap);
        shape_release(rows, heap);
        rows = next;
        next = shape_subtract_rect(cols, ShapeRect{2 * i, -1000, 1, 3000}, heap);
        shape_release(cols, heap);
        cols = next;
    }
    Shape* grid_area = shape_init_rect(ShapeRect{0, 0, 200, 200}, storage);
    Shape* rows_in = shape_intersect_shape(rows, grid_area, heap);
    Shape* cols_in = shape_intersect_shape(cols, grid_area, heap);
    const uint64_t estimate = 2 * (shape_used_size(rows_in) + shape_used_size(cols_in));
    Shape* grid = shape_intersect_shape(rows_in, cols_in, heap);
    CheckWellFormed(grid);
    // The result must hold more words than twice the operands' combined size, so it grew past the
    // up-front estimate.
    EXPECT_GT(WordsUsed(grid) * 4, estimate);
    EXPECT_TRUE(Contains(grid, 1, 1));
    EXPECT_FALSE(Contains(grid, 0, 1));
    EXPECT_FALSE(Contains(grid, 1, 0));
    EXPECT_TRUE(Contains(grid, 199, 199));
    Shape* holes = shape_subtract_shape(grid_area, grid, heap);
    CheckWellFormed(holes);
    EXPECT_FALSE(Contains(holes, 1, 1));
    EXPECT_TRUE(Contains(holes, 2, 1));
    for (Shape* s : {rows, cols, rows_in, cols_in, grid, holes}) shape_release(s, heap);
    // After every release the plane is still unowned.
    EXPECT_EQ(shape_plane()->ref_count, 0);
}

// Random sequences of operations against a plain set of pixels.
TEST(Shape, AgreesWithAPixelSetModel) {
    std::mt19937 rng(17);
    auto random_rect = [&] {
        int x = kLo + int(rng() % (kHi - kLo)), y = kLo + int(rng() % (kHi - kLo));
        // Width and height may be 0, and they never reach past the window's end.
        int w = int(rng() % std::min(20, kHi - x)), h = int(rng() % std::min(20, kHi - y));
        return ShapeRect{x, y, w, h};
    };
    // A slab over an arena, as the renderer uses, so that grown results go through resize too.
    Arena arena;
    arena_init(&arena, malloc_allocator());
    SlabAllocator slab;
    slab_init(&slab, arena_allocator(&arena));
    for (int round = 0; round < 300; ++round) {
        // Even rounds use the slab, odd rounds use malloc, so both allocation paths see the same
        // operations.
        Allocator allocator = round % 2 ? malloc_allocator() : slab_allocator(&slab);
        alignas(8) uint8_t storage[48];
        ShapeRect start = random_rect();
        Shape* a = shape_retain(shape_init_rect(start, storage), allocator);
        Pixels model_a = PixelsOf(start);
        // b starts as the plane, which the model sees only inside the window. That is enough
        // because every rect stays inside it.
        Shape* b = shape_retain(shape_plane(), allocator);
        Pixels model_b = PixelsOf(shape_plane());
        for (int step = 0; step < 12; ++step) {
            ShapeRect r = random_rect();
            Pixels pr = PixelsOf(r);
            // Odd steps change a and even steps change b, each with its own model.
            Shape** target = step % 2 ? &a : &b;
            Pixels* model = step % 2 ? &model_a : &model_b;
            Shape* next;
            Pixels result;
            if (rng() % 3 == 0) {
                next = shape_intersect_rect(*target, r, allocator);
                std::set_intersection(model->begin(), model->end(), pr.begin(), pr.end(),
                                      std::inserter(result, result.end()));
            } else {
                next = shape_subtract_rect(*target, r, allocator);
                std::set_difference(model->begin(), model->end(), pr.begin(), pr.end(),
                                    std::inserter(result, result.end()));
            }
            // The old shape is released only after the new one is built from it.
            shape_release(*target, allocator);
            *target = next;
            *model = result;
            CheckWellFormed(next);
            ASSERT_EQ(PixelsOf(next), result) << "round " << round << " step " << step;
        }
        // Two-shape operations, overlap and bounds.
        Shape* both = shape_intersect_shape(a, b, allocator);
        Shape* a_not_b = shape_subtract_shape(a, b, allocator);
        Pixels model_both, model_diff;
        std::set_intersection(model_a.begin(), model_a.end(), model_b.begin(), model_b.end(),
                              std::inserter(model_both, model_both.end()));
        std::set_difference(model_a.begin(), model_a.end(), model_b.begin(), model_b.end(),
                            std::inserter(model_diff, model_diff.end()));
        CheckWellFormed(both);
        CheckWellFormed(a_not_b);
        ASSERT_EQ(PixelsOf(both), model_both);
        ASSERT_EQ(PixelsOf(a_not_b), model_diff);
        ASSERT_EQ(shapes_intersect(a, b), !model_both.empty());
        ASSERT_EQ(shape_is_empty(both), model_both.empty());
        ShapeRect bounds = shape_bounds(a);
        if (model_a.empty()) {
            ASSERT_EQ(bounds.width, 0);
        } else {
            int min_x = INT32_MAX, min_y = INT32_MAX, max_x = INT32_MIN, max_y = INT32_MIN;
            for (auto [x, y] : model_a) {
                min_x = std::min(min_x, x), max_x = std::max(max_x, x);
                min_y = std::min(min_y, y), max_y = std::max(max_y, y);
            }
            ASSERT_EQ(bounds.x, min_x);
            ASSERT_EQ(bounds.y, min_y);
            ASSERT_EQ(bounds.width, max_x - min_x + 1);
            ASSERT_EQ(bounds.height, max_y - min_y + 1);
        }
        for (Shape* s : {a, b, both, a_not_b}) shape_release(s, allocator);
        // Only slab rounds reset the arena. The slab is initialised again because its memory came
        // from that arena.
        if (round % 2 == 0) {
            arena_reset(&arena);
            slab_init(&slab, arena_allocator(&arena));
        }
    }
    arena_deinit(&arena);
}

}  // namespace
}  // namespace fm
