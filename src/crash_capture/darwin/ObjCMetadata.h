#pragma once
// The Objective-C metadata parser: finds the method whose implementation holds an address by reading an image's
// class and category lists from memory, without the Objective-C runtime. Runs on the crash path with a cache that
// lives for one report on the writer's stack: section mappings of the last image and a class cache.
#include <cstdint>

#include "crash_capture/darwin/MachO.h"

struct fmcrash_async_objc_cache {
    bool got_objc2_info;  // a modern parse has succeeded: later parses skip the legacy attempt
    const fmcrash_async_macho* last_image;
    fmcrash_async_mobject objc_const;
    bool objc_const_mapped;
    fmcrash_async_mobject objc_const_ax;
    bool objc_const_ax_mapped;
    fmcrash_async_mobject class_list;
    bool class_list_mapped;
    fmcrash_async_mobject category_list;
    bool category_list_mapped;
    fmcrash_async_mobject objc_data;
    bool objc_data_mapped;
    fmcrash_async_mobject data;
    bool data_mapped;
    size_t class_cache_size;  // entries; 0 until first use
    uint64_t* class_cache_keys;
    uint64_t* class_cache_values;
};

// Always 0.
fmcrash_error_t fmcrash_async_objc_cache_init(fmcrash_async_objc_cache* cache);
void fmcrash_async_objc_cache_free(fmcrash_async_objc_cache* cache);

typedef void (*fmcrash_async_objc_found_method_cb)(bool is_class_method, fmcrash_async_macho_string* class_name,
                                                   fmcrash_async_macho_string* method_name, uint64_t imp,
                                                   void* context);
// The method with the greatest implementation address at most pc: 8 when none (also when no class is realized),
// 9 for unreadable metadata, 7 without a cache.
fmcrash_error_t fmcrash_async_objc_find_method(const fmcrash_async_macho* image, fmcrash_async_objc_cache* cache,
                                               uint64_t pc, fmcrash_async_objc_found_method_cb callback, void* context);
