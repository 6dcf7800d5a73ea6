#pragma once
// The preview's frame clock: a timer on the main queue that fires 60 times a second on the process's clock
// (platform/dispatch, so virtual time in tests) and calls its action. A tick that falls due while the main thread is
// still busy with an earlier one is folded into it (the next tick steps by the whole time since the last). A paused
// link has no timer: it does not wake at all. Tests leave the link stopped and call displayLinkFired themselves, or
// run it on virtual time.
#include <functional>
#include <memory>

#include "platform/dispatch/Dispatch.h"

namespace fm {

class FMDisplayLink {
public:
    static constexpr double kInterval = 1.0 / 60.0;

    // The action runs on the main thread for every tick; `initWithTarget:action:` (created stopped).
    static std::shared_ptr<FMDisplayLink> make(std::function<void()> action);
    ~FMDisplayLink();

    bool isPaused() const { return !timer_; }
    // Main thread. Starting again waits one interval for the first tick; no tick begins after pausing.
    void setPaused(bool paused);
    // Main thread: runs the action.
    void displayLinkFired();

private:
    explicit FMDisplayLink(std::function<void()> action) : action_(std::move(action)) {}
    std::function<void()> action_;
    std::shared_ptr<DispatchTimer> timer_;
};

}  // namespace fm
