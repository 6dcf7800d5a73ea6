#pragma once
// Which session id was current when: the history of the last session of each launch, persisted in the SDK's
// settings ("SessionIdHistory"), so that a log made later (the previous run's crash) can name its session.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/TLHistoryInfo.h"

namespace fm {

class TLSessionContext {
public:
    static std::shared_ptr<TLSessionContext> sharedInstance();
    static void resetSharedInstance();

    // Reads the stored history and appends this launch's record (no session yet, stamped now).
    TLSessionContext();

    std::optional<std::string> sessionId();
    // Replaces this launch's record by one with the id (none included), stamped now, and stores the history.
    void setSessionId(const std::optional<std::string>& sessionId);
    // The session of the newest record stamped strictly before the date; none when there is none.
    std::optional<std::string> sessionIdAt(double date);
    void clearSessionHistoryAndKeepCurrentSession(bool keepCurrentSession);

    std::vector<std::shared_ptr<TLSessionHistoryInfo>> sessionHistory();
    std::shared_ptr<TLSessionHistoryInfo> currentSessionInfo();

private:
    void storeLocked();

    std::recursive_mutex mutex_;
    std::shared_ptr<TLSessionHistoryInfo> currentSessionInfo_;
    std::vector<std::shared_ptr<TLSessionHistoryInfo>> sessionHistory_;
};

}  // namespace fm
