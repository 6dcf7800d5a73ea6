#include "shell/ResponderWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>

#include "platform/ui/Helpers.h"

namespace fm {

namespace {

// Qt forgets the active window as soon as it starts hiding it (an alert answered), before the platform hands the
// activation on: until then the platform's focus window, hidden or being hidden, still has it. Not so for `self`
// hidden: the window closing resigns at once.
bool activationInPassing(const QWidget* self) {
    const QWindow* focus = QGuiApplication::focusWindow();
    if (QApplication::activeWindow() || !focus || focus == self->windowHandle()) return false;
    if (!focus->isVisible()) return true;
    const QWidget* window = widgetForWindow(focus);
    return window && window->isHidden();
}

}  // namespace

ResponderWindow::ResponderWindow(QWidget* parent) : QMainWindow(parent) {
    focusConnection_ = connect(qApp, &QApplication::focusChanged, this,
                               [this](QWidget* old, QWidget* now) { focusChanged(old, now); });
}

ResponderWindow::~ResponderWindow() {
    disconnect(focusConnection_);
    followActivation(false);
}

void ResponderWindow::setDefaultResponder(QObject* responder) {
    defaultResponder_ = nullptr;
    if (auto* widget = qobject_cast<QWidget*>(responder)) defaultResponder_ = widget;
    restoreFocusIfLost();
}

void ResponderWindow::focusChanged(QWidget* old, QWidget* now) {
    // Focus leaving for another window is not a loss; focus gone from a widget of this window is.
    if (now) return;
    if (old && old->window() != this) return;
    restoreFocusIfLost();
}

void ResponderWindow::restoreFocusIfLost() {
    if (!defaultResponder_ || !isActiveWindow()) return;
    QWidget* focus = focusWidget();
    // Only the window's own record counts: while the window is being activated the application has no focus
    // widget yet, and the platform hands it back to the recorded one right after.
    if (!focus || focus == this || !focus->isVisible()) defaultResponder_->setFocus(Qt::OtherFocusReason);
}

void ResponderWindow::activationLeft() {
    QWidget* active = QApplication::activeWindow();
    if (active == this) {
        followActivation(false);
        return;
    }
    if (activationInPassing(this) || (active && keepsMainWhileActive && keepsMainWhileActive(active))) {
        followActivation(true);
        return;
    }
    followActivation(false);
    if (didResignMain) didResignMain();
}

void ResponderWindow::followActivation(bool follow) {
    if (follow == following_ || !qApp) return;
    following_ = follow;
    if (!follow) {
        qApp->removeEventFilter(this);
        disconnect(focusWindowConnection_);
        return;
    }
    // Qt tells the program's windows of every change it makes; the platform taking the activation away while Qt had
    // no active window (a panel just hidden) reaches no window, only the focus window's signal. Looked at once Qt has
    // caught up with it.
    qApp->installEventFilter(this);
    focusWindowConnection_ = connect(qApp, &QGuiApplication::focusWindowChanged, this, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (following_) activationLeft();
            },
            Qt::QueuedConnection);
    });
}

bool ResponderWindow::eventFilter(QObject* watched, QEvent* event) {
    // While the activation is on a panel: another window of the program gaining or losing it.
    const QEvent::Type type = event->type();
    if ((type == QEvent::WindowActivate || type == QEvent::WindowDeactivate) && watched != this &&
        watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
        activationLeft();
    return QMainWindow::eventFilter(watched, event);
}

bool ResponderWindow::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::WindowActivate:
        followActivation(false);
        restoreFocusIfLost();
        if (didBecomeMain) didBecomeMain();
        break;
    case QEvent::WindowDeactivate: activationLeft(); break;
    default: break;
    }
    return QMainWindow::event(event);
}

void ResponderWindow::closeEvent(QCloseEvent* event) {
    if (shouldClose && !shouldClose()) {
        event->ignore();
        return;
    }
    event->accept();
    if (willClose) willClose();
}

void ResponderWindow::keyPressEvent(QKeyEvent* event) {
    if (keyDown && keyDown(event->key(), event->modifiers())) {
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

}  // namespace fm
