// Call-frame information comes from images that may be damaged: the CFI reader must answer an FDE or an error,
// never fault or loop. The bytes are an .eh_frame (or .debug_frame) section; every FDE found for a few addresses has
// its CIE parsed, both programmes run and the rules applied to a thread state standing on a small stack, with the
// 64-bit and the 32-bit members.
#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crash_capture/Dwarf.h"
#include "crash_capture/ThreadState.h"

using namespace fmcrash::async;

namespace {

template <typename W, typename S>
void step(const fmcrash_async_mobject* mobj, bool m64, bool debug_frame, uint64_t pc,
          const fmcrash_async_thread_state* state) {
    const fmcrash_async_byteorder* le = fmcrash_async_byteorder_little_endian();
    dwarf_frame_reader reader;
    reader.init(mobj, le, m64, debug_frame);
    fmcrash_async_dwarf_fde_info fde;
    if (reader.find_fde(0, pc, &fde) != FMCRASH_ESUCCESS) return;
    if (fde.pc_start > pc || pc >= fde.pc_end) abort();
    gnu_ehptr_reader<W> ptr(le);
    fmcrash_async_dwarf_cie_info cie;
    uint64_t base = fmcrash_async_mobject_base_address(mobj);
    if (fmcrash_async_dwarf_cie_info_init<W>(&cie, mobj, le, &ptr, base + fde.cie_offset) != FMCRASH_ESUCCESS) return;
    dwarf_cfa_state<W, S> table;
    if (table.eval_program(mobj, static_cast<W>(pc), static_cast<W>(fde.pc_start), &cie, &ptr, le, base,
                           cie.initial_instructions_offset, cie.initial_instructions_length) != FMCRASH_ESUCCESS)
        return;
    if (table.eval_program(mobj, static_cast<W>(pc), static_cast<W>(fde.pc_start), &cie, &ptr, le, base,
                           fde.instructions_offset, fde.instructions_length) != FMCRASH_ESUCCESS)
        return;
    fmcrash_async_thread_state next;
    table.apply_state(fmcrash_task_self(), &cie, state, le, &next);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    // The first byte chooses the section kind, the next eight a pc (absolute, or relative to the section, as
    // pc-relative encodings make it); the rest is the section.
    uint8_t mode = data[0];
    uint64_t pc;
    memcpy(&pc, data + 1, 8);
    std::vector<uint8_t> section(data + 9, data + size);
    if (section.empty()) return 0;
    if ((mode & 4) == 0) pc += reinterpret_cast<uintptr_t>(section.data());
    fmcrash_async_mobject mobj;
    if (fmcrash_async_mobject_init(&mobj, fmcrash_task_self(), reinterpret_cast<uintptr_t>(section.data()),
                                   section.size(), true) != FMCRASH_ESUCCESS)
        return 0;

    uint64_t stack[32];
    for (int i = 0; i < 32; i++) stack[i] = 0x1000 * i;
    ucontext_t context;
    memset(&context, 0, sizeof(context));
    context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(&stack[8]));
    context.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(&stack[16]));
    context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(pc);
    fmcrash_async_thread_state state;
    fmcrash_async_thread_state_mcontext_init(&state, &context);

    bool debug_frame = mode & 1;
    if (mode & 2)
        step<uint32_t, int32_t>(&mobj, false, debug_frame, pc & 0xFFFFFFFF, &state);
    else
        step<uint64_t, int64_t>(&mobj, true, debug_frame, pc, &state);
    uint64_t fde;
    fmcrash_async_dwarf_eh_frame_hdr_search(fmcrash_task_self(), reinterpret_cast<uintptr_t>(section.data()),
                                            section.size(), pc, &fde);
    fmcrash_async_mobject_free(&mobj);
    return 0;
}
