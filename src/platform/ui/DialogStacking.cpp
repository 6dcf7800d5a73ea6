#include "platform/ui/DialogStacking.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <vector>

#include "platform/ui/Helpers.h"

namespace fm {

namespace {

bool isStackedDialog(const QWidget& widget) {
    if (!widget.isWindow()) return false;
    const Qt::WindowType type = widget.windowType();
    return type == Qt::Dialog || type == Qt::Sheet;
}

// The window whose dialogs go up with `window` when it is raised or shown: an ordinary window itself, a tool panel
// with a parent (the attached preview) its parent's window; none for anything else (popovers, menus, the
// eyedropper's loupe, dialogs themselves).
QWidget* windowRaisedWith(QWidget* window) {
    switch (window->windowType()) {
    case Qt::Window: return window;
    case Qt::Tool: return window->parentWidget() ? window->parentWidget()->window() : nullptr;
    default: return nullptr;
    }
}

// The dialogs shown, in the order they were shown.
std::vector<QPointer<QWidget>>& shownDialogs() {
    static auto* dialogs = new std::vector<QPointer<QWidget>>;
    return *dialogs;
}

void forget(QWidget* dialog) {
    auto& dialogs = shownDialogs();
    dialogs.erase(std::remove_if(dialogs.begin(), dialogs.end(),
                                 [dialog](const QPointer<QWidget>& d) { return !d || d == dialog; }),
                  dialogs.end());
}

bool g_raising = false;

void raiseDialogsAbove(QWidget* window) {
    if (g_raising) return;
    g_raising = true;
    const std::vector<QPointer<QWidget>> dialogs = shownDialogs();
    for (const QPointer<QWidget>& dialog : dialogs) {
        if (!dialog || !dialog->isVisible()) continue;
        const QWidget* owner = dialogOwner(dialog);
        if (!owner || owner == window) dialog->raise();
    }
    g_raising = false;
}

}  // namespace

QWidget* dialogOwner(const QWidget* dialog) {
    for (int depth = 0; dialog && isStackedDialog(*dialog) && depth < 16; ++depth) {
        QWidget* owner = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
        if (!owner && dialog->windowHandle()) owner = widgetForWindow(dialog->windowHandle()->transientParent());
        if (!owner || !isStackedDialog(*owner)) return owner;
        dialog = owner;
    }
    return nullptr;
}

void dialogStackingSawEvent(QObject* receiver, const QEvent& event) {
    const QEvent::Type type = event.type();
    if (type != QEvent::Show && type != QEvent::Hide && type != QEvent::ZOrderChange) return;
    if (!receiver->isWidgetType()) return;
    auto* widget = static_cast<QWidget*>(receiver);
    if (!widget->isWindow()) return;
    if (isStackedDialog(*widget)) {
        if (type == QEvent::ZOrderChange) return;
        forget(widget);
        if (type == QEvent::Show) shownDialogs().emplace_back(widget);
        return;
    }
    QWidget* window = windowRaisedWith(widget);
    if (!window) return;
    if (type == QEvent::ZOrderChange) {
        raiseDialogsAbove(window);
    } else if (type == QEvent::Show) {
        // The show event comes before the window is mapped: its dialogs go up once it is.
        QPointer<QWidget> shown = window;
        QMetaObject::invokeMethod(
            widget,
            [shown] {
                if (shown && shown->isVisible()) raiseDialogsAbove(shown);
            },
            Qt::QueuedConnection);
    }
}

}  // namespace fm
