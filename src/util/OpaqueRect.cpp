/*
 * Finds the largest rectangle of fully opaque pixels by treating each row as the base of a
 * histogram. `heights` counts the opaque pixels that run upward unbroken to that row in each
 * column. max_area_histogram then runs a monotonic-stack pass over that row, keeping the best area
 * seen across all rows in `best`.
 */
#include "util/OpaqueRect.h"

#include <cstdlib>
#include <vector>

#include "util/Assert.h"

namespace fm {

void max_area_histogram(const int* heights, int width, int row, int* stack, IntRectArea* best) {
    int top = 0;  // number of columns on the stack
    auto consider = [&](int popped_height, int extent, int end_column) {
        int64_t area = int64_t(popped_height) * extent;
        if (area > best->area) {
            *best = IntRectArea{end_column - extent, row - popped_height + 1, extent, popped_height, area};
        }
    };
    for (int i = 0; i <= width; ++i) {
        int h = i < width ? heights[i] : 0;  // a final zero column drains the stack
        // Example, heights {2,3,1}: at i=2 (h=1) column 1 pops (start 1, area 3), then column 0
        // pops (start 0, extent 2, area 4).
        while (top > 0 && heights[stack[top - 1]] > h) {
            int popped = heights[stack[--top]];
            int start = top > 0 ? stack[top - 1] + 1 : 0;
            consider(popped, i - start, i);
        }
        if (i < width) stack[top++] = i;
    }
}

Rect2 largest_opaque_rectangle(const uint8_t* pixels, int width, int height) {
    if (!pixels || width <= 0 || height <= 0) return Rect2{};
    std::vector<int> heights(size_t(width), 0);
    std::vector<int> stack(size_t(width) + 1, 0);
    IntRectArea best{0, 0, 0, 0, 0};
    for (int row = 0; row < height; ++row) {
        const uint8_t* p = pixels + size_t(row) * size_t(width) * 4;
        for (int col = 0; col < width; ++col)
            heights[size_t(col)] = p[col * 4 + 3] == 255 ? heights[size_t(col)] + 1 : 0;
        max_area_histogram(heights.data(), width, row, stack.data(), &best);
    }
    if (best.area == 0) return Rect2{};
    return Rect2{{float(best.x) / float(width), float(best.y) / float(height)},
                 {float(best.width) / float(width), float(best.height) / float(height)}};
}

}  // namespace fm
