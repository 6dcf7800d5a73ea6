#pragma once
// Transmission targets address events to a Common Schema tenant (named by a target token whose text before
// the first "-" is the target key). Targets form a tree under the analytics service; each has an enabled state
// persisted as "AnalyticsIsEnabled/<target key>", a pause state in the event collector units, and a property
// configurator whose values override fields of its Common Schema logs, inherited down the tree.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "telemetry/TLChannel.h"
#include "telemetry/TLEventProperties.h"

namespace fm {

class TLAnalyticsTransmissionTarget;

// Supplied by the host: authentication tickets for the event collector.
class TLAuthenticationProvider {
public:
    virtual ~TLAuthenticationProvider() = default;
    virtual void acquireTokenAsync() = 0;
    virtual std::string ticketKeyHash() const = 0;
    virtual void checkTokenExpiry() = 0;
};

// Overrides of the Common Schema logs of one target, and event properties added to its events.
class TLPropertyConfigurator : public Object, public TLChannelDelegate {
public:
    explicit TLPropertyConfigurator(const std::shared_ptr<TLAnalyticsTransmissionTarget>& transmissionTarget);

    void setAppVersion(std::optional<std::string> appVersion);
    void setAppName(std::optional<std::string> appName);
    void setAppLocale(std::optional<std::string> appLocale);
    // Kept (with "c:" put in front when it has no prefix) only when valid for the event collector.
    void setUserId(const std::optional<std::string>& userId);
    std::optional<std::string> appVersion() const;
    std::optional<std::string> appName() const;
    std::optional<std::string> appLocale() const;
    std::optional<std::string> userId() const;
    std::optional<std::string> deviceId() const;

    void setEventPropertyString(const std::optional<std::string>& value, const std::optional<std::string>& key);
    void setEventPropertyDouble(double value, const std::optional<std::string>& key);
    void setEventPropertyInt64(int64_t value, const std::optional<std::string>& key);
    void setEventPropertyBool(bool value, const std::optional<std::string>& key);
    void setEventPropertyDate(const std::optional<double>& value, const std::optional<std::string>& key);
    void removeEventPropertyForKey(const std::optional<std::string>& key);
    std::shared_ptr<TLEventProperties> eventProperties() const { return eventProperties_; }
    // Copies its own entries whose names the container lacks.
    void mergeTypedPropertiesWith(TLEventProperties& properties);

    // "u:" and an identifier of this machine for this application; none when it cannot be read.
    static std::optional<std::string> getDeviceIdentifier();
    void collectDeviceId();

    void channelPrepareLog(TLChannelProtocol& channel, const TLLogPtr& log) override;
    std::string className() const override { return "TLPropertyConfigurator"; }

private:
    std::weak_ptr<TLAnalyticsTransmissionTarget> transmissionTarget_;
    std::optional<std::string> appVersion_, appName_, appLocale_, userId_, deviceId_;
    std::shared_ptr<TLEventProperties> eventProperties_ = std::make_shared<TLEventProperties>();
};

class TLAnalyticsTransmissionTarget : public Object, public TLChannelDelegate {
public:
    // Registers the configurator, then the target, as observers of the channel group. A target whose parent
    // (or, for a root, the analytics service) is disabled starts disabled.
    static std::shared_ptr<TLAnalyticsTransmissionTarget> make(const std::string& token,
                                                               std::shared_ptr<TLAnalyticsTransmissionTarget> parent,
                                                               std::shared_ptr<TLChannelGroupProtocol> channelGroup);

    void trackEvent(const std::string& name, const std::optional<Value::Dictionary>& properties = std::nullopt,
                    uint32_t flags = 1);
    void trackEvent(const std::string& name, const std::shared_ptr<TLEventProperties>& properties, uint32_t flags = 1);
    // The child for the token, made on first use.
    std::shared_ptr<TLAnalyticsTransmissionTarget> transmissionTargetForToken(const std::string& token);

    bool isEnabled();
    // Stored only when it changes and, for enabling, when the parent chain is enabled; children always follow.
    void setEnabled(bool enabled);
    void pause();
    void resume();
    // The parent's enabled state; for a root, the analytics service's.
    bool isImmediateParent();

    void channelPrepareLog(TLChannelProtocol& channel, const TLLogPtr& log) override;

    // Lets go of the children and theirs (which hold their parents): the service that made the tree calls it
    // when it ends, so that the tree ends with it.
    void releaseChildTransmissionTargets();

    static void addAuthenticationProvider(std::shared_ptr<TLAuthenticationProvider> provider);
    static std::shared_ptr<TLAuthenticationProvider> authenticationProvider();
    static void setAuthenticationProvider(std::shared_ptr<TLAuthenticationProvider> provider);

    std::shared_ptr<TLPropertyConfigurator> propertyConfigurator() const { return propertyConfigurator_; }
    std::shared_ptr<TLAnalyticsTransmissionTarget> parentTarget() const { return parentTarget_; }
    const std::string& isEnabledKey() const { return isEnabledKey_; }
    const std::string& transmissionTargetToken() const { return transmissionTargetToken_; }
    std::shared_ptr<TLChannelGroupProtocol> channelGroup() const { return channelGroup_; }
    std::string className() const override { return "TLAnalyticsTransmissionTarget"; }

private:
    TLAnalyticsTransmissionTarget() = default;

    std::shared_ptr<TLPropertyConfigurator> propertyConfigurator_;
    std::shared_ptr<TLAnalyticsTransmissionTarget> parentTarget_;
    std::map<std::string, std::shared_ptr<TLAnalyticsTransmissionTarget>> childTransmissionTargets_;
    std::string isEnabledKey_;
    std::shared_ptr<TLChannelGroupProtocol> channelGroup_;
    std::string transmissionTargetToken_;
};

}  // namespace fm
