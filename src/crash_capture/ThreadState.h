#pragma once
// The register state of one thread (or one frame of it), x86 family, in the engine's own register numbering:
// 0 is always the instruction pointer, 1 the frame pointer, 2 the stack pointer. Async-signal-safe.
#include <ucontext.h>

#include <cstdint>

#include "crash_capture/AsyncSafe.h"

enum : int32_t {
    FMCRASH_X86_THREAD_STATE32 = 1,
    FMCRASH_X86_EXCEPTION_STATE32 = 3,
    FMCRASH_X86_THREAD_STATE64 = 4,
    FMCRASH_X86_EXCEPTION_STATE64 = 6,
};

// Engine register numbers of the 64-bit set.
enum : int {
    FMCRASH_X86_64_RIP = 0,
    FMCRASH_X86_64_RBP,
    FMCRASH_X86_64_RSP,
    FMCRASH_X86_64_RAX,
    FMCRASH_X86_64_RBX,
    FMCRASH_X86_64_RCX,
    FMCRASH_X86_64_RDX,
    FMCRASH_X86_64_RDI,
    FMCRASH_X86_64_RSI,
    FMCRASH_X86_64_R8,
    FMCRASH_X86_64_R9,
    FMCRASH_X86_64_R10,
    FMCRASH_X86_64_R11,
    FMCRASH_X86_64_R12,
    FMCRASH_X86_64_R13,
    FMCRASH_X86_64_R14,
    FMCRASH_X86_64_R15,
    FMCRASH_X86_64_RFLAGS,
    FMCRASH_X86_64_CS,
    FMCRASH_X86_64_FS,
    FMCRASH_X86_64_GS,
    FMCRASH_X86_64_COUNT
};
// Engine register numbers of the 32-bit set.
enum : int {
    FMCRASH_X86_EIP = 0,
    FMCRASH_X86_EBP,
    FMCRASH_X86_ESP,
    FMCRASH_X86_EAX,
    FMCRASH_X86_EDX,
    FMCRASH_X86_ECX,
    FMCRASH_X86_EBX,
    FMCRASH_X86_ESI,
    FMCRASH_X86_EDI,
    FMCRASH_X86_EFLAGS,
    FMCRASH_X86_TRAPNO,
    FMCRASH_X86_CS,
    FMCRASH_X86_DS,
    FMCRASH_X86_ES,
    FMCRASH_X86_FS,
    FMCRASH_X86_GS,
    FMCRASH_X86_COUNT
};

struct fmcrash_async_thread_state {
    uint32_t stack_direction;  // 2: the stack grows down
    uint32_t greg_size;        // 8 for 64-bit states, 4 for 32-bit
    uint64_t valid_regs;       // bit n: register n holds a value
    struct {
        int32_t flavor;  // FMCRASH_X86_THREAD_STATE64 or FMCRASH_X86_THREAD_STATE32
        uint32_t count;
        union {
            uint64_t r64[FMCRASH_X86_64_COUNT];
            uint32_t r32[FMCRASH_X86_COUNT];
        };
    } thread;
    struct {
        int32_t flavor;
        uint32_t count;
        uint32_t trapno;
        uint32_t cpu;
        uint32_t err;
        uint64_t faultvaddr;
    } exception;
};

enum : uint32_t { FMCRASH_STACK_DIRECTION_UP = 1, FMCRASH_STACK_DIRECTION_DOWN = 2 };

// From a signal's thread context (64-bit); every register valid.
void fmcrash_async_thread_state_mcontext_init(fmcrash_async_thread_state* state, const ucontext_t* context);
// From another thread of this process, which must be parked by fmcrash_async_suspend_threads; 6 otherwise.
fmcrash_error_t fmcrash_async_thread_state_mach_thread_init(fmcrash_async_thread_state* state, fmcrash_thread_t thread);
// Captures the caller's registers and calls callback(state, context) with them; returns its result.
typedef fmcrash_error_t (*fmcrash_async_thread_state_current_callback)(fmcrash_async_thread_state* state,
                                                                       void* context);
fmcrash_error_t fmcrash_async_thread_state_current(fmcrash_async_thread_state_current_callback callback, void* context);

void fmcrash_async_thread_state_copy(fmcrash_async_thread_state* dest, const fmcrash_async_thread_state* source);
uint64_t fmcrash_async_thread_state_get_reg(const fmcrash_async_thread_state* state, int regnum);
void fmcrash_async_thread_state_set_reg(fmcrash_async_thread_state* state, int regnum, uint64_t value);
bool fmcrash_async_thread_state_has_reg(const fmcrash_async_thread_state* state, int regnum);
void fmcrash_async_thread_state_clear_reg(fmcrash_async_thread_state* state, int regnum);
void fmcrash_async_thread_state_clear_all_regs(fmcrash_async_thread_state* state);
void fmcrash_async_thread_state_clear_volatile_regs(fmcrash_async_thread_state* state);
const char* fmcrash_async_thread_state_get_reg_name(const fmcrash_async_thread_state* state, int regnum);
int fmcrash_async_thread_state_get_reg_count(const fmcrash_async_thread_state* state);
uint32_t fmcrash_async_thread_state_get_greg_size(const fmcrash_async_thread_state* state);
uint32_t fmcrash_async_thread_state_get_stack_direction(const fmcrash_async_thread_state* state);
bool fmcrash_async_thread_state_map_dwarf_to_reg(const fmcrash_async_thread_state* state, uint64_t dwarf_reg, int* out);
