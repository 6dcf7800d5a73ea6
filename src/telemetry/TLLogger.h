#pragma once
// The telemetry SDK's leveled log. Every line goes through logMessage() to the current handler; the default
// handler writes "[tag] LEVEL: function/line message" to the system log when the level is at least the
// current level, building the message only then.
#include <functional>
#include <string>

#include "platform/foundation/Text.h"

namespace fm {

enum TLLogLevel : unsigned {
    TLLogLevelVerbose = 2,
    TLLogLevelDebug = 3,
    TLLogLevelInfo = 4,
    TLLogLevelWarning = 5,
    TLLogLevelError = 6,
    TLLogLevelAssert = 7,
    TLLogLevelNone = 99,
};

// Yields the message text; called at most while the handler runs (it may refer to the caller's locals).
using TLLogMessageProvider = std::function<std::string()>;
using TLLogHandler = std::function<void(const TLLogMessageProvider& message, unsigned level, const std::string& tag,
                                        const char* file, const char* function, unsigned line)>;

class TLLogger {
public:
    // Initially 7 (assert).
    static unsigned currentLogLevel();
    // Sets the level and marks it as chosen by the application.
    static void setCurrentLogLevel(unsigned level);
    static TLLogHandler logHandler();
    // Replaces the handler (none restores the default) and marks the level as chosen by the application.
    static void setLogHandler(TLLogHandler handler);
    static bool isUserDefinedLogLevel();
    static void setIsUserDefinedLogLevel(bool value);

    // Hands the line to the handler; no level test here.
    static void logMessage(const TLLogMessageProvider& message, unsigned level, const std::string& tag,
                           const char* file, const char* function, unsigned line);

    // "VERBOSE", "DEBUG", "INFO", "WARNING", "ERROR", "ASSERT"; empty for other levels.
    static std::string levelName(unsigned level);
    // The class and member name of a __PRETTY_FUNCTION__ text ("TLChannelUnitDefault::flushQueue").
    static std::string functionName(const char* prettyFunction);
    // The default handler.
    static void defaultHandler(const TLLogMessageProvider& message, unsigned level, const std::string& tag,
                               const char* file, const char* function, unsigned line);
};

}  // namespace fm

#define TL_LOG(level, tag, ...)                                                                                      \
    ::fm::TLLogger::logMessage([&]() -> std::string { return ::fm::format(__VA_ARGS__); }, (level), (tag), __FILE__, \
                               __PRETTY_FUNCTION__, __LINE__)
#define TLLogVerbose(tag, ...) TL_LOG(::fm::TLLogLevelVerbose, tag, __VA_ARGS__)
#define TLLogDebug(tag, ...) TL_LOG(::fm::TLLogLevelDebug, tag, __VA_ARGS__)
#define TLLogInfo(tag, ...) TL_LOG(::fm::TLLogLevelInfo, tag, __VA_ARGS__)
#define TLLogWarning(tag, ...) TL_LOG(::fm::TLLogLevelWarning, tag, __VA_ARGS__)
#define TLLogError(tag, ...) TL_LOG(::fm::TLLogLevelError, tag, __VA_ARGS__)
#define TLLogAssert(tag, ...) TL_LOG(::fm::TLLogLevelAssert, tag, __VA_ARGS__)
