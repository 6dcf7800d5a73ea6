/*
 * Declares the default channel group. It owns the queue, store, ingestion and units it hands out,
 * and it also acts as a delegate of each of its units so their notifications reach its own
 * observers. Instances are built only through make or makeWithIngestion, which wire a
 * TLLogDBStorage's commit scheduler to the shared queue.
 */
#pragma once
// The hub of the pipeline: the serial queue of all channel work, the log store, the Telemetry ingestion and
// the channel units, whose notifications it relays to its own observers.
#include <memory>
#include <mutex>
#include <vector>

#include "telemetry/TLChannelUnit.h"

namespace fm {

// Implements the group protocol and the delegate interface at once, and its delegate overrides are
// pure relays. shared_from_this is reached through one of these bases, so an instance must be
// owned by a shared_ptr before units are added.
class TLChannelGroupDefault : public Object, public TLChannelGroupProtocol, public TLChannelDelegate {
public:
    // A Telemetry ingestion on the client (install id in upper case) and a new log store.
    static std::shared_ptr<TLChannelGroupDefault> make(std::shared_ptr<TLHttpClientProtocol> httpClient,
                                                       const std::string& installId, const std::string& logUrl);
    // The given ingestion (or none) and store (none: a new log store).
    static std::shared_ptr<TLChannelGroupDefault> makeWithIngestion(std::shared_ptr<TLIngestionProtocol> ingestion,
                                                                    std::shared_ptr<TLStorage> storage = nullptr);

    std::shared_ptr<TLChannelUnitProtocol> addChannelUnitWithConfiguration(
        const TLChannelUnitConfigurationPtr& configuration) override;
    std::shared_ptr<TLChannelUnitProtocol> addChannelUnitWithConfiguration(
        const TLChannelUnitConfigurationPtr& configuration,
        const std::shared_ptr<TLIngestionProtocol>& ingestion) override;
    std::shared_ptr<TLChannelUnitProtocol> channelUnitForGroupId(const std::string& groupId) override;
    void addDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) override;
    void removeDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) override;
    void setEnabledAndDeleteDataOnDisabled(bool enabled, bool deleteData) override;
    void pauseWithIdentifyingObject(const TLIdentifyingObject& object) override;
    void resumeWithIdentifyingObject(const TLIdentifyingObject& object) override;
    std::optional<std::string> logUrl() const override;
    void setLogUrl(const std::string& logUrl) override;
    std::optional<std::string> appSecret() const override;
    void setAppSecret(const std::optional<std::string>& secret) override;
    void setMaxStorageSize(int64_t sizeInBytes, std::function<void(bool)> completionHandler) override;

    // May be null when makeWithIngestion was given no ingestion; the enable, pause, URL and secret
    // methods then skip it.
    std::shared_ptr<TLIngestionProtocol> ingestion() const { return ingestion_; }
    std::shared_ptr<TLStorage> storage() const { return storage_; }
    // The same serial queue on which every unit of this group runs its storage and sending work.
    DispatchQueuePtr logsDispatchQueue() const { return queue_; }
    // Returns a copy of the list as it is at the call.
    std::vector<std::shared_ptr<TLChannelUnitProtocol>> channels() const { return channels_; }
    std::string className() const override { return "TLChannelGroupDefault"; }

    // Relayed notifications of the units.
    void channelPrepareLog(TLChannelProtocol& channel, const TLLogPtr& log) override;
    void channelDidPrepareLog(TLChannelProtocol& channel, const TLLogPtr& log, const std::string& internalId,
                              uint32_t flags) override;
    void channelDidCompleteEnqueueingLog(TLChannelProtocol& channel, const TLLogPtr& log,
                                         const std::string& internalId) override;
    void channelWillSendLog(TLChannelProtocol& channel, const TLLogPtr& log) override;
    void channelDidSucceedSendingLog(TLChannelProtocol& channel, const TLLogPtr& log) override;
    void channelDidFailSendingLog(TLChannelProtocol& channel, const TLLogPtr& log,
                                  const std::optional<Error>& error) override;
    void channelDidSetEnabled(TLChannelProtocol& channel, bool enabled, bool deleteData) override;
    void channelDidPauseWithIdentifyingObject(TLChannelProtocol& channel, const TLIdentifyingObject& object) override;
    void channelDidResumeWithIdentifyingObject(TLChannelProtocol& channel, const TLIdentifyingObject& object) override;
    bool channelUnitShouldFilterLog(TLChannelUnitProtocol& unit, const TLLogPtr& log) override;
    bool channelUnitShouldSaveLogAlone(TLChannelUnitProtocol& unit, const TLLogPtr& log,
                                       const std::string& internalId) override;
    void channelUnitWillCommitLog(TLChannelUnitProtocol& unit, const TLLogPtr& log, const std::string& internalId,
                                  const TLCommitMark& mark) override;

private:
    // Private so that groups come only from the factories, which set every field before use.
    TLChannelGroupDefault() = default;
    // Live delegates copied under mutex_, so notifications run without the lock held.
    std::vector<std::shared_ptr<TLChannelDelegate>> delegatesSnapshot() const;

    // Guards delegates_ only; the other fields are set in makeWithIngestion, and channels_ is
    // changed without it.
    mutable std::recursive_mutex mutex_;
    // Held weakly so the group never keeps an observer alive; expired entries stay until
    // removeDelegate runs.
    std::vector<std::weak_ptr<TLChannelDelegate>> delegates_;
    std::shared_ptr<TLIngestionProtocol> ingestion_;
    std::shared_ptr<TLStorage> storage_;
    DispatchQueuePtr queue_;
    // Owns every unit the group made; no shown code removes a unit from this list.
    std::vector<std::shared_ptr<TLChannelUnitProtocol>> channels_;
};

}  // namespace fm
