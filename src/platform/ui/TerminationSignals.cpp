#include "platform/ui/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Log.h"

namespace fm {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// What the watcher waits for. Never destroyed: the watcher may still wait while the process ends.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;  // the main thread has taken the signal up
    bool returned = false;  // the handler has returned
    bool givenUp = false;   // the watcher ends the process without the handler from now on
    TerminationSignals::Options options;
};

Watch& watch() {
    static Watch* w = new Watch;
    return *w;
}

// Read by the signal handler: lock-free atomics and descriptors set before the handlers go in.
std::atomic<int64_t> firstArrival{0};  // monotonic nanoseconds (never 0 once set)
std::atomic<int64_t> repeatWindow{0};  // nanoseconds
std::atomic<int> firstSignal{0};
std::atomic<bool> insisted{false};       // a signal came after the repeat window
std::atomic<bool> haveWhileBusy{false};  // the options have a whileBusy
static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
int loopWrite = -1;
int loopRead = -1;
int watcherWrite = -1;
QSocketNotifier* notifier = nullptr;
std::function<void(int)>* installedHandler = nullptr;
bool handled = false;
// The signals this process was started with ignored (nohup ignores SIGHUP, a shell's background job SIGINT): they
// stay ignored. Read once, at the first install, before our handlers go in.
sigset_t ignoredAtStart;
bool startReadOnce = false;

void readIgnoredAtStart() {
    if (startReadOnce) return;
    startReadOnce = true;
    sigemptyset(&ignoredAtStart);
    for (int signal : kSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            sigaddset(&ignoredAtStart, signal);
    }
}

bool keptIgnored(int signal) { return sigismember(&ignoredAtStart, signal) == 1; }

// Ends the process by the signal's default action (also from inside its handler, where the signal is blocked).
[[noreturn]] void endBySignal(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

int64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t nanoseconds(double seconds) { return seconds > 0 ? int64_t(seconds * 1e9) : 0; }

void onSignal(int signal) {
    const int savedErrno = errno;
    const int64_t now = monotonicNanoseconds() | 1;
    int64_t first = 0;
    if (!firstArrival.compare_exchange_strong(first, now)) {
        // The same request again (a closing terminal's two hang-ups, a service manager's SIGTERM and SIGHUP): the
        // end under way goes on. One that comes after the window insists: the watcher ends the process as soon as
        // what is kept for the end is written (at once when nothing is).
        if (now - first >= repeatWindow.load()) {
            if (!haveWhileBusy.load()) endBySignal(signal);
            insisted.store(true);
        }
        errno = savedErrno;
        return;
    }
    firstSignal.store(signal);
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t written = ::write(loopWrite, &number, 1);
    written = ::write(watcherWrite, &number, 1);
    errno = savedErrno;
}

void note(bool Watch::*flag) {
    Watch& w = watch();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.*flag = true;
    }
    w.changed.notify_all();
}

// Whether the main thread takes the signal up: not once the watcher has given up on it.
bool claim() {
    Watch& w = watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.givenUp) return false;
    w.answered = true;
    w.changed.notify_all();
    return true;
}

// Main thread.
void takeUpSignal(int signal) {
    if (handled || !installedHandler || signal == 0) return;
    handled = true;
    if (!claim()) return;
    const auto handler = *installedHandler;
    handler(signal);
    note(&Watch::returned);
}

void drain() {
    unsigned char numbers[64];
    while (::read(loopRead, numbers, sizeof numbers) > 0) {}
    takeUpSignal(firstSignal.load());
}

// A line of the watcher's, made without allocating (memory may be short as the program ends).
struct Line {
    char text[160];
};
template <typename... Arguments>
Line text(const char* pattern, Arguments... arguments) {
    Line line;
    std::snprintf(line.text, sizeof line.text, pattern, arguments...);
    return line;
}

std::chrono::duration<double> seconds(double value) { return std::chrono::duration<double>(value > 0 ? value : 0); }

// Waits (the lock held) until `done` answers true (true), `within` seconds have passed or a signal insisted (false).
template <typename Done>
bool waitFor(std::unique_lock<std::mutex>& lock, double within, Done done) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds(std::min(within, 1e9)));
    while (!done()) {
        const auto now = Clock::now();
        if (insisted.load() || now >= deadline) return false;
        // The signal handler cannot wake a condition variable: an insistence is seen within this slice.
        watch().changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
    return true;
}

void runWatcher(int readEnd) {
    unsigned char number = 0;
    ssize_t n;
    while ((n = ::read(readEnd, &number, 1)) < 0 && errno == EINTR) {}
    ::close(readEnd);
    if (n <= 0) return;  // uninstalled before any signal
    const int signal = number;
    Watch& w = watch();
    std::unique_lock<std::mutex> lock(w.mutex);
    // (Nothing here may end the watcher by an exception: memory that cannot be had leaves the line unlogged, or, for
    // the options' copy, nothing written, and the process still ends.)
    TerminationSignals::Options options;
    runJob("the signals' watcher", [&] { options = w.options; });
    // From here on the handler does not run; what is kept for the end is written. Answers whether all of it was.
    const auto giveUp = [&](const Line& why) {
        w.givenUp = true;
        lock.unlock();
        runJob("the signals' watcher", [&] { logLine(why.text); });
        bool kept = true;
        if (options.whileBusy && runJob("writing what the documents keep", [&] { kept = options.whileBusy(signal); }))
            kept = false;
        return kept;
    };
    if (!waitFor(lock, options.answerWithin, [&w] { return w.answered; })) {
        giveUp(insisted.load()
                   ? text("Signal %d came again before the main thread took it up: writing what the "
                          "documents' finished commands left, then ending.",
                          signal)
                   : text("Signal %d was not taken up by the busy main thread within %g s: writing what the "
                          "documents' finished commands left, then ending.",
                          signal, options.answerWithin));
        endBySignal(signal);
    }
    if (!waitFor(lock, std::numeric_limits<double>::infinity(), [&w] { return w.returned; })) {
        giveUp(
            text("Signal %d came again while the documents were being saved: writing what their finished "
                 "commands left, then ending.",
                 signal));
        endBySignal(signal);
    }
    waitFor(lock, options.endWithin, [] { return false; });
    if (insisted.load()) {
        giveUp(text("Signal %d came again after the documents were saved: ending.", signal));
        endBySignal(signal);
    }
    const bool kept = giveUp(
        text("The program did not end within %g s of saving its documents: ending it.", options.endWithin));
    std::fflush(nullptr);
    ::_exit(kept ? 0 : 1);
}

// A watcher thread reading `readEnd`, with the signals blocked so that their handler never runs on it.
bool startWatcher(int readEnd) {
    sigset_t set, previous;
    sigemptyset(&set);
    for (int signal : kSignals) sigaddset(&set, signal);
    ::pthread_sigmask(SIG_BLOCK, &set, &previous);
    const bool started = !runJob("starting the signals' watcher",
                                 [readEnd] { std::thread(runWatcher, readEnd).detach(); });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

}  // namespace

bool TerminationSignals::install(std::function<void(int)> handler, Options options) {
    if (!installedHandler) installedHandler = new std::function<void(int)>();
    *installedHandler = std::move(handler);
    {
        std::lock_guard<std::mutex> lock(watch().mutex);
        watch().options = options;
    }
    repeatWindow.store(nanoseconds(options.repeatsWithin));
    haveWhileBusy.store(bool(options.whileBusy));
    if (notifier) return true;
    readIgnoredAtStart();
    int loop[2], watcher[2];
    if (::pipe2(loop, O_NONBLOCK | O_CLOEXEC) != 0) {
        logLine("termination signals: no pipe; SIGTERM, SIGHUP and SIGINT end the program at once");
        return false;
    }
    if (::pipe2(watcher, O_CLOEXEC) != 0 || !startWatcher(watcher[0])) {
        logLine("termination signals: no watcher; SIGTERM, SIGHUP and SIGINT end the program at once");
        ::close(loop[0]);
        ::close(loop[1]);
        return false;
    }
    ::fcntl(watcher[1], F_SETFL, O_NONBLOCK);
    loopRead = loop[0];
    loopWrite = loop[1];
    watcherWrite = watcher[1];
    notifier = new QSocketNotifier(loopRead, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { drain(); });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals)
        if (!keptIgnored(signal)) ::sigaction(signal, &action, nullptr);
    return true;
}

void TerminationSignals::uninstall() {
    if (!notifier) return;
    struct sigaction action {};
    if (received()) {
        action.sa_handler = SIG_IGN;
    } else {
        // The program ends on its own account (a quit, the last window closed): a signal now asks for the end under
        // way and is let go as a repeat of it; one after the repeat window insists and ends the process by itself
        // (the pipes are closed: nothing else reads it).
        firstArrival.store(monotonicNanoseconds() | 1);
        haveWhileBusy.store(false);
        action.sa_handler = onSignal;
    }
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals)
        if (!keptIgnored(signal)) ::sigaction(signal, &action, nullptr);
    delete notifier;
    notifier = nullptr;
    ::close(loopRead);
    ::close(loopWrite);
    // Without a signal the watcher reads the end of its pipe and stops; with one it has read it and goes on.
    ::close(watcherWrite);
    loopRead = loopWrite = watcherWrite = -1;
}

bool TerminationSignals::received() { return firstSignal.load() != 0; }

bool TerminationSignals::takeUp() {
    if (!received()) return false;
    takeUpSignal(firstSignal.load());
    return true;
}

}  // namespace fm
