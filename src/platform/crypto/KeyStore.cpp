/*
 * Keeps secrets by service and account, either in the Secret Service or in one JSON file per
 * service under a folder, with base64 values, a 0700 folder and 0600 files. Every public call
 * takes mutex_, decides the backend once (secretServiceLocked caches the probe), and, when the
 * Secret Service answers, first moves that service's file items into it (moveFileItemsLocked, once
 * per service). Lookups and removals then consult the Secret Service before the file. Items that
 * could not be moved stay in the file and are still found there.
 */
#include "platform/crypto/KeyStore.h"

#include <sys/stat.h>

#include "platform/crypto/SecretService.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Log.h"

namespace fm {

namespace {

// Items of one service: account -> value, in the order added. The file is JSON {"items": {account: base64}}.
struct Items {
    Value::Dictionary entries;
};

enum class ReadResult { Ok, Missing, Failed };

// Answers Failed only when an existing file cannot be read. A damaged file is moved aside and
// counts as Missing, so the caller starts with no items. Entries whose account or value is not a
// string, or whose base64 does not decode, are skipped without notice.
ReadResult readItems(const std::string& path, Items& items) {
    if (!files::fileExists(path)) return ReadResult::Missing;
    auto text = files::readTextFile(path);
    if (!text) return ReadResult::Failed;
    auto parsed = parseJSON(*text);
    if (!parsed || !parsed->isDictionary() || !(*parsed)["items"].isDictionary()) {
        // Keep the damaged file for inspection rather than overwrite it, and start afresh.
        logLine("Key store file " + path + " is damaged; moved aside to " + path + ".corrupt");
        // An earlier .corrupt copy is removed first, so only the latest damaged file is kept.
        files::removeItem(path + ".corrupt");
        files::moveItem(path, path + ".corrupt");
        return ReadResult::Missing;
    }
    for (const auto& [account, value] : (*parsed)["items"].asDictionary()) {
        if (!account.isString() || !value.isString()) continue;
        auto bytes = base64Decode(value.asString());
        if (!bytes) continue;
        items.entries.set(account, std::string(bytes->begin(), bytes->end()));
    }
    return ReadResult::Ok;
}

// The status of reading an existing service file: success, not found (no file) or an I/O error.
int32_t readExisting(const std::string& path, Items& items) {
    switch (readItems(path, items)) {
    case ReadResult::Failed: return KeyStore::kIOError;
    case ReadResult::Missing: return KeyStore::kItemNotFound;
    case ReadResult::Ok: break;
    }
    return KeyStore::kSuccess;
}

bool writeItems(const std::string& folder, const std::string& path, const Items& items) {
    // The chmod after creating the folder sets 0700 also on a folder that already existed; its
    // result is not checked.
    if (!files::createDirectory(folder, true, nullptr, 0700)) return false;
    ::chmod(folder.c_str(), 0700);
    // No items means no file: the file is deleted rather than written empty, and a file that is
    // already absent counts as success.
    if (items.entries.empty()) {
        return !files::fileExists(path) || files::removeItem(path);
    }
    Value::Dictionary encoded;
    for (const auto& [account, value] : items.entries) {
        const std::string& v = value.asString();
        encoded.set(account, base64Encode(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
    }
    Value::Dictionary root;
    root.set("items", Value(std::move(encoded)));
    auto json = toJSON(Value(std::move(root)));
    if (!json) return false;
    // Success depends on the file ending up 0600 as well as on it being written.
    if (!files::writeFile(path, *json, true, nullptr, 0600)) return false;
    return ::chmod(path.c_str(), 0600) == 0;
}

}  // namespace

KeyStore& KeyStore::defaultStore() {
    // A heap object that is never deleted, so it outlives static destructors; the function-local
    // static makes its creation run once even across threads.
    static KeyStore* store = new KeyStore(defaultFolder(), Backend::Automatic);
    return *store;
}

std::string KeyStore::defaultFolder() {
    return files::appendingPathComponent(files::appendingPathComponent(files::dataHome(), "fablemark"), "keys");
}

KeyStore::KeyStore(std::string folder, Backend backend) : folder_(std::move(folder)), backend_(backend) {}

bool KeyStore::usesSecretService() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return secretServiceLocked();
}

// Caller holds mutex_. The File backend never uses the Secret Service; any other backend probes it
// on first use, caches the answer for the store's life, and logs the warning once when it is
// absent.
bool KeyStore::secretServiceLocked() const {
    if (backend_ == Backend::File) return false;
    if (!secretService_) {
        std::string why;
        secretService_ = secret_service::available(&why);
        if (!*secretService_)
            logLine("Warning: no Secret Service (" + why + "); secrets are kept in files under " + folder_ +
                    ", readable by anything running as this user");
    }
    return *secretService_;
}

void KeyStore::moveFileItemsLocked(const std::string& service) const {
    // The service is marked before its file is read, so a failed read or a partly failed move is
    // not retried for this store. Items that fail to store stay in the file. The file is rewritten
    // only when something moved, and deleted when everything did.
    if (!moved_.insert(service).second) return;
    const std::string path = filePathForService(service);
    Items items;
    if (readItems(path, items) != ReadResult::Ok) return;
    // A file item is the newer one: files are written only while the Secret Service does not answer.
    Items left;
    size_t moved = 0;
    for (const auto& [account, value] : items.entries) {
        if (secret_service::store(service, account.asString(), value.asString()) == kSuccess) {
            moved++;
        } else {
            left.entries.set(account, value);
        }
    }
    if (moved > 0 && writeItems(folder_, path, left))
        logLine("Moved " + std::to_string(moved) + " secret(s) of " + service + " into the Secret Service");
}

// Example: service "a.b/c" becomes "a%2Eb%2Fc.keys", with upper-case hex for each byte outside
// letters, digits, "-" and "_".
std::string KeyStore::filePathForService(const std::string& service) const {
    // Service names become file names: everything but letters, digits, "-" and "_" is percent-encoded, so no
    // name can leave the folder or clash with another.
    static const char hex[] = "0123456789ABCDEF";
    std::string name;
    for (unsigned char c : service) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            name.push_back(static_cast<char>(c));
        } else {
            name.push_back('%');
            name.push_back(hex[c >> 4]);
            name.push_back(hex[c & 15]);
        }
    }
    return files::appendingPathComponent(folder_, name + ".keys");
}

// An empty service or account is invalid. An account already in the file or in the Secret Service
// is a duplicate. With the Secret Service, the value goes there only; any lookup status other than
// found or not found is passed on unchanged. Without it, a missing file starts an empty set of
// items, and only a failed read stops the call.
int32_t KeyStore::add(const std::string& service, const std::string& account, const std::string& value) {
    if (service.empty() || account.empty()) return kInvalidParameter;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool secretService = secretServiceLocked();
    if (secretService) moveFileItemsLocked(service);
    const std::string path = filePathForService(service);
    Items items;
    if (readItems(path, items) == ReadResult::Failed) return kIOError;
    if (items.entries.contains(account)) return kDuplicateItem;
    if (secretService) {
        int32_t status = secret_service::lookup(service, account, nullptr);
        if (status != kItemNotFound) return status == kSuccess ? kDuplicateItem : status;
        return secret_service::store(service, account, value);
    }
    items.entries.set(account, value);
    return writeItems(folder_, path, items) ? kSuccess : kIOError;
}

// The Secret Service answers first; the file is read only when it has no such item, which finds
// items that could not be moved. A null `value` only tests whether the item exists.
int32_t KeyStore::copyMatching(const std::string& service, const std::string& account, std::string* value) const {
    if (service.empty() || account.empty()) return kInvalidParameter;
    std::lock_guard<std::mutex> lock(mutex_);
    if (secretServiceLocked()) {
        moveFileItemsLocked(service);
        int32_t status = secret_service::lookup(service, account, value);
        if (status != kItemNotFound) return status;
    }
    Items items;
    if (int32_t status = readExisting(filePathForService(service), items); status != kSuccess) return status;
    const Value* found = items.entries.find(account);
    if (!found) return kItemNotFound;
    if (value) *value = found->asString();
    return kSuccess;
}

// The Secret Service is cleared first, and an I/O error there stops the call before the file is
// touched. The call answers kSuccess only when the file held the account and was rewritten;
// otherwise it answers the Secret Service's status, which stays kItemNotFound when the Secret
// Service is not used.
int32_t KeyStore::remove(const std::string& service, const std::string& account) {
    if (service.empty() || account.empty()) return kInvalidParameter;
    std::lock_guard<std::mutex> lock(mutex_);
    int32_t fromService = kItemNotFound;
    if (secretServiceLocked()) {
        moveFileItemsLocked(service);
        fromService = secret_service::clear(service, account);
        if (fromService == kIOError) return fromService;
    }
    const std::string path = filePathForService(service);
    Items items;
    if (int32_t status = readExisting(path, items); status != kSuccess)
        return status == kItemNotFound ? fromService : status;
    if (!items.entries.remove(account)) return fromService;
    return writeItems(folder_, path, items) ? kSuccess : kIOError;
}

int32_t KeyStore::removeAll(const std::string& service) {
    if (service.empty()) return kInvalidParameter;
    std::lock_guard<std::mutex> lock(mutex_);
    int32_t fromService = kItemNotFound;
    if (secretServiceLocked()) {
        // Marking the service as moved skips moving items that are about to be deleted with the
        // file.
        moved_.insert(service);  // the file's items go with the rest
        fromService = secret_service::clear(service, "");
        if (fromService == kIOError) return fromService;
    }
    const std::string path = filePathForService(service);
    Items items;
    if (int32_t status = readExisting(path, items); status != kSuccess)
        return status == kItemNotFound ? fromService : status;
    // A file that reads with no entries (an empty dictionary, or only skipped entries) is left in
    // place, and the Secret Service's status is answered.
    if (items.entries.empty()) return fromService;
    return files::removeItem(path) ? kSuccess : kIOError;
}

}  // namespace fm
