/*
 * Keeps the process-wide log level, handler and user-defined flag behind one recursive mutex, and
 * routes every line from logMessage to the installed handler or, when none is installed, to
 * defaultHandler. The handler is copied out as a shared pointer under the lock and called after
 * the lock is released, so a handler may itself change the handler or the level. defaultHandler
 * filters by level and formats the line with levelName and functionName before writing it with
 * logLine.
 */
#include "telemetry/TLLogger.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/foundation/Log.h"

namespace fm {

namespace {
struct LoggerState {
    std::recursive_mutex mutex;
    unsigned level = TLLogLevelAssert;
    bool userDefined = false;
    std::shared_ptr<const TLLogHandler> handler;  // null: the default handler
};

// The state is allocated once and never deleted, so it is never destroyed at exit and logging from
// static destructors still finds it.
LoggerState& state() {
    static LoggerState* s = new LoggerState;
    return *s;
}
}  // namespace

unsigned TLLogger::currentLogLevel() {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    return state().level;
}

void TLLogger::setCurrentLogLevel(unsigned level) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    state().level = level;
    state().userDefined = true;
}

TLLogHandler TLLogger::logHandler() {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    // With no handler installed this answers a function wrapping defaultHandler, so callers never
    // get an empty handler.
    return state().handler ? *state().handler : TLLogHandler(&TLLogger::defaultHandler);
}

void TLLogger::setLogHandler(TLLogHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    // An empty handler is stored as null, which logMessage reads as the default handler.
    state().handler = handler ? std::make_shared<const TLLogHandler>(std::move(handler)) : nullptr;
    state().userDefined = true;
}

bool TLLogger::isUserDefinedLogLevel() {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    return state().userDefined;
}

void TLLogger::setIsUserDefinedLogLevel(bool value) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    state().userDefined = value;
}

void TLLogger::logMessage(const TLLogMessageProvider& message, unsigned level, const std::string& tag, const char* file,
                          const char* function, unsigned line) {
    // Holding the shared pointer keeps the handler alive while it runs, even if setLogHandler
    // replaces it meanwhile.
    std::shared_ptr<const TLLogHandler> handler;
    {
        std::lock_guard<std::recursive_mutex> lock(state().mutex);
        handler = state().handler;
    }
    if (handler) {
        (*handler)(message, level, tag, file, function, line);
    } else {
        defaultHandler(message, level, tag, file, function, line);
    }
}

std::string TLLogger::levelName(unsigned level) {
    switch (level) {
    case TLLogLevelVerbose: return "VERBOSE";
    case TLLogLevelDebug: return "DEBUG";
    case TLLogLevelInfo: return "INFO";
    case TLLogLevelWarning: return "WARNING";
    case TLLogLevelError: return "ERROR";
    case TLLogLevelAssert: return "ASSERT";
    default: return {};
    }
}

// Example: "void fm::TLChannelUnitDefault::flushQueue(int)" is cut at its "(" to "void
// fm::TLChannelUnitDefault::flushQueue", the return type goes with the last depth-0 blank, and the
// "fm::" prefix is dropped, giving "TLChannelUnitDefault::flushQueue".
std::string TLLogger::functionName(const char* prettyFunction) {
    if (!prettyFunction) return {};
    std::string_view text(prettyFunction);
    // Cut the parameter list: the first "(" at template depth 0 that is not part of "operator()".
    size_t end = text.size();
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<')
            ++depth;
        else if (c == '>' && depth > 0)
            --depth;
        else if (c == '(' && depth == 0) {
            // In "fm::X::operator()() const" the "()" after "operator" is skipped by stepping past
            // its ")", so the cut falls at the next "(".
            if (i >= 8 && text.substr(i - 8, 8) == "operator" && i + 1 < text.size() && text[i + 1] == ')') {
                ++i;
                continue;
            }
            end = i;
            break;
        }
    }
    std::string_view head = text.substr(0, end);
    // Drop the return type: everything up to the last blank at template depth 0.
    size_t start = 0;
    depth = 0;
    // Blanks inside template arguments, as in "std::map<int, int> f", are at depth above 0 and do
    // not move the start.
    for (size_t i = 0; i < head.size(); ++i) {
        char c = head[i];
        if (c == '<')
            ++depth;
        else if (c == '>' && depth > 0)
            --depth;
        else if (c == ' ' && depth == 0)
            start = i + 1;
    }
    std::string name(head.substr(start));
    const std::string prefix = "fm::";
    if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
    return name;
}

void TLLogger::defaultHandler(const TLLogMessageProvider& message, unsigned level, const std::string& tag,
                              const char* /*file*/, const char* function, unsigned line) {
    // With the initial level 7 only assert lines pass; the message is built only after these
    // tests, so filtered lines cost no formatting.
    if (!message || level < currentLogLevel() || level == TLLogLevelNone) return;
    logLine(format("[%@] %@: %@/%d %@", tag, levelName(level), functionName(function), line, message()));
}

}  // namespace fm
