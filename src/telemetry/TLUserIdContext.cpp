/*
 * Keeps a history of user ids, one entry per construction, each holding a timestamp and an
 * optional user id, persisted under "UserIdHistory". The constructor appends a fresh entry for now
 * with no user id. setUserId rewrites that current entry in place and then notifies the registered
 * delegates, and userIdAt answers which id applied at a past date. All state sits behind one
 * recursive mutex, and delegates are held weakly so registering one does not keep it alive.
 */
#include "telemetry/TLUserIdContext.h"

#include <algorithm>

#include "platform/foundation/Text.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLSingleton.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {
constexpr const char* kUserIdHistoryKey = "UserIdHistory";
constexpr const char* kCustomPrefix = "c";
}  // namespace

std::shared_ptr<TLUserIdContext> TLUserIdContext::sharedInstance() {
    return TLSingleton<TLUserIdContext>::slot().get();
}

void TLUserIdContext::resetSharedInstance() { TLSingleton<TLUserIdContext>::slot().reset(); }

TLUserIdContext::TLUserIdContext() {
    userIdHistory_ = loadHistory<TLUserIdHistoryInfo>(kUserIdHistoryKey);
    TLLogDebug(kTLLogTag, "%tu userId(s) in the history.", userIdHistory_.size());
    // The current entry is shared with the history vector, so changing it through
    // currentUserIdInfo_ changes the stored entry too.
    currentUserIdInfo_ = std::make_shared<TLUserIdHistoryInfo>(TLUtility::currentDate(), std::nullopt);
    userIdHistory_.push_back(currentUserIdInfo_);
    // Runs without the lock because no other thread can reach the object before construction ends.
    storeLocked();
}

std::optional<std::string> TLUserIdContext::userId() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return currentUserIdInfo_->userId;
}

void TLUserIdContext::setUserId(const std::optional<std::string>& userId) {
    std::vector<std::shared_ptr<TLUserIdContextDelegate>> listeners;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Setting the same id, null included, returns early without touching the timestamp or
        // calling any delegate.
        if (userId == currentUserIdInfo_->userId) return;
        currentUserIdInfo_->timestamp = TLUtility::currentDate();
        currentUserIdInfo_->userId = userId;
        // The last entry is always the current one, so this pop and push leave the vector's
        // contents unchanged; storing then persists the updated entry.
        if (!userIdHistory_.empty()) userIdHistory_.pop_back();
        userIdHistory_.push_back(currentUserIdInfo_);
        storeLocked();
        TLLogVerbose(kTLLogTag, "Stored new userId:%@ and timestamp: %@.", Value(userId.value_or("")),
                     Value::date(*currentUserIdInfo_->timestamp));
        // Strong copies are taken under the lock and called after it is released. A delegate may
        // therefore call back into this context and cannot be freed mid-call; expired delegates
        // are skipped.
        for (const auto& d : delegates_)
            if (auto strong = d.lock()) listeners.push_back(std::move(strong));
    }
    for (const auto& listener : listeners) listener->userIdContextDidUpdateUserId(*this, userId);
}

std::optional<std::string> TLUserIdContext::userIdAt(double date) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto entry = lastEntryBefore(userIdHistory_, date);
    // Returns null when lastEntryBefore finds no entry for the date.
    return entry ? entry->userId : std::nullopt;
}

void TLUserIdContext::clearUserIdHistory() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only the current entry is kept, so ids from earlier entries can no longer be found by
    // userIdAt.
    userIdHistory_.assign(1, currentUserIdInfo_);
    storeLocked();
    TLLogVerbose(kTLLogTag, "Cleared old userIds while keeping current userId.");
}

void TLUserIdContext::addDelegate(const std::shared_ptr<TLUserIdContextDelegate>& delegate) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!delegate) return;
    // A null delegate or one already registered is ignored.
    for (const auto& d : delegates_)
        if (d.lock() == delegate) return;
    delegates_.push_back(delegate);
}

void TLUserIdContext::removeDelegate(const std::shared_ptr<TLUserIdContextDelegate>& delegate) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    delegates_.erase(std::remove_if(delegates_.begin(), delegates_.end(),
                                    [&](const auto& d) { return d.expired() || d.lock() == delegate; }),
                     delegates_.end());
}

std::vector<std::shared_ptr<TLUserIdHistoryInfo>> TLUserIdContext::userIdHistory() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Returns copies of the pointers, but the entries themselves are shared, so later changes to
    // the current entry show through.
    return userIdHistory_;
}

// Callers hold the lock, except the constructor.
void TLUserIdContext::storeLocked() { storeHistory(userIdHistory_, kUserIdHistoryKey); }

bool TLUserIdContext::isUserIdValidForTelemetry(const std::optional<std::string>& userId) {
    // Length is counted in UTF-16 code units, not bytes; null and empty ids both pass this check.
    if (userId && utf16Length(*userId) > kUserIdMaxLength) {
        TLLogError(kTLLogTag, "userId is limited to %d characters.", static_cast<int>(kUserIdMaxLength));
        return false;
    }
    return true;
}

bool TLUserIdContext::isUserIdValidForEventCollector(const std::optional<std::string>& userId) {
    if (!userId) return true;
    if (userId->empty()) {
        TLLogError(kTLLogTag, "userId must not be empty.");
        return false;
    }
    const size_t colon = userId->find(':');
    if (colon == std::string::npos) return true;
    // The prefix is whatever precedes the first colon. "c:bob" and "c:a:b" pass, and "bob" passes
    // with no prefix. "x:bob" fails on its prefix, and "c:" fails as empty.
    const std::string prefix = userId->substr(0, colon);
    if (prefix != kCustomPrefix) {
        TLLogError(kTLLogTag, "userId prefix must be '%@', '%@' is not supported.", kCustomPrefix, prefix);
        return false;
    }
    if (colon + 1 == userId->size()) {
        TLLogError(kTLLogTag, "userId must not be empty.");
        return false;
    }
    return true;
}

std::optional<std::string> TLUserIdContext::prefixedUserIdFromUserId(const std::optional<std::string>& userId) {
    if (!userId || userId->find(':') != std::string::npos) return userId;
    // "c:" is added only to ids without a colon, so "bob" becomes "c:bob" and an empty id becomes
    // "c:". "x:bob" and null come back unchanged.
    return format("%@%@%@", kCustomPrefix, ":", *userId);
}

}  // namespace fm
