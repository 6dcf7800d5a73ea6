#pragma once
// Keeping what a window asks above the windows it speaks for. Dialog windows (`Qt::Dialog`, `Qt::Sheet`: alerts,
// notices, sheets, panels, file dialogs) belong to a window: their parent's window, or the window they are
// transient for (a panel shown as a sheet without a parent), followed up through dialogs; a dialog with neither
// (a notice, an application-modal alert) belongs to the whole program. Whenever the program raises or shows one of
// its windows (an ordinary window, or a tool panel that belongs to one: the attached preview), the shown dialogs
// that belong to that window, then those that belong to the program, are raised after it, in the order they were
// shown. A window manager keeps a dialog above the window it is transient for, but not a program's own raise of a
// window over a notice that belongs to none; without a window manager nothing keeps any of them there.
class QEvent;
class QObject;
class QWidget;

namespace fm {

// Seen by the application object for every event (Show, Hide and ZOrderChange of windows). Cheap for every other
// event.
void dialogStackingSawEvent(QObject* receiver, const QEvent& event);

// The window a dialog window belongs to (see above), or null when it belongs to the whole program or is no dialog.
QWidget* dialogOwner(const QWidget* dialog);

}  // namespace fm
