#pragma once
// The base of the SDK's services: the persisted enabled state ("<group id>IsEnabled"), the start parameters
// and the service's channel unit in the shared channel group.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "telemetry/TLChannel.h"

namespace fm {

class TLServiceAbstract : public Object {
public:
    ~TLServiceAbstract() override = default;

    // Supplied by each service.
    virtual std::string groupId() const = 0;
    virtual TLChannelUnitConfigurationPtr channelUnitConfiguration() const { return nullptr; }
    virtual int initializationPriority() const { return 500; }
    virtual bool isAppSecretRequired() const { return true; }
    // The class name less its first two characters ("Analytics" for TLAnalytics).
    virtual std::string serviceName() const;

    std::string isEnabledKey() const { return groupId() + "IsEnabled"; }
    // The stored switch; enabled when nothing is stored.
    bool isEnabled() const;
    virtual void setEnabled(bool enabled);
    virtual void applyEnabledState(bool enabled);
    bool canBeUsed() const;
    bool isAvailable() const { return isEnabled() && isStarted(); }
    bool isStarted() const { return started_; }
    bool isStartedFromApplication() const { return startedFromApplication_; }

    virtual void startWithChannelGroup(std::shared_ptr<TLChannelGroupProtocol> channelGroup,
                                       std::optional<std::string> appSecret,
                                       std::optional<std::string> transmissionTargetToken, bool fromApplication);
    virtual void updateConfigurationWithAppSecret(std::optional<std::string> appSecret,
                                                  std::optional<std::string> transmissionTargetToken);

    // The class operations, on a service's shared instance (they hold its lock).
    static bool isEnabled(TLServiceAbstract& sharedInstance);
    static void setEnabled(TLServiceAbstract& sharedInstance, bool enabled);

    std::shared_ptr<TLChannelGroupProtocol> channelGroup() const { return channelGroup_; }
    std::shared_ptr<TLChannelUnitProtocol> channelUnit() const { return channelUnit_; }
    const std::optional<std::string>& appSecret() const { return appSecret_; }
    const std::optional<std::string>& defaultTransmissionTargetToken() const { return defaultTransmissionTargetToken_; }
    std::recursive_mutex& lock() { return mutex_; }

protected:
    bool startedFromApplication_ = false;
    bool started_ = false;
    std::shared_ptr<TLChannelGroupProtocol> channelGroup_;
    std::shared_ptr<TLChannelUnitProtocol> channelUnit_;
    std::optional<std::string> appSecret_;
    std::optional<std::string> defaultTransmissionTargetToken_;

private:
    std::recursive_mutex mutex_;
};

}  // namespace fm
