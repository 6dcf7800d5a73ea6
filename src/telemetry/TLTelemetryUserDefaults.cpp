/*
 * Every key is prefixed with kTLUserDefaultsPrefix and stored in the backing store when one is
 * set, otherwise in the standard user defaults. Migration runs once per service and is gated by a
 * marker setting built from the service name. Old keys are read and moved under their raw,
 * unprefixed names. The marker is written only after the whole table is handled, so a run that
 * stops partway repeats on the next call.
 */
#include "telemetry/TLTelemetryUserDefaults.h"

#include <atomic>

#include "platform/foundation/Text.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"

namespace fm {

namespace {
// Atomic so a test can swap the store while other threads read settings; null selects the standard
// user defaults.
std::atomic<UserDefaults*> backing{nullptr};
}

TLTelemetryUserDefaults& TLTelemetryUserDefaults::shared() {
    // Allocated once and never deleted, so the returned reference stays valid even while other
    // statics are being destroyed.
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

void TLTelemetryUserDefaults::migrateKeys(const TLMigrationTable& table, const std::string& service) {
    const std::string marker = format("310%@UserDefaultsMigratedKey", service);
    // Any non-null value under the marker counts as already migrated, whatever its type.
    if (!objectForKey(marker).isNull()) return;
    TLLogVerbose(kTLLogTag, "Migrating the old NSDefaults keys to new ones.");
    for (const auto& [newKey, source] : table) {
        if (const auto* oldKey = std::get_if<std::string>(&source)) {
            // A missing old key yields a null value, and swapKeys then leaves both keys untouched.
            swapKeys(*oldKey, newKey, store().objectForKey(*oldKey));
            continue;
        }
        const std::string& prefix = std::get<TLUserDefaultsPrefixKey>(source).keyPrefix;
        for (const auto& [key, value] : store().dictionaryRepresentation()) {
            // Keys in the raw store that are not text are skipped.
            if (!key.isString()) continue;
            const std::string& k = key.asString();
            // Only keys that begin with the prefix are moved. For example, with prefix "Old" and
            // new key "TMTelemetryNew", the stored key "OldRate" moves to "TMTelemetryNewRate".
            if (k.compare(0, prefix.size(), prefix) != 0) continue;
            swapKeys(k, newKey + k.substr(prefix.size()), value);
        }
    }
    setObject(Value(true), marker);
}

void TLTelemetryUserDefaults::swapKeys(const std::string& oldKey, const std::string& newKey, const Value& value) {
    if (value.isNull()) return;
    store().setObject(value, newKey);
    store().removeObjectForKey(oldKey);
    TLLogVerbose(kTLLogTag, "Migrating key %@ -> %@", oldKey, newKey);
}

}  // namespace fm
