#pragma once
// Handing the keyboard back when one of the program's dialogs, sheets, alerts or popovers closes. A window
// manager gives it to the window the dialog belonged to by itself; without one the X input focus would revert to
// the root window, the user's next keys would go nowhere and the application would count as deactivated. So
// when such a window closes while the application has the keyboard, the window it belongs to (its parent's window)
// or, for a window without a parent, the window that was active when it opened, else the program's window shown
// or active last, is activated again. Where there is none yet (alerts at start-up), the next window shown takes
// the keyboard. An ordinary window of the program (a second document window, a detached preview) that the program
// closes while it has the keyboard hands it to the window it belongs to (WindowShortcuts.h), else to the program's
// window shown or active last.
class QEvent;
class QObject;
class QWidget;

namespace fm {

// Activates `to` (when shown and able to take the keyboard) while the application has the keyboard; the call for
// a window that is being hidden. Whether `closing` itself has it cannot be told: a click in it asks for its
// activation, which may still be under way.
void returnKeyboard(QWidget* closing, QWidget* to);

// Seen by the application object for every event: notes, when a dialog or sheet window is shown, the window
// that was active, and hands the keyboard back when the dialog is hidden; notes the order in which ordinary windows
// are shown and activated. Cheap for every other event.
void keyboardReturnSawEvent(QObject* receiver, const QEvent& event);

}  // namespace fm
