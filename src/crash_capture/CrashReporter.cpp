#include "crash_capture/CrashReporter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "crash_capture/ImageList.h"
#include "crash_capture/LogWriter.h"
#include "crash_capture/SignalHandler.h"
#include "crash_capture/Symbols.h"
#include "crash_capture/ThreadState.h"
#include "crash_capture/ThreadSuspend.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UncaughtException.h"

namespace {

// The crash-time context, prepared at enable and read without locks from the crash path.
struct SignalHandlerContext {
    fmcrash_log_writer writer;
    char* path;
};
SignalHandlerContext signal_handler_context;
FMCrashReporterCallbacks crashCallbacks;
fmcrash_async_image_list shared_image_list;
bool enforceOne = false;
std::mutex enforceOneLock;
std::atomic<int32_t> exception_is_handled{0};
// The thread writing the crash report, 0 before a crash. The first crashing thread wins; the others wait.
std::atomic<int32_t> crashing_thread{0};

const int monitored_signals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};

std::mutex& bundleLock() {
    static std::mutex lock;
    return lock;
}
FMCrashBundle& mainBundleStorage() {
    static FMCrashBundle bundle;
    return bundle;
}

// Whether the enabled reporter's reports name symbols from the images' static symbol tables; the crash path reads
// the tables not read yet only then.
bool crash_reads_symbol_tables = false;

bool readsSymbolTables(const FMCrashReporterConfig& config) {
    return (config.mapToAsyncSymbolicationStrategy() & FMCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE) != 0;
}

// Reads the static symbol tables of the images the last sync added on a thread of its own: opening and reading
// the file of each of some two hundred libraries one after another would hold the caller (start-up) for
// milliseconds. A crash before they are read reads the rest itself before writing its report.
void readImageSymbolsLater() {
    // (Where no thread can be started, they are read here.)
    if (fm::runJob("starting the symbol tables' reading",
                   [] { std::thread([] { fmcrash_async_image_list_map_symbols(&shared_image_list); }).detach(); }))
        fmcrash_async_image_list_map_symbols(&shared_image_list);
}

// Class set-up: the image list and the park signal, so that live reports work before enable. The images are
// described from memory; their files' static symbol tables are read only for a reporter that names symbols from
// them (at enable, or before a live report).
void initializeClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        fmcrash_nasync_image_list_init(&shared_image_list, fmcrash_task_self());
        fmcrash_nasync_image_list_defer_symbols(&shared_image_list);
        fmcrash_nasync_image_list_sync(&shared_image_list);
        fmcrash_nasync_thread_support_install();
    });
}

[[noreturn]] void raiseException(const std::string& reason) {
    fmcrash_log("FMCrashReporterException: " + reason);
    abort();
}

// Writes a report to the context's path. Async-signal-safe.
fmcrash_error_t fmcrash_write_report(SignalHandlerContext* context, fmcrash_thread_t crashed_thread,
                                     const fmcrash_async_thread_state* current_state,
                                     const fmcrash_log_crash_info* crash_info) {
    int fd = open(context->path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return FMCRASH_EINTERNAL;
    fchmod(fd, 0600);  // a report left by an older version may be readable by others
    fmcrash_async_file file;
    fmcrash_async_file_init(&file, fd, FMCRASH_REPORT_LIMIT_BYTES);
    fmcrash_error_t result = fmcrash_log_writer_write(&context->writer, crashed_thread, &shared_image_list, &file,
                                                      crash_info, current_state);
    bool closed = fmcrash_log_writer_close(&context->writer) == FMCRASH_ESUCCESS;
    closed = fmcrash_async_file_close(&file) && closed;
    return closed ? result : FMCRASH_EINTERNAL;
}

void reset_monitored_signals() {
    for (int monitored : monitored_signals) {
        struct sigaction action;
        fmcrash_async_memset(&action, 0, sizeof(action));
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(monitored, &action, nullptr);
    }
}

bool signal_handler_callback(int signo, siginfo_t* info, ucontext_t* uap, void* context,
                             const FMCrashSignalHandlerCallback*) {
    // One report per crash: the first crashing thread writes it and ends the process; a thread that crashes
    // meanwhile waits for that, so it neither truncates the report nor ends the process half-way through it.
    // A fault of the writing thread itself goes to the default action (the chain re-raises it).
    fmcrash_thread_t self = fm_mach_thread_self();
    int32_t writer = 0;
    if (!crashing_thread.compare_exchange_strong(writer, self)) {
        if (writer != self) fmcrash_async_hold_thread(uap);
        reset_monitored_signals();
        return false;
    }
    // Objects loaded since the list was last brought up to date, and the static symbols not read yet when the
    // report names symbols from them.
    fmcrash_async_image_list_catch_up(&shared_image_list);
    if (crash_reads_symbol_tables) fmcrash_async_image_list_map_symbols(&shared_image_list);
    fmcrash_async_thread_state state;
    fmcrash_async_thread_state_mcontext_init(&state, uap);
    // Signals sent by a process (kill, raise, abort, sigqueue) carry the sender's id where a fault has its address.
    uint64_t address = info->si_code > 0 ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info->si_addr)) : 0;
    fmcrash_log_crash_info crash_info = {{signo, info->si_code, address}, nullptr};
    fmcrash_error_t result = fmcrash_write_report(static_cast<SignalHandlerContext*>(context), self, &state,
                                                  &crash_info);
    if (result == FMCRASH_ESUCCESS && crashCallbacks.handler != nullptr)
        crashCallbacks.handler(info, uap, crashCallbacks.context);
    // From here on the re-raise ends the process.
    reset_monitored_signals();
    return false;
}

void uncaught_exception_handler(const fm::Exception& exception) {
    int32_t expected = 0;
    if (!exception_is_handled.compare_exchange_strong(expected, 1)) return;
    fmcrash_log_writer_set_exception(&signal_handler_context.writer, exception.name, &exception.reason,
                                     exception.callStackReturnAddresses);
    abort();
}

std::string replaceSlashes(std::string text) {
    for (char& c : text)
        if (c == '/') c = '_';
    return text;
}

}  // namespace

// ---- bundle ----

FMCrashBundle FMCrashBundle::mainBundle() {
    std::lock_guard<std::mutex> guard(bundleLock());
    return mainBundleStorage();
}

void FMCrashBundle::setMainBundle(const FMCrashBundle& bundle) {
    std::lock_guard<std::mutex> guard(bundleLock());
    mainBundleStorage() = bundle;
}

std::string fmcrash_report_directory(const std::string& base, const std::string& applicationIdentifier) {
    return fm::files::appendingPathComponent(fm::files::appendingPathComponent(base, "com.tarnwick.crashcapture.data"),
                                             replaceSlashes(applicationIdentifier));
}

// ---- reporter ----

std::shared_ptr<FMCrashReporter> FMCrashReporter::sharedReporter() {
    static std::shared_ptr<FMCrashReporter> shared = initWithBundle(FMCrashBundle::mainBundle(),
                                                                    FMCrashReporterConfig::defaultConfiguration());
    return shared;
}

std::shared_ptr<FMCrashReporter> FMCrashReporter::init() {
    return initWithConfiguration(FMCrashReporterConfig::defaultConfiguration());
}

std::shared_ptr<FMCrashReporter> FMCrashReporter::initWithConfiguration(const FMCrashReporterConfig& configuration) {
    return initWithBundle(FMCrashBundle::mainBundle(), configuration);
}

std::shared_ptr<FMCrashReporter> FMCrashReporter::initWithBundle(const FMCrashBundle& bundle,
                                                                 const FMCrashReporterConfig& configuration) {
    std::string identifier;
    if (bundle.bundleIdentifier) {
        identifier = *bundle.bundleIdentifier;
    } else {
        auto process = FMCrashProcessInfo::currentProcessInfo();
        if (!process || !process->processName()) {
            fmcrash_log("FMCrashReporterException: Can not determine process identifier or process name");
            return nullptr;
        }
        identifier = *process->processName();
        fmcrash_log("Warning -- bundle identifier, using process name " + identifier);
    }
    std::string version;
    if (bundle.bundleVersion) {
        version = *bundle.bundleVersion;
    } else {
        fmcrash_log("Warning -- bundle version unavailable");
    }
    return initWithApplicationIdentifier(identifier, version, bundle.shortVersionString, configuration);
}

std::shared_ptr<FMCrashReporter> FMCrashReporter::initWithApplicationIdentifier(
    const std::string& applicationIdentifier, const std::string& appVersion,
    const std::optional<std::string>& appMarketingVersion, const FMCrashReporterConfig& configuration) {
    initializeClass();
    std::shared_ptr<FMCrashReporter> reporter(new FMCrashReporter);
    reporter->config_ = configuration;
    reporter->applicationIdentifier_ = applicationIdentifier;
    reporter->applicationVersion_ = appVersion;
    reporter->applicationMarketingVersion_ = appMarketingVersion;
    std::string base = configuration.basePath ? *configuration.basePath : fm::files::cacheHome();
    reporter->crashReportDirectory_ = fmcrash_report_directory(base, applicationIdentifier);
    return reporter;
}

std::string FMCrashReporter::crashReportPath() const {
    return fm::files::appendingPathComponent(crashReportDirectory_, "live_report.fmcrash");
}

bool FMCrashReporter::enableCrashReporter() { return enableCrashReporterAndReturnError(nullptr); }

bool FMCrashReporter::enableCrashReporterAndReturnError(fm::Error* error) {
    {
        std::lock_guard<std::mutex> guard(enforceOneLock);
        if (enforceOne) {
            fmcrash_populate_error(error, FMCrashReporterErrorResourceBusy,
                                   "A FMCrashReporter instance has already been enabled");
            return false;
        }
        enforceOne = true;
    }
    if (enabled_) raiseException("The crash reporter has already been enabled");

    // Owner only, like everything else the program keeps; folders an older version made open are closed.
    std::string queued = fm::files::appendingPathComponent(crashReportDirectory_, "queued_reports");
    if (!fm::files::createDirectory(queued, true, error, 0700)) return false;
    for (const std::string& folder :
         {fm::files::deletingLastPathComponent(crashReportDirectory_), crashReportDirectory_, queued})
        chmod(folder.c_str(), 0700);

    fmcrash_nasync_image_list_sync(&shared_image_list);
    crash_reads_symbol_tables = readsSymbolTables(config_);
    if (crash_reads_symbol_tables) readImageSymbolsLater();
    signal_handler_context.path = strdup(crashReportPath().c_str());
    fmcrash_log_writer_init(&signal_handler_context.writer, applicationIdentifier_, applicationVersion_,
                            applicationMarketingVersion_ ? &*applicationMarketingVersion_ : nullptr,
                            config_.mapToAsyncSymbolicationStrategy(), false);
    if (customData_) fmcrash_log_writer_set_custom_data(&signal_handler_context.writer, &*customData_);

    uint64_t type = config_.signalHandlerType;
    if (type == 1) {
        fmcrash_log("Kernel exception capture is not available on this system; using signal capture");
        type = 0;
    }
    if (type == 0) {
        FMCrashSignalHandler* handler = FMCrashSignalHandler::sharedHandler();
        if (handler == nullptr) {
            fmcrash_populate_error(error, FMCrashReporterErrorUnknown, "Could not initialize alternative signal stack");
            return false;
        }
        for (int signo : monitored_signals)
            if (!handler->registerHandlerForSignal(signo, signal_handler_callback, &signal_handler_context, error))
                return false;
    }
    if (config_.shouldRegisterUncaughtExceptionHandler) fm::setUncaughtExceptionHandler(uncaught_exception_handler);
    enabled_ = true;
    return true;
}

bool FMCrashReporter::hasPendingCrashReport() const { return fm::files::fileExists(crashReportPath()); }

std::optional<std::vector<uint8_t>> FMCrashReporter::loadPendingCrashReportData() const {
    return loadPendingCrashReportDataAndReturnError(nullptr);
}

std::optional<std::vector<uint8_t>> FMCrashReporter::loadPendingCrashReportDataAndReturnError(fm::Error* error) const {
    return fm::files::readFile(crashReportPath(), error);
}

bool FMCrashReporter::purgePendingCrashReport() { return purgePendingCrashReportAndReturnError(nullptr); }

bool FMCrashReporter::purgePendingCrashReportAndReturnError(fm::Error* error) {
    return fm::files::removeItem(crashReportPath(), error);
}

std::optional<std::vector<uint8_t>> FMCrashReporter::generateLiveReport() {
    return generateLiveReportWithThread(fm_mach_thread_self(), nullptr);
}

std::optional<std::vector<uint8_t>> FMCrashReporter::generateLiveReportAndReturnError(fm::Error* error) {
    return generateLiveReportWithThread(fm_mach_thread_self(), error);
}

std::optional<std::vector<uint8_t>> FMCrashReporter::generateLiveReportWithThread(fmcrash_thread_t thread) {
    return generateLiveReportWithThread(thread, nullptr);
}

__attribute__((noinline)) std::optional<std::vector<uint8_t>> FMCrashReporter::generateLiveReportWithThread(
    fmcrash_thread_t thread, fm::Error* error) {
    std::string path = fm::files::appendingPathComponent(fm::files::temporaryDirectory(), "live_crash_report.XXXXXX");
    std::vector<char> name(path.begin(), path.end());
    name.push_back(0);
    int fd = mkstemp(name.data());
    if (fd < 0) {
        fmcrash_populate_posix_error(error, errno, fm::localized("Failed to create temporary path"));
        return std::nullopt;
    }
    path = name.data();

    fmcrash_log_writer writer;
    fmcrash_log_writer_init(&writer, applicationIdentifier_, applicationVersion_,
                            applicationMarketingVersion_ ? &*applicationMarketingVersion_ : nullptr,
                            config_.mapToAsyncSymbolicationStrategy(), true);
    fmcrash_async_file file;
    fmcrash_async_file_init(&file, fd, FMCRASH_REPORT_LIMIT_BYTES);
    if (customData_) fmcrash_log_writer_set_custom_data(&writer, &*customData_);

    fmcrash_log_crash_info crash_info = {
        {SIGTRAP, TRAP_TRACE, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)))},
        nullptr};
    fmcrash_nasync_image_list_sync(&shared_image_list);
    // A live report that names symbols names every function it can.
    if (readsSymbolTables(config_)) fmcrash_async_image_list_map_symbols(&shared_image_list);
    fmcrash_error_t result;
    if (thread == fm_mach_thread_self()) {
        result = fmcrash_log_writer_write_current(&writer, &shared_image_list, &file, &crash_info);
    } else {
        result = fmcrash_log_writer_write(&writer, thread, &shared_image_list, &file, &crash_info, nullptr);
    }
    fmcrash_log_writer_close(&writer);
    bool closed = fmcrash_async_file_close(&file);

    std::optional<std::vector<uint8_t>> data;
    if (result != FMCRASH_ESUCCESS || !closed) {
        fmcrash_log(std::string("Write failed with error ") +
                    fmcrash_async_strerror(result != FMCRASH_ESUCCESS ? result : FMCRASH_OUTPUT_ERR));
        fmcrash_populate_error(error, FMCrashReporterErrorUnknown,
                               fm::localized("Failed to write the crash report to disk"));
    } else {
        data = fm::files::readFile(path);
        if (!data)
            fmcrash_populate_error(error, FMCrashReporterErrorUnknown,
                                   fm::localized("Unable to open live crash report for reading"));
    }
    fmcrash_log_writer_free(&writer);
    if (unlink(path.c_str()) != 0)
        fmcrash_log(std::string("Failure occured deleting live crash report: ") + strerror(errno));
    return data;
}

void FMCrashReporter::setCrashCallbacks(const FMCrashReporterCallbacks& callbacks) {
    if (enabled_) raiseException("The crash reporter has already been enabled");
    if (callbacks.version != 0) {
        fmcrash_log("assertion failed: callbacks->version == 0");
        abort();
    }
    crashCallbacks.context = callbacks.context;
    crashCallbacks.handler = callbacks.handler;
}

void FMCrashReporter::setCustomData(const std::optional<std::vector<uint8_t>>& data) {
    customData_ = data;
    fmcrash_log_writer_set_custom_data(&signal_handler_context.writer, customData_ ? &*customData_ : nullptr);
}
