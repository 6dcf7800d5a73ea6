/*
 * Builds the document window's menu bar and routes each item, by the action name stored in its
 * kActionProperty, to the first handler that takes it: the focused text field for edit commands,
 * the document controller, the clipboard handler, the preview zoom, and otherwise the window
 * controller. validate and trigger use that same order, and trigger runs validate again so an item
 * whose enabled state is stale does nothing. Items are revalidated when their menu opens and,
 * through an application-wide event filter, before Qt matches any shortcut of the window, so keys
 * reach only enabled items. Closures hold the window controller weakly and the document controller
 * as a raw pointer, so the document controller must outlive the menus.
 */
#include "shell/MainMenu.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "document/FMDocument.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Text.h"
#include "platform/ui/TextFieldPaste.h"
#include "platform/ui/TextFields.h"
#include "platform/ui/WindowShortcuts.h"
#include "shell/Autosave.h"
#include "shell/Commands.h"
#include "shell/DocumentController.h"
#include "shell/ExportMenu.h"
#include "shell/FMWindowController.h"
#include "shell/ResponderWindow.h"
#include "shell/WindowActions.h"

namespace fm {

namespace {

// Holds the Component submenu's builder set by setComponentsMenuAttacher; it is a function-local
// static so it exists at first use, and while it is empty install builds that submenu itself.
std::function<void(QMenu*)>& componentsMenuAttacher() {
    static std::function<void(QMenu*)> attacher;
    return attacher;
}

// One entry as install's add lambda reads it; key must never be null because its first character
// is read, and an empty key gives no shortcut.
struct ItemSpec {
    const char* title;   // nullptr: a separator
    const char* action;  // the action name; a submenu's own name when `submenu` is set
    const char* key;     // a Ctrl shortcut in QKeySequence's form, or ""
};

// Before Qt matches a key pressed in the window or in a window that belongs to it (WindowShortcuts.h): the menu
// bar's shortcuts are lent to that window and the whole menu bar is validated (the key is then matched against
// enabled items only). A key that `yield` gives to the menu is kept from the focused widget.
class ShortcutValidator : public QObject {
public:
    // Parented to the window, so it is deleted with it; the filter goes on the whole application
    // because ShortcutOverride is sent to the focused widget, which may sit in a separate window
    // that belongs to this one.
    ShortcutValidator(QWidget* window, std::function<void()> validate, std::function<bool(const QKeyEvent&)> yield)
        : QObject(window), validate_(std::move(validate)), yield_(std::move(yield)) {
        qApp->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Every other event passes untouched; ShortcutOverride is the one sent before Qt looks a
        // key up among the shortcuts.
        if (event->type() != QEvent::ShortcutOverride) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        auto* window = static_cast<QWidget*>(parent());
        // A widget whose shortcut window is another window is left to that window's own filter.
        if (!widget || shortcutWindow(widget) != window) return false;
        lendMenuShortcuts(widget->window(), window);
        // Validation runs before yield_ because itemForKey matches enabled items only, so the
        // enabled states must be current when the key is looked up.
        if (validate_) validate_();
        // Kept from every widget the event travels through, from the focused one up to its window.
        return yield_ && yield_(*static_cast<QKeyEvent*>(event));
    }

private:
    std::function<void()> validate_;
    std::function<bool(const QKeyEvent&)> yield_;
};

// The seven commands a focused text field may take over; this list, not the menu, decides which
// commands those are.
bool isEditAction(const std::string& action) {
    static const char* const editActions[] = {command::undo,  command::redo,      command::cut,    command::copy,
                                              command::paste, command::selectAll, command::delete_};
    for (const char* name : editActions)
        if (action == name) return true;
    return false;
}

// The enabled item of the menus whose shortcut is the key, or null.
QAction* itemForKey(const QList<QAction*>& items, const QKeySequence& key) {
    // Depth first: a submenu is searched in full before the items after it, and the first enabled
    // item carrying the key wins.
    for (QAction* item : items) {
        if (QMenu* menu = item->menu()) {
            if (QAction* found = itemForKey(menu->actions(), key)) return found;
        } else if (item->isEnabled() && item->shortcuts().contains(key)) {
            return item;
        }
    }
    return nullptr;
}

// The focused text field, seen through a spin box or an editable combo box to its line edit.
QWidget* focusedTextField() { return textFieldOf(QApplication::focusWidget()); }

// Shared by QTextEdit and QPlainTextEdit, which offer the same members used here; with perform
// false it answers whether the command is enabled, with perform true it runs it and answers true,
// except for delete.
template <typename Edit>
bool textEditCommand(Edit* edit, const std::string& action, bool perform) {
    const bool readOnly = edit->isReadOnly();
    const bool selected = edit->textCursor().hasSelection();
    auto* document = edit->document();
    if (action == command::undo) return perform ? (edit->undo(), true) : !readOnly && document->isUndoAvailable();
    if (action == command::redo) return perform ? (edit->redo(), true) : !readOnly && document->isRedoAvailable();
    if (action == command::cut) return perform ? (edit->cut(), true) : !readOnly && selected;
    if (action == command::copy) return perform ? (edit->copy(), true) : selected;
    // Paste is there while the text is editable: asking whether the clipboard holds text (canPaste) would ask its
    // owner, another program that may be slow to answer or never answer, on the main thread at every key. The paste
    // reads it through the program's one reader, off the main thread.
    if (action == command::paste) return perform ? (pasteIntoTextField(edit), true) : !readOnly;
    // Select All is enabled whether or not the text is read-only.
    if (action == command::selectAll) return perform ? (edit->selectAll(), true) : true;
    // Delete answers its enabled state in both modes; selected was read before the removal, so a
    // delete performed with a selection still answers true.
    if (action == command::delete_) {
        if (perform) edit->textCursor().removeSelectedText();
        return !readOnly && selected;
    }
    return false;
}

}  // namespace

// Replaces any earlier attacher; install reads it once per build, so it affects only menus built
// by later install calls.
void MainMenu::setComponentsMenuAttacher(std::function<void(QMenu*)> attacher) {
    componentsMenuAttacher() = std::move(attacher);
}

// These five go to WindowActions' clipboard handler; cut, copy, paste and delete are edit actions
// too, so a focused text field gets them first in validate and trigger.
bool MainMenu::isClipboardAction(const std::string& action) {
    return action == command::copy || action == command::cut || action == command::paste ||
           action == command::duplicate || action == command::delete_;
}

// Answers enabled (perform false) or runs the command (perform true); when *handled comes back
// false the caller must ask the next handler, which is the case for any non-edit action or when no
// text field has focus.
bool MainMenu::textFieldCommand(const std::string& action, bool perform, bool* handled) {
    *handled = false;
    QWidget* field = isEditAction(action) ? focusedTextField() : nullptr;
    if (!field) return false;
    if (auto* line = qobject_cast<QLineEdit*>(field)) {
        // Undo and redo are the field's while it holds typing not yet committed; a field showing what was last
        // set or committed (a number taken with Return) leaves them to the document.
        if ((action == command::undo || action == command::redo) && !line->isModified()) return false;
        *handled = true;
        const bool readOnly = line->isReadOnly();
        if (action == command::undo) return perform ? (line->undo(), true) : !readOnly && line->isUndoAvailable();
        if (action == command::redo) return perform ? (line->redo(), true) : !readOnly && line->isRedoAvailable();
        if (action == command::cut) return perform ? (line->cut(), true) : !readOnly && line->hasSelectedText();
        if (action == command::copy) return perform ? (line->copy(), true) : line->hasSelectedText();
        if (action == command::paste) return perform ? (pasteIntoTextField(line), true) : !readOnly;
        if (action == command::selectAll) return perform ? (line->selectAll(), true) : true;
        if (action == command::delete_) {
            // QLineEdit::del removes the selection, or the character after the cursor when nothing
            // is selected; since delete is enabled only with a selection, a call through trigger
            // removes the selection.
            if (perform) line->del();
            return !readOnly && line->hasSelectedText();
        }
        return false;
    }
    *handled = true;
    if (auto* edit = qobject_cast<QTextEdit*>(field)) return textEditCommand(edit, action, perform);
    if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) return textEditCommand(plain, action, perform);
    return false;
}

bool MainMenu::validate(QAction* item, FMWindowController& controller, DocumentController& documents) {
    const std::string action = item->property(kActionProperty).toString().toStdString();
    // An item without an action name keeps whatever enabled state it already has.
    if (action.empty()) return item->isEnabled();
    bool handled = false;
    // The field is asked first so it owns edit commands ahead of the document; for example Copy
    // with text selected in a line edit is enabled by the field even when no layer is selected.
    const bool enabled = textFieldCommand(action, false, &handled);
    if (handled) {
        // The field's own undo: the title names no document step.
        if (action == command::undo || action == command::redo)
            item->setText(QString::fromStdString(localized(action == command::undo ? "Undo" : "Redo")));
        return enabled;
    }
    // Actions the document controller claims are checked against the window's current document.
    if (DocumentController::handlesAction(action)) return documents.validateMenuItem(item, controller.document().get());
    if (isClipboardAction(action)) {
        const auto& handler = WindowActions::clipboardHandler();
        // A clipboard action with no validate handler installed stays disabled.
        return handler.validate ? handler.validate(action, controller) : false;
    }
    // Zoom is enabled only while the preview container is detached from the window.
    if (action == command::zoomPreview) return controller.playbackContainer()->isDetached();
    return controller.validateMenuItem(item);
}

void MainMenu::trigger(QAction* item, FMWindowController& controller, DocumentController& documents) {
    const std::string action = item->property(kActionProperty).toString().toStdString();
    // A stale enabled state never runs a refused command.
    if (!validate(item, controller, documents)) return;
    bool handled = false;
    // The field is asked again with perform true; handled comes out as validate found it, since
    // nothing changed in between.
    textFieldCommand(action, true, &handled);
    if (handled) return;
    // Typing pending in the window controller is committed before any document, clipboard or
    // window command runs; field commands returned above and leave it uncommitted.
    controller.commitTyping();
    if (DocumentController::handlesAction(action)) {
        documents.perform(action, item, controller.document().get());
    } else if (isClipboardAction(action)) {
        // A clipboard action with no perform handler does nothing; validate normally keeps it
        // disabled first.
        if (const auto& handler = WindowActions::clipboardHandler(); handler.perform)
            handler.perform(action, controller);
    } else if (action == command::zoomPreview) {
        WindowActions::zoomPreview(controller);
    } else {
        controller.perform(action, item);
    }
}

void MainMenu::validateAll(QMenuBar* bar, FMWindowController& controller, DocumentController& documents) {
    // Held in a std::function so the lambda can call itself for nested submenus.
    std::function<void(QMenu*)> walk = [&](QMenu* menu) {
        for (QAction* item : menu->actions()) {
            if (item->menu()) {
                walk(item->menu());
            } else if (!item->isSeparator() && !item->property(kActionProperty).isNull()) {
                item->setEnabled(validate(item, controller, documents));
            }
        }
    };
    for (QAction* top : bar->actions())
        if (top->menu()) walk(top->menu());
}

void MainMenu::install(FMWindowController& controller, DocumentController& documents) {
    ResponderWindow* window = controller.window();
    QMenuBar* bar = window->menuBar();
    // Clearing first makes a second install for the same window replace the menus instead of
    // appending to them.
    bar->clear();
    // shared_from_this requires the controller to be owned by a shared_ptr; the weak pointer keeps
    // connections from extending its life, and they do nothing once it is gone.
    std::weak_ptr<FMWindowController> weak = std::static_pointer_cast<FMWindowController>(
        controller.shared_from_this());
    DocumentController* docs = &documents;

    // A null title adds a separator and answers nullptr; shortcuts use Qt::WindowShortcut so a key
    // fires only for this window or a window it lends them to.
    auto add = [&](QMenu* menu, const ItemSpec& spec) -> QAction* {
        if (!spec.title) {
            menu->addSeparator();
            return nullptr;
        }
        QAction* item = menu->addAction(QString::fromStdString(localized(spec.title)));
        item->setProperty(kActionProperty, QString(spec.action));
        if (spec.key[0]) {
            item->setShortcut(QKeySequence(QString(spec.key)));
            item->setShortcutContext(Qt::WindowShortcut);
        }
        // The item is the connection's context, so the connection ends when the item is destroyed.
        QObject::connect(item, &QAction::triggered, item, [weak, docs, item] {
            if (auto c = weak.lock()) trigger(item, *c, *docs);
        });
        return item;
    };
    // Revalidates just the menu's own leaf items when it opens; each nested submenu made by
    // addMenu gets its own connection.
    auto validateOnShow = [weak, docs](QMenu* menu) {
        QObject::connect(menu, &QMenu::aboutToShow, menu, [weak, docs, menu] {
            auto c = weak.lock();
            if (!c) return;
            for (QAction* item : menu->actions())
                if (!item->menu() && !item->isSeparator() && !item->property(kActionProperty).isNull())
                    item->setEnabled(validate(item, *c, *docs));
        });
    };
    // A null parent puts the menu on the bar; otherwise it becomes a submenu of parent.
    auto addMenu = [&](QMenu* parent, const char* title, std::initializer_list<ItemSpec> items) -> QMenu* {
        QMenu* menu = parent ? parent->addMenu(QString::fromStdString(localized(title)))
                             : bar->addMenu(QString::fromStdString(localized(title)));
        for (const auto& spec : items) add(menu, spec);
        validateOnShow(menu);
        return menu;
    };

    // File
    QMenu* file = addMenu(nullptr, "&File",
                          {{"New", command::newDocument, "Ctrl+N"}, {"Open...", command::openDocument, "Ctrl+O"}});
    QMenu* recent = file->addMenu(QString::fromStdString(localized("Open Recent")));
    // Rebuilt at each opening from recentDocuments::list: each entry is titled by the file's last
    // path component and carries the full path as data and tooltip for the openRecent handler.
    QObject::connect(recent, &QMenu::aboutToShow, recent, [recent, weak, docs, add] {
        recent->clear();
        for (const auto& path : recentDocuments::list()) {
            QAction* item = recent->addAction(QString::fromStdString(files::lastPathComponent(path)));
            item->setToolTip(QString::fromStdString(path));
            item->setData(QString::fromStdString(path));
            item->setProperty(kActionProperty, QString(command::openRecent));
            QObject::connect(item, &QAction::triggered, item, [weak, docs, item] {
                if (auto c = weak.lock()) trigger(item, *c, *docs);
            });
        }
        recent->addSeparator();
        QAction* clear = add(recent, {"Clear Menu", command::clearRecentDocuments, ""});
        // Open Recent is not made through addMenu and has no validateOnShow, so Clear Menu's
        // enabled state is set by hand here.
        if (auto c = weak.lock()) clear->setEnabled(validate(clear, *c, *docs));
    });
    // Added after Open Recent so they follow it in the File menu: a separator, Close, Save, Save
    // As, then a separator before Import.
    for (const ItemSpec& spec : std::initializer_list<ItemSpec>{{nullptr, "", ""},
                                                                {"Close", command::performClose, "Ctrl+W"},
                                                                {"Save", command::saveDocument, "Ctrl+S"},
                                                                {"Save As...", command::saveDocumentAs, "Ctrl+Shift+S"},
                                                                {nullptr, "", ""}})
        add(file, spec);
    addMenu(file, "Import",
            {{"Import...", command::importLastClicked, "Ctrl+Shift+I"},
             {"Import from Sketch...", command::sketchImportClicked, ""},
             {"Import from Figma...", command::figmaImportClicked, ""},
             {nullptr, "", ""},
             {"Connect to Figma...", command::connectToFigma, ""},
             {nullptr, "", ""},
             {"About Importing", command::importClicked, ""}});
    add(file, {nullptr, "", ""});
    add(file, {"Quit", command::terminate, "Ctrl+Q"});

    // Edit
    addMenu(nullptr, "&Edit",
            {{"Undo", command::undo, "Ctrl+Z"},
             {"Redo", command::redo, "Ctrl+Shift+Z"},
             {nullptr, "", ""},
             {"Cut", command::cut, "Ctrl+X"},
             {"Copy", command::copy, "Ctrl+C"},
             {"Paste", command::paste, "Ctrl+V"},
             {"Duplicate", command::duplicate, "Ctrl+D"},
             {"Delete", command::delete_, ""},
             {"Select All", command::selectAll, "Ctrl+A"},
             {nullptr, "", ""},
             {"Pick Color", command::pickColor, "Ctrl+Shift+C"}});

    // Insert
    QMenu* insert = addMenu(nullptr, "&Insert",
                            {{"Rectangle", command::rectangleClicked, ""},
                             {"Rounded", command::roundRectClicked, ""},
                             {"Circle", command::circleClicked, ""},
                             {"Text", command::textClicked, ""},
                             {"Artboard", command::newScreen, "Ctrl+Shift+N"}});
    QMenu* components = insert->addMenu(QString::fromStdString(localized("Component")));
    // A set attacher fills the Component submenu; otherwise it is rebuilt at each opening from the
    // base prototype's master components, and stays empty when there is no controller or base
    // prototype.
    if (componentsMenuAttacher())
        componentsMenuAttacher()(components);
    else
        QObject::connect(components, &QMenu::aboutToShow, components, [components, weak, docs] {
            components->clear();
            auto c = weak.lock();
            auto base = c ? c->editor()->basePrototype() : nullptr;
            if (!base) return;
            // Each item stores its position in masterComponents under kComponentIndexProperty, so
            // the third component gets 2; rebuilding at each opening keeps the positions in step
            // with the current list.
            int index = 0;
            for (const auto& component : base->masterComponents()) {
                auto entry = component->entryScreen();
                // A component with no entry screen, or whose entry screen has no name, is titled
                // "Component".
                const std::string name = entry && entry->name() ? *entry->name() : localized("Component");
                QAction* item = components->addAction(QString::fromStdString(name));
                item->setProperty(kActionProperty, QString(command::component_item_clicked));
                item->setProperty(kComponentIndexProperty, index++);
                QObject::connect(item, &QAction::triggered, item, [weak, docs, item] {
                    if (auto c = weak.lock()) trigger(item, *c, *docs);
                });
            }
        });

    // Layer
    addMenu(nullptr, "&Layer",
            {{"Group", command::group, "Ctrl+G"},
             {"Ungroup", command::ungroup, "Ctrl+Shift+G"},
             {"Create Component", command::convertToComponent, "Ctrl+K"},
             {"Detach Component", command::detachComponent, "Ctrl+Shift+K"},
             {nullptr, "", ""},
             {"Bring Forward", command::forwardClicked, "Ctrl+]"},
             {"Send Backward", command::backwardClicked, "Ctrl+["},
             {"Bring to Front", command::toFrontClicked, "Ctrl+Shift+]"},
             {"Send to Back", command::toBackClicked, "Ctrl+Shift+["},
             {nullptr, "", ""},
             {"Align Left", command::alignLeft, ""},
             {"Align Center", command::alignCenter, ""},
             {"Align Right", command::alignRight, ""},
             {"Align Top", command::alignTop, ""},
             {"Align Middle", command::alignMiddle, ""},
             {"Align Bottom", command::alignBottom, ""},
             {"Distribute Horizontally", command::distributeHorizontally, ""},
             {"Distribute Vertically", command::distributeVertically, ""},
             {nullptr, "", ""},
             {"Rename Layer", command::renameLayer, "Ctrl+Shift+R"},
             {"Hide Layer", command::toggleLayerVisibility, "Ctrl+Shift+H"},
             {"Lock Layer", command::toggleLayerLock, "Ctrl+Shift+L"}});

    // View
    addMenu(nullptr, "&View",
            {{"Zoom In", command::zoomIn, "Ctrl+="},
             {"Zoom Out", command::zoomOut, "Ctrl+-"},
             {"Actual Size", command::zoomToActualSize, "Ctrl+0"},
             {"Zoom to Fit", command::centerAndZoomCanvas, "Ctrl+1"},
             {"Center Selection", command::centerSelection, "Ctrl+2"},
             {"Zoom to Selection", command::centerAndZoomSelection, "Ctrl+3"},
             {nullptr, "", ""},
             {"Show Animate", command::toggleAnimate, "Ctrl+Shift+A"},
             {"Show Drivers", command::toggleLinks, "Ctrl+Shift+D"},
             {nullptr, "", ""},
             {"Highlight Interactive Areas", command::toggleHighlightInteractiveAreas, ""},
             {"Show Mouse Cursor", command::toggleCursorType, ""}});

    // Prototype
    addMenu(nullptr, "&Prototype",
            {{"Restart", command::restartPrototype, "Ctrl+R"},
             {"Record", command::toggleRecording, "Ctrl+Shift+E"},
             {nullptr, "", ""},
             {"Side by Side", command::sideBySide, ""},
             {"Attach Preview", command::pictureInPictureClicked, ""},
             {nullptr, "", ""},
             {"Fablemark Mirror...", command::mirrorClicked, ""}});

    // Export: the toolbar's Export menu, with the viewer application after the web page.
    QMenu* exports = addMenu(nullptr, "E&xport", {});
    // The viewer application item is inserted right after the exportWebViewer item, so it appears
    // only when exportMenuItems lists that item.
    for (const ExportMenuItem& item : exportMenuItems()) {
        add(exports, {item.title, item.action, ""});
        if (std::string_view(item.action) == command::exportWebViewer)
            add(exports, {"Export Viewer Application...", command::exportMacApp, ""});
    }

    // Window
    addMenu(nullptr, "&Window", {{"Zoom", command::zoomPreview, ""}});

    // Help
    addMenu(nullptr, "&Help",
            {{"Tutorials", command::tutorialsClicked, ""}, {"Get Fablemark Mirror...", command::viewOnStore, ""}});

    // A key of an edit command that the focused text field leaves to the document (undo and redo with no typing
    // of its own) runs the menu's item instead of reaching the field.
    auto fieldLeavesKey = [bar](const QKeyEvent& key) {
        // Keys are only taken from a text field; with no text field focused, every key goes its
        // normal way.
        if (!focusedTextField()) return false;
        QAction* item = itemForKey(bar->actions(), QKeySequence(key.keyCombination()));
        const std::string action = item ? item->property(kActionProperty).toString().toStdString() : std::string();
        bool handled = false;
        textFieldCommand(action, false, &handled);
        // Trace: Ctrl+Z in a line edit with no uncommitted typing finds the Undo item,
        // textFieldCommand leaves it unhandled, so true keeps the key from the field and the
        // document's undo runs; with typing in the field it answers false and the field undoes.
        return isEditAction(action) && !handled;
    };
    // The window is its QObject parent and owns it; the validate callback locks the weak pointer,
    // so after the controller is gone keys are matched against the states last set.
    new ShortcutValidator(
        window,
        [weak, docs, bar] {
            if (auto c = weak.lock()) validateAll(bar, *c, *docs);
        },
        fieldLeavesKey);
    // Validated once now so shortcuts match enabled items before any menu has been opened or key
    // pressed.
    validateAll(bar, controller, documents);
    // The window may be on screen already; a menu bar made after that is shown by hand.
    bar->show();
}

}  // namespace fm
