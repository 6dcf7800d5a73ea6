// The analytics service, its session tracker and transmission targets on a real channel group over an
// in-memory store and ingestion, on virtual time.
#include <gtest/gtest.h>

#include <future>

#include "channel_fakes.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "telemetry/TLAnalytics.h"
#include "telemetry/TLAnalyticsTransmissionTarget.h"
#include "telemetry/TLApplicationShell.h"
#include "telemetry/TLChannelGroup.h"
#include "telemetry/TLCommonSchema.h"
#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLEventCollectorChannelDelegate.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUserIdContext.h"
#include "telemetry/TLUtility.h"
#include "telemetry_test_support.h"

namespace fm {
namespace {

using test::FakeIngestion;
using test::FakeStore;
using test::LogCapture;
using test::NullClient;

// Each test gets a new in-memory store and ingestion, a real channel group over them, and the
// analytics shared instance; `clock_` makes time virtual, so session timeouts are reached with
// `advance` instead of waiting.
class AnalyticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resets before `analytics_` is taken, so the instance the test uses is the one made after
        // the reset and nothing an earlier test switched or stored carries over.
        reset();
        store_ = std::make_shared<FakeStore>();
        ingestion_ = std::make_shared<FakeIngestion>();
        group_ = TLChannelGroupDefault::makeWithIngestion(ingestion_, store_);
        TLTelemetry::sharedInstance()->setSdkConfigured(true);
        analytics_ = TLAnalytics::sharedInstance();
    }
    void TearDown() override { reset(); }
    // Drops the shared instances and the stored switches: the service's, those of the targets
    // TargetTest makes (tokens tenant-1, child-2, grandchild-3 give keys like
    // `AnalyticsIsEnabled/grandchild`, as EnabledStatesFollowTheTree checks), the telemetry switch
    // and the session history.
    static void reset() {
        TLAnalytics::resetSharedInstance();
        TLTelemetry::resetSharedInstance();
        TLSessionContext::resetSharedInstance();
        TLUserIdContext::resetSharedInstance();
        for (auto key : {"AnalyticsIsEnabled", "AnalyticsIsEnabled/tenant", "AnalyticsIsEnabled/child",
                         "AnalyticsIsEnabled/grandchild", "TelemetryIsEnabled", "SessionIdHistory"}) {
            TLTelemetryUserDefaults::shared().removeObjectForKey(key);
        }
    }
    // Starts with the app secret "secret" and, when given, the token of a default transmission
    // target, then settles so the logs the start enqueues (a start-session log among them) are
    // stored before the test looks.
    void start(std::optional<std::string> token = std::nullopt) {
        analytics_->startWithChannelGroup(group_, std::string("secret"), std::move(token), true);
        settle();
    }
    // Each empty `sync` returns only after everything queued before it has run; the second also
    // covers work that tasks run during the first wait put onto the same queue.
    void settle() {
        group_->logsDispatchQueue()->sync([] {});
        group_->logsDispatchQueue()->sync([] {});
    }
    // The stored logs of a group, oldest first.
    template <typename T = TLAbstractLog>
    std::vector<std::shared_ptr<T>> logs(const std::string& groupId) {
        // Settles first, then holds the store's mutex while reading, since rows are written from
        // the logs queue; rows of other groups or of another log type are skipped.
        settle();
        std::lock_guard<std::mutex> lock(store_->m);
        std::vector<std::shared_ptr<T>> out;
        for (const auto& row : store_->rows)
            if (auto log = std::dynamic_pointer_cast<T>(row.log); log && row.groupId == groupId) out.push_back(log);
        return out;
    }
    // Null when the group holds no event, so callers can `ASSERT_TRUE` it before reading fields.
    std::shared_ptr<TLEventLog> lastEvent(const std::string& groupId = "Analytics") {
        auto events = logs<TLEventLog>(groupId);
        return events.empty() ? nullptr : events.back();
    }

    ScopedVirtualClock clock_;
    std::shared_ptr<FakeStore> store_;
    std::shared_ptr<FakeIngestion> ingestion_;
    std::shared_ptr<TLChannelGroupDefault> group_;
    std::shared_ptr<TLAnalytics> analytics_;
};

// The low bits of the flags pick the unit: 1 normal, 2 critical; 0 and 3 fall back to the normal
// unit with a warning naming `flags & 0xFF`; 0x102 has low byte 2, so it goes to the critical unit
// without a warning.
TEST_F(AnalyticsTest, FlagsPickTheUnitAndPagesAreAlwaysNormal) {
    start();
    LogCapture log;
    struct Case {
        uint32_t flags;
        const char* group;
        bool warned;
    } cases[] = {{0, "Analytics", true},
                 {3, "Analytics", true},
                 {1, "Analytics", false},
                 {2, "Analytics_critical", false},
                 {0x102, "Analytics_critical", false}};
    for (const auto& c : cases) {
        const std::string name = "flags" + std::to_string(c.flags);
        log.clear();
        TLAnalytics::trackEvent(name, std::optional<Value::Dictionary>(), c.flags);
        auto event = lastEvent(c.group);
        ASSERT_TRUE(event) << c.flags;
        EXPECT_EQ(event->name, name);
        EXPECT_EQ(log.contains("Invalid flags (" + std::to_string(c.flags & 0xFF) + ") received", TLLogLevelWarning),
                  c.warned);
    }
    // The last stored row is the 0x102 event, whose priority is kept as 2.
    EXPECT_EQ(store_->rows.back().priority, 2);
    // Pages take no flags and always land in the normal unit.
    TLAnalytics::trackPage("Canvas");
    EXPECT_EQ(logs<TLPageLog>("Analytics").size(), 1u);
    EXPECT_TRUE(logs<TLPageLog>("Analytics_critical").empty());
}

// Values outside 6..86400 are refused and leave the interval as it was: after 5 it stays 6, and
// after 86401 it is still 6 rather than cut to 86400; 6, 86400 and 600 are taken as given, so two
// warnings in all.
TEST_F(AnalyticsTest, TheTransmissionIntervalIsCheckedAndOnlyTakenBeforeStart) {
    LogCapture log;
    struct Case {
        uint64_t seconds;
        uint64_t after;
    } cases[] = {{5, 6}, {86401, 6}, {6, 6}, {86400, 86400}, {600, 600}};
    for (const auto& c : cases) {
        analytics_->setTransmissionInterval(c.seconds);
        EXPECT_EQ(analytics_->transmissionInterval(), c.after) << c.seconds;
    }
    EXPECT_EQ(
        log.count(
            "The transmission interval is not valid, it should be between 6 second(s) and 86400 second(s) (1 day)."),
        2u);
    start();
    // The interval set before start (600) reaches the normal unit's flush interval; the critical
    // unit keeps 6.
    EXPECT_EQ(group_->channelUnitForGroupId("Analytics")->configuration()->flushInterval(), 600u);
    EXPECT_EQ(group_->channelUnitForGroupId("Analytics_critical")->configuration()->flushInterval(), 6u);
    // After start, 60 is refused with a log and 600 stays.
    analytics_->setTransmissionInterval(60);
    EXPECT_EQ(analytics_->transmissionInterval(), 600u);
    EXPECT_TRUE(log.contains("The transmission interval should be set before the TLAnalytics service is started."));
}

TEST_F(AnalyticsTest, NamesAndPropertiesAreLimitedBeforeStoring) {
    start();
    LogCapture log;
    // An empty page name is dropped with an error and nothing is stored.
    TLAnalytics::trackPage("");
    EXPECT_TRUE(logs<TLPageLog>("Analytics").empty());
    EXPECT_TRUE(log.contains("page name cannot be null or empty", TLLogLevelError));

    // Names of 300 units are cut to 256, never inside a character: a pictograph is two units.
    std::string longName = std::string(255, 'n') + "\xF0\x9F\x98\x80" + std::string(43, 'n');
    // 255 'n's, a 4-byte UTF-8 pictograph (two UTF-16 units, 256 and 257) and 43 'n's make 300
    // units; cutting at 256 would split the pair, so the pictograph goes and 255 units are left.
    TLAnalytics::trackEvent(longName);
    auto event = lastEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, std::string(255, 'n'));
    EXPECT_TRUE(isValidUTF8(*event->name));

    // 25 integer properties plus a string value of 126 and one of 125 characters, and a
    // 130-character key: only 20 items are kept (one warning), values over 125 are cut to 125, and
    // 125 stays as it is.
    auto properties = std::make_shared<TLEventProperties>();
    for (int i = 0; i < 25; ++i) properties->setInt64(i, "p" + std::to_string(100 + i));
    properties->setString(std::string(126, 'v'), "p100");
    properties->setString(std::string(125, 'w'), "p101");
    properties->setString("x", std::string(130, 'k'));
    log.clear();
    TLAnalytics::trackEvent("typed", properties);
    event = lastEvent();
    ASSERT_TRUE(event && event->typedProperties);
    EXPECT_EQ(event->typedProperties->count(), 20u);
    EXPECT_EQ(log.count("Typed properties cannot contain more than 20 items."), 1u);
    auto cut = std::dynamic_pointer_cast<TLStringTypedProperty>(event->typedProperties->propertyNamed("p100"));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->value, std::string(125, 'v'));
    EXPECT_EQ(std::dynamic_pointer_cast<TLStringTypedProperty>(event->typedProperties->propertyNamed("p101"))->value,
              std::string(125, 'w'));

    // Keys are cut too: the 130-character key "x"'s value is found under 125 'k's.
    auto named = std::make_shared<TLEventProperties>();
    named->setString("x", std::string(130, 'k'));
    TLAnalytics::trackEvent("named", named);
    ASSERT_TRUE(lastEvent()->typedProperties->propertyNamed(std::string(125, 'k')));

    // String properties: values that are not strings are dropped without a word; pages keep the rest.
    log.clear();
    // `count` is a number, not a string, and is dropped silently; only a null value earns the
    // warning checked below.
    analytics_->trackPage(std::string("Inspector"), Value::Dictionary{{"count", 3}, {"tab", "layout"}});
    auto page = logs<TLPageLog>("Analytics").back();
    EXPECT_EQ(page->properties, (Value::Dictionary{{"tab", "layout"}}));
    EXPECT_FALSE(log.contains("Event property contains"));
    analytics_->trackPage(std::string("Inspector"), Value::Dictionary{{"gone", Value()}});
    EXPECT_TRUE(log.contains("Event property contains an invalid value for key gone, dropping the property.",
                             TLLogLevelWarning));
    // The first stored event (the long name, tracked without properties) serialises no
    // "properties" entry at all.
    EXPECT_FALSE(logs<TLEventLog>("Analytics").front()->serializeToDictionary().asDictionary().contains("properties"));
}

// With the application active, start alone opens a session: exactly one start-session log, whose
// id is the context's and is stamped on later logs.
TEST_F(AnalyticsTest, ATrackerStartedInAnActiveApplicationStartsASessionAndStampsLogs) {
    start();
    auto sessions = logs<TLStartSessionLog>("Analytics");
    ASSERT_EQ(sessions.size(), 1u);
    const auto sid = sessions[0]->sid;
    ASSERT_TRUE(sid);
    EXPECT_EQ(TLSessionContext::sharedInstance()->sessionId(), sid);
    TLAnalytics::trackEvent("after");
    EXPECT_EQ(lastEvent()->sid, sid);

    // Start-service logs are neither stamped nor counted as activity.
    auto telemetryUnit = group_->addChannelUnitWithConfiguration(
        TLChannelUnitConfiguration::defaultConfiguration("Telemetry"));
    settle();
    clock_.advance(30);
    auto startService = std::make_shared<TLStartServiceLog>();
    startService->services = std::vector<std::string>{"Analytics"};
    telemetryUnit->enqueueItem(startService, 1);
    // That log carries no session id, and the tracker's last log time stays at the event of 30 s
    // before.
    EXPECT_FALSE(logs("Telemetry").at(0)->sid);
    EXPECT_EQ(analytics_->sessionTracker()->lastCreatedLogTime(), TLUtility::currentDate() - 30);
}

// The first wait is 19 s away with the start's log 30 s old: no new session; the second is 20 s
// away, which is enough, so the limit counts 20 s as timed out.
TEST_F(AnalyticsTest, ANewSessionStartsAfterTwentySecondsAwayWithoutLogs) {
    start();
    auto tracker = analytics_->sessionTracker();
    auto& center = NotificationCenter::defaultCenter();
    auto sessionCount = [&] { return logs<TLStartSessionLog>("Analytics").size(); };
    clock_.advance(30);  // the start's log is old now
    center.post(TLApplicationShell::kDidResignActiveNotification);
    clock_.advance(19);
    center.post(TLApplicationShell::kWillBecomeActiveNotification);
    EXPECT_EQ(sessionCount(), 1u);

    center.post(TLApplicationShell::kDidResignActiveNotification);
    clock_.advance(20);
    center.post(TLApplicationShell::kWillBecomeActiveNotification);
    EXPECT_EQ(sessionCount(), 2u);
    EXPECT_EQ(logs<TLStartSessionLog>("Analytics").back()->sid, TLSessionContext::sharedInstance()->sessionId());

    // A log made while away keeps the session.
    center.post(TLApplicationShell::kDidResignActiveNotification);
    clock_.advance(60);
    TLAnalytics::trackEvent("while away");
    clock_.advance(5);
    center.post(TLApplicationShell::kWillBecomeActiveNotification);
    EXPECT_EQ(sessionCount(), 2u);
    EXPECT_FALSE(tracker->hasSessionTimedOut());
}

// A unit of another service gets the session id while the analytics session is open.
TEST_F(AnalyticsTest, DisablingTheServiceEndsTheSessionForEveryService) {
    start();
    auto other = group_->addChannelUnitWithConfiguration(TLChannelUnitConfiguration::defaultConfiguration("Crashes"));
    settle();
    auto crashLog = [] {
        auto log = std::make_shared<TLLogWithProperties>();
        log->type = "handledError";
        return log;
    };
    other->enqueueItem(crashLog(), 1);
    EXPECT_TRUE(logs("Crashes").back()->sid);

    // Disabling analytics clears the session id and its history and deletes the service's stored
    // logs, so the other service's next log goes out unstamped.
    TLServiceAbstract::setEnabled(*analytics_, false);
    settle();
    EXPECT_FALSE(TLSessionContext::sharedInstance()->sessionId());
    EXPECT_TRUE(TLSessionContext::sharedInstance()->sessionHistory().empty());
    EXPECT_EQ(store_->rowsOf("Analytics"), 0u);  // disabling deletes the service's logs
    other->enqueueItem(crashLog(), 1);
    EXPECT_FALSE(logs("Crashes").back()->sid);
}

// Without manual mode, `startSession` only logs; manual mode chosen before start stops the
// automatic session, and each `startSession` then writes one start-session log.
TEST_F(AnalyticsTest, ManualSessionsOnlyInManualModeChosenBeforeStart) {
    LogCapture log;
    analytics_->startSession();
    EXPECT_TRUE(log.contains("Can't start new session because manual session tracker is disabled."));
    analytics_->enableManualSessionTracker();
    start();
    EXPECT_TRUE(logs<TLStartSessionLog>("Analytics").empty());  // no automatic session
    analytics_->startSession();
    EXPECT_EQ(logs<TLStartSessionLog>("Analytics").size(), 1u);
    EXPECT_TRUE(log.contains("Started a new session: " + *TLSessionContext::sharedInstance()->sessionId()));
}

// Chosen after start, manual mode only logs a warning: the tracker stays automatic and keeps
// running.
TEST_F(AnalyticsTest, ManualModeAfterStartChangesNothing) {
    start();
    LogCapture log;
    analytics_->enableManualSessionTracker();
    EXPECT_TRUE(log.contains("Manual session tracker should be set before the TLAnalytics service is started."));
    EXPECT_FALSE(analytics_->sessionTracker()->isManualSessionTrackerEnabled());
    EXPECT_TRUE(analytics_->sessionTracker()->isStarted());
}

// A trailing "ViewController" is cut and a module prefix before '.' dropped; the bare
// "ViewController" is kept whole, the two NS… controllers give no page, and names without the
// suffix stay as they are.
TEST_F(AnalyticsTest, ViewControllerNamesBecomePageNames) {
    struct Case {
        const char* className;
        std::optional<std::string> page;
    } cases[] = {{"AppViewController", "App"},
                 {"ViewController", "ViewController"},
                 {"Fablemark.InspectorViewController", "Inspector"},
                 {"NSTabViewController", std::nullopt},
                 {"NSSplitViewController", std::nullopt},
                 {"Timeline", "Timeline"}};
    for (const auto& c : cases) EXPECT_EQ(TLAnalyticsCategory::pageNameForViewControllerClassName(c.className), c.page);
}

// The application shell as a test double.
class FakeShell : public TLApplicationShell {
public:
    Value::Dictionary infoDictionary() const override { return info; }
    bool isHidden() const override { return hidden; }
    std::optional<std::pair<int, int>> mainScreenSize() const override { return std::pair<int, int>{1440, 900}; }
    Value::Dictionary info{{"CFBundleIdentifier", "com.example.shell"},
                           {"CFBundleShortVersionString", "3.1"},
                           {"CFBundleVersion", "310"},
                           {"CommitID", "9f2c4e1"}};
    std::atomic<bool> hidden{false};
};

// Uninstalls the shell and resets the device tracker after each test, so the fake's application
// values reach no later test.
class ShellTest : public AnalyticsTest {
protected:
    void TearDown() override {
        TLApplicationShell::install(nullptr);
        TLDeviceTracker::resetSharedInstance();
        AnalyticsTest::TearDown();
    }
};

// The device tracker is reset after the shell is installed, so the device is built from the fake's
// values.
TEST_F(ShellTest, TheShellDescribesTheApplicationAndItsCrashAttachments) {
    auto shell = std::make_shared<FakeShell>();
    TLApplicationShell::install(shell);
    TLDeviceTracker::resetSharedInstance();
    auto device = TLDeviceTracker::sharedInstance()->device();
    EXPECT_EQ(device->appNamespace, "com.example.shell");
    EXPECT_EQ(device->appVersion, "3.1");
    EXPECT_EQ(device->appBuild, "310");
    EXPECT_EQ(device->screenSize, "1440x900");
    // Application state: 0 visible, 2 hidden on the test's thread, and 3 asked from another thread
    // while hidden.
    EXPECT_EQ(TLUtility::applicationState(), 0);
    shell->hidden = true;
    EXPECT_EQ(TLUtility::applicationState(), 2);
    EXPECT_EQ(std::async(std::launch::async, [] { return TLUtility::applicationState(); }).get(), 3);

    // The commit id in the bundle info becomes a text attachment; without it there are none.
    EXPECT_EQ(shell->attachmentsForErrorReport(nullptr), (std::vector<TLTextAttachment>{{"commitID.txt", "9f2c4e1"}}));
    shell->info.remove("CommitID");
    EXPECT_TRUE(shell->attachmentsForErrorReport(nullptr).empty());
}

// Started hidden, the tracker opens no session; the first comes when the application becomes
// active.
TEST_F(ShellTest, AHiddenApplicationStartsItsFirstSessionWhenItBecomesActive) {
    auto shell = std::make_shared<FakeShell>();
    shell->hidden = true;
    TLApplicationShell::install(shell);
    start();
    EXPECT_TRUE(logs<TLStartSessionLog>("Analytics").empty());
    shell->hidden = false;
    NotificationCenter::defaultCenter().post(TLApplicationShell::kWillBecomeActiveNotification);
    EXPECT_EQ(logs<TLStartSessionLog>("Analytics").size(), 1u);
}

// ---- transmission targets ----

class TargetTest : public AnalyticsTest {
protected:
    // Adds a collector delegate (null client, random id) to the group; logs addressed to targets
    // are then looked for as Common Schema logs under the group "Analytics/one".
    void SetUp() override {
        AnalyticsTest::SetUp();
        collector_ = std::make_shared<TLEventCollectorChannelDelegate>(std::make_shared<NullClient>(), UUID::random(),
                                                                       std::nullopt);
        group_->addDelegate(collector_);
    }
    std::shared_ptr<TLEventCollectorChannelDelegate> collector_;
};

// The same token gives back the same target; a target is enabled only when its parent and the
// service are.
TEST_F(TargetTest, EnabledStatesFollowTheTree) {
    start();
    LogCapture log;
    auto root = analytics_->transmissionTargetForToken("tenant-1");
    EXPECT_EQ(analytics_->transmissionTargetForToken("tenant-1"), root);
    auto child = root->transmissionTargetForToken("child-2");
    auto grandchild = child->transmissionTargetForToken("grandchild-3");
    EXPECT_EQ(grandchild->isEnabledKey(), "AnalyticsIsEnabled/grandchild");

    root->setEnabled(false);
    EXPECT_FALSE(child->isEnabled());
    EXPECT_FALSE(grandchild->isEnabled());
    // Refused with a warning while the root is off, so the grandchild's own switch stays off.
    grandchild->setEnabled(true);
    EXPECT_TRUE(log.contains("Can't enable; parent transmission target and/or Analytics service is disabled.",
                             TLLogLevelWarning));
    EXPECT_FALSE(grandchild->isEnabled());
    // Pausing a disabled target only logs an error, and its events are not stored.
    root->pause();
    EXPECT_TRUE(log.contains("This transmission target is disabled.", TLLogLevelError));
    root->trackEvent("refused.event");
    EXPECT_TRUE(logs<TLCommonSchemaLog>("Analytics/one").empty());

    // Turning the root back on turns on the grandchild, whose refused enable changed nothing.
    root->setEnabled(true);
    EXPECT_TRUE(grandchild->isEnabled());

    // The service passes its switch to its targets; a new child of a disabled parent starts disabled.
    analytics_->setEnabled(false);
    EXPECT_FALSE(root->isEnabled());
    EXPECT_FALSE(root->transmissionTargetForToken("late-4")->isEnabled());
    analytics_->setEnabled(true);
    EXPECT_TRUE(root->isEnabled());
    EXPECT_TRUE(grandchild->isEnabled());
}

// Each target adds its parent's properties and overrides: the child's "level" wins over the
// root's, the root's `shared.depth` and the given `shared.ratio` merge into one nested "shared"
// dictionary, and the metadata mirrors that nesting.
TEST_F(TargetTest, PropertiesAndOverridesAreInheritedAndConvertedForTheCollector) {
    start("tenant-1");
    auto root = analytics_->defaultTransmissionTarget();
    ASSERT_TRUE(root);
    auto child = root->transmissionTargetForToken("child-2");
    auto grandchild = child->transmissionTargetForToken("grandchild-3");
    root->propertyConfigurator()->setEventPropertyString("root", "level");
    root->propertyConfigurator()->setEventPropertyInt64(1, "shared.depth");
    child->propertyConfigurator()->setEventPropertyString("child", "level");
    root->propertyConfigurator()->setAppName("Fablemark Studio");
    root->propertyConfigurator()->collectDeviceId();
    child->propertyConfigurator()->setAppVersion("9.9");
    grandchild->propertyConfigurator()->setUserId("alice");

    auto given = std::make_shared<TLEventProperties>();
    given->setDouble(2.5, "shared.ratio");
    grandchild->trackEvent("checkout.done", given, 1);

    auto csLogs = logs<TLCommonSchemaLog>("Analytics/one");
    ASSERT_EQ(csLogs.size(), 1u);
    EXPECT_TRUE(logs<TLEventLog>("Analytics").empty());  // addressed to a target: not sent to the Telemetry unit
    const auto& cs = *csLogs[0];
    EXPECT_EQ(cs.name, "checkout.done");
    // The instrumentation key is "o:" and the grandchild's tenant part.
    EXPECT_EQ(cs.iKey, "o:grandchild");
    EXPECT_EQ(cs.data->properties(),
              (Value::Dictionary{{"level", "child"}, {"shared", Value::Dictionary{{"depth", 1}, {"ratio", 2.5}}}}));
    EXPECT_EQ(cs.ext->metadataExt->metadata,
              (Value::Dictionary{
                  {"f", Value::Dictionary{
                            {"shared", Value::Dictionary{{"f", Value::Dictionary{{"depth", 4}, {"ratio", 6}}}}}}}}));
    EXPECT_EQ(cs.ext->appExt->name, "Fablemark Studio");
    EXPECT_EQ(cs.ext->appExt->ver, "9.9");
    EXPECT_EQ(cs.ext->userExt->localId, "c:alice");
    // The device id is collected only on the root, so the grandchild's log carries none, and the
    // root's, when the platform gives an identifier, is "u:" and a UUID.
    EXPECT_FALSE(cs.ext->deviceExt->localId);  // the device id is the target's own, not inherited

    root->trackEvent("root.event");
    auto rootLog = logs<TLCommonSchemaLog>("Analytics/one").back();
    auto deviceId = rootLog->ext->deviceExt->localId;
    if (TLPropertyConfigurator::getDeviceIdentifier()) {
        ASSERT_TRUE(deviceId);
        EXPECT_EQ(deviceId->substr(0, 2), "u:");
        EXPECT_TRUE(UUID::fromString(deviceId->substr(2)));
    }
}

// "c:bob" is kept; "alice" gets the "c:" prefix; "d:eve" and "" are refused and leave "c:alice";
// no value clears the id.
TEST_F(TargetTest, ConfiguratorUserIdsMustSuitTheCollector) {
    start();
    LogCapture log;
    auto configurator = analytics_->transmissionTargetForToken("tenant-1")->propertyConfigurator();
    struct Case {
        std::optional<std::string> given, kept;
    } cases[] = {
        {"c:bob", "c:bob"}, {"alice", "c:alice"}, {"d:eve", "c:alice"}, {"", "c:alice"}, {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        configurator->setUserId(c.given);
        EXPECT_EQ(configurator->userId(), c.kept) << c.given.value_or("(none)");
    }
    // A missing key cannot be removed and logs an error.
    configurator->removeEventPropertyForKey(std::nullopt);
    EXPECT_TRUE(log.contains("Event property key to remove cannot be nil.", TLLogLevelError));
}

}  // namespace
}  // namespace fm
