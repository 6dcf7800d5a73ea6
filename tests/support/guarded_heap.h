#pragma once
// A guard zone after every block the program's operator new gives while a GuardedHeap lives (on any thread): the block
// ends right before a page that cannot be touched, and the few bytes between its end and that page (what its
// alignment leaves) hold a pattern. A write or read reaching the page stops the program at once (SIGSEGV), whoever
// makes it (a library's vector code too, which AddressSanitizer does not see); a write into the pattern is counted when
// the block is freed. Only the test programs that link fm_guarded_heap have it; the blocks are whole mappings, so
// scopes are kept short.
#include <cstddef>

namespace fm::testing {

class GuardedHeap {
public:
    GuardedHeap();
    ~GuardedHeap();
    GuardedHeap(const GuardedHeap&) = delete;
    GuardedHeap& operator=(const GuardedHeap&) = delete;

    // Blocks given with a guard zone since the process started, and those found written past their end when freed.
    static size_t guardedBlocks();
    static size_t overruns();
};

}  // namespace fm::testing
