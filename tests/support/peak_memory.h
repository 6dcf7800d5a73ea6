#pragma once
// The peak resident memory of this process, for tests that show what a piece of work costs in memory, and a limit on
// its address space, for tests of work that finds too little (Linux).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace fm::testing {

// Makes the peak resident memory (VmHWM) start again from the present (Linux's clear_refs); false where it cannot.
inline bool resetPeakMemory() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    const bool reset = fd >= 0 && ::write(fd, "5", 1) == 1;
    if (fd >= 0) ::close(fd);
    return reset;
}

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"), or -1.
inline long statusKB(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// How much the peak resident memory grew while `work` ran, in MB; negative where it cannot be told.
template <typename F>
double peakGrowthMB(F work) {
    if (!resetPeakMemory()) return -1;
    const long before = statusKB("VmRSS:");
    work();
    return double(statusKB("VmHWM:") - before) / 1024;
}

// Limits this process's address space (RLIMIT_AS, as `ulimit -v` sets it) to `moreBytes` above what it takes now: a
// thread's stack (8 MiB) or a large buffer can then not be had. False where it cannot. (The soft limit: the hard one
// stays, so that unlimitAddressSpace can lift it again.)
inline bool limitAddressSpaceTo(uint64_t moreBytes) {
    const long inUse = statusKB("VmSize:");
    rlimit now{};
    if (inUse < 0 || ::getrlimit(RLIMIT_AS, &now) != 0) return false;
    const rlim_t limit = rlim_t(inUse) * 1024 + moreBytes;
    if (now.rlim_max != RLIM_INFINITY && limit > now.rlim_max) return false;
    const rlimit tight{limit, now.rlim_max};
    return ::setrlimit(RLIMIT_AS, &tight) == 0;
}

// In a death test's child, where a failed expectation cannot be told otherwise: ends the process with status 1 and
// `what` on standard error unless `holds`.
inline void exitUnless(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
}

// Lifts the limit limitAddressSpaceTo set (to the hard limit). False where it cannot.
inline bool unlimitAddressSpace() {
    rlimit now{};
    if (::getrlimit(RLIMIT_AS, &now) != 0) return false;
    now.rlim_cur = now.rlim_max;
    return ::setrlimit(RLIMIT_AS, &now) == 0;
}

}  // namespace fm::testing
