// The SDK started as the application starts it, sending to a local HTTPS fake of the ingestion service
// (certificate from the test authority): the start-service log and the first session's logs arrive as JSON, with
// the ingestion's headers and query, compressed from 1,400 bytes, and the secret never reaches the log output.
#include <gtest/gtest.h>

#include <thread>

#include "platform/dispatch/Clock.h"
#include "telemetry/TLAnalytics.h"
#include "telemetry/TLChannelGroup.h"
#include "telemetry/TLDispatcherUtil.h"
#include "telemetry/TLLogDBStorage.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUserIdContext.h"
#include "telemetry/TLUtility.h"
#include "telemetry_test_support.h"

namespace fm {
namespace {

using test::FakeReachabilitySource;
using test::IngestionServer;
using test::LogCapture;
using test::SeenRequest;

// Each test begins and ends with the shared SDK torn down and its log database deleted, and the
// log level and injected HTTP client are put back afterwards.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousLevel_ = TLLogger::currentLogLevel();
        reset();
    }
    void TearDown() override {
        TLLogger::setCurrentLogLevel(previousLevel_);
        TLDependencyConfiguration::setHttpClient(nullptr);
        reset();
    }
    // Any running channel group's logs queue is drained before the singletons are reset, so no
    // queued work runs after they are gone. The database file is then deleted so the next start
    // finds an empty store.
    static void reset() {
        if (auto group = TLTelemetry::sharedInstance()->channelGroup()) {
            std::dynamic_pointer_cast<TLChannelGroupDefault>(group)->logsDispatchQueue()->sync([] {});
        }
        TLAnalytics::resetSharedInstance();
        TLTelemetry::resetSharedInstance();
        TLUtility::deleteItemForPathComponent(std::string(TLLogDBStorage::kFileName));
    }

    unsigned previousLevel_ = 0;
};

TEST_F(EndToEndTest, StartUpLogsReachTheIngestionServer) {
    const std::string secret = TLTelemetry::appSecretSetting();
    IngestionServer server;
    ScopedVirtualClock clock;

    LogCapture log;
    TLLogger::setCurrentLogLevel(TLLogLevelVerbose);
    TLHttpSessionConfiguration configuration;
    // The client trusts the test authority's certificate, which lets the TLS handshake with the
    // fake server succeed. Its reachability comes from the fake source.
    configuration.caCertificatesFile = test::TestCA::shared().file();
    auto client = TLHttpClient::make(
        std::nullopt, TL_Reachability::reachabilityWithSource(std::make_shared<FakeReachabilitySource>()),
        configuration);
    TLDependencyConfiguration::setHttpClient(client);

    // The log URL is the fake server's root; the requests then go to "/logs" with the api-version
    // query.
    TLTelemetry::setLogUrl(server.url(""));
    // Only Analytics is started, so the start-service log lists exactly that one service.
    TLTelemetry::start(secret, {&TLAnalytics::sharedInstance});
    for (int i = 0; i < 4; ++i) {
        // The four events share the session that Analytics starts, and they travel in the same
        // batch as its start-session log.
        TLAnalytics::trackEvent("screen.opened",
                                Value::Dictionary{{"screen", "Screen " + std::to_string(i)}, {"source", "canvas"}});
    }
    auto group = std::dynamic_pointer_cast<TLChannelGroupDefault>(TLTelemetry::sharedInstance()->channelGroup());
    ASSERT_TRUE(group);
    group->logsDispatchQueue()->sync([] {});
    group->logsDispatchQueue()->sync([] {});  // the saves' commit, queued behind them, answers them
    clock.advance(6);                         // both units flush
    // This last sync lets the flushes that the advance triggered run on the logs queue before the
    // server is read.
    group->logsDispatchQueue()->sync([] {});

    std::map<std::string, SeenRequest> requests;  // by the type of the batch's first log
    for (int i = 0; i < 2; ++i) {
        auto request = server.nextRequest();
        ASSERT_TRUE(request) << "request " << i;
        const Value logs = test::bodyJSON(*request)["logs"];
        ASSERT_TRUE(logs.isArray()) << test::decodedBody(*request);
        // Each log type may lead only one batch; a repeat would mean a batch was split or sent
        // twice.
        EXPECT_FALSE(requests.count(logs[0]["type"].asString())) << test::decodedBody(*request);
        requests[logs[0]["type"].asString()] = *request;
    }
    const UUID installId = TLTelemetry::installId();
    for (const auto& [type, request] : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/logs?api-version=1.0.0");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("App-Secret"), secret);
        EXPECT_EQ(request.header("Install-ID"), installId.string());
        const size_t plainLength = test::decodedBody(request).size();
        // A body of 1,400 plain bytes or more is sent gzip-compressed and must come out smaller. A
        // shorter body goes as is, with no Content-Encoding header.
        EXPECT_EQ(request.header("Content-Encoding").value_or(""), plainLength >= 1400 ? "gzip" : "") << type;
        if (plainLength >= 1400)
            EXPECT_LT(request.body.size(), plainLength);
        else
            EXPECT_EQ(request.body.size(), plainLength);
    }

    ASSERT_TRUE(requests.count("startService"));
    const Value startService = test::bodyJSON(requests["startService"])["logs"][0];
    EXPECT_EQ(startService["services"], Value(Value::Array{"Analytics"}));
    EXPECT_EQ(startService["isEventCollectorEnabled"], Value(false));
    EXPECT_TRUE(startService["device"]["sdkName"].isString());
    EXPECT_LT(test::decodedBody(requests["startService"]).size(), 1400u);

    ASSERT_TRUE(requests.count("startSession"));
    const Value analytics = test::bodyJSON(requests["startSession"])["logs"];
    // The batch holds five logs: the start-session log first, then the four events, all under the
    // same session id.
    ASSERT_EQ(analytics.size(), 5u);
    EXPECT_GE(test::decodedBody(requests["startSession"]).size(), 1400u);
    const Value sid = analytics[0]["sid"];
    ASSERT_TRUE(sid.isString());
    for (size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(analytics[i]["type"].asString(), "event");
        EXPECT_EQ(analytics[i]["sid"], sid);
        EXPECT_EQ(analytics[i]["typedProperties"][0]["name"].asString(), "screen");
    }

    // Accepted batches leave the store.
    auto store = std::dynamic_pointer_cast<TLLogDBStorage>(group->storage());
    // left starts at 1, so if the polling loop never runs the check below still fails.
    uint64_t left = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(test::kPatienceSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // The count is read on the logs queue so it does not race the store's own deletes. The
        // store is polled every 10 ms until it is empty or the patience runs out.
        group->logsDispatchQueue()->sync([&] { left = store->countLogs(); });
        if (!left) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(left, 0u);

    // The requests were traced, the secret only by its last 8 characters.
    EXPECT_TRUE(log.contains("App-Secret = " + std::string(28, '*') + secret.substr(28), TLLogLevelVerbose));
    EXPECT_TRUE(log.contains("HTTP response received with status code: 200"));
    // No captured log line holds the whole secret, in any trace or at any level.
    EXPECT_EQ(log.all().find(secret), std::string::npos);
}

}  // namespace
}  // namespace fm
