/*
 * Reads DWARF call-frame data from another task's memory through mapped memory objects (mobjects):
 * LEB128 values, GNU encoded pointers, CIE and FDE headers, a forward walk over a whole .eh_frame
 * or .debug_frame section, a windowed reader for instruction bytes, and a binary search of the
 * .eh_frame_hdr table. An FDE's address comes from the header search, or dwarf_frame_reader finds
 * its offset. fmcrash_async_dwarf_fde_info_init then parses it, follows its CIE pointer into
 * fmcrash_async_dwarf_cie_info_init, and both decode pointers with gnu_ehptr_reader. The
 * instruction offsets they store are relative to the mobject base, ready for dwarf_opstream.
 * EINVAL marks malformed or unreadable data, ENOTSUP an unhandled encoding and ENOTFOUND an
 * omitted value or no match.
 */
#include "crash_capture/Dwarf.h"

#include <climits>

namespace {

// address + offset as a task address; false on overflow.
bool add_offset(uint64_t address, uint64_t offset, uint64_t* out) {
    return !__builtin_add_overflow(address, offset, out);
}

// The mobject reader takes a signed offset, so an offset above INT64_MAX is refused here rather
// than being cast to a negative one.
fmcrash_error_t read_u8(const fmcrash_async_mobject* mobj, uint64_t address, uint64_t offset, uint8_t* out) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return FMCRASH_EINVAL;
    return fmcrash_async_mobject_read_uint8(mobj, address, static_cast<int64_t>(offset), out);
}

}  // namespace

namespace {

// Decodes a LEB128 value of at most 10 bytes, each fetched by next(&byte) (false when there is none): 5 when a byte
// is missing, 4 when the value goes on past its tenth byte. Signed values are sign-extended.
template <typename Next>
fmcrash_error_t decode_leb128(Next&& next, bool is_signed, uint64_t* result, uint64_t* size) {
    // Example: bytes E5 8E 26 give 0x65 | 0x0E<<7 | 0x26<<14 = 624485, with size 3.
    uint64_t value = 0;
    unsigned shift = 0;
    for (uint64_t i = 0; i < 10; i++) {
        uint8_t byte;
        if (!next(&byte)) return FMCRASH_EINVAL;
        // The shift check drops payload bits that fall past bit 63; from the tenth byte only its
        // lowest bit reaches the value, at shift 63.
        if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        shift += 7;
        if ((byte & 0x80) == 0) {
            // Example: the single byte 0x7F has bit 6 set, so a signed read fills every bit from 7
            // upward and yields -1, while an unsigned read yields 127.
            if (is_signed && shift < 64 && (byte & 0x40)) value |= ~uint64_t(0) << shift;
            *result = value;
            *size = i + 1;
            return FMCRASH_ESUCCESS;
        }
    }
    return FMCRASH_ENOTSUP;
}

fmcrash_error_t mobject_leb128(const fmcrash_async_mobject* mobj, uint64_t address, uint64_t offset, bool is_signed,
                               uint64_t* result, uint64_t* size) {
    // The lambda moves `at` forward by one per byte fetched, so each byte is read at the next
    // offset from the same address; the decoder reports how many it used.
    uint64_t at = offset;
    return decode_leb128([&](uint8_t* byte) { return read_u8(mobj, address, at++, byte) == FMCRASH_ESUCCESS; },
                         is_signed, result, size);
}

}  // namespace

fmcrash_error_t fmcrash_async_dwarf_read_uleb128(const fmcrash_async_mobject* mobj, uint64_t address, uint64_t offset,
                                                 uint64_t* result, uint64_t* size) {
    return mobject_leb128(mobj, address, offset, false, result, size);
}

fmcrash_error_t fmcrash_async_dwarf_read_sleb128(const fmcrash_async_mobject* mobj, uint64_t address, uint64_t offset,
                                                 int64_t* result, uint64_t* size) {
    // The signed value is decoded into the same 64 bits, already sign-extended, so the result is
    // only reinterpreted.
    return mobject_leb128(mobj, address, offset, true, reinterpret_cast<uint64_t*>(result), size);
}

// Maps a 4096-byte window at address + offset in the target task and decodes from its start. A
// LEB128 takes at most 10 bytes, so the window holds any value that fits.
fmcrash_error_t fmcrash_async_dwarf_read_task_uleb128(fmcrash_task_t task, uint64_t address, uint64_t offset,
                                                      uint64_t* result, uint64_t* size) {
    uint64_t target;
    if (!add_offset(address, offset, &target)) return FMCRASH_EINVAL;
    fmcrash_async_mobject mobj;
    fmcrash_error_t err = fmcrash_async_mobject_init(&mobj, task, target, 4096, false);
    if (err != FMCRASH_ESUCCESS) return err;
    err = fmcrash_async_dwarf_read_uleb128(&mobj, target, 0, result, size);
    // The mobject is released before the decoder's result is returned, whether or not the decode
    // succeeded.
    fmcrash_async_mobject_free(&mobj);
    return err;
}

fmcrash_error_t fmcrash_async_dwarf_read_uintmax64(const fmcrash_async_mobject* mobj,
                                                   const fmcrash_async_byteorder* byteorder, uint64_t address,
                                                   uint64_t offset, uint8_t size, uint64_t* out) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return FMCRASH_EINVAL;
    int64_t off = static_cast<int64_t>(offset);
    // Only widths 1, 2, 4 and 8 are read; any failed read is reported as EINVAL, whatever code the
    // mobject returned.
    switch (size) {
    case 1: {
        uint8_t v;
        if (fmcrash_async_mobject_read_uint8(mobj, address, off, &v) != FMCRASH_ESUCCESS) return FMCRASH_EINVAL;
        *out = v;
        return FMCRASH_ESUCCESS;
    }
    case 2: {
        uint16_t v;
        if (fmcrash_async_mobject_read_uint16(mobj, byteorder, address, off, &v) != FMCRASH_ESUCCESS)
            return FMCRASH_EINVAL;
        *out = v;
        return FMCRASH_ESUCCESS;
    }
    case 4: {
        uint32_t v;
        if (fmcrash_async_mobject_read_uint32(mobj, byteorder, address, off, &v) != FMCRASH_ESUCCESS)
            return FMCRASH_EINVAL;
        *out = v;
        return FMCRASH_ESUCCESS;
    }
    case 8: {
        uint64_t v;
        if (fmcrash_async_mobject_read_uint64(mobj, byteorder, address, off, &v) != FMCRASH_ESUCCESS)
            return FMCRASH_EINVAL;
        *out = v;
        return FMCRASH_ESUCCESS;
    }
    default: return FMCRASH_EINVAL;
    }
}

namespace fmcrash::async {

// ---- encoded pointers ----

template <typename machine_ptr>
fmcrash_error_t gnu_ehptr_reader<machine_ptr>::read(const fmcrash_async_mobject* mobj, uint64_t address,
                                                    uint64_t offset, uint8_t encoding, machine_ptr* result,
                                                    uint64_t* size) const {
    // An omitted value gives ENOTFOUND and leaves *size untouched. Once past this check, *size is
    // 0 on every error path.
    if (encoding == DW_EH_PE_omit) return FMCRASH_ENOTFOUND;
    *size = 0;
    machine_ptr base;
    // The high nibble picks the base the value is added to; bit 0x80 (indirect) is handled after
    // the add.
    switch (encoding & 0x70) {
    case DW_EH_PE_absptr: base = 0; break;
    // pcrel is relative to the encoded field itself. Example: a field at 0x1000 holding sdata4
    // -0x10 gives 0x1000 - 0x10 = 0xFF0.
    case DW_EH_PE_pcrel: {
        uint64_t at;
        if (!add_offset(address, offset, &at)) return FMCRASH_EINVAL;
        base = static_cast<machine_ptr>(at);
        break;
    }
    default: return FMCRASH_ENOTSUP;  // text, data, function and aligned bases are not known here
    }

    uint64_t value = 0;
    uint64_t used = 0;
    fmcrash_error_t err;
    // The low nibble picks the stored format and so the number of bytes used.
    switch (encoding & 0x0F) {
    case DW_EH_PE_absptr:
        used = sizeof(machine_ptr);
        err = fmcrash_async_dwarf_read_uintmax64(mobj, byteorder_, address, offset, sizeof(machine_ptr), &value);
        break;
    case DW_EH_PE_uleb128: err = fmcrash_async_dwarf_read_uleb128(mobj, address, offset, &value, &used); break;
    case DW_EH_PE_sleb128: {
        int64_t s;
        err = fmcrash_async_dwarf_read_sleb128(mobj, address, offset, &s, &used);
        value = static_cast<uint64_t>(s);
        break;
    }
    case DW_EH_PE_udata2:
    case DW_EH_PE_udata4:
    case DW_EH_PE_udata8:
    case DW_EH_PE_sdata2:
    case DW_EH_PE_sdata4:
    case DW_EH_PE_sdata8: {
        // 2, 4 or 8 bytes; the signed formats (bit 3) are sign-extended.
        static const uint8_t kSizes[] = {0, 0, 2, 4, 8};
        // encoding & 7 indexes the table: udata2/sdata2 give 2, udata4/sdata4 give 4,
        // udata8/sdata8 give 8.
        used = kSizes[encoding & 0x07];
        err = fmcrash_async_dwarf_read_uintmax64(mobj, byteorder_, address, offset, static_cast<uint8_t>(used), &value);
        if (err == FMCRASH_ESUCCESS && (encoding & 0x08) && used < 8) {
            // Sign extension by flipping then subtracting the sign bit. Example: 2 bytes 0xFFFE,
            // sign 0x8000: 0x7FFE - 0x8000 wraps to -2.
            uint64_t sign = uint64_t(1) << (used * 8 - 1);
            value = (value ^ sign) - sign;
        }
        break;
    }
    default: return FMCRASH_ENOTSUP;
    }
    if (err != FMCRASH_ESUCCESS) return err;
    *size = used;

    // The sum is taken in machine_ptr width, so with 32-bit pointers a pcrel base plus a negative
    // offset wraps within 32 bits.
    machine_ptr pointer = static_cast<machine_ptr>(base + static_cast<machine_ptr>(value));
    // For an indirect encoding the computed address holds the real pointer: one machine word is
    // copied from the target task and converted with the reader's byte order.
    if (encoding & DW_EH_PE_indirect) {
        machine_ptr word;
        err = fmcrash_async_task_memcpy(fmcrash_async_mobject_task(mobj), pointer, 0, &word, sizeof(word));
        if (err != FMCRASH_ESUCCESS) return err;
        if constexpr (sizeof(machine_ptr) == 8)
            pointer = byteorder_->swap64(word);
        else
            pointer = byteorder_->swap32(word);
    }
    *result = pointer;
    return FMCRASH_ESUCCESS;
}

// ---- CIE and FDE ----

namespace {

// The length field of an entry at `address`: the content length, the size of the length field and of the id.
fmcrash_error_t read_entry_length(const fmcrash_async_mobject* mobj, const fmcrash_async_byteorder* byteorder,
                                  uint64_t address, uint64_t* length, uint64_t* header_size, uint64_t* id_size) {
    // A 32-bit length of 0xFFFFFFFF is the 64-bit escape: the real length follows as 8 bytes, the
    // length field spans 12 bytes and the id field widens to 8. Otherwise both are 4 bytes.
    uint32_t len32;
    if (fmcrash_async_mobject_read_uint32(mobj, byteorder, address, 0, &len32) != FMCRASH_ESUCCESS)
        return FMCRASH_EINVAL;
    if (len32 == 0xFFFFFFFF) {
        if (fmcrash_async_mobject_read_uint64(mobj, byteorder, address, 4, length) != FMCRASH_ESUCCESS)
            return FMCRASH_EINVAL;
        *header_size = 12;
        *id_size = 8;
    } else {
        *length = len32;
        *header_size = 4;
        *id_size = 4;
    }
    return FMCRASH_ESUCCESS;
}

}  // namespace

template <typename machine_ptr>
fmcrash_error_t fmcrash_async_dwarf_cie_info_init(fmcrash_async_dwarf_cie_info* info, const fmcrash_async_mobject* mobj,
                                                  const fmcrash_async_byteorder* byteorder,
                                                  const gnu_ehptr_reader<machine_ptr>* reader, uint64_t address) {
    // Zeroing first leaves every has_* flag false and every optional field 0 unless the
    // augmentation sets it.
    fmcrash_async_memset(info, 0, sizeof(*info));
    uint64_t base = fmcrash_async_mobject_base_address(mobj);
    if (address < base) return FMCRASH_EINVAL;
    uint64_t length, header_size, id_size;
    fmcrash_error_t err = read_entry_length(mobj, byteorder, address, &length, &header_size, &id_size);
    if (err != FMCRASH_ESUCCESS) return err;
    // Positions in the rest of this function count from this content start, and the stored offset
    // is taken from the mobject base.
    uint64_t content = address + header_size;
    if (content < address) return FMCRASH_EINVAL;
    info->cie_offset = content - base;
    info->cie_length = length;

    uint64_t id;
    if (fmcrash_async_dwarf_read_uintmax64(mobj, byteorder, content, 0, static_cast<uint8_t>(id_size), &id) !=
        FMCRASH_ESUCCESS)
        return FMCRASH_EINVAL;
    // An id of 0 (.eh_frame) or all ones of the id width (.debug_frame) marks a CIE; anything else
    // is an FDE and is refused.
    uint64_t all_ones = id_size == 8 ? ~uint64_t(0) : 0xFFFFFFFFu;
    if (id != 0 && id != all_ones) return FMCRASH_EINVAL;
    info->cie_id = id;
    uint64_t pos = id_size;  // from the content start

    uint8_t version;
    if (read_u8(mobj, content, pos, &version) != FMCRASH_ESUCCESS) return FMCRASH_EINVAL;
    if (version != 1 && version != 3 && version != 4) return FMCRASH_EINVAL;
    info->version = version;
    pos++;

    // Augmentation string.
    uint64_t augmentation = pos;
    uint64_t augmentation_length = 0;
    // Scans the NUL-terminated augmentation string, counting its letters; it fails once the scan
    // passes the entry's content length.
    for (;;) {
        uint8_t c;
        if (read_u8(mobj, content, pos, &c) != FMCRASH_ESUCCESS) return FMCRASH_EINVAL;
        pos++;
        if (c == 0) break;
        augmentation_length++;
        if (pos > length) return FMCRASH_EINVAL;
    }
    if (augmentation_length > 0) {
        uint8_t first;
        read_u8(mobj, content, augmentation, &first);
        // A non-empty augmentation is understood only when it starts with 'z'; an empty one means
        // no augmentation data follows.
        if (first != 'z') return FMCRASH_ENOTSUP;
        info->has_augmentation_data = true;
    }

    // Version 4 inserts address-size and segment-size bytes before the alignment factors.
    if (version == 4) {
        if (read_u8(mobj, content, pos, &info->address_size) != FMCRASH_ESUCCESS ||
            read_u8(mobj, content, pos + 1, &info->segment_size) != FMCRASH_ESUCCESS)
            return FMCRASH_EINVAL;
        pos += 2;
    }

    uint64_t used;
    // Code alignment, data alignment and the return-address register follow in this order, each
    // advancing pos by its encoded size.
    if ((err = fmcrash_async_dwarf_read_uleb128(mobj, content, pos, &info->code_alignment_factor, &used)) != 0)
        return err;
    pos += used;
    if ((err = fmcrash_async_dwarf_read_sleb128(mobj, content, pos, &info->data_alignment_factor, &used)) != 0)
        return err;
    pos += used;
    if ((err = fmcrash_async_dwarf_read_uleb128(mobj, content, pos, &info->return_address_register, &used)) != 0)
        return err;
    pos += used;

    // The 'z' data begins with its own ULEB128 length; the letters after 'z' say which fields
    // appear in it, in the same order.
    if (info->has_augmentation_data) {
        uint64_t data_length;
        if ((err = fmcrash_async_dwarf_read_uleb128(mobj, content, pos, &data_length, &used)) != 0) return err;
        pos += used;
        uint64_t data = pos;
        // The letters after 'z', in order.
        for (uint64_t i = 1; i < augmentation_length; i++) {
            uint8_t letter;
            read_u8(mobj, content, augmentation + i, &letter);
            // 'L' holds only the LSDA encoding byte; the LSDA pointer itself is in each FDE.
            if (letter == 'L') {
                if (read_u8(mobj, content, pos, &info->lsda_encoding) != FMCRASH_ESUCCESS) return FMCRASH_EINVAL;
                info->has_lsda_encoding = true;
                pos++;
            } else if (letter == 'P') {
                uint8_t encoding;
                if (read_u8(mobj, content, pos, &encoding) != FMCRASH_ESUCCESS) return FMCRASH_EINVAL;
                pos++;
                machine_ptr personality;
                uint64_t size;
                err = reader->read(mobj, content, pos, encoding, &personality, &size);
                if (err != FMCRASH_ESUCCESS) return err;
                info->personality_address = personality;
                info->has_personality = true;
                pos += size;
            } else if (letter == 'R') {
                if (read_u8(mobj, content, pos, &info->pointer_encoding) != FMCRASH_ESUCCESS) return FMCRASH_EINVAL;
                info->has_pointer_encoding = true;
                pos++;
            } else if (letter == 'S') {
                info->signal_frame = true;
            } else {
                // The first unknown letter ends the scan; its data can still be skipped, because
                // pos is set from the data length below.
                break;
            }
        }
        // pos is set from the declared data length rather than from the bytes parsed, so data for
        // unknown letters is stepped over.
        if (__builtin_add_overflow(data, data_length, &pos)) return FMCRASH_EINVAL;
    }

    // Whatever follows the augmentation up to the end of the content is the initial instruction
    // stream.
    if (pos > length) return FMCRASH_EINVAL;
    info->initial_instructions_offset = info->cie_offset + pos;
    info->initial_instructions_length = length - pos;
    return FMCRASH_ESUCCESS;
}

// Does nothing; init fills the struct in place.
void fmcrash_async_dwarf_cie_info_free(fmcrash_async_dwarf_cie_info*) {}

template <typename machine_ptr>
fmcrash_error_t fmcrash_async_dwarf_fde_info_init(fmcrash_async_dwarf_fde_info* info, const fmcrash_async_mobject* mobj,
                                                  const fmcrash_async_byteorder* byteorder, uint64_t fde_address,
                                                  bool debug_frame) {
    fmcrash_async_memset(info, 0, sizeof(*info));
    uint64_t base = fmcrash_async_mobject_base_address(mobj);
    if (fde_address < base) return FMCRASH_EINVAL;
    uint64_t length, header_size, id_size;
    fmcrash_error_t err = read_entry_length(mobj, byteorder, fde_address, &length, &header_size, &id_size);
    if (err != FMCRASH_ESUCCESS) return err;
    uint64_t content;
    if (!add_offset(fde_address, header_size, &content)) return FMCRASH_EINVAL;
    info->fde_offset = content - base;
    info->fde_length = length;

    uint64_t cie_pointer;
    if (fmcrash_async_dwarf_read_uintmax64(mobj, byteorder, content, 0, static_cast<uint8_t>(id_size), &cie_pointer) !=
        FMCRASH_ESUCCESS)
        return FMCRASH_EINVAL;
    // In .debug_frame the CIE pointer is an offset from the mobject base and must not be negative
    // in its own width.
    if (debug_frame) {
        bool negative = id_size == 8 ? static_cast<int64_t>(cie_pointer) < 0 : static_cast<int32_t>(cie_pointer) < 0;
        if (negative) return FMCRASH_EINVAL;
        info->cie_offset = cie_pointer;
    } else {
        // Relative to the id field itself.
        if (cie_pointer > content) return FMCRASH_EINVAL;
        // In .eh_frame the pointer counts back from the id field. Example: content at 0x2010
        // holding 0x10 puts the CIE at 0x2000.
        uint64_t cie_address = content - cie_pointer;
        if (cie_address < base) return FMCRASH_EINVAL;
        info->cie_offset = cie_address - base;
    }

    fmcrash_async_dwarf_cie_info cie;
    gnu_ehptr_reader<machine_ptr> reader(byteorder);
    // The CIE is parsed again for every FDE; only its pointer encoding and whether it has
    // augmentation data are used below.
    err = fmcrash_async_dwarf_cie_info_init<machine_ptr>(&cie, mobj, byteorder, &reader, base + info->cie_offset);
    if (err != FMCRASH_ESUCCESS) return err;

    // Without an 'R' augmentation, pc_start is an absolute pointer of machine width.
    uint8_t encoding = cie.has_augmentation_data && cie.has_pointer_encoding ? cie.pointer_encoding
                                                                             : uint8_t(DW_EH_PE_absptr);
    uint64_t pos = id_size;  // from the content start
    machine_ptr start, range;
    uint64_t size;
    if ((err = reader.read(mobj, content, pos, encoding, &start, &size)) != FMCRASH_ESUCCESS) return err;
    pos += size;
    // The range uses only the format nibble, so it is a plain length with no pcrel base and no
    // indirection.
    if ((err = reader.read(mobj, content, pos, encoding & 0x0F, &range, &size)) != FMCRASH_ESUCCESS) return err;
    pos += size;
    machine_ptr end;
    // pc_end is one past the last covered address; a range that overflows machine_ptr is refused.
    if (__builtin_add_overflow(start, range, &end)) return FMCRASH_EINVAL;
    info->pc_start = start;
    info->pc_end = end;

    // The FDE's augmentation data (such as the LSDA pointer) is skipped by its length, not parsed.
    if (cie.has_augmentation_data) {
        uint64_t augmentation_length;
        if ((err = fmcrash_async_dwarf_read_uleb128(mobj, content, pos, &augmentation_length, &size)) !=
            FMCRASH_ESUCCESS)
            return err;
        if (__builtin_add_overflow(pos + size, augmentation_length, &pos)) return FMCRASH_EINVAL;
    }
    if (pos > length) return FMCRASH_EINVAL;
    // Offset from the mobject base, like fde_offset, so it can be passed straight to
    // dwarf_opstream::init with the base address.
    info->instructions_offset = info->fde_offset + pos;
    info->instructions_length = length - pos;
    return FMCRASH_ESUCCESS;
}

void fmcrash_async_dwarf_fde_info_free(fmcrash_async_dwarf_fde_info*) {}

// ---- the section walker ----

fmcrash_error_t dwarf_frame_reader::init(const fmcrash_async_mobject* mobj, const fmcrash_async_byteorder* byteorder,
                                         bool m64, bool debug_frame) {
    // Stores pointers only: the mobject and byte order must outlive the reader, and nothing is
    // checked here.
    mobj_ = mobj;
    byteorder_ = byteorder;
    m64_ = m64;
    debug_frame_ = debug_frame;
    return FMCRASH_ESUCCESS;
}

// offset is an entry start (its length field) from the section base; m64 picks the pointer width
// used for decoding.
fmcrash_error_t dwarf_frame_reader::fde_at(uint64_t offset, fmcrash_async_dwarf_fde_info* info) const {
    uint64_t base = fmcrash_async_mobject_base_address(mobj_);
    uint64_t address;
    if (!add_offset(base, offset, &address)) return FMCRASH_EINVAL;
    return m64_ ? fmcrash_async_dwarf_fde_info_init<uint64_t>(info, mobj_, byteorder_, address, debug_frame_)
                : fmcrash_async_dwarf_fde_info_init<uint32_t>(info, mobj_, byteorder_, address, debug_frame_);
}

// Walks entries one after another from offset, parsing each non-CIE entry as an FDE until one
// covers pc.
fmcrash_error_t dwarf_frame_reader::find_fde(uint64_t offset, uint64_t pc, fmcrash_async_dwarf_fde_info* info) const {
    uint64_t base = fmcrash_async_mobject_base_address(mobj_);
    uint64_t section_length = fmcrash_async_mobject_length(mobj_);
    if (offset >= section_length) return FMCRASH_EINVAL;
    uint64_t current = offset;
    for (;;) {
        uint64_t length, header_size, id_size;
        fmcrash_error_t err = read_entry_length(mobj_, byteorder_, base + current, &length, &header_size, &id_size);
        if (err != FMCRASH_ESUCCESS) return err;
        // A zero length is the section terminator, so the walk ends there.
        if (length == 0) return FMCRASH_ENOTFOUND;
        uint64_t next;
        if (__builtin_add_overflow(current + header_size, length, &next)) return FMCRASH_EINVAL;
        uint64_t id;
        if (fmcrash_async_dwarf_read_uintmax64(mobj_, byteorder_, base + current + header_size, 0,
                                               static_cast<uint8_t>(id_size), &id) != FMCRASH_ESUCCESS)
            return FMCRASH_EINVAL;
        // The CIE marker depends on the section kind: 0 in .eh_frame, all ones of the id width in
        // .debug_frame.
        bool is_cie = debug_frame_ ? id == (id_size == 8 ? ~uint64_t(0) : 0xFFFFFFFFu) : id == 0;
        if (!is_cie) {
            err = fde_at(current, info);
            if (err != FMCRASH_ESUCCESS) return err;
            // The covered range is half-open: pc == pc_end belongs to the next FDE.
            if (info->pc_start <= pc && pc < info->pc_end) return FMCRASH_ESUCCESS;
        }
        // Reaching or passing the section length without a match ends the search.
        if (next >= section_length) return FMCRASH_ENOTFOUND;
        current = next;
    }
}

// ---- instruction streams ----

fmcrash_error_t dwarf_opstream::init(const fmcrash_async_mobject* mobj, const fmcrash_async_byteorder* byteorder,
                                     uint64_t address, uint64_t offset, uint64_t length) {
    // The whole range [address + offset, + length) must map before the stream is usable; pos_
    // counts from start_.
    uint64_t start;
    if (!add_offset(address, offset, &start)) return FMCRASH_EINVAL;
    uint64_t end;
    if (!add_offset(start, length, &end)) return FMCRASH_EINVAL;
    if (length > SIZE_MAX ||
        fmcrash_async_mobject_remap_address(mobj, start, 0, static_cast<size_t>(length)) == nullptr)
        return FMCRASH_EINVAL;
    mobj_ = mobj;
    byteorder_ = byteorder;
    start_ = start;
    length_ = length;
    pos_ = 0;
    window_pos_ = 0;
    window_len_ = 0;
    return FMCRASH_ESUCCESS;
}

// Serves reads from a local window of the target's bytes, so a request larger than the window
// always fails.
bool dwarf_opstream::read_bytes(void* out, uint64_t n) {
    if (n > remaining() || n > sizeof(window_)) return false;
    // Refills when the request starts before the window (after a backward skip) or runs past its
    // end.
    if (pos_ < window_pos_ || pos_ + n > window_pos_ + window_len_) {
        // The refill fetches the smaller of the window size and the bytes left, starting at the
        // current position.
        uint64_t want = remaining() < sizeof(window_) ? remaining() : sizeof(window_);
        void* local = fmcrash_async_mobject_remap_address(mobj_, start_, static_cast<int64_t>(pos_), want);
        if (local == nullptr) return false;
        if (fmcrash_async_task_memcpy(fmcrash_async_mobject_task(mobj_), reinterpret_cast<uintptr_t>(local), 0, window_,
                                      want) != FMCRASH_ESUCCESS) {
            // A page inside the range may have gone: read just what is asked.
            want = n;
            if (fmcrash_async_task_memcpy(fmcrash_async_mobject_task(mobj_), reinterpret_cast<uintptr_t>(local), 0,
                                          window_, want) != FMCRASH_ESUCCESS)
                return false;
        }
        window_pos_ = pos_;
        window_len_ = want;
    }
    // The bytes come from the window at the position's offset inside it.
    fmcrash_async_memcpy(out, window_ + (pos_ - window_pos_), n);
    pos_ += n;
    return true;
}

// The raw bytes are read first and then converted with the stream's byte order; read_u32 and
// read_u64 work the same way.
bool dwarf_opstream::read_u16(uint16_t* out) {
    uint16_t v;
    if (!read_bytes(&v, sizeof(v))) return false;
    *out = byteorder_->swap16(v);
    return true;
}

bool dwarf_opstream::read_u32(uint32_t* out) {
    uint32_t v;
    if (!read_bytes(&v, sizeof(v))) return false;
    *out = byteorder_->swap32(v);
    return true;
}

bool dwarf_opstream::read_u64(uint64_t* out) {
    uint64_t v;
    if (!read_bytes(&v, sizeof(v))) return false;
    *out = byteorder_->swap64(v);
    return true;
}

// Feeds the decoder one byte at a time from the stream, so the position moves past exactly the
// bytes decoded.
bool dwarf_opstream::read_uleb128(uint64_t* out) {
    uint64_t size;
    return decode_leb128([&](uint8_t* byte) { return read_bytes(byte, 1); }, false, out, &size) == FMCRASH_ESUCCESS;
}

bool dwarf_opstream::read_sleb128(int64_t* out) {
    uint64_t size;
    return decode_leb128([&](uint8_t* byte) { return read_bytes(byte, 1); }, true, reinterpret_cast<uint64_t*>(out),
                         &size) == FMCRASH_ESUCCESS;
}

// delta may be negative; the target may equal the length (the end of the stream) but not pass it.
bool dwarf_opstream::skip(int64_t delta) {
    uint64_t target;
    if (!fmcrash_async_address_apply_offset(pos_, delta, &target) || target > length_) return false;
    pos_ = target;
    return true;
}

// ---- .eh_frame_hdr ----

namespace {

// The decoded .eh_frame_hdr fields: the mapped header, the section address it names, and the
// encodings of the count and table that follow.
struct EhFrameHdr {
    fmcrash_async_mobject mobj;
    uint64_t eh_frame;
    uint8_t fde_count_encoding;
    uint8_t table_encoding;
    uint64_t after_pointer;  // offset of the field after eh_frame_ptr
};

// The header's four bytes are version, eh_frame_ptr encoding, fde_count encoding and table
// encoding.
fmcrash_error_t open_hdr(fmcrash_task_t task, uint64_t hdr_address, uint64_t hdr_size, EhFrameHdr* hdr) {
    if (hdr_size < 4) return FMCRASH_EINVAL;
    if (fmcrash_async_mobject_init(&hdr->mobj, task, hdr_address, hdr_size, true) != FMCRASH_ESUCCESS)
        return FMCRASH_EINVAL;
    uint8_t head[4];
    for (int i = 0; i < 4; i++)
        if (fmcrash_async_mobject_read_uint8(&hdr->mobj, hdr_address, i, &head[i]) != FMCRASH_ESUCCESS)
            return FMCRASH_EINVAL;
    // Only version 1 is read.
    if (head[0] != 1) return FMCRASH_EINVAL;
    // The header is read as little endian with 64-bit pointers.
    gnu_ehptr_reader<uint64_t> reader(fmcrash_async_byteorder_little_endian());
    uint64_t size;
    if (reader.read(&hdr->mobj, hdr_address, 4, head[1], &hdr->eh_frame, &size) != FMCRASH_ESUCCESS)
        return FMCRASH_EINVAL;
    hdr->fde_count_encoding = head[2];
    hdr->table_encoding = head[3];
    // The FDE count begins right after the eh_frame pointer, whose size depends on its encoding.
    hdr->after_pointer = 4 + size;
    return FMCRASH_ESUCCESS;
}

}  // namespace

// Yields the .eh_frame address decoded from the header.
fmcrash_error_t fmcrash_async_dwarf_eh_frame_hdr_section(fmcrash_task_t task, uint64_t hdr_address, uint64_t hdr_size,
                                                         uint64_t* eh_frame_address) {
    EhFrameHdr hdr;
    fmcrash_error_t err = open_hdr(task, hdr_address, hdr_size, &hdr);
    if (err == FMCRASH_ESUCCESS) *eh_frame_address = hdr.eh_frame;
    return err;
}

// Finds the FDE whose initial location is the greatest one not above pc; the FDE's own range is
// not read here.
fmcrash_error_t fmcrash_async_dwarf_eh_frame_hdr_search(fmcrash_task_t task, uint64_t hdr_address, uint64_t hdr_size,
                                                        uint64_t pc, uint64_t* fde_address) {
    EhFrameHdr hdr;
    fmcrash_error_t err = open_hdr(task, hdr_address, hdr_size, &hdr);
    if (err != FMCRASH_ESUCCESS) return err;
    // The table linkers write: data-relative (to the header) signed 32-bit pairs, sorted by initial location.
    if (hdr.fde_count_encoding == DW_EH_PE_omit || hdr.table_encoding != (DW_EH_PE_datarel | DW_EH_PE_sdata4))
        return FMCRASH_ENOTSUP;
    gnu_ehptr_reader<uint64_t> reader(fmcrash_async_byteorder_little_endian());
    uint64_t count, size;
    if (reader.read(&hdr.mobj, hdr_address, hdr.after_pointer, hdr.fde_count_encoding, &count, &size) !=
        FMCRASH_ESUCCESS)
        return FMCRASH_EINVAL;
    uint64_t table = hdr.after_pointer + size;
    // Each entry is 8 bytes, so the count must fit in the bytes after the table start. Example: 64
    // bytes left allow at most 8 entries.
    if (table > hdr_size || count > (hdr_size - table) / 8) return FMCRASH_EINVAL;
    if (count == 0) return FMCRASH_ENOTFOUND;

    // field 0 is an entry's initial location and field 4 its FDE address; both are signed 32-bit
    // offsets from the header address.
    auto location = [&](uint64_t index, uint64_t field, uint64_t* out) {
        uint32_t raw;
        if (fmcrash_async_mobject_read_uint32(&hdr.mobj, fmcrash_async_byteorder_little_endian(), hdr_address,
                                              static_cast<int64_t>(table + index * 8 + field),
                                              &raw) != FMCRASH_ESUCCESS)
            return false;
        return fmcrash_async_address_apply_offset(hdr_address, static_cast<int32_t>(raw), out);
    };
    // The last entry whose initial location is at most pc.
    uint64_t low = 0, high = count;
    // Upper-bound search: low ends at the first entry above pc. Example: initials 0x1000, 0x2000,
    // 0x3000 and pc 0x2500 end with low 2, so entry 1 is used.
    while (low < high) {
        uint64_t mid = low + (high - low) / 2;
        uint64_t initial;
        if (!location(mid, 0, &initial)) return FMCRASH_EINVAL;
        if (initial <= pc)
            low = mid + 1;
        else
            high = mid;
    }
    // pc below the first initial location has no entry.
    if (low == 0) return FMCRASH_ENOTFOUND;
    return location(low - 1, 4, fde_address) ? FMCRASH_ESUCCESS : FMCRASH_EINVAL;
}

// Explicit instantiations for 32- and 64-bit pointers, so callers in other files can link against
// these templates.
template class gnu_ehptr_reader<uint32_t>;
template class gnu_ehptr_reader<uint64_t>;
template fmcrash_error_t fmcrash_async_dwarf_cie_info_init<uint32_t>(fmcrash_async_dwarf_cie_info*,
                                                                     const fmcrash_async_mobject*,
                                                                     const fmcrash_async_byteorder*,
                                                                     const gnu_ehptr_reader<uint32_t>*, uint64_t);
template fmcrash_error_t fmcrash_async_dwarf_cie_info_init<uint64_t>(fmcrash_async_dwarf_cie_info*,
                                                                     const fmcrash_async_mobject*,
                                                                     const fmcrash_async_byteorder*,
                                                                     const gnu_ehptr_reader<uint64_t>*, uint64_t);
template fmcrash_error_t fmcrash_async_dwarf_fde_info_init<uint32_t>(fmcrash_async_dwarf_fde_info*,
                                                                     const fmcrash_async_mobject*,
                                                                     const fmcrash_async_byteorder*, uint64_t, bool);
template fmcrash_error_t fmcrash_async_dwarf_fde_info_init<uint64_t>(fmcrash_async_dwarf_fde_info*,
                                                                     const fmcrash_async_mobject*,
                                                                     const fmcrash_async_byteorder*, uint64_t, bool);

}  // namespace fmcrash::async
