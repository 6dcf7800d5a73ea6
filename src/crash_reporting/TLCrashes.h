#pragma once
// The crash reporting service of the telemetry SDK. Started by the facade (before analytics), it enables crash
// capture, keeps the previous run's crash report as a stored crash file, turns stored crash files into "appleError"
// logs one second after start, asks the application (delegate, confirmation handler) and sends the logs with their
// attachments on its channel unit "Crashes". It keeps the logs every channel is not done with (the last 60, and
// an open group of the log store beside them) in a buffer that the crash path writes to files, re-sent on the next
// launch on "CrashesBuffer"; it remembers memory pressure and tracks handled errors.
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crash_reporting/TLCrashesUtil.h"
#include "crash_reporting/TLErrorLogs.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/UncaughtException.h"
#include "telemetry/TLEncrypter.h"
#include "telemetry/TLServiceAbstract.h"

class FMCrashReporter;

namespace fm {

class TLCrashes;
class TLMemoryPressureSource;

enum TLUserConfirmation : unsigned {
    TLUserConfirmationDontSend = 0,
    TLUserConfirmationSend = 1,
    TLUserConfirmationAlways = 2
};

// The application's delegate; every method is optional (the defaults stand for "not implemented").
class TLCrashesDelegate {
public:
    virtual ~TLCrashesDelegate() = default;
    // None: not implemented (the report is processed).
    virtual std::optional<bool> crashesShouldProcessErrorReport(TLCrashes& crashes, const TLErrorReportPtr& report) {
        return std::nullopt;
    }
    virtual void crashesWillSendErrorReport(TLCrashes& crashes, const TLErrorReportPtr& report) {}
    virtual void crashesDidSucceedSendingErrorReport(TLCrashes& crashes, const TLErrorReportPtr& report) {}
    virtual void crashesDidFailSendingErrorReport(TLCrashes& crashes, const TLErrorReportPtr& report,
                                                  const std::optional<Error>& error) {}
    // None: not implemented.
    virtual std::optional<std::vector<TLErrorAttachmentLogPtr>> attachmentsWithCrashes(TLCrashes& crashes,
                                                                                       const TLErrorReportPtr& report) {
        return std::nullopt;
    }
};

// The application shell as the crash service's delegate: the shell's text attachments for every report.
class TLApplicationShellCrashesDelegate : public TLCrashesDelegate {
public:
    std::optional<std::vector<TLErrorAttachmentLogPtr>> attachmentsWithCrashes(TLCrashes& crashes,
                                                                               const TLErrorReportPtr& report) override;
};

// The source of memory-pressure events: the kernel's pressure stall information (/proc/pressure/memory) where it
// exists. Tests inject their own.
class TLMemoryPressureSource {
public:
    virtual ~TLMemoryPressureSource() = default;
    // Starts delivering events (on the main queue) to the handler; false when there is no such source here.
    virtual bool resume(std::function<void()> handler) = 0;
    virtual void cancel() = 0;
};
using TLMemoryPressureSourceFactory = std::function<std::shared_ptr<TLMemoryPressureSource>()>;
// The source used when no factory is set: a trigger on the kernel's pressure stall information, watched by a
// thread of its own named kMemoryWatcherThreadName (its resume answers false where the file cannot be written).
inline constexpr const char* kMemoryWatcherThreadName = "fm-memory-watch";
std::shared_ptr<TLMemoryPressureSource> makeKernelMemoryPressureSource();

class TLCrashes : public TLServiceAbstract, public TLChannelDelegate {
public:
    static constexpr const char* kLogTag = "TelemetryCrashes";
    static constexpr const char* kGroupId = "Crashes";
    static constexpr const char* kBufferGroupId = "CrashesBuffer";
    static constexpr const char* kUserConfirmationKey = "CrashesUserConfirmation";
    static constexpr const char* kMemoryWarningKey = "AppDidReceiveMemoryWarning";
    static constexpr const char* kAnalyzerFile = "TMCrashes.analyzer";
    static constexpr size_t kMaxAttachmentSize = 7 * 1024 * 1024;
    // The crash-surviving buffer keeps the last kBufferKeptLogs logs the channels are not done with and, beside
    // them, room for a whole open group of the log store's saves (TLDBStorage::kMaxGroupedWrites), which the
    // channels are done with only once the group commits. A log whose slot it gave up before the channel was done
    // with it takes a slot again when the unit saves it (channelUnitShouldSaveLogAlone), that of the oldest log not
    // being saved; where every slot holds a log being saved, the log is saved alone, committed at once.
    static constexpr int kBufferKeptLogs = 60;
    static constexpr int kBufferGroupRoom = 64;
    static constexpr int kBufferSlots = kBufferKeptLogs + kBufferGroupRoom;
    // A stored crash file that fails to parse at this many launches is moved to "crashes/unparsable".
    static constexpr int kMaxParseAttempts = 3;
    static constexpr const char* kUnparsableDir = "unparsable";

    static std::shared_ptr<TLCrashes> sharedInstance();
    static void resetSharedInstance();
    static std::string logTag() { return kLogTag; }

    TLCrashes();
    ~TLCrashes() override;

    std::string groupId() const override { return kGroupId; }
    std::string serviceName() const override { return "Crashes"; }
    std::string className() const override { return "TLCrashes"; }
    int initializationPriority() const override { return 999; }
    TLChannelUnitConfigurationPtr channelUnitConfiguration() const override { return channelUnitConfiguration_; }

    void startWithChannelGroup(std::shared_ptr<TLChannelGroupProtocol> channelGroup,
                               std::optional<std::string> appSecret, std::optional<std::string> transmissionTargetToken,
                               bool fromApplication) override;
    void updateConfigurationWithAppSecret(std::optional<std::string> appSecret,
                                          std::optional<std::string> transmissionTargetToken) override;
    void applyEnabledState(bool enabled) override;

    // ---- crash reporter and the pending report ----
    void configureCrashReporterWithUncaughtExceptionHandlerEnabled(bool enableUncaughtExceptionHandler);
    void handleLatestCrashReport();
    std::vector<std::string> persistedCrashReports();
    void createAnalyzerFile();
    void removeAnalyzerFile();
    void deleteAllFromCrashesDirectory();
    void deleteCrashReportWithFileURL(const std::string& path);
    void clearContextHistoryAndKeepCurrentSession();

    // ---- processing and sending ----
    void startDelayedCrashProcessing();
    void startCrashProcessing();
    void processCrashReports();
    bool shouldProcessErrorReport(const TLErrorReportPtr& report);
    bool sendCrashReportsOrAwaitUserConfirmation();
    bool userPromptedForConfirmation();
    bool shouldAlwaysSend();
    void notifyWithUserConfirmationOfInstance(unsigned answer);
    void handleUserConfirmation(unsigned answer);
    void sendErrorAttachmentsOfInstance(const std::vector<TLErrorAttachmentLogPtr>& attachments,
                                        const std::string& errorId);
    static bool validatePropertiesForAttachment(const TLErrorAttachmentLog& attachment);
    void clearUnprocessedReports();
    std::vector<TLErrorReportPtr> unprocessedCrashReportsOfInstance();
    bool sendCrashReportsOrAwaitUserConfirmationForFilteredIds(const std::set<std::string>& ids);

    // ---- log buffer (TLCrashesLogBuffer.cpp) ----
    void setupLogBuffer();
    void processLogBufferAfterCrash();
    void emptyLogBufferFiles();

    // ---- channel events ----
    void channelDidPrepareLog(TLChannelProtocol& channel, const TLLogPtr& log, const std::string& internalId,
                              uint32_t flags) override;
    void channelDidCompleteEnqueueingLog(TLChannelProtocol& channel, const TLLogPtr& log,
                                         const std::string& internalId) override;
    bool channelUnitShouldSaveLogAlone(TLChannelUnitProtocol& unit, const TLLogPtr& log,
                                       const std::string& internalId) override;
    void channelUnitWillCommitLog(TLChannelUnitProtocol& unit, const TLLogPtr& log, const std::string& internalId,
                                  const TLCommitMark& mark) override;
    void channelWillSendLog(TLChannelProtocol& channel, const TLLogPtr& log) override;
    void channelDidSucceedSendingLog(TLChannelProtocol& channel, const TLLogPtr& log) override;
    void channelDidFailSendingLog(TLChannelProtocol& channel, const TLLogPtr& log,
                                  const std::optional<Error>& error) override;

    // ---- memory warnings, handled errors ----
    void didReceiveMemoryWarning();
    void processMemoryWarningInLastSession();
    OptString trackErrorOfInstance(const TLExceptionModelPtr& exception,
                                   const std::optional<Value::Dictionary>& properties,
                                   const std::vector<TLErrorAttachmentLogPtr>& attachments);
    TLErrorReportPtr buildHandledErrorReportWithErrorID(const std::string& errorId);
    void applicationWillEnterForeground();

    // ---- class interface ----
    static void setDelegate(const std::shared_ptr<TLCrashesDelegate>& delegate);
    static std::shared_ptr<TLCrashesDelegate> delegate();
    using UserConfirmationHandler = std::function<bool(const std::vector<TLErrorReportPtr>&)>;
    static void setUserConfirmationHandler(UserConfirmationHandler handler);
    static UserConfirmationHandler userConfirmationHandler();
    static void notifyWithUserConfirmation(unsigned answer);
    static bool hasCrashedInLastSession();
    static TLErrorReportPtr lastSessionCrashReport();
    static bool hasReceivedMemoryWarningInLastSession();
    static void disableMachExceptionHandler();
    static OptString trackError(const Error& error, const std::optional<Value::Dictionary>& properties = std::nullopt,
                                const std::vector<TLErrorAttachmentLogPtr>& attachments = {});
    static OptString trackException(const TLExceptionModelPtr& exception,
                                    const std::optional<Value::Dictionary>& properties = std::nullopt,
                                    const std::vector<TLErrorAttachmentLogPtr>& attachments = {});
    // Never returns where the service can be used (the process dies of SIGILL).
    static void generateTestCrash();
    static void applicationDidReportException(const Exception& exception);
    static void sendErrorAttachments(const std::vector<TLErrorAttachmentLogPtr>& attachments,
                                     const std::string& errorId);
    static std::vector<TLErrorReportPtr> unprocessedCrashReports();
    // The memory-pressure source of services made from now on (none: the kernel's).
    static void setMemoryPressureSourceFactory(TLMemoryPressureSourceFactory factory);

    // ---- fields ----
    bool didCrashInLastSession() const { return didCrashInLastSession_; }
    bool didReceiveMemoryWarningInLastSession() const { return didReceiveMemoryWarningInLastSession_; }
    bool isMachExceptionHandlerEnabled() const { return enableMachExceptionHandler_; }
    void setEnableMachExceptionHandler(bool enabled) { enableMachExceptionHandler_ = enabled; }
    bool isAutomaticProcessingEnabled() const { return automaticProcessingEnabled_; }
    void setAutomaticProcessingEnabled(bool enabled) { automaticProcessingEnabled_ = enabled; }
    TLErrorReportPtr getLastSessionCrashReport() const;
    std::vector<std::string> crashFiles() const;
    std::shared_ptr<FMCrashReporter> fmCrashReporter() const { return fmCrashReporter_; }
    UncaughtExceptionHandler exceptionHandler() const { return exceptionHandler_; }
    std::shared_ptr<TLChannelUnitProtocol> bufferChannelUnit() const { return bufferChannelUnit_; }
    // Waits until the buffer files exist (tests).
    void waitForBufferFiles() { bufferFileGroup_.wait(); }
    const std::string& analyzerInProgressFilePathComponent() const { return analyzerInProgressFilePathComponent_; }
    double appStartTime() const { return appStartTime_; }
    std::shared_ptr<TLMemoryPressureSource> memoryPressureSource() const;

private:
    std::shared_ptr<TLCrashes> selfPtr() { return std::static_pointer_cast<TLCrashes>(shared_from_this()); }
    void removeCrashFile(const std::string& path);
    // Counts a failed parse of a stored crash file; the last allowed one moves it aside.
    void noteUnparsableCrashFile(const std::string& path);
    std::shared_ptr<TLCrashesDelegate> currentDelegate() const;
    void forwardSendEvent(const TLLogPtr& log, int which, const std::optional<Error>& error);

    bool didCrashInLastSession_ = false;
    bool didReceiveMemoryWarningInLastSession_ = false;
    bool enableMachExceptionHandler_ = true;
    std::atomic<bool> automaticProcessingEnabled_{true};
    TLChannelUnitConfigurationPtr channelUnitConfiguration_;
    TLErrorReportPtr lastSessionCrashReport_;
    DispatchGroup bufferFileGroup_;
    DispatchSemaphore delayedProcessingSemaphore_{0};
    std::shared_ptr<TLChannelUnitProtocol> bufferChannelUnit_;
    std::shared_ptr<TLEncrypter> targetTokenEncrypter_;
    std::shared_ptr<TLMemoryPressureSource> memoryPressureSource_;
    std::vector<std::string> crashFiles_;
    std::string crashesPathComponent_, logBufferPathComponent_, analyzerInProgressFilePathComponent_;
    std::weak_ptr<TLCrashesDelegate> delegate_;
    std::shared_ptr<FMCrashReporter> fmCrashReporter_;
    UncaughtExceptionHandler exceptionHandler_ = nullptr;
    std::optional<std::vector<TLAppleErrorLogPtr>> unprocessedLogs_;
    std::vector<TLErrorReportPtr> unprocessedReports_;
    std::vector<std::string> unprocessedFilePaths_;
    UserConfirmationHandler userConfirmationHandler_;
    double appStartTime_ = 0;
    std::atomic<bool> delayedProcessingDone_{false};
    mutable std::recursive_mutex stateMutex_;  // the fields read from other queues
};

}  // namespace fm
