#pragma once
// What the sidebar tests share, and the shell tests with them: the application object, mouse and key events sent
// straight to widgets, the beep counter and a shell command's output.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "editing/EditNotifications.h"
#include "platform/ui/Alert.h"

namespace fm::testing {

inline QApplication& app() {
    static int argc = 1;
    static char* argv[] = {program_invocation_short_name, nullptr};  // test_sidebar or test_shell
    static QApplication* application = qApp ? static_cast<QApplication*>(qApp) : new QApplication(argc, argv);
    return *application;
}

// The alerts shown, answered at once with their first button: their titles and bodies.
struct AlertTitleRecorder : AlertPresenter {
    std::vector<std::string> titles, bodies;
    int runModal(const Alert& alert) override {
        titles.push_back(alert.messageText);
        bodies.push_back(alert.informativeText);
        return AlertFirstButtonReturn;
    }
    void beginSheet(const Alert& alert, QWidget*, std::function<void(int)> completion) override {
        runModal(alert);
        if (completion) completion(AlertFirstButtonReturn);
    }
};

// Beeps heard since the counter was made.
struct BeepCounter {
    int count = 0;
    BeepCounter() {
        setSystemBeepHook([this] { ++count; });
    }
    ~BeepCounter() { setSystemBeepHook({}); }
};

inline void sendMouse(QWidget* widget, QEvent::Type type, QPointF local, Qt::MouseButtons buttons,
                      Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QPointF global = widget->mapToGlobal(local);
    Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, local, local, global, button, buttons, modifiers);
    QApplication::sendEvent(widget, &event);
}

inline void sendKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                    const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(widget, &release);
}

// Runs a shell command and answers its standard output without the last line break.
inline std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace fm::testing
