/*
 * Records when the application last left and re-entered the foreground and when the last log was
 * stamped. Each time is an atomic double, with NaN meaning absent. From these the tracker decides
 * whether the id kept in the shared session context is still current. start subscribes to the
 * shell's notifications, and the foreground handler calls renewSessionId. A new session gets a
 * random UUID, stored in the context, and a start-session log handed to the delegate. In manual
 * mode start, stop and both handlers do nothing, and sessions begin only through startSession.
 */
#include "telemetry/TLSessionTracker.h"

#include <cmath>
#include <limits>

#include "platform/foundation/UUID.h"
#include "telemetry/TLAnalyticsLogs.h"
#include "telemetry/TLApplicationShell.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLUtility.h"

namespace fm {

namespace {
constexpr const char* kAnalyticsLogTag = "TelemetryAnalytics";
constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TLSessionTracker::TLSessionTracker()
    : lastCreatedLogTime_(kAbsent),
      lastEnteredForegroundTime_(kAbsent),
      lastEnteredBackgroundTime_(kAbsent),
      context_(TLSessionContext::sharedInstance()) {
    TLTelemetryUserDefaults::shared().removeObjectForKey("PastSessions");
}

TLSessionTracker::~TLSessionTracker() { removeObservers(); }

std::optional<double> TLSessionTracker::read(const std::atomic<double>& field) {
    const double value = field.load();
    return std::isnan(value) ? std::nullopt : std::optional<double>(value);
}

void TLSessionTracker::write(std::atomic<double>& field, std::optional<double> date) {
    field.store(date.value_or(kAbsent));
}

void TLSessionTracker::setDelegate(const std::shared_ptr<TLSessionTrackerDelegate>& delegate) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    delegate_ = delegate;
}

void TLSessionTracker::removeObservers() {
    std::vector<NotificationCenter::Token> tokens;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The tokens are taken out under the lock and removed after it is released, so the centre
        // is never called while the tracker's lock is held.
        tokens.swap(observers_);
    }
    for (auto token : tokens) NotificationCenter::defaultCenter().removeObserver(token);
}

void TLSessionTracker::start() {
    if (started_ || manual_) return;
    started_ = true;
    const int state = TLUtility::applicationState();
    // Only application states 0 and 1 reported by TLUtility start a session at once. Otherwise the
    // first will-become-active notification does.
    if (state == 0 || state == 1) renewSessionId();
    // The observers hold the tracker weakly, so a notification that arrives after the tracker is
    // gone does nothing.
    std::weak_ptr<TLSessionTracker> weak = std::static_pointer_cast<TLSessionTracker>(shared_from_this());
    auto& center = NotificationCenter::defaultCenter();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    observers_.push_back(
        center.addObserver(TLApplicationShell::kDidResignActiveNotification, nullptr, [weak](const Notification&) {
            if (auto self = weak.lock()) self->applicationDidEnterBackground();
        }));
    observers_.push_back(
        center.addObserver(TLApplicationShell::kWillBecomeActiveNotification, nullptr, [weak](const Notification&) {
            if (auto self = weak.lock()) self->applicationWillEnterForeground();
        }));
}

void TLSessionTracker::stop() {
    if (!started_ || manual_) return;
    removeObservers();
    started_ = false;
    // With no session recorded, a later start followed by renewSessionId always begins a new
    // session.
    context_->setSessionId(std::nullopt);
}

void TLSessionTracker::renewSessionId() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!started_) return;
    if (context_->sessionId() && !hasSessionTimedOut()) return;
    sendStartSession();
}

void TLSessionTracker::sendStartSession() {
    const std::string sessionId = UUID::random().string();
    // The id is set in the context even when no live delegate remains to receive the start-session
    // log.
    context_->setSessionId(sessionId);
    TLLogInfo(kAnalyticsLogTag, "New session ID: %@", sessionId);
    auto log = std::make_shared<TLStartSessionLog>();
    log->sid = sessionId;
    std::shared_ptr<TLSessionTrackerDelegate> delegate;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        delegate = delegate_.lock();
    }
    if (delegate) delegate->sessionTrackerProcessLog(*this, log);
}

void TLSessionTracker::startSession() {
    if (!manual_) {
        TLLogInfo(kAnalyticsLogTag, "Can't start new session because manual session tracker is disabled.");
        return;
    }
    sendStartSession();
    TLLogInfo(kAnalyticsLogTag, "Started a new session: %@", context_->sessionId().value_or(""));
}

void TLSessionTracker::enableManualSessionTracker() {
    if (started_) {
        TLLogInfo(kAnalyticsLogTag, "Manual session tracker should be set before the TLAnalytics service is started.");
        return;
    }
    manual_ = true;
    TLLogInfo(kAnalyticsLogTag, "Manual session tracker is enabled.");
}

bool TLSessionTracker::hasSessionTimedOut() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const double now = TLUtility::currentDate();
    const double timeout = sessionTimeout_;
    const auto lastLog = lastCreatedLogTime();
    const auto foreground = lastEnteredForegroundTime();
    const auto background = lastEnteredBackgroundTime();
    // A session has timed out only if no log was made within the timeout and one of two inactivity
    // cases holds: the app is still in the background for at least the timeout, or a completed
    // background stretch lasted that long. Example with timeout 20, background 50, foreground 80,
    // last log 45, now 81: 81-45=36 and 80-50=30, so a new session starts. A log at 70 would keep
    // the old one. With no background time it never times out.
    const bool noRecentLog = !lastLog || now - *lastLog >= timeout;
    const bool inactiveNow = foreground && background && *background > *foreground && now - *background >= timeout;
    const bool wasInactive = background && foreground.value_or(0) - *background >= timeout;
    return noRecentLog && (inactiveNow || wasInactive);
}

void TLSessionTracker::applicationDidEnterBackground() {
    if (manual_) {
        TLLogInfo(kAnalyticsLogTag,
                  "Manual session tracker is enabled. Skip tracking a session status request after enter background.");
        return;
    }
    write(lastEnteredBackgroundTime_, TLUtility::currentDate());
}

void TLSessionTracker::applicationWillEnterForeground() {
    if (manual_) {
        TLLogInfo(kAnalyticsLogTag,
                  "Manual session tracker is enabled. Skip tracking a session status request after enter foreground.");
        return;
    }
    // The foreground time is written before renewing, so the completed-background case of
    // hasSessionTimedOut sees this stretch.
    write(lastEnteredForegroundTime_, TLUtility::currentDate());
    renewSessionId();
}

void TLSessionTracker::channelPrepareLog(TLChannelProtocol&, const TLLogPtr& log) {
    if (!log || log->isNoAutoAssignSessionIdLog()) return;
    log->sid = context_->sessionId();
    // Stamping a log counts as activity, so a log made in the background keeps the session from
    // timing out.
    write(lastCreatedLogTime_, TLUtility::currentDate());
}

}  // namespace fm
