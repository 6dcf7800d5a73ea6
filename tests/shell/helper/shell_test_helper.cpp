// A second program for the shell's tests, run as its own process:
//   shell_test_helper display-check             what the application does first: exit 1 with the message when
//                                              no display can be reached, else 0
//   shell_test_helper install-desktop-files     the application's --install-desktop-files
//   shell_test_helper forward FOLDER ARGS...    a later launch: hands ARGS to the instance listening in FOLDER;
//                                              exit 0 when it took them, 3 when none runs
#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/DesktopIntegration.h"
#include "shell/SingleInstance.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "display-check") {
        if (const auto message = fm::noDisplayMessage()) {
            std::fputs(message->c_str(), stderr);
            return 1;
        }
        return 0;
    }
    if (mode == "install-desktop-files") return fm::installDesktopFilesCommand();
    if (mode == "forward" && argc > 2) {
        QCoreApplication application(argc, argv);
        fm::SingleInstance instance(argv[2]);
        const std::vector<std::string> arguments(argv + 3, argv + argc);
        return instance.forwardToRunningInstance(arguments) ? 0 : 3;
    }
    std::fputs("usage: shell_test_helper display-check | forward FOLDER ARGS...\n", stderr);
    return 2;
}
