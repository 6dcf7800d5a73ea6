#include "platform/ui/KeyboardReturn.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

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
    if (type != QEvent::Show && type != QEvent::Hide) return;
    if (!receiver->isWidgetType()) return;
    auto* widget = static_cast<QWidget*>(receiver);
    if (!isDialogWindow(*widget)) return;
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
    // A sheet or a dialog with a parent belongs to the parent's window; another goes back to where it came from.
    QWidget* to = widget->parentWidget() ? widget->parentWidget()->window() : nullptr;
    if ((!to || !to->isVisible()) && note) to = note->from;
    returnKeyboard(widget, to);
}

}  // namespace fm
