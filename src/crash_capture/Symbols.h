#pragma once
// Symbol lookup for report frames: the name and start address of the function holding an instruction address,
// from the image's symbol tables and, for Mach-O images, its Objective-C metadata, with a fixed rule for which name
// wins. Async-signal-safe; the cache lives on the writer's stack for one report.
#include <cstdint>

#include "crash_capture/ImageList.h"
#include "crash_capture/darwin/ObjCMetadata.h"

// Strategy bits.
enum : uint32_t {
    FMCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE = 1,
    FMCRASH_ASYNC_SYMBOL_STRATEGY_OBJC = 2,
};

// The symbol cache is the Objective-C cache.
typedef fmcrash_async_objc_cache fmcrash_async_symbol_cache;
fmcrash_error_t fmcrash_async_symbol_cache_init(fmcrash_async_symbol_cache* cache);
void fmcrash_async_symbol_cache_free(fmcrash_async_symbol_cache* cache);

typedef void (*fmcrash_async_found_symbol_cb)(uint64_t address, const char* name, void* context);

// Calls callback(start address, name, context) and returns 0 when a symbol holds pc. The closer start address
// wins; on equal addresses an Objective-C method name replaces the symbol-table name. Names are cut at 255
// characters. 8 when neither source found one, 6 when a source found a method whose names cannot be read.
fmcrash_error_t fmcrash_async_find_symbol(const fmcrash_async_image* image, uint32_t strategy,
                                          fmcrash_async_symbol_cache* cache, uint64_t pc,
                                          fmcrash_async_found_symbol_cb callback, void* context);
