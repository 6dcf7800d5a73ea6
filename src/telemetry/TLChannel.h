#pragma once
// The telemetry pipeline's channels: unit configurations, the observer protocol and the channel protocols.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Error.h"
#include "telemetry/TLAbstractLog.h"
#include "telemetry/TLCrashGate.h"
#include "telemetry/TLIngestion.h"

namespace fm {

class TLChannelUnitConfiguration {
public:
    TLChannelUnitConfiguration(std::string groupId, int64_t priority, uint64_t flushInterval, uint64_t batchSizeLimit,
                               uint64_t pendingBatchesLimit)
        : groupId_(std::move(groupId)),
          priority_(priority),
          flushInterval_(flushInterval),
          batchSizeLimit_(batchSizeLimit),
          pendingBatchesLimit_(pendingBatchesLimit) {}
    // Priority 1, 50 logs a batch, 3 batches in flight.
    static std::shared_ptr<TLChannelUnitConfiguration> defaultConfiguration(const std::string& groupId,
                                                                            uint64_t flushInterval = 6) {
        return std::make_shared<TLChannelUnitConfiguration>(groupId, 1, flushInterval, 50, 3);
    }

    const std::string& groupId() const { return groupId_; }
    int64_t priority() const { return priority_; }
    uint64_t flushInterval() const { return flushInterval_; }
    uint64_t batchSizeLimit() const { return batchSizeLimit_; }
    uint64_t pendingBatchesLimit() const { return pendingBatchesLimit_; }

private:
    std::string groupId_;
    int64_t priority_;
    uint64_t flushInterval_;
    uint64_t batchSizeLimit_;
    uint64_t pendingBatchesLimit_;
};

using TLChannelUnitConfigurationPtr = std::shared_ptr<TLChannelUnitConfiguration>;
// The parties that pause a channel; held weakly, compared by identity.
using TLIdentifyingObject = std::shared_ptr<const void>;

class TLChannelProtocol;
class TLChannelUnitProtocol;
class TLChannelGroupProtocol;

// Observers of channel groups and units; every method is optional.
class TLChannelDelegate {
public:
    virtual ~TLChannelDelegate() = default;
    virtual void channelGroupDidAddChannelUnit(TLChannelGroupProtocol& group,
                                               const std::shared_ptr<TLChannelUnitProtocol>& unit) {}
    virtual void channelPrepareLog(TLChannelProtocol& channel, const TLLogPtr& log) {}
    virtual void channelDidPrepareLog(TLChannelProtocol& channel, const TLLogPtr& log, const std::string& internalId,
                                      uint32_t flags) {}
    virtual void channelDidCompleteEnqueueingLog(TLChannelProtocol& channel, const TLLogPtr& log,
                                                 const std::string& internalId) {}
    virtual void channelWillSendLog(TLChannelProtocol& channel, const TLLogPtr& log) {}
    virtual void channelDidSucceedSendingLog(TLChannelProtocol& channel, const TLLogPtr& log) {}
    virtual void channelDidFailSendingLog(TLChannelProtocol& channel, const TLLogPtr& log,
                                          const std::optional<Error>& error) {}
    virtual void channelDidSetEnabled(TLChannelProtocol& channel, bool enabled, bool deleteData) {}
    virtual void channelDidPauseWithIdentifyingObject(TLChannelProtocol& channel, const TLIdentifyingObject& object) {}
    virtual void channelDidResumeWithIdentifyingObject(TLChannelProtocol& channel, const TLIdentifyingObject& object) {}
    // True keeps the log out of the unit.
    virtual bool channelUnitShouldFilterLog(TLChannelUnitProtocol& unit, const TLLogPtr& log) { return false; }
    // Asked right before the unit saves a log, in the order of the saves. True has the unit store the log for good
    // with its own save (the open group of saves committed before it) instead of letting it join that group: a
    // delegate that keeps a copy of the log until the unit is done with it (the crash buffer) cannot keep one.
    virtual bool channelUnitShouldSaveLogAlone(TLChannelUnitProtocol& unit, const TLLogPtr& log,
                                               const std::string& internalId) {
        return false;
    }
    // Told once the unit's save of the log has gone into the transaction that will store it, before `mark` shows that
    // commit, on the thread that saves and while the log store is busy with it: it must neither use the store nor wait
    // for the channel. `mark` shows, to a reader that takes no lock, whether that transaction has committed. A delegate
    // that keeps a copy of the log until the channel is done with it (the crash buffer) notes it, so that its crash
    // path writes no copy of a log the store already holds (the next launch would send it twice).
    virtual void channelUnitWillCommitLog(TLChannelUnitProtocol& unit, const TLLogPtr& log,
                                          const std::string& internalId, const TLCommitMark& mark) {}
};

class TLChannelProtocol : public TLEnable {
public:
    virtual void addDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) = 0;
    virtual void removeDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) = 0;
    virtual void pauseWithIdentifyingObject(const TLIdentifyingObject& object) = 0;
    virtual void resumeWithIdentifyingObject(const TLIdentifyingObject& object) = 0;
};

class TLChannelUnitProtocol : public TLChannelProtocol {
public:
    virtual void enqueueItem(const TLLogPtr& log, uint32_t flags) = 0;
    virtual void pauseSendingLogsWithToken(const std::string& token) = 0;
    virtual void resumeSendingLogsWithToken(const std::string& token) = 0;
    virtual void checkPendingLogs() = 0;
    virtual TLChannelUnitConfigurationPtr configuration() const = 0;
    virtual DispatchQueuePtr logsDispatchQueue() const = 0;
};

class TLChannelGroupProtocol : public TLChannelProtocol {
public:
    virtual std::shared_ptr<TLChannelUnitProtocol> addChannelUnitWithConfiguration(
        const TLChannelUnitConfigurationPtr& configuration) = 0;
    virtual std::shared_ptr<TLChannelUnitProtocol> addChannelUnitWithConfiguration(
        const TLChannelUnitConfigurationPtr& configuration, const std::shared_ptr<TLIngestionProtocol>& ingestion) = 0;
    virtual void setMaxStorageSize(int64_t sizeInBytes, std::function<void(bool)> completionHandler) = 0;
    virtual std::shared_ptr<TLChannelUnitProtocol> channelUnitForGroupId(const std::string& groupId) = 0;
    virtual std::optional<std::string> logUrl() const = 0;
    virtual void setLogUrl(const std::string& logUrl) = 0;
    virtual std::optional<std::string> appSecret() const = 0;
    virtual void setAppSecret(const std::optional<std::string>& secret) = 0;
};

}  // namespace fm
