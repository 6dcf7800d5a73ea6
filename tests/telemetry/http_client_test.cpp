// The HTTP client against a local HTTPS fake of the ingestion service (certificate from the test authority) with
// scripted answers; retry timers run on virtual time.
#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Text.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLHttpClient.h"
#include "telemetry_test_support.h"

namespace fm {
namespace {

using test::FakeReachabilitySource;
using test::IngestionServer;
using test::LogCapture;
using test::Reply;

// The outcome of one call, waited for in real time (the transport is real).
struct Outcome {
    // A mutex and condition variable let the test thread wait for a handler that may run on the
    // transport's thread.
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    std::optional<Value::Bytes> body;
    URLResponsePtr response;
    std::optional<Error> error;

    // The handler captures this, so the Outcome must outlive every call it could receive. Each
    // call increments calls and overwrites the results of any earlier call.
    TLHttpRequestCompletionHandler handler() {
        return [this](std::optional<Value::Bytes> b, URLResponsePtr r, std::optional<Error> e) {
            std::lock_guard<std::mutex> lock(m);
            ++calls;
            body = std::move(b);
            response = std::move(r);
            error = std::move(e);
            cv.notify_all();
        };
    }
    // Waits in real time until at least one call has arrived, and returns false if the time runs
    // out.
    bool wait(double seconds = test::kPatienceSeconds) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return calls > 0; });
    }
};

class HttpClientTest : public ::testing::Test {
protected:
    // A single server serves the whole suite, and the tests queue scripted replies on it in order.
    static void SetUpTestSuite() { server_ = new IngestionServer; }
    static void TearDownTestSuite() { delete server_; }

    void SetUp() override {
        source_ = std::make_shared<FakeReachabilitySource>();
        TLHttpSessionConfiguration configuration;
        configuration.caCertificatesFile = test::TestCA::shared().file();
        // The client trusts the test authority's certificate file. The reachability watcher reads
        // the fake source, so a test can toggle reachability at will.
        client_ = TLHttpClient::make(std::nullopt, TL_Reachability::reachabilityWithSource(source_), configuration);
        drainMainQueue();  // the watcher's first notice
    }

    // The client goes first, then the main queue is drained so that whatever it posted there runs
    // before the next test.
    void TearDown() override {
        client_.reset();
        drainMainQueue();
    }

    // The bytes are deterministic lowercase letters that repeat every 26. For example, i = 0, 1, 2
    // give 'a', 'h', 'o'. The repetition lets gzip shrink them.
    static Value::Bytes bytes(size_t n) {
        Value::Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('a' + (i * 7) % 26);
        return b;
    }

    static IngestionServer* server_;
    ScopedVirtualClock clock_;
    std::shared_ptr<FakeReachabilitySource> source_;
    std::shared_ptr<TLHttpClient> client_;
};

IngestionServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, BodiesFromFourteenHundredBytesAreGzippedAndHeadersCompleted) {
    struct Case {
        const char* name;
        std::optional<size_t> size;
        TLHttpHeaders headers;
        bool gzip;
        std::optional<std::string> contentType;
    };
    const Case cases[] = {
        {"1,399 bytes", 1399, {}, false, "application/json"},
        {"1,400 bytes", 1400, {}, true, "application/json"},
        {"no body", std::nullopt, {}, false, std::nullopt},
        {"caller's content type", 2000, {{"Content-Type", "text/plain"}}, true, "text/plain"},
    };
    for (const auto& c : cases) {
        // A reply is queued before each send so that the server answers this request with it.
        server_->replyNext(IngestionServer::jsonReply(200));
        Outcome outcome;
        std::optional<Value::Bytes> body;
        if (c.size) body = bytes(*c.size);
        client_->sendAsync(server_->url("/logs"), "POST", c.headers, body, outcome.handler());
        auto request = server_->nextRequest();
        ASSERT_TRUE(request) << c.name;
        ASSERT_TRUE(outcome.wait()) << c.name;
        EXPECT_FALSE(outcome.error) << c.name;
        ASSERT_TRUE(outcome.response) << c.name;
        EXPECT_EQ(outcome.response->statusCode, 200) << c.name;
        // 1,400 bytes is the first size that gets gzipped. A body with no caller Content-Type gets
        // application/json, a caller's type is kept, and a request without a body gets no type at
        // all.
        EXPECT_EQ(request->header("Content-Encoding").value_or(""), c.gzip ? "gzip" : "") << c.name;
        EXPECT_EQ(request->header("Content-Type"), c.contentType) << c.name;
        const std::string expected = body ? std::string(body->begin(), body->end()) : std::string();
        // The body is decoded on the server side, so a gzipped request must still carry the exact
        // bytes that were sent.
        EXPECT_EQ(test::decodedBody(*request), expected) << c.name;
        if (c.gzip) {
            EXPECT_LT(request->body.size(), *c.size) << c.name;
        }
    }
}

TEST_F(HttpClientTest, RecoverableStatusesAreRetriedAfterTheFirstInterval) {
    LogCapture log;
    // Each status gets one retryable answer followed by a 200, and the retry has to deliver the
    // 200 to the handler.
    for (int status : {408, 429, 500, 503}) {
        server_->replyNext(IngestionServer::jsonReply(status));
        server_->replyNext(IngestionServer::jsonReply(200));
        Outcome outcome;
        client_->sendAsync(server_->url("/logs"), "POST", {}, bytes(10), outcome.handler());
        ASSERT_TRUE(server_->nextRequest()) << status;
        // The first retry waits 5 to 10 s; it goes out once the clock has passed that. The line is written
        // once the retry timer is armed, on the session's queue.
        ASSERT_TRUE(log.waitFor("#0 failed with status code: " + std::to_string(status))) << log.all();
        // The virtual clock may only be advanced after the timer is armed, or the retry would
        // never fire. Ten seconds covers the whole first-retry range.
        clock_.advance(10.0);
        auto retried = server_->nextRequest();
        ASSERT_TRUE(retried) << status;
        ASSERT_TRUE(outcome.wait()) << status;
        ASSERT_TRUE(outcome.response) << status;
        EXPECT_EQ(outcome.response->statusCode, 200) << status;
        // After the final answer reaches the handler, the client no longer holds the call.
        EXPECT_EQ(client_->pendingCallCount(), 0u) << status;
    }
}

TEST_F(HttpClientTest, ServerRetryAfterWinsOverTheIntervalsUnlessItIsNotANumber) {
    LogCapture log;
    server_->replyNext(IngestionServer::jsonReply(503, {{"x-retry-after-ms", "250"}}));
    server_->replyNext(IngestionServer::jsonReply(200));
    Outcome outcome;
    client_->sendAsync(server_->url("/logs"), "POST", {}, bytes(10), outcome.handler());
    ASSERT_TRUE(server_->nextRequest());
    // The completion of the first attempt is handled on the session's queue: wait for the retry to be set.
    ASSERT_TRUE(log.waitFor("it will be retried in 250 ms.")) << log.all();
    // The server's 250 ms is used in place of the interval, so advancing a quarter second is
    // enough.
    clock_.advance(0.25);
    ASSERT_TRUE(server_->nextRequest());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.response->statusCode, 200);

    log.clear();
    // A value that is not a number is ignored, and the retry falls back to the normal interval.
    // That is why ten seconds are advanced here.
    server_->replyNext(IngestionServer::jsonReply(503, {{"x-retry-after-ms", "soon"}}));
    server_->replyNext(IngestionServer::jsonReply(200));
    Outcome second;
    client_->sendAsync(server_->url("/logs"), "POST", {}, bytes(10), second.handler());
    ASSERT_TRUE(server_->nextRequest());
    ASSERT_TRUE(log.waitFor("it will be retried in")) << log.all();
    EXPECT_FALSE(log.contains("retried in 250 ms"));
    clock_.advance(10.0);
    ASSERT_TRUE(server_->nextRequest());
    ASSERT_TRUE(second.wait());
}

TEST_F(HttpClientTest, FourServiceUnavailableAnswersPauseTheClientAndReachTheHandler) {
    LogCapture log;
    for (int i = 0; i < 4; ++i) server_->replyNext(IngestionServer::jsonReply(503));
    Outcome outcome;
    client_->sendAsync(server_->url("/logs"), "POST", {}, bytes(10), outcome.handler());
    // Each of these advances fires the retry timer armed before it, taking the call from the first
    // attempt through to the fourth.
    const double waits[] = {10.0, 300.0, 1200.0};
    ASSERT_TRUE(server_->nextRequest());
    for (int retry = 0; retry < 3; ++retry) {
        // The count of retry + 1 matching lines proves that this retry's timer is armed before
        // time is advanced.
        ASSERT_TRUE(log.waitFor("failed with status code: 503", size_t(retry + 1))) << log.all();
        clock_.advance(waits[retry]);
        ASSERT_TRUE(server_->nextRequest()) << "attempt " << retry + 2;
    }
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(outcome.response);
    // After the last retry, the fourth 503 reaches the handler as a plain response with no error,
    // and the client stays paused.
    EXPECT_EQ(outcome.response->statusCode, 503);
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(client_->isPaused());
    EXPECT_EQ(client_->pendingCallCount(), 0u);
    for (const char* attempt : {"#0 failed", "#1 failed", "#2 failed"}) EXPECT_TRUE(log.contains(attempt)) << attempt;
}

TEST_F(HttpClientTest, FatalStatusDisablesTheClientAndCancelsEveryPendingCall) {
    for (int status : {400, 401, 404}) {
        // Each status gets a new client, because the previous case left its client disabled.
        SetUp();
        server_->replyNext(IngestionServer::jsonReply(503));     // the first call waits for its retry
        server_->replyNext(IngestionServer::jsonReply(status));  // the second is refused for good
        Outcome waiting, refused;
        client_->sendAsync(server_->url("/a"), "POST", {}, bytes(10), waiting.handler());
        ASSERT_TRUE(server_->nextRequest());
        client_->sendAsync(server_->url("/b"), "POST", {}, bytes(10), refused.handler());
        ASSERT_TRUE(server_->nextRequest());
        // The call that drew the fatal status gets that response itself, while the call that was
        // waiting for its retry is canceled.
        ASSERT_TRUE(refused.wait()) << status;
        ASSERT_TRUE(refused.response) << status;
        EXPECT_EQ(refused.response->statusCode, status);
        EXPECT_FALSE(refused.error);
        ASSERT_TRUE(waiting.wait()) << status;
        ASSERT_TRUE(waiting.error) << status;
        EXPECT_EQ(waiting.error->domain, kTLErrorDomain);
        EXPECT_EQ(waiting.error->code, kTLCanceledErrorCode);
        EXPECT_FALSE(client_->isEnabled());

        // While disabled a send is answered at once with code 3 and never reaches the network.
        Outcome disabled;
        client_->sendAsync(server_->url("/c"), "POST", {}, bytes(10), disabled.handler());
        // The handler has already run by the time sendAsync returns, so calls can be read without
        // waiting.
        ASSERT_EQ(disabled.calls, 1);
        ASSERT_TRUE(disabled.error);
        EXPECT_EQ(disabled.error->code, kTLDisabledErrorCode);
        EXPECT_EQ(disabled.error->description, "The service is disabled.");
        TearDown();
    }
}

TEST_F(HttpClientTest, ACompletionArrivingAfterDisablingWithDeletionIsDropped) {
    LogCapture log;
    auto held = std::make_shared<test::Gate>();
    Reply answer = IngestionServer::jsonReply(200);
    // The server withholds this answer until the gate opens, so the call is still in flight when
    // the client is disabled.
    answer.holdUntil = held;
    server_->replyNext(answer);
    Outcome outcome;
    client_->sendAsync(server_->url("/logs"), "POST", {}, bytes(10), outcome.handler());
    auto request = server_->nextRequest();
    ASSERT_TRUE(request);
    // Disabling with deletion cancels the in-flight call, and its handler receives the canceled
    // error.
    client_->setEnabledAndDeleteDataOnDisabled(false, true);
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, kTLCanceledErrorCode);
    // The answer that arrives late is discarded with a debug line, so the handler is not called a
    // second time.
    held->open();
    ASSERT_TRUE(log.waitFor("HTTP call was canceled; do not process further.", 1, TLLogLevelDebug)) << log.all();
    EXPECT_EQ(outcome.calls, 1);
}

TEST_F(HttpClientTest, NetworkDownCancelsTheRetryTimerAndNetworkUpSendsAtOnce) {
    LogCapture log;
    server_->replyNext(IngestionServer::jsonReply(503));
    server_->replyNext(IngestionServer::jsonReply(200));
    Outcome outcome;
    client_->sendAsync(server_->url("/logs"), "POST", {}, bytes(10), outcome.handler());
    ASSERT_TRUE(server_->nextRequest());
    ASSERT_TRUE(log.waitFor("failed with status code: 503")) << log.all();

    // The client hears its own watcher only.
    const Object* watcher = client_->reachability().get();
    source_->reachable = false;
    // A notice with no sender must not pause the client. Only one sent by its own watcher counts.
    NotificationCenter::defaultCenter().post(kTLReachabilityChangedNotification, static_cast<const Object*>(nullptr));
    EXPECT_FALSE(client_->isPaused());
    NotificationCenter::defaultCenter().post(kTLReachabilityChangedNotification, watcher);
    EXPECT_TRUE(client_->isPaused());
    // Being paused cancels the armed retry timer, so a full hour of virtual time sends nothing.
    clock_.advance(3600);  // the cancelled timer never fires
    source_->reachable = true;
    // Once the network is back, the pending retry goes out at once, without any time being
    // advanced.
    NotificationCenter::defaultCenter().post(kTLReachabilityChangedNotification, watcher);
    EXPECT_FALSE(client_->isPaused());
    ASSERT_TRUE(server_->nextRequest());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.response->statusCode, 200);
    EXPECT_TRUE(log.contains("Internet connection is down.", TLLogLevelInfo));
}

TEST_F(HttpClientTest, AnUntrustedServerIsNeverAccepted) {
    // A client that does not know the private authority refuses the server; the call waits, as calls do
    // after a secure-connection failure, and its handler is not called.
    LogCapture log;
    // This client is made without a configuration, so it has no certificate file for the test
    // authority.
    auto plain = TLHttpClient::make(std::nullopt, TL_Reachability::reachabilityWithSource(source_));
    Outcome outcome;
    plain->sendAsync(server_->url("/logs"), "POST", {}, bytes(10), outcome.handler());
    ASSERT_TRUE(log.waitFor("Could not establish secure connection.")) << log.all();
    EXPECT_EQ(outcome.calls, 0);
    // The call is neither answered nor dropped; the client keeps holding it.
    EXPECT_EQ(plain->pendingCallCount(), 1u);
}

TEST_F(HttpClientTest, AnswersPastTheCapFailTheCallWithoutBeingKept) {
    // Answers are small JSON: a body larger than a mebibyte, or headers larger than 64 KiB, end the call with the
    // length error at once (the body below would take four); an answer under the cap still arrives whole.
    std::vector<std::pair<std::string, std::string>> manyHeaders;
    // Forty headers of 5,000 bytes each make 200,000 bytes, far over 64 KiB, which is 65,536
    // bytes.
    for (int i = 0; i < 40; ++i) manyHeaders.emplace_back(format("X-Filler-%d", i), std::string(5000, 'h'));
    const struct {
        const char* name;
        Reply answer;
        bool fails;
    } cases[] = {
        {"a body of 4 MiB", Reply{200, std::string(4194304, 'x')}, true},
        {"headers of 200 KB", Reply{200, "{}", manyHeaders}, true},
        {"a body just under the cap", Reply{200, std::string(1000000, 'x')}, false},
    };
    for (const auto& c : cases) {
        server_->replyNext(c.answer);
        Outcome outcome;
        client_->sendAsync(server_->url("/logs"), "POST", {}, bytes(10), outcome.handler());
        ASSERT_TRUE(server_->nextRequest()) << c.name;
        ASSERT_TRUE(outcome.wait()) << c.name;
        if (c.fails) {
            ASSERT_TRUE(outcome.error) << c.name;
            EXPECT_EQ(outcome.error->domain, errors::kURLDomain) << c.name;
            EXPECT_EQ(outcome.error->code, NSURLErrorDataLengthExceedsMaximum) << c.name;
            EXPECT_FALSE(outcome.body) << c.name;
        } else {
            EXPECT_FALSE(outcome.error) << c.name;
            ASSERT_TRUE(outcome.body) << c.name;
            EXPECT_EQ(outcome.body->size(), 1000000u) << c.name;
        }
    }
}

// What the transport puts on the wire is what the ingestion service has always seen: the head byte for byte
// (no user agent; dot segments resolved before sending), a body as given.
TEST(HttpSessionWire, RequestsGoOutByteForByteAsBefore) {
    IngestionServer server;
    TLHttpSessionConfiguration configuration;
    configuration.caCertificatesFile = test::TestCA::shared().file();
    // Unlike the client, the session adds no gzip and no Content-Type, so each head shows exactly
    // what the caller supplied.
    auto session = TLHttpSession::make(configuration);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    // Every head carries these two lines right after Host.
    const std::string accept = "Accept: */*\r\nAccept-Encoding: deflate, gzip, br, zstd\r\n";
    const struct {
        const char* name;
        TLHttpRequest request;
        std::string head;
    } cases[] = {
        {"a log batch",
         {server.url("/logs?api-version=1.0.0"),
          "POST",
          {{"Install-ID", "00000000-0000-0000-0000-000000000001"},
           {"App-Secret", "secret"},
           {"Content-Type", "application/json"},
           {"Content-Encoding", "gzip"}},
          Value::Bytes{'{', '}'}},
         "POST /logs?api-version=1.0.0 HTTP/1.1\r\n" + host + accept +
             "App-Secret: secret\r\nContent-Encoding: gzip\r\nContent-Type: application/json\r\n"
             "Install-ID: 00000000-0000-0000-0000-000000000001\r\nContent-Length: 2\r\n\r\n"},
        {"no content type, an empty value",
         {server.url("/a/./b/../logs"), "PUT", {{"X-Empty", ""}}, Value::Bytes{'x'}},
         "PUT /a/logs HTTP/1.1\r\n" + host + accept + "X-Empty:\r\nContent-Length: 1\r\n\r\n"},
        {"a plain get",
         {server.url("/config"), "GET", {}, std::nullopt},
         "GET /config HTTP/1.1\r\n" + host + accept + "\r\n"},
        {"a post without a body, a field that would split the head",
         {server.url("/logs"), "POST", {{"X-Split", "a\r\nX-Injected: b"}, {"App-Secret", "s"}}, std::nullopt},
         "POST /logs HTTP/1.1\r\n" + host + accept + "App-Secret: s\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        std::promise<void> done;
        // The handler ignores its arguments and only signals completion. Each case waits for it so
        // that no two tasks overlap on the server.
        session->dataTask(c.request, [&](auto, auto, auto) { done.set_value(); });
        auto request = server.nextRequest();
        ASSERT_TRUE(request) << c.name;
        EXPECT_EQ(request->head, c.head) << c.name;
        EXPECT_EQ(request->body, c.request.body ? std::string(c.request.body->begin(), c.request.body->end()) : "")
            << c.name;
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready) << c.name;
    }
    // Tasks still outstanding are allowed to finish before the session is invalidated.
    session->finishTasksAndInvalidate();
}

}  // namespace
}  // namespace fm
