#pragma once
// The process's one main loop. It runs the main queue's blocks, the delayed calls of DelayedCall.h and the
// timers and "after" blocks aimed at the main queue, all on the main thread.
//
// Who turns it: in the application the Qt event loop does (platform/ui installs a RunLoopDriver that puts
// every turn on Qt's loop); in tests and programs without Qt, our own loop does, but only while someone runs
// it (RunLoop::runUntilIdle, runFor, runUntil, or the helpers drainMainQueue and runMainLoopUntil).
//
// A turn: first the delayed calls that are due and allowed in the loop's mode, in order of time (equal times
// in order of scheduling), then the main-queue blocks, first in first out. Work added during a turn waits for
// the next turn. Runs nest (modal tracking loops, "run the loop for 0.01 s"); a nested run continues the queue
// in order. After each turn of the OUTERMOST loop the loop calls fm::runEndOfTurnCallbacks() (RunLoopTurn.h);
// turns of nested loops never do, so work that a modal loop does inside one outer turn stays in that turn.
//
// Modes: Default and Tracking. Main-queue blocks, timers and "after" blocks run in every mode; a delayed call
// runs only in the modes it was scheduled for (Common = both), so default-mode delayed calls wait while a
// Tracking loop runs.
//
// Time: deadlines are read on the installed clock (Clock.h). With a VirtualClock, runFor and runUntil move
// virtual time forward from deadline to deadline (never past their own end), so a test of a 0.1-s delay takes
// no real time; runUntilIdle never moves time.
//
// All of RunLoop's run functions are for the main thread; called on another thread they do nothing and answer
// false / 0.
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace fm {

enum class RunLoopMode : unsigned {
    Default = 1,
    Tracking = 2,
    Common = 3,  // Default and Tracking
};

// True when work scheduled for `scheduled` may run in a loop running in `running`.
constexpr bool modeAllows(RunLoopMode scheduled, RunLoopMode running) {
    return (static_cast<unsigned>(scheduled) & static_cast<unsigned>(running)) != 0;
}

constexpr double kForever = std::numeric_limits<double>::infinity();

// What turns the main loop. The default driver is our own loop (a condition variable the run functions wait
// on). platform/ui installs one that puts the main loop on Qt's event loop.
class RunLoopDriver {
public:
    virtual ~RunLoopDriver() = default;
    // Any thread, cheap and non-blocking: work was added, a deadline changed or time moved. The driver makes
    // sure RunLoop::performTurn runs on the main thread soon (at once when it is waiting in waitForEvents).
    virtual void wake() = 0;
    // Main thread, called from inside a run: handle the platform's own events, blocking at most `seconds` of
    // real time, less when woken or when an event was handled.
    virtual void waitForEvents(double seconds) = 0;
    // How many platform event loops enclose the caller (Qt: the thread's loop level). A turn is outermost when
    // RunLoop::depth() + platformNesting() <= 1.
    virtual int platformNesting() const { return 0; }
};

// Installs `driver` (nullptr: our own loop) and answers the previous one.
std::shared_ptr<RunLoopDriver> setRunLoopDriver(std::shared_ptr<RunLoopDriver> driver);

class RunLoop {
public:
    // Number of runs in progress on the main thread (0 outside any run; 1 inside the outermost).
    static int depth();
    // The mode of the innermost run; Default outside any run.
    static RunLoopMode currentMode();
    // True when the turn being performed now (or the next one) belongs to the outermost loop.
    static bool isOutermost();

    // One turn in `mode` (see above); answers how many items ran. Never waits. Drivers call it; tests use the
    // run functions below.
    static std::size_t performTurn(RunLoopMode mode);
    // True when a turn in `mode` would run something now.
    static bool hasReadyWork(RunLoopMode mode);
    // Clock time of the earliest deadline a loop in `mode` waits for (delayed calls, timers, "after").
    static std::optional<double> nextDeadline(RunLoopMode mode);

    // Runs turns until nothing is ready; does not wait and does not move virtual time. Answers the number of
    // items run.
    static std::size_t runUntilIdle(RunLoopMode mode = RunLoopMode::Default);
    // Runs for `seconds` of clock time. Real clock: waits for work and deadlines until then, and returns on time
    // even while work keeps arriving. Virtual clock: moves time from deadline to deadline and ends with the clock
    // `seconds` later, without waiting in real time. Either way the driver's pending platform events get at least
    // one pass (waitForEvents, not blocking when the time is up), however long the turns took, unless stop() ended
    // the run.
    static void runFor(double seconds, RunLoopMode mode = RunLoopMode::Default);
    // Runs until `done()` answers true (checked before and after every turn) or `timeoutSeconds` pass; answers
    // done(). Virtual clock: moves time to deadlines within the timeout; while nothing is due it waits in real
    // time for work from other threads, at most `timeoutSeconds` of real time, so a failing test ends.
    static bool runUntil(const std::function<bool()>& done, double timeoutSeconds = kForever,
                         RunLoopMode mode = RunLoopMode::Default);
    // Makes the innermost run return after its current turn.
    static void stop();
};

// Test helpers: let tests (and non-Qt programs) wait for main-queue deliveries such as completions that
// arrive from worker threads.
//
// Runs the main loop in the default mode until nothing is ready (also runs end-of-turn callbacks).
inline std::size_t drainMainQueue() { return RunLoop::runUntilIdle(RunLoopMode::Default); }
// Runs the main loop in the default mode until `done()` or the timeout; answers done().
inline bool runMainLoopUntil(const std::function<bool()>& done, double timeoutSeconds = 10.0) {
    return RunLoop::runUntil(done, timeoutSeconds, RunLoopMode::Default);
}
// Runs the main loop in the default mode for `seconds` of clock time.
inline void runMainLoopFor(double seconds) { RunLoop::runFor(seconds, RunLoopMode::Default); }

}  // namespace fm
