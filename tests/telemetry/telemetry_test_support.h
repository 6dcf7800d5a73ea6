#pragma once
// Shared pieces of the telemetry tests: a log capture, a network watcher and a fake of the ingestion service.
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Json.h"
#include "support/http_test_server.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLReachability.h"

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

// A fake of the ingestion service: HTTPS with a certificate of the test authority, answering 200 "{}" as JSON
// unless an answer was queued for the next request (`replyNext`).
class IngestionServer : public HTTPTestServer {
public:
    IngestionServer() : HTTPTestServer(TLS) {
        route("/", [](const SeenRequest&) { return jsonReply(200); });
    }
    static Reply jsonReply(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("Content-Type", "application/json");
        return Reply{status, "{}", std::move(headers)};
    }
};

// A request's body as the client meant it: decoded when it was sent gzip-encoded.
inline std::string decodedBody(const SeenRequest& request) {
    if (request.header("Content-Encoding") != "gzip") return request.body;
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(request.body.data()));
    z.avail_in = static_cast<uInt>(request.body.size());
    int result = Z_OK;
    while (result == Z_OK) {
        char chunk[16384];
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    return result == Z_STREAM_END ? out : std::string();
}

// The decoded body as JSON; null when it is none.
inline Value bodyJSON(const SeenRequest& request) {
    auto parsed = parseJSON(decodedBody(request));
    return parsed ? *parsed : Value();
}

}  // namespace fm::test
