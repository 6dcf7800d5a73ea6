#include "preview/FMDisplayLink.h"

#include <algorithm>
#include <cmath>

namespace fm {

std::shared_ptr<FMDisplayLink> FMDisplayLink::make(std::function<void()> action) {
    return std::shared_ptr<FMDisplayLink>(new FMDisplayLink(std::move(action)));
}

FMDisplayLink::~FMDisplayLink() {
    stopTicking();
    if (wakeTimer_) wakeTimer_->cancel();
}

void FMDisplayLink::startTicking() {
    if (timer_) return;
    // The link outlives no tick: the timer is cancelled when it goes, and a firing runs on this same thread.
    timer_ = DispatchTimer::start(mainQueue(), kInterval, kInterval, [this] { displayLinkFired(); });
}

void FMDisplayLink::stopTicking() {
    if (!timer_) return;
    timer_->cancel();
    timer_.reset();
}

void FMDisplayLink::setPaused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    if (paused) {
        stopTicking();
        return;
    }
    resting_ = true;  // a start ends any rest
    wake();
}

void FMDisplayLink::restFor(double seconds) {
    if (paused_) return;
    stopTicking();
    resting_ = true;
    if (wakeTimer_) wakeTimer_->cancel();
    wakeTimer_.reset();
    if (std::isfinite(seconds)) {
        // Woken one interval early: the first tick after waking comes an interval later, when the rest is over.
        wakeTimer_ = DispatchTimer::start(mainQueue(), std::max(0.0, seconds - kInterval), 0, [this] { wake(); });
    }
}

void FMDisplayLink::wake() {
    if (!resting_) return;
    resting_ = false;
    if (wakeTimer_) wakeTimer_->cancel();
    wakeTimer_.reset();
    if (!paused_) startTicking();
}

void FMDisplayLink::displayLinkFired() {
    if (action_) action_();
}

}  // namespace fm
