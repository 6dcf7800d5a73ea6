/*
 * Implements the allocators: a counting C-heap allocator, an arena that carves aligned blocks from
 * a chain of parent-allocated regions, a fixed-size pool built on an arena with a free list
 * threaded through freed items, and a slab of power-of-two classes with one free list per class.
 * Each kind becomes an Allocator record through a constructor that pairs its state pointer with
 * thin wrappers, so users of the record need only the context and the function pointers. Arena
 * regions come from the parent given at init and go back to it only at deinit. A reset rewinds to
 * the first region and reuses the chain. Two small numeric helpers close the file.
 */
#include "util/Allocator.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/Assert.h"

namespace fm {

namespace {
// Shared by every record from malloc_allocator. Relaxed ordering orders no other memory; it only
// keeps each update whole when several threads use the heap allocator.
std::atomic<int64_t> g_malloc_bytes{0};

// alignment must be a power of two, e.g. align_up(20, 16) = 35 & ~15 = 32, while align_up(32, 16)
// stays 32.
inline size_t align_up(size_t n, size_t alignment) { return (n + alignment - 1) & ~(alignment - 1); }
// A region's data starts right after its 16-byte header.
inline uint8_t* region_data(Region* region) { return reinterpret_cast<uint8_t*>(region + 1); }
}  // namespace

// --- C heap -------------------------------------------------------------------------------------

Allocator malloc_allocator() { return Allocator{&g_malloc_bytes, malloc_alloc, malloc_resize, malloc_free}; }

// A relaxed read, so it may trail updates that other threads are making at the same moment.
int64_t malloc_allocated_bytes() { return g_malloc_bytes.load(std::memory_order_relaxed); }

void* malloc_alloc(void* context, size_t size) {
    void* block = std::malloc(size);
    // The counter moves only on success, so a failed malloc leaves it unchanged.
    if (block) static_cast<std::atomic<int64_t>*>(context)->fetch_add(int64_t(size), std::memory_order_relaxed);
    return block;
}

void* malloc_resize(void* context, void* block, size_t old_size, size_t new_size) {
    void* resized = std::realloc(block, new_size);
    // When realloc fails, the original block stays valid and the counter is untouched. With
    // new_size 0, the call counts as releasing old_size bytes.
    if (resized || new_size == 0)
        static_cast<std::atomic<int64_t>*>(context)->fetch_add(int64_t(new_size) - int64_t(old_size),
                                                               std::memory_order_relaxed);
    return resized;
}

void malloc_free(void* context, void* block, size_t size) {
    // A null block leaves the counter alone. For the counter to return to zero, size must equal
    // the size given when the block was allocated.
    if (!block) return;
    std::free(block);
    static_cast<std::atomic<int64_t>*>(context)->fetch_sub(int64_t(size), std::memory_order_relaxed);
}

void* allocator_dupe(const void* source, size_t length, Allocator allocator) {
    void* copy = allocator.alloc(allocator.context, length);
    // A zero length skips the copy, so source is not read in that case.
    if (copy && length) std::memcpy(copy, source, length);
    return copy;
}

// --- Arena --------------------------------------------------------------------------------------

void arena_init(Arena* arena, Allocator parent) {
    *arena = Arena{};
    arena->parent = parent;
}

void* arena_alloc(Arena* arena, size_t size) {
    if (arena->current) {
        // Each block starts on a 16-byte boundary after the previous block, e.g. used 20 gives
        // start 32.
        size_t start = align_up(arena->current_used, kArenaAlignment);
        // The start check comes first because aligning can push start past capacity. Writing the
        // test as a subtraction keeps start + size from overflowing. With capacity 4096 and used
        // 4090, start is 4096: size 0 fits, size 1 does not.
        if (start <= arena->current->capacity && size <= arena->current->capacity - start) {
            arena->current_used = start + size;
            return region_data(arena->current) + start;
        }
        // Regions kept from before a reset are reused in chain order; one too small for this
        // block is passed over (it serves again after the next reset).
        for (Region* next = arena->current->next; next; next = next->next) {
            // Every region passed over becomes current with nothing used, so if none fits, current
            // ends as the last region of the chain.
            arena->current = next;
            arena->current_used = 0;
            if (size <= next->capacity) {
                arena->current_used = size;
                return region_data(next);
            }
        }
    }
    // A request larger than the minimum gets a region of exactly its size; all others get 4096
    // bytes.
    size_t capacity = size > kArenaMinimumRegionSize ? size : kArenaMinimumRegionSize;
    // Keeps capacity plus the header from wrapping around.
    if (capacity > SIZE_MAX - sizeof(Region)) return nullptr;
    auto* region = static_cast<Region*>(arena->parent.alloc(arena->parent.context, capacity + sizeof(Region)));
    if (!region) return nullptr;
    region->next = nullptr;
    region->capacity = capacity;
    if (arena->current) {
        arena->current->next = region;  // current is the last region of the chain here
    } else {
        arena->first = region;
    }
    arena->current = region;
    arena->current_used = size;
    return region_data(region);
}

void* arena_resize(Arena* arena, void* block, size_t old_size, size_t new_size) {
    // Shrinking or keeping the size returns the same block. Growing copies into a new block, and
    // the old bytes stay in the arena until the next reset.
    if (new_size <= old_size) return block;
    void* grown = arena_alloc(arena, new_size);
    if (grown && block && old_size) std::memcpy(grown, block, old_size);
    return grown;
}

void arena_free(Arena*, void*, size_t) {}

void arena_reset(Arena* arena) {
    // Regions stay allocated, but every block handed out before the reset may now be overwritten
    // and must not be used.
    arena->current = arena->first;
    arena->current_used = 0;
}

void arena_deinit(Arena* arena) {
    Region* region = arena->first;
    while (region) {
        Region* next = region->next;
        // Passes back exactly the size that arena_alloc requested from the parent for this region.
        arena->parent.free(arena->parent.context, region, region->capacity + sizeof(Region));
        region = next;
    }
    // The parent survives, so the arena can allocate again without another arena_init.
    Allocator parent = arena->parent;
    *arena = Arena{};
    arena->parent = parent;
}

static void* arena_alloc_fn(void* context, size_t size) { return arena_alloc(static_cast<Arena*>(context), size); }
static void* arena_resize_fn(void* context, void* block, size_t old_size, size_t new_size) {
    return arena_resize(static_cast<Arena*>(context), block, old_size, new_size);
}
static void arena_free_fn(void*, void*, size_t) {}

Allocator arena_allocator(Arena* arena) { return Allocator{arena, arena_alloc_fn, arena_resize_fn, arena_free_fn}; }

// --- Pool ---------------------------------------------------------------------------------------

void pool_init(Pool* pool, size_t item_size, Allocator parent) {
    *pool = Pool{};
    arena_init(&pool->arena, parent);
    // At least 8 bytes so a freed item can hold the free-list link in its first word.
    pool->item_size = item_size < 8 ? 8 : item_size;
}

void* pool_alloc(Pool* pool) {
    // Fires for a zeroed, never-initialised pool.
    FM_ASSERT(pool->item_size != 0);
    void* item = pool->free_list;
    if (item) {
        // Pops the head: a free item's first word holds the next free item.
        pool->free_list = *static_cast<void**>(item);
    } else {
        // New items are always carved from the arena. Freed items go back to the free list, never
        // to the arena.
        item = arena_alloc(&pool->arena, pool->item_size);
        if (!item) return nullptr;
    }
    pool->allocated_count++;
    return item;
}

void pool_free(Pool* pool, void* item) {
    if (!item) return;
    *static_cast<void**>(item) = pool->free_list;
    pool->free_list = item;
    pool->allocated_count--;
}

void pool_free_all(Pool* pool) {
    arena_reset(&pool->arena);
    // Cleared because the listed items lie in regions the reset arena will hand out again.
    pool->free_list = nullptr;
    pool->allocated_count = 0;
}

void pool_deinit(Pool* pool) {
    arena_deinit(&pool->arena);
    *pool = Pool{};
}

// --- Slab ---------------------------------------------------------------------------------------

void slab_init(SlabAllocator* slab, Allocator parent) {
    *slab = SlabAllocator{};
    slab->parent = parent;
}

// Examples: sizes 0 to 8 give 0; 9 gives log2(8) - 2 = 1 (16 bytes); 16 gives log2(15) = 3, so
// also 1; 17 gives log2(16) - 2 = 2 (32 bytes).
uint32_t slab_index_for_size(size_t size) {
#if SIZE_MAX > UINT32_MAX  // a 32-bit size (the web page's WebAssembly) is always below the limit
    // Below 16 GiB, size - 1 has a log2 of at most 33, so the index is at most 31 and fits the 32
    // lists.
    FM_ASSERT(size < (uint64_t(16) << 30));
#endif
    if (size <= 8) return 0;
    // floor(log2(size - 1)) - 2
    uint32_t log2 = 63u - uint32_t(__builtin_clzll(uint64_t(size - 1)));
    return log2 - 2;
}

static inline size_t slab_block_size(uint32_t index) { return size_t(8) << index; }

void* slab_alloc(SlabAllocator* slab, size_t size) {
    uint32_t index = slab_index_for_size(size);
    // Pops a freed block of the class if there is one.
    void* block = slab->free_lists[index];
    if (block) {
        slab->free_lists[index] = *static_cast<void**>(block);
        return block;
    }
    // New blocks are the full class size, not the requested size, so they can be reused for any
    // size of the class.
    return slab->parent.alloc(slab->parent.context, slab_block_size(index));
}

void slab_free(SlabAllocator* slab, void* block, size_t size) {
    if (!block) return;
    // size must fall in the same class as at allocation. The block goes on that class's list and
    // is not given back to the parent.
    uint32_t index = slab_index_for_size(size);
    *static_cast<void**>(block) = slab->free_lists[index];
    slab->free_lists[index] = block;
}

void* slab_resize(SlabAllocator* slab, void* block, size_t old_size, size_t new_size) {
    // A new size in the same or a smaller class already fits, e.g. old 20 and new 30 both map to
    // the 32-byte class.
    if (block && slab_index_for_size(new_size) <= slab_index_for_size(old_size)) return block;
    void* grown = slab_alloc(slab, new_size);
    if (!grown) return nullptr;
    if (block) {
        // Copies the old contents, then the old block joins its class list.
        if (old_size) std::memcpy(grown, block, old_size);
        slab_free(slab, block, old_size);
    }
    return grown;
}

static void* slab_alloc_fn(void* context, size_t size) {
    return slab_alloc(static_cast<SlabAllocator*>(context), size);
}
static void* slab_resize_fn(void* context, void* block, size_t old_size, size_t new_size) {
    return slab_resize(static_cast<SlabAllocator*>(context), block, old_size, new_size);
}
static void slab_free_fn(void* context, void* block, size_t size) {
    slab_free(static_cast<SlabAllocator*>(context), block, size);
}

Allocator slab_allocator(SlabAllocator* slab) { return Allocator{slab, slab_alloc_fn, slab_resize_fn, slab_free_fn}; }

// --- Helpers ------------------------------------------------------------------------------------

uint32_t ceil_pow2(uint32_t n) {
    // Above 2^31 the result would need 2^32, which does not fit.
    if (n == 0 || n > 0x80000000u) return 0;
    // Handled apart because n - 1 = 0 would make __builtin_clz undefined.
    if (n == 1) return 1;
    // Example: n = 5 gives clz(4) = 29 and 1 << 3 = 8; n = 8 gives clz(7) = 29, also 8.
    return 1u << (32 - __builtin_clz(n - 1));
}

void clampf(float* value, float minimum, float maximum) {
    FM_ASSERT(minimum <= maximum);
    // A NaN value fails both comparisons and is left as NaN.
    if (*value < minimum) *value = minimum;
    if (*value > maximum) *value = maximum;
}

}  // namespace fm
