#include "platform/ui/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "platform/foundation/Log.h"

namespace fm {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP};

int writeEnd = -1;  // read by the signal handler: set before the handlers go in, cleared after they go out
int readEnd = -1;
QSocketNotifier* notifier = nullptr;
std::function<void(int)>* installedHandler = nullptr;
bool handled = false;

void onSignal(int signal) {
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe already holds a signal for the loop: nothing is lost by dropping this one.
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &number, 1);
    errno = savedErrno;
}

void drain() {
    unsigned char numbers[64];
    int last = 0;
    for (ssize_t n; (n = ::read(readEnd, numbers, sizeof numbers)) > 0;) last = numbers[n - 1];
    if (last == 0 || handled || !installedHandler) return;
    handled = true;
    const auto handler = *installedHandler;
    handler(last);
}

}  // namespace

bool TerminationSignals::install(std::function<void(int)> handler) {
    if (!installedHandler) installedHandler = new std::function<void(int)>();
    *installedHandler = std::move(handler);
    handled = false;
    if (notifier) return true;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        logLine("termination signals: no pipe; SIGTERM and SIGHUP end the program at once");
        return false;
    }
    readEnd = fds[0];
    writeEnd = fds[1];
    notifier = new QSocketNotifier(readEnd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { drain(); });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
    return true;
}

void TerminationSignals::uninstall() {
    if (!notifier) return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
    delete notifier;
    notifier = nullptr;
    ::close(readEnd);
    ::close(writeEnd);
    readEnd = writeEnd = -1;
}

}  // namespace fm
