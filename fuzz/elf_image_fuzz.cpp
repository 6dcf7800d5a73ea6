// ELF images met at crash time may be damaged in memory, and files on disk may not be what they claim: the ELF
// reader must answer an image or an error, never fault, loop or read outside what the kernel lets it read. The
// bytes are read twice: as an image loaded in memory (headers, dynamic symbols, .eh_frame_hdr, symbol lookup) and
// as a file (its static symbol table).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crash_capture/Dwarf.h"
#include "crash_capture/ElfImage.h"

namespace {

bool memory_source(void* context, uint64_t offset, void* out, size_t length) {
    memcpy(out, static_cast<const uint8_t*>(context) + offset, length);
    return true;
}

void ignore(uint64_t, const char* name, void*) {
    if (strlen(name) > 255) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1 << 20)) return 0;
    // The image in its own pages, with an unreadable page after it.
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t length = (size + page - 1) / page * page;
    auto* map = static_cast<uint8_t*>(
        mmap(nullptr, length + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (map == MAP_FAILED) return 0;
    mprotect(map + length, page, PROT_NONE);
    memcpy(map, data, size);
    uint64_t header = reinterpret_cast<uintptr_t>(map);

    fmcrash_async_elf elf;
    if (fmcrash_async_elf_init(&elf, fmcrash_task_self(), header) == FMCRASH_ESUCCESS) {
        if (elf.header_addr != header || elf.text_end <= header || elf.image_end < elf.text_end) abort();
        for (uint64_t pc : {header, header + size / 2, elf.text_end - 1})
            fmcrash_async_elf_find_symbol_by_pc(&elf, fmcrash_task_self(), pc, ignore, nullptr);
        if (elf.eh_frame_hdr != 0) {
            uint64_t fde;
            fmcrash::async::fmcrash_async_dwarf_eh_frame_hdr_search(fmcrash_task_self(), elf.eh_frame_hdr,
                                                                    elf.eh_frame_hdr_size, header + size / 2, &fde);
        }
    }

    fmcrash_elf_file_source source = {memory_source, const_cast<uint8_t*>(data), size};
    fmcrash_elf_file_symtab symtab;
    if (fmcrash_nasync_elf_file_find_symtab(&source, &symtab) == FMCRASH_ESUCCESS) {
        if (symtab.symtab_offset + symtab.symtab_count * 24 > size || symtab.strtab_offset + symtab.strtab_size > size)
            abort();
    }
    munmap(map, length + page);
    return 0;
}
