#pragma once
// A store of short secrets in place of the platform's keychain: strings by (service, account), one file per
// service in a private folder ($XDG_DATA_HOME/fablemark/keys by default, mode 0700), each file mode 0600 and
// rewritten atomically on every change. Results are the keychain's status numbers.
//
// This protects secrets from other users of the machine only: anything running as this user can read them,
// which a hardware-backed keychain would not allow.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace fm {

class KeyStore {
public:
    static constexpr int32_t kSuccess = 0;
    static constexpr int32_t kDuplicateItem = -25299;
    static constexpr int32_t kItemNotFound = -25300;
    static constexpr int32_t kIOError = -36;          // the folder or file cannot be written or read
    static constexpr int32_t kInvalidParameter = -50;  // an empty service or account

    // The process's store in the default folder.
    static KeyStore& defaultStore();
    static std::string defaultFolder();

    explicit KeyStore(std::string folder);
    KeyStore(const KeyStore&) = delete;
    KeyStore& operator=(const KeyStore&) = delete;

    // Adds an item; kDuplicateItem when the account already has one under the service.
    int32_t add(const std::string& service, const std::string& account, const std::string& value);
    // Reads an item into `value`.
    int32_t copyMatching(const std::string& service, const std::string& account, std::string* value) const;
    int32_t remove(const std::string& service, const std::string& account);
    // Removes every item of the service; kItemNotFound when there was none.
    int32_t removeAll(const std::string& service);

    const std::string& folder() const { return folder_; }
    // The file that holds the service's items.
    std::string filePathForService(const std::string& service) const;

private:
    std::string folder_;
    mutable std::mutex mutex_;
};

}  // namespace fm
