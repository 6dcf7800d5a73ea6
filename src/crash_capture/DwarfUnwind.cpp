// The DWARF frame reader: finds the FDE of the instruction pointer, runs the CIE's and the FDE's programmes up to
// it and applies the rules.
#include "crash_capture/Dwarf.h"
#include "crash_capture/FrameCursor.h"
#include "crash_capture/ImageList.h"

using namespace fmcrash::async;

namespace {

// Maps the image's call-frame section: .eh_frame of an ELF image; __eh_frame, else __debug_frame, of a Mach-O image.
bool map_frame_section(const fmcrash_async_image* image, fmcrash_async_mobject* section, bool* debug_frame) {
    *debug_frame = false;
    // ELF images use only .eh_frame, at the address and size recorded when the image was
    // described; address 0 means the image has none. debug_frame stays false.
    if (image->format == FMCRASH_IMAGE_ELF) {
        return image->elf.eh_frame != 0 &&
               fmcrash_async_mobject_init(section, image->task, image->elf.eh_frame, image->elf.eh_frame_size, false) ==
                   FMCRASH_ESUCCESS;
    }
    // Mach-O prefers __eh_frame. Only when that section cannot be mapped is __debug_frame tried,
    // with debug_frame set so the reader parses that format.
    if (fmcrash_async_macho_map_section(&image->macho, "__TEXT", "__eh_frame", section) == FMCRASH_ESUCCESS)
        return true;
    *debug_frame = true;
    return fmcrash_async_macho_map_section(&image->macho, "__DWARF", "__debug_frame", section) == FMCRASH_ESUCCESS;
}

// The FDE that covers pc: through the .eh_frame_hdr table when the image has one, else by walking the section.
fmcrash_error_t find_fde(const fmcrash_async_image* image, const dwarf_frame_reader& reader,
                         const fmcrash_async_mobject* section, uint64_t pc, fmcrash_async_dwarf_fde_info* fde) {
    // The .eh_frame_hdr search returns an absolute FDE address, which becomes a section offset by
    // subtracting the section's base. An FDE found this way that does not cover pc gives
    // FMCRASH_ENOTFOUND without a linear walk. Only FMCRASH_ENOTSUP from the search falls back to
    // walking the section from offset 0.
    if (image->format == FMCRASH_IMAGE_ELF && image->elf.eh_frame_hdr != 0) {
        uint64_t address;
        fmcrash_error_t err = fmcrash_async_dwarf_eh_frame_hdr_search(image->task, image->elf.eh_frame_hdr,
                                                                      image->elf.eh_frame_hdr_size, pc, &address);
        if (err == FMCRASH_ESUCCESS) {
            uint64_t base = fmcrash_async_mobject_base_address(section);
            if (address < base) return FMCRASH_EINVAL;
            if ((err = reader.fde_at(address - base, fde)) != FMCRASH_ESUCCESS) return err;
            return fde->pc_start <= pc && pc < fde->pc_end ? FMCRASH_ESUCCESS : FMCRASH_ENOTFOUND;
        }
        if (err != FMCRASH_ENOTSUP) return err;
    }
    return reader.find_fde(0, pc, fde);
}

// Order matters. The section is mapped, the FDE found and its CIE parsed at base + cie_offset.
// Then the CIE's initial instructions and the FDE's instructions run into one state up to pc, and
// the rules are applied to fill next. A missing section gives FMFRAME_ENOFRAME, a reader that
// fails to start gives FMFRAME_EINVAL, a lookup, CIE or programme failure gives FMFRAME_ENOTSUP,
// and a failed apply gives FMFRAME_ENOFRAME.
template <typename machine_ptr, typename machine_ptr_s>
fmframe_result dwarf_step(fmcrash_task_t task, const fmcrash_async_image* image, uint64_t pc,
                          const fmcrash_async_thread_state* current, fmcrash_async_thread_state* next) {
    // Mach-O images carry their own byte order. ELF images are always read little-endian, the only
    // order fmcrash_async_elf_init accepts.
    const fmcrash_async_byteorder* byteorder = image->format == FMCRASH_IMAGE_MACHO
                                                   ? image->macho.byteorder
                                                   : fmcrash_async_byteorder_little_endian();
    gnu_ehptr_reader<machine_ptr> ptr_reader(byteorder);
    fmcrash_async_mobject section;
    bool debug_frame;
    if (!map_frame_section(image, &section, &debug_frame)) return FMFRAME_ENOFRAME;

    fmframe_result result = FMFRAME_ESUCCESS;
    dwarf_frame_reader reader;
    fmcrash_async_dwarf_fde_info fde;
    fmcrash_async_dwarf_cie_info cie;
    uint64_t base = fmcrash_async_mobject_base_address(&section);
    if (reader.init(&section, byteorder, image->m64, debug_frame) != FMCRASH_ESUCCESS) {
        result = FMFRAME_EINVAL;
    } else if (find_fde(image, reader, &section, pc, &fde) != FMCRASH_ESUCCESS ||
               fmcrash_async_dwarf_cie_info_init<machine_ptr>(&cie, &section, byteorder, &ptr_reader,
                                                              base + fde.cie_offset) != FMCRASH_ESUCCESS) {
        result = FMFRAME_ENOTSUP;
    } else {
        dwarf_cfa_state<machine_ptr, machine_ptr_s> state;
        machine_ptr at = static_cast<machine_ptr>(pc), start = static_cast<machine_ptr>(fde.pc_start);
        if (state.eval_program(&section, at, start, &cie, &ptr_reader, byteorder, base, cie.initial_instructions_offset,
                               cie.initial_instructions_length) != FMCRASH_ESUCCESS ||
            state.eval_program(&section, at, start, &cie, &ptr_reader, byteorder, base, fde.instructions_offset,
                               fde.instructions_length) != FMCRASH_ESUCCESS)
            result = FMFRAME_ENOTSUP;
        else if (state.apply_state(task, &cie, current, byteorder, next) != FMCRASH_ESUCCESS)
            result = FMFRAME_ENOFRAME;
        // The CIE and FDE are released only on this branch. The section is released below on every
        // path that mapped it.
        fmcrash_async_dwarf_cie_info_free(&cie);
        fmcrash_async_dwarf_fde_info_free(&fde);
    }
    fmcrash_async_mobject_free(&section);
    return result;
}

}  // namespace

// Uses the same section choice and FDE search as an unwind step but parses no CIE; *fde is
// meaningful only when FMCRASH_ESUCCESS is returned.
fmcrash_error_t fmcrash_async_dwarf_find_image_fde(const fmcrash_async_image* image, uint64_t pc,
                                                   fmcrash_async_dwarf_fde_info* fde) {
    fmcrash_async_mobject section;
    bool debug_frame;
    if (!map_frame_section(image, &section, &debug_frame)) return FMCRASH_ENOTSUP;
    const fmcrash_async_byteorder* byteorder = image->format == FMCRASH_IMAGE_MACHO
                                                   ? image->macho.byteorder
                                                   : fmcrash_async_byteorder_little_endian();
    dwarf_frame_reader reader;
    reader.init(&section, byteorder, image->m64, debug_frame);
    fmcrash_error_t err = find_fde(image, reader, &section, pc, fde);
    fmcrash_async_mobject_free(&section);
    return err;
}

fmframe_result fmframe_cursor_read_dwarf_unwind(fmcrash_task_t task, const fmcrash_async_image_list* image_list,
                                                const fmcrash_async_thread_state* current,
                                                const fmcrash_async_thread_state* previous,
                                                fmcrash_async_thread_state* next) {
    // The cursor supplies the image and lookup address for the current state. No image gives
    // FMFRAME_ENOTSUP, and the image's m64 flag picks a 64-bit or a 32-bit step.
    return fmframe_cursor_read_with_image(
        image_list, current, previous, [&](const fmcrash_async_image* image, uint64_t lookup) -> fmframe_result {
            if (image == nullptr) return FMFRAME_ENOTSUP;
            return image->m64 ? dwarf_step<uint64_t, int64_t>(task, image, lookup, current, next)
                              : dwarf_step<uint32_t, int32_t>(task, image, lookup, current, next);
        });
}
