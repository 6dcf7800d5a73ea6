// The SDK facade end to end inside the process: a real channel group and log store on SQLite, an HTTP client
// that never sends, virtual time. A stand-in crash service (priority 999) starts beside analytics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "channel_fakes.h"
#include "platform/dispatch/Clock.h"
#include "telemetry/TLAnalytics.h"
#include "telemetry/TLChannelGroup.h"
#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLDispatcherUtil.h"
#include "telemetry/TLLogDBStorage.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUserIdContext.h"
#include "telemetry/TLUtility.h"
#include "telemetry_test_support.h"

namespace fm {
namespace {

using test::LogCapture;
using test::NullClient;

class FakeCrashes : public TLServiceAbstract {
public:
    static std::shared_ptr<FakeCrashes> sharedInstance() {
        if (!instance) instance = std::make_shared<FakeCrashes>();
        return instance;
    }
    static void resetSharedInstance() { instance.reset(); }
    static inline std::shared_ptr<FakeCrashes> instance;
    std::string groupId() const override { return "Crashes"; }
    std::string className() const override { return "TLCrashes"; }
    int initializationPriority() const override { return 999; }
    TLChannelUnitConfigurationPtr channelUnitConfiguration() const override {
        return TLChannelUnitConfiguration::defaultConfiguration("Crashes");
    }
};

const std::string kSecret = "4c7e1a92-8b3d-4f60-a5e9-2d71c0b6f3a8";
const std::vector<TLServiceClass> kServices{&TLAnalytics::sharedInstance, &FakeCrashes::sharedInstance};

class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        TLDependencyConfiguration::setHttpClient(std::make_shared<NullClient>());
    }
    void TearDown() override {
        reset();
        TLDependencyConfiguration::setHttpClient(nullptr);
        unsetenv("TELEMETRY_DISABLE");
    }
    static void reset() {
        // The channel queue is drained before anything is torn down, so queued writes finish while
        // the group, its storage and the database file still exist; after the resets below,
        // channelGroup() would no longer reach them.
        if (auto group = TLTelemetry::sharedInstance()->channelGroup()) {
            std::dynamic_pointer_cast<TLChannelGroupDefault>(group)->logsDispatchQueue()->sync([] {});
        }
        // Each singleton is dropped so that the next sharedInstance() builds a fresh one, and no
        // started service, session or user id carries over from one test into the next.
        TLAnalytics::resetSharedInstance();
        TLTelemetry::resetSharedInstance();
        FakeCrashes::resetSharedInstance();
        TLSessionContext::resetSharedInstance();
        TLUserIdContext::resetSharedInstance();
        // These persisted keys are removed so each test begins like a first launch. Removing
        // InstallId makes installId() create a new value, and removing AppSecret makes
        // appSecretSetting() read nothing stored.
        for (auto key : {"TelemetryIsEnabled", "NetworkRequestsAllowed", "InstallId", "AnalyticsIsEnabled",
                         "CrashesIsEnabled", "SessionIdHistory", "UserIdHistory", "AppSecret"}) {
            TLTelemetryUserDefaults::shared().removeObjectForKey(key);
        }
        TLUtility::deleteItemForPathComponent(std::string(TLLogDBStorage::kFileName));
    }
    // Yields null when no group is configured or when the group is of another type, so callers
    // must start Telemetry first.
    static std::shared_ptr<TLChannelGroupDefault> group() {
        return std::dynamic_pointer_cast<TLChannelGroupDefault>(TLTelemetry::sharedInstance()->channelGroup());
    }
    // The stored logs of a group, read on the channel queue.
    template <typename T = TLAbstractLog>
    static std::vector<std::shared_ptr<T>> stored(const std::string& groupId) {
        // The read runs synchronously on the logs queue, so it sees every write queued before it.
        // Logs that are not of type T are skipped by the dynamic cast, and the default T keeps
        // them all.
        std::vector<std::shared_ptr<T>> out;
        auto g = group();
        g->logsDispatchQueue()->sync([&] {
            for (const auto& log :
                 std::dynamic_pointer_cast<TLLogDBStorage>(g->storage())->logsFromDBWithGroupId(groupId))
                if (auto t = std::dynamic_pointer_cast<T>(log)) out.push_back(t);
        });
        return out;
    }

    // Virtual time for the whole test: timers only fire when the test advances this clock.
    ScopedVirtualClock clock_;
};

TEST_F(FacadeTest, ServicesStartByPriorityAndOneLogNamesThem) {
    // With no log level set by the user, start() chooses the level, and the expectation below
    // shows it picks Warning.
    TLLogger::setIsUserDefinedLogLevel(false);
    TLTelemetry::start(kSecret, kServices);
    EXPECT_TRUE(TLTelemetry::isConfigured());
    EXPECT_EQ(TLLogger::currentLogLevel(), unsigned(TLLogLevelWarning));

    auto services = TLTelemetry::sharedInstance()->services();
    ASSERT_EQ(services.size(), 2u);
    // kServices lists Analytics first, yet Crashes comes first here, because its priority of 999
    // sorts it ahead.
    EXPECT_EQ(services[0]->serviceName(), "Crashes");
    EXPECT_EQ(services[1]->serviceName(), "Analytics");
    EXPECT_EQ(group()->appSecret(), kSecret);
    EXPECT_EQ(group()->channelUnitForGroupId("Telemetry")->configuration()->flushInterval(), 6u);
    ASSERT_TRUE(group()->channelUnitForGroupId("Analytics_critical/one"));

    // A single start-service log names both services, in their start order, and carries no session
    // id.
    auto logs = stored<TLStartServiceLog>("Telemetry");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]->services, (std::vector<std::string>{"Crashes", "Analytics"}));
    EXPECT_FALSE(logs[0]->isEventCollectorEnabled);
    EXPECT_FALSE(logs[0]->sid);
    EXPECT_EQ(stored<TLStartSessionLog>("Analytics").size(), 1u);
}

TEST_F(FacadeTest, EqualPrioritiesKeepTheirOrder) {
    // A factory that returns the Analytics singleton as the base type, so it can appear twice in
    // the list.
    auto a = [] { return std::static_pointer_cast<TLServiceAbstract>(TLAnalytics::sharedInstance()); };
    // The sort is stable and removes nothing: both Analytics entries survive, all four entries
    // remain, and the null entry ends up last.
    auto sorted = TLTelemetry::sortServices({a, &FakeCrashes::sharedInstance, a, nullptr});
    ASSERT_EQ(sorted.size(), 4u);
    EXPECT_EQ(sorted[0]()->serviceName(), "Crashes");
    EXPECT_EQ(sorted[1]()->serviceName(), "Analytics");
    EXPECT_FALSE(sorted[3]);
}

TEST_F(FacadeTest, ASecondStartFromTheApplicationFailsAndStartsNothing) {
    TLTelemetry::start(kSecret, {&TLAnalytics::sharedInstance});
    LogCapture log;
    // Only the first start from the application counts. This second one is logged twice at assert
    // level, adds no service and writes no second start-service log.
    TLTelemetry::start(kSecret, kServices);
    EXPECT_EQ(log.count("Telemetry SDK has already been configured.", TLLogLevelAssert), 1u);
    EXPECT_EQ(log.count("Telemetry SDK configuration failed.", TLLogLevelAssert), 1u);
    EXPECT_EQ(TLTelemetry::sharedInstance()->services().size(), 1u);
    EXPECT_EQ(stored("Telemetry").size(), 1u);

    // A library may configure again; it fills in nothing that is already set.
    TLTelemetry::startFromLibraryWithServices({});
    EXPECT_TRUE(log.contains("Telemetry SDK configured from a library successfully.", TLLogLevelInfo));
    EXPECT_EQ(group()->appSecret(), kSecret);
}

// Each value is split on commas and its names are trimmed of spaces and tabs. Names match exactly,
// so "analytics" disables nothing, "All" disables every service, and an empty value disables
// nothing.
TEST_F(FacadeTest, TheDisableVariableNamesServicesExactly) {
    struct Case {
        const char* value;
        bool analytics, crashes;
    } cases[] = {
        {"Other, \tAnalytics ,More", false, true}, {"All", false, false}, {"analytics", true, true}, {"", true, true}};
    for (const auto& c : cases) {
        // SetUp and TearDown run around each case so every start meets fresh singletons. TearDown
        // also unsets the variable so it cannot reach the next case.
        SetUp();
        setenv("TELEMETRY_DISABLE", c.value, 1);
        LogCapture log;
        TLTelemetry::start(kSecret, kServices);
        EXPECT_EQ(TLAnalytics::sharedInstance()->isStarted(), c.analytics) << c.value;
        EXPECT_EQ(FakeCrashes::sharedInstance()->isStarted(), c.crashes) << c.value;
        EXPECT_EQ(log.contains("No services have been started."), !c.analytics && !c.crashes) << c.value;
        TearDown();
    }
}

TEST_F(FacadeTest, AServiceThatNeedsASecretIsNotStartedWithout) {
    LogCapture log;
    // The string holds only a target token and no app secret. The expectations show that Crashes
    // is refused while Analytics still starts.
    TLTelemetry::start(std::string("target=tenant-1234"), kServices);
    EXPECT_TRUE(log.contains(
        "Cannot start service TLCrashes. Telemetry was started without app secret, but the service requires it.",
        TLLogLevelError));
    EXPECT_TRUE(TLAnalytics::sharedInstance()->isStarted());  // analytics runs on a target token alone
    auto logs = stored<TLStartServiceLog>("Telemetry");
    EXPECT_TRUE(logs.empty());  // nothing can be sent to Telemetry without a secret
    EXPECT_TRUE(TLAnalytics::sharedInstance()->defaultTransmissionTarget());
    // A null service class and a factory that returns an empty pointer are both refused. The check
    // below looks for the "(null)" message among the log lines.
    TLTelemetry::startService(nullptr);
    TLTelemetry::sharedInstance()->startService(TLServiceClass([] { return std::shared_ptr<TLServiceAbstract>(); }),
                                                kSecret, std::nullopt, true);
    EXPECT_TRUE(log.contains("Cannot start service (null). Provided value is nil or invalid.", TLLogLevelError));
}

TEST_F(FacadeTest, TheStorageSizeIsTakenOnceAndOnlyBeforeConfiguration) {
    LogCapture log;
    std::vector<std::pair<int, bool>> answers;
    // Each handler records its call number and result, so the order in which the answers arrive
    // can be checked.
    auto record = [&](int call) { return [&answers, call](bool ok) { answers.emplace_back(call, ok); }; };
    // One byte below the 24,576 minimum: the request is refused and its handler answers false at
    // once.
    TLTelemetry::setMaxStorageSize(24575, record(1));
    EXPECT_TRUE(
        log.contains("Cannot set storage size to 24575 bytes, minimum value is 24576 bytes", TLLogLevelWarning));
    TLTelemetry::setMaxStorageSize(24576, record(2));
    // A second accepted size is refused at once with false, while call 2 stays pending until
    // start() applies it. This is why the expected order is 1, 3, 2.
    TLTelemetry::setMaxStorageSize(40000, record(3));
    EXPECT_TRUE(log.contains("setMaxStorageSize:completionHandler: may only be called once per app launch"));
    TLTelemetry::start(kSecret, {&TLAnalytics::sharedInstance});
    // The deferred storage-size handler runs on the logs queue, so this drain makes it finish
    // before answers is read.
    group()->logsDispatchQueue()->sync([] {});
    EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{1, false}, {3, false}, {2, true}}));
    auto store = std::dynamic_pointer_cast<TLLogDBStorage>(group()->storage());
    int64_t pages = 0;
    // The database is reached on the logs queue, where the storage does its own work.
    group()->logsDispatchQueue()->sync([&] {
        store->executeQueryUsingBlock([&](sqlite3* db) {
            pages = TLDBStorage::getMaxPageCountInOpenedDatabase(db);
            return 0;
        });
    });
    // The applied limit is the maximum page count times the page size, and here it comes to
    // exactly the requested 24,576 bytes.
    EXPECT_EQ(pages * store->pageSize(), 24576);

    // Only the facade is reset, so it is configured again by start(). After that,
    // setMaxStorageSize is refused and call 4 answers false.
    TLTelemetry::resetSharedInstance();
    TLTelemetry::start(kSecret, {});
    TLTelemetry::setMaxStorageSize(30000, record(4));
    EXPECT_TRUE(log.contains("Unable to set storage size after the application has configured Telemetry"));
    EXPECT_EQ(answers.back(), (std::pair<int, bool>{4, false}));
}

TEST_F(FacadeTest, DisablingDeletesLogsAndHistoriesAndLaterStartsAreAnnouncedOnEnabling) {
    TLTelemetry::start(kSecret, {&TLAnalytics::sharedInstance});
    clock_.advance(1);
    TLTelemetry::setUserId(std::string("alice"));
    ASSERT_EQ(stored("Telemetry").size(), 1u);

    // Disabling deletes the pending logs of Telemetry and Analytics and clears the session
    // history. The user id and device histories each keep one entry.
    TLTelemetry::setEnabled(false);
    EXPECT_FALSE(TLTelemetry::isEnabled());
    EXPECT_TRUE(stored("Telemetry").empty());
    EXPECT_TRUE(stored("Analytics").empty());
    EXPECT_TRUE(TLSessionContext::sharedInstance()->sessionHistory().empty());
    EXPECT_EQ(TLUserIdContext::sharedInstance()->userIdHistory().size(), 1u);
    EXPECT_EQ(TLDeviceTracker::sharedInstance()->deviceHistory().size(), 1u);
    EXPECT_FALSE(TLServiceAbstract::isEnabled(*TLAnalytics::sharedInstance()));

    // A service started while Telemetry is disabled is itself disabled, and it writes no
    // start-service log yet.
    TLTelemetry::startService(&FakeCrashes::sharedInstance);
    EXPECT_FALSE(TLServiceAbstract::isEnabled(*FakeCrashes::sharedInstance()));
    EXPECT_TRUE(stored("Telemetry").empty());
    // Enabling again writes a start-service log that names only Crashes; Analytics was announced
    // earlier and is not named again.
    TLTelemetry::setEnabled(true);
    auto logs = stored<TLStartServiceLog>("Telemetry");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]->services, std::vector<std::string>{"Crashes"});
    EXPECT_TRUE(TLServiceAbstract::isEnabled(*FakeCrashes::sharedInstance()));
    EXPECT_TRUE(TLServiceAbstract::isEnabled(*TLAnalytics::sharedInstance()));
}

TEST_F(FacadeTest, InstallIdsAreMadeOnceAndKept) {
    // The first call creates the id and stores it as a string under InstallId, and later calls
    // return the same id.
    const UUID first = TLTelemetry::installId();
    EXPECT_EQ(TLTelemetry::installId(), first);
    EXPECT_EQ(TLTelemetryUserDefaults::shared().objectForKey("InstallId"), Value(first.string()));
    TLTelemetry::resetSharedInstance();
    // After a reset the id is read back from the stored setting. A stored value that does not
    // parse as a UUID is replaced by a new id.
    EXPECT_EQ(TLTelemetry::installId(), first);
    TLTelemetryUserDefaults::shared().setObject(Value("not a uuid"), "InstallId");
    TLTelemetry::resetSharedInstance();
    EXPECT_NE(TLTelemetry::installId(), first);
}

TEST_F(FacadeTest, UserIdsNeedAnApplicationConfigurationAndFitTheSecret) {
    LogCapture log;
    // Before the application configures Telemetry, the call is refused and logged as an error.
    TLTelemetry::setUserId(std::string("early"));
    EXPECT_TRUE(log.contains("Telemetry must be configured from application, libraries cannot call setUserId.",
                             TLLogLevelError));
    TLTelemetry::start(kSecret, {});
    // 257 characters is one over the limit, so the id is rejected and none is set; 256 characters
    // is accepted.
    TLTelemetry::setUserId(std::string(257, 'u'));
    EXPECT_FALSE(TLTelemetry::userId());
    TLTelemetry::setUserId(std::string(256, 'u'));
    EXPECT_EQ(TLTelemetry::userId(), std::string(256, 'u'));
    TLTelemetry::setUserId(std::nullopt);
    EXPECT_FALSE(TLTelemetry::userId());
}

TEST_F(FacadeTest, NetworkRequestsAndTheLogUrl) {
    // A log URL set before start() is used by the ingestion, which appends the path and query seen
    // in the expectation below.
    TLTelemetry::setLogUrl("https://ingest.invalid");
    TLTelemetry::start(kSecret, {});
    auto ingestion = std::dynamic_pointer_cast<TLTelemetryIngestion>(group()->ingestion());
    EXPECT_EQ(ingestion->sendURL(), "https://ingest.invalid/logs?api-version=1.0.0");
    EXPECT_TRUE(ingestion->isEnabled());
    // The network setting switches the ingestion's enabled state both ways.
    TLTelemetry::setNetworkRequestsAllowed(false);
    EXPECT_FALSE(TLTelemetry::isNetworkRequestsAllowed());
    EXPECT_FALSE(ingestion->isEnabled());
    TLTelemetry::setNetworkRequestsAllowed(true);
    EXPECT_TRUE(ingestion->isEnabled());

    LogCapture log;
    // A change made after start() reaches the ingestion already in use and is logged at info
    // level.
    TLTelemetry::setLogUrl("https://other.invalid");
    EXPECT_TRUE(log.contains("The log url of Telemetry endpoint was changed to https://other.invalid", TLLogLevelInfo));
    EXPECT_EQ(ingestion->sendURL(), "https://other.invalid/logs?api-version=1.0.0");
}

TEST_F(FacadeTest, TheApplicationSecretIsASetting) {
    EXPECT_EQ(TLTelemetry::appSecretSetting(), kSecret);
    // A value stored under AppSecret is returned exactly as stored.
    TLTelemetryUserDefaults::shared().setObject(Value("11111111-2222-3333-4444-555555555555"), "AppSecret");
    EXPECT_EQ(TLTelemetry::appSecretSetting(), "11111111-2222-3333-4444-555555555555");
}

}  // namespace
}  // namespace fm
