/*
 * Runs the crash service: when enabled it sets up the crash reporter and a memory-pressure
 * watcher, moves any pending crash report into the crashes directory, and lists the stored crash
 * files. About a second later it parses those files, lets the delegate filter them and asks for
 * user confirmation, then enqueues each error log with its attachments on the channel unit and
 * removes the file. Pending work is held as three parallel vectors (logs, reports, file paths)
 * under stateMutex_, and index i of each must describe the same crash. The semaphore and
 * g_delayedProcessingToken let processing run once and make unprocessedCrashReports wait for it.
 * Static class methods forward to the shared instance.
 */
#include "crash_reporting/TLCrashes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <map>
#include <thread>

#include "crash_capture/CrashReport.h"
#include "crash_capture/CrashReporter.h"
#include "crash_reporting/TLCrashesCXXException.h"
#include "crash_reporting/TLCrashesLogBuffer.h"
#include "crash_reporting/TLErrorLogFormatter.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/Value.h"
#include "telemetry/TLApplicationShell.h"
#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLDispatcherUtil.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLSessionContext.h"
#include "telemetry/TLSingleton.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUserIdContext.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {

constexpr const char* kTag = TLCrashes::kLogTag;

// Installed as the reporter's post-crash handler in
// configureCrashReporterWithUncaughtExceptionHandlerEnabled. Its only work is to save the
// in-memory log buffer next to the crash.
void fmcrash_post_crash_callback(siginfo_t*, ucontext_t*, void*) { tl_save_log_buffer(); }

// The crash service's C++ handler: the exception to the uncaught-exception handler, which records it.
void uncaught_cxx_exception_handler(const TLCrashesUncaughtCXXExceptionInfo* info) {
    // The handler is read when the exception arrives, not when this function is registered, so it
    // is whatever handler is current at that moment.
    UncaughtExceptionHandler handler = uncaughtExceptionHandler();
    if (handler && info) handler(TLCrashesCXXExceptionWrapperException(*info));
    // Reached in every case, including a null info or no handler, so the process never continues
    // after an uncaught C++ exception.
    abort();
}

// Taken by the first delayed processing run, and only that run goes through. resetSharedInstance
// clears it so a new instance can process again.
std::atomic<bool> g_delayedProcessingToken{false};
// Guards g_pressureFactory. An empty factory makes applyEnabledState fall back to
// makeKernelMemoryPressureSource.
std::mutex g_factoryMutex;
TLMemoryPressureSourceFactory g_pressureFactory;

// The kernel's pressure stall information: a trigger on "some" memory stall of 150 ms in a second.
class PSIMemoryPressureSource : public TLMemoryPressureSource {
public:
    // Cancelling joins the watcher thread first. Destroying a still-joinable std::thread would
    // call std::terminate.
    ~PSIMemoryPressureSource() override { cancel(); }
    bool resume(std::function<void()> handler) override {
        // The open fails on kernels without pressure stall information, and resume then reports
        // false so no watcher is installed.
        int fd = open("/proc/pressure/memory", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        static const char trigger[] = "some 150000 2000000";
        // The trigger exists only while this descriptor stays open. From here on, fd is closed
        // either on a failure path or by the watcher thread when it leaves its loop.
        if (write(fd, trigger, sizeof trigger) < 0) {
            close(fd);
            return false;
        }
        // An eventfd that cancel writes to, so a watcher blocked in poll wakes and exits.
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (stop_ < 0) {
            close(fd);
            return false;
        }
        // The lambda takes copies of both descriptors and owns the handler, so the thread never
        // reads members of this object.
        const auto watch = [fd, stop = stop_, handler = std::move(handler)] {
            pthread_setname_np(pthread_self(), kMemoryWatcherThreadName);
            // The kernel reports a crossed pressure threshold as POLLPRI on the pressure file.
            pollfd fds[2] = {{fd, POLLPRI, 0}, {stop, POLLIN, 0}};
            for (;;) {
                // A signal handled on this thread interrupts the wait, which then goes on.
                if (poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                // Any activity on the stop eventfd ends the watch, even when a pressure event
                // arrived in the same poll.
                if (fds[1].revents) break;
                if (fds[0].revents & POLLERR) break;
                // (Memory short enough that the notice cannot be queued: the next stall tells again.)
                if (fds[0].revents & POLLPRI) runJob("telling of memory pressure", [&] { mainQueue().async(handler); });
            }
            // The thread closes only the pressure fd. The stop eventfd is closed by cancel after
            // the join, so it stays valid for as long as the thread polls it.
            close(fd);
        };
        // Without a thread to watch on (its stack could not be had) memory pressure is not watched, as without PSI.
        if (runJob("starting the memory pressure watcher", [&] { thread_ = std::thread(watch); })) {
            close(fd);
            close(std::exchange(stop_, -1));
            return false;
        }
        return true;
    }
    // Order matters: signal, then join, then close. Closing stop_ before the join could leave the
    // thread polling a closed or reused descriptor. A second call finds stop_ at -1 and no
    // joinable thread, so it does nothing.
    void cancel() override {
        if (stop_ >= 0) {
            uint64_t one = 1;
            (void)!write(stop_, &one, sizeof one);
        }
        if (thread_.joinable()) thread_.join();
        if (stop_ >= 0) close(stop_);
        stop_ = -1;
    }

private:
    // -1 while no watcher is running.
    int stop_ = -1;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<TLMemoryPressureSource> makeKernelMemoryPressureSource() {
    // Used whenever no factory has been set with setMutableMemoryPressureSourceFactory or the
    // factory is empty.
    return std::make_shared<PSIMemoryPressureSource>();
}

// ---- shell delegate ----

std::optional<std::vector<TLErrorAttachmentLogPtr>> TLApplicationShellCrashesDelegate::attachmentsWithCrashes(
    TLCrashes&, const TLErrorReportPtr& report) {
    // The result is always engaged, even with no shell installed or no texts.
    // handleUserConfirmation therefore treats this delegate as having answered.
    std::vector<TLErrorAttachmentLogPtr> attachments;
    if (auto shell = TLApplicationShell::installed()) {
        for (const auto& text : shell->attachmentsForErrorReport(report))
            attachments.push_back(TLErrorAttachmentLog::attachmentWithText(text.text, text.filename));
    }
    return attachments;
}

// ---- singleton and set-up ----

std::shared_ptr<TLCrashes> TLCrashes::sharedInstance() { return TLSingleton<TLCrashes>::slot().get(); }

void TLCrashes::resetSharedInstance() {
    // The old instance stops watching memory pressure under its own lock, so no pressure notice is
    // delivered after the slot has been cleared.
    if (auto old = TLSingleton<TLCrashes>::slot().reset()) {
        std::lock_guard<std::recursive_mutex> lock(old->stateMutex_);
        if (old->memoryPressureSource_) old->memoryPressureSource_->cancel();
        old->memoryPressureSource_.reset();
    }
    // Lets the next instance run its delayed processing once more.
    g_delayedProcessingToken = false;
}

void TLCrashes::setMemoryPressureSourceFactory(TLMemoryPressureSourceFactory factory) {
    // A factory set here is used the next time the service is enabled. Sources that are already
    // running are left alone.
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_pressureFactory = std::move(factory);
}

TLCrashes::TLCrashes() {
    // Carries three stored settings across from their older keys into the "Crashes" group before
    // anything reads them.
    TLTelemetryUserDefaults::shared().migrateKeys(
        {{"TMTelemetryCrashesIsEnabled", std::string("kTMCrashesIsEnabledKey")},
         {"TMTelemetryAppDidReceiveMemoryWarning", std::string("TMAppDidReceiveMemoryWarning")},
         {"TMTelemetryCrashesUserConfirmation", std::string("TMUserConfirmation")}},
        "Crashes");
    registerCrashesArchiveClasses();
    appStartTime_ = TLUtility::currentDate();
    crashesPathComponent_ = TLCrashesUtil::crashesDir();
    logBufferPathComponent_ = TLCrashesUtil::logBufferDir();
    // The analyzer marker sits inside the crashes directory, so deleteAllFromCrashesDirectory
    // removes it as well.
    analyzerInProgressFilePathComponent_ = crashesPathComponent_ + "/" + kAnalyzerFile;
    channelUnitConfiguration_ = std::make_shared<TLChannelUnitConfiguration>(kGroupId, 2, 1, 1, 3);
    targetTokenEncrypter_ = std::make_shared<TLEncrypter>();
    // The log buffer is set up at construction, before the service starts.
    setupLogBuffer();
}

TLCrashes::~TLCrashes() {
    // Stops the watcher thread before the members go away.
    if (memoryPressureSource_) memoryPressureSource_->cancel();
}

void TLCrashes::startWithChannelGroup(std::shared_ptr<TLChannelGroupProtocol> channelGroup,
                                      std::optional<std::string> appSecret,
                                      std::optional<std::string> transmissionTargetToken, bool fromApplication) {
    TLServiceAbstract::startWithChannelGroup(channelGroup, std::move(appSecret), std::move(transmissionTargetToken),
                                             fromApplication);
    // Registering as a channel delegate is what routes the will-send, succeeded and failed events
    // to forwardSendEvent.
    if (channelGroup_) channelGroup_->addDelegate(selfPtr());
    // Leftovers from the last session are handled only after the base class has started with the
    // channel group.
    processLogBufferAfterCrash();
    processMemoryWarningInLastSession();
    TLLogVerbose(kTag, "Started crash service.");
}

void TLCrashes::updateConfigurationWithAppSecret(std::optional<std::string> appSecret,
                                                 std::optional<std::string> transmissionTargetToken) {
    processLogBufferAfterCrash();
    TLServiceAbstract::updateConfigurationWithAppSecret(std::move(appSecret), std::move(transmissionTargetToken));
}

void TLCrashes::applyEnabledState(bool enabled) {
    TLServiceAbstract::applyEnabledState(enabled);
    if (enabled) {
        // A wrapper's setup delegate can override whether the uncaught exception handler is
        // registered, and it is told before and after the handlers are installed.
        auto setup = TLWrapperCrashesHelper::crashHandlerSetupDelegate();
        bool enableUncaught = true;
        if (setup) {
            if (auto answer = setup->shouldEnableUncaughtExceptionHandler()) enableUncaught = *answer;
            setup->willSetUpCrashHandlers();
        }
        configureCrashReporterWithUncaughtExceptionHandlerEnabled(enableUncaught);
        if (setup) setup->didSetUpCrashHandlers();

        {
            // The factory is copied under g_factoryMutex and called outside it, so a slow factory
            // does not block setMemoryPressureSourceFactory.
            TLMemoryPressureSourceFactory factory;
            {
                std::lock_guard<std::mutex> lock(g_factoryMutex);
                factory = g_pressureFactory;
            }
            auto source = factory ? factory() : makeKernelMemoryPressureSource();
            // Weak capture keeps the source's handler from holding the service alive. After the
            // service is gone, pressure notices are dropped.
            std::weak_ptr<TLCrashes> weak = selfPtr();
            if (source && source->resume([weak] {
                    if (auto crashes = weak.lock()) crashes->didReceiveMemoryWarning();
                })) {
                // The source is kept only when resume succeeded. A failed source is simply
                // released.
                std::lock_guard<std::recursive_mutex> lock(stateMutex_);
                memoryPressureSource_ = source;
            }
        }

        // A pending report is thrown away when the service already reads as disabled at this
        // point.
        if (!isEnabled() && fmCrashReporter_) fmCrashReporter_->purgePendingCrashReport();
        // This has to run before persistedCrashReports: handleLatestCrashReport writes the pending
        // report into the crashes directory so the listing below picks it up.
        if (fmCrashReporter_ && fmCrashReporter_->hasPendingCrashReport()) {
            didCrashInLastSession_ = true;
            TLLogDebug(kTag, "The application crashed in the last session.");
            handleLatestCrashReport();
        }
        auto files = persistedCrashReports();
        {
            std::lock_guard<std::recursive_mutex> lock(stateMutex_);
            crashFiles_ = files;
        }
        // With files present, processing waits for the delayed run. With none, the semaphore is
        // released at once so unprocessedCrashReports does not block, and the context history is
        // cleared straight away.
        if (!files.empty()) {
            startDelayedCrashProcessing();
        } else {
            delayedProcessingSemaphore_.signal();
            clearContextHistoryAndKeepCurrentSession();
        }
        if (TLTelemetry::isDebuggerAttached()) {
            TLLogInfo(kTag,
                      "Crashes service has been enabled but the service cannot detect crashes due to running the "
                      "application with a debugger attached.");
        } else {
            TLLogInfo(kTag, "Crashes service has been enabled.");
        }
    } else {
        {
            // The source is moved out under the lock and cancelled outside it, so joining the
            // watcher thread never happens while stateMutex_ is held.
            std::shared_ptr<TLMemoryPressureSource> source;
            {
                std::lock_guard<std::recursive_mutex> lock(stateMutex_);
                source = std::move(memoryPressureSource_);
            }
            if (source) source->cancel();
        }
        TLLogDebug(kTag, "Cleaning up all crash files.");
        // Disabling wipes everything stored about past crashes: wrapper exceptions, crash files,
        // log buffers, the analyzer marker, the pending report, the queued reports and the memory
        // warning flag.
        TLWrapperExceptionManager::deleteAllWrapperExceptions();
        deleteAllFromCrashesDirectory();
        emptyLogBufferFiles();
        removeAnalyzerFile();
        if (fmCrashReporter_) fmCrashReporter_->purgePendingCrashReport();
        clearUnprocessedReports();
        clearContextHistoryAndKeepCurrentSession();
        TLTelemetryUserDefaults::shared().removeObjectForKey(kMemoryWarningKey);
        TLLogInfo(kTag, "Crashes service has been disabled.");
    }
}

void TLCrashes::clearContextHistoryAndKeepCurrentSession() {
    // Clears stored device, session and user-id history while keeping the current session.
    TLDeviceTracker::sharedInstance()->clearDevices();
    TLSessionContext::sharedInstance()->clearSessionHistoryAndKeepCurrentSession(true);
    TLUserIdContext::sharedInstance()->clearUserIdHistory();
}

void TLCrashes::configureCrashReporterWithUncaughtExceptionHandlerEnabled(bool enableUncaught) {
    // Configuration happens once per instance. Later calls return here, so changes such as
    // disableMachExceptionHandler have no effect after the first enable.
    if (fmCrashReporter_) {
        TLLogDebug(kTag, "Already configured FMCrashReporter.");
        return;
    }
    if (enableUncaught) {
        TLLogDebug(kTag, "EnableUncaughtExceptionHandler is set to YES");
    } else {
        TLLogDebug(kTag, "EnableUncaughtExceptionHandler is set to NO, we're running in a Xamarin runtime.");
    }
    FMCrashReporterConfig config;
    // Mach exception handling is on unless disableMachExceptionHandler was called before the first
    // enable.
    config.signalHandlerType = enableMachExceptionHandler_ ? 1 : 0;
    if (enableMachExceptionHandler_) TLLogVerbose(kTag, "Enabled Mach exception handler.");
    config.symbolicationStrategy = 0;
    config.shouldRegisterUncaughtExceptionHandler = enableUncaught;
    // The application's identity as the SDK knows it, unless the application gave the crash engine its own.
    FMCrashBundle bundle = FMCrashBundle::mainBundle();
    if (!bundle.bundleIdentifier) {
        bundle.bundleIdentifier = TLUtility::bundleIdentifier();
        Value version = TLUtility::mainBundleInfoValue("CFBundleVersion");
        Value marketing = TLUtility::mainBundleInfoValue("CFBundleShortVersionString");
        if (version.isString()) bundle.bundleVersion = version.asString();
        if (marketing.isString()) bundle.shortVersionString = marketing.asString();
    }
    // The reporter is handed to the wrapper exception manager even when a debugger is attached. In
    // that case it is created but never enabled.
    fmCrashReporter_ = FMCrashReporter::initWithBundle(bundle, config);
    TLWrapperExceptionManager::setCrashReporter(fmCrashReporter_);
    if (TLTelemetry::isDebuggerAttached()) {
        TLLogWarning(kTag, "Detecting crashes is NOT enabled due to running the app with a debugger attached.");
        return;
    }
    if (!fmCrashReporter_) return;
    // Reading the handler before and after enabling shows whether enabling the reporter installed
    // a new uncaught exception handler.
    const UncaughtExceptionHandler before = uncaughtExceptionHandler();
    FMCrashReporterCallbacks callbacks;
    callbacks.version = 0;
    callbacks.handler = fmcrash_post_crash_callback;
    fmCrashReporter_->setCrashCallbacks(callbacks);
    Error error;
    if (!fmCrashReporter_->enableCrashReporterAndReturnError(&error)) {
        TLLogError(kTag, "Could not enable crash reporter: %@", error.description);
    }
    const UncaughtExceptionHandler after = uncaughtExceptionHandler();
    // A new handler is kept for applicationDidReportException. An unchanged or missing handler is
    // an error when registration was wanted, or whenever no handler exists at all. Otherwise, with
    // registration turned off by a wrapper, the existing handler is kept.
    if (after && after != before) {
        exceptionHandler_ = after;
        TLLogDebug(kTag, "Exception handler successfully initialized.");
    } else if (enableUncaught || !after) {
        TLLogError(kTag, "Exception handler could not be set. Make sure there is no other exception handler set up!");
    } else {
        exceptionHandler_ = after;
        TLLogDebug(kTag,
                   "Exception handler successfully initialized but it has not been registered due to the wrapper SDK.");
    }
    // Added even when enabling failed, but only after the debugger check.
    TLCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(uncaught_cxx_exception_handler);
    TLApplicationForwarder::registerForwarding();
}

// ---- the pending report and stored crash files ----

void TLCrashes::handleLatestCrashReport() {
    // The marker still exists only when an earlier attempt to load a report ended before
    // removeAnalyzerFile ran. That report is then purged without parsing, so a report that kills
    // the loader cannot loop on every launch.
    if (TLUtility::fileExistsForPathComponent(analyzerInProgressFilePathComponent_)) {
        TLLogError(kTag, "Error on loading the crash report, it will be purged.");
    } else {
        createAnalyzerFile();
        Error error;
        auto data = fmCrashReporter_->loadPendingCrashReportDataAndReturnError(&error);
        if (!data) {
            TLLogError(kTag, "Couldn't load crash report: %@", error.description);
        } else {
            Error parseError;
            auto report = FMCrashReport::initWithData(*data, &parseError);
            if (!report) {
                TLLogWarning(kTag, "Couldn't parse crash report: %@", parseError.description);
            } else {
                const double since2001 = TLUtility::currentDate();
                // The file is named after the current time with no decimals: 726000000.6 becomes
                // "726000001".
                const std::string name = format("%.0f", since2001);
                // The raw data is stored only after it has parsed, so processCrashReports can read
                // it again later.
                TLUtility::createFileAtPathComponent(crashesPathComponent_ + "/" + name, *data, true, false);
                auto errorReport = TLErrorLogFormatter::errorReportFromCrashReport(report);
                {
                    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
                    lastSessionCrashReport_ = errorReport;
                }
                // Links the most recently saved wrapper exception to this last-session report.
                TLWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport({errorReport});
            }
        }
    }
    // Reached on every path. The marker goes first and the pending report is then purged, whether
    // or not the load succeeded.
    removeAnalyzerFile();
    fmCrashReporter_->purgePendingCrashReport();
}

std::vector<std::string> TLCrashes::persistedCrashReports() {
    std::vector<std::string> files;
    auto entries = TLUtility::contentsOfDirectory(crashesPathComponent_);
    // A directory that cannot be listed yields an empty list.
    if (!entries) {
        TLLogError(kTag, "No persisted crashes found.");
        return files;
    }
    static const char* const kSkipped[] = {".DS_Store", ".analyzer", ".plist", ".data", ".meta", ".desc"};
    for (const auto& path : *entries) {
        struct stat st;
        // Only non-empty regular files count, so directories such as the unparsable folder are
        // never listed.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
        bool skip = false;
        // A name is skipped if it ends with any of the suffixes. For example "1234.meta" is
        // skipped and "1234" is kept.
        for (const char* suffix : kSkipped) skip = skip || path.ends_with(suffix);
        if (!skip) files.push_back(path);
    }
    return files;
}

void TLCrashes::createAnalyzerFile() {
    // An empty file. Only its existence matters, as the marker checked in handleLatestCrashReport.
    if (!TLUtility::createFileAtPathComponent(analyzerInProgressFilePathComponent_, Value::Bytes(), false, false)) {
        TLLogError(kTag, "Couldn't create crash analyzer file.");
    }
}

void TLCrashes::removeAnalyzerFile() { TLUtility::deleteItemForPathComponent(analyzerInProgressFilePathComponent_); }

void TLCrashes::deleteAllFromCrashesDirectory() {
    // After the whole tree is removed, the two directory helpers are called only for their side
    // effects. Their returned paths are discarded.
    TLUtility::deleteItemForPathComponent(crashesPathComponent_);
    TLCrashesUtil::resetDirectory();
    TLCrashesUtil::crashesDir();
    TLCrashesUtil::logBufferDir();
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    crashFiles_.clear();
}

void TLCrashes::deleteCrashReportWithFileURL(const std::string& path) {
    TLUtility::deleteFileAtURL(path);
    // The parse-attempt counter is removed together with the report.
    files::removeItem(path + ".meta");
}

void TLCrashes::removeCrashFile(const std::string& path) {
    deleteCrashReportWithFileURL(path);
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    // Removes every entry equal to path, so duplicates go too.
    crashFiles_.erase(std::remove(crashFiles_.begin(), crashFiles_.end(), path), crashFiles_.end());
}

void TLCrashes::noteUnparsableCrashFile(const std::string& path) {
    const std::string meta = path + ".meta";
    int attempts = 0;
    // Text that is missing or not a number counts as 0 attempts.
    if (auto text = files::readTextFile(meta)) attempts = std::atoi(text->c_str());
    ++attempts;
    // For example, with a limit of 3, failures write "1" and then "2", and the third failure
    // reaches the limit and moves the file.
    if (attempts < kMaxParseAttempts) {
        files::writeFile(meta, std::to_string(attempts), true, nullptr, 0600);
        return;
    }
    // Kept aside, out of the listing, instead of being read at every launch for ever.
    const std::string aside = files::appendingPathComponent(files::deletingLastPathComponent(path), kUnparsableDir);
    files::createDirectory(aside, true, nullptr, 0700);
    const std::string target = files::appendingPathComponent(aside, files::lastPathComponent(path));
    // If the rename fails, the file stays listed and the counter keeps its last value. The next
    // launch reaches the limit again and retries the move.
    if (std::rename(path.c_str(), target.c_str()) == 0) {
        files::removeItem(meta);
        TLLogWarning(kTag, "Crash report could not be parsed at %d launches; it was moved to %@", attempts, target);
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        crashFiles_.erase(std::remove(crashFiles_.begin(), crashFiles_.end(), path), crashFiles_.end());
    }
}

// ---- processing ----

void TLCrashes::startDelayedCrashProcessing() {
    std::weak_ptr<TLCrashes> weak = selfPtr();
    // Runs one second later on a background queue. It holds only a weak reference, so a destroyed
    // service skips the work.
    globalQueue(QueuePriority::Default).after(1.0, [weak] {
        auto crashes = weak.lock();
        if (!crashes) return;
        // This return leaves the token untaken, so applicationWillEnterForeground can start
        // processing again later. The semaphore stays unsignalled until then.
        if (crashes->automaticProcessingEnabled_ && TLUtility::applicationState() == 2) {
            TLLogWarning(kTag, "Crashes will not be processed because the application is in the background.");
            return;
        }
        // Only the first run that gets this far processes. Later runs, such as those from
        // foreground events, return here.
        if (g_delayedProcessingToken.exchange(true)) return;
        crashes->startCrashProcessing();
        // Signalled after processing so waiters in unprocessedCrashReports see its results.
        crashes->delayedProcessingSemaphore_.signal();
    });
}

void TLCrashes::startCrashProcessing() {
    TLLogDebug(kTag, "Start delayed CrashManager processing");
    // Warns when the handler captured at configuration is no longer the current one.
    if (exceptionHandler_ && exceptionHandler_ != uncaughtExceptionHandler()) {
        TLLogWarning(kTag,
                     "Another exception handler was added. If this invokes any kind of exit() after processing the "
                     "exception, which causes any subsequent error handler not to be invoked, these crashes will NOT "
                     "be reported to Telemetry!");
    }
    processCrashReports();
}

void TLCrashes::processCrashReports() {
    // When disabled, stored crashes are deleted instead of processed.
    if (!isEnabled()) {
        TLLogDebug(kTag, "Crashes service is disabled; discard all crash reports");
        deleteAllFromCrashesDirectory();
        TLWrapperExceptionManager::deleteAllWrapperExceptions();
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        // Makes unprocessedLogs_ engaged but empty. notifyWithUserConfirmationOfInstance reads
        // that as proof that processing has run.
        unprocessedLogs_.emplace();
        unprocessedReports_.clear();
        unprocessedFilePaths_.clear();
    }
    std::map<std::string, std::shared_ptr<FMCrashReport>> reports;
    std::map<std::string, TLErrorReportPtr> errorReports;
    // Works on a snapshot of crashFiles_. Because the results go into maps keyed by path, later
    // steps follow path order, not listing order.
    for (const auto& path : crashFiles()) {
        auto data = files::readFile(path);
        // Unreadable or empty files are skipped and left on disk.
        if (!data || data->empty()) continue;
        Error error;
        auto report = FMCrashReport::initWithData(*data, &error);
        if (!report) {
            TLLogWarning(kTag, "Crash report found but couldn't parse it, discard the crash report: %@",
                         error.description);
            // A parse failure only raises the file's attempt counter. The file stays listed until
            // the limit moves it aside.
            noteUnparsableCrashFile(path);
            continue;
        }
        reports[path] = report;
        errorReports[path] = TLErrorLogFormatter::errorReportFromCrashReport(report);
    }
    std::vector<TLErrorReportPtr> all;
    for (const auto& [path, report] : errorReports) all.push_back(report);
    // Correlation runs over every parsed report, including ones the delegate is about to reject.
    TLWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport(all);

    for (const auto& [path, report] : reports) {
        TLLogVerbose(kTag, "Crash reports found");
        auto log = TLErrorLogFormatter::errorLogFromCrashReport(*report);
        const auto& errorReport = errorReports[path];
        const std::string debugDescription = errorReport ? errorReport->description() : std::string();
        // The delegate filter applies only in automatic mode. A rejected report loses its file and
        // its wrapper exception.
        if (automaticProcessingEnabled_ && !shouldProcessErrorReport(errorReport)) {
            TLLogDebug(kTag, "shouldProcessErrorReport returned NO, discard the crash report: %@", debugDescription);
            TLWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(errorReport->incidentIdentifier());
            removeCrashFile(path);
            continue;
        }
        if (automaticProcessingEnabled_) {
            TLLogDebug(kTag,
                       "shouldProcessErrorReport is not implemented or returned YES, processing the crash report: %@",
                       debugDescription);
        } else {
            TLLogDebug(kTag,
                       "Automatic crash processing is disabled, storing the crash report for later processing: %@",
                       debugDescription);
        }
        // All three vectors are appended under one lock, so index i stays aligned across logs,
        // reports and paths.
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        unprocessedLogs_->push_back(log);
        unprocessedReports_.push_back(errorReport);
        unprocessedFilePaths_.push_back(path);
    }
    // In manual mode the reports wait for sendCrashReportsOrAwaitUserConfirmationForFilteredIds or
    // notifyWithUserConfirmation.
    if (automaticProcessingEnabled_) sendCrashReportsOrAwaitUserConfirmation();
}

bool TLCrashes::shouldProcessErrorReport(const TLErrorReportPtr& report) {
    if (auto delegate = currentDelegate()) {
        // No delegate, or a delegate that does not answer, means the report is processed.
        if (auto answer = delegate->crashesShouldProcessErrorReport(*this, report)) return *answer;
    }
    return true;
}

bool TLCrashes::shouldAlwaysSend() {
    Value stored = TLTelemetryUserDefaults::shared().objectForKey(kUserConfirmationKey);
    // Only a stored number that reads as true counts as "always send".
    return stored.isNumber() && stored.asBool();
}

// The return value is the stored always-send flag, not whether anything was sent. Case order:
// nothing pending returns; always-send sends; manual mode waits; automatic mode sends unless a
// confirmation handler exists and returns true, which means the app prompts the user and answers
// later.
bool TLCrashes::sendCrashReportsOrAwaitUserConfirmation() {
    const bool alwaysSend = shouldAlwaysSend();
    bool pending;
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        pending = !unprocessedReports_.empty();
    }
    if (!pending) return alwaysSend;
    if (alwaysSend) {
        TLLogDebug(kTag, "The flag for user confirmation is set to TLUserConfirmationAlways, continue sending logs");
        handleUserConfirmation(TLUserConfirmationSend);
    } else if (!automaticProcessingEnabled_) {
        TLLogDebug(kTag,
                   "Automatic crash processing is disabled and \"AlwaysSend\" is false. Awaiting user confirmation.");
    } else if (!userConfirmationHandler() || !userPromptedForConfirmation()) {
        TLLogDebug(kTag, "The user confirmation handler is not implemented or returned NO, continue sending logs");
        handleUserConfirmation(TLUserConfirmationSend);
    }
    return alwaysSend;
}

bool TLCrashes::userPromptedForConfirmation() {
    UserConfirmationHandler handler;
    std::vector<TLErrorReportPtr> reports;
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        // The handler and reports are copied so the handler runs without stateMutex_ held.
        handler = userConfirmationHandler_;
        reports = unprocessedReports_;
    }
    if (!handler) return false;
    if (isMainThread()) return handler(reports);
    bool answer = false;
    // From any other thread, the caller blocks until the main thread has run the handler.
    mainQueue().sync([&] { answer = handler(reports); });
    return answer;
}

void TLCrashes::notifyWithUserConfirmationOfInstance(unsigned answer) {
    bool usable;
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        // The call is accepted when a handler is set or when processing has run at least once.
        usable = userConfirmationHandler_ || unprocessedLogs_.has_value();
    }
    if (!usable) {
        TLLogError(kTag,
                   "Incorrect usage of notifyWithUserConfirmation: it should only be called from "
                   "userConfirmationHandler. For more information refer to the documentation.");
        return;
    }
    handleUserConfirmation(answer);
}

void TLCrashes::handleUserConfirmation(unsigned answer) {
    std::vector<TLAppleErrorLogPtr> logs;
    std::vector<TLErrorReportPtr> reports;
    std::vector<std::string> paths;
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        // The work uses snapshots of the pending vectors and takes the lock again only through
        // removeCrashFile and clearUnprocessedReports.
        if (unprocessedLogs_) logs = *unprocessedLogs_;
        reports = unprocessedReports_;
        paths = unprocessedFilePaths_;
    }
    // Declining deletes each file and its wrapper exception. Nothing is sent.
    if (answer == TLUserConfirmationDontSend) {
        for (size_t i = 0; i < paths.size(); ++i) {
            removeCrashFile(paths[i]);
            if (i < reports.size())
                TLWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(reports[i]->incidentIdentifier());
        }
    } else {
        if (answer == TLUserConfirmationAlways)
            TLTelemetryUserDefaults::shared().setObject(Value(true), kUserConfirmationKey);
        auto delegate = currentDelegate();
        // Only indices present in all three vectors are sent. clearUnprocessedReports below still
        // drops any extra entries.
        for (size_t i = 0; i < reports.size() && i < logs.size() && i < paths.size(); ++i) {
            const auto& log = logs[i];
            const auto& report = reports[i];
            std::vector<TLErrorAttachmentLogPtr> attachments;
            std::optional<std::vector<TLErrorAttachmentLogPtr>> given;
            if (delegate) given = delegate->attachmentsWithCrashes(*this, report);
            if (given) {
                attachments = *given;
                for (auto& attachment : attachments)
                    if (attachment && !attachment->device) attachment->device = log->device;
            } else {
                TLLogDebug(kTag, "attachmentsWithCrashes is not implemented");
            }
            if (log->timestamp) {
                // The session and user id are those in effect at the crash time, which is why
                // clearContextHistoryAndKeepCurrentSession runs only after every log has been
                // handled.
                log->sid = TLSessionContext::sharedInstance()->sessionIdAt(*log->timestamp);
                log->userId = TLUserIdContext::sharedInstance()->userIdAt(*log->timestamp);
            }
            if (channelUnit_) channelUnit_->enqueueItem(log, 2);
            // Attachments are tied to the report's incident identifier, or to an empty id when
            // there is none. An empty id then fails validation and the attachment is dropped.
            sendErrorAttachmentsOfInstance(attachments, report->incidentIdentifier().value_or(""));
            removeCrashFile(paths[i]);
            TLWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(report->incidentIdentifier());
        }
    }
    clearUnprocessedReports();
    clearContextHistoryAndKeepCurrentSession();
}

bool TLCrashes::validatePropertiesForAttachment(const TLErrorAttachmentLog& attachment) {
    // A field counts only when it is present and non-empty.
    auto filled = [](const OptString& s) { return s && !s->empty(); };
    return filled(attachment.errorId) && filled(attachment.attachmentId) && attachment.data &&
           !attachment.data->empty() && filled(attachment.contentType);
}

void TLCrashes::sendErrorAttachmentsOfInstance(const std::vector<TLErrorAttachmentLogPtr>& attachments,
                                               const std::string& errorId) {
    for (const auto& attachment : attachments) {
        if (!attachment) continue;
        // The id is written into the caller's attachment objects before validation, so it
        // overrides any id they held.
        attachment->errorId = errorId;
        if (!validatePropertiesForAttachment(*attachment)) {
            TLLogError(kTag, "Not all required fields are present in TLErrorAttachmentLog.");
            continue;
        }
        // Attachments over kMaxAttachmentSize bytes are logged and skipped.
        if (attachment->data->size() > kMaxAttachmentSize) {
            TLLogError(kTag, "Discarding attachment with size above %u bytes: size=%tu, fileName=%@.",
                       static_cast<unsigned>(kMaxAttachmentSize), attachment->data->size(),
                       attachment->filename.value_or("(null)"));
            continue;
        }
        if (channelUnit_) channelUnit_->enqueueItem(attachment, 1);
    }
}

void TLCrashes::clearUnprocessedReports() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    // Clears the logs without resetting them, so the "processing ran" state stays engaged.
    if (unprocessedLogs_) unprocessedLogs_->clear();
    unprocessedReports_.clear();
    unprocessedFilePaths_.clear();
}

std::vector<TLErrorReportPtr> TLCrashes::unprocessedCrashReportsOfInstance() {
    // Wait then signal works as a gate: the first caller blocks until the delayed run signals,
    // takes the count from 1 to 0, and puts it back to 1 so every later caller passes at once.
    delayedProcessingSemaphore_.wait();
    delayedProcessingSemaphore_.signal();
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return unprocessedReports_;
}

bool TLCrashes::sendCrashReportsOrAwaitUserConfirmationForFilteredIds(const std::set<std::string>& ids) {
    std::vector<std::string> dropped;
    std::vector<TLErrorReportPtr> droppedReports;
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        std::vector<TLAppleErrorLogPtr> logs;
        std::vector<TLErrorReportPtr> reports;
        std::vector<std::string> paths;
        for (size_t i = 0; i < unprocessedReports_.size(); ++i) {
            // A report with no incident identifier never matches, so it is dropped.
            const auto& id = unprocessedReports_[i]->incidentIdentifier();
            if (id && ids.count(*id)) {
                if (unprocessedLogs_ && i < unprocessedLogs_->size()) logs.push_back((*unprocessedLogs_)[i]);
                reports.push_back(unprocessedReports_[i]);
                paths.push_back(unprocessedFilePaths_[i]);
            } else {
                droppedReports.push_back(unprocessedReports_[i]);
                dropped.push_back(unprocessedFilePaths_[i]);
            }
        }
        // The filtered vectors replace the pending ones while the lock is still held.
        unprocessedLogs_ = logs;
        unprocessedReports_ = reports;
        unprocessedFilePaths_ = paths;
    }
    // Dropped files and wrapper exceptions are deleted outside the lock.
    for (size_t i = 0; i < dropped.size(); ++i) {
        removeCrashFile(dropped[i]);
        TLWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(droppedReports[i]->incidentIdentifier());
    }
    // In manual mode without always-send, this only logs that it is awaiting confirmation.
    return sendCrashReportsOrAwaitUserConfirmation();
}

// ---- send events ----

void TLCrashes::forwardSendEvent(const TLLogPtr& log, int which, const std::optional<Error>& error) {
    // Only crash logs reach the delegate. Handled errors and attachments sent on the same channel
    // are ignored here.
    auto crashLog = std::dynamic_pointer_cast<TLAppleErrorLog>(log);
    auto delegate = currentDelegate();
    if (!crashLog || !delegate) return;
    auto report = TLErrorLogFormatter::errorReportFromLog(*crashLog);
    std::weak_ptr<TLCrashes> weak = selfPtr();
    // The delegate is captured strongly so it survives until the main thread runs the block, while
    // the service is held only weakly.
    TLDispatcherUtil::performBlockOnMainThread([weak, delegate, report, which, error] {
        auto crashes = weak.lock();
        if (!crashes) return;
        if (which == 0) delegate->crashesWillSendErrorReport(*crashes, report);
        if (which == 1) delegate->crashesDidSucceedSendingErrorReport(*crashes, report);
        if (which == 2) delegate->crashesDidFailSendingErrorReport(*crashes, report, error);
    });
}

// Event codes used by forwardSendEvent: 0 will send, 1 succeeded, 2 failed with an optional error.
void TLCrashes::channelWillSendLog(TLChannelProtocol&, const TLLogPtr& log) { forwardSendEvent(log, 0, std::nullopt); }
void TLCrashes::channelDidSucceedSendingLog(TLChannelProtocol&, const TLLogPtr& log) {
    forwardSendEvent(log, 1, std::nullopt);
}
void TLCrashes::channelDidFailSendingLog(TLChannelProtocol&, const TLLogPtr& log, const std::optional<Error>& error) {
    forwardSendEvent(log, 2, error);
}

// ---- memory warnings and handled errors ----

std::shared_ptr<TLMemoryPressureSource> TLCrashes::memoryPressureSource() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return memoryPressureSource_;
}

void TLCrashes::didReceiveMemoryWarning() {
    TLLogDebug(kTag, "The application received a low memory warning.");
    // Stored persistently so the next launch can report it through
    // processMemoryWarningInLastSession.
    TLTelemetryUserDefaults::shared().setObject(Value(true), kMemoryWarningKey);
}

void TLCrashes::processMemoryWarningInLastSession() {
    // While disabled, the stored flag is neither read nor cleared.
    if (!isEnabled()) return;
    Value stored = TLTelemetryUserDefaults::shared().objectForKey(kMemoryWarningKey);
    didReceiveMemoryWarningInLastSession_ = stored.isNumber() && stored.asBool();
    if (didReceiveMemoryWarningInLastSession_) {
        TLLogDebug(kTag, "The application received a low memory warning in the last session.");
    }
    // Read once: the key is removed so a warning is reported for one following session only.
    TLTelemetryUserDefaults::shared().removeObjectForKey(kMemoryWarningKey);
}

OptString TLCrashes::trackErrorOfInstance(const TLExceptionModelPtr& exception,
                                          const std::optional<Value::Dictionary>& properties,
                                          const std::vector<TLErrorAttachmentLogPtr>& attachments) {
    // Holds the service lock for the whole call, so enabling or disabling cannot change state part
    // way through.
    std::lock_guard<std::recursive_mutex> lock(this->lock());
    if (!canBeUsed() || !isEnabled()) return std::nullopt;
    auto log = std::make_shared<TLHandledErrorLog>();
    log->userId = TLUserIdContext::sharedInstance()->userId();
    // A fresh random id, returned so the caller can link attachments to this error later.
    log->errorId = UUID::random().string();
    log->exception = exception;
    if (properties && properties->size() > 0) {
        // Properties are validated only when present and non-empty.
        log->properties = TLUtility::validateProperties(*properties, "ErrorLog: " + *log->errorId, *log->type);
    }
    if (channelUnit_) channelUnit_->enqueueItem(log, 1);
    // Attachments share the error's id.
    if (!attachments.empty()) sendErrorAttachmentsOfInstance(attachments, *log->errorId);
    return log->errorId;
}

TLErrorReportPtr TLCrashes::buildHandledErrorReportWithErrorID(const std::string& errorId) {
    // A report that holds only the id, the app start time, the current time and the device.
    return std::make_shared<TLErrorReport>(errorId, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                           appStartTime_, TLUtility::currentDate(), std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt,
                                           TLDeviceTracker::sharedInstance()->device(), 0);
}

void TLCrashes::applicationWillEnterForeground() {
    // Asks for processing again. The token stops it once a run has happened.
    if (!crashFiles().empty()) startDelayedCrashProcessing();
}

// ---- class interface ----

void TLCrashes::setDelegate(const std::shared_ptr<TLCrashesDelegate>& delegate) {
    auto crashes = sharedInstance();
    std::lock_guard<std::recursive_mutex> lock(crashes->stateMutex_);
    // The delegate is held weakly, so the app must keep it alive. Once it is freed,
    // currentDelegate returns null.
    crashes->delegate_ = delegate;
}

std::shared_ptr<TLCrashesDelegate> TLCrashes::delegate() { return sharedInstance()->currentDelegate(); }

std::shared_ptr<TLCrashesDelegate> TLCrashes::currentDelegate() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return delegate_.lock();
}

void TLCrashes::setUserConfirmationHandler(UserConfirmationHandler handler) {
    auto crashes = sharedInstance();
    std::lock_guard<std::recursive_mutex> lock(crashes->stateMutex_);
    // Replaces the handler for later confirmation rounds. Copies already taken by
    // userPromptedForConfirmation are not affected.
    crashes->userConfirmationHandler_ = std::move(handler);
}

TLCrashes::UserConfirmationHandler TLCrashes::userConfirmationHandler() {
    auto crashes = sharedInstance();
    std::lock_guard<std::recursive_mutex> lock(crashes->stateMutex_);
    return crashes->userConfirmationHandler_;
}

void TLCrashes::notifyWithUserConfirmation(unsigned answer) {
    sharedInstance()->notifyWithUserConfirmationOfInstance(answer);
}
// These flags are read without the lock. They are written during start and enable.
bool TLCrashes::hasCrashedInLastSession() { return sharedInstance()->didCrashInLastSession_; }
TLErrorReportPtr TLCrashes::lastSessionCrashReport() { return sharedInstance()->getLastSessionCrashReport(); }
bool TLCrashes::hasReceivedMemoryWarningInLastSession() {
    return sharedInstance()->didReceiveMemoryWarningInLastSession_;
}
// Takes effect only if called before the first successful configure.
void TLCrashes::disableMachExceptionHandler() { sharedInstance()->enableMachExceptionHandler_ = false; }

TLErrorReportPtr TLCrashes::getLastSessionCrashReport() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return lastSessionCrashReport_;
}

std::vector<std::string> TLCrashes::crashFiles() const {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return crashFiles_;
}

OptString TLCrashes::trackError(const Error& error, const std::optional<Value::Dictionary>& properties,
                                const std::vector<TLErrorAttachmentLogPtr>& attachments) {
    return sharedInstance()->trackErrorOfInstance(TLExceptionModel::initWithError(error), properties, attachments);
}

OptString TLCrashes::trackException(const TLExceptionModelPtr& exception,
                                    const std::optional<Value::Dictionary>& properties,
                                    const std::vector<TLErrorAttachmentLogPtr>& attachments) {
    return sharedInstance()->trackErrorOfInstance(exception, properties, attachments);
}

void TLCrashes::generateTestCrash() {
    auto crashes = sharedInstance();
    {
        std::unique_lock<std::recursive_mutex> lock(crashes->lock());
        if (crashes->canBeUsed()) {
            // The log message calls environment 0 the App Store, and there the call is ignored.
            if (TLUtility::currentAppEnvironment() == 0) {
                TLLogWarning(
                    kTag, "GenerateTestCrash was just called in an App Store environment. The call will be ignored.");
            } else {
                if (TLTelemetry::isDebuggerAttached()) {
                    TLLogWarning(kTag, "The debugger is attached. The following crash cannot be detected by the SDK!");
                }
                // Traps while still holding the service lock, so the process ends here.
                __builtin_trap();
            }
        }
    }
}

void TLCrashes::applicationDidReportException(const Exception& exception) {
    auto crashes = sharedInstance();
    // The stored handler is skipped while a debugger is attached, and when configuration captured
    // none.
    if (!TLTelemetry::isDebuggerAttached() && crashes->exceptionHandler_) crashes->exceptionHandler_(exception);
}

void TLCrashes::sendErrorAttachments(const std::vector<TLErrorAttachmentLogPtr>& attachments,
                                     const std::string& errorId) {
    sharedInstance()->sendErrorAttachmentsOfInstance(attachments, errorId);
}

std::vector<TLErrorReportPtr> TLCrashes::unprocessedCrashReports() {
    return sharedInstance()->unprocessedCrashReportsOfInstance();
}

// ---- wrapper helper ----

namespace {
std::mutex g_setupMutex;
// Held weakly, so a wrapper that frees its setup delegate stops receiving setup calls.
std::weak_ptr<TLCrashHandlerSetupDelegate> g_setupDelegate;
}  // namespace

void TLWrapperCrashesHelper::setCrashHandlerSetupDelegate(
    const std::shared_ptr<TLCrashHandlerSetupDelegate>& delegate) {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    g_setupDelegate = delegate;
}
std::shared_ptr<TLCrashHandlerSetupDelegate> TLWrapperCrashesHelper::crashHandlerSetupDelegate() {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    return g_setupDelegate.lock();
}
void TLWrapperCrashesHelper::setAutomaticProcessing(bool enabled) {
    // Should be set before processing runs, since processCrashReports and the delayed start read
    // it.
    TLCrashes::sharedInstance()->setAutomaticProcessingEnabled(enabled);
}
bool TLWrapperCrashesHelper::automaticProcessing() {
    return TLCrashes::sharedInstance()->isAutomaticProcessingEnabled();
}
std::vector<TLErrorReportPtr> TLWrapperCrashesHelper::unprocessedCrashReports() {
    return TLCrashes::unprocessedCrashReports();
}
bool TLWrapperCrashesHelper::sendCrashReportsOrAwaitUserConfirmationForFilteredIds(const std::set<std::string>& ids) {
    return TLCrashes::sharedInstance()->sendCrashReportsOrAwaitUserConfirmationForFilteredIds(ids);
}
void TLWrapperCrashesHelper::sendErrorAttachments(const std::vector<TLErrorAttachmentLogPtr>& attachments,
                                                  const std::string& incidentIdentifier) {
    TLCrashes::sendErrorAttachments(attachments, incidentIdentifier);
}
TLErrorReportPtr TLWrapperCrashesHelper::buildHandledErrorReportWithErrorID(const std::string& errorId) {
    // The instance method does not lock, and the report it builds holds no crash data.
    return TLCrashes::sharedInstance()->buildHandledErrorReportWithErrorID(errorId);
}

}  // namespace fm
