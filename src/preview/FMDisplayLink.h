#pragma once
// The preview's frame clock: a thread that wakes 60 times a second on the steady clock and does nothing but
// queue a tick on the main queue; the tick holds the link weakly and calls its action on the main thread.
// Ticks are not coalesced. Tests leave the link stopped and call displayLinkFired themselves.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace fm {

class FMDisplayLink : public std::enable_shared_from_this<FMDisplayLink> {
public:
    static constexpr double kInterval = 1.0 / 60.0;

    // The action runs on the main thread for every tick; `initWithTarget:action:` (created stopped).
    static std::shared_ptr<FMDisplayLink> make(std::function<void()> action);
    ~FMDisplayLink();

    bool isPaused() const { return !running_; }
    void setPaused(bool paused);
    // Main thread: runs the action.
    void displayLinkFired();

private:
    explicit FMDisplayLink(std::function<void()> action) : action_(std::move(action)) {}
    void run();
    std::function<void()> action_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace fm
