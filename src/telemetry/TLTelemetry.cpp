#include "telemetry/TLTelemetry.h"

#include "telemetry/TLDelegateForwarder.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLTelemetryUserDefaults.h"

namespace fm {

TLTelemetry& TLTelemetry::sharedInstance() {
    static TLTelemetry* instance = new TLTelemetry;
    return *instance;
}

unsigned TLTelemetry::logLevel() { return TLLogger::currentLogLevel(); }

void TLTelemetry::setLogLevel(unsigned level) {
    TLLogger::setCurrentLogLevel(level);
    TLDelegateForwarder::flushTraceBuffer();
}

bool TLTelemetry::isEnabled() {
    std::lock_guard<std::recursive_mutex> lock(sharedInstance().mutex_);
    Value v = TLTelemetryUserDefaults::shared().objectForKey("TelemetryIsEnabled");
    return v.isNumber() ? v.asBool() : true;
}

bool TLTelemetry::isAppDelegateForwarderEnabled() { return TLAppDelegateForwarder::sharedInstance()->isEnabled(); }

bool TLTelemetry::isSdkConfigured() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return sdkConfigured_;
}

void TLTelemetry::setSdkConfigured(bool configured) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sdkConfigured_ = configured;
}

bool TLTelemetry::isEnabledStateUpdating() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return enabledStateUpdating_;
}

void TLTelemetry::setEnabledStateUpdating(bool updating) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enabledStateUpdating_ = updating;
}

bool TLTelemetry::isNetworkRequestsAllowed() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Value v = TLTelemetryUserDefaults::shared().objectForKey("NetworkRequestsAllowed");
    return v.isNumber() ? v.asBool() : true;
}

void TLTelemetry::setNetworkRequestsAllowedValue(bool allowed) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    TLTelemetryUserDefaults::shared().setObject(Value(allowed), "NetworkRequestsAllowed");
}

}  // namespace fm
