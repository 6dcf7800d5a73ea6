#pragma once
// Decides when a usage session begins, announces each with a start-session log, and stamps the current
// session id on the logs of every service while they are queued. A session ends when the application was
// inactive for at least the timeout (20 s) and no log was made meanwhile; the next activation starts a new one.
// In manual mode the host starts sessions itself.
//
// Activation comes from the notifications the application shell posts on the default centre
// (TLApplicationShell::kDidResignActiveNotification and kWillBecomeActiveNotification).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/NotificationCenter.h"
#include "telemetry/TLChannel.h"
#include "telemetry/TLSessionContext.h"

namespace fm {

class TLSessionTracker;

class TLSessionTrackerDelegate {
public:
    virtual ~TLSessionTrackerDelegate() = default;
    virtual void sessionTrackerProcessLog(TLSessionTracker& sessionTracker, const TLLogPtr& log) = 0;
};

class TLSessionTracker : public Object, public TLChannelDelegate {
public:
    static constexpr double kDefaultSessionTimeout = 20;

    // Removes the old "PastSessions" setting.
    TLSessionTracker();
    ~TLSessionTracker() override;

    void start();
    void stop();
    // A new session when there is none or the current one has timed out (only while started).
    void renewSessionId();
    void sendStartSession();
    // Manual mode only.
    void startSession();
    // Only before the tracker starts.
    void enableManualSessionTracker();
    bool hasSessionTimedOut();

    void applicationDidEnterBackground();
    void applicationWillEnterForeground();

    // Stamps the current session id on every log but the start-session and start-service logs.
    void channelPrepareLog(TLChannelProtocol& channel, const TLLogPtr& log) override;

    bool isStarted() const { return started_; }
    bool isManualSessionTrackerEnabled() const { return manual_; }
    // Held weakly: the analytics service owns its tracker.
    void setDelegate(const std::shared_ptr<TLSessionTrackerDelegate>& delegate);
    double sessionTimeout() const { return sessionTimeout_; }
    void setSessionTimeout(double seconds) { sessionTimeout_ = seconds; }
    std::optional<double> lastCreatedLogTime() const { return read(lastCreatedLogTime_); }
    std::optional<double> lastEnteredForegroundTime() const { return read(lastEnteredForegroundTime_); }
    std::optional<double> lastEnteredBackgroundTime() const { return read(lastEnteredBackgroundTime_); }
    void setLastCreatedLogTime(std::optional<double> date) { write(lastCreatedLogTime_, date); }
    std::shared_ptr<TLSessionContext> context() const { return context_; }
    std::string className() const override { return "TLSessionTracker"; }

private:
    // Dates of the time fields, read and written from the main thread and from enqueueing threads; NaN is absent.
    static std::optional<double> read(const std::atomic<double>& field);
    static void write(std::atomic<double>& field, std::optional<double> date);
    void removeObservers();

    std::recursive_mutex mutex_;
    std::atomic<bool> started_{false};
    std::atomic<bool> manual_{false};
    std::atomic<double> sessionTimeout_{kDefaultSessionTimeout};
    std::atomic<double> lastCreatedLogTime_;
    std::atomic<double> lastEnteredForegroundTime_;
    std::atomic<double> lastEnteredBackgroundTime_;
    std::shared_ptr<TLSessionContext> context_;
    std::weak_ptr<TLSessionTrackerDelegate> delegate_;
    std::vector<NotificationCenter::Token> observers_;
};

}  // namespace fm
