/*
 * Runs URLSession against a local HTTP test server and checks what a caller can observe: the order
 * of delegate callbacks, how finishTasksAndInvalidate and invalidateAndCancel treat running,
 * suspended and late tasks, which request headers reach the wire and in what exact bytes, and how
 * transfer failures become platform error codes. RecordingDelegate turns callbacks into strings
 * behind one mutex, so the test thread can read them while callbacks add to them. Each test spins
 * the main loop with runMainLoopUntil until a condition holds or the limit passes. The fixture's
 * /slow route holds its connection on a Gate, so a test can keep a transfer open, count its
 * arrival and release it later.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/net/URLSession.h"
#include "support/http_test_server.h"

namespace fm {
namespace {

using test::Gate;
using test::HTTPTestServer;
using test::Reply;
using test::SeenRequest;

// Records the delegate's events as text, in order.
class RecordingDelegate : public URLSessionDelegate {
public:
    void didReceiveResponse(URLSession&, URLSessionTask& task, const URLResponsePtr& response) override {
        // Only the status goes into the event text; the response itself is kept so tests can
        // inspect its URL and headers afterwards.
        add("response " + std::to_string(response->statusCode));
        std::lock_guard<std::mutex> lock(m_);
        responses_.push_back(response);
    }
    // Body bytes are appended without logging an event, so the event list stays the same however
    // the body is split into chunks.
    void didReceiveData(URLSession&, URLSessionTask&, const std::vector<uint8_t>& data) override {
        std::lock_guard<std::mutex> lock(m_);
        body_.append(data.begin(), data.end());
    }
    void didCompleteWithError(URLSession&, URLSessionTask& task, const std::optional<Error>& error) override {
        // The event carries the task identifier and either the numeric error code or "ok", so a
        // test can tell which task ended and how.
        add("complete " + std::to_string(task.taskIdentifier()) + " " + (error ? std::to_string(error->code) : "ok"));
    }
    void didBecomeInvalidWithError(URLSession&, const std::optional<Error>&) override { add("invalid"); }

    // Returns a copy, so callers can loop over it without holding the lock while callbacks keep
    // adding.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }
    // Linear scan over a fresh snapshot; it serves as the polling predicate for runMainLoopUntil.
    bool has(const std::string& e) {
        for (const auto& x : events())
            if (x == e) return true;
        return false;
    }
    std::string body() {
        std::lock_guard<std::mutex> lock(m_);
        return body_;
    }
    URLResponsePtr lastResponse() {
        std::lock_guard<std::mutex> lock(m_);
        // Null when no response has arrived yet.
        return responses_.empty() ? nullptr : responses_.back();
    }

private:
    // Every event goes through here, so events_ keeps the order in which callbacks took the lock.
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(m_);
        events_.push_back(e);
    }
    // Guards all three containers below.
    std::mutex m_;
    std::vector<std::string> events_;
    std::vector<URLResponsePtr> responses_;
    std::string body_;
};

class URLSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Answers 201 with a five-byte body, a Set-Cookie, and both "Vary" and "vary", so tests
        // can check case-insensitive lookup, the joining of repeated fields and whether cookies
        // are kept.
        server.route("/headers", [](const SeenRequest&) {
            return Reply{201,
                         "body!",
                         {{"X-Request-Id", "abc"}, {"Set-Cookie", "a=1"}, {"Vary", "one"}, {"vary", "two"}}};
        });
        // Captures this because the Location must be an absolute URL on this server's port.
        server.route("/redirect", [this](const SeenRequest&) {
            return Reply{302, "", {{"Location", server.url("/headers")}}};
        });
        // Sends back the raw request head followed by the body, so a test can see exactly what was
        // sent.
        server.route("/echo", [](const SeenRequest& r) { return Reply{200, r.head + r.body}; });
        server.routeStream("/slow", [this](const SeenRequest&, HTTPTestServer::Connection& c) {
            // Counted before waiting, so a test can tell when the request has reached the server
            // and is being held.
            ++arrived;
            // If waitFor reports false, no answer is sent at all.
            if (c.waitFor(release)) c.send(HTTPTestServer::response(200, "late"));
        });
        // Sends nothing, so the connection ends with no response.
        server.routeStream("/close", [](const SeenRequest&, HTTPTestServer::Connection&) {});
    }

    // What the handlers use outlives the server, whose threads may still be in a handler as the test ends.
    Gate release;
    // Atomic because server threads increment it while the test thread polls it.
    std::atomic<int> arrived{0};
    HTTPTestServer server;
};

// Sets only the URL; every other field keeps URLRequest's defaults.
URLRequest get(const std::string& url) {
    URLRequest r;
    r.url = url;
    return r;
}

TEST_F(URLSessionTest, DelegateSeesResponseDataCompletionThenInvalidation) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    URLSessionTaskPtr task = session->dataTask(get(server.url("/redirect")));
    // A new data task starts Suspended and sends nothing until resume.
    EXPECT_EQ(task->state(), URLSessionTask::State::Suspended);
    task->resume();
    // Called straight after resume; the running task still has to finish before "invalid" is
    // delivered.
    session->finishTasksAndInvalidate();
    // Everything checked below depends on all events before "invalid" having already happened.
    ASSERT_TRUE(runMainLoopUntil([&] { return delegate->has("invalid"); }, 20));

    const std::string id = std::to_string(task->taskIdentifier());
    // Exactly three events: the 302 gives no response event of its own, so only the redirect
    // target's 201 appears.
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"response 201", "complete " + id + " ok", "invalid"}));
    EXPECT_EQ(delegate->body(), "body!");
    URLResponsePtr response = delegate->lastResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->url, server.url("/headers"));  // after the redirect
    EXPECT_EQ(response->valueForHTTPHeaderField("x-request-id"), "abc");
    EXPECT_EQ(response->valueForHTTPHeaderField("X-REQUEST-ID"), "abc");
    // Both "Vary" and "vary" fields are joined in arrival order with ", ".
    EXPECT_EQ(response->valueForHTTPHeaderField("Vary"), "one, two");
    // Five is the length of "body!".
    EXPECT_EQ(response->expectedContentLength, 5);
    EXPECT_EQ(task->state(), URLSessionTask::State::Completed);
    EXPECT_EQ(task->countOfBytesReceived(), 5);
    EXPECT_FALSE(session->delegate());  // released once invalid

    // The redirect's cookie was not kept: nothing was sent back.
    for (const SeenRequest& r : server.requests()) EXPECT_FALSE(r.header("Cookie"));
}

TEST_F(URLSessionTest, FinishTasksAndInvalidateLetsRunningTasksEndAndRefusesNewOnes) {
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration());
    std::vector<std::string> results;
    // Each handler appends "name status body" on success or "name code" on error; results is
    // written only on the session's queue, which is why snapshot reads it through that queue.
    auto record = [&](const std::string& name) {
        return [&results, name](std::optional<std::vector<uint8_t>> body, URLResponsePtr response,
                                std::optional<Error> error) {
            EXPECT_FALSE(isMainThread());  // completion handlers run on the session's queue
            results.push_back(name + (error ? " " + std::to_string(error->code)
                                            : " " + std::to_string(response->statusCode) + " " +
                                                  std::string(body->begin(), body->end())));
        };
    };
    // /slow goes first and is held, so /headers can finish while it waits.
    session->dataTask(get(server.url("/slow")), record("slow"))->resume();
    session->dataTask(get(server.url("/headers")), record("fast"))->resume();
    // Waits until /slow is held at the server, so invalidation happens with a task in flight.
    ASSERT_TRUE(runMainLoopUntil([&] { return arrived == 1; }, 20));
    session->finishTasksAndInvalidate();
    // A task made after finishTasksAndInvalidate is still returned and can be resumed, but it ends
    // with error code -999 instead of a response.
    URLSessionTaskPtr late = session->dataTask(get(server.url("/headers")), record("late"));
    late->resume();
    // Opening the gate lets /slow answer "late", showing that invalidation did not cut off the
    // running task.
    release.open();
    auto snapshot = [&] {
        std::vector<std::string> copy;
        // The copy is taken inside sync on the delegate queue, so reading results cannot race with
        // a handler that is appending.
        session->delegateQueue().sync([&] { copy = results; });
        return copy;
    };
    ASSERT_TRUE(runMainLoopUntil([&] { return snapshot().size() == 3; }, 20));
    std::vector<std::string> got = snapshot();
    // Sorted because the test does not fix the order in which the three handlers run.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"fast 201 body!", "late -999", "slow 200 late"}));
}

TEST_F(URLSessionTest, InvalidateAndCancelEndsRunningAndSuspendedTasks) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    URLSessionTaskPtr running = session->dataTask(get(server.url("/slow")));
    // Never resumed, so it stays suspended until the session is cancelled.
    URLSessionTaskPtr suspended = session->dataTask(get(server.url("/slow")));
    running->resume();
    ASSERT_TRUE(runMainLoopUntil([&] { return arrived == 1; }, 20));
    // allTasks counts the suspended task as well as the running one.
    EXPECT_EQ(session->allTasks().size(), 2u);
    session->invalidateAndCancel();
    ASSERT_TRUE(runMainLoopUntil([&] { return delegate->has("invalid"); }, 20));
    std::vector<std::string> events = delegate->events();
    // Two completions, whose order is not checked, then "invalid"; /slow never answered, so there
    // are no response events.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back(), "invalid");
    EXPECT_TRUE(delegate->has("complete " + std::to_string(running->taskIdentifier()) + " -999"));
    EXPECT_TRUE(delegate->has("complete " + std::to_string(suspended->taskIdentifier()) + " -999"));
    EXPECT_EQ(arrived, 1);  // the suspended task never reached the server
    // After invalidation the session holds no tasks.
    EXPECT_TRUE(session->allTasks().empty());
}

TEST_F(URLSessionTest, RequestHeadersAreSentInOrderButCannotBreakTheRequest) {
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration());
    URLRequest r = get(server.url("/echo"));
    r.httpMethod = "POST";
    r.httpBody = {'a', 'b', 'c'};
    r.addValue("first", "X-One");
    r.addValue("second", "X-Two");
    // Same name in different case: it joins the first X-One field as "first, again", in the place
    // where X-One first appeared.
    r.addValue("again", "x-one");
    r.setValue("999", "Content-Length");           // the body decides
    r.setValue("v\r\nX-Injected: yes", "X-Evil");  // would split the head
    r.setValue("value", "Bad Name");               // not a field name
    std::atomic<bool> done{false};
    session
        ->dataTask(r,
                   [&](std::optional<std::vector<uint8_t>>, URLResponsePtr, std::optional<Error> error) {
                       EXPECT_FALSE(error);
                       done = true;
                   })
        ->resume();
    session->finishTasksAndInvalidate();
    ASSERT_TRUE(runMainLoopUntil([&] { return done.load(); }, 20));
    // The only request this server received during the test.
    SeenRequest seen = server.requests().at(0);
    EXPECT_EQ(seen.header("X-One"), "first, again");
    // Order is checked by position in the raw head bytes.
    EXPECT_LT(seen.head.find("X-One"), seen.head.find("X-Two"));
    EXPECT_EQ(seen.header("Content-Length"), "3");
    EXPECT_EQ(seen.body, "abc");
    EXPECT_FALSE(seen.header("X-Evil"));
    EXPECT_FALSE(seen.header("X-Injected"));
    EXPECT_FALSE(seen.header("Bad Name"));
    // No Expect field was added for the POST body.
    EXPECT_FALSE(seen.header("Expect"));
}

// What a session puts on the wire, head byte for byte and body, for the kinds of request the program sends: the
// request helpers' forms, uploads, deletions with Basic authorisation, and requests made by hand.
TEST(URLSessionWire, RequestsGoOutByteForByteAsBefore) {
    HTTPTestServer server;
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration());
    // The server listens on its own port, so the Host line is built at run time.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    // Fixed lines that follow Host on every request in the table.
    const std::string agent = "User-Agent: Fablemark\r\nAccept: */*\r\nAccept-Encoding: deflate, gzip, br, zstd\r\n";
    // Headers are added with addValue in list order; note that addValue takes the value first and
    // the name second.
    auto request = [&](const std::string& method, const std::string& path, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers) {
        URLRequest r;
        r.url = server.url(path);
        r.httpMethod = method;
        r.httpBody.assign(body.begin(), body.end());
        for (const auto& [name, value] : headers) r.addValue(value, name);
        return r;
    };
    // Each row gives a request and the exact head expected on the wire; the expected body is
    // always the request's own httpBody.
    const struct {
        const char* name;
        URLRequest request;
        std::string head;
    } cases[] = {
        {"the helpers' form request",
         request("POST", "/v1/share?key=k&version=2", "a=1&b=2",
                 {{"Content-Transfer-Encoding", "8bit"},
                  {"Content-Type", "application/x-www-form-urlencoded"},
                  {"Content-Length", "7"}}),
         "POST /v1/share?key=k&version=2 HTTP/1.1\r\n" + host + agent +
             "Content-Transfer-Encoding: 8bit\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             "Content-Length: 7\r\n\r\n"},
        {"a plain get", request("GET", "/a/./b/../c%20d?q=1", "", {}),
         "GET /a/./b/../c%20d?q=1 HTTP/1.1\r\n" + host + agent + "\r\n"},
        {"an upload",
         request("PUT", "/signed", std::string("\x00\x01\xff", 3), {{"Content-Type", "application/octet-stream"}}),
         "PUT /signed HTTP/1.1\r\n" + host + agent +
             "Content-Type: application/octet-stream\r\nContent-Length: 3\r\n\r\n"},
        {"a deletion", request("DELETE", "/v1/share/x", "", {{"Authorization", "Basic c2VjcmV0Og=="}}),
         "DELETE /v1/share/x HTTP/1.1\r\n" + host + agent +
             "Authorization: Basic c2VjcmV0Og==\r\nContent-Length: 0\r\n"
             "Content-Type: application/x-www-form-urlencoded\r\n\r\n"},
        {"a post without a content type, an empty value and the caller's Expect",
         request("POST", "/form", "", {{"X-Empty", ""}, {"Expect", "nothing"}}),
         "POST /form HTTP/1.1\r\n" + host + agent +
             "X-Empty:\r\nExpect: nothing\r\nContent-Length: 0\r\nContent-Type: "
             "application/x-www-form-urlencoded\r\n\r\n"},
        {"a head", request("HEAD", "/h", "", {}), "HEAD /h HTTP/1.1\r\n" + host + agent + "\r\n"},
        {"a get with a body", request("GET", "/g", "xyz", {{"Content-Type", "text/plain"}}),
         "GET /g HTTP/1.1\r\n" + host + agent + "Content-Type: text/plain\r\nContent-Length: 3\r\n\r\n"},
    };
    // Requests go one at a time: nextRequest waits for the server to see each one, and the loop
    // waits for completion before the next, so heads cannot get mixed up.
    for (const auto& c : cases) {
        std::atomic<bool> done{false};
        // The generic lambda ignores all three completion arguments.
        session->dataTask(c.request, [&](auto, auto, auto) { done = true; })->resume();
        auto seen = server.nextRequest();
        ASSERT_TRUE(seen) << c.name;
        EXPECT_EQ(seen->head, c.head) << c.name;
        EXPECT_EQ(seen->body, std::string(c.request.httpBody.begin(), c.request.httpBody.end())) << c.name;
        ASSERT_TRUE(runMainLoopUntil([&] { return done.load(); }, 120)) << c.name;
    }
    session->finishTasksAndInvalidate();
}

TEST_F(URLSessionTest, PeerClosingWithoutAnswerIsAConnectionLoss) {
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration());
    std::optional<Error> got;
    std::atomic<bool> done{false};
    session
        ->dataTask(get(server.url("/close")),
                   [&](auto, auto, std::optional<Error> error) {
                       got = error;
                       done = true;
                   })
        ->resume();
    session->finishTasksAndInvalidate();
    ASSERT_TRUE(runMainLoopUntil([&] { return done.load(); }, 20));
    ASSERT_TRUE(got);
    // Both the code and its fixed description are checked.
    EXPECT_EQ(got->code, NSURLErrorNetworkConnectionLost);
    EXPECT_EQ(got->description, "The network connection was lost.");
}

// Failures that a test cannot provoke on a machine without a network: name resolution and a missing
// interface. The rest of the mapping is exercised against real peers above and in the request tests.
TEST(URLErrors, CurlFailuresMapToThePlatformCodes) {
    // The OS errno matters only for CURLE_COULDNT_CONNECT, where ENETUNREACH and ECONNREFUSED map
    // to different codes.
    struct Case {
        CURLcode curl;
        long osErrno;
        int64_t code;
    } cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, 0, NSURLErrorCannotFindHost},
        {CURLE_COULDNT_CONNECT, ENETUNREACH, NSURLErrorNotConnectedToInternet},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, NSURLErrorCannotConnectToHost},
        {CURLE_OPERATION_TIMEDOUT, 0, NSURLErrorTimedOut},
        {CURLE_RECV_ERROR, 0, NSURLErrorNetworkConnectionLost},
        {CURLE_SEND_ERROR, 0, NSURLErrorNetworkConnectionLost},
        {CURLE_PEER_FAILED_VERIFICATION, 0, NSURLErrorServerCertificateUntrusted},
        {CURLE_ABORTED_BY_CALLBACK, 0, NSURLErrorCancelled},
        {CURLE_OUT_OF_MEMORY, 0, NSURLErrorUnknown},
    };
    for (const Case& c : cases) {
        // Every mapping must also carry the platform domain and a non-empty description.
        Error e = urlErrorForCurlCode(c.curl, c.osErrno);
        EXPECT_EQ(e.domain, "NSURLErrorDomain");
        EXPECT_EQ(e.code, c.code) << c.curl;
        EXPECT_FALSE(e.description.empty());
    }
}

TEST(URLSessionTLS, AnUntrustedCertificateIsRefused) {
    HTTPTestServer tls(HTTPTestServer::UntrustedTLS);  // a self-signed certificate
    auto session = URLSession::make(URLSessionConfiguration::defaultSessionConfiguration());
    std::optional<Error> got;
    std::optional<std::vector<uint8_t>> body;
    std::atomic<bool> done{false};
    session
        ->dataTask(get(tls.url("/")),
                   [&](std::optional<std::vector<uint8_t>> b, auto, std::optional<Error> error) {
                       body = std::move(b);
                       got = error;
                       done = true;
                   })
        ->resume();
    session->finishTasksAndInvalidate();
    ASSERT_TRUE(runMainLoopUntil([&] { return done.load(); }, 20));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, NSURLErrorServerCertificateUntrusted);
    EXPECT_EQ(got->failureReason.rfind("SSL certificate problem: ", 0), 0u) << got->failureReason;  // libcurl's cause
    // No body at all, as opposed to an empty one.
    EXPECT_FALSE(body);
    EXPECT_EQ(tls.tlsHandshakes(), 0);
}

}  // namespace
}  // namespace fm
