#pragma once
// The main menu of a document window, built in code on the window's menu bar. Command shortcuts use Ctrl. Every
// item carries its action name (kActionProperty); an item goes to the document controller (files, undo, redo,
// quit), to the layer clipboard (cut, copy, paste, delete) or to the window controller. Items are validated, and
// some retitled, as their menu shows and, for the whole menu bar, before a shortcut runs. The shortcuts also work
// in the windows that belong to the document window (WindowShortcuts.h); every item acts on its window's document.
// Edit commands reach a focused text field first; undo and redo only while the field holds typing of its own.
#include <functional>
#include <string>

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

namespace fm {

class DocumentController;
class FMWindowController;

struct MainMenu {
    // The layer clipboard's commands: WindowActions::setClipboardHandler.
    // Fills Insert > Component as it opens (installed by the application; by default the document's components
    // by name).
    static void setComponentsMenuAttacher(std::function<void(QMenu* menu)> attacher);
    static bool isClipboardAction(const std::string& action);

    // Builds the menu bar of the controller's window.
    static void install(FMWindowController& controller, DocumentController& documents);

    // Validates (and retitles) one item for the window, as the menu does before it shows.
    static bool validate(QAction* item, FMWindowController& controller, DocumentController& documents);
    // Runs one item for the window.
    static void trigger(QAction* item, FMWindowController& controller, DocumentController& documents);
    // Validates every item of the menu bar.
    static void validateAll(QMenuBar* bar, FMWindowController& controller, DocumentController& documents);

    // The focused text field's answer to an edit command, when a text field has the focus: *handled is set and
    // the answer says whether the command is enabled (validate) or was done (perform).
    static bool textFieldCommand(const std::string& action, bool perform, bool* handled);
};

}  // namespace fm
