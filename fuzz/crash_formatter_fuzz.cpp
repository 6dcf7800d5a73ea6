// Stored crash files come from disk at a later launch and may be damaged or made by another version: every report
// the reader accepts must turn into a crash log and an error report without crashing, with every address padded
// to its width and a JSON text the ingestion can take.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crash_capture/CrashReport.h"
#include "crash_reporting/TLErrorLogFormatter.h"
#include "telemetry/TLLogger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The formatter reads the SDK's settings and files: keep them out of the user's folders.
    char folder[] = "/tmp/fablemark-formatter-fuzz-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) setenv(name, folder, 1);
    fm::TLLogger::setCurrentLogLevel(fm::TLLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fm::Error error;
    auto report = FMCrashReport::initWithData(data, size, &error);
    if (!report) return 0;
    auto log = fm::TLErrorLogFormatter::errorLogFromCrashReport(*report);
    if (!log->errorId || !log->osExceptionAddress || !log->threads || !log->binaries) std::abort();
    const bool is64 = fm::TLErrorLogFormatter::isCodeType64bit(log->primaryArchitectureId.value_or(0));
    for (const auto& thread : *log->threads)
        for (const auto& frame : thread->frames)
            if (frame->address->size() < (is64 ? 18u : 10u)) std::abort();
    if (!log->serializeLogWithPrettyPrinting(false)) std::abort();
    if (!fm::TLErrorLogFormatter::errorReportFromLog(*log)) std::abort();
    return 0;
}
