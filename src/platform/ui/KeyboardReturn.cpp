#include "platform/ui/KeyboardReturn.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <vector>

#include "platform/ui/WindowShortcuts.h"

namespace fm {

namespace {

// A child of a shown dialog: the window that was active when it opened.
class OpenedFrom final : public QObject {
public:
    OpenedFrom(QWidget* dialog, QWidget* from) : QObject(dialog), from(from) { setObjectName(kName); }
    static constexpr const char* kName = "fmKeyboardOpenedFrom";
    QPointer<QWidget> from;

    static OpenedFrom* of(const QWidget& dialog) {
        for (QObject* child : dialog.children())
            if (child->objectName() == QLatin1String(kName)) return dynamic_cast<OpenedFrom*>(child);
        return nullptr;
    }
};

bool isDialogWindow(const QWidget& widget) {
    if (!widget.isWindow()) return false;
    const Qt::WindowType type = widget.windowType();
    return type == Qt::Dialog || type == Qt::Sheet;
}

// A window of the program's own (a document window, a detached preview) that takes the keyboard.
bool isOrdinaryWindow(const QWidget& widget) {
    return widget.isWindow() && widget.windowType() == Qt::Window &&
           !(widget.windowFlags() & Qt::WindowDoesNotAcceptFocus);
}

struct Ordinary {
    // The ordinary windows, the one shown or active last at the end.
    std::vector<QPointer<QWidget>> recent;
    // A dialog that had the keyboard closed with no window to hand it to: the next ordinary window shown takes it.
    bool pending = false;

    void touch(QWidget* window) {
        recent.erase(std::remove_if(recent.begin(), recent.end(),
                                    [window](const QPointer<QWidget>& w) { return !w || w == window; }),
                     recent.end());
        recent.emplace_back(window);
    }
    QWidget* latestShown(const QWidget* except) const {
        for (auto it = recent.rbegin(); it != recent.rend(); ++it)
            if (*it && *it != except && (*it)->isVisible()) return *it;
        return nullptr;
    }
};

Ordinary& ordinary() {
    static Ordinary state;
    return state;
}

}  // namespace

void returnKeyboard(QWidget* closing, QWidget* to) {
    if (!closing || !to || to == closing || !to->isVisible() || (to->windowFlags() & Qt::WindowDoesNotAcceptFocus))
        return;
    QWindow* focus = QGuiApplication::focusWindow();
    // Only what the closing window had: keys the user took to another application stay there.
    if (!focus) return;
    to->activateWindow();
}

void keyboardReturnSawEvent(QObject* receiver, const QEvent& event) {
    const QEvent::Type type = event.type();
    if (type != QEvent::Show && type != QEvent::Hide && type != QEvent::WindowActivate) return;
    if (!receiver->isWidgetType()) return;
    auto* widget = static_cast<QWidget*>(receiver);
    if (isOrdinaryWindow(*widget)) {
        if (type == QEvent::Hide) {
            // A window of the program closed or hidden by the program (not by the window system: a minimised
            // one) while it had the keyboard hands it to the window it belongs to (a detached preview's document
            // window), else to the program's window shown or active last.
            const bool hadKeyboard = QApplication::activeWindow() == widget ||
                                     (widget->windowHandle() &&
                                      QGuiApplication::focusWindow() == widget->windowHandle());
            if (event.spontaneous() || !hadKeyboard) return;
            QWidget* to = shortcutWindow(widget);
            if (!to || to == widget || !to->isVisible()) to = ordinary().latestShown(widget);
            returnKeyboard(widget, to);
            return;
        }
        Ordinary& state = ordinary();
        state.touch(widget);
        if (type == QEvent::WindowActivate) {
            state.pending = false;
        } else if (state.pending) {
            state.pending = false;
            widget->activateWindow();
        }
        return;
    }
    if (type == QEvent::WindowActivate || !isDialogWindow(*widget)) return;
    OpenedFrom* note = OpenedFrom::of(*widget);
    if (type == QEvent::Show) {
        QWidget* active = QApplication::activeWindow();
        if (active == widget) active = nullptr;
        if (note)
            note->from = active;
        else
            new OpenedFrom(widget, active);
        return;
    }
    // A sheet or a dialog with a parent belongs to the parent's window; another goes back to where it came from,
    // else to the program's window shown last. With none (an alert at start-up, before any document window), the
    // next window shown takes the keyboard.
    QWidget* to = widget->parentWidget() ? widget->parentWidget()->window() : nullptr;
    if ((!to || !to->isVisible()) && note) to = note->from;
    if (!to || !to->isVisible()) to = ordinary().latestShown(widget);
    if (!to) {
        ordinary().pending = QGuiApplication::focusWindow() != nullptr;
        return;
    }
    returnKeyboard(widget, to);
}

}  // namespace fm
