#pragma once
// Gives every channel unit a twin ("<group id>/one") that sends Common Schema logs to the event collector,
// converts logs with target tokens for it, numbers them per instrumentation key and mirrors the units' state.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/UUID.h"
#include "telemetry/TLChannel.h"
#include "telemetry/TLCommonSchema.h"

namespace fm {

class TLEventCollectorChannelDelegate : public TLChannelDelegate {
public:
    // The base address is a setting; none leaves the ingestion without one (nothing is sent).
    TLEventCollectorChannelDelegate(std::shared_ptr<TLHttpClientProtocol> httpClient, UUID installId,
                                    std::optional<std::string> baseUrl);

    void setLogUrl(const std::string& logUrl);
    static bool isEventCollectorGroup(const std::string& groupId);
    static bool shouldSendLogToEventCollector(const TLLogPtr& log);
    bool validateLog(const TLCommonSchemaLog& log);
    static bool validateLogName(const std::optional<std::string>& name);

    std::shared_ptr<TLEventCollectorIngestion> eventCollectorIngestion() const { return ingestion_; }
    std::shared_ptr<TLChannelUnitProtocol> twinOf(const std::string& groupId) const;

    void channelGroupDidAddChannelUnit(TLChannelGroupProtocol& group,
                                       const std::shared_ptr<TLChannelUnitProtocol>& unit) override;
    void channelPrepareLog(TLChannelProtocol& channel, const TLLogPtr& log) override;
    void channelDidPrepareLog(TLChannelProtocol& channel, const TLLogPtr& log, const std::string& internalId,
                              uint32_t flags) override;
    bool channelUnitShouldFilterLog(TLChannelUnitProtocol& unit, const TLLogPtr& log) override;
    void channelDidSetEnabled(TLChannelProtocol& channel, bool enabled, bool deleteData) override;
    void channelDidPauseWithIdentifyingObject(TLChannelProtocol& channel, const TLIdentifyingObject& object) override;
    void channelDidResumeWithIdentifyingObject(TLChannelProtocol& channel, const TLIdentifyingObject& object) override;

private:
    mutable std::mutex mutex_;  // logs are prepared on any thread
    std::map<std::string, std::shared_ptr<TLChannelUnitProtocol>> eventCollectorChannels_;
    std::shared_ptr<TLEventCollectorIngestion> ingestion_;
    std::string baseUrl_;
    std::map<std::string, TLCSEpochAndSeq> epochsAndSeqsByIKey_;
    UUID installId_;
};

}  // namespace fm
