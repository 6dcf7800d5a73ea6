/*
 * Keeps the installed clock in one slot built on first use: an atomic pointer that clock() reads
 * without locking, beside a list that keeps every clock ever installed alive so references stay
 * valid. setClock swaps the pointer under the slot's mutex and then has the scheduler flush and
 * wake. VirtualClock::advanceTo moves its time deadline by deadline, flushing due items at each
 * stop when installed.
 */
#include "platform/dispatch/Clock.h"

#include <time.h>

#include <cmath>
#include <optional>
#include <vector>

#include "platform/dispatch/DispatchInternal.h"

namespace fm {

namespace {

struct ClockSlot {
    std::mutex mutex;
    std::vector<std::shared_ptr<Clock>> kept;  // every clock ever installed stays alive
    std::atomic<Clock*> current{nullptr};
};

ClockSlot& slot() {
    // Never destroyed: workers may read the clock while the process exits.
    static ClockSlot* s = [] {
        auto* made = new ClockSlot;
        // The real clock goes in first: setClock relies on kept.front() being it when handed
        // nullptr.
        auto real = std::make_shared<RealClock>();
        made->kept.push_back(real);
        made->current.store(real.get(), std::memory_order_release);
        return made;
    }();
    return *s;
}

}  // namespace

double RealClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250000000 ns give 5.25.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void VirtualClock::advance(double seconds) {
    // Written as a negated comparison so that NaN is turned away as well.
    if (!(seconds > 0.0)) return;
    advanceTo(now() + seconds);
}

void VirtualClock::advanceTo(double time) {
    if (std::isnan(time)) return;
    // Deadline by deadline, so that every firing of a timer falls due at its own time, in order.
    for (;;) {
        // A clock that is not installed drives no timers: it jumps straight to `time` in one step.
        const bool installed = &clock() == this;
        double step = time;
        if (installed) {
            // Example: at 0, advanceTo(3) with a deadline at 1 stores 1 and flushes, then goes on
            // to the next deadline or 3.
            if (const std::optional<double> next = detail::nextTimedDeadline(); next && *next < time) step = *next;
        }
        {
            std::lock_guard<std::mutex> lock(advancing_);
            const double current = time_.load(std::memory_order_relaxed);
            // Checked under the lock so concurrent advancers never move time backwards.
            if (time <= current) return;
            // A deadline already passed gives no forward step, yet the due items are still flushed
            // below.
            if (step > current) time_.store(step, std::memory_order_release);
        }
        if (!installed) return;
        detail::virtualTimeMoved();
        if (step >= time) return;
    }
}

std::shared_ptr<Clock> setClock(std::shared_ptr<Clock> clock) {
    ClockSlot& s = slot();
    std::shared_ptr<Clock> previous;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!clock) clock = s.kept.front();  // the real clock
        Clock* old = s.current.load(std::memory_order_acquire);
        // The raw pointer is matched against the kept list so the previous clock can be answered
        // as a shared owner.
        for (const auto& kept : s.kept) {
            if (kept.get() == old) previous = kept;
        }
        bool known = false;
        for (const auto& kept : s.kept) known = known || kept == clock;
        // Installing the same clock again does not grow the list.
        if (!known) s.kept.push_back(clock);
        s.current.store(clock.get(), std::memory_order_release);
    }
    // Called after the lock is released.
    detail::clockMoved();
    return previous;
}

Clock& clock() { return *slot().current.load(std::memory_order_acquire); }

VirtualClock* virtualClock() { return dynamic_cast<VirtualClock*>(&clock()); }

ScopedVirtualClock::ScopedVirtualClock(double start) : clock_(std::make_shared<VirtualClock>(start)) {
    previous_ = setClock(clock_);
}

// Restores whatever was installed before, the real clock included.
ScopedVirtualClock::~ScopedVirtualClock() { setClock(previous_); }

}  // namespace fm
