#include "crash_capture/ImageList.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace {

// The public head of the loader's record of one loaded object.
struct LinkMapHead {
    uint64_t l_addr;
    uint64_t l_name;
    uint64_t l_ld;
    uint64_t l_next;
    uint64_t l_prev;
};

int find_main_header(struct dl_phdr_info* info, size_t, void* data) {
    uint64_t lowest = UINT64_MAX;
    for (int i = 0; i < info->dlpi_phnum; i++)
        if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest)
            lowest = info->dlpi_phdr[i].p_vaddr;
    if (lowest != UINT64_MAX) *static_cast<uint64_t*>(data) = (info->dlpi_addr + lowest) & ~uint64_t(0xFFF);
    return 1;  // the first object is the main executable
}

// Reads the build id from a note segment: notes of 4-byte aligned name and descriptor.
bool read_build_id(fmcrash_task_t task, uint64_t address, uint64_t size, uint8_t* uuid) {
    uint64_t pos = 0;
    while (pos + 12 <= size) {
        uint32_t header[3];  // name size, descriptor size, type
        if (fmcrash_async_task_memcpy(task, address + pos, 0, header, sizeof(header)) != FMCRASH_ESUCCESS) return false;
        uint64_t name_size = (static_cast<uint64_t>(header[0]) + 3) & ~uint64_t(3);
        uint64_t desc_size = (static_cast<uint64_t>(header[1]) + 3) & ~uint64_t(3);
        uint64_t desc = pos + 12 + name_size;
        if (header[2] == NT_GNU_BUILD_ID && header[0] == 4 && header[1] > 0 && desc + header[1] <= size) {
            char name[4];
            if (fmcrash_async_task_memcpy(task, address + pos + 12, 0, name, 4) != FMCRASH_ESUCCESS) return false;
            if (fmcrash_async_strncmp(name, "GNU", 4) != 0) return false;
            uint32_t length = header[1] < 16 ? header[1] : 16;
            fmcrash_async_memset(uuid, 0, 16);
            return fmcrash_async_task_memcpy(task, address + desc, 0, uuid, length) == FMCRASH_ESUCCESS;
        }
        pos = desc + desc_size;
    }
    return false;
}

// Describes the image whose ELF header is at `header`, loaded with bias `bias`.
bool describe_image(fmcrash_task_t task, uint64_t header, uint64_t bias, fmcrash_async_image* out) {
    Elf64_Ehdr ehdr;
    if (fmcrash_async_task_memcpy(task, header, 0, &ehdr, sizeof(ehdr)) != FMCRASH_ESUCCESS) return false;
    if (fmcrash_async_strncmp(reinterpret_cast<const char*>(ehdr.e_ident), ELFMAG, SELFMAG) != 0) return false;
    if (ehdr.e_ident[EI_CLASS] != ELFCLASS64 || ehdr.e_phentsize != sizeof(Elf64_Phdr) || ehdr.e_phnum > 256)
        return false;
    uint64_t lowest = UINT64_MAX, text_end = 0;
    out->has_uuid = false;
    for (uint16_t i = 0; i < ehdr.e_phnum; i++) {
        Elf64_Phdr phdr;
        if (fmcrash_async_task_memcpy(task, header, static_cast<int64_t>(ehdr.e_phoff + i * sizeof(phdr)), &phdr,
                                      sizeof(phdr)) != FMCRASH_ESUCCESS)
            return false;
        if (phdr.p_type == PT_LOAD) {
            if (phdr.p_vaddr < lowest) lowest = phdr.p_vaddr;
            if ((phdr.p_flags & PF_X) && phdr.p_vaddr + phdr.p_memsz > text_end) text_end = phdr.p_vaddr + phdr.p_memsz;
        } else if (phdr.p_type == PT_NOTE && !out->has_uuid) {
            out->has_uuid = read_build_id(task, bias + phdr.p_vaddr, phdr.p_memsz, out->uuid);
        }
    }
    if (lowest == UINT64_MAX || text_end <= lowest) return false;
    out->header_addr = header;
    out->vmaddr_slide = static_cast<int64_t>(header - (lowest & ~uint64_t(0xFFF)));
    out->text_size = bias + text_end - header;
    out->m64 = true;
    fmcrash_cpu_type_for_elf_machine(ehdr.e_machine, &out->cpu_type, &out->cpu_subtype);
    return true;
}

}  // namespace

void fmcrash_cpu_type_for_elf_machine(uint16_t machine, uint32_t* type, uint32_t* subtype) {
    switch (machine) {
    case EM_X86_64: *type = 0x01000007; *subtype = 3; break;   // 64-bit x86, all
    case EM_386: *type = 7; *subtype = 3; break;               // x86, all
    case EM_AARCH64: *type = 0x0100000C; *subtype = 0; break;  // 64-bit ARM, all
    case EM_ARM: *type = 12; *subtype = 9; break;              // ARM v7
    case EM_PPC: *type = 18; *subtype = 0; break;
    case EM_PPC64: *type = 0x01000012; *subtype = 0; break;
    default: *type = 0; *subtype = 0; break;
    }
}

void fmcrash_nasync_image_list_init(fmcrash_async_image_list* list, fmcrash_task_t task) {
    list->task = task;
    list->r_debug = reinterpret_cast<uintptr_t>(&_r_debug);
    list->exe_header = 0;
    dl_iterate_phdr(find_main_header, &list->exe_header);
    static char exe_path[PATH_MAX];
    if (exe_path[0] == 0) {
        ssize_t n = readlink("/proc/self/exe", exe_path, sizeof(exe_path) - 1);
        exe_path[n > 0 ? n : 0] = 0;
    }
    list->exe_path = exe_path;
}

bool fmcrash_async_image_list_next(const fmcrash_async_image_list* list, const fmcrash_async_image* current,
                                   fmcrash_async_image* out) {
    uint64_t node;
    if (current == nullptr) {
        struct r_debug debug;
        if (fmcrash_async_task_memcpy(list->task, list->r_debug, 0, &debug, sizeof(debug)) != FMCRASH_ESUCCESS)
            return false;
        node = reinterpret_cast<uintptr_t>(debug.r_map);
    } else {
        LinkMapHead head;
        if (fmcrash_async_task_memcpy(list->task, current->node, 0, &head, sizeof(head)) != FMCRASH_ESUCCESS)
            return false;
        node = head.l_next;
    }
    // Objects that cannot be described (no readable header) are passed over; the walk is bounded against loops.
    for (int guard = 0; node != 0 && guard < 4096; guard++) {
        LinkMapHead head;
        if (fmcrash_async_task_memcpy(list->task, node, 0, &head, sizeof(head)) != FMCRASH_ESUCCESS) return false;
        bool is_main = current == nullptr && guard == 0;
        char first = 0;
        if (head.l_name != 0) fmcrash_async_task_memcpy(list->task, head.l_name, 0, &first, 1);
        uint64_t header = is_main && first == 0 ? list->exe_header : head.l_addr;
        if (header != 0 && describe_image(list->task, header, head.l_addr, out)) {
            out->name_addr = is_main && first == 0 ? reinterpret_cast<uintptr_t>(list->exe_path) : head.l_name;
            out->node = node;
            return true;
        }
        node = head.l_next;
    }
    return false;
}

bool fmcrash_async_image_containing_address(const fmcrash_async_image_list* list, uint64_t address,
                                            fmcrash_async_image* out) {
    fmcrash_async_image image;
    const fmcrash_async_image* current = nullptr;
    while (fmcrash_async_image_list_next(list, current, &image)) {
        if (image.header_addr <= address && address < image.header_addr + image.text_size) {
            *out = image;
            return true;
        }
        current = &image;
    }
    return false;
}
