/*
 * Describes a 64-bit little-endian ELF image loaded in another task, working only from guarded
 * copies of that task's memory. fmcrash_async_elf_init reads the file header and program headers
 * to find the load bias, the image and text ends, the build id, the .eh_frame_hdr and .eh_frame
 * ranges and the dynamic symbol table. fmcrash_async_elf_map_symtab then maps the static symbol
 * and string tables from the file on disk, but only after its machine and build id match the
 * image, and publishes them with a release store; fmcrash_nasync_elf_free withdraws them.
 * fmcrash_async_elf_find_symbol_by_pc searches the dynamic table and any published static table
 * for the function that holds a pc, and hands its run-time start and name to a callback.
 */
#include "crash_capture/ElfImage.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crash_capture/Dwarf.h"

namespace {

// These caps bound the work done on a damaged header or table.
constexpr uint16_t kMaxProgramHeaders = 512;
constexpr uint64_t kMaxDynamicEntries = 4096;
constexpr uint64_t kMaxSymbols = uint64_t(1) << 22;
// Tables are read this many entries at a time: each guarded read is a system call, and an image is described from
// a few hundred of them.
constexpr uint32_t kHashChunk = 256;
constexpr uint16_t kHeaderChunk = 16;
constexpr uint64_t kDynamicChunk = 16;

// Only 64-bit little-endian images pass; every other class or byte order is rejected with
// FMCRASH_EINVAL by both callers.
bool valid_ident(const unsigned char* ident) {
    return ident[EI_MAG0] == ELFMAG0 && ident[EI_MAG1] == ELFMAG1 && ident[EI_MAG2] == ELFMAG2 &&
           ident[EI_MAG3] == ELFMAG3 && ident[EI_CLASS] == ELFCLASS64 && ident[EI_DATA] == ELFDATA2LSB;
}

// Build id from a run of notes (4-byte aligned name and descriptor) read through `read`.
template <typename Read>
bool read_build_id(Read&& read, uint64_t size, uint8_t* out, uint8_t* out_size) {
    // Each note is a 12-byte header, then a name and a descriptor, each padded to 4 bytes. For
    // example, name size 4 ("GNU\0") and descriptor size 20 put the descriptor at pos + 16 and the
    // next note at pos + 36. The loop stops after 64 notes or when fewer than 12 bytes remain.
    uint64_t pos = 0;
    for (int guard = 0; guard < 64 && pos + 12 <= size; guard++) {
        uint32_t header[3];  // name size, descriptor size, type
        if (!read(pos, header, sizeof(header))) return false;
        uint64_t name_size = (static_cast<uint64_t>(header[0]) + 3) & ~uint64_t(3);
        uint64_t desc_size = (static_cast<uint64_t>(header[1]) + 3) & ~uint64_t(3);
        uint64_t desc = pos + 12 + name_size;
        // A build-id note whose name is not "GNU" ends the search with false rather than moving
        // on. The id is cut to at most 20 bytes.
        if (header[2] == NT_GNU_BUILD_ID && header[0] == 4 && header[1] > 0 && desc + header[1] <= size) {
            char name[4];
            if (!read(pos + 12, name, 4) || fmcrash_async_strncmp(name, "GNU", 4) != 0) return false;
            uint32_t length = header[1] < 20 ? header[1] : 20;
            if (!read(desc, out, length)) return false;
            *out_size = static_cast<uint8_t>(length);
            return true;
        }
        pos = desc + desc_size;
    }
    return false;
}

// The run-time address of a dynamic-section pointer. The loader relocates some entries in place and leaves others;
// whichever reading lands inside the image is taken. 0 when neither does.
uint64_t resolve_dynamic_pointer(const fmcrash_async_elf* elf, uint64_t value) {
    // For example, with the image at 0x7000..0x20000 and bias 0x7000: value 0x8000 already lies
    // inside and is kept, while value 0x2000 lies outside and becomes 0x9000.
    if (value >= elf->header_addr && value < elf->image_end) return value;
    uint64_t moved = value + static_cast<uint64_t>(elf->bias);
    if (moved >= elf->header_addr && moved < elf->image_end) return moved;
    return 0;
}

// Number of symbols in .dynsym from a GNU hash table: one past the highest symbol a chain reaches.
bool gnu_hash_symbol_count(fmcrash_task_t task, uint64_t table, uint64_t* count) {
    // Layout as read: a 16-byte header, then 8-byte bloom words, then one 32-bit bucket per hash.
    // Each bucket names the first symbol of its chain, and chain words follow for symbols from
    // header[1] on. The highest bucket value finds the last chain.
    uint32_t header[4];  // buckets, first hashed symbol, bloom words, bloom shift
    if (fmcrash_async_task_memcpy(task, table, 0, header, sizeof(header)) != FMCRASH_ESUCCESS) return false;
    uint64_t buckets = table + 16 + static_cast<uint64_t>(header[2]) * 8;
    uint32_t highest = 0;
    for (uint32_t done = 0; done < header[0];) {
        uint32_t chunk[kHashChunk];
        uint32_t n = header[0] - done < kHashChunk ? header[0] - done : kHashChunk;
        if (fmcrash_async_task_memcpy(task, buckets, static_cast<int64_t>(done) * 4, chunk, n * 4) != FMCRASH_ESUCCESS)
            return false;
        for (uint32_t i = 0; i < n; i++)
            if (chunk[i] > highest) highest = chunk[i];
        done += n;
    }
    // When every bucket is below the first hashed symbol (for example, all buckets empty), only
    // the unhashed symbols before it exist.
    if (highest < header[1]) {
        *count = header[1];
        return true;
    }
    // The chain of the highest bucket ends at the last symbol: its last hash has bit 0 set.
    uint64_t chains = buckets + static_cast<uint64_t>(header[0]) * 4;
    // The chain word of symbol `index` lies at (index - header[1]) * 4. For example, with
    // header[1] 1 and highest bucket 40, if the words of 40 and 41 have bit 0 clear and 42's is
    // set, the count is 43. The walk gives up at kMaxSymbols.
    for (uint64_t index = highest; index < kMaxSymbols;) {
        uint32_t chunk[kHashChunk];
        uint64_t n = kHashChunk;
        if (fmcrash_async_task_memcpy(task, chains, static_cast<int64_t>((index - header[1]) * 4), chunk, n * 4) !=
            FMCRASH_ESUCCESS) {
            // Near the end of readable memory: one at a time.
            n = 1;
            if (fmcrash_async_task_memcpy(task, chains, static_cast<int64_t>((index - header[1]) * 4), chunk, 4) !=
                FMCRASH_ESUCCESS)
                return false;
        }
        for (uint64_t i = 0; i < n; i++, index++) {
            if (chunk[i] & 1) {
                *count = index + 1;
                return true;
            }
        }
    }
    return false;
}

void read_dynamic(fmcrash_async_elf* elf, fmcrash_task_t task, uint64_t dynamic, uint64_t size) {
    // syment starts at the expected entry size, so a table without DT_SYMENT passes the check
    // below.
    uint64_t symtab = 0, strtab = 0, strsz = 0, syment = sizeof(Elf64_Sym), hash = 0, gnu_hash = 0;
    uint64_t entries = size / sizeof(Elf64_Dyn);
    if (entries > kMaxDynamicEntries) entries = kMaxDynamicEntries;
    Elf64_Dyn chunk[kDynamicChunk];
    uint64_t chunk_first = 0, chunk_count = 0;
    for (uint64_t i = 0; i < entries; i++) {
        // The cached chunk is refilled when i passes its end. If a whole chunk cannot be read, a
        // single entry is tried; an unreadable entry stops parsing, and the dynamic table stays
        // unset.
        if (i >= chunk_first + chunk_count) {
            chunk_first = i;
            chunk_count = entries - i < kDynamicChunk ? entries - i : kDynamicChunk;
            if (fmcrash_async_task_memcpy(task, dynamic, static_cast<int64_t>(i * sizeof(Elf64_Dyn)), chunk,
                                          chunk_count * sizeof(Elf64_Dyn)) != FMCRASH_ESUCCESS) {
                // Near the end of readable memory: one at a time.
                chunk_count = 1;
                if (fmcrash_async_task_memcpy(task, dynamic, static_cast<int64_t>(i * sizeof(Elf64_Dyn)), chunk,
                                              sizeof(Elf64_Dyn)) != FMCRASH_ESUCCESS)
                    return;
            }
        }
        const Elf64_Dyn& dyn = chunk[i - chunk_first];
        if (dyn.d_tag == DT_NULL) break;
        switch (dyn.d_tag) {
        case DT_SYMTAB: symtab = dyn.d_un.d_ptr; break;
        case DT_STRTAB: strtab = dyn.d_un.d_ptr; break;
        case DT_STRSZ: strsz = dyn.d_un.d_val; break;
        case DT_SYMENT: syment = dyn.d_un.d_val; break;
        case DT_HASH: hash = dyn.d_un.d_ptr; break;
        case DT_GNU_HASH: gnu_hash = dyn.d_un.d_ptr; break;
        default: break;
        }
    }
    // search_table steps through symbols in Elf64_Sym strides, so any other entry size leaves the
    // table unset.
    if (syment != sizeof(Elf64_Sym)) return;
    symtab = resolve_dynamic_pointer(elf, symtab);
    strtab = resolve_dynamic_pointer(elf, strtab);
    if (symtab == 0 || strtab == 0 || strsz == 0) return;
    uint64_t count = 0;
    // The GNU hash table is preferred. DT_HASH is used only when it gives no count; its second
    // word, the chain length, equals the symbol count.
    if (gnu_hash != 0 && (gnu_hash = resolve_dynamic_pointer(elf, gnu_hash)) != 0) {
        if (!gnu_hash_symbol_count(task, gnu_hash, &count)) count = 0;
    }
    if (count == 0 && hash != 0 && (hash = resolve_dynamic_pointer(elf, hash)) != 0) {
        uint32_t words[2];  // buckets, chain entries (= symbols)
        if (fmcrash_async_task_memcpy(task, hash, 0, words, sizeof(words)) == FMCRASH_ESUCCESS) count = words[1];
    }
    // The table lies inside the image.
    if (count == 0 || count > kMaxSymbols || symtab + count * sizeof(Elf64_Sym) > elf->image_end) return;
    // The four fields are written only after every check passes; otherwise they keep the zeros set
    // by init, which lookups read as no dynamic table.
    elf->dynsym = symtab;
    elf->dynsym_count = count;
    elf->dynstr = strtab;
    elf->dynstr_size = strsz;
}

}  // namespace

fmcrash_error_t fmcrash_async_elf_init(fmcrash_async_elf* elf, fmcrash_task_t task, uint64_t header_addr) {
    // Every field not set below stays 0, which later code reads as absent: no eh_frame, no dynamic
    // table, no static table.
    fmcrash_async_memset(elf, 0, sizeof(*elf));
    Elf64_Ehdr ehdr;
    if (fmcrash_async_task_memcpy(task, header_addr, 0, &ehdr, sizeof(ehdr)) != FMCRASH_ESUCCESS)
        return FMCRASH_ENOTFOUND;
    if (!valid_ident(ehdr.e_ident) || ehdr.e_phentsize != sizeof(Elf64_Phdr) || ehdr.e_phnum == 0 ||
        ehdr.e_phnum > kMaxProgramHeaders)
        return FMCRASH_EINVAL;

    // The program headers, read a chunk at a time (one at a time where a chunk cannot be read whole).
    Elf64_Phdr chunk[kHeaderChunk];
    uint16_t chunk_first = 0, chunk_count = 0;
    // Caches up to 16 headers. For example, with e_phnum 20, asking for header 16 loads headers
    // 16..19. If a whole chunk cannot be read, a single header is tried before giving up.
    auto phdr_at = [&](uint16_t i, Elf64_Phdr* out) {
        auto read = [&](uint16_t count) {
            return fmcrash_async_task_memcpy(
                       task, header_addr, static_cast<int64_t>(ehdr.e_phoff + static_cast<uint64_t>(i) * sizeof(*out)),
                       chunk, count * sizeof(*out)) == FMCRASH_ESUCCESS;
        };
        if (i < chunk_first || i >= chunk_first + chunk_count) {
            const uint16_t count = ehdr.e_phnum - i < kHeaderChunk ? ehdr.e_phnum - i : kHeaderChunk;
            chunk_first = i;
            chunk_count = read(count) ? count : read(1) ? 1 : 0;
            if (chunk_count == 0) return false;
        }
        *out = chunk[i - chunk_first];
        return true;
    };

    // The load bias: from the segment that maps the start of the file, else from PT_PHDR.
    bool have_bias = false;
    // highest is the end of the highest PT_LOAD and exec_end the end of the highest executable
    // one. Both are link-time addresses, and the bias is added after the loop.
    uint64_t highest = 0, exec_end = 0;
    uint64_t eh_hdr_vaddr = 0, eh_hdr_size = 0, dyn_vaddr = 0, dyn_size = 0;
    for (uint16_t i = 0; i < ehdr.e_phnum; i++) {
        Elf64_Phdr phdr;
        if (!phdr_at(i, &phdr)) return FMCRASH_EINVAL;
        uint64_t end;
        switch (phdr.p_type) {
        case PT_LOAD:
            if (__builtin_add_overflow(phdr.p_vaddr, phdr.p_memsz, &end)) return FMCRASH_EINVAL;
            if (end > highest) highest = end;
            if ((phdr.p_flags & PF_X) && end > exec_end) exec_end = end;
            // Bias is the run-time header address minus the link address of the first segment at
            // file offset 0. For example, a header at 0x55550000 with p_vaddr 0 gives bias
            // 0x55550000, while a header at 0x400000 with p_vaddr 0x400000 gives 0.
            if (!have_bias && phdr.p_offset == 0) {
                elf->bias = static_cast<int64_t>(header_addr - phdr.p_vaddr);
                have_bias = true;
            }
            break;
        case PT_PHDR:
            if (!have_bias) {
                // At run time the program headers sit at header_addr + e_phoff, so subtracting
                // their link address gives the same bias.
                elf->bias = static_cast<int64_t>(header_addr + ehdr.e_phoff - phdr.p_vaddr);
                have_bias = true;
            }
            break;
        case PT_GNU_EH_FRAME:
            eh_hdr_vaddr = phdr.p_vaddr;
            eh_hdr_size = phdr.p_memsz;
            break;
        case PT_DYNAMIC:
            dyn_vaddr = phdr.p_vaddr;
            dyn_size = phdr.p_memsz;
            break;
        default: break;
        }
    }
    // An image with no way to find its bias, or with no executable segment, is rejected.
    if (!have_bias || exec_end == 0) return FMCRASH_EINVAL;
    uint64_t bias = static_cast<uint64_t>(elf->bias);
    elf->header_addr = header_addr;
    // Both ends must survive adding the bias and lie past the header, since lookups and pointer
    // checks use [header_addr, image_end).
    if (__builtin_add_overflow(highest, bias, &elf->image_end) ||
        __builtin_add_overflow(exec_end, bias, &elf->text_end) || elf->image_end <= header_addr ||
        elf->text_end <= header_addr)
        return FMCRASH_EINVAL;
    elf->machine = ehdr.e_machine;
    elf->m64 = true;

    // The first PT_NOTE segment holding a build id wins. Notes are read at their run-time address,
    // and a segment without one is skipped.
    for (uint16_t i = 0; i < ehdr.e_phnum && !elf->has_build_id; i++) {
        Elf64_Phdr phdr;
        if (!phdr_at(i, &phdr) || phdr.p_type != PT_NOTE) continue;
        uint64_t notes = phdr.p_vaddr + bias;
        elf->has_build_id = read_build_id(
            [&](uint64_t pos, void* out, size_t length) {
                return fmcrash_async_task_memcpy(task, notes, static_cast<int64_t>(pos), out, length) ==
                       FMCRASH_ESUCCESS;
            },
            phdr.p_memsz, elf->build_id, &elf->build_id_size);
    }

    // The header's address and size are recorded only when the header can be parsed and yields the
    // .eh_frame address.
    if (eh_hdr_size != 0) {
        uint64_t hdr = eh_hdr_vaddr + bias, eh_frame;
        if (fmcrash::async::fmcrash_async_dwarf_eh_frame_hdr_section(task, hdr, eh_hdr_size, &eh_frame) ==
            FMCRASH_ESUCCESS) {
            elf->eh_frame_hdr = hdr;
            elf->eh_frame_hdr_size = eh_hdr_size;
            // .eh_frame has no size of its own in the program headers: it runs at most to the end of its segment.
            for (uint16_t i = 0; i < ehdr.e_phnum; i++) {
                Elf64_Phdr phdr;
                if (!phdr_at(i, &phdr) || phdr.p_type != PT_LOAD) continue;
                uint64_t start = phdr.p_vaddr + bias, end = start + phdr.p_memsz;
                // If no PT_LOAD holds that address, eh_frame stays 0 while the header is still
                // recorded.
                if (eh_frame >= start && eh_frame < end) {
                    elf->eh_frame = eh_frame;
                    elf->eh_frame_size = end - eh_frame;
                    break;
                }
            }
        }
    }
    // Runs last, because resolve_dynamic_pointer needs header_addr, image_end and bias set above.
    if (dyn_size != 0) read_dynamic(elf, task, dyn_vaddr + bias, dyn_size);
    return FMCRASH_ESUCCESS;
}

// ---- the file's static symbol table ----

fmcrash_error_t fmcrash_nasync_elf_file_find_symtab(const fmcrash_elf_file_source* source,
                                                    fmcrash_elf_file_symtab* out) {
    // Reads only through source->read. Every read is checked against source->size, including
    // overflow of offset + length, so a truncated file fails a read instead of reading past its
    // end.
    fmcrash_async_memset(out, 0, sizeof(*out));
    auto read = [&](uint64_t offset, void* dest, size_t length) {
        uint64_t end;
        if (__builtin_add_overflow(offset, length, &end) || end > source->size) return false;
        return source->read(source->context, offset, dest, length);
    };
    Elf64_Ehdr ehdr;
    if (!read(0, &ehdr, sizeof(ehdr))) return FMCRASH_EINVAL;
    if (!valid_ident(ehdr.e_ident) || ehdr.e_shentsize != sizeof(Elf64_Shdr)) return FMCRASH_EINVAL;
    out->machine = ehdr.e_machine;

    // The build id comes from file offsets (p_offset and p_filesz). If the program header table
    // looks malformed it is skipped, and not finding an id does not fail the call.
    if (ehdr.e_phentsize == sizeof(Elf64_Phdr) && ehdr.e_phnum <= kMaxProgramHeaders) {
        Elf64_Phdr headers[kHeaderChunk];
        uint16_t first = 0, count = 0;
        for (uint16_t i = 0; i < ehdr.e_phnum && !out->has_build_id; i++) {
            if (i >= first + count) {
                first = i;
                count = ehdr.e_phnum - i < kHeaderChunk ? ehdr.e_phnum - i : kHeaderChunk;
                const uint64_t at = ehdr.e_phoff + static_cast<uint64_t>(i) * sizeof(Elf64_Phdr);
                if (!read(at, headers, count * sizeof(Elf64_Phdr)) &&
                    !read(at, headers, (count = 1) * sizeof(Elf64_Phdr)))
                    break;
            }
            const Elf64_Phdr& phdr = headers[i - first];
            if (phdr.p_type != PT_NOTE) continue;
            out->has_build_id = read_build_id(
                [&](uint64_t pos, void* dest, size_t length) {
                    // Each note read is kept within its segment's bytes in the file.
                    return pos + length <= phdr.p_filesz && read(phdr.p_offset + pos, dest, length);
                },
                phdr.p_filesz, out->build_id, &out->build_id_size);
        }
    }

    uint64_t count = ehdr.e_shnum;
    Elf64_Shdr shdr;
    if (count == 0 && ehdr.e_shoff != 0) {
        // More sections than the header can count: the number is in the first section header.
        if (!read(ehdr.e_shoff, &shdr, sizeof(shdr))) return FMCRASH_EINVAL;
        count = shdr.sh_size;
    }
    // A file with no section headers has no symbol table: FMCRASH_ENOTFOUND.
    if (count == 0) return FMCRASH_ENOTFOUND;
    // The header count cannot exceed what the file could hold; for example, a 64 KiB file allows
    // at most 1024 headers.
    if (count > source->size / sizeof(Elf64_Shdr)) return FMCRASH_EINVAL;
    Elf64_Shdr headers[kHeaderChunk];
    uint64_t first = 0, loaded = 0;
    for (uint64_t i = 0; i < count; i++) {
        if (i >= first + loaded) {
            first = i;
            loaded = count - i < kHeaderChunk ? count - i : kHeaderChunk;
            // One at a time where a chunk cannot be read whole (a table cut short by the end of the file).
            const uint64_t at = ehdr.e_shoff + i * sizeof(Elf64_Shdr);
            if (!read(at, headers, loaded * sizeof(Elf64_Shdr)) &&
                !read(at, headers, (loaded = 1) * sizeof(Elf64_Shdr)))
                return FMCRASH_EINVAL;
        }
        shdr = headers[i - first];
        // Only the first SHT_SYMTAB section is used; any defect in it or its string table fails
        // with FMCRASH_EINVAL rather than trying another.
        if (shdr.sh_type != SHT_SYMTAB) continue;
        uint64_t end;
        if (shdr.sh_entsize != sizeof(Elf64_Sym) || __builtin_add_overflow(shdr.sh_offset, shdr.sh_size, &end) ||
            end > source->size || shdr.sh_link >= count)
            return FMCRASH_EINVAL;
        Elf64_Shdr strings;
        // sh_link is the index of the string-table section; its header is read directly instead of
        // through the chunk cache.
        if (!read(ehdr.e_shoff + static_cast<uint64_t>(shdr.sh_link) * sizeof(strings), &strings, sizeof(strings)))
            return FMCRASH_EINVAL;
        if (strings.sh_type != SHT_STRTAB || __builtin_add_overflow(strings.sh_offset, strings.sh_size, &end) ||
            end > source->size || strings.sh_size == 0)
            return FMCRASH_EINVAL;
        out->symtab_offset = shdr.sh_offset;
        // A trailing partial entry is dropped; for example, a 100-byte section of 24-byte symbols
        // counts 4.
        out->symtab_count = shdr.sh_size / sizeof(Elf64_Sym);
        out->strtab_offset = strings.sh_offset;
        out->strtab_size = strings.sh_size;
        return out->symtab_count > 0 ? FMCRASH_ESUCCESS : FMCRASH_ENOTFOUND;
    }
    return FMCRASH_ENOTFOUND;
}

namespace {
// context points to an int file descriptor. The loop retries short reads, and end of file or an
// error returns false.
bool pread_source(void* context, uint64_t offset, void* out, size_t length) {
    int fd = *static_cast<int*>(context);
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, static_cast<uint8_t*>(out) + done, length - done, static_cast<off_t>(offset + done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

namespace {
// Counts calls to fmcrash_async_elf_map_symtab, incremented before the open, so failed opens are
// counted too.
uint32_t symbol_files_opened = 0;  // atomic
}  // namespace

uint32_t fmcrash_async_elf_symbol_files_opened() { return __atomic_load_n(&symbol_files_opened, __ATOMIC_RELAXED); }

fmcrash_error_t fmcrash_async_elf_map_symtab(fmcrash_async_elf* elf, const char* path) {
    __atomic_add_fetch(&symbol_files_opened, 1, __ATOMIC_RELAXED);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FMCRASH_ENOTFOUND;
    struct stat st;
    fmcrash_elf_file_symtab found;
    fmcrash_error_t err = FMCRASH_ENOTFOUND;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        fmcrash_elf_file_source source = {pread_source, &fd, static_cast<uint64_t>(st.st_size)};
        err = fmcrash_nasync_elf_file_find_symtab(&source, &found);
    }
    // The file on disk must be the image in memory: a rebuilt or updated file would name the wrong functions.
    if (err == FMCRASH_ESUCCESS) {
        // Machine, presence of a build id, id size and every id byte must match. Two images
        // without build ids and with the same machine therefore pass.
        bool same = found.machine == elf->machine && found.has_build_id == elf->has_build_id &&
                    found.build_id_size == elf->build_id_size;
        for (uint8_t i = 0; same && i < found.build_id_size; i++) same = found.build_id[i] == elf->build_id[i];
        if (!same) err = FMCRASH_ENOTFOUND;
    }
    if (err == FMCRASH_ESUCCESS) {
        uint64_t page = fmcrash_async_page_size();
        uint64_t symtab_end = found.symtab_offset + found.symtab_count * sizeof(Elf64_Sym);
        uint64_t strtab_end = found.strtab_offset + found.strtab_size;
        // The mmap offset must be page-aligned, so the mapping starts at the page of the lower
        // table and spans both tables and any gap. For example, with a 4096-byte page, 100 symbols
        // at 0x12345 (ending 0x12CA5) and 0x800 bytes of strings at 0x20000: start 0x12000, end
        // 0x20800, size 0xE800.
        uint64_t start = (found.symtab_offset < found.strtab_offset ? found.symtab_offset : found.strtab_offset) &
                         ~(page - 1);
        uint64_t end = symtab_end > strtab_end ? symtab_end : strtab_end;
        void* map = mmap(nullptr, end - start, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
        if (map == MAP_FAILED) {
            err = FMCRASH_ENOMEM;
        } else {
            uint64_t local = reinterpret_cast<uintptr_t>(map);
            elf->file_map = map;
            elf->file_map_size = end - start;
            elf->symtab_count = found.symtab_count;
            // Table positions become addresses inside the local mapping, offset by each table's
            // distance from the page-aligned start.
            elf->strtab = local + (found.strtab_offset - start);
            elf->strtab_size = found.strtab_size;
            // Published last: a lookup on another thread (a crash) that sees the table sees all of it.
            __atomic_store_n(&elf->symtab, local + (found.symtab_offset - start), __ATOMIC_RELEASE);
        }
    }
    // The mapping does not depend on the descriptor, so closing it here leaves the tables
    // readable.
    close(fd);
    return err;
}

void fmcrash_nasync_elf_free(fmcrash_async_elf* elf) {
    // Cleared first, so a lookup that loads 0 skips the static table; the other fields are reset
    // after the mapping is removed.
    __atomic_store_n(&elf->symtab, uint64_t(0), __ATOMIC_RELEASE);
    if (elf->file_map != nullptr) munmap(elf->file_map, elf->file_map_size);
    elf->file_map = nullptr;
    elf->file_map_size = 0;
    elf->symtab_count = 0;
    elf->strtab = 0;
    elf->strtab_size = 0;
}

// ---- symbol lookup ----

namespace {

// The best match so far, together with the string table it came from, since two tables are
// searched into the same slots.
struct Candidate {
    bool found = false;
    uint64_t value = 0;   // link-time address
    uint64_t name = 0;    // offset in its string table
    uint64_t strtab = 0;  // address of that table
    uint64_t strtab_size = 0;
};

// Searches one table for the best sized symbol holding `target`, the best unsized one at or below it, and the
// highest start of a sized symbol at or below it.
void search_table(fmcrash_task_t task, uint64_t table, uint64_t count, uint64_t strtab, uint64_t strtab_size,
                  uint64_t target, Candidate* sized, Candidate* unsized, uint64_t* sized_start) {
    // Reads 32 symbols per copy. An unreadable chunk ends this table's search but keeps the
    // candidates found so far.
    Elf64_Sym chunk[32];
    for (uint64_t done = 0; done < count;) {
        uint64_t n = count - done < 32 ? count - done : 32;
        if (fmcrash_async_task_memcpy(task, table, static_cast<int64_t>(done * sizeof(Elf64_Sym)), chunk,
                                      n * sizeof(Elf64_Sym)) != FMCRASH_ESUCCESS)
            return;
        for (uint64_t i = 0; i < n; i++) {
            const Elf64_Sym& sym = chunk[i];
            unsigned type = ELF64_ST_TYPE(sym.st_info);
            // Only defined, non-absolute function or ifunc symbols starting at or below target,
            // whose name offset lies inside the string table, are considered.
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS ||
                sym.st_value > target || sym.st_name >= strtab_size)
                continue;
            Candidate* slot;
            if (sym.st_size != 0) {
                // sized_start is raised before the containment test, so it also records sized
                // functions that ended before target.
                if (sym.st_value > *sized_start) *sized_start = sym.st_value;
                // For example, value 0x1000 with size 0x40 holds 0x103F but not 0x1040.
                if (target - sym.st_value >= sym.st_size) continue;
                slot = sized;
            } else {
                slot = unsized;
            }
            // The highest start wins; at equal starts the first one found stays, so the dynamic
            // table wins over the static one.
            if (!slot->found || sym.st_value > slot->value)
                *slot = {true, sym.st_value, sym.st_name, strtab, strtab_size};
        }
        done += n;
    }
}

}  // namespace

fmcrash_error_t fmcrash_async_elf_find_symbol_by_pc(const fmcrash_async_elf* elf, fmcrash_task_t task, uint64_t pc,
                                                    fmcrash_async_elf_found_symbol_cb callback, void* context) {
    // A pc outside [header_addr, image_end) is not this image's. Subtracting the bias gives the
    // link-time address that symbol values use.
    if (pc < elf->header_addr || pc >= elf->image_end) return FMCRASH_ENOTFOUND;
    uint64_t target = pc - static_cast<uint64_t>(elf->bias);
    Candidate sized, unsized;
    uint64_t sized_start = 0;
    if (elf->dynsym != 0)
        search_table(task, elf->dynsym, elf->dynsym_count, elf->dynstr, elf->dynstr_size, target, &sized, &unsized,
                     &sized_start);
    if (const uint64_t symtab = __atomic_load_n(&elf->symtab, __ATOMIC_ACQUIRE); symtab != 0)
        search_table(task, symtab, elf->symtab_count, elf->strtab, elf->strtab_size, target, &sized, &unsized,
                     &sized_start);
    // A symbol without a size holds pc only when no sized function starts between it and pc (that function ended
    // before pc: the address lies in padding or in code without a symbol).
    const Candidate& best = sized.found ? sized : unsized;
    // For example, an unsized symbol at 0x1000, a sized one at 0x1800 of size 0x20 and target
    // 0x1900: 0x1800 is above 0x1000, so FMCRASH_ENOTFOUND.
    if (!best.found || (!sized.found && unsized.value < sized_start)) return FMCRASH_ENOTFOUND;

    // The name, cut at 255 characters; it must end inside its table.
    char name[256];
    uint64_t length = 0;
    bool ended = false;
    // Reads in 64-byte chunks up to the table's end, keeping the first 255 characters but scanning
    // on until the terminating zero.
    for (uint64_t pos = best.name; pos < best.strtab_size && !ended;) {
        char chunk[64];
        uint64_t want = best.strtab_size - pos < sizeof(chunk) ? best.strtab_size - pos : sizeof(chunk);
        if (fmcrash_async_task_memcpy(task, best.strtab, static_cast<int64_t>(pos), chunk, want) != FMCRASH_ESUCCESS)
            return FMCRASH_EINVAL;
        for (uint64_t i = 0; i < want; i++) {
            if (chunk[i] == 0) {
                ended = true;
                break;
            }
            if (length < sizeof(name) - 1) name[length] = chunk[i];
            length++;
        }
        pos += want;
    }
    // A name that runs to the end of its table without a zero gives FMCRASH_EINVAL.
    if (!ended) return FMCRASH_EINVAL;
    name[length < sizeof(name) - 1 ? length : sizeof(name) - 1] = 0;
    // The callback gets the run-time start (link value plus bias) and a name held in this frame,
    // valid only during the call.
    callback(best.value + static_cast<uint64_t>(elf->bias), name, context);
    return FMCRASH_ESUCCESS;
}
