/*
 * Reads a Mach-O image from a task's memory through memory objects. Init reads the header, picks
 * the byte order and the 32- or 64-bit layouts from the magic, maps the load commands, and derives
 * the slide from __TEXT. Later calls walk the load commands with next_command, map segments and
 * sections at slid addresses, search the symbol table in __LINKEDIT for the nearest symbol at or
 * below a pc, and measure NUL-terminated strings by mapping larger and larger windows. Every read
 * of image bytes goes through mobj_copy. Each successful init is paired with its free.
 */
#include "crash_capture/darwin/MachO.h"

#include <cstdlib>
#include <cstring>

namespace {

// Copies `length` bytes at address + offset out of a memory object; false when they are not all inside it.
bool mobj_copy(const fmcrash_async_mobject* mobj, uint64_t address, uint64_t offset, void* out, size_t length) {
    // remap_address takes a signed offset, so offsets above INT64_MAX are refused rather than
    // turned negative.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    void* local = fmcrash_async_mobject_remap_address(mobj, address, static_cast<int64_t>(offset), length);
    if (local == nullptr) return false;
    // The bytes are copied with fmcrash_async_task_memcpy from the remapped pointer, and any
    // result other than FMCRASH_ESUCCESS fails the whole copy.
    return fmcrash_async_task_memcpy(fmcrash_async_mobject_task(mobj), reinterpret_cast<uintptr_t>(local), 0, out,
                                     length) == FMCRASH_ESUCCESS;
}

// The Raw structs follow the file layouts, still in the image's byte order until swapped. The
// static_asserts pin their sizes (72 and 56 for segments, 80 and 68 for sections), because sizeof
// decides how many bytes each read takes.
struct RawSegment64 {
    uint32_t cmd, cmdsize;
    char segname[16];
    uint64_t vmaddr, vmsize, fileoff, filesize;
    uint32_t maxprot, initprot, nsects, flags;
};
static_assert(sizeof(RawSegment64) == 72);
struct RawSegment32 {
    uint32_t cmd, cmdsize;
    char segname[16];
    uint32_t vmaddr, vmsize, fileoff, filesize;
    uint32_t maxprot, initprot, nsects, flags;
};
static_assert(sizeof(RawSegment32) == 56);
struct RawSection64 {
    char sectname[16];
    char segname[16];
    uint64_t addr, size;
    uint32_t offset, align, reloff, nreloc, flags, reserved1, reserved2, reserved3;
};
static_assert(sizeof(RawSection64) == 80);
struct RawSection32 {
    char sectname[16];
    char segname[16];
    uint32_t addr, size;
    uint32_t offset, align, reloff, nreloc, flags, reserved1, reserved2;
};
static_assert(sizeof(RawSection32) == 68);
// Both commands are read only as far as their leading fields: offsets and counts for symbols and
// strings, and the local and external-defined index ranges.
struct RawSymtab {
    uint32_t cmd, cmdsize, symoff, nsyms, stroff, strsize;
};
struct RawDysymtab {
    uint32_t cmd, cmdsize, ilocalsym, nlocalsym, iextdefsym, nextdefsym;
};

// Segment and section names are 16-byte fields that may have no terminator, so comparison stops
// after 16 characters.
bool names_equal(const char* a, const char* b) { return fmcrash_async_strncmp(a, b, 16) == 0; }

// Reads the segment command at `address` (either width) into the common form; false when it is not whole inside
// the load commands.
bool read_segment(const fmcrash_async_macho* image, uint64_t address, fmcrash_macho_segment* out) {
    const fmcrash_async_byteorder* bo = image->byteorder;
    // The command's own address is kept so map_section can find the section headers that follow
    // it.
    out->command = address;
    if (image->m64) {
        RawSegment64 raw;
        if (!mobj_copy(&image->load_cmds, address, 0, &raw, sizeof(raw))) return false;
        fmcrash_async_memcpy(out->segname, raw.segname, 16);
        out->vmaddr = bo->swap64(raw.vmaddr);
        out->vmsize = bo->swap64(raw.vmsize);
        out->fileoff = bo->swap64(raw.fileoff);
        out->filesize = bo->swap64(raw.filesize);
        out->nsects = bo->swap32(raw.nsects);
    } else {
        RawSegment32 raw;
        if (!mobj_copy(&image->load_cmds, address, 0, &raw, sizeof(raw))) return false;
        fmcrash_async_memcpy(out->segname, raw.segname, 16);
        out->vmaddr = bo->swap32(raw.vmaddr);
        out->vmsize = bo->swap32(raw.vmsize);
        out->fileoff = bo->swap32(raw.fileoff);
        out->filesize = bo->swap32(raw.filesize);
        out->nsects = bo->swap32(raw.nsects);
    }
    return true;
}

uint32_t segment_command(const fmcrash_async_macho* image) {
    return image->m64 ? FMCRASH_LC_SEGMENT_64 : FMCRASH_LC_SEGMENT;
}

}  // namespace

fmcrash_error_t fmcrash_nasync_macho_init(fmcrash_async_macho* image, fmcrash_task_t task, const char* name,
                                          uint64_t header_addr) {
    // Zeroing first leaves m64 false and the slide and __TEXT fields at 0 unless set below.
    fmcrash_async_memset(image, 0, sizeof(*image));
    image->task = task;
    image->header_addr = header_addr;
    // A null name becomes an empty string. The copy is freed here on failure, or by
    // fmcrash_nasync_macho_free.
    image->name = strdup(name != nullptr ? name : "");
    fmcrash_error_t err = FMCRASH_ESUCCESS;
    if (fmcrash_async_task_memcpy(task, header_addr, 0, &image->header, sizeof(image->header)) != FMCRASH_ESUCCESS) {
        err = FMCRASH_EINTERNAL;
    } else {
        // The magic picks the byte-order helper and the width, and any other magic fails with
        // FMCRASH_EINVAL.
        switch (image->header.magic) {
        case FMCRASH_MH_MAGIC: image->byteorder = fmcrash_async_byteorder_little_endian(); break;
        case FMCRASH_MH_MAGIC_64:
            image->byteorder = fmcrash_async_byteorder_little_endian();
            image->m64 = true;
            break;
        case FMCRASH_MH_CIGAM: image->byteorder = fmcrash_async_byteorder_swapped(); break;
        case FMCRASH_MH_CIGAM_64:
            image->byteorder = fmcrash_async_byteorder_swapped();
            image->m64 = true;
            break;
        default: err = FMCRASH_EINVAL; break;
        }
    }
    if (err == FMCRASH_ESUCCESS) {
        // The load commands start right after the header, which is 28 bytes in the 32-bit layout
        // and 32 in the 64-bit one.
        image->header_size = image->m64 ? 32 : 28;
        image->ncmds = image->byteorder->swap32(image->header.ncmds);
        uint32_t sizeofcmds = image->byteorder->swap32(image->header.sizeofcmds);
        err = fmcrash_async_mobject_init(&image->load_cmds, task, header_addr + image->header_size, sizeofcmds, true);
    }
    if (err == FMCRASH_ESUCCESS) {
        fmcrash_macho_segment text;
        // The slide is the header's address minus the linked __TEXT address, e.g. loaded at
        // 0x104a00000 but linked at 0x100000000 gives 0x4a00000. An image without __TEXT is
        // rejected, and the load-command mapping made above is released.
        if (fmcrash_async_macho_find_segment_cmd(image, "__TEXT", &text)) {
            image->text_vmaddr = text.vmaddr;
            image->text_size = text.vmsize;
            image->vmaddr_slide = static_cast<int64_t>(header_addr - text.vmaddr);
        } else {
            fmcrash_async_mobject_free(&image->load_cmds);
            err = FMCRASH_EINVAL;
        }
    }
    // Only the name is freed here, because each step that mapped something has already released
    // it.
    if (err != FMCRASH_ESUCCESS) {
        free(image->name);
        image->name = nullptr;
    }
    return err;
}

void fmcrash_nasync_macho_free(fmcrash_async_macho* image) {
    fmcrash_async_mobject_free(&image->load_cmds);
    free(image->name);
    image->name = nullptr;
}

bool fmcrash_async_macho_contains_address(const fmcrash_async_macho* image, uint64_t address) {
    // This is written as a subtraction so header_addr + text_size cannot overflow. With header
    // 0x1000 and size 0x500, 0x14ff is inside and 0x1500 is not.
    return address >= image->header_addr && address - image->header_addr < image->text_size;
}

uint64_t fmcrash_async_macho_next_command(const fmcrash_async_macho* image, uint64_t previous, uint32_t* cmd,
                                          uint32_t* cmdsize) {
    const fmcrash_async_mobject* cmds = &image->load_cmds;
    uint64_t start = fmcrash_async_mobject_base_address(cmds);
    uint64_t end = start + fmcrash_async_mobject_length(cmds);
    uint64_t next;
    // A previous of 0 starts the walk, and a return of 0 ends it, so callers loop until 0.
    if (previous == 0) {
        if (fmcrash_async_mobject_length(cmds) < 8) return 0;
        next = start;
    } else {
        uint32_t header[2];
        if (!mobj_copy(cmds, previous, 0, header, sizeof(header))) return 0;
        uint32_t size = image->byteorder->swap32(header[1]);
        // The walk steps over the previous command by its cmdsize. A size under 8 or a sum that
        // overflows ends the walk instead of looping or wrapping.
        if (size < 8 || __builtin_add_overflow(previous, static_cast<uint64_t>(size), &next)) return 0;
    }
    // The next command must start inside the mapping with room for its 8-byte cmd/cmdsize header.
    // For example, a mapping at 0x1000 of length 0x100 with a first command of size 0x48 gives
    // 0x1048.
    if (next < start || next >= end || end - next < 8) return 0;
    uint32_t header[2];
    if (!mobj_copy(cmds, next, 0, header, sizeof(header))) return 0;
    uint32_t size = image->byteorder->swap32(header[1]);
    // The whole command must fit inside the load commands, so a malformed size stops the walk
    // rather than reading past it.
    if (size < 8 || size > end - next) return 0;
    if (cmd != nullptr) *cmd = image->byteorder->swap32(header[0]);
    if (cmdsize != nullptr) *cmdsize = size;
    return next;
}

uint64_t fmcrash_async_macho_find_command(const fmcrash_async_macho* image, uint32_t cmd) {
    uint32_t type, size;
    for (uint64_t at = fmcrash_async_macho_next_command(image, 0, &type, &size); at != 0;
         at = fmcrash_async_macho_next_command(image, at, &type, &size))
        if (type == cmd) return at;
    return 0;
}

bool fmcrash_async_macho_find_segment_cmd(const fmcrash_async_macho* image, const char* segname,
                                          fmcrash_macho_segment* out) {
    uint32_t type, size;
    uint32_t want = segment_command(image);
    // Commands of the right type but too short for a segment struct are skipped.
    uint32_t minimum = image->m64 ? sizeof(RawSegment64) : sizeof(RawSegment32);
    for (uint64_t at = fmcrash_async_macho_next_command(image, 0, &type, &size); at != 0;
         at = fmcrash_async_macho_next_command(image, at, &type, &size)) {
        if (type != want || size < minimum) continue;
        // A segment that cannot be read ends the search with false instead of moving on to the
        // next command.
        if (!read_segment(image, at, out)) return false;
        if (names_equal(out->segname, segname)) return true;
    }
    return false;
}

fmcrash_error_t fmcrash_async_macho_map_segment(const fmcrash_async_macho* image, const char* segname,
                                                fmcrash_async_macho_mapped_segment_t* out) {
    fmcrash_macho_segment segment;
    if (!fmcrash_async_macho_find_segment_cmd(image, segname, &segment)) return FMCRASH_ENOTFOUND;
    uint64_t address;
    // Link addresses become live addresses by adding the slide, and a failed adjustment gives
    // FMCRASH_EINVAL.
    if (!fmcrash_async_address_apply_offset(segment.vmaddr, image->vmaddr_slide, &address)) return FMCRASH_EINVAL;
    fmcrash_error_t err = fmcrash_async_mobject_init(&out->mobj, image->task, address, segment.vmsize, false);
    if (err != FMCRASH_ESUCCESS) return err;
    // The file offset and size are kept so symbol-table offsets, which are file offsets, can later
    // be turned into addresses in this mapping.
    out->fileoff = segment.fileoff;
    out->filesize = segment.filesize;
    return FMCRASH_ESUCCESS;
}

void fmcrash_async_macho_mapped_segment_free(fmcrash_async_macho_mapped_segment_t* segment) {
    fmcrash_async_mobject_free(&segment->mobj);
}

fmcrash_error_t fmcrash_async_macho_map_section(const fmcrash_async_macho* image, const char* segname,
                                                const char* sectname, fmcrash_async_mobject* out) {
    fmcrash_macho_segment segment;
    if (!fmcrash_async_macho_find_segment_cmd(image, segname, &segment)) return FMCRASH_ENOTFOUND;
    const fmcrash_async_byteorder* bo = image->byteorder;
    uint64_t header_size = image->m64 ? sizeof(RawSection64) : sizeof(RawSection32);
    // Section headers follow the segment command directly, the i-th at first + i * header_size.
    // Each must still fit in the load-command mapping, or the call fails with FMCRASH_EINVAL.
    uint64_t first = segment.command + (image->m64 ? sizeof(RawSegment64) : sizeof(RawSegment32));
    for (uint32_t i = 0; i < segment.nsects; i++) {
        uint64_t addr, size;
        char name[16];
        if (image->m64) {
            RawSection64 raw;
            if (!mobj_copy(&image->load_cmds, first, i * header_size, &raw, sizeof(raw))) return FMCRASH_EINVAL;
            fmcrash_async_memcpy(name, raw.sectname, 16);
            addr = bo->swap64(raw.addr);
            size = bo->swap64(raw.size);
        } else {
            RawSection32 raw;
            if (!mobj_copy(&image->load_cmds, first, i * header_size, &raw, sizeof(raw))) return FMCRASH_EINVAL;
            fmcrash_async_memcpy(name, raw.sectname, 16);
            addr = bo->swap32(raw.addr);
            size = bo->swap32(raw.size);
        }
        // Only the section name is compared, because the section header's own segment name is not
        // checked.
        if (!names_equal(name, sectname)) continue;
        uint64_t address;
        if (!fmcrash_async_address_apply_offset(addr, image->vmaddr_slide, &address)) return FMCRASH_EINVAL;
        return fmcrash_async_mobject_init(out, image->task, address, size, true);
    }
    return FMCRASH_ENOTFOUND;
}

bool fmcrash_async_macho_uuid(const fmcrash_async_macho* image, uint8_t uuid[16]) {
    uint64_t at = fmcrash_async_macho_find_command(image, FMCRASH_LC_UUID);
    // The UUID's 16 bytes follow the command's 8-byte cmd/cmdsize header.
    return at != 0 && mobj_copy(&image->load_cmds, at, 8, uuid, 16);
}

// ---- symbol table ----

fmcrash_error_t fmcrash_async_macho_symtab_reader_init(fmcrash_async_macho_symtab_reader* reader,
                                                       const fmcrash_async_macho* image) {
    // Zeroing leaves symtab_global and symtab_local at 0 when there is no usable dynamic symbol
    // table, and find_symbol_by_pc then searches the whole table.
    fmcrash_async_memset(reader, 0, sizeof(*reader));
    reader->image = image;
    const fmcrash_async_byteorder* bo = image->byteorder;
    uint64_t symtab_cmd = fmcrash_async_macho_find_command(image, FMCRASH_LC_SYMTAB);
    if (symtab_cmd == 0) return FMCRASH_ENOTFOUND;
    RawSymtab symtab;
    if (!mobj_copy(&image->load_cmds, symtab_cmd, 0, &symtab, sizeof(symtab))) return FMCRASH_ENOTFOUND;
    RawDysymtab dysymtab;
    uint64_t dysymtab_cmd = fmcrash_async_macho_find_command(image, FMCRASH_LC_DYSYMTAB);
    bool has_dysymtab = dysymtab_cmd != 0 && mobj_copy(&image->load_cmds, dysymtab_cmd, 0, &dysymtab, sizeof(dysymtab));

    if (fmcrash_async_macho_map_segment(image, "__LINKEDIT", &reader->linkedit) != FMCRASH_ESUCCESS)
        return FMCRASH_EINTERNAL;
    const fmcrash_async_mobject* linkedit = &reader->linkedit.mobj;
    uint64_t base = fmcrash_async_mobject_base_address(linkedit);
    uint64_t length = fmcrash_async_mobject_length(linkedit);
    // Each nlist entry is 16 bytes in the 64-bit layout and 12 in the 32-bit one.
    uint64_t entry = image->m64 ? 16 : 12;
    uint64_t symoff = bo->swap32(symtab.symoff), nsyms = bo->swap32(symtab.nsyms);
    uint64_t stroff = bo->swap32(symtab.stroff), strsize = bo->swap32(symtab.strsize);
    uint64_t fileoff = reader->linkedit.fileoff;
    // The check keeps a file range inside __LINKEDIT using differences only, so nothing overflows.
    // For example, with fileoff 0x8000 and length 0x2000, a symoff of 0x8100 with 0x100 16-byte
    // entries needs 0x1000 <= 0x1F00 and passes. The nsyms * entry product cannot overflow because
    // nsyms comes from 32 bits.
    auto inside = [&](uint64_t offset, uint64_t size) {
        return offset >= fileoff && offset - fileoff <= length && size <= length - (offset - fileoff);
    };
    if (!inside(symoff, nsyms * entry) || !inside(stroff, strsize)) {
        fmcrash_async_macho_symtab_reader_free(reader);
        return FMCRASH_EINTERNAL;
    }
    // A table's address is the mapped segment base plus its distance from the segment's file
    // offset.
    reader->symtab = base + (symoff - fileoff);
    reader->nsyms = static_cast<uint32_t>(nsyms);
    reader->string_table = base + (stroff - fileoff);
    reader->string_table_size = strsize;
    if (has_dysymtab) {
        uint64_t iext = bo->swap32(dysymtab.iextdefsym), next = bo->swap32(dysymtab.nextdefsym);
        uint64_t iloc = bo->swap32(dysymtab.ilocalsym), nloc = bo->swap32(dysymtab.nlocalsym);
        // Both index ranges must lie within nsyms, and the sums come from 32-bit values, so they
        // cannot wrap.
        if (iext + next > nsyms || iloc + nloc > nsyms) {
            fmcrash_async_macho_symtab_reader_free(reader);
            return FMCRASH_EINVAL;
        }
        reader->symtab_global = reader->symtab + iext * entry;
        reader->nsyms_global = static_cast<uint32_t>(next);
        reader->symtab_local = reader->symtab + iloc * entry;
        reader->nsyms_local = static_cast<uint32_t>(nloc);
    }
    return FMCRASH_ESUCCESS;
}

bool fmcrash_async_macho_symtab_reader_read(const fmcrash_async_macho_symtab_reader* reader, uint64_t table,
                                            uint32_t index, fmcrash_async_macho_symtab_entry* out) {
    const fmcrash_async_byteorder* bo = reader->image->byteorder;
    const fmcrash_async_mobject* linkedit = &reader->linkedit.mobj;
    if (reader->image->m64) {
        struct {
            uint32_t n_strx;
            uint8_t n_type, n_sect;
            uint16_t n_desc;
            uint64_t n_value;
        } raw;
        static_assert(sizeof(raw) == 16);
        // The index is widened before multiplying so large indexes do not wrap in 32 bits.
        if (!mobj_copy(linkedit, table, static_cast<uint64_t>(index) * 16, &raw, sizeof(raw))) return false;
        out->n_strx = bo->swap32(raw.n_strx);
        out->n_type = raw.n_type;
        out->n_sect = raw.n_sect;
        out->n_desc = bo->swap16(raw.n_desc);
        out->n_value = bo->swap64(raw.n_value);
    } else {
        // The 32-bit entry is read as bytes, and each field is copied from its offset (0, 4, 5, 6
        // and 8) into an aligned variable.
        uint8_t raw[12];
        if (!mobj_copy(linkedit, table, static_cast<uint64_t>(index) * 12, raw, sizeof(raw))) return false;
        uint32_t strx, value;
        uint16_t desc;
        fmcrash_async_memcpy(&strx, raw, 4);
        fmcrash_async_memcpy(&desc, raw + 6, 2);
        fmcrash_async_memcpy(&value, raw + 8, 4);
        out->n_strx = bo->swap32(strx);
        out->n_type = raw[4];
        out->n_sect = raw[5];
        out->n_desc = bo->swap16(desc);
        out->n_value = bo->swap32(value);
    }
    // When n_desc has bit 0x0008 set, the low bit is set only in normalized_value (0x1000 becomes
    // 0x1001). The search compares n_value, which is left as it is.
    out->normalized_value = out->n_value | ((out->n_desc & 0x0008) ? 1 : 0);
    return true;
}

void fmcrash_async_macho_symtab_reader_free(fmcrash_async_macho_symtab_reader* reader) {
    fmcrash_async_macho_mapped_segment_free(&reader->linkedit);
}

namespace {

// Keeps the entry with the greatest value at most pc among defined section symbols (the first of equal ones).
void search_symbols(const fmcrash_async_macho_symtab_reader* reader, uint64_t table, uint32_t count, uint64_t pc,
                    bool* found, fmcrash_async_macho_symtab_entry* best) {
    for (uint32_t i = 0; i < count; i++) {
        fmcrash_async_macho_symtab_entry entry;
        // A failed read stops this table but keeps any match already found.
        if (!fmcrash_async_macho_symtab_reader_read(reader, table, i, &entry)) return;
        // Entries failing the type test or lying above pc are skipped. Only a strictly greater
        // value replaces the best match, so ties keep the earlier entry, and globals are searched
        // before locals.
        if ((entry.n_type & 0xEE) != 0x0E || entry.n_value > pc) continue;
        if (!*found || entry.n_value > best->n_value) {
            *best = entry;
            *found = true;
        }
    }
}

}  // namespace

fmcrash_error_t fmcrash_async_macho_find_symbol_by_pc(const fmcrash_async_macho* image, uint64_t pc,
                                                      fmcrash_async_macho_found_symbol_cb callback, void* context) {
    fmcrash_async_macho_symtab_reader reader;
    fmcrash_error_t err = fmcrash_async_macho_symtab_reader_init(&reader, image);
    if (err != FMCRASH_ESUCCESS) return err;
    // Symbol values are link addresses, so the slide is removed first, e.g. pc 0x104a01234 with
    // slide 0x4a00000 searches for 0x100001234.
    uint64_t relative = pc - static_cast<uint64_t>(image->vmaddr_slide);
    bool found = false;
    fmcrash_async_macho_symtab_entry best;
    if (reader.symtab_global != 0 || reader.symtab_local != 0) {  // LC_DYSYMTAB gave the subranges
        search_symbols(&reader, reader.symtab_global, reader.nsyms_global, relative, &found, &best);
        search_symbols(&reader, reader.symtab_local, reader.nsyms_local, relative, &found, &best);
    } else {
        search_symbols(&reader, reader.symtab, reader.nsyms, relative, &found, &best);
    }
    if (!found) {
        fmcrash_async_macho_symtab_reader_free(&reader);
        return FMCRASH_ENOTFOUND;
    }
    // The name must end inside the string table; it is handed on cut at 255 characters.
    char name[256];
    uint64_t length = 0;
    bool ended = false;
    const fmcrash_async_mobject* linkedit = &reader.linkedit.mobj;
    // The scan keeps going past 255 characters to find the terminator, dropping the extra bytes. A
    // start past the table, a failed read or a missing NUL gives FMCRASH_EINVAL.
    for (uint64_t pos = best.n_strx; pos < reader.string_table_size && !ended; pos++) {
        char c;
        if (!mobj_copy(linkedit, reader.string_table, pos, &c, 1)) break;
        if (c == 0) {
            ended = true;
            break;
        }
        if (length < sizeof(name) - 1) name[length++] = c;
    }
    // The reader is released before the callback. The name lives on this stack, so it is valid
    // only during the callback.
    fmcrash_async_macho_symtab_reader_free(&reader);
    if (!ended) return FMCRASH_EINVAL;
    name[length] = 0;
    // The callback gets the normalized value moved back to a live address by adding the slide.
    callback(best.normalized_value + static_cast<uint64_t>(image->vmaddr_slide), name, context);
    return FMCRASH_ESUCCESS;
}

// ---- lazy strings ----

fmcrash_error_t fmcrash_async_macho_string_init(fmcrash_async_macho_string* string, const fmcrash_async_macho* image,
                                                uint64_t address) {
    // Init only records the address, and nothing is mapped until the length is asked for.
    fmcrash_async_memset(string, 0, sizeof(*string));
    string->image = image;
    string->address = address;
    return FMCRASH_ESUCCESS;
}

fmcrash_error_t fmcrash_async_macho_string_get_length(fmcrash_async_macho_string* string, uint64_t* length) {
    // After the first success the length and mapping are cached.
    if (string->mapped) {
        *length = string->length;
        return FMCRASH_ESUCCESS;
    }
    constexpr uint64_t kPage = 4096;
    uint64_t scanned = 0;
    // The windows grow by 4096 bytes (4096, 8192, ...) from the string's start. scanned carries
    // over between windows, so each byte is checked once; a 5000-byte string fails the first
    // window and ends in the second with length 5000.
    for (uint64_t size = kPage;; size += kPage) {
        fmcrash_async_mobject mobj;
        if (fmcrash_async_mobject_init(&mobj, string->image->task, string->address, size, false) != FMCRASH_ESUCCESS)
            return FMCRASH_EINVAL;
        uint64_t mapped = fmcrash_async_mobject_length(&mobj);
        while (scanned < mapped) {
            char chunk[64];
            uint64_t want = mapped - scanned < sizeof(chunk) ? mapped - scanned : sizeof(chunk);
            if (!mobj_copy(&mobj, string->address, scanned, chunk, want)) return FMCRASH_EINVAL;
            for (uint64_t i = 0; i < want; i++) {
                if (chunk[i] == 0) {
                    // The window holding the NUL becomes owned by the string, so get_pointer can
                    // remap it and string_free releases it. Windows without a NUL are freed below.
                    string->mobj = mobj;
                    string->mapped = true;
                    string->length = scanned + i;
                    *length = string->length;
                    return FMCRASH_ESUCCESS;
                }
            }
            scanned += want;
        }
        fmcrash_async_mobject_free(&mobj);
        // The mapping stopped short of what was asked: the next byte cannot be read.
        if (mapped < size) return FMCRASH_EINVAL;
    }
}

fmcrash_error_t fmcrash_async_macho_string_get_pointer(fmcrash_async_macho_string* string, const char** pointer) {
    uint64_t length;
    if (fmcrash_async_macho_string_get_length(string, &length) != FMCRASH_ESUCCESS) return FMCRASH_EACCESS;
    // length + 1 includes the terminator, so the returned pointer is a complete C string.
    void* local = fmcrash_async_mobject_remap_address(&string->mobj, string->address, 0, length + 1);
    if (local == nullptr) return FMCRASH_EACCESS;
    *pointer = static_cast<const char*>(local);
    return FMCRASH_ESUCCESS;
}

void fmcrash_async_macho_string_free(fmcrash_async_macho_string* string) {
    // Only a mapped string owns a memory object, and clearing the flag makes a second free do
    // nothing.
    if (string->mapped) fmcrash_async_mobject_free(&string->mobj);
    string->mapped = false;
}
