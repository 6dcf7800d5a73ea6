#pragma once
// The players' frame clock: a timer on the main queue that fires 60 times a second on the process's clock
// (platform/dispatch, so virtual time in tests) and calls its action. A tick that falls due while the main thread is
// still busy with an earlier one is folded into it (the next tick comes late, and its owner steps the time since the
// last: engine/Player.h's player_plan_tick). A paused link has no timer: it does not wake at all. Tests leave the link
// stopped and call displayLinkFired themselves, or run it on virtual time.
//
// A running link rests while what it drives is still: its owner, after a tick that left nothing moving, lets it rest
// for as long as that stays so (`restFor`; a long press falls due, infinity: until something changes), and wakes it
// on whatever may move it again (input, an edit, a transition asked for). A resting link has no timer either; the
// tick after a rest steps the rest first and the input that woke it after (player_plan_tick).
#include <functional>
#include <memory>

#include "engine/Player.h"
#include "platform/dispatch/Dispatch.h"

namespace fm {

class FMDisplayLink {
public:
    // The players' refresh interval: one tick, one step of the simulation.
    static constexpr double kInterval = kPlayerRefreshInterval;

    // The action runs on the main thread for every tick; `initWithTarget:action:` (created stopped).
    static std::shared_ptr<FMDisplayLink> make(std::function<void()> action);
    ~FMDisplayLink();

    bool isPaused() const { return paused_; }
    // Main thread. Starting again waits one interval for the first tick and ends a rest; no tick begins after
    // pausing.
    void setPaused(bool paused);
    // Main thread, running link: no tick until `wake`, or until `seconds` from the last tick have passed (the next
    // tick then comes at that time); infinity rests until woken. A paused link takes no rest.
    void restFor(double seconds);
    // Main thread: a resting link ticks again, the first tick one interval from now. Nothing when it is not resting.
    void wake();
    bool isResting() const { return resting_; }
    // Whether a tick is to come by itself: running, and not resting.
    bool isTicking() const { return timer_ != nullptr; }
    // Main thread: runs the action.
    void displayLinkFired();

private:
    explicit FMDisplayLink(std::function<void()> action) : action_(std::move(action)) {}
    void startTicking();
    void stopTicking();
    std::function<void()> action_;
    bool paused_ = true;
    bool resting_ = false;
    std::shared_ptr<DispatchTimer> timer_;
    std::shared_ptr<DispatchTimer> wakeTimer_;  // the end of a rest of a known length
};

}  // namespace fm
