#pragma once
// The ELF reader: what crash capture needs to know of one loaded ELF image, read from its headers in memory
// (program headers, dynamic section, notes, .eh_frame_hdr), and the static symbol table (.symtab) read from the
// image's file while the process is healthy. Symbol lookup by address runs on the crash path: every read of image
// or file data is a guarded read, so damaged data is an error code, never a fault.
#include <cstddef>
#include <cstdint>

#include "crash_capture/AsyncSafe.h"

struct fmcrash_async_elf {
    uint64_t header_addr;  // load address of the ELF header
    int64_t bias;          // load bias: run-time address minus link-time address
    uint64_t image_end;    // end of the highest loaded segment (run time)
    uint64_t text_end;     // end of the last executable segment (run time)
    uint16_t machine;      // e_machine
    bool m64;
    bool has_build_id;
    uint8_t build_id_size;  // at most 20 bytes are kept
    uint8_t build_id[20];

    // Call-frame information: .eh_frame_hdr (PT_GNU_EH_FRAME) and the .eh_frame it names, bounded by the end of
    // the segment that holds it. 0: none.
    uint64_t eh_frame_hdr;
    uint64_t eh_frame_hdr_size;
    uint64_t eh_frame;
    uint64_t eh_frame_size;

    // The dynamic symbol table in memory (run-time addresses). 0: none.
    uint64_t dynsym;
    uint64_t dynsym_count;
    uint64_t dynstr;
    uint64_t dynstr_size;

    // The static symbol table, from a read-only mapping of the image's file (local addresses). 0: none (yet:
    // `symtab` is written last, with release order, so a reader that loads it with acquire order sees the rest).
    uint64_t symtab;
    uint64_t symtab_count;
    uint64_t strtab;
    uint64_t strtab_size;
    void* file_map;
    size_t file_map_size;
};

// Reads the image whose ELF header is at `header_addr` of the task: 5 when it is not a 64-bit ELF image of a form
// this reader knows, 8 when the header cannot be read. Async-signal-safe.
fmcrash_error_t fmcrash_async_elf_init(fmcrash_async_elf* elf, fmcrash_task_t task, uint64_t header_addr);

// A source of file bytes for the file reader: reads `length` bytes at `offset` into out; false when it cannot.
struct fmcrash_elf_file_source {
    bool (*read)(void* context, uint64_t offset, void* out, size_t length);
    void* context;
    uint64_t size;
};
// Where a file's static symbol table lies (file offsets), and the file's build id.
struct fmcrash_elf_file_symtab {
    uint64_t symtab_offset;
    uint64_t symtab_count;
    uint64_t strtab_offset;
    uint64_t strtab_size;
    uint16_t machine;
    bool has_build_id;
    uint8_t build_id_size;
    uint8_t build_id[20];
};
// Finds .symtab and its string table in an ELF file; 8 when the file has none, 5 when it is malformed.
fmcrash_error_t fmcrash_nasync_elf_file_find_symtab(const fmcrash_elf_file_source* source,
                                                    fmcrash_elf_file_symtab* out);
// Maps the static symbol table of the image's file at `path` (read-only), when the file is the same build as the
// image in memory (same machine, same build id when both have one); open, fstat, pread, mmap and close only, so
// the crash path may do it too. A lookup may run on another thread meanwhile: it finds the table whole or not at
// all. 8 when there is none.
fmcrash_error_t fmcrash_async_elf_map_symtab(fmcrash_async_elf* elf, const char* path);
// How many image files the process has opened for their static symbol tables so far. Async-signal-safe.
uint32_t fmcrash_async_elf_symbol_files_opened();
// Releases the file mapping. Not async-safe.
void fmcrash_nasync_elf_free(fmcrash_async_elf* elf);

// The function symbol that holds pc: among defined function symbols of .dynsym and .symtab, the one with the
// greatest address at most pc whose size covers pc; a symbol without a size counts when no sized function starts
// between it and pc. The callback gets the symbol's run-time address and its NUL-terminated name, read and verified
// through guarded reads. 8 when none. Async-signal-safe.
typedef void (*fmcrash_async_elf_found_symbol_cb)(uint64_t address, const char* name, void* context);
fmcrash_error_t fmcrash_async_elf_find_symbol_by_pc(const fmcrash_async_elf* elf, fmcrash_task_t task, uint64_t pc,
                                                    fmcrash_async_elf_found_symbol_cb callback, void* context);
