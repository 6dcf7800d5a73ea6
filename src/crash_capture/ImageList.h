#pragma once
// The loaded images of the process, read at crash time from the dynamic loader's own list of loaded objects (the
// debugger interface, _r_debug), through guarded reads: no loader call, no lock, no allocation. Each image is
// described from its ELF header and program headers in memory.
#include <cstdint>

#include "crash_capture/AsyncSafe.h"

struct fmcrash_async_image {
    uint64_t header_addr;   // load address of the ELF header (lowest loaded segment)
    int64_t vmaddr_slide;   // load bias: header_addr minus the lowest segment's link-time address
    uint64_t text_size;     // from the header to the end of the last executable segment
    uint64_t name_addr;     // address of the NUL-terminated path in memory (0: none)
    uint32_t cpu_type;      // processor of the image, as a Mach CPU type and subtype
    uint32_t cpu_subtype;
    bool m64;
    bool has_uuid;
    uint8_t uuid[16];       // the first 16 bytes of the GNU build id, zero-padded
    uint64_t node;          // the loader's record of this image (iteration position)
};

struct fmcrash_async_image_list {
    fmcrash_task_t task;
    uint64_t r_debug;        // address of the loader's debugger interface
    uint64_t exe_header;     // the main executable's header (its loader record carries no path or header)
    const char* exe_path;    // the main executable's path, prepared at init
};

// Prepares the list for the task (the calling process). Not async-safe.
void fmcrash_nasync_image_list_init(fmcrash_async_image_list* list, fmcrash_task_t task);
// The image after `current` (the first when current is NULL) into *out; false at the end.
bool fmcrash_async_image_list_next(const fmcrash_async_image_list* list, const fmcrash_async_image* current,
                                   fmcrash_async_image* out);
// The first image whose [header_addr, header_addr + text_size) holds the address.
bool fmcrash_async_image_containing_address(const fmcrash_async_image_list* list, uint64_t address,
                                            fmcrash_async_image* out);
// Mach CPU type and subtype for an ELF machine number (0 and 0 when unknown).
void fmcrash_cpu_type_for_elf_machine(uint16_t machine, uint32_t* type, uint32_t* subtype);
