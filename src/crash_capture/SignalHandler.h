#pragma once
// One process-wide handler for each watched signal, running a chain of callbacks in crash context: the most
// recently registered first, a forwarder to the actions installed before last. When no callback claims the
// signal it is raised again. Everything after registration is async-signal-safe.
#include <signal.h>
#include <ucontext.h>

#include <memory>

#include "platform/foundation/Error.h"

// The handle passed down the chain: calling callback(signal, info, context, handle context) runs the rest.
struct FMCrashSignalHandlerCallback {
    bool (*callback)(int signo, siginfo_t* info, ucontext_t* uap, void* context);
    void* context;
};

// A callback of the chain; returns whether it handled the signal. `next` is NULL for the last entry.
typedef bool (*FMCrashSignalHandlerCallbackFunc)(int signo, siginfo_t* info, ucontext_t* uap, void* context,
                                                 const FMCrashSignalHandlerCallback* next);

constexpr size_t FMCRASH_ALTERNATE_STACK_SIZE = 65536;

class FMCrashSignalHandler {
public:
    static FMCrashSignalHandler* sharedHandler();
    // Null when the alternate stack cannot be allocated.
    static std::unique_ptr<FMCrashSignalHandler> init();
    ~FMCrashSignalHandler();

    // Installs the handler for the signal (once per process) and puts (callback, context) at the front of the
    // chain. The registering thread gets this handler's alternate stack and every other thread, present and
    // future, one of its own.
    bool registerHandlerForSignal(int signo, FMCrashSignalHandlerCallbackFunc callback, void* context,
                                  fm::Error* error);
    bool registerHandlerWithSignal(int signo, fm::Error* error);
    // Empties the callback chain and the saved actions; the installed system handlers stay.
    static void resetHandlers();

    const stack_t& sigstk() const { return sigstk_; }

private:
    FMCrashSignalHandler() = default;
    stack_t sigstk_{};
    void* mapping_ = nullptr;
    size_t mappingLength_ = 0;
};

// The function installed for every watched signal.
void fmcrash_signal_handler(int signo, siginfo_t* info, void* uap);
