// The program's operator new and delete: malloc's blocks, or guarded mappings while a GuardedHeap lives.
#include "support/guarded_heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

// Under AddressSanitizer, LeakSanitizer scans the guarded blocks for pointers as it scans the heap: a block it did not
// make is otherwise unseen, and what only such a block points to would count as leaked.
#if defined(__SANITIZE_ADDRESS__)
#define FM_GUARDED_HEAP_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature rather than the GCC macro, so either route
// sets the same flag.
#define FM_GUARDED_HEAP_LSAN 1
#endif
#endif
#ifdef FM_GUARDED_HEAP_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace fm::testing {
namespace {

// Fill byte for the slack between a block's requested end and its guard page; any byte found
// changed at free time counts as one overrun.
constexpr unsigned char kPattern = 0xA5;
// Counts live GuardedHeap scopes on all threads, not a flag, so nested or overlapping scopes keep
// guarding until the last one ends.
std::atomic<int> g_scopes{0};
// guardedBlocks only grows; liveGuarded lets guardedFree skip the locked lookup while no guarded
// block exists; overruns counts blocks, since the scan stops at the first changed byte.
std::atomic<size_t> g_guardedBlocks{0}, g_liveGuarded{0}, g_overruns{0};

// Keyed by the pointer handed out: base and length are what munmap needs, and size and room bound
// the pattern check.
struct Block {
    void* base;
    size_t length;  // of the mapping, the guard page included
    size_t size;    // asked for
    size_t room;    // from the block's start to the guard page
};

// The registry's own storage comes from malloc, never from the operator new it serves.
template <class T>
struct MallocAllocator {
    using value_type = T;
    MallocAllocator() = default;
    template <class U>
    MallocAllocator(const MallocAllocator<U>&) noexcept {}
    // Goes straight to malloc, so growing the registry inside guardedAllocate never re-enters
    // operator new while g_mutex is held.
    T* allocate(size_t n) {
        if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
        throw std::bad_alloc();
    }
    void deallocate(T* p, size_t) noexcept { std::free(p); }
    template <class U>
    bool operator==(const MallocAllocator<U>&) const noexcept {
        // Every instance draws on the same malloc, so any two compare equal and may free each
        // other's storage.
        return true;
    }
};

using Registry = std::unordered_map<uintptr_t, Block, std::hash<uintptr_t>, std::equal_to<uintptr_t>,
                                    MallocAllocator<std::pair<const uintptr_t, Block>>>;
// Held only around map updates, never across mmap, munmap or the pattern scan.
std::mutex g_mutex;
Registry& registry() {
    // Built on first call, so no static-initialisation order matters, and never destroyed, so
    // frees arriving during static destruction still find it.
    static Registry* made = new (std::malloc(sizeof(Registry))) Registry();  // kept for the process's life
    return *made;
}

// Rounds n up to a multiple of `to`: roundUp(13, 8) = 16, and roundUp(0, 8) = 0.
size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

const size_t kPage = size_t(::sysconf(_SC_PAGESIZE));

// With page 4096, size 13 and align 16: room 16, dataPages 4096, length 8192, and the block starts
// 16 bytes before the guard page, so bytes 13 to 15 hold the pattern. The block stays aligned
// because room is a multiple of align and align is at most a page.
void* guardedAllocate(size_t size, size_t align) {
    const size_t page = kPage;
    // The max gives a zero-byte request a room of one alignment unit, so it still gets its own
    // address.
    const size_t room = std::max(roundUp(size, align), align);
    const size_t dataPages = roundUp(room, page);
    const size_t length = dataPages + page;
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A null return makes allocate fall back to malloc.
    if (mapped == MAP_FAILED) return nullptr;
    auto* base = static_cast<unsigned char*>(mapped);
    ::mprotect(base + dataPages, page, PROT_NONE);
#ifdef FM_GUARDED_HEAP_LSAN
    // Only the data pages are registered; scanning the guard page would fault.
    __lsan_register_root_region(mapped, dataPages);
#endif
    // The block's room ends exactly where the guard page begins, so the first byte past room
    // faults.
    unsigned char* block = base + dataPages - room;
    std::memset(block + size, kPattern, room - size);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Keyed by the block's address rather than the mapping's base, because delete receives the
        // block pointer.
        registry().emplace(uintptr_t(block), Block{mapped, length, size, room});
    }
    g_guardedBlocks.fetch_add(1);
    g_liveGuarded.fetch_add(1);
    return block;
}

// Returns true when p was a guarded block and has been unmapped; false sends p back to std::free.
// The lookup ignores g_scopes, so blocks made during a scope are still found after it ends.
bool guardedFree(void* p) {
    if (g_liveGuarded.load() == 0) return false;
    Block found{};
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = registry().find(uintptr_t(p));
        if (it == registry().end()) return false;
        // Copied before erasing, because the scan and the unmap happen after the lock is released.
        found = it->second;
        registry().erase(it);
    }
    g_liveGuarded.fetch_sub(1);
    const auto* block = static_cast<const unsigned char*>(p);
    // Only the slack is checked; a write beyond room would already have hit the guard page.
    for (size_t i = found.size; i < found.room; ++i)
        if (block[i] != kPattern) {
            g_overruns.fetch_add(1);
            break;
        }
#ifdef FM_GUARDED_HEAP_LSAN
    // Unregisters the same span that guardedAllocate registered: length minus the guard page is
    // dataPages.
    __lsan_unregister_root_region(found.base, found.length - kPage);
#endif
    ::munmap(found.base, found.length);
    return true;
}

// Uses a guarded mapping only inside a scope and for alignment up to a page. Otherwise malloc
// serves ordinary alignment, and aligned_alloc gets a size rounded to a multiple of align. Size 0
// becomes 1. On failure it loops through the new_handler until there is none, then returns null
// for nothrow or throws bad_alloc.
void* allocate(size_t size, size_t align, bool nothrow) {
    if (g_scopes.load(std::memory_order_relaxed) > 0 && align <= kPage)  // (huge-page alignment: as it is)
        if (void* p = guardedAllocate(size, align)) return p;
    for (;;) {
        void* p = align <= alignof(std::max_align_t) ? std::malloc(size ? size : 1)
                                                     : std::aligned_alloc(align, roundUp(size ? size : 1, align));
        if (p) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) {
            if (nothrow) return nullptr;
            throw std::bad_alloc();
        }
        handler();
    }
}

void release(void* p) noexcept {
    // Null is ignored; std::free also releases what aligned_alloc gave.
    if (p && !guardedFree(p)) std::free(p);
}

// The alignment the plain operator new forms pass, which keeps them on the malloc branch.
constexpr size_t kPlain = alignof(std::max_align_t);

}  // namespace

GuardedHeap::GuardedHeap() { g_scopes.fetch_add(1); }
GuardedHeap::~GuardedHeap() { g_scopes.fetch_sub(1); }
// Counts since process start, not per scope, so a test compares values taken before and after.
size_t GuardedHeap::guardedBlocks() { return g_guardedBlocks.load(); }
size_t GuardedHeap::overruns() { return g_overruns.load(); }

}  // namespace fm::testing

using fm::testing::allocate;
using fm::testing::kPlain;
using fm::testing::release;

// The nothrow forms pass true, so failure returns null instead of throwing.
void* operator new(size_t n) { return allocate(n, kPlain, false); }
void* operator new[](size_t n) { return allocate(n, kPlain, false); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n, kPlain, true); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n, kPlain, true); }
void* operator new(size_t n, std::align_val_t a) { return allocate(n, size_t(a), false); }
void* operator new[](size_t n, std::align_val_t a) { return allocate(n, size_t(a), false); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, size_t(a), true);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, size_t(a), true);
}
// Every delete form ignores size and alignment, because guarded blocks are found by address alone.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
