#include "preview/FMDisplayLink.h"

#include <chrono>

#include "platform/dispatch/Dispatch.h"

namespace fm {

std::shared_ptr<FMDisplayLink> FMDisplayLink::make(std::function<void()> action) {
    return std::shared_ptr<FMDisplayLink>(new FMDisplayLink(std::move(action)));
}

FMDisplayLink::~FMDisplayLink() { setPaused(true); }

void FMDisplayLink::setPaused(bool paused) {
    if (paused) {
        if (!running_.exchange(false)) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        return;
    }
    if (running_.exchange(true)) return;
    stop_ = false;
    std::weak_ptr<FMDisplayLink> weak = weak_from_this();
    thread_ = std::thread([this, weak] {
        using Clock = std::chrono::steady_clock;
        const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kInterval));
        auto next = Clock::now() + interval;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (wake_.wait_until(lock, next, [this] { return stop_; })) break;
            next += interval;
            if (next < Clock::now()) next = Clock::now() + interval;  // after a stall, no burst of catch-up ticks
            // The only work on this thread: queue a tick that holds the link weakly.
            mainQueue().async([weak] {
                if (auto link = weak.lock()) link->displayLinkFired();
            });
        }
    });
}

void FMDisplayLink::displayLinkFired() {
    if (action_) action_();
}

}  // namespace fm
