/*
 * Pairs every ordinary channel unit with a twin unit, whose group id is the original plus the
 * event-collector suffix, and routes Common Schema logs to that twin. It does this through the
 * channel delegate callbacks. Units reported by channelGroupDidAddChannelUnit get a twin that
 * sends through this delegate's own ingestion. channelPrepareLog stamps an epoch and sequence
 * number per instrumentation key. channelDidPrepareLog and channelUnitShouldFilterLog move or
 * convert logs into the twin and drop them from the original. Enable, pause and resume calls on a
 * unit are repeated on its twin. The twin map and the counters share one mutex.
 */
#include "telemetry/TLEventCollectorChannelDelegate.h"

#include <regex>

#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"

namespace fm {

namespace {
// A name of 4 to 100 characters whose first character is a letter or digit, followed by letters,
// digits, underscores or single dots; a dot may not be doubled or come last. For example "a.b_c"
// matches, but "ab", "a..bc" and "abc." do not.
const char* kNamePattern = "^[a-zA-Z0-9]((\\.(?!(\\.|$)))|[_a-zA-Z0-9]){3,99}$";
}

TLEventCollectorChannelDelegate::TLEventCollectorChannelDelegate(std::shared_ptr<TLHttpClientProtocol> httpClient,
                                                                 UUID installId, std::optional<std::string> baseUrl)
    : baseUrl_(baseUrl.value_or("")), installId_(installId) {
    ingestion_ = TLEventCollectorIngestion::make(std::move(httpClient), baseUrl_);
}

void TLEventCollectorChannelDelegate::setLogUrl(const std::string& logUrl) { ingestion_->setBaseURL(logUrl); }

// Suffix test on the group id: an id shorter than the suffix is never a twin's, and an id equal to
// the suffix counts as one.
bool TLEventCollectorChannelDelegate::isEventCollectorGroup(const std::string& groupId) {
    const std::string suffix = kTLEventCollectorGroupIdSuffix;
    return groupId.size() >= suffix.size() &&
           groupId.compare(groupId.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool TLEventCollectorChannelDelegate::shouldSendLogToEventCollector(const TLLogPtr& log) {
    // Only logs that are not already Common Schema logs and carry at least one target token are
    // converted; a null log is never sent.
    return log && !log->transmissionTargetTokens().empty() && !std::dynamic_pointer_cast<TLCommonSchemaLog>(log);
}

bool TLEventCollectorChannelDelegate::validateLog(const TLCommonSchemaLog& log) { return validateLogName(log.name); }

bool TLEventCollectorChannelDelegate::validateLogName(const std::optional<std::string>& name) {
    if (!name || name->empty()) {
        TLLogError(kTLLogTag, "%@ Name must not be nil or empty.", "Log validation failed.");
        return false;
    }
    // Compiled once and shared by every call.
    static const std::regex pattern(kNamePattern);
    if (!std::regex_match(*name, pattern)) {
        TLLogError(kTLLogTag, "%@ Name must match '%@' but was '%@'", "Log validation failed.", kNamePattern, *name);
        return false;
    }
    return true;
}

std::shared_ptr<TLChannelUnitProtocol> TLEventCollectorChannelDelegate::twinOf(const std::string& groupId) const {
    // Returns null for a group that has no twin; the map is keyed by the original group id, so
    // asking with a twin's own id also finds nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = eventCollectorChannels_.find(groupId);
    return it == eventCollectorChannels_.end() ? nullptr : it->second;
}

void TLEventCollectorChannelDelegate::channelGroupDidAddChannelUnit(
    TLChannelGroupProtocol& group, const std::shared_ptr<TLChannelUnitProtocol>& unit) {
    const std::string groupId = unit->configuration()->groupId();
    // Twins get no twin of their own, so adding a twin ends here.
    if (isEventCollectorGroup(groupId)) return;
    // The twin keeps the original unit's flush interval but sends through this delegate's
    // ingestion rather than the unit's.
    auto configuration = TLChannelUnitConfiguration::defaultConfiguration(groupId + kTLEventCollectorGroupIdSuffix,
                                                                          unit->configuration()->flushInterval());
    auto twin = group.addChannelUnitWithConfiguration(configuration, ingestion_);
    std::lock_guard<std::mutex> lock(mutex_);
    // A second unit with the same group id replaces the earlier entry.
    eventCollectorChannels_[groupId] = twin;
}

void TLEventCollectorChannelDelegate::channelPrepareLog(TLChannelProtocol&, const TLLogPtr& log) {
    auto csLog = std::dynamic_pointer_cast<TLCommonSchemaLog>(log);
    if (!csLog) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Logs without an instrumentation key all share the counter stored under the empty key.
    const std::string iKey = csLog->iKey.value_or("");
    auto it = epochsAndSeqsByIKey_.find(iKey);
    // The first log for a key starts a new epoch from a random UUID; its sequence number is then
    // advanced from the value TLCSEpochAndSeq starts with.
    if (it == epochsAndSeqsByIKey_.end())
        it = epochsAndSeqsByIKey_.emplace(iKey, TLCSEpochAndSeq(UUID::random().string())).first;
    // The counter advances even when the log has no SDK extension to receive it.
    ++it->second.seq;
    if (csLog->ext && csLog->ext->sdkExt) {
        csLog->ext->sdkExt->epoch = it->second.epoch;
        csLog->ext->sdkExt->seq = static_cast<int64_t>(it->second.seq);
        csLog->ext->sdkExt->installId = installId_;
    }
}

void TLEventCollectorChannelDelegate::channelDidPrepareLog(TLChannelProtocol& channel, const TLLogPtr& log,
                                                           const std::string&, uint32_t flags) {
    auto* unit = dynamic_cast<TLChannelUnitProtocol*>(&channel);
    if (!unit) return;
    const std::string groupId = unit->configuration()->groupId();
    // A Common Schema log prepared in an ordinary unit is handed to its twin, and
    // channelUnitShouldFilterLog then keeps it out of the original unit. Logs prepared in the twin
    // itself fall through and are left alone.
    if (std::dynamic_pointer_cast<TLCommonSchemaLog>(log) && !isEventCollectorGroup(groupId)) {
        if (auto twin = twinOf(groupId)) twin->enqueueItem(log, flags);
        return;
    }
    if (shouldSendLogToEventCollector(log)) {
        auto twin = twinOf(groupId);
        if (!twin) return;
        // Each log from the conversion is enqueued separately with the original flags; without a
        // twin nothing is converted.
        for (const auto& csLog : log->toCommonSchemaLogsWithFlags(flags)) twin->enqueueItem(csLog, flags);
    }
}

bool TLEventCollectorChannelDelegate::channelUnitShouldFilterLog(TLChannelUnitProtocol& unit, const TLLogPtr& log) {
    if (auto csLog = std::dynamic_pointer_cast<TLCommonSchemaLog>(log)) {
        // Inside a twin a Common Schema log is kept only if its name is valid; in any other unit
        // it is always filtered, because its twin carries it.
        if (isEventCollectorGroup(unit.configuration()->groupId())) return !validateLog(*csLog);
        return true;
    }
    // Ordinary logs with target tokens are filtered from their unit, since converted copies travel
    // through the twin.
    return log && !log->transmissionTargetTokens().empty();
}

void TLEventCollectorChannelDelegate::channelDidSetEnabled(TLChannelProtocol& channel, bool enabled, bool deleteData) {
    if (auto* unit = dynamic_cast<TLChannelUnitProtocol*>(&channel)) {
        const std::string groupId = unit->configuration()->groupId();
        // State set on a twin is not passed on any further.
        if (isEventCollectorGroup(groupId)) return;
        if (auto twin = twinOf(groupId)) twin->setEnabledAndDeleteDataOnDisabled(enabled, deleteData);
    } else if (dynamic_cast<TLChannelGroupProtocol*>(&channel) && !enabled && deleteData) {
        std::lock_guard<std::mutex> lock(mutex_);
        epochsAndSeqsByIKey_.clear();
    }
}

void TLEventCollectorChannelDelegate::channelDidPauseWithIdentifyingObject(TLChannelProtocol& channel,
                                                                           const TLIdentifyingObject& object) {
    if (auto* unit = dynamic_cast<TLChannelUnitProtocol*>(&channel)) {
        if (auto twin = twinOf(unit->configuration()->groupId())) twin->pauseWithIdentifyingObject(object);
    }
}

void TLEventCollectorChannelDelegate::channelDidResumeWithIdentifyingObject(TLChannelProtocol& channel,
                                                                            const TLIdentifyingObject& object) {
    if (auto* unit = dynamic_cast<TLChannelUnitProtocol*>(&channel)) {
        if (auto twin = twinOf(unit->configuration()->groupId())) twin->resumeWithIdentifyingObject(object);
    }
}

}  // namespace fm
