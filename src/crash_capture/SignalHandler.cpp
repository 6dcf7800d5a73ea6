/*
 * Installs one process-wide handler for each watched signal and sends every delivery down a chain
 * of callbacks kept in two async lists. registerHandlerWithSignal installs the sigaction once per
 * signal, saves the action it replaced and appends a forwarder to the chain;
 * registerHandlerForSignal then prepends the caller's callback, so later registrations run first.
 * At delivery, fmcrash_signal_handler starts internal_callback_iterator, which hands each callback
 * a handle to the rest of the chain. If nothing claims the signal, it restores the default action
 * and raises the signal again. The lists are reached through a heap object built at load, and
 * registration is serialised by a separate mutex.
 */
#include "crash_capture/SignalHandler.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "crash_capture/AsyncList.h"
#include "crash_capture/AsyncSafe.h"
#include "crash_capture/HostInfo.h"
#include "crash_capture/ThreadSuspend.h"

namespace {

// One chain entry; equality needs both the function and the context to match, so one function
// registered with two contexts makes two distinct entries.
struct fmcrash_signal_user_callback {
    FMCrashSignalHandlerCallbackFunc callback;
    void* context;
    bool operator==(const fmcrash_signal_user_callback& o) const {
        return callback == o.callback && context == o.context;
    }
};

// The action a signal had before this handler replaced it, keyed by signal number; equality
// compares the raw sigaction bytes, so instances must be zeroed before filling.
struct fmcrash_signal_handler_action {
    int signo;
    struct sigaction action;
    bool operator==(const fmcrash_signal_handler_action& o) const {
        return signo == o.signo && memcmp(&action, &o.action, sizeof(action)) == 0;
    }
};

// Process-wide lists, never destroyed (a crash may run while static destructors do).
struct SharedHandlerContext {
    fmcrash::async::async_list<fmcrash_signal_user_callback> callbacks;
    fmcrash::async::async_list<fmcrash_signal_handler_action> previous_actions;
};
// Allocated once and never deleted, so the lists stay usable while static destructors run or after
// them.
SharedHandlerContext& shared_handler_context() {
    static SharedHandlerContext* context = new SharedHandlerContext;
    return *context;
}
// Made at load, so the crash path never runs its initialisation.
SharedHandlerContext& g_context = shared_handler_context();

// Leaked for the same reason as the context; it guards registration only and is never taken on the
// signal path.
std::mutex& registerHandlers() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Runs the chain entry after `context`, which is the node run last, or null to start at the head.
// The handle it builds points back here with the current node, so a callback that invokes its
// `next` resumes the walk one node later. It returns false when no node is left, and that result
// decides whether the top-level handler re-raises.
bool internal_callback_iterator(int signo, siginfo_t* info, ucontext_t* uap, void* context) {
    auto& list = g_context.callbacks;
    using node = fmcrash::async::async_list<fmcrash_signal_user_callback>::node;
    list.set_reading(true);
    node* entry = list.next(static_cast<node*>(context));
    if (entry == nullptr) {
        list.set_reading(false);
        return false;
    }
    FMCrashSignalHandlerCallback next_handle = {internal_callback_iterator, entry};
    // The last entry gets a null `next`, as the header promises.
    bool has_next = list.next(entry) != nullptr;
    bool handled = entry->value.callback(signo, info, uap, entry->value.context, has_next ? &next_handle : nullptr);
    list.set_reading(false);
    return handled;
}

// Always the tail of the chain: the rest of the chain gets the first chance through `next`, and
// then the saved action for this signal runs.
bool previous_action_callback(int signo, siginfo_t* info, ucontext_t* uap, void*,
                              const FMCrashSignalHandlerCallback* next) {
    if (next != nullptr && next->callback(signo, info, uap, next->context)) return true;
    auto& list = g_context.previous_actions;
    list.set_reading(true);
    bool handled = false;
    // Only the first saved action whose number matches is used; the loop stops there whether or
    // not it handled the signal.
    for (auto* n = list.next(nullptr); n != nullptr; n = list.next(n)) {
        if (n->value.signo != signo) continue;
        const struct sigaction& action = n->value.action;
        // A siginfo handler counts as handled once called, and SIG_IGN counts as handled without a
        // call. SIG_DFL or a null handler stays unhandled, so the caller falls through to the
        // default-action re-raise.
        if (action.sa_flags & SA_SIGINFO) {
            if (action.sa_sigaction != nullptr) {
                action.sa_sigaction(signo, info, uap);
                handled = true;
            }
        } else if (action.sa_handler == SIG_IGN) {
            handled = true;
        } else if (action.sa_handler != SIG_DFL && action.sa_handler != nullptr) {
            action.sa_handler(signo);
            handled = true;
        }
        break;
    }
    list.set_reading(false);
    return handled;
}

}  // namespace

void fmcrash_signal_handler(int signo, siginfo_t* info, void* uap) {
    // Callbacks and the forwarded actions may change errno; it is restored so the interrupted code
    // sees its own value.
    int saved_errno = errno;
    if (!internal_callback_iterator(signo, info, static_cast<ucontext_t*>(uap), nullptr)) {
        // Nobody claimed it: the default action must take it, or the re-raised signal would come straight back
        // here (a fault re-executes too) and the process would spin in this handler.
        struct sigaction action;
        fmcrash_async_memset(&action, 0, sizeof(action));
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signo, &action, nullptr);
        raise(signo);
    }
    errno = saved_errno;
}

FMCrashSignalHandler* FMCrashSignalHandler::sharedHandler() {
    // Built on the first call under the language's thread-safe static initialisation and released
    // on purpose, so the alternate stack mapping is never unmapped. It is null when init failed.
    static FMCrashSignalHandler* shared = init().release();
    return shared;
}

std::unique_ptr<FMCrashSignalHandler> FMCrashSignalHandler::init() {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // One extra page sits below the stack: with a 4096-byte page, length is 69632 and the stack
    // spans memory+4096 to memory+69632.
    size_t length = FMCRASH_ALTERNATE_STACK_SIZE + page;
    void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    // The lowest page gets no access, so running past the bottom of the downward-growing alternate
    // stack faults instead of writing into neighbouring memory.
    mprotect(memory, page, PROT_NONE);  // guard page below the stack
    std::unique_ptr<FMCrashSignalHandler> handler(new FMCrashSignalHandler);
    handler->mapping_ = memory;
    handler->mappingLength_ = length;
    handler->sigstk_.ss_sp = static_cast<uint8_t*>(memory) + page;
    handler->sigstk_.ss_size = FMCRASH_ALTERNATE_STACK_SIZE;
    handler->sigstk_.ss_flags = 0;
    return handler;
}

FMCrashSignalHandler::~FMCrashSignalHandler() {
    // Only handlers made by init own a mapping; the length is the one that was mapped, guard page
    // included.
    if (mapping_ != nullptr) munmap(mapping_, mappingLength_);
}

bool FMCrashSignalHandler::registerHandlerForSignal(int signo, FMCrashSignalHandlerCallbackFunc callback, void* context,
                                                    fm::Error* error) {
    // Installation comes first, so a failure leaves the callback out of the chain.
    if (!registerHandlerWithSignal(signo, error)) return false;
    g_context.callbacks.prepend({callback, context});
    return true;
}

bool FMCrashSignalHandler::registerHandlerWithSignal(int signo, fm::Error* error) {
    std::lock_guard<std::mutex> guard(registerHandlers());
    // Points the calling thread's alternate signal stack at this handler's mapping; other threads
    // get their own stacks from the next call.
    if (sigaltstack(&sigstk_, nullptr) != 0) {
        fmcrash_populate_posix_error(error, errno, "Could not initialize alternative signal stack");
        return false;
    }
    // Faults on any thread (a stack overflow above all) need a stack to run the handler on.
    fmcrash_nasync_enable_alternate_stacks(FMCRASH_ALTERNATE_STACK_SIZE);

    // The forwarder is appended on every call, so it stays behind all the callbacks that
    // registerHandlerForSignal prepends.
    g_context.callbacks.append({previous_action_callback, nullptr});
    auto& actions = g_context.previous_actions;
    actions.set_reading(true);
    bool installed = false;
    // A signal already listed is not installed again; a second sigaction would save this very
    // handler as the "previous" action, and forwarding would then loop back into the chain.
    for (auto* n = actions.next(nullptr); n != nullptr; n = actions.next(n))
        if (n->value.signo == signo) installed = true;
    actions.set_reading(false);
    if (installed) return true;

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = fmcrash_signal_handler;
    // SA_ONSTACK moves the handler onto the alternate stack, so it can still run after the
    // thread's own stack overflowed.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    fmcrash_signal_handler_action previous;
    // Zeroed so that padding inside the saved sigaction compares equal under memcmp.
    memset(&previous, 0, sizeof(previous));
    previous.signo = signo;
    if (sigaction(signo, &action, &previous.action) != 0) {
        fmcrash_populate_posix_error(error, errno, "Failed to register signal handler");
        return false;
    }
    // The previous action is recorded only after sigaction succeeded, so the list never holds an
    // action that was not actually replaced.
    actions.append(previous);
    return true;
}

void FMCrashSignalHandler::resetHandlers() {
    // The installed handlers stay, so afterwards every watched signal finds an empty chain, goes
    // unclaimed and is re-raised with its default action.
    g_context.callbacks.remove_all();
    g_context.previous_actions.remove_all();
}
