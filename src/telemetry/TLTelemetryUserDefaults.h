#pragma once
// The SDK's settings: the application's user defaults with every key prefixed "TMTelemetry".
#include <string>

#include "platform/foundation/UserDefaults.h"

namespace fm {

class TLTelemetryUserDefaults {
public:
    static TLTelemetryUserDefaults& shared();
    // Settings in another store (tests); null goes back to the standard user defaults.
    static void setBackingStore(UserDefaults* store);

    Value objectForKey(const std::string& key) const;
    void setObject(const Value& value, const std::string& key);
    void removeObjectForKey(const std::string& key);
    // "TMTelemetry" + key.
    static std::string getTelemetryKeyFrom(const std::string& key);

private:
    UserDefaults& store() const;
};

}  // namespace fm
