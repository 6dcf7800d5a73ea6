/*
 * Reaches the desktop keyring through libsecret's blocking calls, each item found by two string
 * attributes, service and account, under one schema. available() first makes sure a session bus is
 * configured, from the environment or a socket in the runtime folder, and only then asks for the
 * service, so no bus is ever launched from here. lookup, store and clear pass the schema with the
 * two attributes and turn libsecret's answers into the key store's status numbers. Every error
 * goes through failed(), which logs the library's message, frees the GError and answers kIOError.
 */
#include "platform/crypto/SecretService.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/crypto/KeyStore.h"
#include "platform/foundation/Log.h"

namespace fm::secret_service {

namespace {

// With no flags set, lookups also match the schema's name, so only items stored under this schema
// are found; the entry with a null name ends the attribute list, and the trailing nulls fill the
// reserved fields.
const SecretSchema kSchema = {"com.tarnwick.fablemark.Secret",
                              SECRET_SCHEMA_NONE,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// Logs a failed call (the service's message names the operation, never a value) and answers an I/O error.
int32_t failed(const char* what, GError* error) {
    // `error` may be null here, when a store answers false without setting one.
    logLine(std::string("Secret Service: ") + what + " failed: " + (error ? error->message : "unknown error"));
    // The GError is freed here, so callers must not touch it after calling this.
    if (error) g_error_free(error);
    return KeyStore::kIOError;
}

bool sessionBusConfigured() {
    // A non-empty address counts as configured, without checking that anything listens there.
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    // The per-user bus of systemd sessions.
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    // Only a socket at $XDG_RUNTIME_DIR/bus counts: a missing path or a regular file answers
    // false.
    return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

bool available(std::string* why) {
    // Without a configured bus the library would try to launch one for the display: never start a bus here.
    if (!sessionBusConfigured()) {
        if (why) *why = "no session bus";
        return false;
    }
    GError* error = nullptr;
    // Opening a session is only a probe: the reference is dropped at once, and each later call
    // reaches the service on its own.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
        // The message is copied into `why` before the error is freed.
        if (why) *why = error ? error->message : "no answer";
        if (error) g_error_free(error);
        return false;
    }
    g_object_unref(service);
    return true;
}

int32_t lookup(const std::string& service, const std::string& account, std::string* value) {
    GError* error = nullptr;
    // A failed call also answers null, so the error is checked before null is read as "not found".
    SecretValue* found = secret_password_lookup_binary_sync(&kSchema, nullptr, &error, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
    if (error) return failed("lookup", error);
    if (!found) return KeyStore::kItemNotFound;
    gsize length = 0;
    const gchar* bytes = secret_value_get(found, &length);
    // Assigning by length keeps values that hold zero bytes; a null `value` makes this a mere
    // existence check.
    if (value) value->assign(bytes, length);
    secret_value_unref(found);
    return KeyStore::kSuccess;
}

int32_t store(const std::string& service, const std::string& account, const std::string& value) {
    GError* error = nullptr;
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "application/octet-stream");
    std::string label = "Fablemark: " + service + " (" + account + ")";
    // libsecret updates an item whose attributes already match, so storing twice replaces rather
    // than duplicates.
    gboolean stored = secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                                        nullptr, &error, "service", service.c_str(), "account",
                                                        account.c_str(), nullptr);
    secret_value_unref(secret);
    // Both are checked: a false answer with no error still fails, logged as an unknown error.
    if (!stored || error) return failed("store", error);
    return KeyStore::kSuccess;
}

int32_t clear(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    // With an empty account only the service attribute is matched, so every item of that service
    // goes.
    gboolean removed = account.empty()
                           ? secret_password_clear_sync(&kSchema, nullptr, &error, "service", service.c_str(), nullptr)
                           : secret_password_clear_sync(&kSchema, nullptr, &error, "service", service.c_str(),
                                                        "account", account.c_str(), nullptr);
    if (error) return failed("removal", error);
    // A call that matched nothing answers false without an error, which becomes kItemNotFound.
    return removed ? KeyStore::kSuccess : KeyStore::kItemNotFound;
}

}  // namespace fm::secret_service
