// Keeps a function of the unwinding fixtures a frame of its own: GCC's noipa keeps it out of inlining, cloning and
// every other change across functions; clang has no such attribute, and noinline is what keeps its frame there.
#pragma once
#if defined(__clang__)
#define FM_KEEP_FRAME __attribute__((noinline))
#else
#define FM_KEEP_FRAME __attribute__((noipa))
#endif
