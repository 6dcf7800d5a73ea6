/*
 * Both failure paths flush standard output first, so earlier output comes before the message, then
 * write to standard error and abort.
 */
#include "util/Assert.h"

#include <cstdio>
#include <cstdlib>

namespace fm {

void engine_assert_fail(const char* file, int line, const char* expression) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expression);
    std::fflush(stderr);
    std::abort();
}

void engine_out_of_memory(const char* message) {
    // The out-of-memory message goes to both output streams.
    std::printf("%s\n", message);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace fm
