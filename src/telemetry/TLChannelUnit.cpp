/*
 * Runs one channel unit. It stamps and checks each log and tells delegates the log is prepared.
 * Then, on the group's serial queue, it filters the log, saves it to storage and counts it. Stored
 * logs are flushed at once when the batch limit is reached or the wait has run out; otherwise a
 * timer flushes them, and for long intervals the timer's start is kept in TLTelemetryUserDefaults.
 * A flush loads one batch at a time, skipping paused target keys, sends it, and keeps its batch id
 * until the answer returns on the queue, with at most pendingBatchesLimit batches in flight.
 * Disabling is modelled as the unit pausing itself.
 */
#include "telemetry/TLChannelUnit.h"

#include <algorithm>

#include "platform/foundation/UUID.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLHttpUtil.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUtility.h"

namespace fm {

std::shared_ptr<TLChannelUnitDefault> TLChannelUnitDefault::make(std::shared_ptr<TLIngestionProtocol> ingestion,
                                                                 std::shared_ptr<TLStorage> storage,
                                                                 TLChannelUnitConfigurationPtr configuration,
                                                                 DispatchQueuePtr logsDispatchQueue) {
    std::shared_ptr<TLChannelUnitDefault> unit(new TLChannelUnitDefault());
    unit->ingestion_ = std::move(ingestion);
    unit->storage_ = std::move(storage);
    unit->configuration_ = std::move(configuration);
    unit->queue_ = std::move(logsDispatchQueue);
    // Counted on the queue, like all storage work, before anything else the unit is given.
    unit->queue_->async([unit] {
        if (unit->storage_) unit->itemsCount_ = unit->storage_->countLogs();
    });
    return unit;
}

TLChannelUnitDefault::~TLChannelUnitDefault() {
    // Cancels a pending timer so it does not fire after the unit is destroyed; the timer handler
    // also holds the unit only weakly.
    if (timerSource_) timerSource_->cancel();
}

std::vector<std::shared_ptr<TLChannelDelegate>> TLChannelUnitDefault::delegatesSnapshot() const {
    std::vector<std::shared_ptr<TLChannelDelegate>> out;
    // Same snapshot as the group's: live delegates are copied under the lock, and callbacks run
    // without it.
    std::lock_guard<std::mutex> lock(delegatesMutex_);
    for (const auto& d : delegates_)
        if (auto strong = d.lock()) out.push_back(std::move(strong));
    return out;
}

// Observers are added and removed at once (under their own lock), so that a log enqueued right after a unit
// was made is already prepared by every observer of its group.
void TLChannelUnitDefault::addDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) {
    if (!delegate) return;
    std::lock_guard<std::mutex> lock(delegatesMutex_);
    for (const auto& existing : delegates_)
        if (existing.lock() == delegate) return;
    delegates_.push_back(delegate);
}

void TLChannelUnitDefault::removeDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) {
    std::lock_guard<std::mutex> lock(delegatesMutex_);
    // Also removes every expired entry.
    delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                    [&](const auto& d) { return d.expired() || d.lock() == delegate; }),
                     delegates_.end());
}

// ---- enqueue ----

void TLChannelUnitDefault::enqueueItem(const TLLogPtr& log, uint32_t flags) {
    // A null log is dropped with a warning, and no delegate hears of it.
    if (!log) {
        TLLogWarning(kTLLogTag, "Log is not valid.");
        return;
    }
    // A missing timestamp or device is filled in on the shared log object itself before
    // validation, so every holder of the log sees the change.
    if (!log->timestamp) log->timestamp = TLUtility::currentDate();
    if (!log->device) log->device = TLDeviceTracker::sharedInstance()->device();
    if (!log->isValid()) {
        TLLogWarning(kTLLogTag, "Log is not valid.");
        return;
    }
    // A fresh id for each call ties together this log's prepare, commit and completion notices,
    // even if the same log object is enqueued twice.
    const std::string internalId = UUID::random().string();
    // Both notices run on the caller's thread before anything is queued. Every delegate gets
    // channelPrepareLog before any delegate gets channelDidPrepareLog.
    for (const auto& d : delegatesSnapshot()) d->channelPrepareLog(*this, log);
    for (const auto& d : delegatesSnapshot()) d->channelDidPrepareLog(*this, log, internalId, flags);

    auto unit = self();
    // The rest runs on the serial queue with the unit held strongly, so it completes even if the
    // unit is dropped meanwhile.
    queue_->async([unit, log, flags, internalId] {
        // The first delegate that filters the log ends the task. Each early exit below still sends
        // channelDidCompleteEnqueueingLog, so a prepared log always gets a completion notice.
        for (const auto& d : unit->delegatesSnapshot()) {
            if (d->channelUnitShouldFilterLog(*unit, log)) {
                TLLogDebug(kTLLogTag, "Log of type '%@' was filtered out by delegate(s)", log->type.value_or(""));
                for (const auto& o : unit->delegatesSnapshot())
                    o->channelDidCompleteEnqueueingLog(*unit, log, internalId);
                return;
            }
        }
        // Without a ready ingestion the log is dropped, not stored for later.
        if (!unit->ingestion_ || !unit->ingestion_->isReadyToSend()) {
            TLLogDebug(kTLLogTag,
                       "Log of type '%@' was not filtered out by delegate(s) but ingestion is not ready to send it.",
                       log->type.value_or(""));
            for (const auto& o : unit->delegatesSnapshot()) o->channelDidCompleteEnqueueingLog(*unit, log, internalId);
            return;
        }
        // Set only when the unit was disabled with data deletion. Delegates see the log as sent
        // and failed with the connection-paused error, and the log is never stored.
        if (unit->discardLogs_) {
            TLLogWarning(kTLLogTag, "Channel %@ disabled in log discarding mode, discard this log.",
                         unit->configuration_->groupId());
            unit->notifyFailureBeforeSendingForItem(log, makeTLError(kTLConnectionPausedErrorCode));
            for (const auto& o : unit->delegatesSnapshot()) o->channelDidCompleteEnqueueingLog(*unit, log, internalId);
            return;
        }
        TLLogDebug(kTLLogTag, "Saving log, type: %@, flags: %u.", log->type.value_or(""), flags);
        // The channel is done with the log once the store has it for good (its group of saves committed), not
        // before: until then the crash buffer keeps it, told where that commit will show. A log the buffer had to
        // give up goes in for good at once.
        std::weak_ptr<TLChannelUnitDefault> weak = unit;
        // Held weakly so that a save still pending in the store does not keep the unit alive; if
        // the unit is gone, no notice is sent.
        auto joined = [weak, log, internalId](const TLCommitMark& mark) {
            if (auto unit = weak.lock())
                for (const auto& o : unit->delegatesSnapshot())
                    o->channelUnitWillCommitLog(*unit, log, internalId, mark);
        };
        // Receives whether the store kept the log; only a kept log is counted and triggers a flush
        // check.
        auto saved = [weak, log, internalId](bool stored) {
            auto unit = weak.lock();
            if (!unit) return;
            for (const auto& o : unit->delegatesSnapshot()) o->channelDidCompleteEnqueueingLog(*unit, log, internalId);
            if (stored) {
                ++unit->itemsCount_;
                unit->checkPendingLogs();
            }
        };
        bool alone = false;
        // Unlike the group relay, this asks every delegate and does not stop at the first true.
        for (const auto& d : unit->delegatesSnapshot())
            if (d->channelUnitShouldSaveLogAlone(*unit, log, internalId)) alone = true;
        if (!unit->storage_) {
            // Without a store the log still gets its completion notice, but it is not counted.
            saved(false);
        } else if (alone) {
            // The lone save is synchronous and returns its result directly; no
            // channelUnitWillCommitLog is sent for such a log.
            saved(unit->storage_->saveLog(log, unit->configuration_->groupId(), flags));
        } else {
            // Grouped save: the store decides when to call joined and saved, and saved then runs
            // the count and the flush check.
            unit->storage_->saveLog(log, unit->configuration_->groupId(), flags, std::move(saved), std::move(joined));
        }
    });
}

// ---- triggering ----

void TLChannelUnitDefault::checkPendingLogs() {
    // Fast path, taken only for the default interval of 6: once the count reaches the batch limit,
    // the unit flushes without waiting. For example, the 50th stored log with the default
    // configuration triggers it.
    if (!paused_ && configuration_->flushInterval() == 6 && itemsCount_ >= configuration_->batchSizeLimit()) {
        flushQueue();
        return;
    }
    // Nothing stored means no timer is started.
    if (itemsCount_ == 0) return;
    // Resolved before the pause check, so a paused unit still records the start of its wait.
    const uint64_t interval = resolveFlushInterval();
    if (paused_) return;
    if (interval > 0) {
        // For intervals of 6 or less, each call restarts the timer at the full value. With 6, a
        // log stored every 2 seconds keeps deferring the flush until the batch limit triggers the
        // fast path.
        startTimer(interval);
    } else {
        // An interval of 0, whether configured or because a long wait has already run out, flushes
        // now.
        flushQueue();
    }
}

std::string TLChannelUnitDefault::oldestPendingLogTimestampKey() const {
    // Per-group key for the persisted start of the current wait.
    return format("%@:%@", "ChannelStartTimer", configuration_->groupId());
}

uint64_t TLChannelUnitDefault::resolveFlushInterval() {
    const uint64_t interval = configuration_->flushInterval();
    // Intervals up to 6 are used as they are, and nothing is persisted for them.
    if (interval <= 6) return interval;
    const std::string key = oldestPendingLogTimestampKey();
    const double now = TLUtility::currentDate();
    Value stored = TLTelemetryUserDefaults::shared().objectForKey(key);
    // A missing start, or one in the future after the clock moved back, begins a new wait of the
    // full interval.
    if (!stored.isDate() || stored.asDate() > now) {
        TLTelemetryUserDefaults::shared().setObject(Value::date(now), key);
        return interval;
    }
    const double start = stored.asDate();
    // The wait has run out: the start is dropped so the next wait begins fresh, and the unit
    // flushes at once.
    if (now > start + static_cast<double>(interval)) {
        TLTelemetryUserDefaults::shared().removeObjectForKey(key);
        return 0;
    }
    // Remaining seconds, truncated: an interval of 3600 with a start 1000.7 s ago gives 2600.
    // Exactly at the limit it gives 0 without clearing the key.
    return interval - static_cast<uint64_t>(now - start);
}

void TLChannelUnitDefault::startTimer(uint64_t seconds) {
    // A disabled unit starts no timer, and its logs wait in storage.
    if (!enabled_) return;
    resetTimer();
    std::weak_ptr<TLChannelUnitDefault> weak = self();
    timerSource_ = DispatchTimer::start(
        *queue_, static_cast<double>(seconds), 1.0,
        [weak] {
            auto unit = weak.lock();
            if (!unit) return;
            // The handler runs on the queue. After firing once it cancels the timer and clears the
            // persisted start, so each started timer flushes at most once.
            if (unit->itemsCount_ > 0) unit->flushQueue();
            unit->resetTimer();
            TLTelemetryUserDefaults::shared().removeObjectForKey(unit->oldestPendingLogTimestampKey());
        },
        1.0);
}

void TLChannelUnitDefault::resetTimer() {
    if (timerSource_) {
        timerSource_->cancel();
        timerSource_.reset();
    }
}

// ---- sending ----

void TLChannelUnitDefault::flushQueue() {
    // With no ingestion, or a disabled one, nothing is sent and the timer is left as it is; the
    // same holds when the unit is disabled or the ingestion is not ready.
    if (!ingestion_ || !ingestion_->isEnabled()) {
        TLLogDebug(kTLLogTag, "Telemetry SDK is offline, groupId:%@.", configuration_->groupId());
        return;
    }
    if (!enabled_ || !ingestion_->isReadyToSend()) return;
    resetTimer();
    // While paused, or with the pending limit reached, a full batch's worth is recorded in
    // availableBatchFromStorage_ and the count is cleared. This lets handleAnswer resume flushing
    // once a slot frees up.
    if (paused_ || pendingBatchQueueFull_) {
        if (itemsCount_ >= configuration_->batchSizeLimit()) {
            availableBatchFromStorage_ = true;
            itemsCount_ = 0;
        }
        return;
    }
    // Zeroed before loading because every loaded batch leaves the count; new saves count up from
    // here.
    itemsCount_ = 0;
    std::vector<std::string> excluded(pausedTargetKeys_.begin(), pausedTargetKeys_.end());
    std::shared_ptr<TLLogContainer> container;
    // container is read right after this call, so the callback must have run by then. The return
    // value records whether the store reports more logs to load.
    availableBatchFromStorage_ = storage_->loadLogsWithGroupId(
        configuration_->groupId(), configuration_->batchSizeLimit(), excluded,
        [&](std::vector<TLLogPtr> logs, std::optional<std::string> batchId) {
            // An empty result, or one with no batch id, sends nothing.
            if (!logs.empty() && batchId) container = std::make_shared<TLLogContainer>(*batchId, std::move(logs));
        });
    if (container) sendLogContainer(container);
    // Keeps loading one batch at a time until the store reports no more or the pending limit is
    // reached. With 200 stored logs, a limit of 50 and 3 pending batches, three batches go out and
    // the rest waits for an answer.
    if (availableBatchFromStorage_ && !pendingBatchQueueFull_) flushQueue();
}

void TLChannelUnitDefault::sendLogContainer(const std::shared_ptr<TLLogContainer>& container) {
    // Marked full once the number of batches in flight reaches the limit, for example at the 3rd
    // batch with the default configuration.
    pendingBatchIds_.push_back(container->batchId);
    if (pendingBatchIds_.size() >= configuration_->pendingBatchesLimit()) pendingBatchQueueFull_ = true;
    // The per-log payload dump is only built at debug level.
    if (TLLogger::currentLogLevel() <= TLLogLevelDebug) {
        const size_t count = container->logs.size();
        for (size_t i = 0; i < count; ++i) {
            const auto& log = container->logs[i];
            TLLogDebug(kTLLogTag, "Sending %tu/%tu log, group Id: %@, batch Id: %@, session Id: %@, payload:\n%@",
                       i + 1, count, configuration_->groupId(), container->batchId, log->sid.value_or("(null)"),
                       log->serializeLogWithPrettyPrinting(true).value_or(""));
        }
    }
    for (const auto& log : container->logs)
        for (const auto& d : delegatesSnapshot()) d->channelWillSendLog(*this, log);
    std::weak_ptr<TLChannelUnitDefault> weak = self();
    DispatchQueuePtr queue = queue_;
    // The answer is posted back to the queue, so handleAnswer runs in order with the unit's other
    // queue work. The unit is held weakly, so an answer for a destroyed unit is dropped.
    ingestion_->sendAsync(container, [weak, queue, container](const std::string& batchId, URLResponsePtr response,
                                                              std::optional<Value::Bytes>, std::optional<Error> error) {
        queue->async([weak, container, batchId, response, error] {
            if (auto unit = weak.lock()) unit->handleAnswer(container, batchId, response, error);
        });
    });
}

void TLChannelUnitDefault::handleAnswer(const std::shared_ptr<TLLogContainer>& container, const std::string& batchId,
                                        const URLResponsePtr& response, const std::optional<Error>& error) {
    // Answers for ids that are no longer pending are ignored, such as batches cleared by
    // deleteAllLogsWithErrorSync.
    auto it = std::find(pendingBatchIds_.begin(), pendingBatchIds_.end(), batchId);
    if (it == pendingBatchIds_.end()) {
        TLLogWarning(kTLLogTag, "Batch Id %@ not expected, ignore.", batchId);
        return;
    }
    // A missing response counts as status 0, which goes through the same success check.
    const int64_t status = response ? response->statusCode : 0;
    const bool succeeded = TLHttpUtil::isSuccessStatusCode(status);
    if (succeeded) {
        TLLogDebug(kTLLogTag, "Log(s) sent with success, batch Id:%@.", batchId);
        for (const auto& log : container->logs)
            for (const auto& d : delegatesSnapshot()) d->channelDidSucceedSendingLog(*this, log);
        // Only a successful batch is deleted from storage; after a recoverable failure, its logs
        // stay stored.
        storage_->deleteLogsWithBatchId(batchId, configuration_->groupId());
    } else {
        TLLogError(kTLLogTag, "Log(s) sent with failure, batch Id:%@, status code:%tu", batchId,
                   static_cast<size_t>(status));
        // The transport error is passed only when there was no response. An HTTP failure is
        // reported through the status alone.
        for (const auto& log : container->logs)
            for (const auto& d : delegatesSnapshot())
                d->channelDidFailSendingLog(*this, log, response ? std::nullopt : error);
        // Unrecoverable statuses disable the unit and delete its data, which also clears
        // pendingBatchIds_, so the bookkeeping below is skipped.
        if (!TLHttpUtil::isRecoverableError(status)) {
            TLLogError(kTLLogTag, "Fatal error encountered; shutting down channel unit with group ID %@",
                       configuration_->groupId());
            setEnabledSync(false, true);
            return;
        }
    }
    // Searched again rather than reusing the earlier iterator, since the delegate callbacks have
    // run in between.
    it = std::find(pendingBatchIds_.begin(), pendingBatchIds_.end(), batchId);
    if (it != pendingBatchIds_.end()) pendingBatchIds_.erase(it);
    // Only a drop below the limit unblocks sending. Flushing resumes here only after a success
    // with more stored; otherwise it waits for the next checkPendingLogs call or timer.
    if (pendingBatchQueueFull_ && pendingBatchIds_.size() < configuration_->pendingBatchesLimit()) {
        pendingBatchQueueFull_ = false;
        if (succeeded && availableBatchFromStorage_) flushQueue();
    }
}

// ---- pause and resume ----

void TLChannelUnitDefault::pauseWithIdentifyingObject(const TLIdentifyingObject& object) {
    auto unit = self();
    // Queued so that the pause list is only touched on the queue; the unit is held strongly until
    // the task runs.
    queue_->async([unit, object] { unit->pauseWithIdentifyingObjectSync(object); });
}

void TLChannelUnitDefault::resumeWithIdentifyingObject(const TLIdentifyingObject& object) {
    auto unit = self();
    queue_->async([unit, object] { unit->resumeWithIdentifyingObjectSync(object); });
}

void TLChannelUnitDefault::pauseWithIdentifyingObjectSync(const TLIdentifyingObject& object) {
    // Pausers are compared by raw address and held weakly. A live duplicate is not added twice,
    // but a pauser whose object died leaves an expired entry that only a later resume removes.
    const void* identity = object.get();
    auto found = std::find_if(pausedIdentifyingObjects_.begin(), pausedIdentifyingObjects_.end(),
                              [identity](const auto& entry) {
                                  return entry.first == identity && !entry.second.expired();
                              });
    if (found == pausedIdentifyingObjects_.end()) pausedIdentifyingObjects_.emplace_back(identity, object);
    TLLogVerbose(kTLLogTag, "Identifying object %@ added to pause lane for channel %@.", identity,
                 configuration_->groupId());
    if (!paused_) {
        TLLogDebug(kTLLogTag, "Pause channel %@.", configuration_->groupId());
        paused_ = true;
        resetTimer();
    }
    // Delegates hear every pause call, even when the unit was already paused.
    for (const auto& d : delegatesSnapshot()) d->channelDidPauseWithIdentifyingObject(*this, object);
}

void TLChannelUnitDefault::resumeWithIdentifyingObjectSync(const TLIdentifyingObject& object) {
    const void* identity = object.get();
    // Removes this pauser and every expired entry, so a pauser that died without resuming stops
    // holding the unit paused.
    pausedIdentifyingObjects_.erase(std::remove_if(pausedIdentifyingObjects_.begin(), pausedIdentifyingObjects_.end(),
                                                   [identity](const auto& entry) {
                                                       return entry.first == identity || entry.second.expired();
                                                   }),
                                    pausedIdentifyingObjects_.end());
    TLLogVerbose(kTLLogTag, "Identifying object %@ removed from pause lane for channel %@.", identity,
                 configuration_->groupId());
    // Example: A and B pause. When A resumes, B is left, so the unit stays paused; when B resumes,
    // the list empties, paused_ clears and pending logs are checked.
    if (pausedIdentifyingObjects_.empty()) {
        TLLogDebug(kTLLogTag, "Resume channel %@.", configuration_->groupId());
        paused_ = false;
        checkPendingLogs();
    }
    for (const auto& d : delegatesSnapshot()) d->channelDidResumeWithIdentifyingObject(*this, object);
}

void TLChannelUnitDefault::pauseSendingLogsWithToken(const std::string& token) {
    // An unusable token is ignored. Otherwise, its target key is skipped when batches are loaded.
    auto key = TLUtility::targetKeyFromTargetToken(token);
    if (!key) return;
    auto unit = self();
    queue_->async([unit, key = *key] {
        TLLogDebug(kTLLogTag, "Pause channel for target key %@.", key);
        // A set, so repeated pauses of one key are undone by a single resume.
        unit->pausedTargetKeys_.insert(key);
    });
}

void TLChannelUnitDefault::resumeSendingLogsWithToken(const std::string& token) {
    auto key = TLUtility::targetKeyFromTargetToken(token);
    if (!key) return;
    auto unit = self();
    queue_->async([unit, key = *key] {
        TLLogDebug(kTLLogTag, "Resume channel for target key %@.", key);
        unit->pausedTargetKeys_.erase(key);
        // Recounted from storage, since earlier flushes zeroed the count while leaving the logs of
        // the paused key behind.
        unit->itemsCount_ = unit->storage_->countLogs();
        unit->checkPendingLogs();
    });
}

// ---- enable, disable, delete ----

void TLChannelUnitDefault::setEnabledAndDeleteDataOnDisabled(bool enabled, bool deleteData) {
    auto unit = self();
    queue_->async([unit, enabled, deleteData] { unit->setEnabledSync(enabled, deleteData); });
}

void TLChannelUnitDefault::setEnabledSync(bool enabled, bool deleteData) {
    if (enabled_ != enabled) {
        enabled_ = enabled;
        if (enabled) {
            // Disabling is the unit pausing itself, with its own shared pointer as the pauser.
            // Enabling therefore resumes sending only once every other pauser has resumed too.
            resumeWithIdentifyingObjectSync(self());
        } else {
            pauseWithIdentifyingObjectSync(self());
        }
    }
    // Only a disabled unit deletes. The counters, the pending state and the persisted wait start
    // are reset, and later logs are discarded on arrival.
    if (!enabled_ && deleteData) {
        TLLogDebug(kTLLogTag, "Delete all logs for group Id %@", configuration_->groupId());
        deleteAllLogsWithErrorSync(makeTLError(kTLConnectionPausedErrorCode));
        itemsCount_ = 0;
        availableBatchFromStorage_ = false;
        pendingBatchQueueFull_ = false;
        TLTelemetryUserDefaults::shared().removeObjectForKey(oldestPendingLogTimestampKey());
        discardLogs_ = true;
    } else {
        // Enabled, or disabled without deletion: logs keep being saved and wait while the unit is
        // paused.
        discardLogs_ = false;
    }
    // Delegates hear the requested values even when the state did not change.
    for (const auto& d : delegatesSnapshot()) d->channelDidSetEnabled(*this, enabled, deleteData);
}

void TLChannelUnitDefault::deleteAllLogsWithError(const Error& error) {
    auto unit = self();
    queue_->async([unit, error] { unit->deleteAllLogsWithErrorSync(error); });
}

void TLChannelUnitDefault::deleteAllLogsWithErrorSync(const Error& error) {
    // Logs of batches in flight are deleted first and their ids cleared, so late answers for them
    // are ignored. Only the logs returned by deleteLogsWithGroupId are reported as failed.
    for (const auto& batchId : pendingBatchIds_) storage_->deleteLogsWithBatchId(batchId, configuration_->groupId());
    pendingBatchIds_.clear();
    for (const auto& log : storage_->deleteLogsWithGroupId(configuration_->groupId())) {
        notifyFailureBeforeSendingForItem(log, error);
    }
}

void TLChannelUnitDefault::notifyFailureBeforeSendingForItem(const TLLogPtr& log, const Error& error) {
    // Each delegate gets channelWillSendLog and then channelDidFailSendingLog for the log, the
    // same pair a real failed send produces.
    for (const auto& d : delegatesSnapshot()) {
        d->channelWillSendLog(*this, log);
        d->channelDidFailSendingLog(*this, log, error);
    }
}

}  // namespace fm
