/*
 * Wraps QApplication's event delivery. notify lets the keyboard-return and dialog-stacking
 * watchers see each event first, counts nested deliveries, and ends the main loop's turn only
 * after an outermost user-input event. A message handler, chained to the one before it, runs the
 * display-lost handler once when Qt reports the broken X11 connection.
 */
#include "platform/ui/Application.h"

#include <QThread>

#include "platform/ui/DialogStacking.h"
#include "platform/ui/KeyboardReturn.h"
#include "platform/ui/QtMainLoop.h"
#include "platform/ui/TextFieldPaste.h"
#include "platform/ui/ViewKeyboard.h"

namespace fm {

namespace {

std::function<void()>* displayLost = nullptr;
QtMessageHandler previousMessageHandler = nullptr;
bool messageHandlerInstalled = false;

// Qt's own words, before it calls exit(1) (the xcb event reader and the Xlib I/O error handler both say them).
void watchForDisplayLoss(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (previousMessageHandler) previousMessageHandler(type, context, message);
    if (type != QtWarningMsg || !message.startsWith(QLatin1String("The X11 connection broke"))) return;
    QCoreApplication* app = QCoreApplication::instance();
    // Only the main thread runs the handler.
    if (!displayLost || !*displayLost || !app || QThread::currentThread() != app->thread()) return;
    // The handler is moved out and cleared before it is called, so a second warning finds it
    // empty.
    const std::function<void()> handler = std::move(*displayLost);
    *displayLost = nullptr;
    handler();
}

bool isUserInput(const QEvent& event) {
    switch (event.type()) {
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::Drop: return true;
    default: return event.isInputEvent();
    }
}

}  // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    installTextFieldPaste();
    installViewKeyboard();
}

void Application::setDisplayLostHandler(std::function<void()> handler) {
    if (!displayLost) displayLost = new std::function<void()>();
    *displayLost = std::move(handler);
    if (*displayLost && !messageHandlerInstalled) {
        messageHandlerInstalled = true;
        // Installed once, on the first non-empty handler; clearing the handler later leaves the
        // message handler in place.
        previousMessageHandler = qInstallMessageHandler(watchForDisplayLoss);
    }
}

bool Application::notify(QObject* receiver, QEvent* event) {
    const bool input = isUserInput(*event);
    keyboardReturnSawEvent(receiver, *event);
    dialogStackingSawEvent(receiver, *event);
    ++delivering_;
    const bool handled = QApplication::notify(receiver, event);
    --delivering_;
    // Example: a click opens a modal dialog, so delivering_ is 1. A key press inside it counts 2
    // and then back to 1, so it ends no turn.
    if (input && delivering_ == 0) QtMainLoop::inputEventHandled();
    return handled;
}

}  // namespace fm
