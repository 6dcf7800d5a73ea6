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
inline constexpr size_t kHugePageAdviceThreshold = size_t(4) << 20;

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
    T* allocate(size_t n) {
        T* p = std::allocator<T>::allocate(n);
        if (n * sizeof(T) >= kHugePageAdviceThreshold) adviseHugePages(p, n * sizeof(T));
        return p;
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

}  // namespace fm
