// A chain of functions for unwinding tests, built with -O2 -fomit-frame-pointer. Each keeps its own kind of frame
// (a large stack frame, a realigned frame, callee-saved registers pushed, a call that does not return), so that
// walking through them needs the call-frame information; half-way the chain calls back into its caller's object:
//   fm_chain_start -> chain_static_b -> fm_chain_c -> hop (the caller's) -> fm_chain_d -> chain_static_e
//     -> fm_chain_fail -> leaf (the caller's)
// The leaf never returns: it crashes, or jumps back out of the chain.
// C, not C++: a C++ compiler may mangle the names of static functions declared in an `extern "C"` block (clang
// does), and the tests compare the names the crash report gives with the ones written here.
#include <string.h>

#include "keep_frame.h"

typedef void (*fm_chain_leaf)(void* context);
typedef int (*fm_chain_hop)(int depth, fm_chain_leaf leaf, void* context);
int fm_chain_start(int depth, fm_chain_hop hop, fm_chain_leaf leaf, void* context);
int fm_chain_c(int depth, fm_chain_hop hop, fm_chain_leaf leaf, void* context);
int fm_chain_d(int depth, fm_chain_leaf leaf, void* context);

static volatile int g_sink;

FM_KEEP_FRAME __attribute__((noreturn)) static void fm_chain_fail(fm_chain_leaf leaf, void* context) {
    leaf(context);
    __builtin_trap();
}

FM_KEEP_FRAME static int chain_mix(int depth) { return g_sink * depth + 1; }

// Values live across a call keep callee-saved registers pushed; the function ends in a call that does not return,
// so its return address is the first byte after it.
FM_KEEP_FRAME static int chain_static_e(int depth, fm_chain_leaf leaf, void* context) {
    int a = g_sink + depth, b = a * 3, c = b ^ 5, d = c + a, e = d * 7, f = e - b;
    int r = chain_mix(depth);
    g_sink = r + a + b + c + d + e + f;
    fm_chain_fail(leaf, context);
}

// A large frame: the stack pointer moves by more than a push.
FM_KEEP_FRAME static int chain_static_b(int depth, fm_chain_hop hop, fm_chain_leaf leaf, void* context) {
    volatile char buffer[3000];
    memset((char*)buffer, depth, sizeof(buffer));
    int r = fm_chain_c(depth + 1, hop, leaf, context);
    return r + buffer[depth & 1023];
}

FM_KEEP_FRAME __attribute__((visibility("default"))) int fm_chain_d(int depth, fm_chain_leaf leaf, void* context) {
    int r = chain_static_e(depth + 1, leaf, context);
    g_sink = r;
    return r + 1;
}

// An over-aligned local and a variable-length array: the frame is realigned. GCC realigns through a spare register
// and gives the call-frame address and saved registers as DWARF expressions; clang keeps them relative to rbp.
FM_KEEP_FRAME __attribute__((visibility("default"))) int fm_chain_c(int depth, fm_chain_hop hop, fm_chain_leaf leaf,
                                                                    void* context) {
    _Alignas(64) volatile int aligned[16];
    volatile char bytes[(depth & 7) + 1];
    aligned[depth & 15] = depth;
    bytes[0] = 1;
    int r = hop(depth + 1, leaf, context);
    return r + aligned[(depth + 1) & 15] + bytes[0];
}

FM_KEEP_FRAME __attribute__((visibility("default"))) int fm_chain_start(int depth, fm_chain_hop hop, fm_chain_leaf leaf,
                                                                        void* context) {
    int r = chain_static_b(depth + 1, hop, leaf, context);
    g_sink = r;
    return r * 2;
}
