#pragma once
// Puts the process's main loop (platform/dispatch/RunLoop.h) on the Qt event loop: main-queue blocks, delayed
// calls, and timers and "after" blocks aimed at the main queue run in turns of Qt's loop on the main thread, and
// end-of-turn callbacks (platform/foundation/RunLoopTurn.h) run after each outermost turn of it (never inside
// nested loops: modal dialogs, menus, RunLoop::runFor and the modal tracking loops). A turn ends when Qt is about
// to wait for events and, with the application object of Application.h, after each input event.
//
// While it is installed, a run of RunLoop (runFor, runUntil) that waits, waits in Qt's loop, so Qt's events are
// handled meanwhile and windows keep painting during "run the loop for 0.01 s".
namespace fm {

class QtMainLoop {
public:
    // Installs the Qt driver. Main thread, after the QCoreApplication (or QApplication) exists. Installing twice
    // does nothing. It uninstalls itself when the application object is destroyed.
    static void install();
    // Goes back to our own loop.
    static void uninstall();
    static bool isInstalled();
    // Ends the turn after an input event (the application object calls it; see Application.h). Qt delivers
    // input events that queued up together in one go before it next waits, and each is a turn of its own.
    static void inputEventHandled();
};

}  // namespace fm
