#pragma once
// Host and process information for the whole engine, and the engine's error helpers. None of this is
// async-signal-safe: it is gathered before capture is enabled.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"

inline constexpr const char* FMCrashReporterErrorDomain = "FMCrashReporterErrorDomain";
enum FMCrashReporterError : int64_t {
    FMCrashReporterErrorUnknown = 0,
    FMCrashReporterErrorOperatingSystem = 1,
    FMCrashReporterErrorCrashReportInvalid = 2,
    FMCrashReporterErrorResourceBusy = 3,
};

// Writes "[FMCrashReporter] " and the message to the system log.
void fmcrash_log(const std::string& message);

// The running kernel's version, from its release string "major.minor.revision[-suffix]".
struct FMCrashHostInfoVersion {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t revision = 0;
};
class FMCrashHostInfo {
public:
    // Null when the kernel's release cannot be read.
    static std::shared_ptr<FMCrashHostInfo> currentHostInfo();
    // Parses a release string; other forms log a line and keep what was parsed.
    static FMCrashHostInfoVersion parseRelease(const std::string& release);
    FMCrashHostInfoVersion darwinVersion() const { return version_; }

private:
    FMCrashHostInfoVersion version_;
};

struct FMCrashProcessStartTime {
    int64_t seconds = 0;
    int64_t microseconds = 0;
};
class FMCrashProcessInfo {
public:
    static std::shared_ptr<FMCrashProcessInfo> currentProcessInfo();
    // Null when the kernel's record of that process cannot be read.
    static std::shared_ptr<FMCrashProcessInfo> initWithProcessID(pid_t pid);

    pid_t processID() const { return processID_; }
    const std::optional<std::string>& processName() const { return processName_; }
    pid_t parentProcessID() const { return parentProcessID_; }
    bool traced() const { return traced_; }
    FMCrashProcessStartTime startTime() const { return startTime_; }

private:
    pid_t processID_ = 0;
    std::optional<std::string> processName_;
    pid_t parentProcessID_ = 0;
    bool traced_ = false;
    FMCrashProcessStartTime startTime_;
};

// A kernel setting by its dotted name ("kernel.osrelease" reads /proc/sys/kernel/osrelease), without the final
// line break; nullopt with errno kept when it cannot be read.
std::optional<std::string> fmcrash_sysctl_string(const char* name);
// A setting holding a decimal integer.
bool fmcrash_sysctl_int(const char* name, int32_t* out);
// The number of leading bytes, at most max, that form whole valid UTF-8 sequences (a leading byte-order mark
// counts); scanning stops at a NUL byte.
size_t fmcrash_sysctl_valid_utf8_bytes_max(const uint8_t* bytes, size_t max);

// Error helpers: an error of FMCrashReporterErrorDomain, optionally with an underlying error.
void fmcrash_populate_error(fm::Error* out, int64_t code, const std::string& description,
                            const fm::Error* underlying = nullptr);
void fmcrash_populate_posix_error(fm::Error* out, int errnum, const std::string& description);
