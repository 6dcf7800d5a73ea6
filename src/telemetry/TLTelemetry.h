#pragma once
// The SDK's single entry point. The application calls start() once at launch with its start string (the app
// secret) and the service classes; the facade configures the SDK once (secret, default transmission target
// token, HTTP client, log store, channel group and its own "Telemetry" unit), starts the services in
// descending start priority, sends one "startService" log naming them, and owns the SDK-wide switches:
// enabled, network requests allowed, log URL, maximum storage size, user id, install id and log level.
//
// The class operations are the static members. Instance operations that would share a name and parameters
// with one of them carry the suffix "OfInstance". Flags that other threads read (configured, enabled-state
// update) are atomic and the persisted switches are read without the facade's lock, so no service or
// ingestion lock is ever taken inside it in the other order.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/UUID.h"
#include "telemetry/TLLogger.h"

namespace fm {

class TLServiceAbstract;
class TLChannelGroupProtocol;
class TLChannelUnitProtocol;
class TLEventCollectorChannelDelegate;
class TLWrapperSdk;

// A service class: the way to its shared instance (TLAnalytics::sharedInstance, ...).
using TLServiceClass = std::function<std::shared_ptr<TLServiceAbstract>()>;

class TLTelemetry {
public:
    static constexpr int64_t kMinStorageSizeInBytes = 24 * 1024;
    // The application's secret: a setting of the SDK ("AppSecret") whose default is the application's value.
    static constexpr const char* kAppSecretKey = "AppSecret";
    static constexpr const char* kDefaultAppSecret = "4c7e1a92-8b3d-4f60-a5e9-2d71c0b6f3a8";
    // The ingestion's base address when the application sets none: the setting "DefaultLogUrl" (no built-in
    // host; without one logs stay in the store).
    static constexpr const char* kDefaultLogUrlKey = "DefaultLogUrl";

    // ---- class operations ----
    static std::shared_ptr<TLTelemetry> sharedInstance();
    static void resetSharedInstance();

    static void start(const std::optional<std::string>& startString, const std::vector<TLServiceClass>& services);
    static void startWithServices(const std::vector<TLServiceClass>& services);
    static void startFromLibraryWithServices(const std::vector<TLServiceClass>& services);
    static void startService(const TLServiceClass& service);
    static void configureWithAppSecret(const std::optional<std::string>& startString);
    static void configure();
    static bool isConfigured();
    static bool isRunningInTelemetryTestCloud();
    static void setLogUrl(const std::string& logUrl);
    static std::optional<std::string> logUrl();
    static void setEnabled(bool enabled);
    // Configured and enabled.
    static bool isEnabled();
    static void setNetworkRequestsAllowed(bool allowed);
    static bool isNetworkRequestsAllowed();
    static bool isAppDelegateForwarderEnabled();
    static UUID installId();
    static unsigned logLevel();
    // Sets the logger's level, then plays back the deferred trace lines.
    static void setLogLevel(unsigned level);
    static TLLogHandler logHandler();
    static void setLogHandler(TLLogHandler handler);
    static void setWrapperSdk(std::shared_ptr<TLWrapperSdk> wrapperSdk);
    static std::shared_ptr<TLWrapperSdk> wrapperSdk();
    static void setCountryCode(std::optional<std::string> countryCode);
    static std::optional<std::string> countryCode();
    static std::optional<std::string> userId();
    static void setUserId(const std::optional<std::string>& userId);
    static void setMaxStorageSize(int64_t sizeInBytes, std::function<void(bool)> completionHandler);
    // Whether a tracer is attached to this process; asked once.
    static bool isDebuggerAttached();
    static std::string sdkVersion();
    static std::string logTag() { return "Telemetry"; }
    static std::string groupId() { return "Telemetry"; }
    // The start string the application passes: the setting "AppSecret", else the application's own value.
    static std::string appSecretSetting();

    // ---- instance ----
    // Migrates the old settings keys once and registers the old archive class names.
    TLTelemetry();

    bool configureWithAppSecret(const std::optional<std::string>& appSecret,
                                const std::optional<std::string>& transmissionTargetToken, bool fromApplication);
    void start(const std::optional<std::string>& startString, const std::vector<TLServiceClass>& services,
               bool fromApplication);
    void startServices(const std::vector<TLServiceClass>& services, const std::optional<std::string>& appSecret,
                       const std::optional<std::string>& transmissionTargetToken, bool fromApplication);
    // Descending start priority; equal priorities keep their order.
    static std::vector<TLServiceClass> sortServices(const std::vector<TLServiceClass>& services);
    bool startService(const TLServiceClass& service, const std::optional<std::string>& appSecret,
                      const std::optional<std::string>& transmissionTargetToken, bool fromApplication);
    void applyPipelineEnabledState(bool enabled);
    void initializeChannelGroup();
    bool canBeUsed() const;
    void sendStartServiceLog(const std::vector<std::string>& serviceNames);
    // The environment variable "TELEMETRY_DISABLE" names the service (or "All") among its comma-separated names.
    static bool shouldDisable(const std::string& serviceName);

    bool isSdkConfigured() const { return sdkConfigured_; }
    // Marks the SDK configured without configuring it (tests of the services).
    void setSdkConfigured(bool configured) { sdkConfigured_ = configured; }
    bool isEnabledStateUpdating() const { return enabledStateUpdating_; }
    std::shared_ptr<TLChannelGroupProtocol> channelGroup() const;
    std::shared_ptr<TLChannelUnitProtocol> channelUnit() const;
    std::shared_ptr<TLEventCollectorChannelDelegate> eventCollectorChannelDelegate() const;
    std::vector<std::shared_ptr<TLServiceAbstract>> services() const;
    std::recursive_mutex& lock() const { return mutex_; }

private:
    void setLogUrlOfInstance(const std::string& logUrl);
    void setEnabledOfInstance(bool enabled);
    bool isEnabledOfInstance() const;
    void setNetworkRequestsAllowedOfInstance(bool allowed);
    bool isNetworkRequestsAllowedOfInstance() const;
    UUID installIdOfInstance();
    void setUserIdOfInstance(const std::optional<std::string>& userId);
    void setMaxStorageSizeOfInstance(int64_t sizeInBytes, std::function<void(bool)> completionHandler);

    mutable std::recursive_mutex mutex_;
    std::atomic<bool> sdkConfigured_{false};
    std::atomic<bool> configuredFromApplication_{false};
    std::atomic<bool> enabledStateUpdating_{false};
    bool setMaxStorageSizeHasBeenCalled_ = false;
    std::optional<UUID> installId_;
    std::optional<std::string> logUrl_;
    std::shared_ptr<TLChannelUnitProtocol> channelUnit_;
    std::shared_ptr<TLEventCollectorChannelDelegate> eventCollectorChannelDelegate_;
    std::shared_ptr<TLChannelGroupProtocol> channelGroup_;
    std::vector<std::shared_ptr<TLServiceAbstract>> services_;
    std::optional<std::vector<std::string>> startedServiceNames_;
    std::optional<std::string> appSecret_;
    std::optional<std::string> defaultTransmissionTargetToken_;
    std::optional<int64_t> requestedMaxStorageSizeInBytes_;
    std::function<void(bool)> maxStorageSizeCompletionHandler_;
};

}  // namespace fm
