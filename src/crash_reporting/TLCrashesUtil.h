#pragma once
// The crash service's directories inside the SDK's data directory, and the hooks of a wrapping SDK: its
// crash-handler set-up delegate, and managed exceptions stored next to a crash report.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crash_reporting/TLErrorLogs.h"

class FMCrashReporter;

namespace fm {

class TLCrashesUtil {
public:
    // Each made (0700, like the SDK directory) the first time its name is asked for.
    static std::string crashesDir();
    static std::string logBufferDir();
    static std::string wrapperExceptionsDir();
    // The next call of each makes its directory again.
    static void resetDirectory();
};

// Asked by the crash service when it sets up its handlers; every method is optional.
class TLCrashHandlerSetupDelegate {
public:
    virtual ~TLCrashHandlerSetupDelegate() = default;
    virtual void willSetUpCrashHandlers() {}
    virtual void didSetUpCrashHandlers() {}
    // None: the delegate does not answer (the handler is enabled).
    virtual std::optional<bool> shouldEnableUncaughtExceptionHandler() { return std::nullopt; }
};

class TLWrapperCrashesHelper {
public:
    static void setCrashHandlerSetupDelegate(const std::shared_ptr<TLCrashHandlerSetupDelegate>& delegate);
    static std::shared_ptr<TLCrashHandlerSetupDelegate> crashHandlerSetupDelegate();
    static std::shared_ptr<TLCrashHandlerSetupDelegate> getCrashHandlerSetupDelegate() {
        return crashHandlerSetupDelegate();
    }
    static void setAutomaticProcessing(bool enabled);
    static bool automaticProcessing();
    static std::vector<TLErrorReportPtr> unprocessedCrashReports();
    static bool sendCrashReportsOrAwaitUserConfirmationForFilteredIds(const std::set<std::string>& ids);
    static void sendErrorAttachments(const std::vector<TLErrorAttachmentLogPtr>& attachments,
                                     const std::string& incidentIdentifier);
    static TLErrorReportPtr buildHandledErrorReportWithErrorID(const std::string& errorId);
};

class TLWrapperExceptionManager {
public:
    static void setCrashReporter(std::shared_ptr<FMCrashReporter> reporter);
    static void saveWrapperException(const std::shared_ptr<TLWrapperException>& exception);
    static void saveWrapperException(const std::shared_ptr<TLWrapperException>& exception,
                                     const std::string& baseFilename);
    static std::shared_ptr<TLWrapperException> loadWrapperExceptionWithUUIDString(const OptString& uuid);
    static std::shared_ptr<TLWrapperException> loadWrapperExceptionWithBaseFilename(const std::string& baseFilename);
    static void deleteWrapperExceptionWithUUIDString(const OptString& uuid);
    static void deleteWrapperExceptionWithBaseFilename(const std::string& baseFilename);
    static void deleteAllWrapperExceptions();
    static void correlateLastSavedWrapperExceptionToReport(const std::vector<TLErrorReportPtr>& reports);
    static void saveWrapperExceptionAndCrashReport(const std::shared_ptr<TLWrapperException>& exception);
    // Forgets the reporter and the exceptions held in memory (tests).
    static void reset();
};

}  // namespace fm
