#pragma once
// The application object. On top of QApplication it ends the main loop's turn after each input event (a key, a
// click, a scroll, a drop...) handled outside any other event, so that the undo manager's per-event group holds
// what that one event did: input events that queued up while the program was busy are delivered one after
// another before Qt next waits, and two key presses are still two undo steps. Events handled in nested loops (a
// drag's tracking loop, a modal dialog) belong to the event that opened the loop. When a dialog or sheet closes,
// the keyboard goes back to the window that was active before it (KeyboardReturn.h). Every text field pastes through
// the program's one clipboard reader and shows the program's own context menu (TextFieldPaste.h). A click on a
// control, or Alt alone, leaves the keyboard with the view that has it (ViewKeyboard.h).
//
// When the display connection breaks (the X server went away: a log-out, a crashed server), Qt's xcb platform says
// "The X11 connection broke..." and ends the process with exit(1) from the main thread, inside the event loop.
// The display-lost handler runs right before that, on the main thread: no window can be shown or changed any more,
// but files can still be written.
#include <QApplication>

#include <functional>

namespace fm {

class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // Main thread; runs at most once. An empty handler removes it.
    static void setDisplayLostHandler(std::function<void()> handler);

private:
    int delivering_ = 0;  // events being delivered, nested ones included
};

}  // namespace fm
