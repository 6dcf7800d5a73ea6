#pragma once
// The process's one clock. Every delay, timer, "after", timed wait and main-loop deadline reads the clock
// installed here, so tests can install a VirtualClock and move time by hand instead of sleeping.
//
// Times are seconds on a monotonic scale whose origin is unspecified: compare and subtract them, never show
// them as dates.
#include <atomic>
#include <memory>
#include <mutex>

namespace fm {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds, monotonic (never goes backwards).
    virtual double now() const = 0;
    // True for clocks that move only when told to (tests).
    virtual bool isVirtual() const { return false; }
};

// The machine's monotonic clock (CLOCK_MONOTONIC).
class RealClock final : public Clock {
public:
    double now() const override;
};

// A clock that stands still until advanced. Advancing stops at every deadline on the way, hands what has become
// due there (timers and "after" blocks) to its queue, and waits until the queue has started each timer firing
// before going on, so every firing happens, in order. A firing for a queue that the advancing thread itself
// runs (the main queue, advanced from the main thread) cannot start meanwhile: it runs later, after the ones
// before it. Advancing wakes the main loop so that due delayed calls run on its next turn.
// advance() may be called from any thread.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(double start = 0.0) : time_(start) {}
    double now() const override { return time_.load(std::memory_order_acquire); }
    bool isVirtual() const override { return true; }

    // Moves time forward by `seconds`; zero, negative and NaN amounts change nothing.
    void advance(double seconds);
    // Moves time forward to `time`; a time in the past changes nothing (the clock stays monotonic).
    void advanceTo(double time);

private:
    std::atomic<double> time_;
    std::mutex advancing_;
};

// Installs `clock` for the whole process (nullptr installs the real clock) and answers the previous one.
// Installed clocks are kept alive for the life of the process, so references from clock() stay valid.
std::shared_ptr<Clock> setClock(std::shared_ptr<Clock> clock);
// The installed clock (the real clock unless a test installed another).
Clock& clock();
// The installed clock as a VirtualClock, or nullptr when the installed clock is not virtual.
VirtualClock* virtualClock();

// Installs a fresh VirtualClock for the scope of a test and restores the previous clock afterwards.
class ScopedVirtualClock {
public:
    explicit ScopedVirtualClock(double start = 0.0);
    ~ScopedVirtualClock();
    ScopedVirtualClock(const ScopedVirtualClock&) = delete;
    ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;

    VirtualClock& operator*() const { return *clock_; }
    VirtualClock* operator->() const { return clock_.get(); }
    double now() const { return clock_->now(); }
    void advance(double seconds) { clock_->advance(seconds); }

private:
    std::shared_ptr<VirtualClock> clock_;
    std::shared_ptr<Clock> previous_;
};

}  // namespace fm
