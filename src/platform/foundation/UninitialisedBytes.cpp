#include "platform/foundation/UninitialisedBytes.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace fm {

void adviseHugePages(void* buffer, size_t length) {
    constexpr uintptr_t kHuge = kHugePageSize;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(buffer) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + length) & ~(kHuge - 1);
    // Advice only: where the kernel has no huge pages to give, the buffer takes ordinary ones.
    if (start < end) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void* mapBuffer(size_t bytes) {
    const size_t whole = hugePageMultiple(bytes);
    // Mapped with a huge page to spare, then cut to a huge page boundary at both ends.
    void* mapped = ::mmap(nullptr, whole + kHugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHugePageSize - 1) & ~(kHugePageSize - 1);
    if (aligned > start) ::munmap(mapped, aligned - start);
    if (const uintptr_t end = start + whole + kHugePageSize; end > aligned + whole)
        ::munmap(reinterpret_cast<void*>(aligned + whole), end - (aligned + whole));
    adviseHugePages(reinterpret_cast<void*>(aligned), whole);
    return reinterpret_cast<void*>(aligned);
}

void unmapBuffer(void* buffer, size_t bytes) {
    if (buffer) ::munmap(buffer, hugePageMultiple(bytes));
}

void placeHeapOnHugePages(size_t reserve) {
    // Blocks up to glibc's own largest mapping threshold come from the heap, and so are reused once freed instead
    // of being mapped (and faulted in) afresh each time; the heap grows by the reserve at a time and keeps as much
    // at its top when blocks are freed.
    if (::mallopt(M_MMAP_THRESHOLD, int(32 << 20)) != 1) return;  // another allocator: nothing to place
    ::mallopt(M_TOP_PAD, int(reserve));
    ::mallopt(M_TRIM_THRESHOLD, int(2 * reserve));
    // Make it grow now, by blocks that fit in what is left below the break and beyond, then give them back.
    char* const before = static_cast<char*>(::sbrk(0));
    void* blocks[8] = {};
    for (void*& block : blocks) {
        block = std::malloc(size_t(1) << 20);
        if (static_cast<char*>(::sbrk(0)) != before) break;
    }
    char* const after = static_cast<char*>(::sbrk(0));
    for (void* block : blocks) std::free(block);
    if (after > before) adviseHugePages(before, size_t(after - before));
}

void placeThisThreadsHeapOnHugePages() {
    // glibc gives each thread's heap a mapping of its own that starts on a boundary of the largest size such a
    // mapping may have (twice the largest mapping threshold: 64 MiB on 64-bit systems); a block of the thread's heap
    // lies in it. The parts of it not in use yet are reserved without access; advice given to them holds once the
    // heap grows into them.
    constexpr uintptr_t kThreadHeapSize = uintptr_t(64) << 20;
    const std::unique_ptr<void, decltype(&std::free)> probe(std::malloc(64), &std::free);
    if (!probe) return;
    const auto address = reinterpret_cast<uintptr_t>(probe.get());
    // A block from the main heap (the program break), or from another allocator's memory, is not placed here.
    const auto programBreak = reinterpret_cast<uintptr_t>(::sbrk(0));
    if (address < programBreak) return;
    ::madvise(reinterpret_cast<void*>(address & ~(kThreadHeapSize - 1)), kThreadHeapSize, MADV_HUGEPAGE);
}

}  // namespace fm
