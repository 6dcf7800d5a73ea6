// What the ingestion service receives for two batches of fixed logs, head and body byte for byte against the
// fixtures in tests/telemetry/fixtures (the server's port written as PORT): a small batch goes as JSON, a large
// one gzip-compressed. FABLEMARK_GOLDEN_OUT=<folder> writes this build's requests there.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "support/byte_fixtures.h"
#include "telemetry/TLAnalyticsLogs.h"
#include "telemetry/TLHttpClient.h"
#include "telemetry/TLIngestion.h"
#include "telemetry_test_support.h"

namespace fm {
namespace {

// Every field is a constant, so the serialised body can match the fixture bytes exactly.
std::shared_ptr<TLDevice> fixedDevice() {
    auto device = std::make_shared<TLDevice>();
    device->sdkName = "telemetry.custom";
    device->sdkVersion = "4.4.3";
    device->model = "x86_64";
    device->oemName = "Debian";
    device->osName = "Linux";
    device->osVersion = "12";
    device->osBuild = "6.1.0-18-amd64";
    device->locale = "en_GB";
    device->timeZoneOffset = 60;
    device->screenSize = "1920x1080";
    device->appVersion = "1.0";
    device->appBuild = "100";
    device->appNamespace = "com.tarnwick.fablemark";
    return device;
}

// A start-service log, a start-session log, then `events` event logs one second apart, all sharing
// one device and session id.
std::vector<TLLogPtr> fixedLogs(int events) {
    const auto device = fixedDevice();
    std::vector<TLLogPtr> logs;
    auto start = std::make_shared<TLStartServiceLog>();
    start->timestamp = 700000000.125;
    start->device = device;
    start->services = std::vector<std::string>{"Crashes", "Analytics"};
    logs.push_back(start);
    auto session = std::make_shared<TLStartSessionLog>();
    session->timestamp = 700000001.5;
    session->sid = "6B1A1F5E-2C4D-4E6F-8A9B-0C1D2E3F4A5B";
    session->device = device;
    logs.push_back(session);
    for (int i = 0; i < events; ++i) {
        auto event = std::make_shared<TLEventLog>();
        event->timestamp = 700000002.0 + i;
        event->sid = session->sid;
        event->device = device;
        event->name = "Export";
        // The last group has 11 zeros and then i % 10, e.g. i = 3 gives …-000000000003, so with 12
        // events the ids for 0 and 1 repeat as 10 and 11.
        event->eventId = "00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(i % 10);
        event->properties = Value::Dictionary{{"format", Value("gif")}, {"screens", Value(std::to_string(i))}};
        logs.push_back(event);
    }
    return logs;
}

TEST(TelemetryRequestFixture, BatchesGoOutByteForByteAsTheFixtures) {
    test::IngestionServer server;
    ScopedVirtualClock clock;
    auto source = std::make_shared<test::FakeReachabilitySource>();
    TLHttpSessionConfiguration configuration;
    // The client must trust the test authority to reach the TLS server.
    configuration.caCertificatesFile = test::TestCA::shared().file();
    auto client = TLHttpClient::make(std::nullopt, TL_Reachability::reachabilityWithSource(source), configuration);
    // Runs whatever making the client put on the main queue before the ingestion is built.
    drainMainQueue();
    auto ingestion = TLTelemetryIngestion::make(client, server.url(""), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ingestion->setAppSecret("0123456789abcdef0123456789abcdefWXYZ");

    const struct {
        const char* fixture;
        int events;
        bool gzip;
    } cases[] = {{"batch.http", 1, false}, {"batch_gzip.http", 12, true}};
    for (const auto& c : cases) {
        std::mutex m;
        std::condition_variable cv;
        bool answered = false;
        ingestion->sendAsync(std::make_shared<TLLogContainer>("BATCH", fixedLogs(c.events)),
                             [&](const std::string&, URLResponsePtr, auto, auto) {
                                 std::lock_guard<std::mutex> lock(m);
                                 answered = true;
                                 cv.notify_all();
                             });
        auto request = server.nextRequest();
        ASSERT_TRUE(request) << c.fixture;
        EXPECT_EQ(request->header("Content-Encoding").has_value(), c.gzip) << c.fixture;
        std::string head = request->head;
        const std::string port = ":" + std::to_string(server.port());
        // The server's port changes from run to run, so it is written as :PORT. The head must
        // contain ":port", because the find result is used unchecked.
        head.replace(head.find(port), port.size(), ":PORT");
        std::vector<uint8_t> bytes(head.begin(), head.end());
        bytes.insert(bytes.end(), request->body.begin(), request->body.end());
        // Head and raw, still compressed body are compared together against the fixture.
        test::expectBytesAsFixture(std::string("tests/telemetry/fixtures/") + c.fixture, bytes);
        std::unique_lock<std::mutex> lock(m);
        // Waits for the callback, which captures m, cv and answered by reference, so it has run
        // before these locals go out of scope at the end of the iteration.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::duration<double>(test::kPatienceSeconds), [&] { return answered; }))
            << c.fixture;
    }
}

}  // namespace
}  // namespace fm
