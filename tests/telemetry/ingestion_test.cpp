// Ingestions: request URLs, headers and bodies, refusals, and what the request traces show.
#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "telemetry/TLCommonSchema.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLIngestion.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUtility.h"
#include "telemetry_test_support.h"

namespace fm {
namespace {

using test::LogCapture;

// Records the calls handed to it and answers none of them.
class RecordingClient : public TLHttpClientProtocol {
public:
    // One request handed to the client; its completion handler is kept so a test can answer the
    // request later by calling it.
    struct Call {
        std::string url, method;
        TLHttpHeaders headers;
        std::optional<Value::Bytes> body;
        TLHttpRequestCompletionHandler handler;
    };
    // Both overloads only record the call; neither invokes the handler, so a batch stays
    // unanswered until the test calls Call::handler itself.
    void sendAsync(const std::string& url, const std::string& method, const TLHttpHeaders& headers,
                   const std::optional<Value::Bytes>& data, TLHttpRequestCompletionHandler handler) override {
        calls.push_back({url, method, headers, data, std::move(handler)});
    }
    // This overload's retry intervals and flag are ignored; it records the same fields as the
    // plain one.
    void sendAsync(const std::string& url, const std::string& method, const TLHttpHeaders& headers,
                   const std::optional<Value::Bytes>& data, const std::vector<double>&, bool,
                   TLHttpRequestCompletionHandler handler) override {
        calls.push_back({url, method, headers, data, std::move(handler)});
    }
    void pause() override {}
    void resume() override {}
    void setEnabled(bool) override {}
    void setEnabledAndDeleteDataOnDisabled(bool, bool) override {}
    // delegate_ is weak, so this yields null once the registered delegate no longer exists.
    std::shared_ptr<TLHttpClientDelegate> delegate() const override { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TLHttpClientDelegate> d) override { delegate_ = std::move(d); }

    // Filled in the order sendAsync is called; tests index it to inspect each request.
    std::vector<Call> calls;
    std::weak_ptr<TLHttpClientDelegate> delegate_;
};

// Every container gets the batch id "BATCH", which the tests expect back in their completion
// handlers.
std::shared_ptr<TLLogContainer> container(std::vector<TLLogPtr> logs) {
    return std::make_shared<TLLogContainer>("BATCH", std::move(logs));
}

// A start-service log with timestamp 0 and the shared tracker's device, used wherever a test needs
// a container the ingestion sends.
TLLogPtr validLog() {
    auto log = std::make_shared<TLStartServiceLog>();
    log->timestamp = 0;
    log->device = TLDeviceTracker::sharedInstance()->device();
    return log;
}

// Thirty-six characters long; the trace test expects all but the last eight masked, so 36 - 8 = 28
// asterisks.
const std::string kAppSecret = "0123456789abcdef0123456789abcdefWXYZ";

// The send URL appends "/logs" and the api-version query to the base address, the ingestion makes
// itself the client's delegate, and it reports ready only once an app secret is set.
TEST(TLIngestion, TelemetryRequestsCarryTheSecretAndInstallIdAndPostTheBatch) {
    auto client = std::make_shared<RecordingClient>();
    auto ingestion = TLTelemetryIngestion::make(client, "https://in.example", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(ingestion->sendURL(), "https://in.example/logs?api-version=1.0.0");
    EXPECT_EQ(client->delegate(), ingestion);
    EXPECT_FALSE(ingestion->isReadyToSend());
    ingestion->setAppSecret(kAppSecret);
    EXPECT_TRUE(ingestion->isReadyToSend());

    // Stays empty until the test calls the recorded handler, showing that the ingestion answers
    // only when the client does.
    std::optional<std::string> answeredBatch;
    ingestion->sendAsync(container({validLog()}),
                         [&](const std::string& id, URLResponsePtr, auto, auto) { answeredBatch = id; });
    ASSERT_EQ(client->calls.size(), 1u);
    const auto& call = client->calls[0];
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.headers.at("App-Secret"), kAppSecret);
    EXPECT_EQ(call.headers.at("Install-ID"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(call.headers.at("Content-Type"), "application/json");
    // The body is JSON with a "logs" array whose entries carry each log's type.
    auto body = parseJSON(std::string(call.body->begin(), call.body->end()));
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["logs"][0]["type"].asString(), "startService");
    // Completing with no data, no response and no error still reaches the caller's handler with
    // the container's batch id.
    call.handler(std::nullopt, nullptr, std::nullopt);
    EXPECT_EQ(answeredBatch, "BATCH");
}

// Each refusal calls the handler before sendAsync returns, and none of them reaches the client.
TEST(TLIngestion, RefusalsAnswerAtOnceWithTheirCodes) {
    auto client = std::make_shared<RecordingClient>();
    auto ingestion = TLTelemetryIngestion::make(client, "https://in.example", "ID");
    std::optional<Error> error;
    std::string batch;
    auto handler = [&](const std::string& id, URLResponsePtr, auto, std::optional<Error> e) {
        batch = id;
        error = e;
    };
    // An empty container is refused with the invalid-container code, and the handler still gets
    // its batch id.
    ingestion->sendAsync(container({}), handler);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kTLLogInvalidContainerErrorCode);
    EXPECT_EQ(batch, "BATCH");

    error.reset();
    // With no app secret the send is refused too; the test checks only that an error comes.
    ingestion->sendAsync(container({validLog()}), handler);  // no secret yet
    ASSERT_TRUE(error);

    ingestion->setAppSecret(kAppSecret);
    // Disabling without deleting data makes sends fail with the disabled code and logs a warning.
    ingestion->setEnabledAndDeleteDataOnDisabled(false, false);
    error.reset();
    LogCapture log;
    ingestion->sendAsync(container({validLog()}), handler);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kTLDisabledErrorCode);
    EXPECT_TRUE(log.contains("TLTelemetryIngestion is disabled.", TLLogLevelWarning));

    // The SDK's network switch, and a missing address, keep every request in.
    ingestion->setEnabledAndDeleteDataOnDisabled(true, false);
    // The shared user-defaults key overrides the ingestion's own enabled flag, and removing the
    // key restores that flag.
    TLTelemetryUserDefaults::shared().setObject(Value(false), "NetworkRequestsAllowed");
    EXPECT_FALSE(ingestion->isEnabled());
    TLTelemetryUserDefaults::shared().removeObjectForKey("NetworkRequestsAllowed");
    EXPECT_TRUE(ingestion->isEnabled());
    // An ingestion made with an empty base URL reports itself disabled.
    EXPECT_FALSE(TLTelemetryIngestion::make(client, "", "ID")->isEnabled());
    // None of the refused sends above produced a request.
    EXPECT_TRUE(client->calls.empty());
}

TEST(TLIngestion, TheBaseAddressCanChangeAndBadAddressesAreRefused) {
    auto client = std::make_shared<RecordingClient>();
    auto ingestion = TLTelemetryIngestion::make(client, "https://in.example", "ID");
    // User info, port and path survive, and the send path is appended after the existing "/base".
    ingestion->setBaseURL("http://user:pw@other.example:8443/base");
    EXPECT_EQ(ingestion->sendURL(), "http://user:pw@other.example:8443/base/logs?api-version=1.0.0");
    LogCapture log;
    // An unparsable address leaves the previous URL in place and is reported at info level.
    ingestion->setBaseURL("not a url");
    EXPECT_EQ(ingestion->sendURL(), "http://user:pw@other.example:8443/base/logs?api-version=1.0.0");
    EXPECT_TRUE(log.contains("Failed to update HTTP URL", TLLogLevelInfo));
    // Query keys are percent-encoded, so the space in "a b" becomes %20; with no query items no
    // "?" is added.
    EXPECT_EQ(TLHttpIngestion::buildURL("https://h", "/p", {{"a b", "c"}}), "https://h/p?a%20b=c");
    EXPECT_EQ(TLHttpIngestion::buildURL("https://h", "/p", {}), "https://h/p");
}

TEST(TLIngestion, RequestTracesMaskTheSecretAndOnlyAtVerbose) {
    auto client = std::make_shared<RecordingClient>();
    auto ingestion = TLTelemetryIngestion::make(client, "https://in.example", "ID");
    // The log level is process-wide, so it is saved here and restored at the end for the tests
    // that follow.
    const unsigned previous = TLLogger::currentLogLevel();
    LogCapture log;
    TLLogger::setCurrentLogLevel(TLLogLevelWarning);
    ingestion->willSendHTTPRequestToURL("https://in.example/logs", {{"App-Secret", kAppSecret}});
    // At warning level the request trace writes nothing at all.
    EXPECT_TRUE(log.lines().empty());
    TLLogger::setCurrentLogLevel(TLLogLevelVerbose);
    ingestion->willSendHTTPRequestToURL("https://in.example/logs", {{"App-Secret", kAppSecret}});
    // Only the last eight characters of the secret stay readable: 36 characters give 28 asterisks
    // followed by "cdefWXYZ".
    EXPECT_TRUE(log.contains("Headers: App-Secret = " + std::string(28, '*') + "cdefWXYZ"));
    EXPECT_FALSE(log.contains(kAppSecret));
    TLLogger::setCurrentLogLevel(previous);
}

TEST(TLIngestion, EventCollectorSendsJsonLinesWithKeysAndTickets) {
    auto client = std::make_shared<RecordingClient>();
    auto ingestion = TLEventCollectorIngestion::make(client, "https://collector.example");
    // The collector posts to a fixed path under the base URL, without the api-version query.
    EXPECT_EQ(ingestion->sendURL(), "https://collector.example/EventCollector/1.0");
    // Builds a common-schema log for one target token and a list of ticket keys in its protocol
    // extension.
    auto log = [](const std::string& token, std::vector<std::string> tickets) {
        auto l = std::make_shared<TLCommonSchemaLog>();
        l->ver = "3.0";
        l->name = "a.b.c.d";
        l->timestamp = 0;
        l->addTransmissionTargetToken(token);
        l->ext = std::make_shared<TLCSExtensions>();
        l->ext->protocolExt = std::make_shared<TLProtocolExtension>();
        l->ext->protocolExt->ticketKeys = std::move(tickets);
        return l;
    };
    // Two logs with the same token give a single apikey value, and with no ticket keys no Tickets
    // header is sent.
    auto headers = ingestion->getHeadersWithData(container({log("t1-x", {}), log("t1-x", {})}), std::nullopt);
    EXPECT_EQ(headers.at("apikey"), "t1-x");
    EXPECT_EQ(headers.count("Tickets"), 0u);
    EXPECT_EQ(headers.at("Client-Version"), "ACS-iOS-ObjectiveC-no-4.4.3-no");
    // A ticket cached under "k1" is sent; "missing" has no cached ticket and is left out of the
    // header.
    TLTicketCache::sharedInstance().setTicket(std::string("secret-ticket"), "k1");
    headers = ingestion->getHeadersWithData(container({log("t1-x", {"k1", "missing"})}), std::nullopt);
    EXPECT_EQ(headers.at("Tickets"), R"({"k1":"secret-ticket"})");
    // Masking keeps the ticket keys and replaces each value with "***".
    EXPECT_EQ(TLEventCollectorIngestion::obfuscateTickets(headers.at("Tickets")), R"({"k1":"***"})");
    EXPECT_EQ(TLEventCollectorIngestion::obfuscateTickets("k1:abc,k2:def"), "k1:***");
    // The ticket cache is shared, so it is cleared to leave nothing behind for later tests.
    TLTicketCache::sharedInstance().clearCache();

    // The payload has one JSON line per log, each ending in a newline: two logs give exactly two
    // '\n', the last character included.
    auto body = ingestion->getPayloadWithData(container({log("t1-x", {}), log("t2-y", {})}));
    const std::string text(body->begin(), body->end());
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.back(), '\n');
    // Each comma-separated token keeps only its last eight characters: nine characters give one
    // asterisk, and "abc", being shorter, is masked whole.
    EXPECT_EQ(TLEventCollectorIngestion::obfuscateTargetTokens("123456789,abc"), "*23456789,***");
    // Response masking replaces the token's value and, as the expected text shows, re-spaces the
    // pair around the colon.
    EXPECT_EQ(ingestion->obfuscateResponsePayload(R"({"token":"abc"})"), R"({"token" : "***"})");

    std::optional<Error> error;
    // The event collector refuses an empty container with the same code as the telemetry
    // ingestion.
    ingestion->sendAsync(container({}), [&](const std::string&, URLResponsePtr, auto, auto e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kTLLogInvalidContainerErrorCode);
}

}  // namespace
}  // namespace fm
