// A second program for the shell's tests, run as its own process:
//   shell_test_helper display-check [PATIENCE]  what the application does first: exit 1 with the message when
//                                              no display can be reached, or the X display does not take a
//                                              connection within PATIENCE seconds (its default), else 0
//   shell_test_helper install-desktop-files     the application's --install-desktop-files
//   shell_test_helper forward FOLDER ARGS...    a later launch: hands ARGS to the instance listening in FOLDER;
//                                              exit 0 when it took them, 3 when none runs
//   shell_test_helper start FOLDER COUNT ARGS...  a launch: hands ARGS over (exit 0), or listens, prints
//                                              "listening" and then each request it takes (arguments joined by
//                                              spaces, one line each) until it has COUNT of them (exit 0)
//   shell_test_helper alert FOLDER COUNT        a running instance whose handler runs a nested loop (an alert)
//                                              until the sender has hung up, then deletes the connection; prints
//                                              "listening" first; exit 0 after COUNT requests
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocalSocket>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ui/DisplayConnection.h"
#include "shell/DesktopIntegration.h"
#include "shell/SingleInstance.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "display-check") {
        if (const auto message = fm::noDisplayMessage()) {
            std::fputs(message->c_str(), stderr);
            return 1;
        }
        const double patience = argc > 2 ? std::atof(argv[2]) : fm::kDisplayPatienceSeconds;
        if (const auto message = fm::displayConnectionMessage("fablemark", {}, patience)) {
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
    if (mode == "start" && argc > 3) {
        QCoreApplication application(argc, argv);
        fm::SingleInstance instance(argv[2]);
        const int count = std::atoi(argv[3]);
        const std::vector<std::string> arguments(argv + 4, argv + argc);
        const auto role = instance.start(arguments);
        if (role == fm::SingleInstance::Role::Forwarded) return 0;
        if (role != fm::SingleInstance::Role::Listening) return 4;
        std::printf("listening\n");
        std::fflush(stdout);
        int taken = 0;
        instance.setArgumentsHandler([&](const std::vector<std::string>& received) {
            std::string line;
            for (const auto& argument : received) line += (line.empty() ? "" : " ") + argument;
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            if (++taken == count) application.quit();
        });
        return count == 0 ? 0 : application.exec();
    }
    if (mode == "hand-over" && argc > 3) {  // a later launch with this patience (ms): 0 handed over, 5 unanswered
        QCoreApplication application(argc, argv);
        fm::SingleInstance instance(argv[2]);
        const std::vector<std::string> arguments(argv + 4, argv + argc);
        const auto role = instance.start(arguments, std::atoi(argv[3]));
        return role == fm::SingleInstance::Role::Forwarded ? 0 : role == fm::SingleInstance::Role::Unanswered ? 5 : 4;
    }
    if (mode == "alert" && argc > 3) {
        QCoreApplication application(argc, argv);
        fm::SingleInstance instance(argv[2]);
        const int count = std::atoi(argv[3]);
        if (!instance.listen()) return 4;
        std::printf("listening\n");
        std::fflush(stdout);
        int taken = 0;
        instance.setArgumentsHandler([&](const std::vector<std::string>&) {
            QTimer tick;  // wakes the loop now and then, so that the deadline is seen
            tick.start(20);
            QElapsedTimer clock;
            clock.start();
            auto hungUp = [&] {
                for (QLocalSocket* socket : instance.findChildren<QLocalSocket*>())
                    if (socket->state() != QLocalSocket::UnconnectedState) return false;
                return true;
            };
            while (!hungUp() && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            qDeleteAll(instance.findChildren<QLocalSocket*>());
            if (++taken == count) QCoreApplication::exit(0);
        });
        return application.exec();
    }
    std::fputs("usage: shell_test_helper display-check | forward FOLDER ARGS...\n", stderr);
    return 2;
}
