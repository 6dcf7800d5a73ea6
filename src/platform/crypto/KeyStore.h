#pragma once
// A store of short secrets in place of the platform's keychain: strings by (service, account). Results are the
// keychain's status numbers.
//
// Where the desktop's Secret Service answers on the session bus, items live there (the user's keyring, encrypted
// at rest). Elsewhere, or for a store made for files only, they live in files: one per service in a private folder
// ($XDG_DATA_HOME/fablemark/keys by default, mode 0700), each mode 0600 and rewritten atomically on every change.
// The files protect secrets from other users of the machine only: anything running as this user can read them.
// Items found in the files while the Secret Service answers are moved into it on first use of their service,
// and are still read from the files where a move failed. Values never reach the log.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace fm {

class KeyStore {
public:
    static constexpr int32_t kSuccess = 0;
    static constexpr int32_t kDuplicateItem = -25299;
    static constexpr int32_t kItemNotFound = -25300;
    static constexpr int32_t kIOError = -36;           // the folder or file cannot be written or read
    static constexpr int32_t kInvalidParameter = -50;  // an empty service or account

    enum class Backend {
        File,       // the files only
        Automatic,  // the Secret Service where one answers (checked at first use), else the files with a warning
    };

    // The process's store: automatic, with the default folder.
    static KeyStore& defaultStore();
    static std::string defaultFolder();

    explicit KeyStore(std::string folder, Backend backend = Backend::File);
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
    // Whether items go to the Secret Service (asks it on first call).
    bool usesSecretService() const;
    // The file that holds the service's items.
    std::string filePathForService(const std::string& service) const;

private:
    // Under mutex_.
    bool secretServiceLocked() const;
    void moveFileItemsLocked(const std::string& service) const;

    std::string folder_;
    Backend backend_;
    mutable std::mutex mutex_;
    mutable std::optional<bool> secretService_;
    mutable std::set<std::string> moved_;  // services whose file items were offered to the Secret Service
};

}  // namespace fm
