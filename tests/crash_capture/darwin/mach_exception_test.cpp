// The Mach exception table: each exception type and code to the signal, code and fault address of this host.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>

#include "crash_capture/darwin/MachException.h"

namespace {

// Each case gives an exception type and first code, whether it maps, and the expected signal and
// signal code. Types 4, 12 and 0 map to nothing.
TEST(MachExceptionMapping, Table) {
    struct Case {
        uint32_t type;
        uint64_t code;
        bool mapped;
        int signal;
        int signalCode;
    } cases[] = {
        {1, 1, true, SIGSEGV, SEGV_MAPERR},
        {1, 2, true, SIGBUS, BUS_ADRERR},
        {2, 0, true, SIGILL, 0},
        {3, 0, true, SIGFPE, 0},
        {4, 0, false, 0, 0},
        {5, 0x10000, true, SIGSYS, 0},
        {5, 0x10001, true, SIGPIPE, 0},
        {5, 0x10002, true, SIGABRT, 0},
        {5, 0x10003, true, SIGKILL, 0},
        {5, 7, true, SIGABRT, 0},
        {6, 0, true, SIGTRAP, TRAP_BRKPT},
        {12, 0, false, 0, 0},
        {0, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        // The second code, 0xDEAD, must come back as the fault address.
        uint64_t codes[2] = {c.code, 0xDEAD};
        siginfo_t info;
        ASSERT_EQ(fmcrash_async_mach_exception_get_siginfo(c.type, codes, 2, 0, &info), c.mapped) << c.type;
        if (!c.mapped) continue;
        EXPECT_EQ(info.si_signo, c.signal) << c.type << "/" << c.code;
        EXPECT_EQ(info.si_code, c.signalCode) << c.type << "/" << c.code;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(info.si_addr), 0xDEADu);
    }
    // With a single code, even type 1 is not mapped.
    uint64_t one[1] = {1};
    siginfo_t info;
    EXPECT_FALSE(fmcrash_async_mach_exception_get_siginfo(1, one, 1, 0, &info));
}

}  // namespace
