#include "platform/ui/Workspace.h"

#include <QUrl>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "platform/dispatch/DelayedCall.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/StreamIO.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Alert.h"

extern char** environ;

namespace fm {

namespace {

WorkspaceOpener& installedOpener() {
    static WorkspaceOpener opener;
    return opener;
}

// One run of the desktop's opener: answered once, by its exit or by its still running at the answer time, and
// kept (in `waitingOpeners`) until its exit is seen and the process reaped.
struct OpenerRun : std::enable_shared_from_this<OpenerRun> {
    std::string url;
    pid_t pid = -1;
    std::function<void(bool)> opened;
    bool answered = false;
    std::shared_ptr<DispatchReadSource> exitWatch;  // on the process's pidfd, readable once it has ended

    void answer(bool yes) {
        if (answered) return;
        answered = true;
        cancelPreviousPerformRequests(this, "answer");
        if (opened) opened(yes);
    }
    void ended(int status);
};

// Never destroyed: a watch outliving the program's end must not be torn down by static destruction.
std::set<std::shared_ptr<OpenerRun>>& waitingOpeners() {
    static auto& runs = *new std::set<std::shared_ptr<OpenerRun>>;
    return runs;
}

void OpenerRun::ended(int status) {
    auto self = shared_from_this();
    if (exitWatch) exitWatch->cancel();
    waitingOpeners().erase(self);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok)
        logLine(format("xdg-open could not open %@ (%@ %i)", url, WIFEXITED(status) ? "status" : "signal",
                       WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)));
    answer(ok);
}

// Waits for the opener's end: through a pidfd on the main loop's descriptor watch, or where the system offers
// none, on a thread of its own.
void awaitExit(const std::shared_ptr<OpenerRun>& run) {
    waitingOpeners().insert(run);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, run->pid, 0));
    if (pidfd >= 0) {
        std::weak_ptr<OpenerRun> weak = run;
        run->exitWatch = DispatchReadSource::make(
            pidfd,
            [weak] {
                auto run = weak.lock();
                int status = 0;
                if (run && ::waitpid(run->pid, &status, WNOHANG) == run->pid) run->ended(status);
            },
            [pidfd] { ::close(pidfd); });
        run->exitWatch->resume();
        return;
    }
    // (Without a thread to wait on, its stack not to be had, the opener still running after its patience counts as
    // having opened the address, as one that never ends.)
    runJob("waiting for the opener", [&run] {
        std::thread([run] {
            int status = 0;
            while (::waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {}
            runJob("telling of the opener's end", [&] { mainQueue().async([run, status] { run->ended(status); }); });
        }).detach();
    });
}

// Starts `xdg-open url` in a session of its own (signals meant for this program's terminal do not reach it),
// reading nothing, writing into the log. Answers its process id, or -1 with the reason.
pid_t startOpener(const std::string& url, std::string* reason) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int log = logDescriptor();
    posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
    if (log != STDERR_FILENO) posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);    // the program's blocked signals are not the opener's
    posix_spawnattr_setsigdefault(&attributes, &all);  // nor are the signals it ignores
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        *reason = std::strerror(error);
        return -1;
    }
    return pid;
}

}  // namespace

bool openURLWithWorkspace(const std::string& url, std::function<void(bool opened)> opened) {
    if (const auto& opener = installedOpener()) {
        const bool answer = opener(url);
        if (opened) opened(answer);
        return answer;
    }
    logLine(format("Opening %@ with xdg-open", url));
    // Handed over encoded, as a URL travels (xdg-open decodes a file URL's escapes into its path).
    const QUrl parsed(QString::fromStdString(url));
    std::string reason;
    const pid_t pid = startOpener(parsed.isValid() ? parsed.toEncoded().toStdString() : url, &reason);
    if (pid < 0) {
        logLine(format("Couldn't start xdg-open: %@", reason));
        if (opened) opened(false);
        return false;
    }
    auto run = std::make_shared<OpenerRun>();
    run->url = url;
    run->pid = pid;
    run->opened = std::move(opened);
    // A handler the opener waits for is showing the URL: after a while the answer is yes.
    std::weak_ptr<OpenerRun> weak = run;
    performAfter(
        run.get(), "answer",
        [weak] {
            if (auto run = weak.lock()) run->answer(true);
        },
        kWorkspaceOpenerAnswerTime, RunLoopMode::Common);
    awaitExit(run);
    return true;
}

void openWebPageOrShowAddress(const std::string& url) {
    openURLWithWorkspace(url, [url](bool opened) {
        if (opened) return;
        showAlertWithTitle(localized("Couldn't Open a Browser"),
                           format(localized("Open this address in your browser: %@"), url));
    });
}

WorkspaceOpener setWorkspaceOpener(WorkspaceOpener opener) {
    WorkspaceOpener previous = std::move(installedOpener());
    installedOpener() = std::move(opener);
    return previous;
}

}  // namespace fm
