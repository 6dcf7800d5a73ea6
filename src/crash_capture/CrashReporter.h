#pragma once
// The crash reporter: fixes where the report of a crash is written, installs the capture paths once per process,
// hands the previous run's report back (load, purge), writes live reports on demand, and carries the post-crash
// callback and custom data.
#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash_capture/AsyncSafe.h"
#include "crash_capture/HostInfo.h"
#include "platform/foundation/Error.h"

struct FMCrashReporterConfig {
    // 0: signals only; 1: kernel exceptions plus a SIGABRT handler (runs as 0 on this host); other: no capture.
    uint64_t signalHandlerType = 0;
    uint64_t symbolicationStrategy = 0;
    bool shouldRegisterUncaughtExceptionHandler = true;
    std::optional<std::string> basePath;  // none: the user's cache directory

    static FMCrashReporterConfig defaultConfiguration() { return {}; }
    uint32_t mapToAsyncSymbolicationStrategy() const { return static_cast<uint32_t>(symbolicationStrategy & 3); }
};

// The post-crash callback; runs in crash context after a report was written.
struct FMCrashReporterCallbacks {
    uint16_t version = 0;  // must be 0
    void* context = nullptr;
    void (*handler)(siginfo_t* info, ucontext_t* uap, void* context) = nullptr;
};

// What the application says about itself: identifier, version and marketing version (each may be missing).
struct FMCrashBundle {
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> bundleVersion;
    std::optional<std::string> shortVersionString;

    static FMCrashBundle mainBundle();
    static void setMainBundle(const FMCrashBundle& bundle);
};

class FMCrashReporter {
public:
    static std::shared_ptr<FMCrashReporter> sharedReporter();
    static std::shared_ptr<FMCrashReporter> init();
    static std::shared_ptr<FMCrashReporter> initWithConfiguration(const FMCrashReporterConfig& configuration);
    // Null when neither an identifier nor the process name is known.
    static std::shared_ptr<FMCrashReporter> initWithBundle(const FMCrashBundle& bundle,
                                                           const FMCrashReporterConfig& configuration);
    static std::shared_ptr<FMCrashReporter> initWithApplicationIdentifier(
        const std::string& applicationIdentifier, const std::string& appVersion,
        const std::optional<std::string>& appMarketingVersion, const FMCrashReporterConfig& configuration);

    bool enableCrashReporter();
    bool enableCrashReporterAndReturnError(fm::Error* error);

    bool hasPendingCrashReport() const;
    std::optional<std::vector<uint8_t>> loadPendingCrashReportData() const;
    std::optional<std::vector<uint8_t>> loadPendingCrashReportDataAndReturnError(fm::Error* error) const;
    bool purgePendingCrashReport();
    bool purgePendingCrashReportAndReturnError(fm::Error* error);
    std::string crashReportPath() const;

    std::optional<std::vector<uint8_t>> generateLiveReport();
    std::optional<std::vector<uint8_t>> generateLiveReportAndReturnError(fm::Error* error);
    std::optional<std::vector<uint8_t>> generateLiveReportWithThread(fmcrash_thread_t thread);
    std::optional<std::vector<uint8_t>> generateLiveReportWithThread(fmcrash_thread_t thread, fm::Error* error);

    // Stops the process when called after enable (a programming error); a version other than 0 as well.
    void setCrashCallbacks(const FMCrashReporterCallbacks& callbacks);
    // The next report written carries these bytes; none removes them. Also after enable.
    void setCustomData(const std::optional<std::vector<uint8_t>>& data);
    const std::optional<std::vector<uint8_t>>& customData() const { return customData_; }

    const FMCrashReporterConfig& config() const { return config_; }
    bool enabled() const { return enabled_; }
    const std::string& applicationIdentifier() const { return applicationIdentifier_; }
    const std::string& applicationVersion() const { return applicationVersion_; }
    const std::optional<std::string>& applicationMarketingVersion() const { return applicationMarketingVersion_; }
    const std::string& crashReportDirectory() const { return crashReportDirectory_; }

private:
    FMCrashReporter() = default;

    FMCrashReporterConfig config_;
    bool enabled_ = false;
    std::string applicationIdentifier_;
    std::string applicationVersion_;
    std::optional<std::string> applicationMarketingVersion_;
    std::string crashReportDirectory_;
    std::optional<std::vector<uint8_t>> customData_;
};

// The report directory for a base directory and application identifier.
std::string fmcrash_report_directory(const std::string& base, const std::string& applicationIdentifier);
