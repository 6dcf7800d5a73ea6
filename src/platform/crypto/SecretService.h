#pragma once
// The desktop's Secret Service (the keyring behind the session bus), reached through libsecret. Items are
// (service, account) pairs holding any bytes. Results are the key store's status numbers (KeyStore.h).
#include <cstdint>
#include <string>

namespace fm::secret_service {

// Whether a Secret Service answers on the session bus; `why` says why not. Starts no bus of its own (a service
// that the bus starts on demand counts as answering).
bool available(std::string* why);

int32_t lookup(const std::string& service, const std::string& account, std::string* value);
// Creates or replaces the item.
int32_t store(const std::string& service, const std::string& account, const std::string& value);
// Removes the item, or (account empty) every item of the service; not found when there was none.
int32_t clear(const std::string& service, const std::string& account);

}  // namespace fm::secret_service
