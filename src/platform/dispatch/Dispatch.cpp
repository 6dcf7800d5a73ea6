#include "platform/dispatch/Dispatch.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dispatch/DispatchInternal.h"
#include "platform/foundation/JobFailure.h"

namespace fm {

struct DispatchTimer::State {
    std::mutex mutex;
    std::condition_variable taken;  // signalled when a waiting firing starts (or the timer is cancelled)
    std::function<void()> handler;
    std::shared_ptr<detail::QueueCore> queue;
    double interval = 0.0;
    bool cancelled = false;
    bool running = false;
    bool waiting = false;  // a firing is on the queue and has not started
    std::size_t owed = 0;  // virtual time: firings that fell due while another one waited or ran
};

namespace detail {
namespace {

// The queues a thread is running blocks of, innermost last.
thread_local std::vector<const QueueCore*> t_runningQueues;

struct RunningQueueScope {
    explicit RunningQueueScope(const QueueCore* queue) { t_runningQueues.push_back(queue); }
    ~RunningQueueScope() { t_runningQueues.pop_back(); }
};

// Pool workers blocked in a wait of ours (semaphore, group, sync). At exit nobody is left to wake them, so the
// pool does not wait for them.
thread_local bool t_isPoolWorker = false;
std::atomic<std::size_t> g_blockedWorkers{0};

struct BlockedWorkerScope {
    BlockedWorkerScope() : counted(t_isPoolWorker) {
        if (counted) ++g_blockedWorkers;
    }
    ~BlockedWorkerScope() {
        if (counted) --g_blockedWorkers;
    }
    const bool counted;
};

bool runningOn(const QueueCore* queue) {
    return std::find(t_runningQueues.begin(), t_runningQueues.end(), queue) != t_runningQueues.end();
}

// Runs a block of a queue that runs on the pool. An exception its job did not take up itself (memory that could not
// be had) ends the block, logged with the queue's label, never the program: the queue goes on with the next.
void runBlock(const QueueCore& queue, const std::function<void()>& block) {
    if (block) runJob(queue.label.c_str(), block);
}

// ---------------------------------------------------------------------------------------------------------
// Worker pool: grows when every worker is busy (so blocks that wait on other queues cannot starve the pool),
// lets a worker go after it has been idle for a while, and stops at process exit.

class WorkerPool {
public:
    static WorkerPool& instance() {
        static WorkerPool* pool = new WorkerPool;  // outlives late workers; its threads stop in ExitGuard
        static ExitGuard guard{pool};
        return *pool;
    }

    void submit(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) return;  // the process is exiting
        jobs_.push_back(std::move(job));
        joinFinishedLocked(lock);
        if (idle_ < jobs_.size() && live_ < kMaxWorkers) {
            // (A worker that cannot be started, its stack not to be had, leaves the job to the workers there are.)
            runJob("starting a worker thread", [this] {
                std::thread thread(&WorkerPool::workerMain, this);
                const auto id = thread.get_id();
                ++live_;
                try {
                    threads_.emplace(id, std::move(thread));
                } catch (...) {
                    thread.detach();  // (it ends as any worker; nobody joins it)
                    throw;
                }
            });
        }
        lock.unlock();
        cv_.notify_one();
    }

private:
    static constexpr std::size_t kMaxWorkers = 256;
    static constexpr double kIdleSeconds = 10.0;
    static constexpr double kExitWaitSeconds = 2.0;

    struct ExitGuard {
        WorkerPool* pool;
        ~ExitGuard() { pool->shutdown(); }
    };

    void workerMain() {
        t_isPoolWorker = true;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_) break;
            if (jobs_.empty()) {
                ++idle_;
                const bool woke = cv_.wait_for(lock, std::chrono::duration<double>(kIdleSeconds),
                                               [this] { return stopping_ || !jobs_.empty(); });
                --idle_;
                if (!woke) break;  // idle too long
                continue;
            }
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            runJob("a worker thread's job", job);  // (the queues' blocks are run under their own guard)
            job = nullptr;
            lock.lock();
        }
        // Hand this thread's handle to whoever joins next.
        auto it = threads_.find(std::this_thread::get_id());
        if (it != threads_.end()) {
            finished_.push_back(std::move(it->second));
            threads_.erase(it);
        }
        --live_;
        exitCv_.notify_all();
    }

    void joinFinishedLocked(std::unique_lock<std::mutex>& lock) {
        if (finished_.empty()) return;
        std::vector<std::thread> done;
        done.swap(finished_);
        lock.unlock();
        for (auto& thread : done) thread.join();
        lock.lock();
    }

    void shutdown() {
        std::deque<std::function<void()>> dropped;
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
        cv_.notify_all();
        // Wait for the workers still running a block, but not for those blocked in a wait of ours.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kExitWaitSeconds);
        while (live_ > g_blockedWorkers.load() && std::chrono::steady_clock::now() < deadline) {
            exitCv_.wait_for(lock, std::chrono::milliseconds(5));
        }
        // Workers still inside a block after the grace period keep running against this (never freed) pool.
        for (auto& entry : threads_) entry.second.detach();
        threads_.clear();
        std::vector<std::thread> done;
        done.swap(finished_);
        lock.unlock();
        for (auto& thread : done) thread.join();
        dropped.clear();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable exitCv_;
    std::deque<std::function<void()>> jobs_;
    std::unordered_map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> finished_;
    std::size_t idle_ = 0;
    std::size_t live_ = 0;
    bool stopping_ = false;
};

// ---------------------------------------------------------------------------------------------------------
// Queue kinds.

struct MainQueueCore final : QueueCore {
    MainQueueCore() : QueueCore("com.tarnwick.fablemark.main-queue", DispatchQueue::Kind::Main) {}
    void enqueue(std::function<void()> block, bool) override { enqueueOnMainLoop(std::move(block)); }
    bool isCurrent() const override { return isMainThread(); }
};

struct SerialQueueCore final : QueueCore, std::enable_shared_from_this<SerialQueueCore> {
    explicit SerialQueueCore(std::string label) : QueueCore(std::move(label), DispatchQueue::Kind::Serial) {}

    void enqueue(std::function<void()> block, bool) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            blocks.push_back(std::move(block));
            if (scheduled) return;
            scheduled = true;
        }
        WorkerPool::instance().submit([self = shared_from_this()] { self->drain(); });
    }

    bool isCurrent() const override { return runningOn(this); }

    void drain() {
        RunningQueueScope scope(this);
        // A batch at a time, so that one busy queue does not keep a worker forever.
        for (int i = 0; i < 64; ++i) {
            std::function<void()> block;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (blocks.empty()) {
                    scheduled = false;
                    return;
                }
                block = std::move(blocks.front());
                blocks.pop_front();
            }
            runBlock(*this, block);
        }
        WorkerPool::instance().submit([self = shared_from_this()] { self->drain(); });
    }

    std::mutex mutex;
    std::deque<std::function<void()>> blocks;
    bool scheduled = false;
};

struct ConcurrentQueueCore final : QueueCore, std::enable_shared_from_this<ConcurrentQueueCore> {
    ConcurrentQueueCore(std::string label, bool honoursBarriers)
        : QueueCore(std::move(label), DispatchQueue::Kind::Concurrent), barriers(honoursBarriers) {}

    void enqueue(std::function<void()> block, bool barrier) override {
        std::unique_lock<std::mutex> lock(mutex);
        pending.push_back({std::move(block), barrier && barriers});
        pumpLocked(lock);
    }

    bool isCurrent() const override { return runningOn(this); }

    // Starts what may start now: plain blocks up to the next barrier; a barrier once nothing runs.
    void pumpLocked(std::unique_lock<std::mutex>& lock) {
        std::vector<std::function<void()>> start;
        while (!pending.empty() && !barrierRunning) {
            Item& front = pending.front();
            if (front.barrier) {
                if (running > 0) break;
                barrierRunning = true;
                start.push_back([self = shared_from_this(), block = std::move(front.block)] {
                    self->runItem(block, true);
                });
                pending.pop_front();
                break;
            }
            ++running;
            start.push_back([self = shared_from_this(), block = std::move(front.block)] {
                self->runItem(block, false);
            });
            pending.pop_front();
        }
        lock.unlock();
        for (auto& job : start) WorkerPool::instance().submit(std::move(job));
    }

    void runItem(const std::function<void()>& block, bool barrier) {
        {
            RunningQueueScope scope(this);
            runBlock(*this, block);
        }
        std::unique_lock<std::mutex> lock(mutex);
        if (barrier) {
            barrierRunning = false;
        } else {
            --running;
        }
        pumpLocked(lock);
    }

    struct Item {
        std::function<void()> block;
        bool barrier;
    };
    const bool barriers;
    std::mutex mutex;
    std::deque<Item> pending;
    int running = 0;
    bool barrierRunning = false;
};

// ---------------------------------------------------------------------------------------------------------
// Scheduler of timed items: "after" blocks and timer firings for every queue. A thread sleeps until the
// earliest item on the real clock; with a virtual clock, advancing it flushes due items synchronously.

struct TimedItem {
    double time = 0.0;
    std::uint64_t seq = 0;
    std::shared_ptr<QueueCore> queue;
    std::function<void()> block;
    std::shared_ptr<DispatchTimer::State> timer;
};

struct LaterFirst {
    bool operator()(const TimedItem& a, const TimedItem& b) const {
        return a.time > b.time || (a.time == b.time && a.seq > b.seq);
    }
};

// Hands a firing to the timer's queue; answers whether one was handed over.
bool deliverTimerFiring(const std::shared_ptr<DispatchTimer::State>& state);
std::shared_ptr<QueueCore>& mainQueueCore();

class Scheduler {
public:
    static Scheduler& instance() {
        static Scheduler* scheduler = new Scheduler;
        static ExitGuard guard{scheduler};
        return *scheduler;
    }

    void add(TimedItem item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            item.seq = nextSeq_++;
            heap_.push_back(std::move(item));
            std::push_heap(heap_.begin(), heap_.end(), LaterFirst{});
            // (Without a thread, its stack not to be had, the items wait for the next item's try; the main queue's
            // are the main loop's.)
            if (!thread_.joinable())
                runJob("starting the timed blocks' thread",
                       [this] { thread_ = std::thread(&Scheduler::threadMain, this); });
        }
        cv_.notify_all();
        wakeMainLoop();  // a main loop waiting for deadlines must see the new one
    }

    std::optional<double> next() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (heap_.empty()) return std::nullopt;
        return heap_.front().time;
    }

    // Hands the due items to their queues. `waitUntilTaken` (virtual time moving): each timer firing handed
    // over is waited for until its queue starts it, so that the clock moves past the next deadline only once
    // this firing is under way; not for a queue the calling thread is running (it could never start).
    void flush(bool waitUntilTaken = false) {
        std::vector<std::shared_ptr<DispatchTimer::State>> handedOver;
        {
            std::lock_guard<std::mutex> flushing(flushMutex_);  // deliveries stay in time order across threads
            std::vector<TimedItem> due;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const double now = clock().now();
                const bool virtualTime = clock().isVirtual();
                while (!heap_.empty() && heap_.front().time <= now) {
                    std::pop_heap(heap_.begin(), heap_.end(), LaterFirst{});
                    TimedItem item = std::move(heap_.back());
                    heap_.pop_back();
                    if (item.timer) {
                        if (timerCancelled(*item.timer)) continue;
                        const double interval = item.timer->interval;
                        if (interval > 0.0) {
                            double nextTime = item.time + interval;
                            // On the real clock the firings a late wake-up passed over fold into this one; on
                            // virtual time the clock stops at every deadline, so none is passed over.
                            if (nextTime <= now && (!virtualTime || !(nextTime > item.time)))
                                nextTime = item.time + (std::floor((now - item.time) / interval) + 1.0) * interval;
                            TimedItem again{nextTime, nextSeq_++, item.queue, nullptr, item.timer};
                            heap_.push_back(std::move(again));
                            std::push_heap(heap_.begin(), heap_.end(), LaterFirst{});
                        }
                    }
                    due.push_back(std::move(item));
                }
            }
            for (auto& item : due) {
                if (item.timer) {
                    if (deliverTimerFiring(item.timer) && waitUntilTaken && !item.queue->isCurrent())
                        handedOver.push_back(item.timer);
                } else {
                    item.queue->enqueue(std::move(item.block), false);
                }
            }
        }
        for (const auto& state : handedOver) {
            // Bounded in real time: a queue held up by work that waits for this thread must not hang it (the
            // firings are owed, not lost).
            std::unique_lock<std::mutex> lock(state->mutex);
            state->taken.wait_for(lock, std::chrono::seconds(5), [&] { return !state->waiting || state->cancelled; });
        }
    }

    void clockMoved() { cv_.notify_all(); }

private:
    struct ExitGuard {
        Scheduler* scheduler;
        ~ExitGuard() { scheduler->shutdown(); }
    };

    static bool timerCancelled(DispatchTimer::State& state) {
        std::lock_guard<std::mutex> lock(state.mutex);
        return state.cancelled;
    }

    // The earliest item the thread wakes for: the main loop waits for the main queue's items itself
    // (RunLoop::nextDeadline) and hands them over at the start of its turn, so a main-queue timer (a frame clock
    // ticking 60 times a second) wakes one thread, not two. Infinity: none.
    double firstForThread() const {
        const QueueCore* main = mainQueueCore().get();
        double first = std::numeric_limits<double>::infinity();
        for (const TimedItem& item : heap_)
            if (item.queue.get() != main) first = std::min(first, item.time);
        return first;
    }

    void threadMain() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            const double first = firstForThread();
            if (std::isinf(first)) {
                cv_.wait(lock);
                continue;
            }
            const Clock& c = clock();
            const double now = c.now();
            if (first <= now) {
                lock.unlock();
                // (A pass that fails for want of memory loses the items it took, logged; the thread goes on.)
                runJob("handing timed blocks to their queues", [this] { flush(); });
                lock.lock();
                continue;
            }
            if (c.isVirtual()) {
                cv_.wait(lock);  // advancing the clock flushes and notifies
            } else {
                cv_.wait_for(lock, std::chrono::duration<double>(std::min(first - now, 60.0)));
            }
        }
    }

    void shutdown() {
        std::vector<TimedItem> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            dropped.swap(heap_);
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::mutex mutex_;
    std::mutex flushMutex_;
    std::condition_variable cv_;
    std::vector<TimedItem> heap_;
    std::uint64_t nextSeq_ = 1;
    std::thread thread_;
    bool stopping_ = false;
};

std::shared_ptr<QueueCore>& mainQueueCore() {
    static auto* core = new std::shared_ptr<QueueCore>(std::make_shared<MainQueueCore>());
    return *core;
}

}  // namespace

void flushDueTimedItems() { Scheduler::instance().flush(); }

std::optional<double> nextTimedDeadline() { return Scheduler::instance().next(); }

void scheduleAfter(double time, std::shared_ptr<QueueCore> queue, std::function<void()> block) {
    Scheduler::instance().add(TimedItem{time, 0, std::move(queue), std::move(block), nullptr});
}

void clockMoved() {
    Scheduler& scheduler = Scheduler::instance();
    scheduler.flush();
    scheduler.clockMoved();
    wakeMainLoop();
}

void virtualTimeMoved() {
    Scheduler& scheduler = Scheduler::instance();
    scheduler.flush(true);
    scheduler.clockMoved();
    wakeMainLoop();
}

bool waitWithClockTimeout(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double timeoutSeconds,
                          const std::function<bool()>& ready) {
    if (ready()) return true;
    if (!(timeoutSeconds > 0.0)) return false;
    BlockedWorkerScope blocked;
    if (std::isinf(timeoutSeconds)) {
        cv.wait(lock, ready);
        return true;
    }
    const double deadline = clock().now() + timeoutSeconds;
    for (;;) {
        if (ready()) return true;
        const Clock& c = clock();
        const double now = c.now();
        if (now >= deadline) return ready();
        const double slice = c.isVirtual() ? 0.002 : std::min(deadline - now, 0.25);
        cv.wait_for(lock, std::chrono::duration<double>(slice));
    }
}

}  // namespace detail

namespace detail {
namespace {

void runTimerFiring(const std::shared_ptr<DispatchTimer::State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->waiting = false;
    state->taken.notify_all();
    if (state->cancelled || !state->handler) return;
    if (state->running) {  // on a concurrent queue, while the previous firing still runs
        if (clock().isVirtual()) ++state->owed;
        return;
    }
    state->running = true;
    lock.unlock();
    // Safe without the lock: cancel() leaves the handler alone while it runs. A firing that fails (an exception its
    // handler did not take up) ends; the timer goes on.
    runJob(state->queue->label.c_str(), state->handler);
    lock.lock();
    state->running = false;
    if (state->cancelled) {
        std::function<void()> released = std::move(state->handler);
        state->handler = nullptr;
        lock.unlock();
        // `released` goes here, outside the lock (it may hold the last handle to the timer).
        return;
    }
    if (state->owed > 0 && !state->waiting) {
        --state->owed;
        state->waiting = true;
        std::shared_ptr<QueueCore> queue = state->queue;
        lock.unlock();
        queue->enqueue([state] { runTimerFiring(state); }, false);
    }
}

bool deliverTimerFiring(const std::shared_ptr<DispatchTimer::State>& state) {
    std::shared_ptr<QueueCore> queue;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->cancelled) return false;
        if (state->waiting) {
            // On the real clock a firing that falls due while the previous one waits is folded into it; on
            // virtual time it is owed and runs after that one.
            if (clock().isVirtual()) ++state->owed;
            return false;
        }
        state->waiting = true;
        queue = state->queue;
    }
    queue->enqueue([state] { runTimerFiring(state); }, false);
    return true;
}

}  // namespace
}  // namespace detail

DispatchTimer::DispatchTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

DispatchTimer::~DispatchTimer() { cancel(); }

std::shared_ptr<DispatchTimer> DispatchTimer::start(DispatchQueue& queue, double start, double interval,
                                                    std::function<void()> handler, double /*leeway*/) {
    auto state = std::make_shared<State>();
    state->handler = std::move(handler);
    state->queue = queue.core();
    state->interval = (std::isfinite(interval) && interval > 0.0) ? interval : 0.0;
    std::shared_ptr<DispatchTimer> timer(new DispatchTimer(state));
    if (std::isinf(start) && start > 0.0) return timer;  // never fires
    if (!(start > 0.0)) start = 0.0;
    detail::Scheduler::instance().add(detail::TimedItem{clock().now() + start, 0, state->queue, nullptr, state});
    return timer;
}

void DispatchTimer::cancel() {
    std::function<void()> released;  // destroyed after the lock is released: it may hold a handle to us
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cancelled = true;
    state_->owed = 0;
    state_->taken.notify_all();
    if (!state_->running) {
        released = std::move(state_->handler);
        state_->handler = nullptr;
    }
}

bool DispatchTimer::isCancelled() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->cancelled;
}

// ---------------------------------------------------------------------------------------------------------
// Queues.

DispatchQueue::DispatchQueue(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {}
DispatchQueue::~DispatchQueue() = default;

const std::string& DispatchQueue::label() const { return core_->label; }
DispatchQueue::Kind DispatchQueue::kind() const { return core_->kind; }

void DispatchQueue::async(std::function<void()> block) { core_->enqueue(std::move(block), false); }

void DispatchQueue::barrierAsync(std::function<void()> block) { core_->enqueue(std::move(block), true); }

namespace {

void runAndWait(detail::QueueCore& core, const std::function<void()>& block, bool barrier) {
    // Waiting for ourselves would never end: a block of this queue (or the main thread for the main queue)
    // runs the block at once instead.
    if (core.isCurrent()) {
        if (block) block();
        return;
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr thrown;  // an exception out of the block goes on in the caller, as if it had run the block
    core.enqueue(
        [&] {
            try {
                if (block) block();
            } catch (...) {
                thrown = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            cv.notify_all();
        },
        barrier);
    detail::BlockedWorkerScope blocked;
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return done; });
    if (thrown) std::rethrow_exception(thrown);
}

}  // namespace

void DispatchQueue::sync(const std::function<void()>& block) { runAndWait(*core_, block, false); }

void DispatchQueue::barrierSync(const std::function<void()>& block) { runAndWait(*core_, block, true); }

void DispatchQueue::after(double delay, std::function<void()> block) {
    if (!(delay > 0.0)) {
        async(std::move(block));
        return;
    }
    if (std::isinf(delay)) return;  // never
    detail::scheduleAfter(clock().now() + delay, core_, std::move(block));
}

bool DispatchQueue::isCurrent() const { return core_->isCurrent(); }

DispatchQueuePtr makeSerialQueue(const std::string& label) {
    return std::make_shared<DispatchQueue>(std::make_shared<detail::SerialQueueCore>(label));
}

DispatchQueuePtr makeConcurrentQueue(const std::string& label) {
    return std::make_shared<DispatchQueue>(std::make_shared<detail::ConcurrentQueueCore>(label, true));
}

DispatchQueue& mainQueue() {
    static auto* queue = new DispatchQueue(detail::mainQueueCore());
    return *queue;
}

DispatchQueue& globalQueue(QueuePriority priority) {
    static DispatchQueue* queues[4] = {
        new DispatchQueue(std::make_shared<detail::ConcurrentQueueCore>("com.tarnwick.fablemark.global.default", false)),
        new DispatchQueue(
            std::make_shared<detail::ConcurrentQueueCore>("com.tarnwick.fablemark.global.user-initiated", false)),
        new DispatchQueue(std::make_shared<detail::ConcurrentQueueCore>("com.tarnwick.fablemark.global.background", false)),
        new DispatchQueue(std::make_shared<detail::ConcurrentQueueCore>("com.tarnwick.fablemark.global.high", false)),
    };
    switch (priority) {
        case QueuePriority::UserInitiated: return *queues[1];
        case QueuePriority::Background: return *queues[2];
        case QueuePriority::High: return *queues[3];
        case QueuePriority::Default: break;
    }
    return *queues[0];
}

namespace {
// The process's id and this thread's, asked of the kernel once (again in the child of a fork): the main loop asks
// which thread it is on several times a turn.
std::atomic<pid_t> processId{0};
thread_local pid_t threadId = 0;

void idsAfterFork() {
    threadId = gettid();
    processId.store(getpid(), std::memory_order_relaxed);
}
}  // namespace

bool isMainThread() {
    static const bool known = [] {
        processId.store(getpid(), std::memory_order_relaxed);
        return pthread_atfork(nullptr, nullptr, idsAfterFork) == 0;
    }();
    (void)known;
    if (threadId == 0) threadId = gettid();
    return threadId == processId.load(std::memory_order_relaxed);
}

int activeProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, int(std::thread::hardware_concurrency()));
}

void MainThreadRunner::run(std::function<void()> block) {
    if (!block) return;
    mainQueue().async([block = std::move(block)] { performMyBlock(block); });
}

void MainThreadRunner::performMyBlock(const std::function<void()>& block) {
    if (block) block();
}

// ---------------------------------------------------------------------------------------------------------
// Groups and semaphores.

struct DispatchGroup::State {
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
    std::vector<std::pair<std::shared_ptr<detail::QueueCore>, std::function<void()>>> notifications;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->count;
}

void DispatchGroup::leave() {
    std::vector<std::pair<std::shared_ptr<detail::QueueCore>, std::function<void()>>> ready;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->count == 0) {
            std::fprintf(stderr, "fablemark: dispatch group left more often than entered; ignored\n");
            return;
        }
        if (--state_->count > 0) return;
        ready.swap(state_->notifications);
        state_->cv.notify_all();
    }
    for (auto& [queue, block] : ready) queue->enqueue(std::move(block), false);
}

void DispatchGroup::async(DispatchQueue& queue, std::function<void()> block) {
    enter();
    DispatchGroup group = *this;
    queue.async([group, block = std::move(block)]() mutable {
        // The group is left however the block ends (an exception its job did not take up ends the block alone).
        if (block) runJob("a block of a dispatch group", block);
        group.leave();
    });
}

void DispatchGroup::notify(DispatchQueue& queue, std::function<void()> block) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->count > 0) {
            state_->notifications.emplace_back(queue.core(), std::move(block));
            return;
        }
    }
    queue.async(std::move(block));
}

bool DispatchGroup::wait(double timeoutSeconds) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return detail::waitWithClockTimeout(lock, state_->cv, timeoutSeconds, [this] { return state_->count == 0; });
}

struct DispatchSemaphore::State {
    std::mutex mutex;
    std::condition_variable cv;
    long value = 0;
    long waiters = 0;
};

DispatchSemaphore::DispatchSemaphore(long value) : state_(std::make_shared<State>()) {
    state_->value = value < 0 ? 0 : value;
}

bool DispatchSemaphore::signal() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->value;
    state_->cv.notify_one();
    return state_->waiters > 0;
}

bool DispatchSemaphore::wait(double timeoutSeconds) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    ++state_->waiters;
    const bool taken =
        detail::waitWithClockTimeout(lock, state_->cv, timeoutSeconds, [this] { return state_->value > 0; });
    --state_->waiters;
    if (taken) --state_->value;
    return taken;
}

}  // namespace fm
