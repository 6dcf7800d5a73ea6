// The channel group, the event-collector delegate and the service base, on an in-memory store and ingestion.
#include <gtest/gtest.h>

#include "channel_fakes.h"
#include "platform/dispatch/Clock.h"
#include "telemetry/TLChannelGroup.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLEventCollectorChannelDelegate.h"
#include "telemetry/TLServiceAbstract.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry_test_support.h"

namespace fm {
namespace {

using test::FakeIngestion;
using test::FakeStore;
using test::LogCapture;
using test::NullClient;
using test::RecordingObserver;

// Each test gets a channel group over an in-memory store and a fake ingestion. Work the group
// queues on its logs queue only runs visibly after settle.
class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = std::make_shared<FakeStore>();
        ingestion_ = std::make_shared<FakeIngestion>();
        group_ = TLChannelGroupDefault::makeWithIngestion(ingestion_, store_);
        observer_ = std::make_shared<RecordingObserver>();
    }
    void settle() {
        // An empty synchronous block returns only after everything queued before it has run.
        group_->logsDispatchQueue()->sync([] {});
    }

    // Declared first, so the clock is built before the store, ingestion and group and outlives
    // them.
    ScopedVirtualClock clock_;
    std::shared_ptr<FakeStore> store_;
    std::shared_ptr<FakeIngestion> ingestion_;
    std::shared_ptr<TLChannelGroupDefault> group_;
    std::shared_ptr<RecordingObserver> observer_;
};

TEST_F(PipelineTest, TheGroupAddsUnitsAndRelaysTheirNotices) {
    group_->addDelegate(observer_);
    // A null configuration is refused and sends no notice.
    EXPECT_FALSE(group_->addChannelUnitWithConfiguration(nullptr));
    EXPECT_TRUE(observer_->take().empty());
    auto unit = group_->addChannelUnitWithConfiguration(TLChannelUnitConfiguration::defaultConfiguration("Analytics"));
    ASSERT_TRUE(unit);
    // A new unit sends through the group's own ingestion.
    EXPECT_EQ(std::dynamic_pointer_cast<TLChannelUnitDefault>(unit)->ingestion(), ingestion_);
    EXPECT_EQ(group_->channelUnitForGroupId("Analytics"), unit);
    EXPECT_FALSE(group_->channelUnitForGroupId("Crashes"));
    settle();
    // The "added" notice is delivered from the queue, so it shows up only after settle.
    EXPECT_EQ(observer_->take(), (std::vector<std::string>{"added Analytics"}));

    // The group's own notice (at once) and the unit's, relayed from the queue.
    group_->setEnabledAndDeleteDataOnDisabled(false, false);
    settle();
    // Two "setEnabled 00" notices: the group's own, sent at once, and the unit's, relayed from the
    // queue. Disabling also brings exactly one pause.
    EXPECT_EQ(observer_->count("setEnabled 00"), 2u);
    EXPECT_EQ(observer_->count("pause"), 1u);
}

TEST_F(PipelineTest, PausedByTwoPartiesTheIngestionComesBackOnFirstResumeButUnitsWaitForBoth) {
    auto unit = std::dynamic_pointer_cast<TLChannelUnitDefault>(
        group_->addChannelUnitWithConfiguration(TLChannelUnitConfiguration::defaultConfiguration("Analytics")));
    // Two distinct objects, so the group counts two separate pauses.
    auto a = std::make_shared<int>(), b = std::make_shared<int>();
    group_->pauseWithIdentifyingObject(a);
    group_->pauseWithIdentifyingObject(b);
    EXPECT_FALSE(ingestion_->isEnabled());
    // The ingestion comes back on the first resume, but the unit stays paused while b's pause
    // remains.
    group_->resumeWithIdentifyingObject(a);
    settle();
    EXPECT_TRUE(ingestion_->isEnabled());
    EXPECT_TRUE(unit->isPaused());
}

TEST_F(PipelineTest, TheStoreSizeIsSetOnTheQueue) {
    std::optional<bool> answer;
    // The callback reports the outcome only after the size has been set on the queue, hence the
    // settle before both checks.
    group_->setMaxStorageSize(123456, [&](bool ok) { answer = ok; });
    settle();
    EXPECT_EQ(store_->maxSize, 123456);
    EXPECT_EQ(answer, true);
}

class EventCollectorTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        delegate_ = std::make_shared<TLEventCollectorChannelDelegate>(std::make_shared<NullClient>(), UUID::random(),
                                                                      std::nullopt);
        group_->addDelegate(delegate_);
        // Flush interval 3, which the twin must inherit.
        unit_ = group_->addChannelUnitWithConfiguration(
            TLChannelUnitConfiguration::defaultConfiguration("Analytics", 3));
        // Settles so the delegate has finished making the unit's twin before the test starts.
        settle();
    }
    // A minimal Common Schema log with an SDK extension, which is where the delegate writes the
    // sequence number, epoch and install id.
    std::shared_ptr<TLCommonSchemaLog> csLog(const std::string& iKey) {
        auto log = std::make_shared<TLCommonSchemaLog>();
        log->ver = "3.0";
        log->name = "event.name";
        log->iKey = iKey;
        log->ext = std::make_shared<TLCSExtensions>();
        log->ext->sdkExt = std::make_shared<TLSDKExtension>();
        return log;
    }
    std::shared_ptr<TLEventCollectorChannelDelegate> delegate_;
    std::shared_ptr<TLChannelUnitProtocol> unit_;
};

TEST_F(EventCollectorTest, EveryUnitGetsATwinWithItsFlushInterval) {
    auto twin = group_->channelUnitForGroupId("Analytics/one");
    ASSERT_TRUE(twin);
    // The twin keeps the unit's flush interval of 3 and has a batch size limit of 50.
    EXPECT_EQ(twin->configuration()->flushInterval(), 3u);
    EXPECT_EQ(twin->configuration()->batchSizeLimit(), 50u);
    // The twin sends through the delegate's own ingestion, not the group's.
    EXPECT_EQ(std::dynamic_pointer_cast<TLChannelUnitDefault>(twin)->ingestion(), delegate_->eventCollectorIngestion());
    // Only two channels exist: adding the twin does not trigger another twin.
    EXPECT_EQ(group_->channels().size(), 2u);  // the twin has no twin
}

TEST_F(EventCollectorTest, NamesAreValidatedByTheirPattern) {
    LogCapture log;
    struct Case {
        std::string name;
        bool valid;
    };
    // By these cases, lengths 3 and 101 fail while 4 and 100 pass; doubled or trailing dots fail;
    // a leading underscore fails and a leading digit passes.
    const Case cases[] = {{"abc", false},   {std::string(101, 'a'), false},
                          {"abcd", true},   {std::string(100, 'a'), true},
                          {"a..bc", false}, {"abcd.", false},
                          {"_abc", false},  {"a.b_c", true},
                          {"1abc", true}};
    for (const auto& c : cases) EXPECT_EQ(TLEventCollectorChannelDelegate::validateLogName(c.name), c.valid) << c.name;
    // No name fails and logs an error.
    EXPECT_FALSE(TLEventCollectorChannelDelegate::validateLogName(std::nullopt));
    EXPECT_TRUE(log.contains("Log validation failed. Name must not be nil or empty.", TLLogLevelError));
}

TEST_F(EventCollectorTest, SequenceNumbersRunPerKeyAndRestartWhenTheGroupDeletesItsData) {
    auto a1 = csLog("o:a"), a2 = csLog("o:a"), b1 = csLog("o:b");
    // Calls the delegate directly, so the numbering happens at once, without the queue.
    for (const auto& log : {a1, a2, b1}) delegate_->channelPrepareLog(*unit_, log);
    // Numbers run per iKey: o:a gets 1 and 2 under one epoch, while o:b starts again at 1 under an
    // epoch of its own.
    EXPECT_EQ(a1->ext->sdkExt->seq, 1);
    EXPECT_EQ(a2->ext->sdkExt->seq, 2);
    EXPECT_EQ(a1->ext->sdkExt->epoch, a2->ext->sdkExt->epoch);
    EXPECT_EQ(b1->ext->sdkExt->seq, 1);
    EXPECT_NE(b1->ext->sdkExt->epoch, a1->ext->sdkExt->epoch);
    EXPECT_TRUE(a1->ext->sdkExt->installId);

    // Disabling one unit with deletion keeps the count, so the next o:a log gets 3.
    unit_->setEnabledAndDeleteDataOnDisabled(false, true);  // one unit: numbering goes on
    settle();
    auto a3 = csLog("o:a");
    delegate_->channelPrepareLog(*unit_, a3);
    EXPECT_EQ(a3->ext->sdkExt->seq, 3);
    // Disabling the whole group with deletion restarts the count: the next o:a log gets 1 under a
    // new epoch.
    group_->setEnabledAndDeleteDataOnDisabled(false, true);
    auto a4 = csLog("o:a");
    delegate_->channelPrepareLog(*unit_, a4);
    EXPECT_EQ(a4->ext->sdkExt->seq, 1);
    EXPECT_NE(a4->ext->sdkExt->epoch, a1->ext->sdkExt->epoch);
}

// An event log names its Common Schema form, as the analytics event logs do.
class NamedEventLog : public TLLogWithProperties {
public:
    // Gives the converted log a name that matches the name pattern, because a Common Schema log
    // without a name is invalid.
    std::shared_ptr<TLCommonSchemaLog> toCommonSchemaLogForTargetToken(const std::string& token,
                                                                       uint32_t flags) const override {
        auto log = TLLogWithProperties::toCommonSchemaLogForTargetToken(token, flags);
        log->name = "checkout.done";
        return log;
    }
};

TEST_F(EventCollectorTest, LogsWithTargetTokensGoOnlyThroughTheTwin) {
    auto log = std::make_shared<NamedEventLog>();
    log->type = "event";
    // With a target token, the log is meant for the event collector.
    log->addTransmissionTargetToken("tenant-token");
    unit_->enqueueItem(log, TLFlagsNormal);
    // Settled twice, so that work the first pass puts on the queue also runs.
    settle();
    settle();
    // The original unit stores nothing. The twin stores the converted log, with iKey o:tenant and
    // sequence number 1.
    EXPECT_EQ(store_->rowsOf("Analytics"), 0u);
    ASSERT_EQ(store_->rowsOf("Analytics/one"), 1u);
    auto stored = std::dynamic_pointer_cast<TLCommonSchemaLog>(store_->rows[0].log);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->iKey, "o:tenant");
    EXPECT_EQ(stored->ext->sdkExt->seq, 1);

    // Disabling and pausing a unit reaches its twin.
    auto twin = std::dynamic_pointer_cast<TLChannelUnitDefault>(group_->channelUnitForGroupId("Analytics/one"));
    // A pause on the unit, made with a fresh object, reaches the twin.
    unit_->pauseWithIdentifyingObject(std::make_shared<int>());
    settle();
    settle();
    EXPECT_TRUE(twin->isPaused());
    // Disabling with deletion turns the twin off and removes its stored rows.
    unit_->setEnabledAndDeleteDataOnDisabled(false, true);
    settle();
    settle();
    EXPECT_FALSE(twin->isEnabled());
    EXPECT_EQ(store_->rowsOf("Analytics/one"), 0u);
}

// Counts applyEnabledState calls and still runs the base behaviour.
class FakeService : public TLServiceAbstract {
public:
    std::string groupId() const override { return "Analytics"; }
    TLChannelUnitConfigurationPtr channelUnitConfiguration() const override {
        return TLChannelUnitConfiguration::defaultConfiguration("Analytics");
    }
    std::string className() const override { return "TLAnalytics"; }
    void applyEnabledState(bool enabled) override {
        ++applied;
        TLServiceAbstract::applyEnabledState(enabled);
    }
    int applied = 0;
};

class ServiceTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        // Clears both stored flags so each test starts from the defaults. TearDown clears them
        // again and resets the shared instance, because these singletons outlive a single test.
        TLTelemetryUserDefaults::shared().removeObjectForKey("AnalyticsIsEnabled");
        TLTelemetryUserDefaults::shared().removeObjectForKey("TelemetryIsEnabled");
    }
    void TearDown() override {
        TLTelemetry::sharedInstance()->setSdkConfigured(false);
        TLTelemetryUserDefaults::shared().removeObjectForKey("AnalyticsIsEnabled");
        TLTelemetryUserDefaults::shared().removeObjectForKey("TelemetryIsEnabled");
    }
};

TEST_F(ServiceTest, TheEnabledStatePersistsUnderThePrefixedKey) {
    FakeService service;
    // With nothing stored, the service counts as enabled.
    EXPECT_TRUE(service.isEnabled());
    // Setting the state it already has applies nothing and stores nothing.
    service.setEnabled(true);
    EXPECT_EQ(service.applied, 0);
    EXPECT_TRUE(TLTelemetryUserDefaults::shared().objectForKey("AnalyticsIsEnabled").isNull());
    service.setEnabled(false);
    EXPECT_EQ(service.applied, 1);
    // Disabling applies once and stores false in the standard defaults under the key with the
    // TMTelemetry prefix.
    EXPECT_EQ(UserDefaults::standardUserDefaults().objectForKey("TMTelemetryAnalyticsIsEnabled"), Value(false));
}

TEST_F(ServiceTest, StartingADisabledServiceMakesItsUnitAndLeavesItAlone) {
    FakeService service;
    // Resets the counter so only calls made by the start itself are counted.
    service.setEnabled(false);
    service.applied = 0;
    service.startWithChannelGroup(group_, std::string("secret"), std::nullopt, true);
    EXPECT_TRUE(service.isStarted());
    ASSERT_TRUE(service.channelUnit());
    // A start while disabled makes the channel unit but applies no state, and the service is not
    // available.
    EXPECT_EQ(service.applied, 0);
    EXPECT_FALSE(service.isAvailable());
}

TEST_F(ServiceTest, ClassOperationsRefuseBeforeStartAndWhileTheSdkIsDisabled) {
    LogCapture log;
    FakeService service;
    // Before start, the class-level setter only logs an error. The class-level getter answers
    // false even though the instance itself reports enabled.
    TLServiceAbstract::setEnabled(service, false);
    EXPECT_TRUE(log.contains("Analytics service hasn't been started.", TLLogLevelError));
    EXPECT_FALSE(TLServiceAbstract::isEnabled(service));
    EXPECT_TRUE(service.isEnabled());

    TLTelemetry::sharedInstance()->setSdkConfigured(true);
    service.startWithChannelGroup(group_, std::string("secret"), std::nullopt, true);
    // Storing false under TelemetryIsEnabled disables the SDK, so the class-level setter refuses
    // and leaves the service enabled.
    TLTelemetryUserDefaults::shared().setObject(false, "TelemetryIsEnabled");
    TLServiceAbstract::setEnabled(service, false);
    EXPECT_TRUE(log.contains(
        "The SDK is disabled. Re-enable the whole SDK from Telemetry first before enabling Analytics service."));
    EXPECT_TRUE(service.isEnabled());
    TLTelemetryUserDefaults::shared().removeObjectForKey("TelemetryIsEnabled");
    // With the SDK flag removed, the same call goes through.
    TLServiceAbstract::setEnabled(service, false);
    EXPECT_FALSE(service.isEnabled());
}

}  // namespace
}  // namespace fm
