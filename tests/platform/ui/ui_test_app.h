#pragma once
// The one QApplication of the ui tests (QT_QPA_PLATFORM=offscreen), made on first use on the main thread.
#include <QApplication>

namespace fm {

inline QApplication& testApplication() {
    static int argc = 1;
    static char name[] = "test_platform_ui";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace fm
