#pragma once
// The one application object of the ui tests (QT_QPA_PLATFORM=offscreen), made on first use on the main thread.
#include "platform/ui/Application.h"

namespace fm {

inline QApplication& testApplication() {
    static int argc = 1;
    static char name[] = "test_platform_ui";
    static char* argv[] = {name, nullptr};
    static Application* app = new Application(argc, argv);
    return *app;
}

}  // namespace fm
