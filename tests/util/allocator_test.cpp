/*
 * Checks the allocator helpers: the size-class and rounding functions, the malloc-backed Allocator
 * with its running byte total, and the Arena, Pool and SlabAllocator, each built on a parent
 * Allocator. An Allocator is a context pointer plus alloc, resize and free callbacks, and resize
 * and free are passed the block's size back. Most tests plug in RecordingParent so they can see
 * every block a structure asks its parent for and check that deinit hands them all back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "util/Allocator.h"

namespace fm {
namespace {

TEST(SlabIndexForSize, SizeClasses) {
    const struct {
        size_t size;
        uint32_t index;
    } cases[] = {{0, 0}, {1, 0}, {8, 0}, {9, 1}, {16, 1}, {17, 2}, {32, 2}, {33, 3}, {4096, 9}, {4097, 10}};
    for (const auto& c : cases) EXPECT_EQ(slab_index_for_size(c.size), c.index) << c.size;
}

TEST(SlabIndexForSizeDeathTest, RefusesSixteenGiB) {
    // A request of 16 GiB or more fails an assertion; the regex matches its text with the
    // parentheses escaped.
    EXPECT_DEATH(slab_index_for_size(size_t(16) << 30), "size < \\(uint64_t\\(16\\) << 30\\)");
}

TEST(CeilPow2, Values) {
    const uint32_t cases[][2] = {{0, 0},          {1, 1}, {2, 2},  {3, 4},
                                 {5, 8},          {8, 8}, {9, 16}, {0x80000000u, 0x80000000u},
                                 {0x80000001u, 0}};
    for (const auto& c : cases) EXPECT_EQ(ceil_pow2(c[0]), c[1]) << c[0];
}

TEST(Clampf, ClampsInPlace) {
    float v = 5;
    clampf(&v, 0, 1);
    EXPECT_EQ(v, 1);
    v = -3;
    clampf(&v, 0, 1);
    EXPECT_EQ(v, 0);
    v = 0.5f;
    clampf(&v, 0, 1);
    EXPECT_EQ(v, 0.5f);
    EXPECT_DEATH(clampf(&v, 1, 0), "minimum <= maximum");
}

TEST(MallocAllocator, CountsBytes) {
    Allocator a = malloc_allocator();
    int64_t before = malloc_allocated_bytes();
    void* p = a.alloc(a.context, 100);
    // malloc_allocated_bytes is a running total for the whole process, so the test compares
    // differences from the value read before.
    EXPECT_EQ(malloc_allocated_bytes() - before, 100);
    p = a.resize(a.context, p, 100, 300);
    EXPECT_EQ(malloc_allocated_bytes() - before, 300);
    a.free(a.context, p, 300);
    EXPECT_EQ(malloc_allocated_bytes(), before);
    const char text[] = "hello";
    // sizeof text counts the terminator, so the copy is a full string and must be freed with that
    // same size.
    char* copy = static_cast<char*>(allocator_dupe(text, sizeof text, a));
    EXPECT_STREQ(copy, "hello");
    a.free(a.context, copy, sizeof text);
}

// A parent allocator that records the blocks it hands out.
struct RecordingParent {
    // Sizes of successful alloc calls in order; resize changes neither this nor live.
    std::vector<size_t> sizes;
    int64_t live = 0;
    // When set, alloc returns nullptr so callers' failure paths can be tested.
    bool fail = false;
    static void* alloc(void* ctx, size_t size) {
        auto* self = static_cast<RecordingParent*>(ctx);
        if (self->fail) return nullptr;
        self->sizes.push_back(size);
        self->live++;
        return std::malloc(size);
    }
    static void* resize(void*, void* block, size_t, size_t n) { return std::realloc(block, n); }
    static void free(void* ctx, void* block, size_t) {
        static_cast<RecordingParent*>(ctx)->live--;
        std::free(block);
    }
    // The Allocator carries this as its context, so the RecordingParent must outlive every
    // structure that uses it.
    Allocator allocator() { return Allocator{this, alloc, resize, free}; }
};

TEST(Arena, RegionSizesFollowRequests) {
    RecordingParent parent;
    Arena arena;
    arena_init(&arena, parent.allocator());
    void* big = arena_alloc(&arena, 5000);
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(parent.sizes.size(), 1u);
    EXPECT_EQ(parent.sizes[0], 5000u + 16);  // exactly the request, plus the header
    EXPECT_EQ(arena.first->capacity, 5000u);
    void* small = arena_alloc(&arena, 10);  // does not fit: a new 4096-byte region
    ASSERT_EQ(parent.sizes.size(), 2u);
    EXPECT_EQ(parent.sizes[1], 4096u + 16);
    EXPECT_EQ(arena.current, arena.first->next);
    EXPECT_EQ(arena.current_used, 10u);
    // Later blocks share the region, each aligned for any record.
    void* next = arena_alloc(&arena, 24);
    // The 10-byte block was rounded up to 16 before the 24-byte one was placed, so next sits 16
    // bytes after small.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(next) - reinterpret_cast<uintptr_t>(small), 16u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(next) % kArenaAlignment, 0u);
    arena_deinit(&arena);
    EXPECT_EQ(parent.live, 0);
}

TEST(Arena, ResetReusesRegionsInOrder) {
    RecordingParent parent;
    Arena arena;
    arena_init(&arena, parent.allocator());
    uint8_t* a = static_cast<uint8_t*>(arena_alloc(&arena, 4000));
    uint8_t* b = static_cast<uint8_t*>(arena_alloc(&arena, 4000));
    EXPECT_EQ(parent.sizes.size(), 2u);
    arena_reset(&arena);
    // Reset keeps the regions and walks them again in their original order, so the same requests
    // get the same addresses without calling the parent.
    EXPECT_EQ(arena_alloc(&arena, 4000), a);
    EXPECT_EQ(arena_alloc(&arena, 4000), b);  // the next kept region, starting empty
    EXPECT_EQ(parent.sizes.size(), 2u);
    // A block larger than every kept region passes them over and appends a region of its own.
    arena_reset(&arena);
    void* huge = arena_alloc(&arena, 10000);
    EXPECT_NE(huge, nullptr);
    EXPECT_EQ(parent.sizes.size(), 3u);
    std::memset(huge, 0xab, 10000);
    arena_deinit(&arena);
    EXPECT_EQ(parent.live, 0);
}

TEST(Arena, ResizeAndParentFailure) {
    RecordingParent parent;
    Arena arena;
    arena_init(&arena, parent.allocator());
    char* p = static_cast<char*>(arena_alloc(&arena, 8));
    std::memcpy(p, "abcdefg", 8);
    // Shrinking keeps the block in place; growing returns a new block with the old bytes copied,
    // shown by the string surviving.
    EXPECT_EQ(arena_resize(&arena, p, 8, 4), p);
    char* q = static_cast<char*>(arena_resize(&arena, p, 8, 64));
    EXPECT_NE(q, p);
    EXPECT_STREQ(q, "abcdefg");
    parent.fail = true;
    // No kept region holds 100000 bytes, and with the parent failing, the arena returns nullptr.
    EXPECT_EQ(arena_alloc(&arena, 100000), nullptr);
    arena_deinit(&arena);
}

TEST(Pool, ReusesFreedItemsAndCounts) {
    Pool pool;
    pool_init(&pool, 3, malloc_allocator());
    EXPECT_EQ(pool.item_size, 8u);  // raised to hold the free-list link
    EXPECT_TRUE(pool_is_initialized(&pool));
    void* a = pool_alloc(&pool);
    void* b = pool_alloc(&pool);
    EXPECT_EQ(pool.allocated_count, 2u);
    pool_free(&pool, a);
    EXPECT_EQ(pool.allocated_count, 1u);
    // Freed items are reused last-freed first, so a comes back before any fresh item.
    EXPECT_EQ(pool_alloc(&pool), a);
    pool_free_all(&pool);
    EXPECT_EQ(pool.allocated_count, 0u);
    EXPECT_EQ(pool.free_list, nullptr);
    // pool_free_all drops the free list and rewinds the arena, so the first item handed out is a
    // again.
    EXPECT_EQ(pool_alloc(&pool), a);  // the arena starts over
    (void)b;
    pool_deinit(&pool);
    EXPECT_FALSE(pool_is_initialized(&pool));
    EXPECT_EQ(pool.arena.first, nullptr);
}

TEST(Pool, ItemsAreAlignedForRecords) {
    Pool pool;
    pool_init(&pool, 28, malloc_allocator());
    for (int i = 0; i < 1000; ++i) {
        void* item = pool_alloc(&pool);
        // 28 is not a multiple of 8, yet every one of the 1000 items, spread over several regions,
        // must sit on an 8-byte boundary.
        ASSERT_EQ(reinterpret_cast<uintptr_t>(item) % 8, 0u);
    }
    pool_deinit(&pool);
}

TEST(Slab, SizeClassesAndResize) {
    RecordingParent parent;
    SlabAllocator slab;
    slab_init(&slab, parent.allocator());
    void* a = slab_alloc(&slab, 20);  // list 2: 32-byte blocks
    // The parent is asked for the whole 32-byte class size, not the 20 bytes requested.
    ASSERT_EQ(parent.sizes.back(), 32u);
    slab_free(&slab, a, 20);
    EXPECT_EQ(slab_alloc(&slab, 30), a);  // same class, reused
    EXPECT_EQ(slab_resize(&slab, a, 30, 17), a);
    std::memset(a, 7, 30);
    void* grown = slab_resize(&slab, a, 30, 33);  // next class: new block, old one freed
    EXPECT_NE(grown, a);
    // Byte 29 survives the move to a 64-byte class-3 block, and the old block went to the class-2
    // free list, so a later 32-byte request gets it back.
    EXPECT_EQ(static_cast<uint8_t*>(grown)[29], 7);
    EXPECT_EQ(parent.sizes.back(), 64u);
    EXPECT_EQ(slab_alloc(&slab, 32), a);
    Allocator wrapped = slab_allocator(&slab);
    void* b = wrapped.alloc(wrapped.context, 8);
    EXPECT_EQ(parent.sizes.back(), 8u);
    wrapped.free(wrapped.context, b, 8);
    EXPECT_EQ(slab.free_lists[0], b);
    // The parent's blocks came from std::malloc, so the test hands them straight back to it.
    std::free(a);
    std::free(b);
    std::free(grown);
}

}  // namespace
}  // namespace fm
