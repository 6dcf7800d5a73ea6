#pragma once
// The engine's allocator interface and its four allocators (C heap, arena, pool, slab), plus two
// small numeric helpers. Allocators are plain records of function pointers; every release passes
// the block's size back, so no allocator keeps headers in front of its blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/Assert.h"

namespace fm {

struct Allocator {
    void* context;
    void* (*alloc)(void* context, size_t size);
    void* (*resize)(void* context, void* block, size_t old_size, size_t new_size);
    void (*free)(void* context, void* block, size_t size);
};

// --- C heap -------------------------------------------------------------------------------------
// The context is a process-wide byte counter: successful allocations add their size, releases
// subtract it. The counter is atomic, so the heap allocator may be used from several threads.
Allocator malloc_allocator();
void* malloc_alloc(void* context, size_t size);
void* malloc_resize(void* context, void* block, size_t old_size, size_t new_size);
void malloc_free(void* context, void* block, size_t size);
int64_t malloc_allocated_bytes();  // current value of the counter

// A copy of `length` bytes of `source` allocated from `allocator` (null when it fails).
void* allocator_dupe(const void* source, size_t length, Allocator allocator);

// --- Arena --------------------------------------------------------------------------------------
// A chain of regions taken from a parent allocator. Blocks are carved from the current region and
// never released one by one; a reset makes every region reusable in constant time.
// Every block starts at a multiple of kArenaAlignment bytes from its region's data, and region data
// starts kArenaAlignment-aligned, so any record may be placed in an arena block.
inline constexpr size_t kArenaAlignment = 16;
inline constexpr size_t kArenaMinimumRegionSize = 4096;

struct Region {
    Region* next;
    uint64_t capacity;  // bytes of data following this 16-byte header
};
static_assert(sizeof(Region) == 16, "a region header is 16 bytes");

struct Arena {
    Allocator parent;
    Region* first;
    Region* current;
    uint64_t current_used;  // bytes used in the current region
};

void arena_init(Arena* arena, Allocator parent);
void* arena_alloc(Arena* arena, size_t size);  // null when the parent cannot provide a region
void* arena_resize(Arena* arena, void* block, size_t old_size, size_t new_size);
void arena_free(Arena* arena, void* block, size_t size);  // does nothing
void arena_reset(Arena* arena);                           // keeps the regions for reuse
void arena_deinit(Arena* arena);                          // returns every region to the parent
Allocator arena_allocator(Arena* arena);

// --- Pool ---------------------------------------------------------------------------------------
// Fixed-size items over an arena with a free list threaded through the first word of free items.
struct Pool {
    Arena arena;
    void* free_list;
    uint64_t item_size;  // at least 8; 0 means the pool was never initialised
    uint64_t allocated_count;
};

void pool_init(Pool* pool, size_t item_size, Allocator parent);
void* pool_alloc(Pool* pool);  // null when the arena's parent fails
void pool_free(Pool* pool, void* item);
void pool_free_all(Pool* pool);  // every item released at once; memory kept
void pool_deinit(Pool* pool);    // memory returned to the parent, record zeroed
inline bool pool_is_initialized(const Pool* pool) { return pool->item_size != 0; }
// A zeroed item of the pool as a T; running out of memory stops the program.
template <class T>
T* pool_new_zeroed(Pool* pool) {
    void* item = pool_alloc(pool);
    if (!item) engine_out_of_memory("pool out of memory");
    std::memset(item, 0, sizeof(T));
    return static_cast<T*>(item);
}

// --- Slab ---------------------------------------------------------------------------------------
// Power-of-two size classes; list i holds free blocks of 8 * 2^i bytes.
inline constexpr int SLAB_COUNT = 32;

struct SlabAllocator {
    Allocator parent;
    void* free_lists[SLAB_COUNT];
};

void slab_init(SlabAllocator* slab, Allocator parent);
uint32_t slab_index_for_size(size_t size);  // sizes of 16 GiB or more are refused
void* slab_alloc(SlabAllocator* slab, size_t size);
void slab_free(SlabAllocator* slab, void* block, size_t size);
void* slab_resize(SlabAllocator* slab, void* block, size_t old_size, size_t new_size);
Allocator slab_allocator(SlabAllocator* slab);

// --- Helpers ------------------------------------------------------------------------------------
uint32_t ceil_pow2(uint32_t n);  // smallest power of two >= n; 0 for 0 (and for n above 2^31)
void clampf(float* value, float minimum, float maximum);

}  // namespace fm
