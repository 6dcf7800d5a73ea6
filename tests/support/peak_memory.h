#pragma once
// The peak resident memory of this process, for tests that show what a piece of work costs in memory (Linux).
#include <fcntl.h>
#include <unistd.h>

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

}  // namespace fm::testing
