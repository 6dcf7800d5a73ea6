#pragma once
// SIGTERM, SIGHUP and SIGINT (log-out, shutdown, a closed terminal, Ctrl+C in it) as an orderly end: the signal
// handler only writes the signal's number into two pipes (async-signal-safe). A socket notifier on the first runs
// the handler from Qt's event loop on the main thread (nested loops too: a modal alert, a menu), where the
// documents can be saved and the loops ended. A watcher thread reads the second and makes sure the process ends:
//
//   - when the main loop has not taken the signal up within `answerWithin` (the main thread is busy), the watcher
//     runs `whileBusy` (which writes what the program keeps for such an end, safely off the main thread) and then
//     ends the process by the signal; the handler no longer runs;
//   - once the handler has returned, the program has `endWithin` to end by itself (a nested loop such as a drag's
//     may go on waiting for its event); then `whileBusy` runs and the process ends with status 0 (1 when
//     `whileBusy` could not keep everything);
//   - signals that follow the first within `repeatsWithin` are the same request (closing a terminal hangs up the
//     program twice, a service manager sends SIGTERM and SIGHUP together, a logout adds its own SIGTERM): the end
//     under way goes on. A signal after that window is an insistence: the watcher stops waiting for the main
//     thread (for the handler, or for the program to end), runs `whileBusy` and ends the process by the signal.
//     What a save under way writes is finished first when `whileBusy` waits for it; without `whileBusy` the
//     insistence ends the process at once.
//
// A signal the process was started with ignored (SIGHUP under nohup, SIGINT in a shell's background job) stays
// ignored: whoever started the program asked it to outlive that signal.
//
// The watcher times on the wall clock (it guards a real process against a stuck main thread).
//
// Usage (main, right after the application object exists, before start-up opens files or shows alerts):
//   TerminationSignals::install([] { ...save without asking, then QCoreApplication::exit(0)... }, options);
// and, between start-up steps that run no loop, takeUp().
#include <functional>

namespace fm {

class TerminationSignals {
public:
    struct Options {
        double answerWithin = 5;   // seconds
        double endWithin = 10;     // seconds
        double repeatsWithin = 5;  // seconds after the first signal
        // Run on the watcher thread when the process ends without the handler having done its work (see above).
        // It answers whether everything was kept: where not, an end that would have had status 0 has status 1.
        std::function<bool(int signal)> whileBusy;
    };

    // Main thread. False when the pipes, the watcher or the handlers could not be set up (the signals then end the
    // process as before). Installing again replaces the handler and the options.
    static bool install(std::function<void(int signal)> handler, Options options);
    static bool install(std::function<void(int signal)> handler) { return install(std::move(handler), Options{}); }
    // Closes the notifier: the program is ending. After a signal the signals are ignored: the program is ending on
    // the first one's account, and a repeat arriving while it takes its windows down (a closing terminal's second
    // hang-up) must not turn that end into a death by the signal. A watcher that has seen a signal keeps guarding
    // the end of the process; otherwise it stops. Without a signal (a quit) the end under way counts as the first
    // request: a signal within `repeatsWithin` is let go, one after it ends the process by itself at once.
    static void uninstall();

    // Whether one of the signals arrived (any thread).
    static bool received();
    // Main thread: runs the handler now for a signal that arrived but has not been taken up yet (no loop ran since);
    // answers received().
    static bool takeUp();
};

}  // namespace fm
