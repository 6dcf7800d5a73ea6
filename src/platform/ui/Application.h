#pragma once
// The application object. On top of QApplication it ends the main loop's turn after each input event (a key, a
// click, a scroll, a drop...) handled outside any other event, so that the undo manager's per-event group holds
// what that one event did: input events that queued up while the program was busy are delivered one after
// another before Qt next waits, and two key presses are still two undo steps. Events handled in nested loops (a
// drag's tracking loop, a modal dialog) belong to the event that opened the loop. When a dialog or sheet closes,
// the keyboard goes back to the window that was active before it (KeyboardReturn.h).
#include <QApplication>

namespace fm {

class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

private:
    int delivering_ = 0;  // events being delivered, nested ones included
};

}  // namespace fm
