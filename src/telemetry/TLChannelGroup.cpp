/*
 * Builds and runs the channel group. It makes one serial queue and one log store, and every unit
 * it adds shares both. It passes enable, pause and resume on to the ingestion and to each unit. It
 * registers itself as a delegate of each unit, so every unit notification is forwarded to the
 * group's own delegates. Delegates are held weakly under a recursive mutex and are called from a
 * snapshot taken under that lock, so callbacks run with the lock released. Work that touches
 * storage is posted to the shared queue, so it is ordered behind the saves and counts already
 * queued there.
 */
#include "telemetry/TLChannelGroup.h"

#include <algorithm>

#include "platform/foundation/UUID.h"
#include "telemetry/TLConstants.h"

namespace fm {

std::shared_ptr<TLChannelGroupDefault> TLChannelGroupDefault::make(std::shared_ptr<TLHttpClientProtocol> httpClient,
                                                                   const std::string& installId,
                                                                   const std::string& logUrl) {
    std::string id = installId;
    // Each byte is cast to unsigned char before std::toupper, which is undefined for negative char
    // values other than EOF.
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // No storage is passed here, so makeWithIngestion creates a new TLLogDBStorage.
    return makeWithIngestion(TLTelemetryIngestion::make(std::move(httpClient), logUrl, id));
}

std::shared_ptr<TLChannelGroupDefault> TLChannelGroupDefault::makeWithIngestion(
    std::shared_ptr<TLIngestionProtocol> ingestion, std::shared_ptr<TLStorage> storage) {
    // The constructor is private, so std::make_shared cannot reach it. The group must still be
    // owned by a shared_ptr because addChannelUnitWithConfiguration calls shared_from_this.
    std::shared_ptr<TLChannelGroupDefault> group(new TLChannelGroupDefault());
    group->queue_ = makeSerialQueue(kTLChannelGroupQueueName);
    group->ingestion_ = std::move(ingestion);
    // A null storage argument means a fresh TLLogDBStorage; any other TLStorage is used as given.
    group->storage_ = storage ? std::move(storage) : std::make_shared<TLLogDBStorage>();
    // Saves that arrive together on the queue are stored in one transaction, committed right behind them.
    if (auto store = std::dynamic_pointer_cast<TLLogDBStorage>(group->storage_)) {
        // Only a TLLogDBStorage gets a commit scheduler. The lambda holds the queue and the store
        // weakly, so it keeps neither alive, and if either is gone the scheduled commit is
        // skipped.
        store->setCommitScheduler(
            [queue = std::weak_ptr<DispatchQueue>(group->queue_), weakStore = std::weak_ptr<TLLogDBStorage>(store)] {
                if (auto q = queue.lock()) {
                    q->async([weakStore] {
                        // Runs on the serial queue, so the commit lands after every task posted
                        // before the scheduler was called.
                        if (auto s = weakStore.lock()) s->commitGroupedWrites();
                    });
                }
            });
    }
    return group;
}

std::shared_ptr<TLChannelUnitProtocol> TLChannelGroupDefault::addChannelUnitWithConfiguration(
    const TLChannelUnitConfigurationPtr& configuration) {
    return addChannelUnitWithConfiguration(configuration, nullptr);
}

std::shared_ptr<TLChannelUnitProtocol> TLChannelGroupDefault::addChannelUnitWithConfiguration(
    const TLChannelUnitConfigurationPtr& configuration, const std::shared_ptr<TLIngestionProtocol>& ingestion) {
    // A null configuration adds nothing and returns null.
    if (!configuration) return nullptr;
    // A per-unit ingestion overrides the group's; the unit always shares the group's storage and
    // queue.
    auto unit = TLChannelUnitDefault::make(ingestion ? ingestion : ingestion_, storage_, configuration, queue_);
    // The group joins the unit's delegates. The unit keeps delegates weakly while channels_ owns
    // the unit, so this forms no ownership cycle.
    unit->addDelegate(std::static_pointer_cast<TLChannelGroupDefault>(shared_from_this()));
    std::weak_ptr<TLChannelUnitDefault> weakUnit = unit;
    // Posted after the count task that TLChannelUnitDefault::make queued, so checkPendingLogs sees
    // the stored log count. The unit is held weakly, so a unit dropped in between is skipped.
    queue_->async([weakUnit] {
        if (auto u = weakUnit.lock()) u->checkPendingLogs();
    });
    // channels_ is changed without the mutex. Nothing stops two units with the same group id, and
    // channelUnitForGroupId then returns the first one added.
    channels_.push_back(unit);
    // Delegates are told on the calling thread, after the unit is already reachable through
    // channels_.
    for (const auto& d : delegatesSnapshot()) d->channelGroupDidAddChannelUnit(*this, unit);
    return unit;
}

std::shared_ptr<TLChannelUnitProtocol> TLChannelGroupDefault::channelUnitForGroupId(const std::string& groupId) {
    for (const auto& unit : channels_)
        if (unit->configuration()->groupId() == groupId) return unit;
    return nullptr;
}

// Copies the live delegates under the lock so callers iterate with it released. Expired entries
// are skipped here but are only removed by removeDelegate.
std::vector<std::shared_ptr<TLChannelDelegate>> TLChannelGroupDefault::delegatesSnapshot() const {
    std::vector<std::shared_ptr<TLChannelDelegate>> out;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& d : delegates_)
        if (auto strong = d.lock()) out.push_back(std::move(strong));
    return out;
}

void TLChannelGroupDefault::addDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Null and already registered delegates are ignored, so each delegate is notified once per
    // event.
    if (!delegate) return;
    for (const auto& d : delegates_)
        if (d.lock() == delegate) return;
    delegates_.push_back(delegate);
}

void TLChannelGroupDefault::removeDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Also drops every expired entry, so a removal doubles as cleanup.
    delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                    [&](const auto& d) { return d.expired() || d.lock() == delegate; }),
                     delegates_.end());
}

void TLChannelGroupDefault::setEnabledAndDeleteDataOnDisabled(bool enabled, bool deleteData) {
    // The ingestion changes now, while each unit applies the change later in a task on the queue.
    if (ingestion_) ingestion_->setEnabledAndDeleteDataOnDisabled(enabled, deleteData);
    for (const auto& unit : channels_) unit->setEnabledAndDeleteDataOnDisabled(enabled, deleteData);
    // Delegates first hear this with the group as the channel. Each unit's own notice is relayed
    // again later, with the unit as the channel.
    for (const auto& d : delegatesSnapshot()) d->channelDidSetEnabled(*this, enabled, deleteData);
}

void TLChannelGroupDefault::pauseWithIdentifyingObject(const TLIdentifyingObject& object) {
    // Pausing turns the ingestion off without deleting data; each unit then adds the object to its
    // pause list on the queue.
    if (ingestion_) ingestion_->setEnabledAndDeleteDataOnDisabled(false, false);
    for (const auto& unit : channels_) unit->pauseWithIdentifyingObject(object);
}

void TLChannelGroupDefault::resumeWithIdentifyingObject(const TLIdentifyingObject& object) {
    // The ingestion is re-enabled at once, while each unit stays paused until every object that
    // paused it has resumed.
    if (ingestion_) ingestion_->setEnabledAndDeleteDataOnDisabled(true, false);
    for (const auto& unit : channels_) unit->resumeWithIdentifyingObject(object);
}

std::optional<std::string> TLChannelGroupDefault::logUrl() const {
    // Only a TLHttpIngestion has a base URL. For any other ingestion, or none, the URL is absent
    // and setLogUrl does nothing.
    auto http = std::dynamic_pointer_cast<TLHttpIngestion>(ingestion_);
    if (!http) return std::nullopt;
    return http->baseURL();
}

void TLChannelGroupDefault::setLogUrl(const std::string& logUrl) {
    if (auto http = std::dynamic_pointer_cast<TLHttpIngestion>(ingestion_)) http->setBaseURL(logUrl);
}

std::optional<std::string> TLChannelGroupDefault::appSecret() const {
    // Same pattern for the secret, which only a TLTelemetryIngestion holds.
    auto telemetry = std::dynamic_pointer_cast<TLTelemetryIngestion>(ingestion_);
    if (!telemetry) return std::nullopt;
    return telemetry->appSecret();
}

void TLChannelGroupDefault::setAppSecret(const std::optional<std::string>& secret) {
    if (auto telemetry = std::dynamic_pointer_cast<TLTelemetryIngestion>(ingestion_)) telemetry->setAppSecret(secret);
}

void TLChannelGroupDefault::setMaxStorageSize(int64_t sizeInBytes, std::function<void(bool)> completionHandler) {
    // The storage pointer is copied so the task does not refer to the group. Running on the queue
    // orders the resize after the saves already queued.
    auto storage = storage_;
    queue_->async([storage, sizeInBytes, completionHandler = std::move(completionHandler)]() mutable {
        storage->setMaxStorageSize(sizeInBytes, std::move(completionHandler));
    });
}

// ---- relays ----

void TLChannelGroupDefault::channelPrepareLog(TLChannelProtocol& channel, const TLLogPtr& log) {
    // Each relay below forwards the unit's call unchanged to the group's live delegates, in
    // registration order.
    for (const auto& d : delegatesSnapshot()) d->channelPrepareLog(channel, log);
}
void TLChannelGroupDefault::channelDidPrepareLog(TLChannelProtocol& channel, const TLLogPtr& log,
                                                 const std::string& internalId, uint32_t flags) {
    for (const auto& d : delegatesSnapshot()) d->channelDidPrepareLog(channel, log, internalId, flags);
}
void TLChannelGroupDefault::channelDidCompleteEnqueueingLog(TLChannelProtocol& channel, const TLLogPtr& log,
                                                            const std::string& internalId) {
    for (const auto& d : delegatesSnapshot()) d->channelDidCompleteEnqueueingLog(channel, log, internalId);
}
void TLChannelGroupDefault::channelWillSendLog(TLChannelProtocol& channel, const TLLogPtr& log) {
    for (const auto& d : delegatesSnapshot()) d->channelWillSendLog(channel, log);
}
void TLChannelGroupDefault::channelDidSucceedSendingLog(TLChannelProtocol& channel, const TLLogPtr& log) {
    for (const auto& d : delegatesSnapshot()) d->channelDidSucceedSendingLog(channel, log);
}
void TLChannelGroupDefault::channelDidFailSendingLog(TLChannelProtocol& channel, const TLLogPtr& log,
                                                     const std::optional<Error>& error) {
    for (const auto& d : delegatesSnapshot()) d->channelDidFailSendingLog(channel, log, error);
}
void TLChannelGroupDefault::channelDidSetEnabled(TLChannelProtocol& channel, bool enabled, bool deleteData) {
    for (const auto& d : delegatesSnapshot()) d->channelDidSetEnabled(channel, enabled, deleteData);
}
void TLChannelGroupDefault::channelDidPauseWithIdentifyingObject(TLChannelProtocol& channel,
                                                                 const TLIdentifyingObject& object) {
    for (const auto& d : delegatesSnapshot()) d->channelDidPauseWithIdentifyingObject(channel, object);
}
void TLChannelGroupDefault::channelDidResumeWithIdentifyingObject(TLChannelProtocol& channel,
                                                                  const TLIdentifyingObject& object) {
    for (const auto& d : delegatesSnapshot()) d->channelDidResumeWithIdentifyingObject(channel, object);
}
bool TLChannelGroupDefault::channelUnitShouldFilterLog(TLChannelUnitProtocol& unit, const TLLogPtr& log) {
    // Stops at the first delegate that returns true; later delegates are not asked about this log.
    for (const auto& d : delegatesSnapshot())
        if (d->channelUnitShouldFilterLog(unit, log)) return true;
    return false;
}
bool TLChannelGroupDefault::channelUnitShouldSaveLogAlone(TLChannelUnitProtocol& unit, const TLLogPtr& log,
                                                          const std::string& internalId) {
    // Also stops early: once one delegate asks for a lone save, the rest are not asked.
    for (const auto& d : delegatesSnapshot())
        if (d->channelUnitShouldSaveLogAlone(unit, log, internalId)) return true;
    return false;
}
void TLChannelGroupDefault::channelUnitWillCommitLog(TLChannelUnitProtocol& unit, const TLLogPtr& log,
                                                     const std::string& internalId, const TLCommitMark& mark) {
    for (const auto& d : delegatesSnapshot()) d->channelUnitWillCommitLog(unit, log, internalId, mark);
}

}  // namespace fm
