#pragma once
// Queues, groups, semaphores and timers.
//
// - mainQueue(): blocks run on the main thread, first in first out, in turns of the main loop (RunLoop.h), in
//   every loop mode. async() never runs the block at once, not even on the main thread.
// - Serial queues run one block at a time, in order; concurrent queues run blocks side by side, except that a
//   barrier block waits for the blocks before it and runs alone. Global queues are concurrent queues by priority
//   (there is no real quality of service: the priority only picks a queue). All run on a shared pool of worker
//   threads that grows when every worker is busy and shrinks when idle.
// - Timers, "after" and timed waits read the installed clock (Clock.h).
//
// A queue keeps running the blocks given to it after the last handle to it is dropped. At process exit blocks
// not yet started are dropped and the exit waits (at most 2 s) for the blocks that are running, but not for
// workers blocked in a wait of ours (semaphore, group, sync), which nobody would wake any more.
//
// A worker thread that cannot be started (its stack not to be had under an address-space limit, too many threads)
// leaves the block to the workers there are: it runs once one of them is free, or once a worker can be started again
// (tried again at each block queued, at each block a worker ends and when a worker starts to wait). A block that no
// worker would ever take (there is none, or every one waits in a wait of ours) is a block that cannot run: one given
// with a `BlockFailed` is told so at once, in its place; a `sync` throws the thread's failure in its caller; a block
// given without one waits for a thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/JobFailure.h"

namespace fm {

namespace detail {
struct QueueCore;
}

// Called in place of a block that cannot run (no thread could be had for it), with the reason. It is called at once,
// on the thread that found it so (inside the `async` that queued it, or on a worker about to wait), outside every lock
// of the queues: it takes no lock its caller may hold around that `async`, and keeps to telling the block's owner.
using BlockFailed = std::function<void(const JobFailure&)>;

class DispatchQueue {
public:
    enum class Kind { Main, Serial, Concurrent };

    explicit DispatchQueue(std::shared_ptr<detail::QueueCore> core);
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const;
    Kind kind() const;

    // Queues `block` and returns at once.
    void async(std::function<void()> block);
    // The same; `failed` is called instead of the block when the block cannot run (see BlockFailed; without one the
    // block waits for a thread). The main queue always runs its blocks.
    void async(std::function<void()> block, BlockFailed failed);
    // Runs `block` on the queue and waits for it. Called from a block of this same serial queue, or on the main
    // thread for the main queue, it runs the block at once instead of deadlocking. A block that cannot run throws
    // the thread's failure (std::system_error, or std::bad_alloc) here, as an exception of the block would.
    void sync(const std::function<void()>& block);
    // Queues `block` `delay` seconds from now (clock time); zero or negative delays queue it at once.
    void after(double delay, std::function<void()> block);
    // Concurrent queues: `block` waits for every block queued before it and runs alone; blocks queued after it
    // wait for it. Serial, main and global queues treat a barrier as a plain block.
    void barrierAsync(std::function<void()> block);
    void barrierSync(const std::function<void()>& block);
    // True when called from a block running on this queue (for the main queue: on the main thread).
    bool isCurrent() const;

    const std::shared_ptr<detail::QueueCore>& core() const { return core_; }

private:
    std::shared_ptr<detail::QueueCore> core_;
};

using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

DispatchQueuePtr makeSerialQueue(const std::string& label);
DispatchQueuePtr makeConcurrentQueue(const std::string& label);

DispatchQueue& mainQueue();

enum class QueuePriority { Default, UserInitiated, Background, High };
DispatchQueue& globalQueue(QueuePriority priority = QueuePriority::Default);

// True on the process's main thread.
bool isMainThread();

// The processors this process may run on (its CPU affinity, as `taskset` sets it), at least 1: work cut into pieces
// for threads of its own is cut for these, not for every processor of the machine.
int activeProcessorCount();

// Tests: from now on at most `threads` more worker threads can be started (negative: no limit); each start past them
// fails as under an exhausted address space (EAGAIN). With a limit no worker stays idle, and the call returns once
// every worker there was has left (the idle ones at once, the busy ones when their blocks end).
void limitWorkerThreadsForTesting(int threads);

// Hands a block to the main thread without waiting; answers at once and never runs the block synchronously,
// not even when called on the main thread. An empty block is ignored.
class MainThreadRunner {
public:
    static void run(std::function<void()> block);
    // Calls the block when it is not empty (what the main thread does with a block given to run()).
    static void performMyBlock(const std::function<void()>& block);
};

// A count of outstanding work. Copies share the same group.
class DispatchGroup {
public:
    DispatchGroup();
    void enter();
    // A leave without a matching enter is ignored (and logged) rather than corrupting the count.
    void leave();
    // async on `queue` bracketed by enter/leave.
    void async(DispatchQueue& queue, std::function<void()> block);
    // The same with a block that may fail to run: `failed` is called in its place, then the group is left.
    void async(DispatchQueue& queue, std::function<void()> block, BlockFailed failed);
    // Queues `block` on `queue` once the count drops to zero (at once when it is zero now).
    void notify(DispatchQueue& queue, std::function<void()> block);
    // Waits until the count is zero or `timeoutSeconds` of clock time pass; true when it reached zero.
    bool wait(double timeoutSeconds = kForever);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A counting semaphore. Copies share the same semaphore.
class DispatchSemaphore {
public:
    explicit DispatchSemaphore(long value = 0);
    // Adds one; true when a waiter was woken.
    bool signal();
    // Takes one, waiting up to `timeoutSeconds` of clock time (0 = just try); true when taken.
    bool wait(double timeoutSeconds = kForever);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A timer firing a handler on a queue: first `start` seconds after it was made, then every `interval` seconds
// (0 = once). Leeway is accepted and ignored. The handler never runs twice at the same time. On the real clock a
// firing that falls due while an earlier one still waits on the queue, and firings a late wake-up passed over,
// are folded into one. On virtual time every firing runs, in order (see VirtualClock). The timer runs until
// cancelled or until the last handle to it is dropped; the handler may hold a handle (to cancel itself), which
// is released after cancellation.
class DispatchTimer {
public:
    static std::shared_ptr<DispatchTimer> start(DispatchQueue& queue, double start, double interval,
                                                std::function<void()> handler, double leeway = 0.0);
    ~DispatchTimer();
    // Any thread, also from inside the handler: no firing begins after cancel() returns (one already running
    // finishes).
    void cancel();
    bool isCancelled() const;

    struct State;

private:
    explicit DispatchTimer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace fm
