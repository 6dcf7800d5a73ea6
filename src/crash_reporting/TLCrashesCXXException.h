#pragma once
// Uncaught C++ exceptions and exceptions escaping the application's event dispatch, turned into uncaught
// exceptions the crash reporter records.
//
// This library defines `__cxa_throw` (exported from the program, so that the throws of shared libraries, the
// C++ library's own included, reach it first): it keeps, per thread, the return addresses at the moment of the
// throw, then calls the runtime's definition. A terminate handler hands the exception's type, message and
// throw-time stack to the registered handlers. A throw that is not seen here (a library bound to its own
// definition) still gets a stack: an uncaught exception terminates before any unwinding, so the stack taken
// inside the terminate handler holds the throw's frames.
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/UncaughtException.h"

namespace fm {

// Valid only during the handler call.
struct TLCrashesUncaughtCXXExceptionInfo {
    const std::exception_ptr* exception = nullptr;
    const char* exceptionTypeName = nullptr;  // mangled
    const char* exceptionMessage = nullptr;   // may be null
    uint32_t frameCount = 0;
    const uintptr_t* frames = nullptr;
};

using TLCrashesUncaughtCXXExceptionHandler = void (*)(const TLCrashesUncaughtCXXExceptionInfo* info);

class TLCrashesUncaughtCXXExceptionHandlerManager {
public:
    // Installs the terminate handler with the first handler.
    static void addCXXExceptionHandler(TLCrashesUncaughtCXXExceptionHandler handler);
    // Puts the previous terminate handler back when the list becomes empty (unless another one replaced ours).
    static void removeCXXExceptionHandler(TLCrashesUncaughtCXXExceptionHandler handler);
    static size_t countCXXExceptionHandler();
};

// The uncaught exception made of a C++ exception's information: name = the demangled type name (the mangled
// one when it does not demangle, empty without one), reason = the message or empty, return addresses = the
// throw-time frames.
Exception TLCrashesCXXExceptionWrapperException(const TLCrashesUncaughtCXXExceptionInfo& info);

// The application's event dispatch hands exceptions that escape it to the crash service. The application's
// QApplication::notify runs the dispatch through sendEvent().
class TLApplicationForwarder {
public:
    static constexpr const char* kEnabledKey = "TelemetryApplicationForwarderEnabled";
    static constexpr const char* kCrashOnExceptionsKey = "NSApplicationCrashOnExceptions";

    // Switches forwarding on unless the information dictionary says false or the setting
    // "NSApplicationCrashOnExceptions" is not true (each with its log line). Once per process.
    static void registerForwarding();
    static bool isForwarding();
    // Runs the dispatch; while forwarding, an exception escaping it goes to reportException() and the dispatch
    // answers false. Without forwarding the exception passes on.
    static bool sendEvent(const std::function<bool()>& dispatch);
    // The crash service first, then the previous reporter (none here).
    static void reportException(const Exception& exception);
    // Forgets the registration (tests).
    static void reset();
};

}  // namespace fm
