/*
 * Reads typed field text as an arithmetic expression and turns values back into shown text,
 * handing each evaluation to one shared child process. getObjectValue strips the suffixes and
 * normalizes separators, then calls ExpressionEvaluator::evaluate. evaluate starts the helper on
 * first use, writes the expression as one line over a pipe, and waits for a one-line answer within
 * a processor-time budget. A helper that does not answer, dies or breaks the pipe is killed by
 * stop and replaced on the next call. stringForValue only formats: multiplier, rounded fraction
 * digits, trailing zeros dropped, suffix appended.
 */
#include "sidebar/EquationNumberFormatter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/foundation/Log.h"

extern char** environ;

namespace fm {

namespace {

// An empty piece returns at once, because find would match it at every position and the loop would
// never advance. After each erase the search resumes at the same position.
void removeAll(std::string& text, const std::string& piece) {
    if (piece.empty()) return;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) text.erase(at, piece.size());
}

}  // namespace

double EquationNumberFormatter::getObjectValue(const std::string& typed) const {
    std::string text = typed;
    removeAll(text, positiveSuffix);
    removeAll(text, negativeSuffix);
    // Every comma becomes a decimal point, so "1,5" reaches the helper as 1.5 and a comma cannot
    // separate anything in an expression.
    for (char& c : text) {
        if (c == ',') c = '.';
        if (c == '\n' || c == '\r') c = ' ';  // one expression a line for the helper
    }
    if (text.empty()) return 0;
    std::optional<double> result = ExpressionEvaluator::shared().evaluate(text);
    // isnormal rejects zero as well as NaN, infinities and subnormals, so an expression that
    // evaluates to exactly 0 takes the same path as a failure. Both return 0.
    if (!result || !std::isnormal(*result)) return 0;
    // The stored value is the shown value divided by the multiplier: with multiplier 100, typing
    // 50 stores 0.5.
    return *result / effectiveMultiplier();
}

std::string EquationNumberFormatter::stringForValue(double value) const {
    double shown = value * effectiveMultiplier();
    if (!std::isfinite(shown)) return {};
    // When floats are not allowed the value is printed with no fraction, that is rounded to a
    // whole number. A negative maximumFractionDigits counts as 0.
    int digits = allowsFloats ? std::max(0, maximumFractionDigits) : 0;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, shown);
    std::string text = buffer;
    // Zeros are trimmed only when a point was printed, so "100" keeps its zeros. For example 2.50
    // becomes "2.5", and 3.00 becomes "3." and then "3".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    // A small negative such as -0.001 at two digits prints "-0.00", which is trimmed to "-0". It
    // is shown as "0" and takes the positive suffix.
    if (text == "-0") text = "0";
    bool negative = !text.empty() && text[0] == '-';
    return text + (negative ? negativeSuffix : positiveSuffix);
}

ExpressionEvaluator& ExpressionEvaluator::shared() {
    // The evaluator is created once and this pointer is never deleted, so no static destructor
    // runs on it. The atexit handler kills the helper process at exit instead.
    static ExpressionEvaluator* evaluator = [] {
        auto* made = new ExpressionEvaluator();
        std::atexit([] { ExpressionEvaluator::shared().stop(); });
        return made;
    }();
    return *evaluator;
}

ExpressionEvaluator::~ExpressionEvaluator() { stop(); }

std::string ExpressionEvaluator::helperPath() {
    // A non-empty environment variable wins. Next comes the helper beside the running executable,
    // found through /proc/self/exe, if it is executable. Otherwise the build path or the bare name
    // is used; posix_spawn resolves a bare name against the working directory, not PATH.
    if (const char* path = std::getenv("FABLEMARK_EVAL_HELPER"); path && *path) return path;
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        auto beside = self.parent_path() / "fablemark-eval";
        if (::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
#ifdef FABLEMARK_EVAL_BUILD_PATH
    return FABLEMARK_EVAL_BUILD_PATH;
#else
    return "fablemark-eval";
#endif
}

bool ExpressionEvaluator::start() {
    int in[2], out[2];
    // Both pipes are close-on-exec, so other programs spawned by the process do not inherit them.
    // The dup2 actions give the helper copies on descriptors 0 and 1, and those copies do not
    // carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path = helperPath();
    char* argv[] = {const_cast<char*>("fablemark-eval"), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    // The parent closes the child's ends right away. Because of that, a read from the helper
    // returns 0 as soon as the helper exits, which readLine reports as gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        logLine("number fields: cannot start the expression helper " + path + ": " + std::strerror(rc));
        return false;
    }
    pid_ = pid;
    toHelper_ = in[1];
    fromHelper_ = out[0];
    pending_.clear();
    // Starting a process is not part of an expression's time: wait (a while) for the helper to be ready.
    std::optional<std::string> ready = readLine(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // The helper must send the line "ready" within 5 s. A timeout, an early exit or any other line
    // stops the helper and fails the start.
    if (ready != "ready") {
        logLine("number fields: the expression helper " + path + " did not start");
        stop();
        return false;
    }
    return true;
}

// Lines are cut from pending_, which keeps any bytes after the newline for the next call. Only
// when no full line is buffered does it poll for more, until the deadline.
std::optional<std::string> ExpressionEvaluator::readLine(std::chrono::steady_clock::time_point deadline, bool* gone) {
    if (gone) *gone = false;
    for (;;) {
        size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fromHelper_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready <= 0) continue;  // interrupted or timed out: the deadline check above decides
        char buffer[256];
        ssize_t n = ::read(fromHelper_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // the helper died (its memory cap, a crash)
            if (gone) *gone = true;
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

std::chrono::nanoseconds ExpressionEvaluator::helperTime(clockid_t clock, std::chrono::steady_clock::time_point start) {
    timespec now{};
    // With a CPU clock this is the helper's whole processor time since it started, not since
    // `start`. awaitAnswer only uses differences between readings, so either source works.
    if (clock != clockid_t(-1) && ::clock_gettime(clock, &now) == 0)
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    return std::chrono::steady_clock::now() - start;  // no CPU clock: the time since the question
}

std::optional<std::string> ExpressionEvaluator::awaitAnswer() {
    // The limit is on the helper's own processor time, so that a runaway expression is stopped while a busy
    // machine, which schedules the helper late, does not turn a typed number into 0. A helper that is not
    // running at all is given up after kWaitLimit.
    auto start = std::chrono::steady_clock::now();
    clockid_t clock = clockid_t(-1);
    // Without a CPU clock for the helper, helperTime falls back to wall time and the budget
    // becomes a plain wall-clock limit.
    if (::clock_getcpuclockid(pid_, &clock) != 0) clock = clockid_t(-1);
    auto used = helperTime(clock, start);
    // For example, with the 100 ms limit the helper may use 100 ms more processor time than it has
    // used so far, while the wall clock gives up after max(100 ms, 5 s) = 5 s.
    auto budgetEnd = used + timeLimit_;
    auto waitEnd = start + std::max<std::chrono::steady_clock::duration>(timeLimit_, kWaitLimit);
    for (;;) {
        // The helper cannot spend its remaining time in less than that much wall time: no look before then.
        auto deadline = std::min(std::chrono::steady_clock::now() +
                                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(budgetEnd - used),
                                 waitEnd);
        bool gone = false;
        std::optional<std::string> answer = readLine(deadline, &gone);
        // A line, a dead helper or the wall limit ends the wait. Otherwise the deadline has
        // passed, and the helper's actual processor use decides whether to wait again.
        if (answer || gone || std::chrono::steady_clock::now() >= waitEnd) return answer;
        used = helperTime(clock, start);
        if (used >= budgetEnd) return std::nullopt;
    }
}

void ExpressionEvaluator::stop() {
    if (toHelper_ >= 0) ::close(toHelper_);
    if (fromHelper_ >= 0) ::close(fromHelper_);
    // The pipes are closed, then SIGKILL ends the helper and waitpid reaps it so no zombie
    // remains. pending_ is cleared so that leftover bytes never answer a later question.
    toHelper_ = fromHelper_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
    pid_ = 0;
    pending_.clear();
}

std::optional<double> ExpressionEvaluator::evaluate(const std::string& program) {
    // The helper starts lazily, on the first call and on the first call after every stop.
    if (pid_ == 0 && !start()) return std::nullopt;
    std::string line = program + "\n";
    // A broken pipe must not end the application.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    size_t written = 0;
    bool failed = false;
    while (written < line.size()) {
        ssize_t n = ::write(toHelper_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = true;
            break;
        }
        written += static_cast<size_t>(n);
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    // A failed write means the helper or its pipe is gone. Stopping it lets the next call start a
    // new helper.
    if (failed) {
        stop();
        return std::nullopt;
    }
    std::optional<std::string> answer = awaitAnswer();
    if (!answer) {
        // Too slow, or the helper died: a new one takes the next expression.
        logLine("number fields: no answer to an expression within " + std::to_string(timeLimit_.count()) +
                " ms of its time; it reads 0");
        stop();
        return std::nullopt;
    }
    // Only "n " followed by text that strtod consumes entirely counts: "n 7" gives 7, while "n 7x"
    // or any other prefix gives none.
    if (answer->size() > 2 && (*answer)[0] == 'n' && (*answer)[1] == ' ') {
        char* stop = nullptr;
        double value = std::strtod(answer->c_str() + 2, &stop);
        if (stop && *stop == '\0') return value;
    }
    return std::nullopt;
}

}  // namespace fm
