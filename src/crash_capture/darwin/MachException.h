#pragma once
// Kernel exceptions as the platform's exception interface delivers them (type and codes), mapped to the signal a
// process would otherwise receive. This host has no exception ports: capture always runs through signals, and
// only the mapping is kept, as a pure table, for reports that carry an exception record.
#include <signal.h>

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    FMCRASH_EXC_BAD_ACCESS = 1,
    FMCRASH_EXC_BAD_INSTRUCTION = 2,
    FMCRASH_EXC_ARITHMETIC = 3,
    FMCRASH_EXC_EMULATION = 4,
    FMCRASH_EXC_SOFTWARE = 5,
    FMCRASH_EXC_BREAKPOINT = 6,
    FMCRASH_EXC_GUARD = 12,
};

// Fills signal number, code and fault address (this host's numbers) for an exception; false when it has no
// mapping (fewer than 2 codes, a type outside 1-6, or a signal this host does not have). The processor type is
// not consulted.
bool fmcrash_async_mach_exception_get_siginfo(uint32_t exception_type, const uint64_t* codes, size_t code_count,
                                              uint32_t cpu_type, siginfo_t* info);
