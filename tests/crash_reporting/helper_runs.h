#pragma once
// Runs of tests/crash_reporting/helper/crashes_helper in a child process that shares the test's folders, and what a
// crashed run left for the next launch: the events in the log store and in the crash buffer's files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/Files.h"
#include "telemetry/TLAnalyticsLogs.h"
#include "telemetry/TLLogDBStorage.h"
#include "telemetry/TLUtility.h"

extern char** environ;

namespace fm::test {

struct HelperRun {
    int signal = 0;    // the signal that ended it, 0 when it exited
    int exitCode = 0;  // when it exited
    std::vector<std::string> lines;
};

// Runs the helper with the arguments, sharing this program's folders, and collects what it prints.
inline HelperRun runHelper(const std::vector<std::string>& arguments) {
    HelperRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv{const_cast<char*>(CRASHES_HELPER)};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, CRASHES_HELPER, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; started && (n = read(out[0], buffer, sizeof buffer)) != 0;)
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (started) waitpid(pid, &status, 0);
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    return run;
}

inline std::string eventName(const TLLogPtr& log) {
    auto event = std::dynamic_pointer_cast<TLEventLog>(log);
    return event && event->name ? *event->name : std::string();
}

// The events in the log store, as the next launch reads them.
inline std::set<std::string> storedEvents() {
    std::set<std::string> names;
    TLLogDBStorage store;
    for (const auto& log : store.logsFromDBWithGroupId("Analytics")) names.insert(eventName(log));
    return names;
}

// The events the crash path wrote into the buffer files.
inline std::set<std::string> bufferedEvents() {
    std::set<std::string> names;
    const std::string folder = files::appendingPathComponent(TLUtility::telemetryDirectoryURL(), "crasheslogbuffer");
    for (const auto& entry : files::contentsOfDirectory(folder).value_or(std::vector<std::string>{})) {
        if (files::pathExtension(entry) != "tlcrasheslogbuffer") continue;
        if (auto bytes = files::readFile(files::appendingPathComponent(folder, entry)); bytes && !bytes->empty())
            names.insert(eventName(TLUtility::unarchiveKeyedData(*bytes).objectAs<TLAbstractLog>()));
    }
    return names;
}

}  // namespace fm::test
