#pragma once
// The SDK-wide state the pipeline consults: the log tag and level, whether the SDK is configured and enabled,
// and whether network requests are allowed. Start-up fills it in.
#include <mutex>
#include <string>

namespace fm {

class TLTelemetry {
public:
    static TLTelemetry& sharedInstance();

    static std::string logTag() { return "Telemetry"; }
    static unsigned logLevel();
    // Sets the logger's level, then plays back the deferred trace lines.
    static void setLogLevel(unsigned level);
    // The whole SDK's switch (setting "TelemetryIsEnabled", enabled when absent).
    static bool isEnabled();
    static bool isAppDelegateForwarderEnabled();

    bool isSdkConfigured() const;
    void setSdkConfigured(bool configured);
    bool isEnabledStateUpdating() const;
    void setEnabledStateUpdating(bool updating);
    // Setting "NetworkRequestsAllowed", allowed when absent.
    bool isNetworkRequestsAllowed() const;
    void setNetworkRequestsAllowedValue(bool allowed);

    std::recursive_mutex& lock() const { return mutex_; }

private:
    mutable std::recursive_mutex mutex_;
    bool sdkConfigured_ = false;
    bool enabledStateUpdating_ = false;
};

}  // namespace fm
