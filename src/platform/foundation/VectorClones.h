#pragma once
// A function whose loops the compiler turns into vector code, built for AVX2 as well as for the baseline processor:
// the loader picks the one the processor runs (an indirect function), so a build for any x86-64 still uses the wider
// vectors where they exist. Elsewhere it is built once.
#if defined(__x86_64__) && (defined(__clang__) || defined(__GNUC__))
#define FM_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define FM_VECTOR_CLONES
#endif
