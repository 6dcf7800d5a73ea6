/*
 * Keeps the list of session records and this launch's own record under one recursive lock. The
 * launch's record is the same shared object as the list's last entry, unless the list was cleared
 * without it. setSessionId rewrites that object in place and moves it back to the end, and each
 * change is written out through storeHistory. sessionIdAt looks up a past session by date.
 */
#include "telemetry/TLSessionContext.h"

#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLSingleton.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {
constexpr const char* kSessionIdHistoryKey = "SessionIdHistory";
}  // namespace

std::shared_ptr<TLSessionContext> TLSessionContext::sharedInstance() {
    return TLSingleton<TLSessionContext>::slot().get();
}

void TLSessionContext::resetSharedInstance() { TLSingleton<TLSessionContext>::slot().reset(); }

TLSessionContext::TLSessionContext() {
    sessionHistory_ = loadHistory<TLSessionHistoryInfo>(kSessionIdHistoryKey);
    TLLogDebug(kTLLogTag, "%tu session(s) in the history.", sessionHistory_.size());
    currentSessionInfo_ = std::make_shared<TLSessionHistoryInfo>(TLUtility::currentDate(), std::nullopt);
    sessionHistory_.push_back(currentSessionInfo_);
}

std::optional<std::string> TLSessionContext::sessionId() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return currentSessionInfo_->sessionId;
}

void TLSessionContext::setSessionId(const std::optional<std::string>& sessionId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The last entry is this launch's record, so it is taken off, changed and put back, which
    // keeps one entry per launch. Example: [A, B, C] stays [A, B, C] with C now holding the new
    // id. After a clear that dropped C, the list is empty and nothing is popped, so C returns as
    // the only entry.
    if (!sessionHistory_.empty()) sessionHistory_.pop_back();
    currentSessionInfo_->sessionId = sessionId;
    currentSessionInfo_->timestamp = TLUtility::currentDate();
    sessionHistory_.push_back(currentSessionInfo_);
    storeLocked();
    TLLogVerbose(kTLLogTag, "Stored new session with id:%@ and timestamp: %@.", Value(sessionId.value_or("")),
                 Value::date(*currentSessionInfo_->timestamp));
}

std::optional<std::string> TLSessionContext::sessionIdAt(double date) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto entry = lastEntryBefore(sessionHistory_, date);
    return entry ? entry->sessionId : std::nullopt;
}

void TLSessionContext::clearSessionHistoryAndKeepCurrentSession(bool keepCurrentSession) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // With false, even this launch's record leaves the list and the stored history. Copies handed
    // out earlier by sessionHistory still share the record objects, so they see later in-place
    // changes.
    sessionHistory_.clear();
    if (keepCurrentSession) sessionHistory_.push_back(currentSessionInfo_);
    storeLocked();
    TLLogVerbose(kTLLogTag, "Cleared old sessions.");
}

std::vector<std::shared_ptr<TLSessionHistoryInfo>> TLSessionContext::sessionHistory() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return sessionHistory_;
}

std::shared_ptr<TLSessionHistoryInfo> TLSessionContext::currentSessionInfo() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return currentSessionInfo_;
}

void TLSessionContext::storeLocked() { storeHistory(sessionHistory_, kSessionIdHistoryKey); }

}  // namespace fm
