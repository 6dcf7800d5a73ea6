/*
 * Grows and frees the heap blocks behind stretchy buffers; the pointer handed out sits 8 bytes
 * past the block start, after the capacity and count.
 */
#include "util/StretchyBuffer.h"

#include <cstdlib>

namespace fm {

void* sb__growf(void* sb, int increment, int itemsize) {
    int32_t capacity = 0, count = 0;
    int32_t* block = nullptr;
    if (sb) {
        block = static_cast<int32_t*>(sb) - 2;
        capacity = block[0];
        count = block[1];
    }
    if (increment < 0 || itemsize <= 0) engine_out_of_memory("sb out of memory");
    int64_t needed = int64_t(count) + increment;
    // Example: capacity 10, count 10, increment 1 gives needed 11 and grown 15, so 15 is chosen.
    int64_t grown = int64_t(float(capacity) * 1.5f);
    int64_t new_capacity = needed > grown ? needed : grown;
    // When 1.5-times growth passes the int32 range, exactly the needed count is tried instead.
    if (new_capacity > INT32_MAX) new_capacity = needed;
    if (new_capacity > INT32_MAX) engine_out_of_memory("sb out of memory");
    uint64_t bytes = uint64_t(new_capacity) * uint64_t(itemsize) + 8;
    if (bytes / uint64_t(itemsize) < uint64_t(new_capacity)) engine_out_of_memory("sb out of memory");
    auto* resized = static_cast<int32_t*>(std::realloc(block, bytes));
    if (!resized) engine_out_of_memory("sb out of memory");  // the old block is untouched
    // A fresh block has no count yet, so it starts at 0.
    if (!block) resized[1] = 0;
    resized[0] = int32_t(new_capacity);
    return resized + 2;
}

void sb__free(void* sb) { std::free(static_cast<int32_t*>(sb) - 2); }

}  // namespace fm
