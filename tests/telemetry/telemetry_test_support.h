#pragma once
// Shared pieces of the telemetry tests: a log capture, a network watcher and the scripted HTTPS server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Json.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLReachability.h"

extern char** environ;

namespace fm::test {

// How long a test waits in real time for something another thread or process does. Waits end as soon as
// their condition holds; the limit only ends a failing test, so it is far beyond what a loaded machine needs.
inline constexpr double kPatienceSeconds = 120.0;

// Records every telemetry log line (level and message) while it lives.
class LogCapture {
public:
    // The handler shares the captured lines with the capture: a queue that logs just after the capture has gone
    // (the handler was read before it was reset) still writes into live memory.
    LogCapture() : state_(std::make_shared<State>()) {
        TLLogger::setLogHandler([state = state_](const TLLogMessageProvider& message, unsigned level,
                                                 const std::string&, const char*, const char*, unsigned) {
            std::string text = message ? message() : std::string();
            std::lock_guard<std::mutex> lock(state->mutex);
            state->lines.emplace_back(level, std::move(text));
            state->changed.notify_all();
        });
    }
    ~LogCapture() { TLLogger::setLogHandler(nullptr); }

    size_t count(const std::string& text, std::optional<unsigned> level = std::nullopt) const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return countLocked(text, level);
    }
    // Waits until `text` was written at least `times` times (from any thread); answers whether it was.
    bool waitFor(const std::string& text, size_t times = 1, std::optional<unsigned> level = std::nullopt,
                 double seconds = kPatienceSeconds) const {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return countLocked(text, level) >= times; });
    }
    bool contains(const std::string& text, std::optional<unsigned> level = std::nullopt) const {
        return count(text, level) > 0;
    }
    std::vector<std::pair<unsigned, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->lines;
    }
    std::string all() const {
        std::string out;
        for (const auto& [l, m] : lines()) out += std::to_string(l) + " " + m + "\n";
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->lines.clear();
    }

private:
    size_t countLocked(const std::string& text, std::optional<unsigned> level) const {
        size_t n = 0;
        for (const auto& [l, m] : state_->lines)
            if (m.find(text) != std::string::npos && (!level || *level == l)) ++n;
        return n;
    }

    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<unsigned, std::string>> lines;
    };
    std::shared_ptr<State> state_;
};

// A network watcher whose answer the test sets.
class FakeReachabilitySource : public TLReachabilitySource {
public:
    std::optional<unsigned> flags() override { return reachable ? unsigned(TLReachabilityReachable) : 0u; }
    bool start(std::function<void()>) override { return true; }
    void stop() override {}
    std::atomic<bool> reachable{true};
};

// The scripted HTTPS server of https_server.py, with its own certificate authority.
class ScriptedHTTPSServer {
public:
    explicit ScriptedHTTPSServer(const std::string& folder) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string script = std::string(FABLEMARK_SOURCE_DIR) + "/tests/telemetry/https_server.py";
        const char* argv[] = {"python3", script.c_str(), folder.c_str(), nullptr};
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toServer_ = in[1];
        fromServer_ = out[0];
        if (auto ready = nextLine(kPatienceSeconds)) {
            port_ = (*ready)["ready"].asInteger();
            caFile_ = (*ready)["ca"].asString();
        }
    }
    ~ScriptedHTTPSServer() {
        send("{\"quit\": true}");
        if (toServer_ >= 0) close(toServer_);
        if (fromServer_ >= 0) close(fromServer_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool ok() const { return port_ > 0; }
    int64_t port() const { return port_; }
    const std::string& caFile() const { return caFile_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

    // Queues the answer to the next request; returns once the server has it (its commands and its requests are
    // handled by different threads).
    void respond(int status, const std::string& headersJson = "{}", bool hold = false) {
        respondWith("{\"status\": " + std::to_string(status) + ", \"headers\": " + headersJson +
                    (hold ? ", \"hold\": true" : "") + "}");
    }
    // Queues an answer written out as the server's JSON command takes it ("status", "headers", "body",
    // "body_size": that many bytes of "x").
    void respondWith(const std::string& answerJson) {
        send("{\"respond\": " + answerJson + "}");
        for (;;) {
            auto line = nextLine(kPatienceSeconds);
            if (!line || (*line)["queued"].isInteger()) return;
            seen_.push_back(std::move(*line));  // a request that came in meanwhile
        }
    }
    void release(int64_t request) { send("{\"release\": " + std::to_string(request) + "}"); }

    // The next request the server saw, waiting at most `seconds` of real time.
    std::optional<Value> nextRequest(double seconds = kPatienceSeconds) {
        if (!seen_.empty()) {
            Value request = std::move(seen_.front());
            seen_.pop_front();
            return request;
        }
        return nextLine(seconds);
    }

private:
    void send(const std::string& line) {
        if (toServer_ < 0) return;
        std::string text = line + "\n";
        (void)!write(toServer_, text.data(), text.size());
    }

    std::optional<Value> nextLine(double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                auto parsed = parseJSON(line);
                if (parsed) return *parsed;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fromServer_ < 0) return std::nullopt;
            pollfd p{fromServer_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = read(fromServer_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int toServer_ = -1, fromServer_ = -1;
    int64_t port_ = 0;
    std::string caFile_;
    std::string buffer_;
    std::deque<Value> seen_;
};

}  // namespace fm::test
