#pragma once
// SIGTERM and SIGHUP (log-out, shutdown, a closed terminal) as an orderly quit: the signal handler only writes the
// signal's number into a pipe (async-signal-safe); a socket notifier on the pipe's other end calls the handler
// from Qt's event loop on the main thread, where the documents can be saved and the loop ended.
//
// Usage (main, after the application object exists):
//   TerminationSignals::install([] { ...save, then QCoreApplication::exit(0)... });
// A signal that arrives while the handler runs, or after it, is not handled again.
#include <functional>

namespace fm {

class TerminationSignals {
public:
    // Main thread. False when the pipe or the handlers could not be set up (the signals then end the process as
    // before). Installing again replaces the handler.
    static bool install(std::function<void(int signal)> handler);
    // Puts the default actions back and closes the pipe.
    static void uninstall();
};

}  // namespace fm
