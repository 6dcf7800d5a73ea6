#pragma once
// The loaded images of the process, readable lock-free from the crash path. Writers (sync with the dynamic
// loader, explicit append and remove) serialise on the list's spin lock; the crash path raises the list's reader
// count while it walks, so that removed records stay readable.
//
// On Linux the list follows the loader through dl_iterate_phdr: `fmcrash_nasync_image_list_sync` adds the objects
// loaded and removes those unloaded since the last sync (the loader's load and unload counters tell whether anything
// changed). It runs at init, when the reporter is enabled and before every live report. The reporter's list reads
// the images' static symbol tables from their files on a worker afterwards (fmcrash_nasync_image_list_defer_symbols).
// At crash time, `fmcrash_async_image_list_catch_up` reads the loader's own list without a lock and adds, from records
// prepared ahead, the objects loaded since the last sync (described from memory, without their file's static symbols).
// Images are ELF images of the process, or Mach-O images appended explicitly (fixture images in tests).
#include <cstdint>

#include "crash_capture/AsyncSafe.h"
#include "crash_capture/ElfImage.h"
#include "crash_capture/darwin/MachO.h"

enum : uint8_t { FMCRASH_IMAGE_ELF = 1, FMCRASH_IMAGE_MACHO = 2 };

struct fmcrash_async_image {
    uint8_t format;  // FMCRASH_IMAGE_ELF or FMCRASH_IMAGE_MACHO
    fmcrash_task_t task;
    bool from_loader;      // kept current by the loader sync
    uint64_t header_addr;  // load address of the image header
    int64_t vmaddr_slide;  // ELF: load bias; Mach-O: header address minus the __TEXT vmaddr
    uint64_t text_size;    // the image's code extent from the header (ELF: to the end of the last executable
                           // segment; Mach-O: the __TEXT size)
    const char* name;      // the path, readable while the image is listed
    bool name_owned;       // name is a heap copy of this record
    char* symtab_file;     // ELF, symbols deferred: the file of its static symbols (heap copy), else NULL
    int32_t symtab_state;  // with symtab_file: 1 still to be read, 2 being read, 0 read (atomic)
    uint32_t cpu_type;     // Mach CPU type and subtype
    uint32_t cpu_subtype;
    bool m64;
    bool has_uuid;
    uint8_t uuid[16];  // ELF: the first 16 bytes of the GNU build id; Mach-O: LC_UUID
    fmcrash_async_elf elf;
    fmcrash_async_macho macho;
    void* node;  // the list node that holds this record
};

struct fmcrash_async_image_list_state;
struct fmcrash_async_image_list {
    fmcrash_task_t task;
    fmcrash_async_image_list_state* state;
};

// Prepares an empty list for the task (the calling process). Not async-safe.
void fmcrash_nasync_image_list_init(fmcrash_async_image_list* list, fmcrash_task_t task);
// Frees the list and the records it holds (no reader may be walking). Not async-safe.
void fmcrash_nasync_image_list_free(fmcrash_async_image_list* list);
// Reads the image whose header (ELF or Mach-O) is at header_addr and appends it; false (nothing appended) when the
// image cannot be read. Not async-safe.
bool fmcrash_nasync_image_list_append(fmcrash_async_image_list* list, uint64_t header_addr, const char* name);
// Unlinks the first image whose header is at header_addr. Not async-safe.
void fmcrash_nasync_image_list_remove(fmcrash_async_image_list* list, uint64_t header_addr);
// Brings the loader's images up to date with dl_iterate_phdr. Not async-safe.
void fmcrash_nasync_image_list_sync(fmcrash_async_image_list* list);
// From now on the sync describes the images it adds from memory only and leaves reading their files' static
// symbol tables to fmcrash_async_image_list_map_symbols (which a worker can run): until an image's table is read,
// a lookup in it finds its dynamic symbols. Not async-safe.
void fmcrash_nasync_image_list_defer_symbols(fmcrash_async_image_list* list);
// Reads the static symbol tables the sync left to read; answers how many it read. Any thread, the crash path too:
// it takes no lock (a removal meanwhile keeps the record, as for any reader) and allocates nothing. Each table is
// claimed by one caller: one another thread was reading when the crash came stays unread for the crash.
int fmcrash_async_image_list_map_symbols(fmcrash_async_image_list* list);
// Crash path: adds the objects the loader lists that the list lacks, and unlinks listed objects the loader no longer
// lists. Takes no lock (does nothing when a writer holds the list) and allocates nothing.
void fmcrash_async_image_list_catch_up(fmcrash_async_image_list* list);

// Raises (true) or lowers (false) the reader count; the crash path brackets every walk with it.
void fmcrash_async_image_list_set_reading(const fmcrash_async_image_list* list, bool enable);
// The image after `current` (the first when current is NULL); NULL at the end.
const fmcrash_async_image* fmcrash_async_image_list_next(const fmcrash_async_image_list* list,
                                                         const fmcrash_async_image* current);
// The first image, in list order, whose [header_addr, header_addr + text_size) holds the address.
const fmcrash_async_image* fmcrash_async_image_containing_address(const fmcrash_async_image_list* list,
                                                                  uint64_t address);
// Mach CPU type and subtype for an ELF machine number (0 and 0 when unknown).
void fmcrash_cpu_type_for_elf_machine(uint16_t machine, uint32_t* type, uint32_t* subtype);
