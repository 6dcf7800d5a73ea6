#include "platform/dispatch/RunLoop.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/DispatchInternal.h"
#include "platform/foundation/RunLoopTurn.h"

namespace fm {

namespace {

// Our own loop: the run functions wait on a condition variable that every wake() signals.
class BuiltinDriver final : public RunLoopDriver {
public:
    void wake() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            woken_ = true;
        }
        cv_.notify_all();
    }

    void waitForEvents(double seconds) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!woken_ && seconds > 0.0) {
            const double capped = std::min(seconds, 3600.0);
            cv_.wait_for(lock, std::chrono::duration<double>(capped), [this] { return woken_; });
        }
        woken_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
};

struct DelayedCall {
    const void* target = nullptr;
    std::string selector;
    std::function<void()> call;
    RunLoopMode modes = RunLoopMode::Default;
};

// Keyed by (clock time, scheduling sequence): equal times run in the order they were scheduled.
using DelayedKey = std::pair<double, std::uint64_t>;

struct Frame {
    bool stopped = false;
};

struct MainLoop {
    std::mutex mutex;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> blocks;
    std::map<DelayedKey, DelayedCall> delayed;
    std::uint64_t nextSeq = 1;
    std::shared_ptr<RunLoopDriver> builtin = std::make_shared<BuiltinDriver>();
    std::shared_ptr<RunLoopDriver> driver = builtin;

    // Main thread only.
    int depth = 0;
    std::vector<RunLoopMode> modes;
    std::vector<Frame*> frames;
};

MainLoop& mainLoop() {
    static MainLoop* loop = new MainLoop;  // never destroyed: workers may post while the process exits
    return *loop;
}

std::shared_ptr<RunLoopDriver> currentDriver() {
    MainLoop& loop = mainLoop();
    std::lock_guard<std::mutex> lock(loop.mutex);
    return loop.driver;
}

double realNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool sameCall(const DelayedCall& call, const void* target, const std::string& selector, bool anySelector) {
    return call.target == target && (anySelector || call.selector == selector);
}

// Pops the first delayed call due at `now`, allowed in `mode` and scheduled before `limit`.
bool takeDueDelayedCall(MainLoop& loop, RunLoopMode mode, double now, std::uint64_t limit, std::function<void()>& out) {
    std::lock_guard<std::mutex> lock(loop.mutex);
    for (auto it = loop.delayed.begin(); it != loop.delayed.end() && it->first.first <= now; ++it) {
        if (it->first.second < limit && modeAllows(it->second.modes, mode)) {
            out = std::move(it->second.call);
            loop.delayed.erase(it);
            return true;
        }
    }
    return false;
}

bool takeBlock(MainLoop& loop, std::uint64_t limit, std::function<void()>& out) {
    std::lock_guard<std::mutex> lock(loop.mutex);
    if (loop.blocks.empty() || loop.blocks.front().first >= limit) return false;
    out = std::move(loop.blocks.front().second);
    loop.blocks.pop_front();
    return true;
}

constexpr std::size_t kMaxBusyTurns = 100000;

// One run of the main loop on the main thread: counts the depth and holds the run's mode and stop flag.
class RunScope {
public:
    explicit RunScope(RunLoopMode mode) : loop_(mainLoop()) {
        loop_.depth += 1;
        loop_.modes.push_back(mode);
        loop_.frames.push_back(&frame_);
    }
    ~RunScope() {
        loop_.frames.pop_back();
        loop_.modes.pop_back();
        loop_.depth -= 1;
        // The enclosing loop may run work that this run's mode held back.
        detail::wakeMainLoop();
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
    bool stopped() const { return frame_.stopped; }

private:
    MainLoop& loop_;
    Frame frame_;
};

bool onMainThreadOrComplain() {
    if (isMainThread()) return true;
    std::fprintf(stderr, "fablemark: the main loop can only run on the main thread\n");
    return false;
}

// runFor (no `done`) and runUntil.
bool runTimed(RunLoopMode mode, const std::function<bool()>& done, double seconds) {
    if (!onMainThreadOrComplain()) return false;
    RunScope scope(mode);
    if (std::isnan(seconds) || seconds < 0.0) seconds = 0.0;
    const double end = clock().now() + seconds;
    const double realEnd = realNow() + seconds;
    std::size_t busyTurns = 0;
    bool platformPassed = false;  // the driver's waitForEvents ran (the platform's pending events had a pass)
    const auto waitForEvents = [&](double limit) {
        platformPassed = true;
        currentDriver()->waitForEvents(limit);
    };

    for (;;) {
        if (done && done()) return true;
        if (scope.stopped()) break;
        const std::size_t ran = RunLoop::performTurn(mode);
        if (done && done()) return true;
        if (scope.stopped()) break;
        const bool busy = ran > 0 || RunLoop::hasReadyWork(mode);
        if (!virtualClock()) {
            // Real time passes while work runs: a steady stream of blocks must not keep the run going.
            if (clock().now() >= end) break;
        } else if (done && realNow() >= realEnd) {
            break;
        }
        if (busy) {
            if (++busyTurns >= kMaxBusyTurns && virtualClock() && !done) {
                std::fprintf(stderr, "fablemark: main loop still busy after %zu turns\n", busyTurns);
                break;
            }
            continue;
        }
        busyTurns = 0;

        const std::optional<double> next = RunLoop::nextDeadline(mode);
        if (VirtualClock* virtualTime = virtualClock()) {
            if (next && std::isfinite(*next) && *next <= end) {
                virtualTime->advanceTo(*next);
                continue;
            }
            if (!done) {  // runFor: the rest of the time passes with nothing due
                if (std::isfinite(end)) virtualTime->advanceTo(end);
                RunLoop::performTurn(mode);
                break;
            }
            // Nothing becomes due within the timeout by itself: wait in real time for other threads.
            const double left = realEnd - realNow();
            if (left <= 0.0) break;
            waitForEvents(std::min(left, 0.05));
            continue;
        }
        const double now = clock().now();
        if (now >= end) break;
        const double until = next ? std::min(end, *next) : end;
        // A condition may also change on another thread without sending the main loop any work: look at it
        // again at least every 50 ms.
        const double wait = std::max(0.0, until - now);
        waitForEvents(done ? std::min(wait, 0.05) : wait);
    }
    // A runFor gives the platform's pending events (Qt's timers, paints, input) at least one pass, also when
    // its turns took longer than its time or kept it busy throughout: "run the loop for 0.01 s" is how code lets
    // the window draw, and on a busy machine a single turn can take that long.
    if (!done && !platformPassed && !scope.stopped()) waitForEvents(0.0);
    return done ? done() : false;
}

}  // namespace

std::shared_ptr<RunLoopDriver> setRunLoopDriver(std::shared_ptr<RunLoopDriver> driver) {
    MainLoop& loop = mainLoop();
    std::shared_ptr<RunLoopDriver> previous;
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        previous = loop.driver == loop.builtin ? nullptr : loop.driver;
        loop.driver = driver ? std::move(driver) : loop.builtin;
    }
    detail::wakeMainLoop();
    return previous;
}

int RunLoop::depth() { return mainLoop().depth; }

RunLoopMode RunLoop::currentMode() {
    const MainLoop& loop = mainLoop();
    return loop.modes.empty() ? RunLoopMode::Default : loop.modes.back();
}

bool RunLoop::isOutermost() { return mainLoop().depth + currentDriver()->platformNesting() <= 1; }

namespace {
// Set on the main thread while its turn hands the due timed items over: the blocks they become are taken by this
// same turn, so they need no wake of the loop.
thread_local bool takingDueItems = false;
}  // namespace

std::size_t RunLoop::performTurn(RunLoopMode mode) {
    if (!isMainThread()) return 0;
    takingDueItems = true;
    detail::flushDueTimedItems();
    takingDueItems = false;
    MainLoop& loop = mainLoop();
    std::uint64_t limit;
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        limit = loop.nextSeq;
    }
    const double now = clock().now();
    std::size_t ran = 0;
    std::function<void()> work;
    while (takeDueDelayedCall(loop, mode, now, limit, work)) {
        auto call = std::move(work);
        work = nullptr;
        if (call) call();
        ++ran;
    }
    while (takeBlock(loop, limit, work)) {
        auto block = std::move(work);
        work = nullptr;
        if (block) block();
        ++ran;
    }
    if (isOutermost()) runEndOfTurnCallbacks();
    return ran;
}

bool RunLoop::hasReadyWork(RunLoopMode mode) {
    MainLoop& loop = mainLoop();
    const double now = clock().now();
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        if (!loop.blocks.empty()) return true;
        for (auto it = loop.delayed.begin(); it != loop.delayed.end() && it->first.first <= now; ++it) {
            if (modeAllows(it->second.modes, mode)) return true;
        }
    }
    const std::optional<double> timed = detail::nextTimedDeadline();
    return timed && *timed <= now;
}

std::optional<double> RunLoop::nextDeadline(RunLoopMode mode) {
    std::optional<double> next = detail::nextTimedDeadline();
    MainLoop& loop = mainLoop();
    std::lock_guard<std::mutex> lock(loop.mutex);
    for (const auto& [key, call] : loop.delayed) {
        if (modeAllows(call.modes, mode)) {
            if (!next || key.first < *next) next = key.first;
            break;
        }
    }
    return next;
}

std::size_t RunLoop::runUntilIdle(RunLoopMode mode) {
    if (!onMainThreadOrComplain()) return 0;
    RunScope scope(mode);
    std::size_t total = 0;
    for (std::size_t turns = 0; turns < kMaxBusyTurns && !scope.stopped(); ++turns) {
        const std::size_t ran = performTurn(mode);
        total += ran;
        if (ran == 0 && !hasReadyWork(mode)) return total;
    }
    if (!scope.stopped()) std::fprintf(stderr, "fablemark: main loop still busy after %zu turns\n", kMaxBusyTurns);
    return total;
}

void RunLoop::runFor(double seconds, RunLoopMode mode) { runTimed(mode, nullptr, seconds); }

bool RunLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds, RunLoopMode mode) {
    if (!done) return false;
    return runTimed(mode, done, timeoutSeconds);
}

void RunLoop::stop() {
    MainLoop& loop = mainLoop();
    if (!isMainThread() || loop.frames.empty()) return;
    loop.frames.back()->stopped = true;
    detail::wakeMainLoop();
}

namespace detail {

void enqueueOnMainLoop(std::function<void()> block) {
    MainLoop& loop = mainLoop();
    std::shared_ptr<RunLoopDriver> driver;
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        loop.blocks.emplace_back(loop.nextSeq++, std::move(block));
        if (takingDueItems) return;  // the turn under way runs it
        driver = loop.driver;
    }
    driver->wake();
}

void wakeMainLoop() { currentDriver()->wake(); }

void addDelayedCall(const void* target, const std::string& selectorId, std::function<void()> call, double time,
                    RunLoopMode modes, bool cancelPrevious) {
    MainLoop& loop = mainLoop();
    std::shared_ptr<RunLoopDriver> driver;
    std::vector<std::function<void()>> cancelled;  // destroyed outside the lock
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        if (cancelPrevious) {
            for (auto it = loop.delayed.begin(); it != loop.delayed.end();) {
                if (sameCall(it->second, target, selectorId, false)) {
                    cancelled.push_back(std::move(it->second.call));
                    it = loop.delayed.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (std::isnan(time)) time = clock().now();
        loop.delayed.emplace(DelayedKey{time, loop.nextSeq++}, DelayedCall{target, selectorId, std::move(call), modes});
        driver = loop.driver;
    }
    driver->wake();
}

std::size_t removeDelayedCalls(const void* target, const std::string& selectorId, bool anySelector) {
    MainLoop& loop = mainLoop();
    std::vector<std::function<void()>> cancelled;
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        for (auto it = loop.delayed.begin(); it != loop.delayed.end();) {
            if (sameCall(it->second, target, selectorId, anySelector)) {
                cancelled.push_back(std::move(it->second.call));
                it = loop.delayed.erase(it);
            } else {
                ++it;
            }
        }
    }
    return cancelled.size();
}

std::size_t countDelayedCalls(const void* target, const std::string& selectorId, bool anySelector) {
    MainLoop& loop = mainLoop();
    std::lock_guard<std::mutex> lock(loop.mutex);
    std::size_t count = 0;
    for (const auto& entry : loop.delayed) count += sameCall(entry.second, target, selectorId, anySelector) ? 1 : 0;
    return count;
}

}  // namespace detail

}  // namespace fm
