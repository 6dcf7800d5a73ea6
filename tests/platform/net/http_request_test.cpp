/*
 * Tests the HTTP request functions against a local test server whose routes each stage one
 * behaviour: echoing the request, a short or cut-off body, chunked and gzip bodies, a reply that
 * is not HTTP, and replies held back on a Gate. Each test starts a request with a completion from
 * recordInto, then spins the main run loop through waitFor until the Result is filled. It then
 * checks status, body, error and the thread the completion ran on. Progress callbacks are
 * collected in a Reports, which locks because received progress arrives off the main thread.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Files.h"
#include "platform/net/HTTPRequest.h"
#include "support/http_test_server.h"

namespace fm {
namespace {

using test::Gate;
using test::HTTPTestServer;
using test::Reply;
using test::SeenRequest;

// body stays nullopt unless the completion hands one over, so tests can tell "no body" apart from
// an empty one.
struct Result {
    bool done = false;
    bool onMainThread = false;
    std::optional<std::vector<uint8_t>> body;
    int64_t status = 0;
    std::optional<Error> error;

    std::string text() const { return body ? std::string(body->begin(), body->end()) : "<none>"; }
};

// A completion that records what it got; the test then runs the main loop until it arrives.
FMCompletionBlock recordInto(Result& r) {
    // Captures r by reference, so the Result must stay alive until the completion has run.
    return [&r](std::optional<std::vector<uint8_t>> body, int64_t status, std::optional<Error> error) {
        r.done = true;
        // Recorded when called, since the tests check which thread delivered the completion.
        r.onMainThread = isMainThread();
        r.body = std::move(body);
        r.status = status;
        r.error = std::move(error);
    };
}

bool waitFor(const Result& r) {
    // Completions are delivered through the main loop, so it is run here until r.done. A false
    // return means the completion never came within the limit of 20.
    return runMainLoopUntil([&] { return r.done; }, 20);
}

struct Report {
    bool sending;
    double progress;
    int64_t bytes;
    bool onMainThread;
};

// Collects progress reports from whichever thread makes them. The mutex is needed because received
// progress comes from the session's queue while the test reads on the main thread.
class Reports {
public:
    FMProgressBlock block() {
        return [this](bool sending, double progress, int64_t bytes) {
            std::lock_guard<std::mutex> lock(m_);
            all_.push_back({sending, progress, bytes, isMainThread()});
        };
    }
    std::vector<Report> all() {
        std::lock_guard<std::mutex> lock(m_);
        return all_;
    }
    // Works on a snapshot from all(), so the predicate runs without the lock held.
    bool any(const std::function<bool(const Report&)>& f) {
        for (const Report& r : all())
            if (f(r)) return true;
        return false;
    }

private:
    std::mutex m_;
    std::vector<Report> all_;
};

std::string gzipped(const std::string& text) {
    z_stream z{};
    // Window bits of 16 + MAX_WBITS make zlib write a gzip wrapper, matching Content-Encoding:
    // gzip.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // compressBound plus 64 leaves room for the gzip header and trailer, so the single deflate
    // call with Z_FINISH completes the stream. total_out then trims the string.
    std::string out(compressBound(uLong(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

class HTTPRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sends back the raw head followed by the body, so a test can search the reply for what
        // was sent.
        server.route("/echo", [](const SeenRequest& r) { return Reply{200, r.head + r.body}; });
        server.routeStream("/empty", [](const SeenRequest&, HTTPTestServer::Connection& c) {
            // A 204 with no Content-Length and no body: closing the connection ends the reply with
            // zero body bytes.
            c.send("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
        });
        server.route("/fixed", [](const SeenRequest&) { return Reply{200, std::string(4000, 'f')}; });
        server.route("/not-found", [](const SeenRequest&) { return Reply{404, "missing"}; });
        server.route("/to-file", [](const SeenRequest&) {
            return Reply{302, "", {{"Location", "file:///etc/passwd"}}};
        });
        server.routeStream("/cut-short", [](const SeenRequest&, HTTPTestServer::Connection& c) {
            // Promises 100 bytes, sends 10 and returns, so the connection closes mid-body.
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
        });
        // The first 1000-byte chunk goes out at once, and the second waits on halfway. If the
        // server stops first, waitFor returns false and the handler gives up.
        // X-Uncompressed-Content-Length supplies the 2000-byte total that chunked encoding leaves
        // unknown.
        server.routeStream("/chunked", [this](const SeenRequest&, HTTPTestServer::Connection& c) {
            c.send(
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Uncompressed-Content-Length: 2000\r\n"
                "Connection: close\r\n\r\n");
            c.send(HTTPTestServer::chunk(std::string(1000, 'a')));
            if (!c.waitFor(halfway)) return;
            c.send(HTTPTestServer::chunk(std::string(1000, 'b')) + "0\r\n\r\n");
        });
        server.routeStream("/chunked-plain", [](const SeenRequest&, HTTPTestServer::Connection& c) {
            c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                   HTTPTestServer::chunk(std::string(300, 'p')) + "0\r\n\r\n");
        });
        server.route("/gzip", [this](const SeenRequest&) {
            // The uncompressed-length header is sent in lower case here, while /chunked uses mixed
            // case, so the progress tests cover both spellings.
            return Reply{200,
                         gzipped(plainText),
                         {{"Content-Encoding", "gzip"},
                          {"x-uncompressed-content-length", std::to_string(plainText.size())}}};
        });
        server.route("/upload", [](const SeenRequest& r) { return Reply{200, std::to_string(r.body.size())}; });
        server.routeStream("/not-http",
                           [](const SeenRequest&, HTTPTestServer::Connection& c) { c.send("SSH-2.0-Server\r\n"); });
        server.routeStream("/slow", [this](const SeenRequest&, HTTPTestServer::Connection& c) {
            // arrived lets a test wait until the request has reached the server before it cancels
            // or advances the clock.
            ++arrived;
            if (c.waitFor(release)) c.send(HTTPTestServer::response(200, "at last"));
        });
        // Two hundred numbered, repetitive lines compress well, so the gzip body is much shorter
        // than plainText.
        for (int i = 0; i < 200; ++i) plainText += "line " + std::to_string(i) + " of a compressible text\n";
    }

    // What the handlers use outlives the server, whose threads may still be in a handler as the test ends.
    Gate halfway, release, never;
    std::atomic<int> arrived{0};
    std::string plainText;
    HTTPTestServer server;
};

TEST_F(HTTPRequestTest, BuildsAFormRequestWithItsHeadersInOrder) {
    URLRequest empty = buildHTTPRequest("GET", "http://example.com/x", std::nullopt);
    EXPECT_EQ(empty.httpMethod, "GET");
    EXPECT_EQ(empty.url, "http://example.com/x");
    EXPECT_TRUE(empty.httpBody.empty());
    // Even a GET with no body gets all three headers, in this order, with Content-Length 0.
    const std::vector<std::pair<std::string, std::string>> expected = {{"Content-Transfer-Encoding", "8bit"},
                                                                       {"Content-Type",
                                                                        "application/x-www-form-urlencoded"},
                                                                       {"Content-Length", "0"}};
    EXPECT_EQ(empty.headers.fields(), expected);

    URLRequest post = buildHTTPRequest("POST", "http://example.com/x", std::vector<uint8_t>{'a', '=', '1'});
    // Looked up by a lower-case name, so the match must ignore case.
    EXPECT_EQ(post.valueForHTTPHeaderField("content-length"), "3");
    EXPECT_EQ(post.httpBody, (std::vector<uint8_t>{'a', '=', '1'}));
}

TEST_F(HTTPRequestTest, CompletesOnTheMainThreadLaterWithStatusAndBody) {
    Result r;
    sendHTTPRequest("POST", server.url("/echo"), std::string("a=1&b=2"), recordInto(r));
    EXPECT_FALSE(r.done);  // never synchronously
    ASSERT_TRUE(waitFor(r));
    EXPECT_TRUE(r.onMainThread);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.error);

    // What went over the wire: our headers in their order, the length of the body, the body.
    std::vector<SeenRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "a=1&b=2");
    EXPECT_EQ(seen[0].header("Content-Length"), "7");
    EXPECT_EQ(seen[0].header("Content-Transfer-Encoding"), "8bit");
    // Order is checked on the raw head, because header() finds a value but not its position.
    size_t cte = seen[0].head.find("Content-Transfer-Encoding"), ct = seen[0].head.find("Content-Type");
    EXPECT_LT(cte, ct);
    EXPECT_EQ(seen[0].head.find("Content-Type", ct + 1), std::string::npos);  // no second Content-Type
    EXPECT_NE(r.text().find("a=1&b=2"), std::string::npos);

    // Statuses other than 2xx are not errors.
    Result missing;
    sendHTTPRequest("GET", server.url("/not-found"), std::nullopt, recordInto(missing));
    ASSERT_TRUE(waitFor(missing));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.text(), "missing");
    EXPECT_FALSE(missing.error);

    // No bytes received: no body at all, yet a status.
    Result empty;
    sendHTTPRequest("GET", server.url("/empty"), std::nullopt, recordInto(empty));
    ASSERT_TRUE(waitFor(empty));
    EXPECT_EQ(empty.status, 204);
    // nullopt, not an empty vector: with no bytes received there is no body at all.
    EXPECT_FALSE(empty.body);
    EXPECT_FALSE(empty.error);
}

TEST_F(HTTPRequestTest, FailuresGiveStatus900NoBodyAndTheURLError) {
    // Every case fails without a usable response, giving kFMNoHTTPStatus, no body, and an
    // NSURLErrorDomain error with the listed code. For the cut-off reply, the 10 bytes that did
    // arrive are dropped.
    struct Case {
        const char* name;
        std::string url;
        int64_t code;
    } cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(test::closedLocalPort()) + "/", NSURLErrorCannotConnectToHost},
        {"file URL", "file:///etc/hostname", NSURLErrorUnsupportedURL},
        {"ftp URL", "ftp://127.0.0.1/x", NSURLErrorUnsupportedURL},
        {"redirect to a file URL", server.url("/to-file"), NSURLErrorUnsupportedURL},
        {"not a URL", "not a url", NSURLErrorBadURL},
        {"peer closes mid-body (partial body dropped)", server.url("/cut-short"), NSURLErrorNetworkConnectionLost},
        {"https to a plain HTTP server", "https://127.0.0.1:" + std::to_string(server.port()) + "/echo",
         NSURLErrorSecureConnectionFailed},
    };
    for (const Case& c : cases) {
        Result r;
        sendHTTPRequest("GET", c.url, std::nullopt, recordInto(r));
        ASSERT_TRUE(waitFor(r)) << c.name;
        EXPECT_EQ(r.status, kFMNoHTTPStatus) << c.name;
        EXPECT_FALSE(r.body) << c.name;
        ASSERT_TRUE(r.error) << c.name;
        EXPECT_EQ(r.error->domain, "NSURLErrorDomain") << c.name;
        EXPECT_EQ(r.error->code, c.code) << c.name;
    }
}

TEST_F(HTTPRequestTest, ABodySentToAFileGoesThereAndAFailedWriteEndsTheTransfer) {
    const std::string path = files::createUniqueTemporaryDirectory() + "/body";
    // The test opens fd itself and closes it only after the completion has run.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    Result r;
    sendHTTPRequestToFile(buildHTTPRequest("GET", server.url("/fixed"), std::nullopt), fd, nullptr, recordInto(r));
    ASSERT_TRUE(waitFor(r));
    ::close(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.body);  // nothing held in memory
    EXPECT_FALSE(r.error);
    EXPECT_EQ(files::readTextFile(path), std::optional<std::string>(std::string(4000, 'f')));
    // Removes the whole unique temporary directory, not just the file.
    files::removeItem(files::deletingLastPathComponent(path));

    // A full disk: the transfer stops with the write's error, not a cancellation.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    Result failed;
    sendHTTPRequestToFile(buildHTTPRequest("GET", server.url("/fixed"), std::nullopt), full, nullptr,
                          recordInto(failed));
    ASSERT_TRUE(waitFor(failed));
    ::close(full);
    EXPECT_EQ(failed.status, kFMNoHTTPStatus);
    ASSERT_TRUE(failed.error);
    // The error carries the errno of the failed write.
    EXPECT_EQ(failed.error->domain, errors::kPOSIXDomain);
    EXPECT_EQ(failed.error->code, ENOSPC);
}

TEST_F(HTTPRequestTest, AReplyThatIsNotHTTPGivesStatus900WithoutAnError) {
    Result r;
    sendHTTPRequest("GET", server.url("/not-http"), std::nullopt, recordInto(r));
    ASSERT_TRUE(waitFor(r));
    EXPECT_EQ(r.status, kFMNoHTTPStatus);
    // The bytes received are still handed over as the body, even though there is no status.
    EXPECT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.text(), "SSH-2.0-Server\r\n");
}

TEST_F(HTTPRequestTest, ReceivedProgressFallsBackToTheUncompressedLengthHeader) {
    Reports reports;
    Result r;
    sendHTTPRequestEx(buildHTTPRequest("GET", server.url("/chunked"), std::nullopt), reports.block(), recordInto(r));
    // The server holds the second half back until the first 1000 bytes have been reported.
    ASSERT_TRUE(runMainLoopUntil([&] { return reports.any([](const Report& p) { return p.bytes == 1000; }); }, 20));
    halfway.open();
    ASSERT_TRUE(waitFor(r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body->size(), 2000u);
    std::vector<Report> all = reports.all();
    ASSERT_FALSE(all.empty());
    for (const Report& p : all) {
        EXPECT_FALSE(p.sending);
        EXPECT_FALSE(p.onMainThread);  // received progress stays on the session's queue
        // Progress is bytes over the 2000 from X-Uncompressed-Content-Length: 1000 bytes give 0.5.
        EXPECT_DOUBLE_EQ(p.progress, double(p.bytes) / 2000);
    }
    EXPECT_TRUE(reports.any([](const Report& p) { return p.bytes == 1000 && p.progress == 0.5; }));
    EXPECT_EQ(all.back().bytes, 2000);
}

TEST_F(HTTPRequestTest, ReceivedProgressUsesTheKnownLengthElseMinusOne) {
    Reports known, unknown;
    Result a, b;
    // Both requests run at once, and each Reports sees only its own request's callbacks.
    sendHTTPRequestEx(buildHTTPRequest("GET", server.url("/fixed"), std::nullopt), known.block(), recordInto(a));
    sendHTTPRequestEx(buildHTTPRequest("GET", server.url("/chunked-plain"), std::nullopt), unknown.block(),
                      recordInto(b));
    ASSERT_TRUE(waitFor(a));
    ASSERT_TRUE(waitFor(b));
    // /fixed sends 4000 bytes, so progress is bytes / 4000. /chunked-plain gives no length of any
    // kind, so its progress stays -1 while its bytes still reach 300.
    for (const Report& p : known.all()) EXPECT_DOUBLE_EQ(p.progress, double(p.bytes) / 4000);
    EXPECT_EQ(known.all().back().bytes, 4000);
    for (const Report& p : unknown.all()) EXPECT_EQ(p.progress, -1);
    EXPECT_EQ(unknown.all().back().bytes, 300);
}

TEST_F(HTTPRequestTest, GzipBodiesArriveDecodedAndMeasuredAgainstTheUncompressedLength) {
    Reports reports;
    Result r;
    sendHTTPRequestEx(buildHTTPRequest("GET", server.url("/gzip"), std::nullopt), reports.block(), recordInto(r));
    ASSERT_TRUE(waitFor(r));
    EXPECT_EQ(r.text(), plainText);
    // Content-Length counts compressed bytes, so it is not used: the header gives the total.
    for (const Report& p : reports.all()) EXPECT_DOUBLE_EQ(p.progress, double(p.bytes) / double(plainText.size()));
    // Ends at exactly 1.0, because the decoded byte count reaches plainText.size().
    EXPECT_DOUBLE_EQ(reports.all().back().progress, 1.0);
}

TEST_F(HTTPRequestTest, SentProgressArrivesOnTheMainThread) {
    // A body is reported at least once, the last report counting all of it, before the completion: also a
    // small body that goes out in one write, before any progress callback of the transfer.
    for (size_t length : {size_t(300000), size_t(7)}) {
        Reports reports;
        Result r;
        std::vector<uint8_t> body(length, 'u');
        sendHTTPRequestEx(buildHTTPRequest("PUT", server.url("/upload"), body), reports.block(), recordInto(r));
        ASSERT_TRUE(waitFor(r));
        EXPECT_EQ(r.text(), std::to_string(length));
        // Sent reports were queued to the main thread before the completion, so they have all run by now.
        std::vector<Report> sent;
        for (const Report& p : reports.all())
            if (p.sending) sent.push_back(p);
        ASSERT_FALSE(sent.empty()) << length;
        int64_t last = 0;
        for (const Report& p : sent) {
            EXPECT_TRUE(p.onMainThread);
            // Byte counts must strictly increase from one sent report to the next.
            EXPECT_GT(p.bytes, last);
            EXPECT_DOUBLE_EQ(p.progress, double(p.bytes) / double(length));
            last = p.bytes;
        }
        EXPECT_EQ(last, int64_t(length));
    }
    // The server keeps requests from both iterations, and the first one is checked.
    EXPECT_EQ(server.requests().at(0).method, "PUT");
}

TEST_F(HTTPRequestTest, CancellingCompletesWithMinus999AndReleasesTheSession) {
    Result r;
    // The returned session is kept so the test can reach its task and its delegate.
    std::shared_ptr<URLSession> session = sendHTTPRequestEx(buildHTTPRequest("GET", server.url("/slow"), std::nullopt),
                                                            nullptr, recordInto(r));
    // A weak_ptr watches the delegate without keeping it alive, so its expiry shows that the
    // session let go of it.
    std::weak_ptr<URLSessionDelegate> delegate = session->delegate();
    ASSERT_FALSE(delegate.expired());
    ASSERT_TRUE(runMainLoopUntil([&] { return arrived == 1; }, 20));
    std::vector<URLSessionTaskPtr> tasks = session->allTasks();
    ASSERT_EQ(tasks.size(), 1u);
    // Cancelled while the /slow handler is still waiting on release, which is never opened in this
    // test.
    tasks[0]->cancel();
    ASSERT_TRUE(waitFor(r));
    EXPECT_EQ(r.status, kFMNoHTTPStatus);
    EXPECT_FALSE(r.body);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, NSURLErrorCancelled);
    // Finished and invalidated: the session lets go of its delegate (late sent-progress is then dropped).
    tasks.clear();
    EXPECT_TRUE(runMainLoopUntil([&] { return delegate.expired(); }, 20));
}

TEST_F(HTTPRequestTest, IdleTimeoutDefaultsToSixtySecondsOfClockTime) {
    // Timeouts are measured on this virtual clock, so advance() stands in for seconds of silence
    // without waiting for them.
    ScopedVirtualClock clock;
    // 59 s of silence is within the default timeout: the late answer still arrives.
    Result patient;
    sendHTTPRequest("GET", server.url("/slow"), std::nullopt, recordInto(patient));
    ASSERT_TRUE(runMainLoopUntil([&] { return arrived == 1; }, 20));
    clock.advance(59);
    release.open();
    ASSERT_TRUE(waitFor(patient));
    EXPECT_EQ(patient.status, 200);
    EXPECT_EQ(patient.text(), "at last");

    // Past 60 s the request times out.
    server.routeStream("/silent", [&](const SeenRequest&, HTTPTestServer::Connection& c) {
        ++arrived;
        c.waitFor(never);
    });
    Result timedOut;
    sendHTTPRequest("GET", server.url("/silent"), std::nullopt, recordInto(timedOut));
    ASSERT_TRUE(runMainLoopUntil([&] { return arrived == 2; }, 20));
    // 61 s goes past the sixty-second default, while 59 s above stayed within it.
    clock.advance(61);
    ASSERT_TRUE(waitFor(timedOut));
    EXPECT_EQ(timedOut.status, kFMNoHTTPStatus);
    ASSERT_TRUE(timedOut.error);
    EXPECT_EQ(timedOut.error->code, NSURLErrorTimedOut);
    // The description is compared exactly, not just the code.
    EXPECT_EQ(timedOut.error->description, "The request timed out.");
}

}  // namespace
}  // namespace fm
