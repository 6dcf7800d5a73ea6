// Channel units on virtual time with an in-memory store and ingestion.
#include <gtest/gtest.h>

#include "channel_fakes.h"
#include "platform/dispatch/Clock.h"
#include "telemetry/TLChannelUnit.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUtility.h"
#include "telemetry_test_support.h"

namespace fm {
namespace {

using test::FakeIngestion;
using test::FakeStore;
using test::LogCapture;
using test::RecordingObserver;

// Sets a type because a log without one is rejected as not valid.
TLLogPtr eventLog() {
    auto log = std::make_shared<TLLogWithProperties>();
    log->type = "event";
    return log;
}

class ChannelUnitTest : public ::testing::Test {
protected:
    // Gives fresh fakes and a new serial queue. AnswersDecideWhatHappensToTheBatch calls this
    // again for each case.
    void SetUp() override {
        store_ = std::make_shared<FakeStore>();
        ingestion_ = std::make_shared<FakeIngestion>();
        observer_ = std::make_shared<RecordingObserver>();
        queue_ = makeSerialQueue("test.ChannelGroupQueue");
    }
    // Removes the persisted countdown starts of the groups these tests use, so a stored start does
    // not carry over into the next test.
    void TearDown() override {
        for (const char* group : {"Analytics", "Crashes", "Long"})
            TLTelemetryUserDefaults::shared().removeObjectForKey(std::string("ChannelStartTimer:") + group);
    }

    // Settles before returning, so the work the unit queued while being made has run before the
    // test acts.
    std::shared_ptr<TLChannelUnitDefault> makeUnit(std::shared_ptr<TLChannelUnitConfiguration> configuration) {
        auto unit = TLChannelUnitDefault::make(ingestion_, store_, std::move(configuration), queue_);
        unit->addDelegate(observer_);
        settle();
        return unit;
    }
    // Lets the queue run everything handed to it so far.
    void settle() {
        // This works because the queue is serial: the empty synchronous task cannot run before the
        // earlier tasks finish.
        queue_->sync([] {});
    }
    void advance(double seconds) {
        // Moves virtual time first, then drains the queue, so any timer that became due has fired
        // before the test checks.
        clock_.advance(seconds);
        settle();
    }
    void enqueue(const std::shared_ptr<TLChannelUnitDefault>& unit, int n, uint32_t flags = TLFlagsNormal) {
        for (int i = 0; i < n; ++i) unit->enqueueItem(eventLog(), flags);
        settle();
    }

    ScopedVirtualClock clock_;
    std::shared_ptr<FakeStore> store_;
    std::shared_ptr<FakeIngestion> ingestion_;
    std::shared_ptr<RecordingObserver> observer_;
    DispatchQueuePtr queue_;
};

TEST_F(ChannelUnitTest, TheFiftiethLogFlushesAndEarlierLogsRestartTheCountdown) {
    auto unit = makeUnit(TLChannelUnitConfiguration::defaultConfiguration("Analytics"));
    enqueue(unit, 49);
    // 49 logs stay below the batch size of the default configuration, so nothing is sent yet.
    EXPECT_EQ(ingestion_->sentCount(), 0u);
    enqueue(unit, 1);
    // The fiftieth log sends at once: all 50 logs go in one container, with a willSend notice for
    // each.
    ASSERT_EQ(ingestion_->sentCount(), 1u);
    EXPECT_EQ(ingestion_->sent[0].container->logs.size(), 50u);
    EXPECT_EQ(observer_->count("willSend"), 50u);

    // Below the batch size every saved log starts the 6-second countdown again.
    enqueue(unit, 1);
    // The first log is at t=0, and a second log at t=5 restarts the countdown. At t=10 nothing has
    // been sent; at t=11, six seconds after the second log, both go out together.
    advance(5);
    enqueue(unit, 1);
    advance(5);
    EXPECT_EQ(ingestion_->sentCount(), 1u);
    advance(1);
    ASSERT_EQ(ingestion_->sentCount(), 2u);
    EXPECT_EQ(ingestion_->sent[1].container->logs.size(), 2u);
}

TEST_F(ChannelUnitTest, OnlyASixSecondIntervalFlushesOnCount) {
    auto unit = makeUnit(std::make_shared<TLChannelUnitConfiguration>("Crashes", 2, 1, 1, 3));
    enqueue(unit, 1, TLFlagsCritical);
    EXPECT_EQ(ingestion_->sentCount(), 0u);
    // With this configuration one critical log is not sent at once. One second later the timer
    // sends it and is not rearmed.
    advance(1);
    ASSERT_EQ(ingestion_->sentCount(), 1u);
    EXPECT_FALSE(unit->hasTimer());  // the timer fires once
}

TEST_F(ChannelUnitTest, LongIntervalsCountFromThePersistedStartAcrossARestart) {
    auto config = TLChannelUnitConfiguration::defaultConfiguration("Long", 60);
    auto unit = makeUnit(config);
    enqueue(unit, 1);
    // The log at t=30 leaves the start at t=0, so nothing goes out at t=59 and both logs go out at
    // t=60.
    advance(30);
    enqueue(unit, 1);  // does not postpone the flush
    advance(29);
    EXPECT_EQ(ingestion_->sentCount(), 0u);
    advance(1);
    ASSERT_EQ(ingestion_->sentCount(), 1u);
    EXPECT_EQ(ingestion_->sent[0].container->logs.size(), 2u);
    // A 200 answer deletes the sent batch from the store.
    ingestion_->answer(0, 200);
    settle();
    EXPECT_EQ(store_->countLogs(), 0u);

    // A log at t=0, the application quits at t=45 and starts again at t=90: the stored start is more than
    // 60 s old, so the first trigger flushes at once.
    enqueue(unit, 1);
    advance(45);
    // The unit is destroyed at t=45, and the clock moves 45 s with no unit alive. The unit made at
    // t=90 reads the start stored for the log at t=0.
    unit.reset();
    clock_.advance(45);
    auto restarted = makeUnit(config);
    // checkPendingLogs is run on the unit's queue, which settle() then drains. Since 90 s exceed
    // the 60 s interval, it sends the one stored log at once.
    queue_->async([restarted] { restarted->checkPendingLogs(); });
    settle();
    ASSERT_EQ(ingestion_->sentCount(), 2u);
    EXPECT_EQ(ingestion_->sent[1].container->logs.size(), 1u);
}

TEST_F(ChannelUnitTest, AStartTimeInTheFutureIsReplacedByNow) {
    auto unit = makeUnit(TLChannelUnitConfiguration::defaultConfiguration("Long", 60));
    const std::string key = "ChannelStartTimer:Long";
    // Stores a start 1000 s in the future under the key the unit reads. Enqueueing must overwrite
    // it with the current time, and the flush then comes 60 s later.
    TLTelemetryUserDefaults::shared().setObject(Value::date(TLUtility::currentDate() + 1000), key);
    enqueue(unit, 1);
    EXPECT_DOUBLE_EQ(TLTelemetryUserDefaults::shared().objectForKey(key).asDate(), TLUtility::currentDate());
    advance(60);
    EXPECT_EQ(ingestion_->sentCount(), 1u);
}

TEST_F(ChannelUnitTest, PausedByTwoPartiesItSendsOnlyWhenBothResumed) {
    auto unit = makeUnit(TLChannelUnitConfiguration::defaultConfiguration("Analytics"));
    // Two distinct objects serve as pause tokens. The unit stays paused while either of them has
    // not resumed.
    auto first = std::make_shared<int>(1), second = std::make_shared<int>(2);
    unit->pauseWithIdentifyingObject(first);
    unit->pauseWithIdentifyingObject(second);
    enqueue(unit, 50);  // a full batch waits
    // While paused, even a full batch and 60 s of waiting send nothing.
    advance(60);
    EXPECT_EQ(ingestion_->sentCount(), 0u);
    unit->resumeWithIdentifyingObject(first);
    advance(60);
    EXPECT_TRUE(unit->isPaused());
    EXPECT_EQ(ingestion_->sentCount(), 0u);
    unit->resumeWithIdentifyingObject(second);
    settle();
    EXPECT_FALSE(unit->isPaused());
    ASSERT_EQ(ingestion_->sentCount(), 1u);
    EXPECT_EQ(ingestion_->sent[0].container->logs.size(), 50u);
    EXPECT_EQ(observer_->count("pause"), 2u);
    EXPECT_EQ(observer_->count("resume"), 2u);
}

TEST_F(ChannelUnitTest, DisablingWithDeletionWhileABatchIsInFlightDropsItsLaterAnswer) {
    LogCapture log;
    auto unit = makeUnit(TLChannelUnitConfiguration::defaultConfiguration("Analytics"));
    enqueue(unit, 50);
    ASSERT_EQ(ingestion_->sentCount(), 1u);
    // Drops the events of enqueueing and sending, so the comparison below sees only what the
    // disable reports.
    observer_->take();
    unit->setEnabledAndDeleteDataOnDisabled(false, true);
    settle();
    // Deletion removes the stored logs, including those of the batch in flight.
    EXPECT_EQ(store_->countLogs(), 0u);
    // The logs of the batch in flight go without notices; the unit itself reports the switch.
    EXPECT_EQ(observer_->take(), (std::vector<std::string>{"pause", "setEnabled 01"}));
    EXPECT_TRUE(unit->discardLogs());

    // The late success answer for the deleted batch is only logged as unexpected, and no success
    // is reported.
    ingestion_->answer(0, 200);
    settle();
    EXPECT_TRUE(log.contains("not expected, ignore.", TLLogLevelWarning));
    EXPECT_EQ(observer_->count("succeeded"), 0u);

    // Discarding: a new log is dropped with a failure notice of code 100.
    enqueue(unit, 1);
    EXPECT_EQ(observer_->count("failed 100"), 1u);
    EXPECT_EQ(store_->countLogs(), 0u);

    // Enabling again leaves discard mode.
    unit->setEnabledAndDeleteDataOnDisabled(true, false);
    enqueue(unit, 1);
    EXPECT_FALSE(unit->discardLogs());
    EXPECT_EQ(store_->countLogs(), 1u);
}

TEST_F(ChannelUnitTest, AnswersDecideWhatHappensToTheBatch) {
    // A status of 0 makes FakeIngestion answer with a transport error instead of a response.
    // logsLeft is what the store keeps of the 50 sent logs.
    struct Case {
        int64_t status;
        size_t logsLeft;
        bool stillEnabled;
        const char* heard;
    };
    // A 2xx answer deletes the batch. 503, 429 and the transport error keep the logs and leave the
    // unit enabled. 400 and 404 delete the logs and disable the unit. Each of the 50 logs is
    // reported once, and no batch stays pending.
    const Case cases[] = {
        {200, 0, true, "succeeded"}, {204, 0, true, "succeeded"},   {503, 50, true, "failed 0"},
        {429, 50, true, "failed 0"}, {0, 50, true, "failed -1001"}, {400, 0, false, "failed 0"},
        {404, 0, false, "failed 0"},
    };
    for (const auto& c : cases) {
        // Each case gets fresh fakes. The previous case's unit is released when its loop iteration
        // ends.
        SetUp();
        auto unit = makeUnit(TLChannelUnitConfiguration::defaultConfiguration("Analytics"));
        enqueue(unit, 50);
        ASSERT_EQ(ingestion_->sentCount(), 1u) << c.status;
        ingestion_->answer(0, c.status);
        settle();
        EXPECT_EQ(store_->countLogs(), c.logsLeft) << c.status;
        EXPECT_EQ(unit->isEnabled(), c.stillEnabled) << c.status;
        EXPECT_EQ(observer_->count(c.heard), 50u) << c.status;
        EXPECT_TRUE(unit->pendingBatchIds().empty()) << c.status;
    }
}

TEST_F(ChannelUnitTest, LogsThatAreInvalidFilteredOrUnsendableAreNotSaved) {
    LogCapture log;
    auto unit = makeUnit(TLChannelUnitConfiguration::defaultConfiguration("Analytics"));
    // A null log and a log without a type are both rejected with a warning, before any delegate
    // hears of them.
    unit->enqueueItem(nullptr, TLFlagsNormal);
    unit->enqueueItem(std::make_shared<TLLogWithProperties>(), TLFlagsNormal);  // no type
    settle();
    EXPECT_EQ(log.count("Log is not valid.", TLLogLevelWarning), 2u);
    EXPECT_TRUE(observer_->take().empty());

    observer_->filter = true;
    // A filtered log still gets both prepare notices and completes enqueueing, but no other event
    // follows.
    enqueue(unit, 1);
    EXPECT_EQ(observer_->take(), (std::vector<std::string>{"prepare", "didPrepare", "filter?", "complete"}));
    observer_->filter = false;

    ingestion_->ready = false;
    // While the ingestion is not ready, the log completes enqueueing but is not saved.
    enqueue(unit, 1);
    EXPECT_EQ(observer_->count("complete"), 1u);
    EXPECT_EQ(store_->countLogs(), 0u);
    ingestion_->ready = true;

    // A failed save still completes the enqueueing but counts nothing.
    store_->failSaves = true;
    enqueue(unit, 1);
    // When the save fails nothing is counted and no timer is started, so nothing is scheduled for
    // a log that was not stored.
    EXPECT_EQ(unit->itemsCount(), 0u);
    EXPECT_FALSE(unit->hasTimer());
}

TEST_F(ChannelUnitTest, StampsTheTimeAndDeviceOfLogsWithout) {
    auto unit = makeUnit(TLChannelUnitConfiguration::defaultConfiguration("Analytics"));
    auto log = eventLog();
    unit->enqueueItem(log, TLFlagsNormal);
    settle();
    // A log without a timestamp or device gets the current virtual time and a valid device.
    ASSERT_TRUE(log->timestamp);
    EXPECT_DOUBLE_EQ(*log->timestamp, TLUtility::currentDate());
    ASSERT_TRUE(log->device);
    EXPECT_TRUE(log->device->isValid());
}

TEST_F(ChannelUnitTest, EnablingAUnitThatWasNeverDisabledStillNotifies) {
    auto unit = makeUnit(TLChannelUnitConfiguration::defaultConfiguration("Analytics"));
    // Enabling is reported even though the unit was already enabled, and deleteData is passed
    // through as given.
    unit->setEnabledAndDeleteDataOnDisabled(true, true);
    settle();
    EXPECT_EQ(observer_->take(), (std::vector<std::string>{"setEnabled 11"}));
    EXPECT_FALSE(unit->discardLogs());
}

TEST_F(ChannelUnitTest, OfflineIngestionKeepsLogsInTheStore) {
    LogCapture log;
    // Set before the unit is made. With the ingestion disabled, a full batch stays in the store
    // and only a debug line is logged.
    ingestion_->enabled = false;
    auto unit = makeUnit(TLChannelUnitConfiguration::defaultConfiguration("Analytics"));
    enqueue(unit, 50);
    EXPECT_EQ(ingestion_->sentCount(), 0u);
    EXPECT_EQ(store_->countLogs(), 50u);
    EXPECT_TRUE(log.contains("Telemetry SDK is offline, groupId:Analytics.", TLLogLevelDebug));
}

TEST_F(ChannelUnitTest, PausedTargetKeysAreExcludedAndResumingRecounts) {
    auto unit = makeUnit(TLChannelUnitConfiguration::defaultConfiguration("Analytics"));
    // The part of the token before the dash becomes the target key that the store is given as
    // excluded when loading.
    unit->pauseSendingLogsWithToken("key1-secret");
    enqueue(unit, 3);
    // Three logs are below the batch size, so the 6-second countdown is what sends them.
    advance(6);
    ASSERT_EQ(ingestion_->sentCount(), 1u);
    EXPECT_EQ(store_->lastExcluded, (std::vector<std::string>{"key1"}));
    ingestion_->answer(0, 200);
    store_->saveLog(eventLog(), "Other", TLFlagsNormal);  // counted too: the store's count covers every group
    unit->resumeSendingLogsWithToken("key1-secret");
    settle();
    // The 200 answer removed the three sent logs. Resuming recounts from the store's total, which
    // is the one log saved under the other group.
    EXPECT_EQ(unit->itemsCount(), 1u);
    EXPECT_TRUE(unit->pausedTargetKeys().empty());
}

TEST_F(ChannelUnitTest, FullPendingQueueWaitsForAnAnswerThenSendsTheRest) {
    auto unit = makeUnit(std::make_shared<TLChannelUnitConfiguration>("Analytics", 1, 6, 1, 2));
    enqueue(unit, 5);
    // Batches of one go back to back until two are in flight.
    ASSERT_EQ(ingestion_->sentCount(), 2u);
    EXPECT_TRUE(unit->pendingBatchQueueFull());
    // An answer frees one slot, and the next stored log goes out as the third send.
    ingestion_->answer(0, 200);
    settle();
    EXPECT_EQ(ingestion_->sentCount(), 3u);
}

}  // namespace
}  // namespace fm
