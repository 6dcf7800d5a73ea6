#pragma once
// Turns a decoded crash report of the previous run into the crash log sent to the backend ("appleError"), and a
// crash log into the error report the application sees. No state; every operation is a class operation.
//
// On this platform: reports name the operating system 5 (Linux), whose symbol names keep their leading
// underscore (C++ names begin "_Z"); an image is inside the application when it lies in the folder of the
// process's executable (the executable itself is type 0); paths under "/home/<account>/" are sent as
// "/home/USER/...", and other paths that hold a "/home/" folder are not sent at all.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash_capture/CrashReport.h"
#include "crash_reporting/TLErrorLogs.h"

namespace fm {

class TLErrorLogFormatter {
public:
    static TLAppleErrorLogPtr errorLogFromCrashReport(const FMCrashReport& report);
    static TLErrorReportPtr errorReportFromCrashReport(const std::shared_ptr<FMCrashReport>& report);
    static TLErrorReportPtr errorReportFromLog(const TLAppleErrorLog& log);

    static std::string errorIdForCrashReport(const FMCrashReport& report);
    static void addProcessInfoAndApplicationPathTo(TLAppleErrorLog& log, const FMCrashReport& report);
    static std::shared_ptr<const FMCrashReportThreadInfo> findCrashedThreadInReport(const FMCrashReport& report);
    // Seconds since 2001.
    static double getAppLaunchTimeFromReport(const FMCrashReport& report);
    static double getCrashTimeFromReport(const FMCrashReport& report);
    static bool isCodeType64bit(uint64_t type);
    static std::string convertCodeTypeToString(uint64_t type);
    static std::string convertArchNameToString(uint64_t type, uint64_t subtype);
    static OptString extractExceptionReasonFromReport(const FMCrashReport& report);
    static OptString selectorRegisterValueFromReport(
        const FMCrashReport& report, const std::shared_ptr<const FMCrashReportThreadInfo>& crashedThread,
        uint64_t codeType);
    static std::vector<TLThreadPtr> extractThreadsFromReport(
        const FMCrashReport& report, const std::shared_ptr<const FMCrashReportThreadInfo>& crashedThread, bool is64bit);
    static std::string formatStackFrame(const FMCrashReportStackFrameInfo& frame, const FMCrashReport& report);
    static Value::Dictionary extractRegistersFromCrashedThread(
        const std::shared_ptr<const FMCrashReportThreadInfo>& crashedThread, bool is64bit);
    static std::vector<TLBinaryPtr> extractBinaryImagesFromReport(const FMCrashReport& report, bool is64bit);
    static std::vector<uint64_t> addressesFromReport(const FMCrashReport& report);
    static bool isBinaryWithStart(uint64_t start, uint64_t end, const std::vector<uint64_t>& addresses);
    // 0 the executable, 1 another image in the application's folder, 2 anything else.
    static int imageTypeForImagePath(const OptString& imagePath, const OptString& processPath);
    static std::string anonymizedPathFromPath(const OptString& path);
    static std::shared_ptr<TLDevice> deviceForTimestamp(double timestamp, const FMCrashReport& report);
    static OptString uuidRefToString(const std::optional<std::array<uint8_t, 16>>& uuid);
    static std::string formatAddress(uint64_t address, bool is64bit);
};

}  // namespace fm
