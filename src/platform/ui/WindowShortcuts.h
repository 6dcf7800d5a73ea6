#pragma once
// The menu shortcuts of a window in every window that belongs to it. Qt matches a window shortcut only while the
// window of its menu bar has the keyboard; the program's other windows (a document's detached preview, a popover
// shown from the document window) belong to a document window, and while one of them has the keyboard the
// document window's menu shortcuts work there as in the document window and act on its document.
//
// A window belongs to the window named with setShortcutOwner, else to its parent's window; a modal window (a
// sheet, an alert, a panel) and a menu belong to none and keep their keys. Owners are followed to the end: a
// popover shown from a detached preview belongs to the preview's document window.
class QWidget;

namespace fm {

// `window` (a top-level widget) belongs to `owner`'s window from now on; null: back to its parent's window.
void setShortcutOwner(QWidget* window, QWidget* owner);

// The window whose menu shortcuts work while `window` has the keyboard: the last of its owners, or `window`
// itself (also for a null or modal one).
QWidget* shortcutWindow(QWidget* window);

// Lets the menu shortcuts of `menuWindow` (the actions of its menu bar and its own actions that have a shortcut)
// be matched while `window` has the keyboard, and forgets those of a window it was lent to before. Called for the
// shortcut-override event that comes before Qt matches a key, so menus rebuilt since are seen.
void lendMenuShortcuts(QWidget* window, QWidget* menuWindow);

}  // namespace fm
