#include "platform/ui/Application.h"

#include "platform/ui/KeyboardReturn.h"
#include "platform/ui/QtMainLoop.h"

namespace fm {

namespace {

bool isUserInput(const QEvent& event) {
    switch (event.type()) {
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::Drop: return true;
    default: return event.isInputEvent();
    }
}

}  // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
    const bool input = isUserInput(*event);
    keyboardReturnSawEvent(receiver, *event);
    ++delivering_;
    const bool handled = QApplication::notify(receiver, event);
    --delivering_;
    if (input && delivering_ == 0) QtMainLoop::inputEventHandled();
    return handled;
}

}  // namespace fm
