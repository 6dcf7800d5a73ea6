#include "crash_capture/Symbols.h"

fmcrash_error_t fmcrash_async_find_symbol(const fmcrash_async_image*, uint32_t, uint64_t, fmcrash_async_found_symbol_cb,
                                          void*) {
    return FMCRASH_ENOTFOUND;
}
