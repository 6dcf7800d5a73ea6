#include "preview/FMDisplayLink.h"

namespace fm {

std::shared_ptr<FMDisplayLink> FMDisplayLink::make(std::function<void()> action) {
    return std::shared_ptr<FMDisplayLink>(new FMDisplayLink(std::move(action)));
}

FMDisplayLink::~FMDisplayLink() {
    if (timer_) timer_->cancel();
}

void FMDisplayLink::setPaused(bool paused) {
    if (paused == isPaused()) return;
    if (paused) {
        timer_->cancel();
        timer_.reset();
        return;
    }
    // The link outlives no tick: the timer is cancelled when it goes, and a firing runs on this same thread.
    timer_ = DispatchTimer::start(mainQueue(), kInterval, kInterval, [this] { displayLinkFired(); });
}

void FMDisplayLink::displayLinkFired() {
    if (action_) action_();
}

}  // namespace fm
