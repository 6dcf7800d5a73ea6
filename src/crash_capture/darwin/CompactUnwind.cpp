/*
 * Finds and applies compact unwind entries from a Mach-O image's __TEXT,__unwind_info section to
 * step a thread state back one frame. The reader pulls the header words from the section, find_pc
 * runs a two-level binary search (first-level index, then a regular or compressed second-level
 * page) for the entry covering an image-relative pc, entry_init decodes that entry's 32-bit
 * encoding into a frame kind, a size or offset, and a list of saved engine registers, and
 * entry_apply reads the caller's registers from task memory using them. compact_step chains these
 * steps for one image, and fmframe_cursor_read_compact_unwind plugs it into the frame cursor.
 */
#include "crash_capture/darwin/CompactUnwind.h"

#include "crash_capture/FrameCursor.h"
#include "crash_capture/ImageList.h"

namespace {

// Second-level page kinds, read from the first 32-bit word of a page; any other value makes
// find_pc fail with FMCRASH_EINVAL.
enum : uint32_t {
    kPageRegular = 2,
    kPageCompressed = 3,
};

// A 32-bit little-endian word at `offset` from the section start.
bool section_u32(const fmcrash_async_cfe_reader* reader, uint64_t offset, uint32_t* out) {
    // The mobject read takes a signed offset, so a larger unsigned offset is refused here rather
    // than turned negative.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return fmcrash_async_mobject_read_uint32(reader->mobj, reader->byteorder,
                                             fmcrash_async_mobject_base_address(reader->mobj),
                                             static_cast<int64_t>(offset), out) == FMCRASH_ESUCCESS;
}
bool section_u16(const fmcrash_async_cfe_reader* reader, uint64_t offset, uint16_t* out) {
    return fmcrash_async_mobject_read_uint16(reader->mobj, reader->byteorder,
                                             fmcrash_async_mobject_base_address(reader->mobj),
                                             static_cast<int64_t>(offset), out) == FMCRASH_ESUCCESS;
}
// Whether [offset, offset + length) lies inside the section.
bool section_has(const fmcrash_async_cfe_reader* reader, uint64_t offset, uint64_t length) {
    uint64_t size = fmcrash_async_mobject_length(reader->mobj);
    // Written as two comparisons so that a huge offset + length cannot wrap around and pass;
    // offset == size with length 0 is accepted.
    return offset <= size && length <= size - offset;
}

// The binary search of both index levels: the last of the entries 0 to `last` of the table at `table` (entries of
// `stride` bytes) whose key is at most target. An entry's key is its first 32-bit word masked with `mask`, plus
// `base`. 8 when target lies below every entry.
fmcrash_error_t search(const fmcrash_async_cfe_reader* reader, uint64_t table, uint64_t last, uint64_t stride,
                       uint32_t mask, uint64_t base, uint64_t target, uint64_t* found) {
    // Reads key i; a read failure ends the whole search with FMCRASH_EINVAL instead of being
    // treated as a mismatch.
    auto key = [&](uint64_t i, uint64_t* out) {
        uint32_t v;
        if (!section_u32(reader, table + i * stride, &v)) return false;
        *out = static_cast<uint64_t>(v & mask) + base;
        return true;
    };
    int64_t lo = 0, hi = static_cast<int64_t>(last);
    // Example: keys 0x100, 0x200, 0x300 and target 0x250 give mid 1, key 0x200 below target, next
    // key 0x300 above it, so entry 1 is returned. A target of 0x400 walks lo up to the last entry
    // and returns it through the mid == hi case.
    while (hi >= lo) {
        int64_t mid = (lo + hi) / 2;
        uint64_t value;
        if (!key(static_cast<uint64_t>(mid), &value)) return FMCRASH_EINVAL;
        if (value < target) {
            uint64_t following;
            if (mid == hi) {
                *found = static_cast<uint64_t>(mid);
                return FMCRASH_ESUCCESS;
            }
            // Checking the next key lets a hit between two entries end the search at once; when
            // the next key equals the target the search moves on and finds it as an exact match.
            if (!key(static_cast<uint64_t>(mid + 1), &following)) return FMCRASH_EINVAL;
            if (following > target) {
                *found = static_cast<uint64_t>(mid);
                return FMCRASH_ESUCCESS;
            }
            lo = mid + 1;
        } else if (value > target) {
            // The first entry already lies above the target, so no entry covers it.
            if (mid == 0) return FMCRASH_ENOTFOUND;
            hi = mid - 1;
        } else {
            *found = static_cast<uint64_t>(mid);
            return FMCRASH_ESUCCESS;
        }
    }
    // Reached only when the range empties without any of the returns above.
    return FMCRASH_ENOTFOUND;
}

}  // namespace

fmcrash_error_t fmcrash_async_cfe_reader_init(fmcrash_async_cfe_reader* reader, const fmcrash_async_mobject* mobj,
                                              uint32_t cpu_type) {
    reader->mobj = mobj;
    reader->cpu_type = cpu_type;
    // Compact unwind data is always read as little-endian, whatever the caller's byte order. The
    // fields are stored before the CPU check, so they are set even when FMCRASH_ENOTSUP is
    // returned.
    reader->byteorder = fmcrash_async_byteorder_little_endian();
    if (cpu_type != FMCRASH_CPU_TYPE_X86 && cpu_type != FMCRASH_CPU_TYPE_X86_64 && cpu_type != FMCRASH_CPU_TYPE_ARM64)
        return FMCRASH_ENOTSUP;
    // Caches the first seven header words; find_pc uses words 1 and 2 (common encodings offset and
    // count) and words 5 and 6 (first-level index offset and count).
    for (uint64_t i = 0; i < 7; i++)
        if (!section_u32(reader, i * 4, &reader->header[i])) return FMCRASH_EINVAL;
    // Word 0 is the format version; only 1 is read.
    if (reader->header[0] != 1) return FMCRASH_ENOTSUP;
    return FMCRASH_ESUCCESS;
}

void fmcrash_async_cfe_reader_free(fmcrash_async_cfe_reader*) {}

fmcrash_error_t fmcrash_async_cfe_reader_find_pc(const fmcrash_async_cfe_reader* reader, uint64_t pc,
                                                 uint32_t* function_offset, uint32_t* encoding) {
    const uint64_t common_offset = reader->header[1], common_count = reader->header[2];
    const uint64_t index_offset = reader->header[5], index_count = reader->header[6];
    if (!section_has(reader, common_offset, common_count * 4)) return FMCRASH_EINVAL;
    // The last first-level entry is a sentinel that only closes the final range, so fewer than two
    // entries means there is nothing to search.
    if (index_count < 2) return FMCRASH_ENOTFOUND;
    // First-level entries are 12 bytes: the function offset at +0 and the second-level page offset
    // at +4. Only the entries before the sentinel are bounds-checked.
    if (!section_has(reader, index_offset, (index_count - 1) * 12)) return FMCRASH_EINVAL;

    // First level: the last entry (the sentinel excluded) whose function offset is at most pc.
    uint64_t first;
    fmcrash_error_t err = search(reader, index_offset, index_count - 2, 12, 0xFFFFFFFF, 0, pc, &first);
    if (err != FMCRASH_ESUCCESS) return err;
    uint32_t first_function, page;
    // The page offset is taken as relative to the section start, the same as every other offset
    // here.
    if (!section_u32(reader, index_offset + first * 12, &first_function) ||
        !section_u32(reader, index_offset + first * 12 + 4, &page))
        return FMCRASH_EINVAL;

    uint32_t kind;
    if (!section_u32(reader, page, &kind)) return FMCRASH_EINVAL;
    // Regular page: u16 entries offset at +4 and u16 count at +6, then 8-byte entries each holding
    // a full image-relative function offset and its encoding.
    if (kind == kPageRegular) {
        uint16_t entry_offset, count;
        if (!section_has(reader, page, 8) || !section_u16(reader, page + 4, &entry_offset) ||
            !section_u16(reader, page + 6, &count))
            return FMCRASH_EINVAL;
        uint64_t entries = static_cast<uint64_t>(page) + entry_offset;
        if (!section_has(reader, entries, static_cast<uint64_t>(count) * 8)) return FMCRASH_EINVAL;
        if (count == 0) return FMCRASH_ENOTFOUND;
        uint64_t found;
        if ((err = search(reader, entries, count - 1, 8, 0xFFFFFFFF, 0, pc, &found)) != FMCRASH_ESUCCESS) return err;
        if (!section_u32(reader, entries + found * 8, function_offset) ||
            !section_u32(reader, entries + found * 8 + 4, encoding))
            return FMCRASH_EINVAL;
        return FMCRASH_ESUCCESS;
    }
    // Compressed page: entries offset and count at +4 and +6, and a page-local encodings table
    // (offset and count) at +8 and +10. Each 4-byte entry packs a 24-bit function offset relative
    // to the first-level function in its low bits and an encoding index in its top byte.
    if (kind == kPageCompressed) {
        uint16_t entry_offset, count, encodings_offset, encodings_count;
        if (!section_has(reader, page, 12) || !section_u16(reader, page + 4, &entry_offset) ||
            !section_u16(reader, page + 6, &count) || !section_u16(reader, page + 8, &encodings_offset) ||
            !section_u16(reader, page + 10, &encodings_count))
            return FMCRASH_EINVAL;
        uint64_t entries = static_cast<uint64_t>(page) + entry_offset;
        if (!section_has(reader, entries, static_cast<uint64_t>(count) * 4)) return FMCRASH_EINVAL;
        if (count == 0) return FMCRASH_ENOTFOUND;
        uint64_t found;
        // The mask and base make each key first_function + low 24 bits, so the keys compare
        // directly with the image-relative pc.
        if ((err = search(reader, entries, count - 1, 4, 0xFFFFFF, first_function, pc, &found)) != FMCRASH_ESUCCESS)
            return err;
        uint32_t entry;
        if (!section_u32(reader, entries + found * 4, &entry)) return FMCRASH_EINVAL;
        *function_offset = (entry & 0xFFFFFF) + first_function;
        // Indexes below common_count select the section-wide common table; higher ones select the
        // page's own table. Example: common_count 3 and entry 0x05001234 under first_function
        // 0x10000 give function offset 0x11234 and index 5, which becomes page-local index 2, read
        // at page + encodings_offset + 8.
        uint32_t index = entry >> 24;
        if (index < common_count) {
            if (!section_u32(reader, common_offset + static_cast<uint64_t>(index) * 4, encoding)) return FMCRASH_EINVAL;
            return FMCRASH_ESUCCESS;
        }
        index -= static_cast<uint32_t>(common_count);
        uint64_t at = static_cast<uint64_t>(page) + encodings_offset + static_cast<uint64_t>(index) * 4;
        if (index >= encodings_count || !section_has(reader, at, 4) || !section_u32(reader, at, encoding))
            return FMCRASH_EINVAL;
        return FMCRASH_ESUCCESS;
    }
    return FMCRASH_EINVAL;
}

// ---- entries ----

fmcrash_error_t fmcrash_async_map_register_name(uint32_t compact_register, uint32_t* engine_register,
                                                uint32_t cpu_type) {
    // Compact register numbers 1 to 6 index these tables (number n uses element n - 1); the result
    // is an engine register number from ThreadState.h.
    static const uint32_t kX86_64[] = {FMCRASH_X86_64_RBX, FMCRASH_X86_64_R12, FMCRASH_X86_64_R13,
                                       FMCRASH_X86_64_R14, FMCRASH_X86_64_R15, FMCRASH_X86_64_RBP};
    static const uint32_t kX86[] = {FMCRASH_X86_EBX, FMCRASH_X86_ECX, FMCRASH_X86_EDX,
                                    FMCRASH_X86_EDI, FMCRASH_X86_ESI, FMCRASH_X86_EBP};
    if (cpu_type != FMCRASH_CPU_TYPE_X86_64 && cpu_type != FMCRASH_CPU_TYPE_X86) return FMCRASH_ENOTSUP;
    // 0 fills an unused slot and maps to FMCRASH_ASYNC_CFE_NO_REGISTER instead of failing.
    if (compact_register == 0) {
        *engine_register = FMCRASH_ASYNC_CFE_NO_REGISTER;
        return FMCRASH_ESUCCESS;
    }
    if (compact_register > 6) return FMCRASH_EINVAL;
    *engine_register = (cpu_type == FMCRASH_CPU_TYPE_X86_64 ? kX86_64 : kX86)[compact_register - 1];
    return FMCRASH_ESUCCESS;
}

// Decodes the frameless permutation number into `count` compact register numbers from 1 to 6, all
// distinct; `registers` must hold `count` entries, and it is left untouched when count is 0.
fmcrash_error_t fmcrash_async_cfe_register_decode(uint32_t permutation, uint32_t count, uint32_t* registers) {
    if (count == 0) return FMCRASH_ESUCCESS;
    if (count > 6) return FMCRASH_EINVAL;
    uint32_t digits[6] = {};
    uint32_t p = permutation, r;
    // Splits p into mixed-radix digits, where each digit's radix is the number of choices still
    // left. Example for count 2: p = 7 gives digits 1 and 2.
    switch (count) {
    case 1: digits[0] = p; break;
    case 2:
        digits[0] = p / 5;
        digits[1] = p % 5;
        break;
    case 3:
        digits[0] = p / 20;
        r = p % 20;
        digits[1] = r / 4;
        digits[2] = r % 4;
        break;
    case 4:
        digits[0] = p / 60;
        r = p % 60;
        digits[1] = r / 12;
        r %= 12;
        digits[2] = r / 3;
        digits[3] = r % 3;
        break;
    default:  // 5 and 6
        digits[0] = p / 120;
        r = p % 120;
        digits[1] = r / 24;
        r %= 24;
        digits[2] = r / 6;
        r %= 6;
        digits[3] = r / 2;
        digits[4] = r % 2;
        // With five or six registers the last choice has only one candidate, so its digit is 0.
        digits[5] = 0;
        break;
    }
    bool taken[7] = {};
    for (uint32_t i = 0; i < count; i++) {
        // The digit-th of the numbers 1-6 not yet taken.
        uint32_t seen = 0, chosen = 0;
        // Example continued: digit 1 picks 2 from 1-6, then digit 2 picks 4 from the remaining 1,
        // 3, 4, 5, 6, so the registers are 2 and 4.
        for (uint32_t n = 1; n <= 6; n++) {
            if (taken[n]) continue;
            if (seen == digits[i]) {
                chosen = n;
                break;
            }
            seen++;
        }
        // A digit at least as large as the number of unused numbers matches nothing; that is
        // rejected.
        if (chosen == 0) return FMCRASH_EINVAL;
        taken[chosen] = true;
        registers[i] = chosen;
    }
    return FMCRASH_ESUCCESS;
}

namespace {

fmcrash_error_t frameless_registers(fmcrash_async_cfe_entry* entry, uint32_t encoding) {
    // Frameless x86 encodings keep the register count in bits 10-12 and the permutation in bits
    // 0-9; the decoder rejects counts of 7.
    uint32_t count = (encoding >> 10) & 0x7;
    uint32_t compact[6];
    fmcrash_error_t err = fmcrash_async_cfe_register_decode(encoding & 0x3FF, count, compact);
    if (err != FMCRASH_ESUCCESS) return err;
    for (uint32_t i = 0; i < count; i++) {
        if ((err = fmcrash_async_map_register_name(compact[i], &entry->saved_registers[i], entry->cpu_type)) != 0)
            return err;
    }
    entry->saved_count = count;
    return FMCRASH_ESUCCESS;
}

// Frame-pointer x86 encodings hold up to five 3-bit compact register numbers in bits 0-14, lowest
// field first. A zero field before a non-zero one still takes a slot, so later registers keep
// their stack position. Example: bits 0x0A give R12 then RBX on x86-64, saved_count 2.
fmcrash_error_t frame_registers(fmcrash_async_cfe_entry* entry, uint32_t encoding) {
    uint32_t bits = encoding & 0x7FFF;
    for (uint32_t slot = 0; slot < FMCRASH_ASYNC_CFE_SAVED_REGISTER_MAX && bits != 0; slot++) {
        fmcrash_error_t err = fmcrash_async_map_register_name(bits & 0x7, &entry->saved_registers[slot],
                                                              entry->cpu_type);
        if (err != FMCRASH_ESUCCESS) return err;
        entry->saved_count = slot + 1;
        bits >>= 3;
    }
    return FMCRASH_ESUCCESS;
}

// Each set bit, from 0x10 down to 0x01, appends its two register numbers in table order, so
// saved_count rises by 2 per set bit.
void arm64_pairs(fmcrash_async_cfe_entry* entry, uint32_t encoding) {
    static const struct {
        uint32_t bit, first, second;
    } kPairs[] = {{0x10, 31, 30}, {0x08, 29, 28}, {0x04, 27, 26}, {0x02, 25, 24}, {0x01, 23, 22}};
    for (const auto& pair : kPairs) {
        if ((encoding & pair.bit) == 0) continue;
        entry->saved_registers[entry->saved_count++] = pair.first;
        entry->saved_registers[entry->saved_count++] = pair.second;
    }
}

}  // namespace

// Every register slot and ra_register start as FMCRASH_ASYNC_CFE_NO_REGISTER, so fields a mode
// does not fill read as empty. The mode is taken from bits 24-27, and the mode numbers mean
// different things on x86 and ARM64.
fmcrash_error_t fmcrash_async_cfe_entry_init(fmcrash_async_cfe_entry* entry, uint32_t cpu_type, uint32_t encoding) {
    fmcrash_async_memset(entry, 0, sizeof(*entry));
    entry->cpu_type = cpu_type;
    entry->ra_register = FMCRASH_ASYNC_CFE_NO_REGISTER;
    for (uint32_t& r : entry->saved_registers) r = FMCRASH_ASYNC_CFE_NO_REGISTER;
    uint32_t mode = (encoding >> 24) & 0xF;

    if (cpu_type == FMCRASH_CPU_TYPE_X86_64 || cpu_type == FMCRASH_CPU_TYPE_X86) {
        // On x86 the byte in bits 16-23 is scaled by the word size to give a frame offset or a
        // stack size.
        const uint64_t word = cpu_type == FMCRASH_CPU_TYPE_X86_64 ? 8 : 4;
        const uint32_t high = (encoding >> 16) & 0xFF;
        switch (mode) {
        case 0: entry->type = FMCRASH_ASYNC_CFE_TYPE_NONE; return FMCRASH_ESUCCESS;
        case 1:
            entry->type = FMCRASH_ASYNC_CFE_TYPE_FRAME_PTR;
            // Stored as the unsigned form of a negative offset from the frame pointer. Example on
            // x86-64: high 2 gives -16, so the saved registers begin 16 bytes below it.
            entry->offset_or_size = static_cast<uint64_t>(-static_cast<int64_t>(word * high));
            return frame_registers(entry, encoding);
        case 2:
            entry->type = FMCRASH_ASYNC_CFE_TYPE_FRAMELESS_IMMD;
            // Example: on x86-64, high 5 gives a 40-byte stack frame.
            entry->offset_or_size = word * high;
            return frameless_registers(entry, encoding);
        case 3:
            entry->type = FMCRASH_ASYNC_CFE_TYPE_FRAMELESS_INDIRECT;
            entry->offset_or_size = high;
            // offset_or_size here is the byte offset inside the function of the 32-bit immediate
            // that holds the stack size, and bits 13-15 give an extra number of words added to it.
            entry->indirect_adjust = static_cast<uint32_t>(word * ((encoding >> 13) & 0x7));
            return frameless_registers(entry, encoding);
        case 4:
            entry->type = FMCRASH_ASYNC_CFE_TYPE_DWARF;
            // The low 24 bits are kept unchanged; entry_apply does not apply this kind.
            entry->offset_or_size = encoding & 0xFFFFFF;
            return FMCRASH_ESUCCESS;
        default: return FMCRASH_ENOTSUP;
        }
    }
    if (cpu_type == FMCRASH_CPU_TYPE_ARM64) {
        switch (mode) {
        case 0: entry->type = FMCRASH_ASYNC_CFE_TYPE_NONE; return FMCRASH_ESUCCESS;
        case 2:
            entry->type = FMCRASH_ASYNC_CFE_TYPE_FRAMELESS_IMMD;
            // The ARM64 frameless stack size is bits 12-23 in 16-byte units.
            entry->offset_or_size = 16 * static_cast<uint64_t>((encoding >> 12) & 0xFFF);
            entry->ra_register = 32;
            arm64_pairs(entry, encoding);
            return FMCRASH_ESUCCESS;
        case 3:
            entry->type = FMCRASH_ASYNC_CFE_TYPE_DWARF;
            entry->offset_or_size = encoding & 0xFFFFFF;
            return FMCRASH_ESUCCESS;
        case 4:
            entry->type = FMCRASH_ASYNC_CFE_TYPE_FRAME_PTR;
            arm64_pairs(entry, encoding);
            // Saved pairs sit just below the frame pointer, 8 bytes per register, so this is
            // computed after arm64_pairs has counted them.
            entry->offset_or_size = static_cast<uint64_t>(-8 * static_cast<int64_t>(entry->saved_count));
            return FMCRASH_ESUCCESS;
        default: return FMCRASH_ENOTSUP;
        }
    }
    return FMCRASH_ENOTSUP;
}

fmcrash_async_cfe_type fmcrash_async_cfe_entry_type(const fmcrash_async_cfe_entry* entry) { return entry->type; }

void fmcrash_async_cfe_entry_free(fmcrash_async_cfe_entry*) {}

namespace {

// Reads a little-endian value of the given width at `address`; a 4-byte value is zero-extended
// into *out.
fmcrash_error_t read_word(fmcrash_task_t task, uint64_t address, uint64_t word, uint64_t* out) {
    if (word == 8)
        return fmcrash_async_task_read_uint64(task, fmcrash_async_byteorder_little_endian(), address, 0, out);
    uint32_t v;
    fmcrash_error_t err = fmcrash_async_task_read_uint32(task, fmcrash_async_byteorder_little_endian(), address, 0, &v);
    if (err == FMCRASH_ESUCCESS) *out = v;
    return err;
}

}  // namespace

fmcrash_error_t fmcrash_async_cfe_entry_apply(fmcrash_task_t task, uint64_t function_address,
                                              const fmcrash_async_thread_state* thread_state,
                                              const fmcrash_async_cfe_entry* entry,
                                              fmcrash_async_thread_state* new_thread_state) {
    // The copy and clearing happen before any check, so on every failure `new_thread_state` still
    // holds the current registers minus the volatile ones.
    fmcrash_async_thread_state_copy(new_thread_state, thread_state);
    fmcrash_async_thread_state_clear_volatile_regs(new_thread_state);
    if (entry->type == FMCRASH_ASYNC_CFE_TYPE_DWARF || entry->type == FMCRASH_ASYNC_CFE_TYPE_NONE)
        return FMCRASH_ENOTSUP;
    // The engine's thread states are x86 only: ARM64 entries are decoded but not applied.
    const uint64_t word = fmcrash_async_thread_state_get_greg_size(thread_state);
    // The entry's word size must match the thread state's register width.
    if ((entry->cpu_type == FMCRASH_CPU_TYPE_X86_64 && word != 8) ||
        (entry->cpu_type == FMCRASH_CPU_TYPE_X86 && word != 4) || entry->cpu_type == FMCRASH_CPU_TYPE_ARM64)
        return FMCRASH_ENOTSUP;

    uint64_t base;
    fmcrash_error_t err;
    // Engine register 1 is the frame pointer, 2 the stack pointer and 0 the instruction pointer.
    // The caller's frame pointer is read from [fp], the return address from [fp + word], and the
    // caller's stack pointer is just above them.
    if (entry->type == FMCRASH_ASYNC_CFE_TYPE_FRAME_PTR) {
        if (!fmcrash_async_thread_state_has_reg(thread_state, 1)) return FMCRASH_ENOTFOUND;
        uint64_t fp = fmcrash_async_thread_state_get_reg(thread_state, 1);
        uint64_t sp;
        if (__builtin_add_overflow(fp, 2 * word, &sp)) return FMCRASH_EINVAL;
        uint64_t caller_fp, return_address;
        if ((err = read_word(task, fp, word, &caller_fp)) != FMCRASH_ESUCCESS) return err;
        if ((err = read_word(task, fp + word, word, &return_address)) != FMCRASH_ESUCCESS) return err;
        fmcrash_async_thread_state_set_reg(new_thread_state, 2, sp);
        fmcrash_async_thread_state_set_reg(new_thread_state, 1, caller_fp);
        fmcrash_async_thread_state_set_reg(new_thread_state, 0, return_address);
        // Example on x86-64: fp 0x7000 with offset -16 puts the saved registers at 0x6FF0 and
        // 0x6FF8.
        if (!fmcrash_async_address_apply_offset(fp, static_cast<int64_t>(entry->offset_or_size), &base))
            return FMCRASH_EINVAL;
    } else {
        if (!fmcrash_async_thread_state_has_reg(thread_state, 2)) return FMCRASH_ENOTFOUND;
        uint64_t sp = fmcrash_async_thread_state_get_reg(thread_state, 2);
        uint64_t size = entry->offset_or_size;
        // The 32-bit sum is truncated to 32 bits, so a stack size cannot exceed 32 bits here.
        if (entry->type == FMCRASH_ASYNC_CFE_TYPE_FRAMELESS_INDIRECT) {
            // The stack size is the immediate of the function's own stack adjustment.
            uint32_t immediate;
            err = fmcrash_async_task_read_uint32(task, fmcrash_async_byteorder_little_endian(), function_address,
                                                 static_cast<int64_t>(entry->offset_or_size), &immediate);
            if (err != FMCRASH_ESUCCESS) return err;
            size = static_cast<uint32_t>(immediate + entry->indirect_adjust);
        }
        uint64_t new_sp = sp + size;
        // A 32-bit state wraps its stack pointer at 4 GiB.
        if (word == 4) new_sp &= 0xFFFFFFFF;
        fmcrash_async_thread_state_set_reg(new_thread_state, 2, new_sp);
        // Without a return register, the return address is the word just below the caller's stack
        // pointer and the saved registers lie directly under it. Example on x86-64: sp 0x1000,
        // size 0x28 and two registers give new sp 0x1028, return address at 0x1020 and registers
        // at 0x1010 and 0x1018.
        if (entry->ra_register == FMCRASH_ASYNC_CFE_NO_REGISTER) {
            uint64_t return_address;
            if ((err = read_word(task, new_sp - word, word, &return_address)) != FMCRASH_ESUCCESS) return err;
            fmcrash_async_thread_state_set_reg(new_thread_state, 0, return_address);
            base = new_sp - word - word * entry->saved_count;
        } else {
            // With a return register, the instruction pointer is copied from that register of the
            // current state, and the saved registers end right at the new stack pointer.
            if (!fmcrash_async_thread_state_has_reg(thread_state, static_cast<int>(entry->ra_register)))
                return FMCRASH_ENOTFOUND;
            fmcrash_async_thread_state_set_reg(
                new_thread_state, 0,
                fmcrash_async_thread_state_get_reg(thread_state, static_cast<int>(entry->ra_register)));
            base = new_sp - word * entry->saved_count;
        }
    }
    for (uint32_t i = 0; i < entry->saved_count; i++) {
        uint32_t reg = entry->saved_registers[i];
        // Empty slots are skipped but still take their word, since the read address uses i.
        if (reg == FMCRASH_ASYNC_CFE_NO_REGISTER) continue;
        uint64_t value;
        if ((err = read_word(task, base + i * word, word, &value)) != FMCRASH_ESUCCESS) return err;
        fmcrash_async_thread_state_set_reg(new_thread_state, static_cast<int>(reg), value);
    }
    return FMCRASH_ESUCCESS;
}

// ---- the frame reader ----

namespace {

// Only Mach-O images that have an unwind section are handled; otherwise FMFRAME_ENOTSUP lets the
// caller try something else.
fmframe_result compact_step(fmcrash_task_t task, const fmcrash_async_image* image, uint64_t lookup,
                            const fmcrash_async_thread_state* current, fmcrash_async_thread_state* next) {
    if (image == nullptr || image->format != FMCRASH_IMAGE_MACHO) return FMFRAME_ENOTSUP;
    const fmcrash_async_macho* macho = &image->macho;
    fmcrash_async_mobject section;
    if (fmcrash_async_macho_map_section(macho, "__TEXT", "__unwind_info", &section) != FMCRASH_ESUCCESS)
        return FMFRAME_ENOTSUP;
    fmframe_result result;
    fmcrash_async_cfe_reader reader;
    uint32_t function_offset, encoding;
    fmcrash_async_cfe_entry entry;
    uint64_t function_address;
    // Errors are mapped in order: an unreadable or unsupported header gives FMFRAME_EINVAL, no
    // entry or an undecodable encoding gives FMFRAME_ENOTSUP, a NONE entry or a failed apply gives
    // FMFRAME_ENOFRAME, and an overflowing function address gives FMFRAME_EINVAL. The CPU type is
    // converted through the image's byte order, and the pc is made image-relative by subtracting
    // header_addr.
    if (fmcrash_async_cfe_reader_init(&reader, &section, macho->byteorder->swap32(macho->header.cputype)) !=
        FMCRASH_ESUCCESS) {
        result = FMFRAME_EINVAL;
    } else if (fmcrash_async_cfe_reader_find_pc(&reader, lookup - macho->header_addr, &function_offset, &encoding) !=
                   FMCRASH_ESUCCESS ||
               fmcrash_async_cfe_entry_init(&entry, reader.cpu_type, encoding) != FMCRASH_ESUCCESS) {
        result = FMFRAME_ENOTSUP;
    } else if (fmcrash_async_cfe_entry_type(&entry) == FMCRASH_ASYNC_CFE_TYPE_NONE) {
        result = FMFRAME_ENOFRAME;
    } else if (__builtin_add_overflow(macho->header_addr, static_cast<uint64_t>(function_offset), &function_address)) {
        result = FMFRAME_EINVAL;
    } else {
        result = fmcrash_async_cfe_entry_apply(task, function_address, current, &entry, next) == FMCRASH_ESUCCESS
                     ? FMFRAME_ESUCCESS
                     : FMFRAME_ENOFRAME;
    }
    // Runs on every path once the section is mapped, so each early result still frees the reader
    // and the section.
    fmcrash_async_cfe_reader_free(&reader);
    fmcrash_async_mobject_free(&section);
    return result;
}

}  // namespace

fmframe_result fmframe_cursor_read_compact_unwind(fmcrash_task_t task, const fmcrash_async_image_list* image_list,
                                                  const fmcrash_async_thread_state* current,
                                                  const fmcrash_async_thread_state* previous,
                                                  fmcrash_async_thread_state* next) {
    // The lambda captures task, current and next by reference and is called with an image and
    // lookup address; previous is only passed on to fmframe_cursor_read_with_image.
    return fmframe_cursor_read_with_image(image_list, current, previous,
                                          [&](const fmcrash_async_image* image, uint64_t lookup) {
                                              return compact_step(task, image, lookup, current, next);
                                          });
}
