/*
 * Reads kernel settings from /proc/sys, parses the kernel release into three numbers, and
 * describes a process from its /proc/<pid>/stat, /proc/<pid>/status and the boot time in
 * /proc/stat. currentHostInfo feeds fmcrash_sysctl_string's result to parseRelease, and
 * initWithProcessID uses readSmallFile and the UTF-8 prefix check to fill a new
 * FMCrashProcessInfo. The error helpers wrap a code and an optional underlying error into the
 * reporter's error domain. The functions share no state.
 */
#include "crash_capture/HostInfo.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/foundation/Log.h"

void fmcrash_log(const std::string& message) { fm::logLine("[FMCrashReporter] " + message); }

// ---- kernel settings ----

std::optional<std::string> fmcrash_sysctl_string(const char* name) {
    std::string path = "/proc/sys/";
    for (const char* c = name; *c; c++) path += *c == '.' ? '/' : *c;
    // The "e" in the mode is the glibc flag that opens the file close-on-exec.
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) return std::nullopt;
    std::string value;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) value.append(buffer, n);
    // errno is saved before fclose, which may change it, and is restored on failure so that
    // currentHostInfo can report the read's own error.
    int failed = ferror(file);
    int saved = errno;
    fclose(file);
    if (failed) {
        errno = saved;
        return std::nullopt;
    }
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

bool fmcrash_sysctl_int(const char* name, int32_t* out) {
    auto text = fmcrash_sysctl_string(name);
    // An unreadable or empty setting answers false and leaves *out untouched.
    if (!text || text->empty()) return false;
    char* end = nullptr;
    long value = strtol(text->c_str(), &end, 10);
    // Only a text without leading digits is refused: trailing text is ignored, so "12abc" stores
    // 12.
    if (end == text->c_str()) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

size_t fmcrash_sysctl_valid_utf8_bytes_max(const uint8_t* bytes, size_t max) {
    size_t pos = 0;
    // The byte-order mark is skipped and counted, so "EF BB BF 41" with max 4 answers 4.
    if (max > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) pos = 3;
    while (pos < max) {
        uint8_t lead = bytes[pos];
        if (lead == 0) break;
        size_t continuation;
        if (lead < 0x80)
            continuation = 0;
        else if (lead >= 0xC0 && lead <= 0xDF)
            continuation = 1;
        else if (lead >= 0xE0 && lead <= 0xEF)
            continuation = 2;
        else if (lead >= 0xF0 && lead <= 0xF7)
            continuation = 3;
        else
            break;                             // a continuation byte or F8-FF cannot start a sequence
        // For example, with max 4 a lead byte E2 at pos 2 needs bytes 3 and 4; 2 + 2 >= 4, so
        // scanning stops and 2 is answered.
        if (pos + continuation >= max) break;  // the sequence would run past max
        bool valid = true;
        for (size_t i = 1; i <= continuation; i++)
            if (bytes[pos + i] < 0x80 || bytes[pos + i] > 0xBF) valid = false;
        if (!valid) break;
        pos += continuation + 1;
    }
    // pos only advances over whole sequences, so it always ends on a sequence boundary.
    return pos;
}

// ---- host ----

FMCrashHostInfoVersion FMCrashHostInfo::parseRelease(const std::string& release) {
    FMCrashHostInfoVersion version;
    // Pointers to the three fields let one loop fill major, minor and revision in turn.
    uint64_t* parts[3] = {&version.major, &version.minor, &version.revision};
    size_t pos = 0;
    bool wellFormed = true;
    for (int i = 0; i < 3; i++) {
        if (i > 0) {
            // For "6.1" the third part finds no dot, so the form is malformed but major 6 and
            // minor 1 are kept and revision stays 0.
            if (pos >= release.size() || release[pos] != '.') {
                wellFormed = false;
                break;
            }
            pos++;
        }
        size_t start = pos;
        // Digits accumulate in base ten: "10" gives 1, then 10.
        while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9')
            *parts[i] = *parts[i] * 10 + static_cast<uint64_t>(release[pos++] - '0');
        if (pos == start) {
            wellFormed = false;
            break;
        }
    }
    // Linux releases carry a suffix after the revision ("6.1.0-18-amd64"), which is part of the expected form.
    if (wellFormed && pos < release.size() && release[pos] != '-' && release[pos] != '+') wellFormed = false;
    // The parsed parts are returned even when the form is unexpected.
    if (!wellFormed) fmcrash_log("Unexpected kern.osrelease string format: " + release);
    return version;
}

std::shared_ptr<FMCrashHostInfo> FMCrashHostInfo::currentHostInfo() {
    auto release = fmcrash_sysctl_string("kernel.osrelease");
    if (!release) {
        // errno still holds the value fmcrash_sysctl_string kept from its failed read.
        int err = errno;
        fmcrash_log("Failed to fetch kern.osrelease value " + std::to_string(err) + ": " + strerror(err));
        return nullptr;
    }
    auto info = std::make_shared<FMCrashHostInfo>();
    info->version_ = parseRelease(*release);
    return info;
}

// ---- process ----

namespace {
std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}
}  // namespace

std::shared_ptr<FMCrashProcessInfo> FMCrashProcessInfo::currentProcessInfo() { return initWithProcessID(getpid()); }

std::shared_ptr<FMCrashProcessInfo> FMCrashProcessInfo::initWithProcessID(pid_t pid) {
    std::string base = "/proc/" + std::to_string(pid);
    auto stat = readSmallFile(base + "/stat");
    auto status = readSmallFile(base + "/status");
    // Both files are required; either one missing answers null.
    if (!stat || !status) return nullptr;
    auto info = std::make_shared<FMCrashProcessInfo>();
    info->processID_ = pid;
    // stat: pid (comm) state ppid ... ; the command name may hold blanks and parentheses, so split at the last ")".
    size_t close = stat->rfind(')');
    size_t open = stat->find('(');
    // Without both parentheses in order the record is rejected.
    if (close == std::string::npos || open == std::string::npos || open > close) return nullptr;
    std::string comm = stat->substr(open + 1, close - open - 1);
    // The name is cut to 16 bytes, which can split a multi-byte character; the UTF-8 check then
    // drops the partial sequence.
    if (comm.size() > 16) comm.resize(16);
    size_t valid = fmcrash_sysctl_valid_utf8_bytes_max(reinterpret_cast<const uint8_t*>(comm.data()), comm.size());
    // With no valid leading bytes processName_ stays an empty optional.
    if (valid > 0) info->processName_ = comm.substr(0, valid);
    // close + 2 skips the ")" and the blank after it, so rest[0] is the state.
    std::istringstream fields(stat->substr(close + 2));
    std::string field;
    std::vector<std::string> rest;
    while (fields >> field) rest.push_back(field);
    // rest[0] is the state, rest[1] the parent id, rest[19] the start time in clock ticks after boot.
    if (rest.size() < 20) return nullptr;
    info->parentProcessID_ = static_cast<pid_t>(std::strtol(rest[1].c_str(), nullptr, 10));
    unsigned long long ticks = std::strtoull(rest[19].c_str(), nullptr, 10);
    // hz is the number of clock ticks per second, which converts the start time to seconds.
    long hz = sysconf(_SC_CLK_TCK);
    // When /proc/stat or its btime line is missing, startTime_ stays zero.
    if (auto procStat = readSmallFile("/proc/stat")) {
        size_t at = procStat->find("\nbtime ");
        if (at != std::string::npos && hz > 0) {
            // The 7 skips "\nbtime ", leaving the boot time in seconds since the epoch.
            long long boot = std::strtoll(procStat->c_str() + at + 7, nullptr, 10);
            // Example: btime 1000, hz 100 and ticks 12345 give 1000 + 123 = 1123 seconds and 45 *
            // 1000000 / 100 = 450000 microseconds.
            info->startTime_.seconds = boot + static_cast<long long>(ticks / static_cast<unsigned long long>(hz));
            info->startTime_.microseconds = static_cast<int64_t>((ticks % static_cast<unsigned long long>(hz)) *
                                                                 1000000ULL / static_cast<unsigned long long>(hz));
        }
    }
    size_t tracer = status->find("\nTracerPid:");
    // The 11 skips "\nTracerPid:"; any nonzero id means another process traces this one, and a
    // missing line leaves traced_ false.
    if (tracer != std::string::npos) info->traced_ = std::strtol(status->c_str() + tracer + 11, nullptr, 10) != 0;
    return info;
}

// ---- errors ----

void fmcrash_populate_error(fm::Error* out, int64_t code, const std::string& description, const fm::Error* underlying) {
    // A null out means the caller wants no error, so nothing is built.
    if (out == nullptr) return;
    fm::Error error(FMCrashReporterErrorDomain, code, description);
    if (underlying != nullptr) error = error.withUnderlying(*underlying);
    *out = error;
}

void fmcrash_populate_posix_error(fm::Error* out, int errnum, const std::string& description) {
    // The errno value becomes the underlying error of an OperatingSystem error.
    fm::Error underlying = fm::errors::posix(errnum);
    fmcrash_populate_error(out, FMCrashReporterErrorOperatingSystem, description, &underlying);
}
