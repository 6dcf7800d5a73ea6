// A child process that uses the crash service crashes; this process then plays the next launch against a local
// HTTPS fake of the ingestion service (certificate from the test authority): the "appleError" log (threads,
// images, signal, exception of the crash), its attachment and the buffered logs of the crashed run arrive, the
// files are emptied, and the user's answers 0, 1 and 2 behave as they should ("always" is kept for later launches).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

#include "crash_reporting/TLCrashes.h"
#include "crash_reporting/helper_runs.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Files.h"
#include "telemetry/TLAnalytics.h"
#include "telemetry/TLApplicationShell.h"
#include "telemetry/TLChannelGroup.h"
#include "telemetry/TLDispatcherUtil.h"
#include "telemetry/TLHttpClient.h"
#include "telemetry/TLLogDBStorage.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUtility.h"
#include "telemetry/telemetry_test_support.h"

namespace fm {
namespace {

using test::FakeReachabilitySource;
using test::IngestionServer;

// The helper dies of the given mode; answers its termination signal (0 when it exited).
int crashHelper(const std::string& mode) { return test::runHelper({mode}).signal; }

class TestShell : public TLApplicationShell {
public:
    Value::Dictionary infoDictionary() const override { return {{"CommitID", "0123abcd"}}; }
    bool isHidden() const override { return false; }
    std::optional<std::pair<int, int>> mainScreenSize() const override { return std::nullopt; }
};

class NoPressure : public TLMemoryPressureSource {
public:
    bool resume(std::function<void()>) override { return false; }
    void cancel() override {}
};

class CrashesEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        TLCrashes::setMemoryPressureSourceFactory([] { return std::make_shared<NoPressure>(); });
        TLApplicationShell::install(std::make_shared<TestShell>());
        reset();
        // A crash an earlier test of this process left unsent (its launch collected only the logs it looked for).
        TLCrashes::sharedInstance()->deleteAllFromCrashesDirectory();
    }
    void TearDown() override {
        reset();
        TLTelemetryUserDefaults::shared().removeObjectForKey(TLCrashes::kUserConfirmationKey);
        TLDependencyConfiguration::setHttpClient(nullptr);
        TLApplicationShell::install(nullptr);
    }
    void reset() {
        if (auto group = TLTelemetry::sharedInstance()->channelGroup()) {
            std::dynamic_pointer_cast<TLChannelGroupDefault>(group)->logsDispatchQueue()->sync([] {});
        }
        TLCrashes::resetSharedInstance();
        TLAnalytics::resetSharedInstance();
        TLTelemetry::resetSharedInstance();
        for (const char* suffix : {"", "-wal", "-shm"})
            TLUtility::deleteItemForPathComponent(std::string(TLLogDBStorage::kFileName) + suffix);
    }

    // Starts the SDK as the next launch does (the crash service, with analytics when asked), sending to the server.
    void launch(IngestionServer& server, bool withAnalytics = false) {
        TLHttpSessionConfiguration configuration;
        configuration.caCertificatesFile = test::TestCA::shared().file();
        TLDependencyConfiguration::setHttpClient(TLHttpClient::make(
            std::nullopt, TL_Reachability::reachabilityWithSource(std::make_shared<FakeReachabilitySource>()),
            configuration));
        TLTelemetry::setLogUrl(server.url(""));
        delegate_ = std::make_shared<TLApplicationShellCrashesDelegate>();
        TLCrashes::setDelegate(delegate_);
        if (withAnalytics)
            TLTelemetry::start(TLTelemetry::appSecretSetting(),
                               {&TLCrashes::sharedInstance, &TLAnalytics::sharedInstance});
        else
            TLTelemetry::start(TLTelemetry::appSecretSetting(), {&TLCrashes::sharedInstance});
    }

    // The logs the server received within the time, by type.
    static std::multimap<std::string, Value> collect(IngestionServer& server, const std::multiset<std::string>& wanted,
                                                     double seconds = 20) {
        std::multimap<std::string, Value> logs;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        auto missing = [&] {
            for (const auto& type : wanted)
                if (logs.count(type) < wanted.count(type)) return true;
            return false;
        };
        while (missing()) {
            const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            auto request = server.nextRequest(left);
            if (!request) break;
            const Value body = test::bodyJSON(*request);
            for (const Value& log : body["logs"].asArray()) logs.emplace(log["type"].asString(), log);
        }
        return logs;
    }

    static std::string sdkFolder(const std::string& name) {
        return files::appendingPathComponent(TLUtility::telemetryDirectoryURL(), name);
    }
    static size_t storedCrashFiles() { return TLCrashes::sharedInstance()->persistedCrashReports().size(); }
    static bool bufferFilesEmpty() {
        auto entries = files::contentsOfDirectory(sdkFolder("crasheslogbuffer"));
        if (!entries || entries->empty()) return false;
        for (const auto& entry : *entries) {
            struct stat st;
            if (stat(files::appendingPathComponent(sdkFolder("crasheslogbuffer"), entry).c_str(), &st) != 0 ||
                st.st_size != 0)
                return false;
        }
        return true;
    }

    std::shared_ptr<TLCrashesDelegate> delegate_;
};

TEST_F(CrashesEndToEndTest, CrashOfThePreviousRunIsSentWithAttachmentAndBufferedLogs) {
    ASSERT_EQ(crashHelper("segv"), SIGSEGV);
    IngestionServer server;
    launch(server);
    EXPECT_TRUE(TLCrashes::hasCrashedInLastSession());
    auto report = TLCrashes::lastSessionCrashReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signal(), "SIGSEGV");
    EXPECT_EQ(report->codeType(), "X86-64");

    auto logs = collect(server, {"appleError", "errorAttachment", "event", "event", "event"});
    ASSERT_EQ(logs.count("appleError"), 1u);
    const Value& crash = logs.find("appleError")->second;
    EXPECT_EQ(crash["osExceptionType"].asString(), "SIGSEGV");
    EXPECT_EQ(crash["osExceptionCode"].asString(), "SEGV_MAPERR");
    EXPECT_EQ(crash["osExceptionAddress"].asString(), "0x10");
    EXPECT_EQ(crash["fatal"], Value(true));
    EXPECT_EQ(crash["primaryArchitectureId"].asInteger(), 0x1000007);
    EXPECT_EQ(crash["processName"].asString(), "crashes_helper");
    EXPECT_EQ(crash["id"].asString(), *report->incidentIdentifier());
    // Two threads at least, the crashed one first among those with the registers' frames; every address padded.
    ASSERT_GE(crash["threads"].size(), 2u);
    EXPECT_EQ(crash["errorThreadId"].asInteger(), crash["threads"][0]["id"].asInteger());
    for (const Value& thread : crash["threads"].asArray()) {
        ASSERT_GE(thread["frames"].size(), 1u);
        EXPECT_EQ(thread["frames"][0]["address"].asString().size(), 18u);
    }
    EXPECT_EQ(crash["registers"]["rip"].asString(), crash["threads"][0]["frames"][0]["address"].asString());
    // The executable is listed, with its path relative to nothing private.
    bool executable = false;
    for (const Value& binary : crash["binaries"].asArray())
        executable = executable || binary["name"].asString() == "crashes_helper";
    EXPECT_TRUE(executable);

    ASSERT_EQ(logs.count("errorAttachment"), 1u);
    const Value& attachment = logs.find("errorAttachment")->second;
    EXPECT_EQ(attachment["errorId"], crash["id"]);
    EXPECT_EQ(attachment["fileName"].asString(), "commitID.txt");
    EXPECT_EQ(attachment["data"].asString(), "MDEyM2FiY2Q=");  // "0123abcd"

    std::set<std::string> indexes;
    for (auto [it, end] = logs.equal_range("event"); it != end; ++it)
        if (it->second["name"].asString() == "before.crash")
            indexes.insert(it->second["typedProperties"][0]["value"].asString());
    EXPECT_EQ(indexes, (std::set<std::string>{"0", "1", "2"}));

    EXPECT_EQ(storedCrashFiles(), 0u);
    EXPECT_TRUE(bufferFilesEmpty());
}

TEST_F(CrashesEndToEndTest, AfterACrashDuringABurstTheNextLaunchSendsEachLogOnce) {
    // The main thread tracks a burst and faults at once, while the channel's queue is saving it. The next launch
    // sends what the log store kept and what the crash buffer kept: a log kept in both would arrive twice, with the
    // same id. Where the crash lands differs from run to run.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        reset();
        ASSERT_EQ(test::runHelper({"mainburst", "300"}).signal, SIGSEGV);
        size_t kept = 0;
        for (const auto& names : {test::storedEvents(), test::bufferedEvents()})
            kept += std::count_if(names.begin(), names.end(), [](const std::string& name) { return !name.empty(); });
        ASSERT_GT(kept, 0u);
        IngestionServer server;
        launch(server, true);
        const std::vector<std::string> wanted(kept, "event");
        auto logs = collect(server, {wanted.begin(), wanted.end()});
        std::map<std::string, int> times;
        for (auto [it, end] = logs.equal_range("event"); it != end; ++it) ++times[it->second["id"].asString()];
        EXPECT_EQ(logs.count("event"), kept);
        std::vector<std::string> twice;
        for (const auto& [id, count] : times)
            if (count > 1) twice.push_back(id);
        EXPECT_TRUE(twice.empty()) << twice.size() << " events arrived more than once";
    }
}

TEST_F(CrashesEndToEndTest, UserConfirmationAnswers) {
    IngestionServer server;
    std::atomic<int> asked{0};
    TLCrashes::setUserConfirmationHandler([&](const std::vector<TLErrorReportPtr>& reports) {
        EXPECT_EQ(reports.size(), 1u);
        EXPECT_TRUE(isMainThread());
        ++asked;
        return true;
    });
    auto waitForQuestion = [&](int count) { return runMainLoopUntil([&] { return asked.load() >= count; }, 20); };

    // 0: nothing is sent and the stored crash is gone.
    ASSERT_EQ(crashHelper("segv"), SIGSEGV);
    launch(server);
    ASSERT_TRUE(waitForQuestion(1));
    EXPECT_EQ(storedCrashFiles(), 1u);
    TLCrashes::notifyWithUserConfirmation(TLUserConfirmationDontSend);
    EXPECT_EQ(storedCrashFiles(), 0u);
    auto logs = collect(server, {"appleError"}, 4);
    EXPECT_EQ(logs.count("appleError"), 0u);
    auto handler = TLCrashes::userConfirmationHandler();
    reset();

    // 1: sent once.
    TLCrashes::setUserConfirmationHandler(handler);
    ASSERT_EQ(crashHelper("segv"), SIGSEGV);
    launch(server);
    ASSERT_TRUE(waitForQuestion(2));
    TLCrashes::notifyWithUserConfirmation(TLUserConfirmationSend);
    logs = collect(server, {"appleError", "errorAttachment"});
    EXPECT_EQ(logs.count("appleError"), 1u);
    EXPECT_FALSE(TLTelemetryUserDefaults::shared().objectForKey(TLCrashes::kUserConfirmationKey).isNumber());
    reset();

    // 2: sent, and the next launch sends without asking.
    TLCrashes::setUserConfirmationHandler(handler);
    ASSERT_EQ(crashHelper("segv"), SIGSEGV);
    launch(server);
    ASSERT_TRUE(waitForQuestion(3));
    TLCrashes::notifyWithUserConfirmation(TLUserConfirmationAlways);
    logs = collect(server, {"appleError"});
    EXPECT_EQ(logs.count("appleError"), 1u);
    EXPECT_EQ(TLTelemetryUserDefaults::shared().objectForKey(TLCrashes::kUserConfirmationKey), Value(true));
    reset();

    TLCrashes::setUserConfirmationHandler(handler);
    ASSERT_EQ(crashHelper("segv"), SIGSEGV);
    launch(server);
    logs = collect(server, {"appleError"});
    EXPECT_EQ(logs.count("appleError"), 1u);
    EXPECT_EQ(asked.load(), 3);
}

TEST_F(CrashesEndToEndTest, UncaughtCxxExceptionsAreRecordedWithTypeReasonAndThrowStack) {
    struct Case {
        const char* mode;
        const char* type;
        const char* reason;
    };
    for (const Case& c : {Case{"throw", "std::length_error", "the helper's length"},
                          Case{"throwlib", "std::out_of_range", "vector::_M_range_check"}}) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(crashHelper(c.mode), SIGABRT);
        IngestionServer server;
        launch(server);
        auto report = TLCrashes::lastSessionCrashReport();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->exceptionName(), c.type);
        EXPECT_NE(report->exceptionReason().value_or("").find(c.reason), std::string::npos);
        auto logs = collect(server, {"appleError"});
        ASSERT_EQ(logs.count("appleError"), 1u);
        const Value& crash = logs.find("appleError")->second;
        EXPECT_EQ(crash["exceptionType"].asString(), c.type);
        // The crashed thread carries the exception with the throw-time return addresses.
        const Value* exception = nullptr;
        for (const Value& thread : crash["threads"].asArray())
            if (thread["id"] == crash["errorThreadId"]) exception = &thread["exception"];
        ASSERT_TRUE(exception && exception->isDictionary());
        EXPECT_EQ((*exception)["type"].asString(), c.type);
        EXPECT_GE((*exception)["frames"].size(), 3u);
        reset();
    }
}

}  // namespace
}  // namespace fm
