// A program built with -O2 -fomit-frame-pointer that enables crash capture (symbols from the symbol tables) and
// crashes at the end of a chain of calls that crosses between itself and the chain library:
//   main -> helper_first -> fm_chain_start -> chain_static_b -> fm_chain_c -> helper_hop -> fm_chain_d
//     -> chain_static_e -> fm_chain_fail -> helper_crash
//   unwind_helper <base directory>
#include <cstdint>
#include <cstdio>

#include "../helper/wait_for_threads.h"
#include "crash_capture/CrashReporter.h"
#include "keep_frame.h"

extern "C" {
typedef void (*fm_chain_leaf)(void* context);
typedef int (*fm_chain_hop)(int depth, fm_chain_leaf leaf, void* context);
int fm_chain_start(int depth, fm_chain_hop hop, fm_chain_leaf leaf, void* context);
int fm_chain_d(int depth, fm_chain_leaf leaf, void* context);

volatile int g_helper_sink;
volatile uintptr_t g_bad_address = 16;

FM_KEEP_FRAME void helper_crash(void*) { *reinterpret_cast<volatile int*>(g_bad_address) = 1; }

FM_KEEP_FRAME int helper_hop(int depth, fm_chain_leaf leaf, void* context) {
    int r = fm_chain_d(depth + 1, leaf, context);
    g_helper_sink = r;
    return r + 3;
}

FM_KEEP_FRAME int helper_first(int depth) {
    int r = fm_chain_start(depth, helper_hop, helper_crash, nullptr);
    g_helper_sink = r;
    return r + 1;
}
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    FMCrashReporterConfig config;
    config.basePath = argv[1];
    config.symbolicationStrategy = 1;
    auto reporter = FMCrashReporter::initWithApplicationIdentifier("com.tarnwick.unwind", "1.0", "1.0", config);
    fm::Error error;
    if (!reporter || !reporter->enableCrashReporterAndReturnError(&error)) {
        fprintf(stderr, "enable failed\n");
        return 4;
    }
    wait_for_threads(1);  // gdb's backtrace of the core is that of the crashed thread, the only one
    return helper_first(argc);
}
