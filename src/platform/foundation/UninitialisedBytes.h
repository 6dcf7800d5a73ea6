#pragma once
// Byte buffers whose growth leaves the new bytes uninitialised: for buffers that a decoder, a converter or a read
// fills next, so that no pass clears them first (and the pages of a large buffer are only taken as they are
// written; large buffers in huge pages where the kernel allows). assign(n, 0) or std::fill clears when wanted.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace fm {

// Asks the kernel to back a large buffer with huge pages where it can: a buffer of many megabytes is then taken
// in a few page faults instead of thousands (each costly, above all in a virtual machine).
void adviseHugePages(void* buffer, size_t length);
inline constexpr size_t kHugePageSize = size_t(2) << 20;
inline constexpr size_t kHugePageAdviceThreshold = size_t(3) << 20;
inline constexpr size_t hugePageMultiple(size_t bytes) { return (bytes + kHugePageSize - 1) & ~(kHugePageSize - 1); }

// The same for the main thread's heap (the program break): it is grown by `reserve` at once and that space is
// advised onto huge pages, so that building thousands of small objects (a large document, its window) does not
// fault each page in on its own. Call it first thing in main; with another allocator than glibc's it does nothing.
void placeHeapOnHugePages(size_t reserve);

// The same for the heap of the calling thread (a thread other than the main one takes its blocks from a heap of its
// own, a mapping of glibc's): that mapping, with the room it keeps to grow into, is advised onto huge pages. Call it
// first thing on a thread that builds many objects (a document's reading); it does nothing on the main thread (see
// placeHeapOnHugePages) or with another allocator.
void placeThisThreadsHeapOnHugePages();

template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    using value_type = T;
    UninitialisedAllocator() noexcept = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    // A large buffer starts on a huge page boundary and takes whole huge pages, so that all of it can be
    // backed by them (a 1000 x 1000 picture is just short of 4 MB: unaligned, at most half of it would be).
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        const size_t bytes = n * sizeof(T);
        if (bytes < kHugePageAdviceThreshold) return std::allocator<T>::allocate(n);
        const size_t whole = hugePageMultiple(bytes);
        void* p = ::operator new(whole, std::align_val_t(kHugePageSize));
        adviseHugePages(p, whole);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n * sizeof(T) < kHugePageAdviceThreshold)
            std::allocator<T>::deallocate(p, n);
        else
            ::operator delete(p, std::align_val_t(kHugePageSize));
    }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using UninitialisedBytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// A large buffer taken from the system (mapped, aligned to and advised onto huge pages) and given back to it when it
// is freed; nullptr when the system has no room. For storage that is made and let go in bursts on many threads
// (pictures' pixels): from the heap, a freed block of that size stays resident in the arena of its thread.
void* mapBuffer(size_t bytes);
void unmapBuffer(void* buffer, size_t bytes);

// UninitialisedAllocator whose large buffers are mapped (mapBuffer).
template <class T>
struct MappedUninitialisedAllocator : UninitialisedAllocator<T> {
    using value_type = T;
    MappedUninitialisedAllocator() noexcept = default;
    template <class U>
    MappedUninitialisedAllocator(const MappedUninitialisedAllocator<U>&) noexcept {}
    template <class U>
    struct rebind {
        using other = MappedUninitialisedAllocator<U>;
    };
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < kHugePageAdviceThreshold) return std::allocator<T>::allocate(n);
        void* p = mapBuffer(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n * sizeof(T) < kHugePageAdviceThreshold)
            std::allocator<T>::deallocate(p, n);
        else
            unmapBuffer(p, n * sizeof(T));
    }
};

using MappedUninitialisedBytes = std::vector<uint8_t, MappedUninitialisedAllocator<uint8_t>>;

}  // namespace fm
