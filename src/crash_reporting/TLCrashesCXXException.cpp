/*
 * Captures uncaught C++ exceptions and exceptions escaping application event dispatch, and hands
 * them to the crash service. While at least one handler is registered, a terminate handler of its
 * own is installed and the previous one is saved. The interposed `__cxa_throw` below stores a
 * backtrace of each throw in a per-thread record. At terminate, that record's frames (or a fresh
 * backtrace when it is empty) are combined with the exception's type name and message. Each
 * registered handler is called with the result, and control then passes to the saved terminate
 * handler and `abort`.
 */
#include "crash_reporting/TLCrashesCXXException.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include "crash_reporting/TLCrashes.h"
#include "platform/foundation/UserDefaults.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {

constexpr int kMaxFrames = 128;

struct ThrowRecord {
    void* thrown = nullptr;
    void* frames[kMaxFrames];
    int32_t count = 0;
};

class SpinLock {
public:
    void lock() {
        // Busy-waits rather than blocking; the acquire/release pair makes writes to the handler
        // list under the lock visible to the next holder.
        while (flag_.test_and_set(std::memory_order_acquire)) {}
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

SpinLock g_lock;
// A heap vector that is never destroyed, so it is not torn down with other static objects at exit
// and stays readable if terminate runs late.
std::vector<TLCrashesUncaughtCXXExceptionHandler>* g_handlers = new std::vector<TLCrashesUncaughtCXXExceptionHandler>;
std::atomic<bool> g_installed{false};
std::terminate_handler g_originalTerminateHandler = nullptr;
// Created with `free` as its destructor, so each thread's ThrowRecord is released when that thread
// exits.
pthread_key_t g_recordKey;
std::once_flag g_keyOnce;
std::atomic<bool> g_keyMade{false};

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));
std::atomic<CxaThrow> g_originalThrow{nullptr};
std::once_flag g_throwOnce;

void callOriginalTerminate() {
    if (g_originalTerminateHandler) g_originalTerminateHandler();
    abort();
}

void TLCrashesUncaughtCXXTerminateHandler() {
    std::exception_ptr exception = std::current_exception();
    g_lock.lock();
    // No current exception (for example, a direct `std::terminate()` call): nothing is reported
    // and only the saved handler runs.
    if (!exception) {
        g_lock.unlock();
        callOriginalTerminate();
    }
    TLCrashesUncaughtCXXExceptionInfo info;
    info.exception = &exception;
    const std::type_info* type = abi::__cxa_current_exception_type();
    info.exceptionTypeName = type ? type->name() : nullptr;

    uintptr_t frames[kMaxFrames];
    void* captured[kMaxFrames];
    int count = 0;
    // The record is read only once the key exists; without a key, frames come from a backtrace
    // taken inside this handler.
    auto* record = g_keyMade ? static_cast<ThrowRecord*>(pthread_getspecific(g_recordKey)) : nullptr;
    // A count above zero means this thread recorded a throw, and its frames are those of the throw
    // site, before unwinding.
    if (record && record->count > 0) {
        count = record->count;
        std::copy(record->frames, record->frames + count, captured);
    } else {
        count = backtrace(captured, kMaxFrames);
    }
    // Less the first: the throw routine's (or this handler's) own frame.
    for (int i = 1; i < count; ++i) frames[i - 1] = reinterpret_cast<uintptr_t>(captured[i]);
    info.frameCount = count > 0 ? static_cast<uint32_t>(count - 1) : 0;
    info.frames = frames;

    // `message` lives in this frame while the handlers run, so the `c_str` pointer given to them
    // stays valid.
    std::string message;
    bool hasMessage = true;
    try {
        // Rethrowing inside this handler is how the thrown object's type is matched to read a
        // message; an unknown type or a null pointer leaves the message null.
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (const std::exception* e) {
        if (e)
            message = e->what();
        else
            hasMessage = false;
    } catch (const std::string& s) {
        message = s;
    } catch (const std::string* s) {
        if (s)
            message = *s;
        else
            hasMessage = false;
    } catch (const char* s) {
        if (s)
            message = s;
        else
            hasMessage = false;
    } catch (...) {
        hasMessage = false;
    }
    info.exceptionMessage = hasMessage ? message.c_str() : nullptr;

    // Handlers run in registration order while the lock is held, so a handler must not call add,
    // remove or count, which take the same non-recursive lock.
    for (auto handler : *g_handlers) handler(&info);
    g_lock.unlock();
    callOriginalTerminate();
}

// The readable form of a mangled type name; the name itself when it does not demangle.
std::string demangled(const char* name) {
    // A status of 0 means success; otherwise `text` is null, the mangled name is kept, and freeing
    // null does nothing.
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = (status == 0 && text) ? text : name;
    free(text);
    return result;
}

void makeKey() {
    std::call_once(g_keyOnce, [] {
        // `g_keyMade` is set only when creation succeeds; if it fails, throws are never recorded
        // and terminate falls back to its own backtrace.
        if (pthread_key_create(&g_recordKey, free) == 0) g_keyMade = true;
    });
}

}  // namespace

void TLCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(TLCrashesUncaughtCXXExceptionHandler handler) {
    makeKey();
    std::lock_guard<SpinLock> lock(g_lock);
    // Only the first registration swaps the terminate handler, so the saved previous handler is
    // never overwritten with ours.
    if (!g_installed) {
        g_originalTerminateHandler = std::set_terminate(TLCrashesUncaughtCXXTerminateHandler);
        g_installed = true;
    }
    // Duplicates are not checked; the same handler added twice runs twice and must be removed
    // twice.
    g_handlers->push_back(handler);
}

void TLCrashesUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(
    TLCrashesUncaughtCXXExceptionHandler handler) {
    std::lock_guard<SpinLock> lock(g_lock);
    auto it = std::find(g_handlers->begin(), g_handlers->end(), handler);
    if (it != g_handlers->end()) g_handlers->erase(it);
    // When the list empties, the previous handler is restored only if ours is still current.
    // Otherwise the newer handler is put back and `g_installed` stays true.
    if (g_handlers->empty() && g_installed) {
        std::terminate_handler replaced = std::set_terminate(g_originalTerminateHandler);
        if (replaced == TLCrashesUncaughtCXXTerminateHandler) {
            g_installed = false;
            g_originalTerminateHandler = nullptr;
        } else {
            std::set_terminate(replaced);  // another handler came after ours: it stays
        }
    }
}

size_t TLCrashesUncaughtCXXExceptionHandlerManager::countCXXExceptionHandler() {
    std::lock_guard<SpinLock> lock(g_lock);
    return g_handlers->size();
}

Exception TLCrashesCXXExceptionWrapperException(const TLCrashesUncaughtCXXExceptionInfo& info) {
    Exception exception;
    // Null fields leave the Exception's defaults in place; the name is shown demangled.
    if (info.exceptionTypeName) exception.name = demangled(info.exceptionTypeName);
    if (info.exceptionMessage) exception.reason = info.exceptionMessage;
    for (uint32_t i = 0; i < info.frameCount; ++i) exception.callStackReturnAddresses.push_back(info.frames[i]);
    return exception;
}

// ---- application forwarder ----

namespace {
std::atomic<bool> g_forwarding{false};
std::once_flag g_forwardingOnce;
}  // namespace

void TLApplicationForwarder::registerForwarding() {
    Value enabled = TLUtility::mainBundleInfoValue(kEnabledKey);
    // Only an explicit numeric false disables forwarding; an absent or non-numeric value lets it
    // go on.
    if (enabled.isNumber() && !enabled.asBool()) {
        TLLogDebug(TLCrashes::kLogTag,
                   "Application forwarder for info.plist key '%@' disabled. It won't use swizzling.", kEnabledKey);
        return;
    }
    TLLogDebug(TLCrashes::kLogTag, "Application forwarder for info.plist key '%@' enabled. It may use swizzling.",
               kEnabledKey);
    Value crashOnExceptions = UserDefaults::standardUserDefaults().objectForKey(kCrashOnExceptionsKey);
    // Forwarding also requires the crash-on-exceptions default to be present as a number and true.
    if (!crashOnExceptions.isNumber() || !crashOnExceptions.asBool()) {
        TLLogInfo(TLCrashes::kLogTag,
                  "Catching uncaught exceptions thrown on the main thread disabled. Set `%@` flag before SDK "
                  "initialization, to allow crash on uncaught exceptions and the SDK can report them.",
                  kCrashOnExceptionsKey);
        return;
    }
    // Runs at most once per process, so after `reset()` a later registerForwarding never sets the
    // flag again.
    std::call_once(g_forwardingOnce, [] {
        g_forwarding = true;
        TLLogDebug(TLCrashes::kLogTag, "Selector 'reportException:' of class 'NSApplication' is swizzled.");
        TLLogDebug(TLCrashes::kLogTag, "Selector 'sendEvent:' of class 'NSApplication' is swizzled.");
    });
}

bool TLApplicationForwarder::isForwarding() { return g_forwarding; }

void TLApplicationForwarder::reset() { g_forwarding = false; }

void TLApplicationForwarder::reportException(const Exception& exception) {
    TLCrashes::applicationDidReportException(exception);
}

bool TLApplicationForwarder::sendEvent(const std::function<bool()>& dispatch) {
    // Without forwarding, exceptions propagate to the caller untouched.
    if (!g_forwarding) return dispatch();
    try {
        return dispatch();
    } catch (...) {
        Exception exception;
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (type) exception.name = demangled(type->name());
        try {
            // Rethrows to read `what()` when the object derives from `std::exception`; any other
            // type leaves the reason empty.
            throw;
        } catch (const std::exception& e) {
            exception.reason = e.what();
        } catch (...) {}
        void* frames[kMaxFrames];
        // Taken after unwinding, so these frames show this function's callers rather than the
        // throw site; the first, this function's own frame, is skipped.
        int n = backtrace(frames, kMaxFrames);
        for (int i = 1; i < n; ++i)
            exception.callStackReturnAddresses.push_back(reinterpret_cast<uintptr_t>(frames[i]));
        reportException(exception);
        // False tells the caller the event was not dispatched normally.
        return false;
    }
}

}  // namespace fm

// The runtime's throw entry point, seen first (declared by <cxxabi.h>).
namespace __cxxabiv1 {
// Because this definition is found before the runtime's, every throw in the process passes through
// it. The runtime's version is looked up once with `RTLD_NEXT`.
extern "C" __attribute__((visibility("default"))) void __cxa_throw(void* thrown, std::type_info* type,
                                                                   void (*destructor)(void*)) {
    using namespace fm;
    std::call_once(g_throwOnce, [] { g_originalThrow = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw")); });
    // Recording happens only while a terminate handler is installed and the key exists.
    if (g_installed && g_keyMade) {
        auto* record = static_cast<ThrowRecord*>(pthread_getspecific(g_recordKey));
        if (!record) {
            // `calloc` zeroes the record, so a fresh record starts with a count of 0; if it cannot
            // be attached to the thread, it is freed.
            record = static_cast<ThrowRecord*>(calloc(1, sizeof(ThrowRecord)));
            if (record && pthread_setspecific(g_recordKey, record) != 0) {
                free(record);
                record = nullptr;
            }
        }
        if (record) {
            record->thrown = thrown;
            // The backtrace includes this function's own frame, which the terminate handler drops
            // as its first frame.
            record->count = backtrace(record->frames, kMaxFrames);
        }
    }
    CxaThrow original = g_originalThrow.load();
    if (!original) abort();
    // The runtime's throw starts unwinding and does not return here.
    original(thrown, type, destructor);
    __builtin_unreachable();
}
}  // namespace __cxxabiv1
