// The SDK started as the application starts it, sending to a local HTTPS server with its own certificate
// authority: the start-service log and the first session's logs arrive as JSON the server parses, with the
// ingestion's headers and query, compressed from 1,400 bytes, and the secret never reaches the log output.
#include <gtest/gtest.h>

#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/Files.h"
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
using test::LogCapture;
using test::ScriptedHTTPSServer;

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
        files::removeItem(folder_);
    }
    static void reset() {
        if (auto group = TLTelemetry::sharedInstance()->channelGroup()) {
            std::dynamic_pointer_cast<TLChannelGroupDefault>(group)->logsDispatchQueue()->sync([] {});
        }
        TLAnalytics::resetSharedInstance();
        TLTelemetry::resetSharedInstance();
        TLUtility::deleteItemForPathComponent(std::string(TLLogDBStorage::kFileName));
    }

    unsigned previousLevel_ = 0;
    const std::string folder_ = files::createUniqueTemporaryDirectory();
};

TEST_F(EndToEndTest, StartUpLogsReachTheIngestionServer) {
    const std::string secret = TLTelemetry::appSecretSetting();
    ScriptedHTTPSServer server(folder_);
    ASSERT_TRUE(server.ok()) << "the HTTPS server did not start";
    ScopedVirtualClock clock;

    LogCapture log;
    TLLogger::setCurrentLogLevel(TLLogLevelVerbose);
    TLHttpSessionConfiguration configuration;
    configuration.caCertificatesFile = server.caFile();
    auto client = TLHttpClient::make(std::nullopt,
                                     TL_Reachability::reachabilityWithSource(std::make_shared<FakeReachabilitySource>()),
                                     configuration);
    TLDependencyConfiguration::setHttpClient(client);

    TLTelemetry::setLogUrl(server.url(""));
    TLTelemetry::start(secret, {&TLAnalytics::sharedInstance});
    for (int i = 0; i < 4; ++i) {
        TLAnalytics::trackEvent("screen.opened", Value::Dictionary{{"screen", "Screen " + std::to_string(i)},
                                                                   {"source", "canvas"}});
    }
    auto group = std::dynamic_pointer_cast<TLChannelGroupDefault>(TLTelemetry::sharedInstance()->channelGroup());
    ASSERT_TRUE(group);
    group->logsDispatchQueue()->sync([] {});
    group->logsDispatchQueue()->sync([] {});  // the saves' commit, queued behind them, answers them
    clock.advance(6);  // both units flush
    group->logsDispatchQueue()->sync([] {});

    std::map<std::string, Value> requests;  // by the type of the batch's first log
    for (int i = 0; i < 2; ++i) {
        auto request = server.nextRequest();
        ASSERT_TRUE(request) << "request " << i;
        const Value& logs = (*request)["json"]["logs"];
        ASSERT_TRUE(logs.isArray()) << (*request)["body"].asString();
        EXPECT_FALSE(requests.count(logs[0]["type"].asString())) << (*request)["body"].asString();
        requests[logs[0]["type"].asString()] = *request;
    }
    const UUID installId = TLTelemetry::installId();
    for (const auto& [type, request] : requests) {
        EXPECT_EQ(request["method"].asString(), "POST");
        EXPECT_EQ(request["path"].asString(), "/logs?api-version=1.0.0");
        EXPECT_EQ(request["headers"]["Content-Type"].asString(), "application/json");
        EXPECT_EQ(request["headers"]["App-Secret"].asString(), secret);
        EXPECT_EQ(request["headers"]["Install-ID"].asString(), installId.string());
        const size_t plainLength = request["body"].asString().size();
        EXPECT_EQ(request["headers"]["Content-Encoding"].asString(), plainLength >= 1400 ? "gzip" : "") << type;
        if (plainLength >= 1400) EXPECT_LT(request["raw_length"].asInteger(), static_cast<int64_t>(plainLength));
        else EXPECT_EQ(request["raw_length"].asInteger(), static_cast<int64_t>(plainLength));
    }

    ASSERT_TRUE(requests.count("startService"));
    const Value& startService = requests["startService"]["json"]["logs"][0];
    EXPECT_EQ(startService["services"], Value(Value::Array{"Analytics"}));
    EXPECT_EQ(startService["isEventCollectorEnabled"], Value(false));
    EXPECT_TRUE(startService["device"]["sdkName"].isString());
    EXPECT_LT(requests["startService"]["body"].asString().size(), 1400u);

    ASSERT_TRUE(requests.count("startSession"));
    const Value& analytics = requests["startSession"]["json"]["logs"];
    ASSERT_EQ(analytics.size(), 5u);
    EXPECT_GE(requests["startSession"]["body"].asString().size(), 1400u);
    const Value sid = analytics[0]["sid"];
    ASSERT_TRUE(sid.isString());
    for (size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(analytics[i]["type"].asString(), "event");
        EXPECT_EQ(analytics[i]["sid"], sid);
        EXPECT_EQ(analytics[i]["typedProperties"][0]["name"].asString(), "screen");
    }

    // Accepted batches leave the store.
    auto store = std::dynamic_pointer_cast<TLLogDBStorage>(group->storage());
    uint64_t left = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(test::kPatienceSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        group->logsDispatchQueue()->sync([&] { left = store->countLogs(); });
        if (!left) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(left, 0u);

    // The requests were traced, the secret only by its last 8 characters.
    EXPECT_TRUE(log.contains("App-Secret = " + std::string(28, '*') + secret.substr(28), TLLogLevelVerbose));
    EXPECT_TRUE(log.contains("HTTP response received with status code: 200"));
    EXPECT_EQ(log.all().find(secret), std::string::npos);
}

}  // namespace
}  // namespace fm
