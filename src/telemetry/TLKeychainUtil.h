#pragma once
// Short strings of the SDK in the key store, one item per (service, key); the default service is the
// application's identifier followed by ".Telemetry".
#include <cstdint>
#include <optional>
#include <string>

namespace fm {

class KeyStore;

class TLKeychainUtil {
public:
    static std::string defaultServiceName();
    // The store used (tests give one in a folder of their own; null restores the default).
    static void setKeyStore(KeyStore* store);

    static bool storeString(const std::string& string, const std::string& key, const std::string& service);
    static bool storeString(const std::string& string, const std::string& key) {
        return storeString(string, key, defaultServiceName());
    }
    static std::optional<std::string> stringForKey(const std::string& key, const std::string& service,
                                                   int32_t* statusCode = nullptr);
    static std::optional<std::string> stringForKey(const std::string& key, int32_t* statusCode = nullptr) {
        return stringForKey(key, defaultServiceName(), statusCode);
    }
    static std::optional<std::string> deleteStringForKey(const std::string& key, const std::string& service);
    static std::optional<std::string> deleteStringForKey(const std::string& key) {
        return deleteStringForKey(key, defaultServiceName());
    }
    // Deletes every item of the default service; false when there was none.
    static bool clear();
};

}  // namespace fm
