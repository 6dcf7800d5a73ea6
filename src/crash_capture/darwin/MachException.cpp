/*
 * Turns a kernel exception type and its codes into the signal number, signal code and fault
 * address a signal handler would see, written into a zeroed siginfo_t. The first code picks a
 * variant within a type, and the second code becomes the fault address.
 */
#include "crash_capture/darwin/MachException.h"

#include "crash_capture/AsyncSafe.h"

bool fmcrash_async_mach_exception_get_siginfo(uint32_t exception_type, const uint64_t* codes, size_t code_count,
                                              uint32_t, siginfo_t* info) {
    // Both codes are read below, and the range test means only FMCRASH_EXC_BREAKPOINT can reach
    // the default case.
    if (code_count < 2 || exception_type < FMCRASH_EXC_BAD_ACCESS || exception_type > FMCRASH_EXC_BREAKPOINT)
        return false;
    int signo, code = 0;
    switch (exception_type) {
    case FMCRASH_EXC_BAD_ACCESS:
        if (codes[0] == 1) {  // invalid address
            signo = SIGSEGV;
            code = SEGV_MAPERR;
        } else {
            signo = SIGBUS;
            code = BUS_ADRERR;
        }
        break;
    case FMCRASH_EXC_BAD_INSTRUCTION: signo = SIGILL; break;
    case FMCRASH_EXC_ARITHMETIC: signo = SIGFPE; break;
    case FMCRASH_EXC_EMULATION:
#ifdef SIGEMT
        signo = SIGEMT;
        break;
#else
        return false;  // this host has no emulation-trap signal
#endif
    case FMCRASH_EXC_SOFTWARE:
        switch (codes[0]) {
        case 0x10000: signo = SIGSYS; break;   // bad system call
        case 0x10001: signo = SIGPIPE; break;  // bad pipe
        case 0x10003: signo = SIGKILL; break;  // soft signal
        default: signo = SIGABRT; break;       // abort, and anything else
        }
        break;
    default:
        signo = SIGTRAP;
        code = TRAP_BRKPT;
        break;
    }
    // The struct is zeroed first, so every field other than number, code and address reads as 0.
    fmcrash_async_memset(info, 0, sizeof(*info));
    info->si_signo = signo;
    info->si_code = code;
    info->si_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(codes[1]));
    return true;
}
