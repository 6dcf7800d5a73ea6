#include "telemetry/TLTelemetryUserDefaults.h"

#include <atomic>

#include "telemetry/TLConstants.h"

namespace fm {

namespace {
std::atomic<UserDefaults*> backing{nullptr};
}

TLTelemetryUserDefaults& TLTelemetryUserDefaults::shared() {
    static TLTelemetryUserDefaults* instance = new TLTelemetryUserDefaults;
    return *instance;
}

void TLTelemetryUserDefaults::setBackingStore(UserDefaults* store) { backing = store; }

UserDefaults& TLTelemetryUserDefaults::store() const {
    UserDefaults* s = backing.load();
    return s ? *s : UserDefaults::standardUserDefaults();
}

std::string TLTelemetryUserDefaults::getTelemetryKeyFrom(const std::string& key) { return kTLUserDefaultsPrefix + key; }

Value TLTelemetryUserDefaults::objectForKey(const std::string& key) const {
    return store().objectForKey(getTelemetryKeyFrom(key));
}

void TLTelemetryUserDefaults::setObject(const Value& value, const std::string& key) {
    store().setObject(value, getTelemetryKeyFrom(key));
}

void TLTelemetryUserDefaults::removeObjectForKey(const std::string& key) {
    store().removeObjectForKey(getTelemetryKeyFrom(key));
}

}  // namespace fm
