/*
 * Keeps a list of the process's loaded images that the crash path can walk without locking.
 * Writers change it under sync_lock: sync compares dl_iterate_phdr's objects with the records it
 * added, and append and remove handle explicit images. Readers bracket walks with
 * fmcrash_async_image_list_set_reading; a record unlinked while a reader stands on it moves to
 * `retired` and is freed only with the list. At crash time catch_up walks the loader's link map
 * through the saved _r_debug address and fills records and nodes allocated at init, so it never
 * allocates. Deferred static symbol tables are claimed one record at a time through an atomic
 * state, so two threads never read the same table.
 */
#include "crash_capture/ImageList.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "crash_capture/AsyncList.h"

using ImageListBase = fmcrash::async::async_list<fmcrash_async_image*>;

// Records and nodes made ahead for the crash-time catch-up.
constexpr int kSpares = 32;
// fmcrash_async_image::symtab_state.
enum : int32_t { kSymbolsRead = 0, kSymbolsToRead = 1, kSymbolsBeingRead = 2 };

// Reads the image's deferred static symbols unless another thread has claimed them. Async-signal-safe.
bool map_claimed_symbols(fmcrash_async_image* image) {
    // The compare-exchange moves a record from still-to-read to being-read; a record already read
    // or claimed by another thread answers false.
    int32_t expected = kSymbolsToRead;
    if (image->symtab_file == nullptr ||
        !__atomic_compare_exchange_n(&image->symtab_state, &expected, kSymbolsBeingRead, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return false;
    fmcrash_async_elf_map_symtab(&image->elf, image->symtab_file);
    // The release store publishes the mapped table to threads that later see the read state.
    __atomic_store_n(&image->symtab_state, kSymbolsRead, __ATOMIC_RELEASE);
    return true;
}

struct fmcrash_async_image_list_state {
    ImageListBase list;
    std::mutex sync_lock;
    // False until the first sync, which forces a full scan even when the loader's counters match.
    bool synced = false;
    bool defer_symbols = false;
    // The loader's load and unload counters at the last full sync, compared by the next sync to
    // skip unchanged states.
    unsigned long long adds = 0;
    unsigned long long subs = 0;
    std::string exe_path;
    // Address of the loader's _r_debug in this process, read at crash time through the task.
    uint64_t r_debug = 0;
    fmcrash_async_image* spare_records[kSpares] = {};
    ImageListBase::node* spare_nodes[kSpares] = {};
    // Spare slots below this count hold records linked into the list by catch_up.
    std::atomic<int> spares_used{0};
    // Records unlinked while a reader walked the list: freed with the list.
    std::vector<fmcrash_async_image*> retired;
};

namespace {

// The public head of the loader's record of one loaded object.
struct LinkMapHead {
    // Only these leading fields are read: l_addr is the load bias, l_name points at the path in
    // process memory, l_next the next entry.
    uint64_t l_addr;
    uint64_t l_name;
    uint64_t l_ld;
    uint64_t l_next;
    uint64_t l_prev;
};

// Fills the fields every image has from its ELF description.
void describe_elf(fmcrash_async_image* image) {
    const fmcrash_async_elf& elf = image->elf;
    image->format = FMCRASH_IMAGE_ELF;
    image->header_addr = elf.header_addr;
    image->vmaddr_slide = elf.bias;
    // The code extent runs from the header to the end of the last executable segment.
    image->text_size = elf.text_end - elf.header_addr;
    image->m64 = elf.m64;
    fmcrash_cpu_type_for_elf_machine(elf.machine, &image->cpu_type, &image->cpu_subtype);
    image->has_uuid = elf.has_build_id;
    // The uuid is zeroed first so a short build id leaves zeros: an 8-byte id fills bytes 0-7, a
    // 20-byte id is cut to 16.
    fmcrash_async_memset(image->uuid, 0, sizeof(image->uuid));
    if (elf.has_build_id)
        fmcrash_async_memcpy(image->uuid, elf.build_id, elf.build_id_size < 16 ? elf.build_id_size : 16);
}

void free_record(fmcrash_async_image* image) {
    if (image->format == FMCRASH_IMAGE_ELF) fmcrash_nasync_elf_free(&image->elf);
    if (image->format == FMCRASH_IMAGE_MACHO) fmcrash_nasync_macho_free(&image->macho);
    // Only names copied into this record are freed; a Mach-O record's name belongs to its Mach-O
    // description.
    if (image->name_owned) free(const_cast<char*>(image->name));
    free(image->symtab_file);
    delete image;
}

// A record for the image at header_addr: ELF or Mach-O by its magic. `file` (ELF only) is where its static symbols
// are read from, now or, with `defer_symbols`, by fmcrash_async_image_list_map_symbols. Null when the image cannot
// be read.
fmcrash_async_image* make_record(fmcrash_task_t task, uint64_t header_addr, const char* name, const char* file,
                                 bool defer_symbols = false) {
    uint32_t magic;
    // A failed read of the magic answers null before anything is allocated.
    if (fmcrash_async_task_memcpy(task, header_addr, 0, &magic, sizeof(magic)) != FMCRASH_ESUCCESS) return nullptr;
    auto* image = new fmcrash_async_image();
    image->task = task;
    if (magic == FMCRASH_MH_MAGIC || magic == FMCRASH_MH_MAGIC_64 || magic == FMCRASH_MH_CIGAM ||
        magic == FMCRASH_MH_CIGAM_64) {
        if (fmcrash_nasync_macho_init(&image->macho, task, name, header_addr) != FMCRASH_ESUCCESS) {
            // Nothing else is owned yet, so plain delete is enough.
            delete image;
            return nullptr;
        }
        const fmcrash_async_macho& macho = image->macho;
        image->format = FMCRASH_IMAGE_MACHO;
        image->header_addr = header_addr;
        image->vmaddr_slide = macho.vmaddr_slide;
        image->text_size = macho.text_size;
        image->name = macho.name;
        image->m64 = macho.m64;
        image->cpu_type = macho.byteorder->swap32(macho.header.cputype);
        image->cpu_subtype = macho.byteorder->swap32(macho.header.cpusubtype);
        image->has_uuid = fmcrash_async_macho_uuid(&macho, image->uuid);
        return image;
    }
    if (fmcrash_async_elf_init(&image->elf, task, header_addr) != FMCRASH_ESUCCESS) {
        delete image;
        return nullptr;
    }
    describe_elf(image);
    // A null name is stored as an empty string, so every ELF record has a name to free.
    image->name = strdup(name != nullptr ? name : "");
    image->name_owned = true;
    if (file != nullptr && file[0] != 0) {
        if (defer_symbols) {
            image->symtab_file = strdup(file);
            // When the copy fails the table is marked read, so
            // fmcrash_async_image_list_map_symbols skips it.
            image->symtab_state = image->symtab_file != nullptr ? kSymbolsToRead : kSymbolsRead;
        } else {
            // Without deferral the static symbols are read here, on the calling thread.
            fmcrash_async_elf_map_symtab(&image->elf, file);
        }
    }
    return image;
}

void append_record(fmcrash_async_image_list* list, fmcrash_async_image* image) {
    // The node is recorded before the record becomes reachable.
    ImageListBase::node* node = ImageListBase::make_node();
    // fmcrash_async_image_list_next finds a record's successor through this field, so it is set
    // first.
    image->node = node;
    list->state->list.append_node(node, image);
}

// Removes a record; frees it when no reader can be standing on it, else keeps it for the list's end.
void remove_record(fmcrash_async_image_list* list, fmcrash_async_image* image) {
    bool freed = false;
    // A record that is not in the list is left alone.
    if (!list->state->list.remove(image, &freed)) return;
    if (freed)
        free_record(image);
    else
        list->state->retired.push_back(image);
}

// main is true only for the first object dl_iterate_phdr reports.
struct LoadedObject {
    uint64_t header;
    std::string name;
    bool main;
};

struct SyncScan {
    // counters_only asks for the loader's counters alone, from the first object.
    explicit SyncScan(bool counters) : counters_only(counters) {}
    bool counters_only;
    bool have_counters = false;
    unsigned long long adds = 0;
    unsigned long long subs = 0;
    std::vector<LoadedObject> objects;
};

int scan_object(struct dl_phdr_info* info, size_t size, void* data) {
    auto* scan = static_cast<SyncScan*>(data);
    // Older loaders pass a shorter structure without the counters; then have_counters stays false
    // and every sync scans fully.
    if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
        scan->have_counters = true;
        scan->adds = info->dlpi_adds;
        scan->subs = info->dlpi_subs;
    }
    // Returning nonzero stops dl_iterate_phdr after this object.
    if (scan->counters_only) return 1;
    // The header is where the segment that maps the start of the file lies.
    uint64_t header = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
        if (phdr.p_type == PT_LOAD && phdr.p_offset == 0) {
            // Example: a shared object with bias 0x7f0000000000 and p_vaddr 0 has its header at
            // the bias; an executable with bias 0 and p_vaddr 0x400000 has it at 0x400000.
            header = info->dlpi_addr + phdr.p_vaddr;
            break;
        }
    }
    // Objects without a load segment at file offset 0 are not listed.
    if (header != 0)
        scan->objects.push_back({header, info->dlpi_name != nullptr ? info->dlpi_name : "", scan->objects.empty()});
    return 0;
}

}  // namespace

void fmcrash_cpu_type_for_elf_machine(uint16_t machine, uint32_t* type, uint32_t* subtype) {
    // Each case sets both outputs; unknown machines get 0 and 0.
    switch (machine) {
    case EM_X86_64:
        *type = 0x01000007;
        *subtype = 3;
        break;  // 64-bit x86, all
    case EM_386:
        *type = 7;
        *subtype = 3;
        break;  // x86, all
    case EM_AARCH64:
        *type = 0x0100000C;
        *subtype = 0;
        break;  // 64-bit ARM, all
    case EM_ARM:
        *type = 12;
        *subtype = 9;
        break;  // ARM v7
    case EM_PPC:
        *type = 18;
        *subtype = 0;
        break;
    case EM_PPC64:
        *type = 0x01000012;
        *subtype = 0;
        break;
    default:
        *type = 0;
        *subtype = 0;
        break;
    }
}

void fmcrash_nasync_image_list_init(fmcrash_async_image_list* list, fmcrash_task_t task) {
    list->task = task;
    list->state = new fmcrash_async_image_list_state();
    list->state->r_debug = reinterpret_cast<uintptr_t>(&_r_debug);
    char path[PATH_MAX];
    // readlink does not terminate the path, so only its n bytes are kept; on failure exe_path
    // stays empty.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    list->state->exe_path.assign(path, n > 0 ? static_cast<size_t>(n) : 0);
    // The spares are allocated here so that catch_up never allocates.
    for (int i = 0; i < kSpares; i++) {
        list->state->spare_records[i] = new fmcrash_async_image();
        list->state->spare_nodes[i] = ImageListBase::make_node();
    }
}

void fmcrash_nasync_image_list_free(fmcrash_async_image_list* list) {
    fmcrash_async_image_list_state* state = list->state;
    if (state == nullptr) return;
    int used = state->spares_used.load();
    // Records the catch-up used live in the list; the list frees their nodes.
    for (const fmcrash_async_image* image = fmcrash_async_image_list_next(list, nullptr); image != nullptr;) {
        const fmcrash_async_image* next = fmcrash_async_image_list_next(list, image);
        auto* record = const_cast<fmcrash_async_image*>(image);
        bool spare = false;
        // Spare records are deleted below with the other spares, not through free_record.
        for (int i = 0; i < used; i++) spare |= state->spare_records[i] == record;
        state->list.remove(record);
        if (!spare) free_record(record);
        image = next;
    }
    for (fmcrash_async_image* image : state->retired) free_record(image);
    for (int i = 0; i < kSpares; i++) {
        // Nodes of used spares belong to the list; only unused ones are deleted here.
        if (i >= used) delete state->spare_nodes[i];
        delete state->spare_records[i];
    }
    delete state;
    list->state = nullptr;
}

bool fmcrash_nasync_image_list_append(fmcrash_async_image_list* list, uint64_t header_addr, const char* name) {
    // No file is given, so an ELF image gets no static symbols, and from_loader stays false so
    // sync never removes it.
    fmcrash_async_image* image = make_record(list->task, header_addr, name, nullptr);
    if (image == nullptr) return false;
    append_record(list, image);
    return true;
}

void fmcrash_nasync_image_list_remove(fmcrash_async_image_list* list, uint64_t header_addr) {
    // The search runs as a reader, so a record found stays readable until the lock is taken.
    fmcrash_async_image_list_set_reading(list, true);
    fmcrash_async_image* found = nullptr;
    for (const fmcrash_async_image* image = fmcrash_async_image_list_next(list, nullptr); image != nullptr;
         image = fmcrash_async_image_list_next(list, image)) {
        if (image->header_addr == header_addr) {
            found = const_cast<fmcrash_async_image*>(image);
            break;
        }
    }
    fmcrash_async_image_list_set_reading(list, false);
    // The lock guards only the unlinking, after the walk has lowered the reader count.
    std::lock_guard<std::mutex> guard(list->state->sync_lock);
    if (found != nullptr) remove_record(list, found);
}

void fmcrash_nasync_image_list_sync(fmcrash_async_image_list* list) {
    fmcrash_async_image_list_state* state = list->state;
    std::lock_guard<std::mutex> guard(state->sync_lock);
    SyncScan probe(true);
    dl_iterate_phdr(scan_object, &probe);
    // Matching counters since the last sync mean nothing was loaded or unloaded, so the full scan
    // is skipped.
    if (state->synced && probe.have_counters && probe.adds == state->adds && probe.subs == state->subs) return;

    SyncScan scan(false);
    dl_iterate_phdr(scan_object, &scan);
    // Only records the sync itself added are compared; explicitly appended images are never
    // removed here.
    std::vector<fmcrash_async_image*> listed;
    for (const fmcrash_async_image* image = fmcrash_async_image_list_next(list, nullptr); image != nullptr;
         image = fmcrash_async_image_list_next(list, image))
        if (image->from_loader) listed.push_back(const_cast<fmcrash_async_image*>(image));

    for (fmcrash_async_image* image : listed) {
        bool loaded = false;
        // Records and objects are matched by header address.
        for (const LoadedObject& object : scan.objects) loaded |= object.header == image->header_addr;
        if (!loaded) remove_record(list, image);
    }
    for (const LoadedObject& object : scan.objects) {
        bool present = false;
        for (fmcrash_async_image* image : listed) present |= image->header_addr == object.header;
        if (present) continue;
        // The executable's loader record has no name: its path is known from /proc, and its file is opened there
        // (the file that was started, even if the path now names another).
        bool main = object.main && object.name.empty();
        const std::string& name = main ? state->exe_path : object.name;
        fmcrash_async_image* image = make_record(list->task, object.header, name.c_str(),
                                                 main ? "/proc/self/exe" : name.c_str(), state->defer_symbols);
        // An object whose image cannot be read is skipped and tried again by the next full sync.
        if (image == nullptr) continue;
        image->from_loader = true;
        append_record(list, image);
    }
    state->synced = true;
    // The counters of the full scan are stored so the next sync can skip an unchanged loader.
    state->adds = scan.adds;
    state->subs = scan.subs;
}

void fmcrash_nasync_image_list_defer_symbols(fmcrash_async_image_list* list) {
    std::lock_guard<std::mutex> guard(list->state->sync_lock);
    // Only images added by later syncs are affected; records already listed keep their tables.
    list->state->defer_symbols = true;
}

int fmcrash_async_image_list_map_symbols(fmcrash_async_image_list* list) {
    if (list == nullptr || list->state == nullptr) return 0;
    int read = 0;
    // As a reader: a record removed meanwhile stays allocated until the list is freed.
    fmcrash_async_image_list_set_reading(list, true);
    for (const fmcrash_async_image* image = fmcrash_async_image_list_next(list, nullptr); image != nullptr;
         image = fmcrash_async_image_list_next(list, image))
        read += map_claimed_symbols(const_cast<fmcrash_async_image*>(image)) ? 1 : 0;
    fmcrash_async_image_list_set_reading(list, false);
    return read;
}

void fmcrash_async_image_list_catch_up(fmcrash_async_image_list* list) {
    fmcrash_async_image_list_state* state = list->state;
    if (state == nullptr) return;
    fmcrash_async_image_list_set_reading(list, true);
    struct r_debug debug;
    // The biases of the first 512 loader entries, used below to find records whose object is gone.
    uint64_t biases[512];
    int count = 0;
    bool complete = false;
    if (fmcrash_async_task_memcpy(list->task, state->r_debug, 0, &debug, sizeof(debug)) == FMCRASH_ESUCCESS) {
        uint64_t node = reinterpret_cast<uintptr_t>(debug.r_map);
        // The guard bounds the walk at 4096 entries should the loader's list loop.
        for (int guard = 0; node != 0 && guard < 4096; guard++) {
            LinkMapHead head;
            // A failed read ends the walk with complete left false, so nothing is removed.
            if (fmcrash_async_task_memcpy(list->task, node, 0, &head, sizeof(head)) != FMCRASH_ESUCCESS) break;
            if (count < 512) biases[count++] = head.l_addr;
            bool present = false;
            // A loader entry counts as present when a loader ELF record has the same load bias.
            for (const fmcrash_async_image* image = fmcrash_async_image_list_next(list, nullptr);
                 image != nullptr && !present; image = fmcrash_async_image_list_next(list, image))
                present = image->from_loader && image->format == FMCRASH_IMAGE_ELF &&
                          image->elf.bias == static_cast<int64_t>(head.l_addr);
            int slot = state->spares_used.load();
            if (!present && slot < kSpares) {
                // Shared objects start their first segment at address 0: the header is at the load bias.
                fmcrash_async_image* image = state->spare_records[slot];
                // The spare is cleared first, so name_owned and symtab_file start empty.
                fmcrash_async_memset(image, 0, sizeof(*image));
                if (fmcrash_async_elf_init(&image->elf, list->task, head.l_addr) == FMCRASH_ESUCCESS &&
                    image->elf.bias == static_cast<int64_t>(head.l_addr) &&
                    state->spares_used.compare_exchange_strong(slot, slot + 1)) {
                    describe_elf(image);
                    image->task = list->task;
                    // The name points at the loader's own string; it is not copied.
                    image->name = reinterpret_cast<const char*>(static_cast<uintptr_t>(head.l_name));
                    image->from_loader = true;
                    image->node = state->spare_nodes[slot];
                    // try_append fails while a writer holds the list, which ends the walk with
                    // complete left false.
                    if (!state->list.try_append(state->spare_nodes[slot], image)) break;
                }
            }
            node = head.l_next;
            // complete needs the walk to reach the list's end with fewer than 512 entries; a full
            // bias table may have dropped entries, so nothing is removed then.
            if (node == 0) complete = count < 512;
        }
    }
    if (complete) {
        // Objects unloaded since the last sync: their memory may now hold others.
        const fmcrash_async_image* image = fmcrash_async_image_list_next(list, nullptr);
        while (image != nullptr) {
            const fmcrash_async_image* next = fmcrash_async_image_list_next(list, image);
            // Records not added by the loader sync always stay; loader records whose bias the
            // loader no longer lists are unlinked, not freed.
            bool loaded = !image->from_loader;
            for (int i = 0; i < count && !loaded; i++) loaded = image->elf.bias == static_cast<int64_t>(biases[i]);
            if (!loaded) state->list.try_remove(const_cast<fmcrash_async_image*>(image));
            image = next;
        }
    }
    fmcrash_async_image_list_set_reading(list, false);
}

void fmcrash_async_image_list_set_reading(const fmcrash_async_image_list* list, bool enable) {
    if (list != nullptr && list->state != nullptr) list->state->list.set_reading(enable);
}

const fmcrash_async_image* fmcrash_async_image_list_next(const fmcrash_async_image_list* list,
                                                         const fmcrash_async_image* current) {
    if (list == nullptr || list->state == nullptr) return nullptr;
    // The record's own node is the cursor; a null current starts at the list's head.
    auto* node = current == nullptr ? nullptr : static_cast<ImageListBase::node*>(current->node);
    ImageListBase::node* next = list->state->list.next(node);
    return next == nullptr ? nullptr : next->value;
}

const fmcrash_async_image* fmcrash_async_image_containing_address(const fmcrash_async_image_list* list,
                                                                  uint64_t address) {
    for (const fmcrash_async_image* image = fmcrash_async_image_list_next(list, nullptr); image != nullptr;
         image = fmcrash_async_image_list_next(list, image))
        if (image->header_addr <= address && address - image->header_addr < image->text_size) return image;
    return nullptr;
}
