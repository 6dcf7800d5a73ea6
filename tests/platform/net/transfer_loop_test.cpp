// The one libcurl transfer loop: its thread starts with its first transfer and ends when it stops, every answer
// meets the caps, and a cancellation ends what runs.
#include "platform/net/HTTPTransferLoop.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/net/HTTPRequest.h"
#include "support/http_test_server.h"

namespace fm {
namespace {

using test::Gate;
using test::HTTPTestServer;
using test::Reply;
using test::SeenRequest;

int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A GET of a URL that keeps what it is told.
class Get : public HTTPTransfer {
public:
    explicit Get(std::string url, int64_t maxBodyBytes = -1) : url_(std::move(url)), max_(maxBodyBytes) {}
    std::optional<Error> prepare(HTTPTransferRequest& request) override {
        request.url = url_;
        request.maxBodyBytes = max_;
        return std::nullopt;
    }
    bool receive(const char* data, size_t length) override {
        body.append(data, length);
        return true;
    }
    void completed(CURL*, std::optional<Error> failure) override {
        std::lock_guard<std::mutex> lock(mutex_);
        error = std::move(failure);
        done = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(120), [this] { return done; });
    }
    std::string body;
    std::optional<Error> error;
    bool done = false;

private:
    std::string url_;
    int64_t max_;
    std::mutex mutex_;
    std::condition_variable cv_;
};

TEST(HTTPTransferLoop, ItsThreadStartsWithTheFirstTransferAndCancellingEndsWhatRuns) {
    Gate release;  // outlives the server
    HTTPTestServer server;
    server.routeStream("/slow", [&](const SeenRequest&, HTTPTestServer::Connection& c) {
        if (c.waitFor(release)) c.send(HTTPTestServer::response(200, "late"));
    });
    auto loop = HTTPTransferLoop::make(0);
    ASSERT_TRUE(loop);
    const int before = threadCount();
    std::atomic<bool> stopped{false};
    loop->setStoppedHandler([&] { stopped = true; });
    EXPECT_EQ(threadCount(), before) << "a loop that was given nothing runs no thread";

    auto slow = std::make_shared<Get>(server.url("/slow"));
    loop->add(slow);
    ASSERT_TRUE(server.nextRequest());
    loop->cancelAllAndStop();
    ASSERT_TRUE(slow->wait());
    ASSERT_TRUE(slow->error);
    EXPECT_EQ(slow->error->code, NSURLErrorCancelled);
    // The loop's thread ends (and so does the server's for the connection the loop left).
    ASSERT_TRUE(runMainLoopUntil([&] { return stopped.load() && threadCount() == before; }, 120));

    // A stopped loop takes nothing more: the transfer completes at once as cancelled.
    auto late = std::make_shared<Get>(server.url("/slow"));
    loop->add(late);
    ASSERT_TRUE(late->done);
    EXPECT_EQ(late->error->code, NSURLErrorCancelled);
    release.open();
}

// 64 KiB of heads for every answer; a body cap where the transfer has one, also on an announced length. Answers
// under the caps arrive whole.
TEST(HTTPTransferLoop, AnswersPastTheCapsFailWithoutBeingKept) {
    HTTPTestServer server;
    std::vector<std::pair<std::string, std::string>> manyHeaders;
    for (int i = 0; i < 40; ++i) manyHeaders.emplace_back("X-Filler-" + std::to_string(i), std::string(5000, 'h'));
    server.route("/headers", [&](const SeenRequest&) { return Reply{200, "{}", manyHeaders}; });
    server.route("/fixed", [](const SeenRequest&) { return Reply{200, std::string(4000, 'f')}; });
    server.routeStream("/chunked", [](const SeenRequest&, HTTPTestServer::Connection& c) {
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
               HTTPTestServer::chunk(std::string(3000, 'c')) + HTTPTestServer::chunk(std::string(3000, 'c')) +
               "0\r\n\r\n");
    });
    const struct {
        const char* name;
        std::string path;
        int64_t max;
        bool fails;
    } cases[] = {
        {"headers of 200 KB", "/headers", -1, true},
        {"an announced body over the cap", "/fixed", 1000, true},
        {"a chunked body passing the cap", "/chunked", 5000, true},
        {"a body at the cap", "/fixed", 4000, false},
        {"no cap", "/chunked", -1, false},
    };
    auto loop = HTTPTransferLoop::make(0);
    for (const auto& c : cases) {
        auto get = std::make_shared<Get>(server.url(c.path), c.max);
        loop->add(get);
        ASSERT_TRUE(get->wait()) << c.name;
        if (c.fails) {
            ASSERT_TRUE(get->error) << c.name;
            EXPECT_EQ(get->error->code, NSURLErrorDataLengthExceedsMaximum) << c.name;
            EXPECT_LE(get->body.size(), 3000u) << c.name;
        } else {
            EXPECT_FALSE(get->error) << c.name;
            EXPECT_GE(get->body.size(), 4000u) << c.name;
        }
    }
    loop->stopWhenIdle();
}

// The request helpers' cap for a body written to a file is the loop's: the file gets nothing past it.
TEST(HTTPTransferLoop, TheHelpersBodyCapIsTheLoops) {
    HTTPTestServer server;
    server.route("/fixed", [](const SeenRequest&) { return Reply{200, std::string(4000, 'f')}; });
    FILE* file = std::tmpfile();
    ASSERT_TRUE(file);
    std::atomic<bool> done{false};
    std::optional<Error> error;
    int64_t status = 0;
    sendHTTPRequestToFile(
        buildHTTPRequest("GET", server.url("/fixed"), std::nullopt), fileno(file), nullptr,
        [&](std::optional<std::vector<uint8_t>>, int64_t s, std::optional<Error> e) {
            status = s;
            error = std::move(e);
            done = true;
        },
        1000);
    ASSERT_TRUE(runMainLoopUntil([&] { return done.load(); }, 120));
    EXPECT_EQ(status, kFMNoHTTPStatus);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, NSURLErrorDataLengthExceedsMaximum);
    struct stat st {};
    ASSERT_EQ(fstat(fileno(file), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "nothing of the body was written";
    std::fclose(file);
}

}  // namespace
}  // namespace fm
