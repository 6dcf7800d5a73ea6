#pragma once
// Symbol lookup for report frames: the name and start address of the function holding an instruction address.
// The sources (the image's symbol table, its unwind and debug information) plug in here; until an image offers
// one the lookup finds nothing and frames carry addresses only. Async-signal-safe.
#include <cstdint>

#include "crash_capture/ImageList.h"

typedef void (*fmcrash_async_found_symbol_cb)(uint64_t address, const char* name, void* context);

// Calls callback(start address, name, context) and returns 0 when a symbol holds pc; 8 when none is found.
fmcrash_error_t fmcrash_async_find_symbol(const fmcrash_async_image* image, uint32_t strategy, uint64_t pc,
                                          fmcrash_async_found_symbol_cb callback, void* context);
