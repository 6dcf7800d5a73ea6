#pragma once
// Shared between the dispatch sources only; not for use outside src/platform/dispatch.
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Dispatch.h"

namespace fm::detail {

// Called in place of a block that cannot run, with the exception of the thread that could not be started.
using CannotRun = std::function<void(const std::exception_ptr& why)>;

// A queue's machinery, shared by every handle to it and by the work queued on it.
struct QueueCore {
    QueueCore(std::string l, DispatchQueue::Kind k) : label(std::move(l)), kind(k) {}
    virtual ~QueueCore() = default;
    // `cannotRun` (may be empty: the block waits for a thread) is called instead of the block when no thread can be
    // had for it; the main queue never calls it.
    virtual void enqueue(std::function<void()> block, bool barrier, CannotRun cannotRun = nullptr) = 0;
    virtual bool isCurrent() const = 0;
    const std::string label;
    const DispatchQueue::Kind kind;
};

// Timed items ("after" blocks and timer firings, for any queue), kept by the scheduler.
// Hands every item that is due on the installed clock to its queue, in order of time. Any thread.
void flushDueTimedItems();
// Clock time of the earliest timed item.
std::optional<double> nextTimedDeadline();
// Adds an "after" item.
void scheduleAfter(double time, std::shared_ptr<QueueCore> queue, std::function<void()> block);

// The main loop's side.
void enqueueOnMainLoop(std::function<void()> block);
void wakeMainLoop();

// Called when the installed clock changed or moved: due items go to their queues, sleepers re-read the clock.
void clockMoved();
// The same when the installed virtual clock has moved to a new time (it stops at every deadline): each timer
// firing handed over is also waited for until its queue has started it.
void virtualTimeMoved();

// Waits on `cv` (whose mutex `lock` holds) until `ready()` or until `timeoutSeconds` of clock time have passed
// since the call; answers ready(). With a virtual clock the wait re-reads the clock every few milliseconds of
// real time, so another thread advancing it ends the wait.
bool waitWithClockTimeout(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double timeoutSeconds,
                          const std::function<bool()>& ready);

}  // namespace fm::detail

namespace fm::detail {

// Delayed calls (DelayedCall.h) live in the main loop.
void addDelayedCall(const void* target, const std::string& selectorId, std::function<void()> call, double time,
                    RunLoopMode modes, bool cancelPrevious);
// Removes the target's pending calls of that selector (any selector when `anySelector`); answers how many.
std::size_t removeDelayedCalls(const void* target, const std::string& selectorId, bool anySelector);
std::size_t countDelayedCalls(const void* target, const std::string& selectorId, bool anySelector);

}  // namespace fm::detail
