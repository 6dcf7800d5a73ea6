/*
 * Manages the crash service's three directories and its wrapper exceptions. Each directory is set
 * up once per flag: the telemetry directory and the sub-directory are restricted to 0700, until
 * resetDirectory clears the flags. Wrapper exceptions are archived to files in their directory,
 * named by a base name. The last one saved is paired with a crash report by process id and saved
 * again under that report's incident identifier. It is also kept in a map that loads check first.
 * One mutex guards the registered crash reporter and that map, and file work runs outside the
 * lock.
 */
#include "crash_reporting/TLCrashesUtil.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "crash_capture/CrashReporter.h"
#include "crash_reporting/TLCrashes.h"
#include "platform/foundation/Files.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {

// Each flag is set by the first ensureDirectory call for its directory and cleared by
// resetDirectory. The wrapper flag is also cleared by deleteAllWrapperExceptions.
std::atomic<bool> g_crashesDirCreated{false}, g_logBufferDirCreated{false}, g_wrapperDirCreated{false};

// The SDK directory and ours hold user ids and properties: only the user may enter them, also when an older
// version made them with wider rights.
std::string ensureDirectory(std::atomic<bool>& created, const char* component) {
    // exchange lets only the first caller since the last reset change rights and create the
    // directory. The relative component is returned whether or not creation succeeded.
    if (!created.exchange(true)) {
        chmod(TLUtility::telemetryDirectoryURL().c_str(), 0700);
        if (auto url = TLUtility::createDirectoryForPathComponent(std::string(component))) chmod(url->c_str(), 0700);
    }
    return component;
}

std::mutex g_wrapperMutex;
// The pointer is never deleted, so the reporter and the map stay usable even while static objects
// are being destroyed.
std::shared_ptr<FMCrashReporter>& crashReporter() {
    static auto* reporter = new std::shared_ptr<FMCrashReporter>;
    return *reporter;
}
std::map<std::string, std::shared_ptr<TLWrapperException>>& unprocessedWrapperExceptions() {
    static auto* map = new std::map<std::string, std::shared_ptr<TLWrapperException>>;
    return *map;
}
constexpr const char* kLastSavedWrapperException = "last_saved_wrapper_exception";

std::string wrapperPath(const std::string& name) { return TLCrashesUtil::wrapperExceptionsDir() + "/" + name; }

}  // namespace

std::string TLCrashesUtil::crashesDir() { return ensureDirectory(g_crashesDirCreated, "crashes"); }
std::string TLCrashesUtil::logBufferDir() { return ensureDirectory(g_logBufferDirCreated, "crasheslogbuffer"); }
std::string TLCrashesUtil::wrapperExceptionsDir() {
    return ensureDirectory(g_wrapperDirCreated, "crasheswrapperexceptions");
}

void TLCrashesUtil::resetDirectory() {
    g_crashesDirCreated = false;
    g_logBufferDirCreated = false;
    g_wrapperDirCreated = false;
}

// ---- wrapper exceptions ----

void TLWrapperExceptionManager::setCrashReporter(std::shared_ptr<FMCrashReporter> reporter) {
    std::lock_guard<std::mutex> lock(g_wrapperMutex);
    crashReporter() = std::move(reporter);
}

void TLWrapperExceptionManager::reset() {
    std::lock_guard<std::mutex> lock(g_wrapperMutex);
    crashReporter().reset();
    unprocessedWrapperExceptions().clear();
}

// Every save without a name overwrites the same file, so only the most recent exception is kept
// for correlation.
void TLWrapperExceptionManager::saveWrapperException(const std::shared_ptr<TLWrapperException>& exception) {
    saveWrapperException(exception, kLastSavedWrapperException);
}

void TLWrapperExceptionManager::saveWrapperException(const std::shared_ptr<TLWrapperException>& exception,
                                                     const std::string& baseFilename) {
    if (!exception) return;
    registerCrashesArchiveClasses();
    auto data = TLUtility::archiveKeyedData(Value(exception));
    if (!data) return;
    TLUtility::createFileAtPathComponent(wrapperPath(baseFilename), *data, true, true);
}

std::shared_ptr<TLWrapperException> TLWrapperExceptionManager::loadWrapperExceptionWithUUIDString(
    const OptString& uuid) {
    if (!uuid) return nullptr;
    {
        std::lock_guard<std::mutex> lock(g_wrapperMutex);
        auto it = unprocessedWrapperExceptions().find(*uuid);
        // An exception already correlated to a report is answered from memory, as the same shared
        // object, before the disk is tried.
        if (it != unprocessedWrapperExceptions().end()) return it->second;
    }
    return loadWrapperExceptionWithBaseFilename(*uuid);
}

std::shared_ptr<TLWrapperException> TLWrapperExceptionManager::loadWrapperExceptionWithBaseFilename(
    const std::string& baseFilename) {
    const std::string component = wrapperPath(baseFilename);
    if (!TLUtility::fileExistsForPathComponent(component)) {
        TLLogError(TLCrashes::kLogTag, "Exception data report doesn't exist on disk. File name: %@", baseFilename);
        return nullptr;
    }
    registerCrashesArchiveClasses();
    auto data = TLUtility::loadDataForPathComponent(component);
    auto exception = data ? TLUtility::unarchiveKeyedData(*data).objectAs<TLWrapperException>() : nullptr;
    if (!exception) {
        TLLogError(TLCrashes::kLogTag, "Could not read exception data stored on disk with file name %@", baseFilename);
        // An unreadable file is removed, so a later load logs that it does not exist instead of
        // failing to decode again.
        TLUtility::deleteItemForPathComponent(component);
    }
    return exception;
}

void TLWrapperExceptionManager::deleteWrapperExceptionWithUUIDString(const OptString& uuid) {
    if (uuid) deleteWrapperExceptionWithBaseFilename(*uuid);
}

void TLWrapperExceptionManager::deleteWrapperExceptionWithBaseFilename(const std::string& baseFilename) {
    TLUtility::deleteItemForPathComponent(wrapperPath(baseFilename));
}

void TLWrapperExceptionManager::deleteAllWrapperExceptions() {
    TLUtility::deleteItemForPathComponent(TLCrashesUtil::wrapperExceptionsDir());
    // Clearing the flag makes the next wrapperExceptionsDir call create the directory again with
    // 0700 rights.
    g_wrapperDirCreated = false;
}

void TLWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport(
    const std::vector<TLErrorReportPtr>& reports) {
    if (!TLUtility::fileExistsForPathComponent(wrapperPath(kLastSavedWrapperException))) return;
    auto exception = loadWrapperExceptionWithBaseFilename(kLastSavedWrapperException);
    // The last-saved file is consumed here, even when no report matches or the exception has no
    // process id.
    deleteWrapperExceptionWithBaseFilename(kLastSavedWrapperException);
    if (!exception || !exception->processId) return;
    for (const auto& report : reports) {
        // Only the first report with the exception's process id is used. If that report has no
        // incident identifier, the loop stops without storing anything.
        if (!report || report->appProcessIdentifier() != static_cast<uint64_t>(*exception->processId)) continue;
        if (!report->incidentIdentifier()) break;
        {
            std::lock_guard<std::mutex> lock(g_wrapperMutex);
            // Keyed by the incident identifier, so loadWrapperExceptionWithUUIDString with the
            // report's id finds it in memory, or on disk from the copy saved next.
            unprocessedWrapperExceptions()[*report->incidentIdentifier()] = exception;
        }
        saveWrapperException(exception, *report->incidentIdentifier());
        break;
    }
}

void TLWrapperExceptionManager::saveWrapperExceptionAndCrashReport(
    const std::shared_ptr<TLWrapperException>& exception) {
    std::shared_ptr<FMCrashReporter> reporter;
    {
        std::lock_guard<std::mutex> lock(g_wrapperMutex);
        // The shared pointer is copied under the lock and used without it, so a concurrent reset
        // cannot destroy the reporter while a report is being generated.
        reporter = crashReporter();
    }
    if (!reporter) {
        TLLogError(kTLLogTag, "Failed to save the crash report. CrashReporter wasn't initialized.");
        return;
    }
    // Written under the last-saved name, which correlateLastSavedWrapperExceptionToReport reads to
    // pair it with a report.
    saveWrapperException(exception);
    const std::string path = reporter->crashReportPath();
    const std::string directory = files::deletingLastPathComponent(path);
    // The report directory is restricted to the user (0700) and the report file to 0600, like the
    // SDK directories.
    if (!files::createDirectory(directory, true, nullptr, 0700)) {
        TLLogError(kTLLogTag, "Couldn't create a directory at path %@", directory);
        return;
    }
    auto data = reporter->generateLiveReport();
    if (data && files::writeFile(path, *data, true, nullptr, 0600)) {
        TLLogError(kTLLogTag, "Crash report was saved successfully at path %@", path);
    } else {
        TLLogError(kTLLogTag, "Couldn't save crash report at path %@", path);
    }
}

}  // namespace fm
