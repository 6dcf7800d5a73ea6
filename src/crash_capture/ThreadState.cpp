/*
 * Builds and queries x86 register snapshots for the stack walker. A snapshot comes from a signal's
 * ucontext, from the context saved when a thread was parked, or from the live caller through a
 * small assembly routine. Accessors index registers by engine number, pick the 64- or 32-bit bank
 * from the thread flavour and keep a valid_regs bitmask that set_reg adds to and the clear
 * functions remove from. Lookup tables translate DWARF register numbers for the unwinder.
 */
#include "crash_capture/ThreadState.h"

#include "crash_capture/ThreadSuspend.h"

// fmcrash_capture_caller_regs(uint64_t regs[21]): stores its caller's general registers, flags and segment
// registers in engine order; the instruction pointer is its return address and the stack pointer the caller's
// stack pointer after the return, so the registers describe the caller at the point of return.
asm(R"(
    .text
    .globl fmcrash_capture_caller_regs
    .hidden fmcrash_capture_caller_regs
    .type fmcrash_capture_caller_regs, @function
fmcrash_capture_caller_regs:
    .cfi_startproc
    movq %rax, 24(%rdi)
    movq %rbx, 32(%rdi)
    movq %rcx, 40(%rdi)
    movq %rdx, 48(%rdi)
    movq %rdi, 56(%rdi)
    movq %rsi, 64(%rdi)
    movq %r8, 72(%rdi)
    movq %r9, 80(%rdi)
    movq %r10, 88(%rdi)
    movq %r11, 96(%rdi)
    movq %r12, 104(%rdi)
    movq %r13, 112(%rdi)
    movq %r14, 120(%rdi)
    movq %r15, 128(%rdi)
    movq %rbp, 8(%rdi)
    leaq 8(%rsp), %rax
    movq %rax, 16(%rdi)
    movq (%rsp), %rax
    movq %rax, 0(%rdi)
    pushfq
    .cfi_adjust_cfa_offset 8
    popq %rax
    .cfi_adjust_cfa_offset -8
    movq %rax, 136(%rdi)
    xorl %eax, %eax
    movw %cs, %ax
    movq %rax, 144(%rdi)
    movw %fs, %ax
    movq %rax, 152(%rdi)
    movw %gs, %ax
    movq %rax, 160(%rdi)
    ret
    .cfi_endproc
    .size fmcrash_capture_caller_regs, .-fmcrash_capture_caller_regs
)");
// Each register is stored at 8 times its engine index, in kNames64 order: rip at 0, rbp at 8, rax
// at 24, up to gs at 160. rax is stored before it is used as scratch, and the saved rdi is the
// buffer address itself.
extern "C" void fmcrash_capture_caller_regs(uint64_t* regs);

namespace {
// With 21 registers this is 0x1FFFFF: one valid bit for each 64-bit register.
constexpr uint64_t kAll64 = (1ULL << FMCRASH_X86_64_COUNT) - 1;

// Any flavour other than the 32-bit one is treated as 64-bit.
bool is64(const fmcrash_async_thread_state* state) { return state->thread.flavor != FMCRASH_X86_THREAD_STATE32; }

// Every constructor starts here; all registers are marked valid, because each source below fills
// the full 64-bit set.
void init64(fmcrash_async_thread_state* state) {
    fmcrash_async_memset(state, 0, sizeof(*state));
    state->stack_direction = FMCRASH_STACK_DIRECTION_DOWN;
    state->greg_size = 8;
    state->valid_regs = kAll64;
    state->thread.flavor = FMCRASH_X86_THREAD_STATE64;
    state->thread.count = 42;
    state->exception.flavor = FMCRASH_X86_EXCEPTION_STATE64;
    state->exception.count = 4;
}

// Indexed by engine register number, so the order must match the register enumeration and the
// offsets used in the assembly.
const char* const kNames64[FMCRASH_X86_64_COUNT] = {"rip", "rbp", "rsp", "rax",    "rbx", "rcx", "rdx",
                                                    "rdi", "rsi", "r8",  "r9",     "r10", "r11", "r12",
                                                    "r13", "r14", "r15", "rflags", "cs",  "fs",  "gs"};
const char* const kNames32[FMCRASH_X86_COUNT] = {"eip", "ebp",    "esp",    "eax", "edx", "ecx", "ebx", "esi",
                                                 "edi", "eflags", "trapno", "cs",  "ds",  "es",  "fs",  "gs"};

struct DwarfRow {
    uint64_t dwarf;
    int reg;
};
// Translates DWARF register numbers to engine numbers; no row maps to rip, so mapping any DWARF
// number to the instruction pointer fails.
const DwarfRow kDwarf64[] = {
    {0, FMCRASH_X86_64_RAX},     {1, FMCRASH_X86_64_RDX},  {2, FMCRASH_X86_64_RCX},  {3, FMCRASH_X86_64_RBX},
    {4, FMCRASH_X86_64_RSI},     {5, FMCRASH_X86_64_RDI},  {6, FMCRASH_X86_64_RBP},  {7, FMCRASH_X86_64_RSP},
    {8, FMCRASH_X86_64_R8},      {9, FMCRASH_X86_64_R9},   {10, FMCRASH_X86_64_R10}, {11, FMCRASH_X86_64_R11},
    {12, FMCRASH_X86_64_R12},    {13, FMCRASH_X86_64_R13}, {14, FMCRASH_X86_64_R14}, {15, FMCRASH_X86_64_R15},
    {49, FMCRASH_X86_64_RFLAGS}, {51, FMCRASH_X86_64_CS},  {54, FMCRASH_X86_64_FS},  {55, FMCRASH_X86_64_GS},
};
// The 32-bit table covers only the eight general registers and eip; flags and segment registers
// have no DWARF row.
const DwarfRow kDwarf32[] = {
    {0, FMCRASH_X86_EAX}, {1, FMCRASH_X86_ECX}, {2, FMCRASH_X86_EDX}, {3, FMCRASH_X86_EBX}, {4, FMCRASH_X86_EBP},
    {5, FMCRASH_X86_ESP}, {6, FMCRASH_X86_ESI}, {7, FMCRASH_X86_EDI}, {8, FMCRASH_X86_EIP},
};
}  // namespace

// Copies the glibc general registers into the engine's slots; init64 has already marked all of
// them valid.
void fmcrash_async_thread_state_mcontext_init(fmcrash_async_thread_state* state, const ucontext_t* context) {
    init64(state);
    const greg_t* g = context->uc_mcontext.gregs;
    uint64_t* r = state->thread.r64;
    r[FMCRASH_X86_64_RIP] = static_cast<uint64_t>(g[REG_RIP]);
    r[FMCRASH_X86_64_RBP] = static_cast<uint64_t>(g[REG_RBP]);
    r[FMCRASH_X86_64_RSP] = static_cast<uint64_t>(g[REG_RSP]);
    r[FMCRASH_X86_64_RAX] = static_cast<uint64_t>(g[REG_RAX]);
    r[FMCRASH_X86_64_RBX] = static_cast<uint64_t>(g[REG_RBX]);
    r[FMCRASH_X86_64_RCX] = static_cast<uint64_t>(g[REG_RCX]);
    r[FMCRASH_X86_64_RDX] = static_cast<uint64_t>(g[REG_RDX]);
    r[FMCRASH_X86_64_RDI] = static_cast<uint64_t>(g[REG_RDI]);
    r[FMCRASH_X86_64_RSI] = static_cast<uint64_t>(g[REG_RSI]);
    r[FMCRASH_X86_64_R8] = static_cast<uint64_t>(g[REG_R8]);
    r[FMCRASH_X86_64_R9] = static_cast<uint64_t>(g[REG_R9]);
    r[FMCRASH_X86_64_R10] = static_cast<uint64_t>(g[REG_R10]);
    r[FMCRASH_X86_64_R11] = static_cast<uint64_t>(g[REG_R11]);
    r[FMCRASH_X86_64_R12] = static_cast<uint64_t>(g[REG_R12]);
    r[FMCRASH_X86_64_R13] = static_cast<uint64_t>(g[REG_R13]);
    r[FMCRASH_X86_64_R14] = static_cast<uint64_t>(g[REG_R14]);
    r[FMCRASH_X86_64_R15] = static_cast<uint64_t>(g[REG_R15]);
    r[FMCRASH_X86_64_RFLAGS] = static_cast<uint64_t>(g[REG_EFL]);
    // cs, gs and fs share one word: cs in bits 0-15, gs in 16-31, fs in 32-47.
    uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    r[FMCRASH_X86_64_CS] = segments & 0xFFFF;
    r[FMCRASH_X86_64_GS] = (segments >> 16) & 0xFFFF;
    r[FMCRASH_X86_64_FS] = (segments >> 32) & 0xFFFF;
    // The trap number, error code and faulting address (CR2) go into the exception state, not the
    // register bank.
    state->exception.trapno = static_cast<uint32_t>(g[REG_TRAPNO]);
    state->exception.err = static_cast<uint32_t>(g[REG_ERR]);
    state->exception.faultvaddr = static_cast<uint64_t>(g[REG_CR2]);
}

fmcrash_error_t fmcrash_async_thread_state_mach_thread_init(fmcrash_async_thread_state* state,
                                                            fmcrash_thread_t thread) {
    const ucontext_t* context = fmcrash_async_parked_context(thread);
    // A thread that has no parked context returns EINTERNAL and leaves the state untouched.
    if (context == nullptr) return FMCRASH_EINTERNAL;
    fmcrash_async_thread_state_mcontext_init(state, context);
    return FMCRASH_ESUCCESS;
}

// noinline keeps a real frame here, so the captured instruction and stack pointers lie in this
// function and the unwinder can step from it to its caller. The state lives on this stack and is
// valid only while the callback runs.
__attribute__((noinline)) fmcrash_error_t fmcrash_async_thread_state_current(
    fmcrash_async_thread_state_current_callback callback, void* context) {
    fmcrash_async_thread_state state;
    init64(&state);
    fmcrash_capture_caller_regs(state.thread.r64);
    return callback(&state, context);
}

void fmcrash_async_thread_state_copy(fmcrash_async_thread_state* dest, const fmcrash_async_thread_state* source) {
    fmcrash_async_memcpy(dest, source, sizeof(*dest));
}

// Out-of-range numbers return 0, and so do registers whose valid bit is clear; has_reg tells the
// cases apart.
uint64_t fmcrash_async_thread_state_get_reg(const fmcrash_async_thread_state* state, int regnum) {
    if (regnum < 0 || regnum >= fmcrash_async_thread_state_get_reg_count(state)) return 0;
    return is64(state) ? state->thread.r64[regnum] : state->thread.r32[regnum];
}

// On a 32-bit state the value is truncated to 32 bits; either way the register becomes valid, and
// an out-of-range number changes nothing.
void fmcrash_async_thread_state_set_reg(fmcrash_async_thread_state* state, int regnum, uint64_t value) {
    if (regnum < 0 || regnum >= fmcrash_async_thread_state_get_reg_count(state)) return;
    if (is64(state))
        state->thread.r64[regnum] = value;
    else
        state->thread.r32[regnum] = static_cast<uint32_t>(value);
    state->valid_regs |= 1ULL << regnum;
}

bool fmcrash_async_thread_state_has_reg(const fmcrash_async_thread_state* state, int regnum) {
    if (regnum < 0 || regnum >= fmcrash_async_thread_state_get_reg_count(state)) return false;
    return (state->valid_regs & (1ULL << regnum)) != 0;
}

// Bounded by the width of the mask, not the register count, so clearing a number beyond the bank
// only clears an unused bit.
void fmcrash_async_thread_state_clear_reg(fmcrash_async_thread_state* state, int regnum) {
    if (regnum < 0 || regnum >= 64) return;
    state->valid_regs &= ~(1ULL << regnum);
}

void fmcrash_async_thread_state_clear_all_regs(fmcrash_async_thread_state* state) { state->valid_regs = 0; }

// Keeps only the registers a call preserves (rbx, rsp, rbp and r12 to r15; ebx, ebp, esi, edi and
// esp in 32-bit), so an unwound frame reports no stale scratch registers.
void fmcrash_async_thread_state_clear_volatile_regs(fmcrash_async_thread_state* state) {
    uint64_t keep;
    if (is64(state)) {
        keep = (1ULL << FMCRASH_X86_64_RBX) | (1ULL << FMCRASH_X86_64_RSP) | (1ULL << FMCRASH_X86_64_RBP) |
               (1ULL << FMCRASH_X86_64_R12) | (1ULL << FMCRASH_X86_64_R13) | (1ULL << FMCRASH_X86_64_R14) |
               (1ULL << FMCRASH_X86_64_R15);
    } else {
        keep = (1ULL << FMCRASH_X86_EBX) | (1ULL << FMCRASH_X86_EBP) | (1ULL << FMCRASH_X86_ESI) |
               (1ULL << FMCRASH_X86_EDI) | (1ULL << FMCRASH_X86_ESP);
    }
    // The AND only removes bits; a preserved register that was already invalid stays invalid.
    state->valid_regs &= keep;
}

const char* fmcrash_async_thread_state_get_reg_name(const fmcrash_async_thread_state* state, int regnum) {
    if (regnum < 0 || regnum >= fmcrash_async_thread_state_get_reg_count(state)) return nullptr;
    return is64(state) ? kNames64[regnum] : kNames32[regnum];
}

int fmcrash_async_thread_state_get_reg_count(const fmcrash_async_thread_state* state) {
    return is64(state) ? static_cast<int>(FMCRASH_X86_64_COUNT) : static_cast<int>(FMCRASH_X86_COUNT);
}

uint32_t fmcrash_async_thread_state_get_greg_size(const fmcrash_async_thread_state* state) { return state->greg_size; }

uint32_t fmcrash_async_thread_state_get_stack_direction(const fmcrash_async_thread_state* state) {
    return state->stack_direction;
}

// Linear search of the table; `out` is written only on a match. DWARF 7 on a 64-bit state gives
// rsp and 49 gives rflags.
bool fmcrash_async_thread_state_map_dwarf_to_reg(const fmcrash_async_thread_state* state, uint64_t dwarf_reg,
                                                 int* out) {
    if (is64(state)) {
        for (const DwarfRow& row : kDwarf64)
            if (row.dwarf == dwarf_reg) return *out = row.reg, true;
    } else {
        for (const DwarfRow& row : kDwarf32)
            if (row.dwarf == dwarf_reg) return *out = row.reg, true;
    }
    return false;
}
