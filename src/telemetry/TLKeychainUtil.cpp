/*
 * Stores, reads and deletes strings in a key store, each item addressed by a service and a key,
 * and logs every outcome with the store's status code. Every operation goes through store(), which
 * uses the injected store when one is set and the default store otherwise, so setKeyStore must be
 * called before the operations it should affect.
 */
#include "telemetry/TLKeychainUtil.h"

#include <atomic>

#include "platform/crypto/KeyStore.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {
// Atomic so that a store swapped from another thread is seen whole; the pointer is only borrowed
// and is never deleted here.
std::atomic<KeyStore*> injected{nullptr};
KeyStore& store() {
    KeyStore* s = injected.load();
    return s ? *s : KeyStore::defaultStore();
}
}  // namespace

std::string TLKeychainUtil::defaultServiceName() {
    // Computed once, on the first call; a later change of the bundle identifier is not seen.
    static const std::string name = TLUtility::bundleIdentifier() + ".Telemetry";
    return name;
}

void TLKeychainUtil::setKeyStore(KeyStore* s) { injected = s; }

bool TLKeychainUtil::storeString(const std::string& string, const std::string& key, const std::string& service) {
    // An existing item makes add report a duplicate. The old item is removed and the add is tried
    // once more, so storing overwrites instead of failing.
    int32_t status = store().add(service, key, string);
    if (status == KeyStore::kDuplicateItem) {
        store().remove(service, key);
        status = store().add(service, key, string);
    }
    if (status == KeyStore::kSuccess) {
        TLLogVerbose(kTLLogTag, "Stored a string with key='%@', service='%@' to keychain.", key, service);
        return true;
    }
    TLLogWarning(kTLLogTag, "Failed to store item with key='%@', service='%@' to keychain. OS Status code %i", key,
                 service, status);
    return false;
}

std::optional<std::string> TLKeychainUtil::stringForKey(const std::string& key, const std::string& service,
                                                        int32_t* statusCode) {
    std::string value;
    int32_t status = store().copyMatching(service, key, &value);
    // The status is written even on success, so a caller can tell why a read returned none.
    if (statusCode) *statusCode = status;
    if (status != KeyStore::kSuccess) {
        TLLogWarning(kTLLogTag, "Failed to retrieve item with key='%@', service='%@' from keychain. OS Status code %i",
                     key, service, status);
        return std::nullopt;
    }
    TLLogVerbose(kTLLogTag, "Retrieved a string with key='%@', service='%@' from keychain.", key, service);
    return value;
}

std::optional<std::string> TLKeychainUtil::deleteStringForKey(const std::string& key, const std::string& service) {
    // Reads first so the deleted value can be returned; an item that cannot be read is left alone
    // and none is returned.
    auto existing = stringForKey(key, service);
    if (!existing) return std::nullopt;
    int32_t status = store().remove(service, key);
    if (status != KeyStore::kSuccess) {
        TLLogWarning(kTLLogTag, "Failed to delete item with key='%@', service='%@' from keychain. OS Status code %i",
                     key, service, status);
        return std::nullopt;
    }
    TLLogVerbose(kTLLogTag, "Deleted a string with key='%@', service='%@' from keychain.", key, service);
    return existing;
}

// Only items of the default service are removed; other services stay untouched.
bool TLKeychainUtil::clear() { return store().removeAll(defaultServiceName()) == KeyStore::kSuccess; }

}  // namespace fm
