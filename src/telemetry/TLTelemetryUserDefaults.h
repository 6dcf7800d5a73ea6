#pragma once
// The SDK's settings: the application's user defaults with every key prefixed "TMTelemetry", and the one-time
// migration of keys written by earlier versions of the SDK.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/UserDefaults.h"

namespace fm {

// In a migration table: every key that begins with the prefix.
struct TLUserDefaultsPrefixKey {
    std::string keyPrefix;
    explicit TLUserDefaultsPrefixKey(std::string prefix) : keyPrefix(std::move(prefix)) {}
};

// New key (as stored, prefix included) and where its value comes from: an old key, or every key with a prefix
// (each moved to the new key followed by the rest of the old key).
using TLMigrationSource = std::variant<std::string, TLUserDefaultsPrefixKey>;
using TLMigrationTable = std::vector<std::pair<std::string, TLMigrationSource>>;

class TLTelemetryUserDefaults {
public:
    static TLTelemetryUserDefaults& shared();
    // The store keeps no state of its own; kept for symmetry with the other singletons.
    static void resetSharedInstance() {}
    // Settings in another store (tests); null goes back to the standard user defaults.
    static void setBackingStore(UserDefaults* store);

    Value objectForKey(const std::string& key) const;
    void setObject(const Value& value, const std::string& key);
    void removeObjectForKey(const std::string& key);
    // "TMTelemetry" + key.
    static std::string getTelemetryKeyFrom(const std::string& key);

    // Moves the table's old keys to their new keys, once per service (marker "310<service>UserDefaultsMigratedKey"
    // in the SDK's settings, written after the whole table was handled).
    void migrateKeys(const TLMigrationTable& table, const std::string& service);
    // Writes the value under the new key exactly as given and removes the old key; nothing for a null value.
    void swapKeys(const std::string& oldKey, const std::string& newKey, const Value& value);

private:
    UserDefaults& store() const;
};

}  // namespace fm
