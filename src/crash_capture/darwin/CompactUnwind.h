#pragma once
// The compact unwind reader: steps a frame with the table a Mach-O linker stores in the __unwind_info section of
// __TEXT (a two-level index of 32-bit encodings for x86, x86-64 and ARM64). Crash-path code: the section is read
// through a memory object, the stack through guarded reads.
#include <cstdint>

#include "crash_capture/AsyncSafe.h"
#include "crash_capture/ThreadState.h"

enum : uint32_t {
    FMCRASH_CPU_TYPE_X86 = 7,
    FMCRASH_CPU_TYPE_X86_64 = 0x01000007,
    FMCRASH_CPU_TYPE_ARM64 = 0x0100000C,
};

struct fmcrash_async_cfe_reader {
    const fmcrash_async_mobject* mobj;  // the __unwind_info section
    uint32_t cpu_type;
    uint32_t header[7];  // version, common encodings offset and count, personalities offset and count, index
                         // offset and count
    const fmcrash_async_byteorder* byteorder;
};

// 4 for other CPU types or a version other than 1, 5 when the header cannot be read.
fmcrash_error_t fmcrash_async_cfe_reader_init(fmcrash_async_cfe_reader* reader, const fmcrash_async_mobject* mobj,
                                              uint32_t cpu_type);
// The function holding pc (relative to the image header): its offset and encoding. 8 when none, 5 for a table
// that does not fit its section.
fmcrash_error_t fmcrash_async_cfe_reader_find_pc(const fmcrash_async_cfe_reader* reader, uint64_t pc,
                                                 uint32_t* function_offset, uint32_t* encoding);
void fmcrash_async_cfe_reader_free(fmcrash_async_cfe_reader* reader);

enum fmcrash_async_cfe_type : uint32_t {
    FMCRASH_ASYNC_CFE_TYPE_FRAME_PTR = 1,
    FMCRASH_ASYNC_CFE_TYPE_FRAMELESS_IMMD = 2,
    FMCRASH_ASYNC_CFE_TYPE_FRAMELESS_INDIRECT = 3,
    FMCRASH_ASYNC_CFE_TYPE_DWARF = 4,
    FMCRASH_ASYNC_CFE_TYPE_NONE = 5,
};

constexpr uint32_t FMCRASH_ASYNC_CFE_NO_REGISTER = 0x7FFFFFFF;
constexpr uint32_t FMCRASH_ASYNC_CFE_SAVED_REGISTER_MAX = 10;

struct fmcrash_async_cfe_entry {
    fmcrash_async_cfe_type type;
    uint32_t cpu_type;
    // Frame based: the signed offset from the frame pointer to the lowest saved register; frameless immediate: the
    // stack size; frameless indirect: the offset in the function of the 32-bit immediate holding the stack size;
    // DWARF: the FDE's offset in __eh_frame.
    uint64_t offset_or_size;
    uint32_t indirect_adjust;  // frameless indirect: bytes added to the immediate
    uint32_t ra_register;      // register holding the return address, or FMCRASH_ASYNC_CFE_NO_REGISTER (on the stack)
    uint32_t saved_count;
    uint32_t saved_registers[FMCRASH_ASYNC_CFE_SAVED_REGISTER_MAX];  // engine register numbers; NO_REGISTER: empty
};

// 4 for unsupported modes or CPU types, 5 for an invalid register permutation.
fmcrash_error_t fmcrash_async_cfe_entry_init(fmcrash_async_cfe_entry* entry, uint32_t cpu_type, uint32_t encoding);
fmcrash_async_cfe_type fmcrash_async_cfe_entry_type(const fmcrash_async_cfe_entry* entry);
// The caller's frame from the current one. 4 for entries that carry no rule (DWARF, none) or whose CPU does not
// match the state, 8 when a register needed has no value, otherwise the code of a failed read.
fmcrash_error_t fmcrash_async_cfe_entry_apply(fmcrash_task_t task, uint64_t function_address,
                                              const fmcrash_async_thread_state* thread_state,
                                              const fmcrash_async_cfe_entry* entry,
                                              fmcrash_async_thread_state* new_thread_state);
void fmcrash_async_cfe_entry_free(fmcrash_async_cfe_entry* entry);
// Turns a frameless register permutation into `count` compact register numbers 1-6. 5 when invalid.
fmcrash_error_t fmcrash_async_cfe_register_decode(uint32_t permutation, uint32_t count, uint32_t* registers);
// A compact register number (x86, x86-64) to the engine's; 0 gives NO_REGISTER. 5 for a number above 6, 4 for
// another CPU type.
fmcrash_error_t fmcrash_async_map_register_name(uint32_t compact_register, uint32_t* engine_register,
                                                uint32_t cpu_type);
