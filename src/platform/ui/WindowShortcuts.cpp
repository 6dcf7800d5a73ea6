/*
 * Lets a window use the menu shortcuts of the window it belongs to. Each window's state sits in a
 * ShortcutNote, a named child object made on first use and destroyed with its window.
 * setShortcutOwner writes its owner, and shortcutWindow walks owners, or parents' windows, through
 * ownerOf. lendMenuShortcuts records which actions it added and from which window, so that it can
 * take them back when the lending window changes.
 */
#include "platform/ui/WindowShortcuts.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QWidget>

#include <vector>

namespace fm {

namespace {

// A child of a window: the window it belongs to, and the shortcuts lent to it and by whom.
class ShortcutNote final : public QObject {
public:
    explicit ShortcutNote(QWidget* window) : QObject(window) { setObjectName(kName); }
    static constexpr const char* kName = "fmShortcutOwner";
    QPointer<QWidget> owner;
    QPointer<QWidget> lentFrom;
    std::vector<QPointer<QAction>> lent;

    // Only direct children are searched, so a child window's note is never taken for this
    // window's.
    static ShortcutNote* of(const QWidget& window) {
        for (QObject* child : window.children())
            if (child->objectName() == QLatin1String(kName)) return dynamic_cast<ShortcutNote*>(child);
        return nullptr;
    }
    static ShortcutNote& make(QWidget& window) {
        ShortcutNote* note = of(window);
        return note ? *note : *new ShortcutNote(&window);
    }
};

QWidget* ownerOf(const QWidget& window) {
    if (window.isModal() || qobject_cast<const QMenu*>(&window) || qobject_cast<const QMenuBar*>(&window))
        return nullptr;
    if (const ShortcutNote* note = ShortcutNote::of(window); note && note->owner) return note->owner->window();
    return window.parentWidget() ? window.parentWidget()->window() : nullptr;
}

// An action with a submenu is walked into but not collected itself, even when it has a shortcut.
void collectShortcutActions(const QList<QAction*>& actions, std::vector<QAction*>& into) {
    for (QAction* action : actions) {
        if (QMenu* menu = action->menu())
            collectShortcutActions(menu->actions(), into);
        else if (!action->shortcuts().isEmpty())
            into.push_back(action);
    }
}

}  // namespace

void setShortcutOwner(QWidget* window, QWidget* owner) {
    if (!window) return;
    ShortcutNote::make(*window->window()).owner = owner ? owner->window() : nullptr;
}

QWidget* shortcutWindow(QWidget* window) {
    QWidget* at = window ? window->window() : nullptr;
    // Owners are few and short chains; the bound only guards against a window named as its own owner's owner.
    for (int depth = 0; at && depth < 8; ++depth) {
        QWidget* next = ownerOf(*at);
        // A window named as its own owner stops the walk at once.
        if (!next || next == at) break;
        at = next;
    }
    return at;
}

void lendMenuShortcuts(QWidget* window, QWidget* menuWindow) {
    if (!window || !menuWindow || window == menuWindow) return;
    window = window->window();
    ShortcutNote& note = ShortcutNote::make(*window);
    // Actions the window already had are never put in `lent`, so switching lenders takes back only
    // the lent ones.
    if (note.lentFrom != menuWindow) {
        for (const QPointer<QAction>& action : note.lent)
            if (action) window->removeAction(action);
        note.lent.clear();
        note.lentFrom = menuWindow;
    }
    std::erase_if(note.lent, [](const QPointer<QAction>& action) { return !action; });
    std::vector<QAction*> actions;
    // Menu bars of windows nested inside `menuWindow` are skipped.
    for (QMenuBar* bar : menuWindow->findChildren<QMenuBar*>())
        if (bar->window() == menuWindow) collectShortcutActions(bar->actions(), actions);
    collectShortcutActions(menuWindow->actions(), actions);
    const QList<QAction*> present = window->actions();
    for (QAction* action : actions) {
        // An action already there, the window's own or lent on an earlier call, is skipped, so
        // repeated calls never add it twice.
        if (present.contains(action)) continue;
        window->addAction(action);
        note.lent.emplace_back(action);
    }
}

}  // namespace fm
