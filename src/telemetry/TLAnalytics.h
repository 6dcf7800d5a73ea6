#pragma once
// The usage-analytics service: sessions through its session tracker, custom events and page views as logs on
// two channel units ("Analytics", and "Analytics_critical" for critical events), validation of names and
// properties before logs are stored, and the registry of transmission targets.
//
// The class operations of the service that only forward to the shared instance are reached through
// sharedInstance(); the enabled switch is TLServiceAbstract::setEnabled / isEnabled on it.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "telemetry/TLAnalyticsLogs.h"
#include "telemetry/TLServiceAbstract.h"
#include "telemetry/TLSessionTracker.h"

namespace fm {

class TLAnalytics;
class TLAnalyticsTransmissionTarget;

// Observer of the sending of events and pages; every method is optional.
class TLAnalyticsDelegate {
public:
    virtual ~TLAnalyticsDelegate() = default;
    virtual void analyticsWillSendEventLog(TLAnalytics& analytics, const std::shared_ptr<TLEventLog>& log) {}
    virtual void analyticsDidSucceedSendingEventLog(TLAnalytics& analytics, const std::shared_ptr<TLEventLog>& log) {}
    virtual void analyticsDidFailSendingEventLog(TLAnalytics& analytics, const std::shared_ptr<TLEventLog>& log,
                                                 const std::optional<Error>& error) {}
    virtual void analyticsWillSendPageLog(TLAnalytics& analytics, const std::shared_ptr<TLPageLog>& log) {}
    virtual void analyticsDidSucceedSendingPageLog(TLAnalytics& analytics, const std::shared_ptr<TLPageLog>& log) {}
    virtual void analyticsDidFailSendingPageLog(TLAnalytics& analytics, const std::shared_ptr<TLPageLog>& log,
                                                const std::optional<Error>& error) {}
};

class TLAnalytics : public TLServiceAbstract, public TLChannelDelegate, public TLSessionTrackerDelegate {
public:
    static constexpr const char* kLogTag = "TelemetryAnalytics";
    static constexpr const char* kGroupId = "Analytics";
    static constexpr const char* kCriticalGroupId = "Analytics_critical";
    static constexpr uint64_t kMinFlushInterval = 6;
    static constexpr uint64_t kMaxFlushInterval = 86400;
    static constexpr size_t kMaxEventNameLength = 256;
    static constexpr size_t kMaxPropertiesPerEvent = 20;
    static constexpr size_t kMaxPropertyLength = 125;

    // Made once, on first use.
    static std::shared_ptr<TLAnalytics> sharedInstance();
    // Stops the singleton's session tracker and forgets it; the next use makes a new one.
    static void resetSharedInstance();
    static std::string logTag() { return kLogTag; }

    // Migrates the old settings keys, registers the old archive class names, makes the session tracker.
    TLAnalytics();
    // Its transmission targets end with it.
    ~TLAnalytics() override;

    std::string groupId() const override { return kGroupId; }
    std::string className() const override { return "TLAnalytics"; }
    bool isAppSecretRequired() const override { return false; }
    TLChannelUnitConfigurationPtr channelUnitConfiguration() const override { return channelUnitConfiguration_; }

    void startWithChannelGroup(std::shared_ptr<TLChannelGroupProtocol> channelGroup,
                               std::optional<std::string> appSecret, std::optional<std::string> transmissionTargetToken,
                               bool fromApplication) override;
    void updateConfigurationWithAppSecret(std::optional<std::string> appSecret,
                                          std::optional<std::string> transmissionTargetToken) override;
    void applyEnabledState(bool enabled) override;
    // The base switch, then the same value for every transmission target.
    void setEnabled(bool enabled) override;

    // ---- tracking ----
    static void trackEvent(const std::string& name, const std::optional<Value::Dictionary>& properties = std::nullopt,
                           uint32_t flags = 1);
    static void trackEvent(const std::string& name, const std::shared_ptr<TLEventProperties>& properties,
                           uint32_t flags = 1);
    static void trackPage(const std::string& name);
    void trackEvent(const std::optional<std::string>& name, const std::optional<Value::Dictionary>& properties,
                    const std::shared_ptr<TLAnalyticsTransmissionTarget>& target, uint32_t flags);
    void trackEvent(const std::optional<std::string>& name, std::shared_ptr<TLEventProperties> properties,
                    std::shared_ptr<TLAnalyticsTransmissionTarget> target, uint32_t flags);
    void trackPage(const std::optional<std::string>& name, const std::optional<Value::Dictionary>& properties);
    // To the critical unit when the flags hold 2, else to the normal one.
    void sendLog(const TLLogPtr& log, uint32_t flags);
    // String values only; other keys and values are dropped (absent values and non-string keys with a warning).
    static Value::Dictionary removeInvalidProperties(const Value::Dictionary& properties);

    void pause();
    void resume();
    // From 6 s to one day, and only before the service starts.
    void setTransmissionInterval(uint64_t seconds);
    uint64_t transmissionInterval() const { return flushInterval_; }
    void setDelegate(std::shared_ptr<TLAnalyticsDelegate> delegate);
    void setAutoPageTrackingEnabled(bool enabled) { autoPageTrackingEnabled_ = enabled; }
    bool isAutoPageTrackingEnabled() const { return autoPageTrackingEnabled_; }
    void startSession() { sessionTracker_->startSession(); }
    void enableManualSessionTracker() { sessionTracker_->enableManualSessionTracker(); }

    // ---- transmission targets ----
    std::shared_ptr<TLAnalyticsTransmissionTarget> transmissionTargetForToken(const std::string& token);
    std::shared_ptr<TLAnalyticsTransmissionTarget> createTransmissionTargetForToken(const std::string& token);
    void pauseTransmissionTargetForToken(const std::string& token);
    void resumeTransmissionTargetForToken(const std::string& token);
    std::shared_ptr<TLAnalyticsTransmissionTarget> defaultTransmissionTarget() const {
        return defaultTransmissionTarget_;
    }

    // ---- validation of event and page logs (on the channel queue) ----
    bool validateLog(TLLogWithNameAndProperties& log);
    static std::optional<std::string> validateEventName(const std::optional<std::string>& name,
                                                        const std::string& logType);
    static std::shared_ptr<TLEventProperties> validateTelemetryEventProperties(
        const std::shared_ptr<TLEventProperties>& properties);
    static std::shared_ptr<TLTypedProperty> validateTelemetryTypedProperty(
        const std::shared_ptr<TLTypedProperty>& property);
    static std::string validateTelemetryPropertyName(const std::string& name);
    static std::string validateTelemetryStringTypedPropertyValue(const std::string& value);

    // ---- observers ----
    bool channelUnitShouldFilterLog(TLChannelUnitProtocol& unit, const TLLogPtr& log) override;
    void channelWillSendLog(TLChannelProtocol& channel, const TLLogPtr& log) override;
    void channelDidSucceedSendingLog(TLChannelProtocol& channel, const TLLogPtr& log) override;
    void channelDidFailSendingLog(TLChannelProtocol& channel, const TLLogPtr& log,
                                  const std::optional<Error>& error) override;
    void sessionTrackerProcessLog(TLSessionTracker& sessionTracker, const TLLogPtr& log) override;

    std::shared_ptr<TLSessionTracker> sessionTracker() const { return sessionTracker_; }
    std::shared_ptr<TLChannelUnitProtocol> criticalChannelUnit() const { return criticalChannelUnit_; }

private:
    std::shared_ptr<TLAnalytics> self() { return std::static_pointer_cast<TLAnalytics>(shared_from_this()); }
    std::shared_ptr<TLAnalyticsDelegate> delegate();
    std::shared_ptr<TLChannelUnitProtocol> eventCollectorUnit(bool critical);

    bool autoPageTrackingEnabled_ = false;
    TLChannelUnitConfigurationPtr channelUnitConfiguration_;
    std::shared_ptr<TLSessionTracker> sessionTracker_;
    std::shared_ptr<TLAnalyticsDelegate> delegate_;
    uint64_t flushInterval_ = kMinFlushInterval;
    std::map<std::string, std::shared_ptr<TLAnalyticsTransmissionTarget>> transmissionTargets_;
    std::shared_ptr<TLAnalyticsTransmissionTarget> defaultTransmissionTarget_;
    std::shared_ptr<TLChannelUnitProtocol> eventCollectorChannelUnit_;
    std::shared_ptr<TLChannelUnitProtocol> eventCollectorCriticalChannelUnit_;
    std::shared_ptr<TLChannelUnitProtocol> criticalChannelUnit_;
};

// Page views tracked from the application's view controllers. Without method replacement, the shell reports
// each view controller that is about to appear (by class name) once the category is active.
class TLAnalyticsCategory {
public:
    static void activateCategory();
    static bool isActive();
    // "AppViewController" -> "App"; split, tab and page controllers are not pages.
    static std::optional<std::string> pageNameForViewControllerClassName(const std::string& className);
    // Tracks the page when the service is available, else keeps it as the missed page.
    static void viewWillAppear(const std::string& viewControllerClassName);
    static std::optional<std::string> missedPageViewName();
    static void setMissedPageViewName(std::optional<std::string> name);
};

}  // namespace fm
