#include "platform/foundation/UninitialisedBytes.h"

#include <sys/mman.h>

#include <cstdint>

namespace fm {

void adviseHugePages(void* buffer, size_t length) {
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(buffer) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + length) & ~(kHuge - 1);
    // Advice only: where the kernel has no huge pages to give, the buffer takes ordinary ones.
    if (start < end) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace fm
