/*
 * Gives each telemetry service its enabled state, stored in the telemetry user defaults and
 * applied to the service's channel unit, and its start from a channel group. The static isEnabled
 * and setEnabled overloads are the guarded entry points: they hold the service's recursive mutex
 * and act only once the SDK is configured and the service started, logging an error otherwise.
 */
#include "telemetry/TLServiceAbstract.h"

#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLTelemetry.h"
#include "telemetry/TLTelemetryUserDefaults.h"

namespace fm {

std::string TLServiceAbstract::serviceName() const {
    const std::string name = className();
    // The class name without its first two characters, as "TLAnalytics" to "Analytics"; names of
    // two characters or fewer stay whole.
    return name.size() > 2 ? name.substr(2) : name;
}

bool TLServiceAbstract::isEnabled() const {
    Value stored = TLTelemetryUserDefaults::shared().objectForKey(isEnabledKey());
    // Nothing stored, or a stored value that is not a number, counts as enabled.
    return stored.isNumber() ? stored.asBool() : true;
}

void TLServiceAbstract::setEnabled(bool enabled) {
    // The channel unit is updated before the new state is stored; setting the current state does
    // neither.
    if (enabled == isEnabled()) return;
    applyEnabledState(enabled);
    TLTelemetryUserDefaults::shared().setObject(Value(enabled), isEnabledKey());
}

void TLServiceAbstract::applyEnabledState(bool enabled) {
    // Without a channel unit, before start or without a configuration, there is nothing to apply.
    if (channelUnit_) channelUnit_->setEnabledAndDeleteDataOnDisabled(enabled, true);
}

bool TLServiceAbstract::canBeUsed() const {
    if (TLTelemetry::sharedInstance()->isSdkConfigured() && started_) return true;
    TLLogError(kTLLogTag,
               "%@ service hasn't been started. You need to call [TLTelemetry start:YOUR_APP_SECRET "
               "withServices:LIST_OF_SERVICES] first.",
               serviceName());
    return false;
}

void TLServiceAbstract::startWithChannelGroup(std::shared_ptr<TLChannelGroupProtocol> channelGroup,
                                              std::optional<std::string> appSecret,
                                              std::optional<std::string> transmissionTargetToken,
                                              bool fromApplication) {
    startedFromApplication_ = fromApplication;
    channelGroup_ = std::move(channelGroup);
    appSecret_ = std::move(appSecret);
    defaultTransmissionTargetToken_ = std::move(transmissionTargetToken);
    started_ = true;
    // A channel unit is added only when the service has a configuration and a channel group was
    // given; a disabled service is started without applying any state.
    if (auto configuration = channelUnitConfiguration(); configuration && channelGroup_) {
        channelUnit_ = channelGroup_->addChannelUnitWithConfiguration(configuration);
    }
    if (isEnabled()) applyEnabledState(true);
}

void TLServiceAbstract::updateConfigurationWithAppSecret(std::optional<std::string> appSecret,
                                                         std::optional<std::string> transmissionTargetToken) {
    // The channel unit is kept as it is; only the secret, token and origin change.
    startedFromApplication_ = true;
    appSecret_ = std::move(appSecret);
    defaultTransmissionTargetToken_ = std::move(transmissionTargetToken);
    if (isEnabled()) applyEnabledState(true);
}

bool TLServiceAbstract::isEnabled(TLServiceAbstract& service) {
    std::lock_guard<std::recursive_mutex> lock(service.mutex_);
    return service.canBeUsed() && service.isEnabled();
}

void TLServiceAbstract::setEnabled(TLServiceAbstract& service, bool enabled) {
    std::lock_guard<std::recursive_mutex> lock(service.mutex_);
    if (!service.canBeUsed()) return;
    // A disabled SDK refuses the change unless the SDK's own enabled state is being updated, so
    // the SDK-wide toggle can still pass to its services.
    if (!TLTelemetry::isEnabled() && !TLTelemetry::sharedInstance()->isEnabledStateUpdating()) {
        TLLogError(kTLLogTag,
                   "The SDK is disabled. Re-enable the whole SDK from Telemetry first before enabling %@ service.",
                   service.serviceName());
        return;
    }
    service.setEnabled(enabled);
}

}  // namespace fm
