#pragma once
// The Mach-O reader: one image loaded in the task's memory, its load commands, segments and sections, its symbol
// table and lazily read strings. Everything is read through memory objects and guarded reads, so a damaged image is
// an error code, never a fault. Positions inside the image (load commands, section headers) are task addresses,
// read by copying, never dereferenced.
#include <cstdint>

#include "crash_capture/AsyncSafe.h"

enum : uint32_t {
    FMCRASH_MH_MAGIC = 0xFEEDFACE,
    FMCRASH_MH_CIGAM = 0xCEFAEDFE,
    FMCRASH_MH_MAGIC_64 = 0xFEEDFACF,
    FMCRASH_MH_CIGAM_64 = 0xCFFAEDFE,
    FMCRASH_LC_SEGMENT = 0x1,
    FMCRASH_LC_SYMTAB = 0x2,
    FMCRASH_LC_DYSYMTAB = 0xB,
    FMCRASH_LC_UUID = 0x1B,
    FMCRASH_LC_SEGMENT_64 = 0x19,
};

// The first 28 bytes of the header, as read (in the image's byte order).
struct fmcrash_macho_header {
    uint32_t magic;
    uint32_t cputype;
    uint32_t cpusubtype;
    uint32_t filetype;
    uint32_t ncmds;
    uint32_t sizeofcmds;
    uint32_t flags;
};

struct fmcrash_async_macho {
    fmcrash_task_t task;
    uint64_t header_addr;
    int64_t vmaddr_slide;  // header_addr minus the __TEXT segment's vmaddr
    char* name;            // heap copy of the path
    fmcrash_macho_header header;
    uint32_t header_size;  // 28 for 32-bit images, 32 for 64-bit
    uint32_t ncmds;        // host order
    fmcrash_async_mobject load_cmds;
    uint64_t text_vmaddr;
    uint64_t text_size;
    bool m64;
    const fmcrash_async_byteorder* byteorder;
};

// A segment command, in host order and the 64-bit form.
struct fmcrash_macho_segment {
    uint64_t command;  // task address of the command
    char segname[16];
    uint64_t vmaddr;
    uint64_t vmsize;
    uint64_t fileoff;
    uint64_t filesize;
    uint32_t nsects;
};

struct fmcrash_async_macho_mapped_segment_t {
    fmcrash_async_mobject mobj;
    uint64_t fileoff;
    uint64_t filesize;
};

// Reads the image whose header is at header_addr: 6 when the header cannot be read, 5 for an unknown magic or an
// image without __TEXT. Not async-safe (copies the name).
fmcrash_error_t fmcrash_nasync_macho_init(fmcrash_async_macho* image, fmcrash_task_t task, const char* name,
                                          uint64_t header_addr);
void fmcrash_nasync_macho_free(fmcrash_async_macho* image);

bool fmcrash_async_macho_contains_address(const fmcrash_async_macho* image, uint64_t address);
// The load command after `previous` (the first when previous is 0); 0 at the end. *cmd and *cmdsize in host order.
uint64_t fmcrash_async_macho_next_command(const fmcrash_async_macho* image, uint64_t previous, uint32_t* cmd,
                                          uint32_t* cmdsize);
// The first load command of that type; 0 when none.
uint64_t fmcrash_async_macho_find_command(const fmcrash_async_macho* image, uint32_t cmd);
// The segment command of that name (compared over 16 bytes); false when none.
bool fmcrash_async_macho_find_segment_cmd(const fmcrash_async_macho* image, const char* segname,
                                          fmcrash_macho_segment* out);
// Maps [vmaddr + slide, vmsize) of the segment, not requiring all of it.
fmcrash_error_t fmcrash_async_macho_map_segment(const fmcrash_async_macho* image, const char* segname,
                                                fmcrash_async_macho_mapped_segment_t* out);
// Maps a section whole; 8 when there is none, 5 for a section header outside the load commands.
fmcrash_error_t fmcrash_async_macho_map_section(const fmcrash_async_macho* image, const char* segname,
                                                const char* sectname, fmcrash_async_mobject* out);
void fmcrash_async_macho_mapped_segment_free(fmcrash_async_macho_mapped_segment_t* segment);
// The 16 bytes of LC_UUID; false when the image has none.
bool fmcrash_async_macho_uuid(const fmcrash_async_macho* image, uint8_t uuid[16]);

// ---- symbol table ----

struct fmcrash_async_macho_symtab_entry {
    uint32_t n_strx;
    uint8_t n_type;
    uint8_t n_sect;
    uint16_t n_desc;
    uint64_t n_value;
    uint64_t normalized_value;  // n_value, with bit 0 set for Thumb definitions
};

struct fmcrash_async_macho_symtab_reader {
    const fmcrash_async_macho* image;
    fmcrash_async_macho_mapped_segment_t linkedit;
    uint64_t symtab;  // task addresses inside the __LINKEDIT mapping
    uint32_t nsyms;
    uint64_t symtab_global;
    uint32_t nsyms_global;
    uint64_t symtab_local;
    uint32_t nsyms_local;
    uint64_t string_table;
    uint64_t string_table_size;
};

// 8 without LC_SYMTAB, 6 when __LINKEDIT or the tables cannot be mapped, 5 for inconsistent LC_DYSYMTAB ranges.
fmcrash_error_t fmcrash_async_macho_symtab_reader_init(fmcrash_async_macho_symtab_reader* reader,
                                                       const fmcrash_async_macho* image);
// Entry `index` of the table that starts at `table`; false when it cannot be read.
bool fmcrash_async_macho_symtab_reader_read(const fmcrash_async_macho_symtab_reader* reader, uint64_t table,
                                            uint32_t index, fmcrash_async_macho_symtab_entry* out);
void fmcrash_async_macho_symtab_reader_free(fmcrash_async_macho_symtab_reader* reader);

typedef void (*fmcrash_async_macho_found_symbol_cb)(uint64_t address, const char* name, void* context);
// The defined section symbol with the greatest address at most pc (the first of equal ones); the callback gets its
// run-time address and its name (cut at 255 characters). 8 when none.
fmcrash_error_t fmcrash_async_macho_find_symbol_by_pc(const fmcrash_async_macho* image, uint64_t pc,
                                                      fmcrash_async_macho_found_symbol_cb callback, void* context);

// ---- lazily read strings in task memory ----

struct fmcrash_async_macho_string {
    const fmcrash_async_macho* image;
    uint64_t address;
    fmcrash_async_mobject mobj;
    bool mapped;
    uint64_t length;
};

fmcrash_error_t fmcrash_async_macho_string_init(fmcrash_async_macho_string* string, const fmcrash_async_macho* image,
                                                uint64_t address);
// Length without the NUL; maps a page at a time until the NUL; 5 when the string runs into unreadable memory.
fmcrash_error_t fmcrash_async_macho_string_get_length(fmcrash_async_macho_string* string, uint64_t* length);
// The local address of the string's first byte (readable for length + 1 bytes); 7 when it cannot be mapped.
fmcrash_error_t fmcrash_async_macho_string_get_pointer(fmcrash_async_macho_string* string, const char** pointer);
void fmcrash_async_macho_string_free(fmcrash_async_macho_string* string);
