// The easy-handle policy every HTTP client of the program uses, on plain libcurl transfers against the local
// server: what goes on the wire, what is refused, and the stall limit.
#include "platform/net/HTTPTransferPolicy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/http_test_server.h"

namespace fm {
namespace {

using test::HTTPTestServer;
using test::Reply;
using test::SeenRequest;

// Reports every byte as handled so libcurl does not abort the transfer with a write error; the
// body is dropped.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Runs one blocking transfer on a fresh easy handle with only the URL, the policy and the
// discarding writer set, and returns libcurl's result.
CURLcode fetch(const std::string& url, const HTTPTransferPolicy& policy) {
    // libcurl's global setup has to happen before curl_easy_init.
    initialiseCurlOnce();
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    applyHTTPTransferPolicy(easy, policy);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return code;
}

TEST(HTTPTransferPolicy, TheCallersChoicesDecideThePathAndTheUserAgent) {
    HTTPTestServer server;
    server.route("/", [](const SeenRequest&) { return Reply{200, "ok"}; });
    const struct {
        bool keepDotSegments;
        std::string userAgent;
        std::string target;
    } cases[] = {
        {true, "Fablemark", "/a/./b/../x"},
        {false, "", "/a/x"},
    };
    // Every case fetches the same dotted URL; only the policy differs, so the target the server
    // sees shows whether dot segments were kept.
    for (const auto& c : cases) {
        HTTPTransferPolicy policy;
        policy.keepDotSegments = c.keepDotSegments;
        policy.userAgent = c.userAgent;
        ASSERT_EQ(fetch(server.url("/a/./b/../x"), policy), CURLE_OK) << c.target;
        // back() is this case's request, since each fetch runs to completion before the next.
        const SeenRequest seen = server.requests().back();
        EXPECT_EQ(seen.target, c.target);
        EXPECT_EQ(seen.header("User-Agent"), c.userAgent.empty() ? std::nullopt : std::optional(c.userAgent));
        EXPECT_TRUE(seen.header("Accept-Encoding")) << c.target;  // what libcurl decodes is offered
    }
}

TEST(HTTPTransferPolicy, OnlyHttpAndHttpsToPeersATrustedAuthorityVouchesFor) {
    HTTPTestServer plain, trusted(HTTPTestServer::TLS), selfSigned(HTTPTestServer::UntrustedTLS);
    for (HTTPTestServer* server : {&plain, &trusted, &selfSigned})
        server->route("/", [](const SeenRequest&) { return Reply{200, "ok"}; });
    // A redirect to a file: URL checks that a redirect cannot switch to another scheme.
    plain.route("/to-file", [](const SeenRequest&) { return Reply{302, "", {{"Location", "file:///etc/hostname"}}}; });
    HTTPTransferPolicy withCA;
    withCA.trustedCAFile = test::TestCA::shared().file();
    const struct {
        const char* name;
        std::string url;
        HTTPTransferPolicy policy;
        CURLcode code;
    } cases[] = {
        {"plain http", plain.url("/"), {}, CURLE_OK},
        {"the given authority's server", trusted.url("/"), withCA, CURLE_OK},
        {"a server only the given authority knows, without it", trusted.url("/"), {}, CURLE_PEER_FAILED_VERIFICATION},
        {"a self-signed server", selfSigned.url("/"), withCA, CURLE_PEER_FAILED_VERIFICATION},
        {"another scheme", "ftp://127.0.0.1:" + std::to_string(plain.port()) + "/", {}, CURLE_UNSUPPORTED_PROTOCOL},
        {"a redirect to a file", plain.url("/to-file"), {}, CURLE_UNSUPPORTED_PROTOCOL},
    };
    for (const auto& c : cases) EXPECT_EQ(fetch(c.url, c.policy), c.code) << c.name;
    EXPECT_EQ(selfSigned.tlsHandshakes(), 0);

    // A proxy the environment names is not used.
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(test::closedLocalPort())).c_str(), 1);
    // The proxy port is closed, so a fetch through it would fail; CURLE_OK shows the proxy was
    // bypassed.
    const CURLcode throughProxy = fetch(plain.url("/"), {});
    // Removed at once so later tests in the process do not see it.
    unsetenv("http_proxy");
    EXPECT_EQ(throughProxy, CURLE_OK);
}

TEST(HTTPTransferPolicy, ATransferThatStopsMovingFailsAfterTheStallLimit) {
    HTTPTestServer server;
    // The reply stalls, so the transfer stops moving after the request has been sent.
    server.route("/", [](const SeenRequest&) { return Reply{200, "", {}, /*stall=*/true}; });
    HTTPTransferPolicy policy;
    // One second keeps the test short; the fetch must then fail with a timeout.
    policy.stallSeconds = 1;
    EXPECT_EQ(fetch(server.url("/"), policy), CURLE_OPERATION_TIMEDOUT);
}

}  // namespace
}  // namespace fm
