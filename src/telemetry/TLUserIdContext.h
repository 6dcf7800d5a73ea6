#pragma once
// Which user id was current when: the history of user ids, persisted in the SDK's settings ("UserIdHistory"),
// the checks user ids must pass, and listeners told of changes.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/TLHistoryInfo.h"

namespace fm {

class TLUserIdContext;

class TLUserIdContextDelegate {
public:
    virtual ~TLUserIdContextDelegate() = default;
    virtual void userIdContextDidUpdateUserId(TLUserIdContext& context, const std::optional<std::string>& userId) {}
};

class TLUserIdContext {
public:
    static constexpr size_t kUserIdMaxLength = 256;  // UTF-16 units

    static std::shared_ptr<TLUserIdContext> sharedInstance();
    static void resetSharedInstance();

    // Reads the stored history, appends this launch's record (no user id, stamped now) and stores it.
    TLUserIdContext();

    std::optional<std::string> userId();
    // A new value replaces this launch's record by one stamped now, is stored and told to the listeners
    // (after the lock is released); the current value changes nothing.
    void setUserId(const std::optional<std::string>& userId);
    // The user id of the newest record stamped strictly before the date; none when there is none.
    std::optional<std::string> userIdAt(double date);
    // Keeps only the current record.
    void clearUserIdHistory();
    // Listeners are held weakly.
    void addDelegate(const std::shared_ptr<TLUserIdContextDelegate>& delegate);
    void removeDelegate(const std::shared_ptr<TLUserIdContextDelegate>& delegate);

    std::vector<std::shared_ptr<TLUserIdHistoryInfo>> userIdHistory();

    // None is valid; at most 256 characters.
    static bool isUserIdValidForTelemetry(const std::optional<std::string>& userId);
    // None is valid; otherwise not empty, and either without ":" or with the prefix "c" and something after it.
    static bool isUserIdValidForEventCollector(const std::optional<std::string>& userId);
    // "c:" put in front of an id without ":"; others unchanged.
    static std::optional<std::string> prefixedUserIdFromUserId(const std::optional<std::string>& userId);

private:
    void storeLocked();

    std::recursive_mutex mutex_;
    std::shared_ptr<TLUserIdHistoryInfo> currentUserIdInfo_;
    std::vector<std::shared_ptr<TLUserIdHistoryInfo>> userIdHistory_;
    std::vector<std::weak_ptr<TLUserIdContextDelegate>> delegates_;
};

}  // namespace fm
