#pragma once
// Small user-interface helpers: live modifier keys, work deferred until the input under way is over, the
// right-aligned field label, labels as wide as their lines, the appearance check and the system-version check.
#include <Qt>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

class QIcon;
class QLabel;
class QWidget;
class QWindow;

namespace fm {

// Modifier masks, with the platform's bit values (also used in events and menus).
constexpr unsigned ModifierFlagShift = 0x20000;
constexpr unsigned ModifierFlagOption = 0x80000;    // the Alt key
constexpr unsigned ModifierFlagCommand = 0x100000;  // the Ctrl key

// The masks for the Qt modifiers held (Control and Meta other than as Command are not mapped).
unsigned modifierFlagsFromQt(Qt::KeyboardModifiers modifiers);
// Whether a Qt key is a modifier key (Shift, Control, Alt, Meta, AltGr, Caps Lock): its press changes the flags,
// it is no key-down.
bool isModifierKey(int qtKey);
// The modifier keys held now, read live from the window system (not from an event).
unsigned currentModifierFlags();
// Whether any bit of `mask` is held now.
bool modifierPressed(unsigned mask);
// The same answer for what asks many times a second (the players' frame clocks), without a round trip to the window
// system each time: the X server is asked again only when the keys may have changed since it was last asked (a key
// pressed or released in, or the keyboard's focus moving into or out of, a window of the program), while the program
// is not active (keys then go to other programs' windows), and while a modifier is held (its release may go
// elsewhere); otherwise its last answer stands. Where the display is not X11 it reads live each time. Main thread.
bool modifierHeldNow(unsigned mask);
// For tests: replaces the live reading (empty function: back to the window system).
void setModifierFlagsSourceForTesting(std::function<unsigned()> source);

// Runs `call` on the main queue once the input being handled is over: after the outermost turn of the main loop
// (not inside a tracking loop or a dialog's loop) that leaves no mouse button held. Main thread. What opens a
// window of its own from inside a click belongs here: the window's loop would take the click's release, and the view
// that took the press would go on tracking it.
void afterInput(std::function<void()> call);

// A new label at (0, y, 139, 22) showing `text`: not editable, no background, no border, right-aligned. It has no
// parent; the caller adds it to a view, which then owns it.
QLabel* makeField(const std::string& text, int y);

// Gives a word-wrapped label the width of its longest line, up to three quarters of the width a message box allows
// itself on the screen, and answers that width. A word-wrapped label breaks a line wherever its room ends, also
// after a "/" within a path: a line that fits then stays whole, a longer one wraps. Alerts, notices and the export
// sheet's "Saved ... in ..." line size their texts so.
int widenToLongestLine(QLabel* label);

// The top-level widget that owns a window-system window, or null.
QWidget* widgetForWindow(const QWindow* window);

// True when the appearance is dark: the window colour of the widget's palette (the application's when none) is
// darker than mid-grey.
bool isDark(const QWidget* widget = nullptr);

// The first of the freedesktop icon names the desktop's icon theme has, falling back to the Tango theme (the
// icon package the program installs) where the desktop's theme lacks them; a null icon when none has any.
QIcon themeIcon(std::initializer_list<const char*> names);

// Whether the system is at least the release that brought the dark appearance and the newer drawing paths. Every
// Linux desktop we run on offers both, so this is always true.
bool isMojaveOrLater();

// Shows files in the desktop's file viewer, all of them selected (the viewer's D-Bus interface, one call with the
// list; where no viewer answers it, the first file's folder is opened through the workspace opener). Main thread;
// returns at once. `shown`, when given, is called on the main thread with whether a file viewer answered that it
// shows the files: only the D-Bus call (or the viewer installed for tests) can tell. The opener's answer is not
// awaited and does not count: it may run for seconds before failing, and its succeeding shows the folder, not the
// files; `shown` then hears false at once. No files: nothing happens.
void revealInFileViewer(const std::vector<std::string>& paths, std::function<void(bool shown)> shown = {});
inline void revealInFileViewer(const std::string& path, std::function<void(bool shown)> shown = {}) {
    revealInFileViewer(std::vector<std::string>{path}, std::move(shown));
}
// For tests: replaces the file viewer, called once for each file shown (empty function: back to the desktop's).
void setFileViewerForTesting(std::function<void(const std::string& path)> viewer);

}  // namespace fm
