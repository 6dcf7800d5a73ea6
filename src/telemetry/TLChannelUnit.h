/*
 * Declares the lane object that takes logs from callers, keeps its batching, timer and pause
 * state, and holds the ingestion, storage, configuration and dispatch queue it was made with.
 * Construction goes through make alone, because the constructor is private and self() relies on
 * shared_from_this, so every instance is owned by a shared pointer. The public pause, resume and
 * delete calls have Sync counterparts among the queue-side steps. The state getters read their
 * fields with no lock of their own, which is why they belong on queue_. The delegate list is the
 * one piece of state with a mutex.
 */
#pragma once
// One lane of the pipeline: stamps, filters and saves the logs of one group, and sends them in batches when a
// batch is full or its flush timer fires.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "telemetry/TLChannel.h"
#include "telemetry/TLLogDBStorage.h"

namespace fm {

class TLChannelUnitDefault : public Object, public TLChannelUnitProtocol {
public:
    // The only public way to obtain an instance, since the default constructor is private.
    static std::shared_ptr<TLChannelUnitDefault> make(std::shared_ptr<TLIngestionProtocol> ingestion,
                                                      std::shared_ptr<TLStorage> storage,
                                                      TLChannelUnitConfigurationPtr configuration,
                                                      DispatchQueuePtr logsDispatchQueue);
    ~TLChannelUnitDefault() override;

    void enqueueItem(const TLLogPtr& log, uint32_t flags) override;
    void checkPendingLogs() override;
    void pauseWithIdentifyingObject(const TLIdentifyingObject& object) override;
    void resumeWithIdentifyingObject(const TLIdentifyingObject& object) override;
    void pauseSendingLogsWithToken(const std::string& token) override;
    void resumeSendingLogsWithToken(const std::string& token) override;
    void setEnabledAndDeleteDataOnDisabled(bool enabled, bool deleteData) override;
    // Unlike its neighbours this is not part of the protocol and carries no override.
    void deleteAllLogsWithError(const Error& error);
    void addDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) override;
    void removeDelegate(const std::shared_ptr<TLChannelDelegate>& delegate) override;
    TLChannelUnitConfigurationPtr configuration() const override { return configuration_; }
    DispatchQueuePtr logsDispatchQueue() const override { return queue_; }
    std::shared_ptr<TLIngestionProtocol> ingestion() const { return ingestion_; }
    std::shared_ptr<TLStorage> storage() const { return storage_; }
    std::string className() const override { return "TLChannelUnitDefault"; }

    // State; read on the queue.
    uint64_t itemsCount() const { return itemsCount_; }
    const std::vector<std::string>& pendingBatchIds() const { return pendingBatchIds_; }
    bool isEnabled() const { return enabled_; }
    bool isPaused() const { return paused_; }
    bool discardLogs() const { return discardLogs_; }
    bool availableBatchFromStorage() const { return availableBatchFromStorage_; }
    bool pendingBatchQueueFull() const { return pendingBatchQueueFull_; }
    bool hasTimer() const { return timerSource_ != nullptr; }
    const std::set<std::string>& pausedTargetKeys() const { return pausedTargetKeys_; }

    // Internal steps, on the queue.
    void flushQueue();
    void startTimer(uint64_t seconds);
    void resetTimer();
    uint64_t resolveFlushInterval();
    std::string oldestPendingLogTimestampKey() const;
    void pauseWithIdentifyingObjectSync(const TLIdentifyingObject& object);
    void resumeWithIdentifyingObjectSync(const TLIdentifyingObject& object);
    void deleteAllLogsWithErrorSync(const Error& error);

private:
    // Private so that every instance comes from make and has a shared owner before self() is
    // called.
    TLChannelUnitDefault() = default;
    // Valid only after make has put the object in a shared pointer; the downcast from
    // shared_from_this holds because this class is the dynamic type.
    std::shared_ptr<TLChannelUnitDefault> self() {
        return std::static_pointer_cast<TLChannelUnitDefault>(shared_from_this());
    }
    void sendLogContainer(const std::shared_ptr<TLLogContainer>& container);
    void handleAnswer(const std::shared_ptr<TLLogContainer>& container, const std::string& batchId,
                      const URLResponsePtr& response, const std::optional<Error>& error);
    void notifyFailureBeforeSendingForItem(const TLLogPtr& log, const Error& error);
    std::vector<std::shared_ptr<TLChannelDelegate>> delegatesSnapshot() const;
    void setEnabledSync(bool enabled, bool deleteData);

    TLChannelUnitConfigurationPtr configuration_;
    DispatchQueuePtr queue_;
    std::shared_ptr<TLIngestionProtocol> ingestion_;
    std::shared_ptr<TLStorage> storage_;
    // Mutable so the const delegatesSnapshot can lock it; it guards delegates_.
    mutable std::mutex delegatesMutex_;
    // Weak references, so registering a delegate doesn't keep it alive; delegatesSnapshot hands
    // out strong pointers instead.
    std::vector<std::weak_ptr<TLChannelDelegate>> delegates_;
    // Null when no flush timer is set, which is exactly what hasTimer reports.
    std::shared_ptr<DispatchTimer> timerSource_;
    uint64_t itemsCount_ = 0;
    std::vector<std::string> pendingBatchIds_;
    bool availableBatchFromStorage_ = false;
    bool pendingBatchQueueFull_ = false;
    bool enabled_ = true;
    bool paused_ = false;
    bool discardLogs_ = false;
    // Each paused object is held as its address, for identity, next to a weak reference that
    // doesn't extend its lifetime.
    std::vector<std::pair<const void*, std::weak_ptr<const void>>> pausedIdentifyingObjects_;
    // A set, so pausing the same key twice stores it once.
    std::set<std::string> pausedTargetKeys_;
};

}  // namespace fm
