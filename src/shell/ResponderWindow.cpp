#include "shell/ResponderWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>

namespace fm {

ResponderWindow::ResponderWindow(QWidget* parent) : QMainWindow(parent) {
    focusConnection_ = connect(qApp, &QApplication::focusChanged, this,
                               [this](QWidget* old, QWidget* now) { focusChanged(old, now); });
}

ResponderWindow::~ResponderWindow() { disconnect(focusConnection_); }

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

bool ResponderWindow::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::WindowActivate:
        restoreFocusIfLost();
        if (didBecomeMain) didBecomeMain();
        break;
    case QEvent::WindowDeactivate:
        if (didResignMain) didResignMain();
        break;
    default:
        break;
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
