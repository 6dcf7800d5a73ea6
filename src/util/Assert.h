#pragma once
// Engine preconditions. A broken precondition is a programming error: the program stops with a
// message naming the source file, the line and the failed expression.

namespace fm {

[[noreturn]] void engine_assert_fail(const char* file, int line, const char* expression);

// Stops the program after printing `message` (one line) on standard output. Used when memory
// for an engine structure cannot be had: no caller could go on safely without it.
[[noreturn]] void engine_out_of_memory(const char* message);

}  // namespace fm

#define FM_ASSERT(expression) ((expression) ? (void)0 : ::fm::engine_assert_fail(__FILE__, __LINE__, #expression))
