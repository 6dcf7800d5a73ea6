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
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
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

// Whether this thread is a worker of the pool (its waits of ours count as blocked workers).
thread_local bool t_isPoolWorker = false;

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
//
// A worker that cannot be started leaves its job to the workers there are; the start is tried again at each job
// queued, each job a worker ends and each wait of ours a worker begins. A job no worker would ever take (none is
// idle and every live one is blocked in a wait of ours, or there is none) cannot run: one that can fail is taken
// out and told so (its `cannotRun`), at once; one that cannot waits for a thread.

// Tests: how many more worker threads may be started (negative: no limit).
std::atomic<int> g_workerStartsLeft{-1};

struct PoolJob {
    std::function<void()> run;
    // Called instead of `run` when no thread can be had for the job; answers whether the job stays queued (what is
    // left of it waits for a thread). Empty: the job waits for a thread.
    std::function<bool(const std::exception_ptr& why)> cannotRun;
};

class WorkerPool {
public:
    static WorkerPool& instance() {
        static WorkerPool* pool = new WorkerPool;  // outlives late workers; its threads stop in ExitGuard
        static ExitGuard guard{pool};
        return *pool;
    }

    // A job in a list node of its own, made before anything is queued (so that a queue whose job could not be made
    // has changed nothing).
    static std::list<PoolJob> job(std::function<void()> run, std::function<bool(const std::exception_ptr&)> cannotRun) {
        std::list<PoolJob> node;
        node.push_back(PoolJob{std::move(run), std::move(cannotRun)});
        return node;
    }

    // Queues the job (a node from job(); nothing allocated here).
    void submit(std::list<PoolJob>&& job) {
        std::list<PoolJob> failing;
        std::exception_ptr why;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stopping_) return;  // the process is exiting
            jobs_.splice(jobs_.end(), job);
            joinFinishedLocked(lock);
            why = startOrStrandLocked(failing);
        }
        cv_.notify_one();
        fail(failing, why);
    }

    // Work was added to a job that waits (a serial queue's blocks): where the last start failed, it is tried again,
    // and blocks that can fail are told so when no worker would take them.
    void retry() {
        if (!startsFailing_) return;
        std::list<PoolJob> failing;
        std::exception_ptr why;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            if (telling_ > 0) retryMissed_ = true;  // the job that waits may be out being told: see fail()
            why = startOrStrandLocked(failing);
        }
        cv_.notify_one();
        fail(failing, why);
    }

    // A worker of the pool begins a wait of ours: when it was the last that could take the jobs waiting, a worker is
    // started for them, or they cannot run. The caller holds no lock a job's `cannotRun` might take. (Nothing here
    // allocates but the handlers, which are guarded: the wait's caller never sees an exception.)
    void workerWaits() noexcept {
        std::list<PoolJob> failing;
        std::exception_ptr why;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++blocked_;
            if (strandedLocked()) why = startOrStrandLocked(failing);
        }
        cv_.notify_one();
        fail(failing, why);
    }

    bool startsFailing() const { return startsFailing_; }

    void workerWaited() {
        std::lock_guard<std::mutex> lock(mutex_);
        --blocked_;
    }

    void limitStarts(int threads) {
        std::unique_lock<std::mutex> lock(mutex_);
        g_workerStartsLeft = threads;
        if (threads < 0) return;
        cv_.notify_all();
        exitCv_.wait(lock, [this] { return live_ == 0; });
    }

private:
    static constexpr std::size_t kMaxWorkers = 256;
    static constexpr double kIdleSeconds = 10.0;
    static constexpr double kExitWaitSeconds = 2.0;

    struct ExitGuard {
        WorkerPool* pool;
        ~ExitGuard() { pool->shutdown(); }
    };

    WorkerPool()
        : allTaken_(std::make_exception_ptr(std::system_error(
              std::make_error_code(std::errc::resource_unavailable_try_again), "every worker thread is taken"))) {}

    // Starts one more worker; false (logged) when its thread cannot be started.
    bool startWorkerLocked() {
        std::thread thread;
        try {
            if (g_workerStartsLeft == 0)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            thread = std::thread(&WorkerPool::workerMain, this);
            if (g_workerStartsLeft > 0) --g_workerStartsLeft;
        } catch (...) {
            startFailure_ = std::current_exception();
            if (!startsFailing_.exchange(true)) currentJobFailure("starting a worker thread");  // (logged once a run)
            return false;
        }
        startsFailing_ = false;
        ++live_;
        const auto id = thread.get_id();
        try {
            threads_.emplace(id, std::move(thread));
        } catch (...) {
            if (thread.joinable()) thread.detach();  // (it ends as any worker; nobody joins it)
        }
        return true;
    }

    // Starts a worker when more jobs wait than idle workers; where none can be started, takes the stranded jobs that
    // can fail into `failing` and answers why.
    std::exception_ptr startOrStrandLocked(std::list<PoolJob>& failing) {
        if (idle_ < jobs_.size() && live_ < kMaxWorkers && startWorkerLocked()) return nullptr;
        return takeStrandedLocked(failing);
    }

    // Whether no worker would take the jobs waiting: none is idle, and none is running a job it will come back from.
    bool strandedLocked() const { return !jobs_.empty() && idle_ == 0 && live_ <= blocked_; }

    // When the jobs are stranded, moves those that can fail into `failing` (nodes spliced: nothing allocated);
    // answers why they cannot run.
    std::exception_ptr takeStrandedLocked(std::list<PoolJob>& failing) {
        if (!strandedLocked()) return nullptr;
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            const auto job = it++;
            if (job->cannotRun) failing.splice(failing.end(), jobs_, job);
        }
        if (!failing.empty()) ++telling_;
        return live_ < kMaxWorkers && startFailure_ ? startFailure_ : allTaken_;
    }

    // Tells the jobs taken out that they cannot run (outside the lock); those with a part left that waits for a
    // thread go back to the front of the queue. Work added meanwhile to a job that was out (a block that can fail,
    // queued by a handler on a serial queue whose drain was told first) found nothing to retry: once every job is
    // back, the stranded ones are taken and told again.
    void fail(std::list<PoolJob>& failing, std::exception_ptr why) {
        while (!failing.empty()) {
            for (auto it = failing.begin(); it != failing.end();) {
                bool keep = false;
                runJob("telling that a block could not run", [&] { keep = it->cannotRun(why); });
                it = keep ? std::next(it) : failing.erase(it);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                --telling_;
                if (stopping_) return;  // (what is left goes with the caller's list, outside the lock)
                jobs_.splice(jobs_.begin(), failing);
                if (retryMissed_ && telling_ == 0) {
                    retryMissed_ = false;
                    why = startOrStrandLocked(failing);
                }
            }
            cv_.notify_one();
        }
    }

    void workerMain() {
        t_isPoolWorker = true;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_) break;
            if (jobs_.empty()) {
                if (g_workerStartsLeft >= 0) break;  // (tests limiting the threads: no worker stays idle)
                ++idle_;
                const bool woke = cv_.wait_for(lock, std::chrono::duration<double>(kIdleSeconds), [this] {
                    return stopping_ || !jobs_.empty() || g_workerStartsLeft >= 0;
                });
                --idle_;
                if (!woke) break;  // idle too long
                continue;
            }
            PoolJob job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            runJob("a worker thread's job", job.run);  // (the queues' blocks are run under their own guard)
            job = PoolJob();
            lock.lock();
            // Jobs left waiting for want of a thread get one now if it can be had.
            if (startsFailing_ && idle_ + 1 < jobs_.size() && live_ < kMaxWorkers) startWorkerLocked();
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
        std::list<PoolJob> dropped;
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
        cv_.notify_all();
        // Wait for the workers still running a block, but not for those blocked in a wait of ours.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kExitWaitSeconds);
        while (live_ > blocked_ && std::chrono::steady_clock::now() < deadline) {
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
    std::list<PoolJob> jobs_;  // (a list: jobs that cannot run move out and back without allocating)
    std::unordered_map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> finished_;
    std::exception_ptr startFailure_;         // why the last worker could not be started
    const std::exception_ptr allTaken_;       // why none is started past the most there may be
    std::atomic<bool> startsFailing_{false};  // the last start failed
    std::size_t idle_ = 0;
    std::size_t live_ = 0;
    std::size_t blocked_ = 0;   // workers blocked in a wait of ours
    std::size_t telling_ = 0;   // batches of jobs taken out to be told they cannot run, not yet back
    bool retryMissed_ = false;  // work was added while some were out
    bool stopping_ = false;
};

// A pool worker blocked in a wait of ours (semaphore, group, sync) for the scope's life. At exit nobody is left to
// wake it, so the pool does not wait for it; and the jobs it might have taken may find no other worker.
struct BlockedWorkerScope {
    BlockedWorkerScope() : counted(t_isPoolWorker) {
        if (counted) WorkerPool::instance().workerWaits();
    }
    // The same for a wait under `lock`, which is let go while the pool looks at its jobs (a job told it cannot run
    // may take it: a group's block leaves the group).
    explicit BlockedWorkerScope(std::unique_lock<std::mutex>& lock) : counted(t_isPoolWorker) {
        if (!counted) return;
        lock.unlock();
        WorkerPool::instance().workerWaits();
        lock.lock();
    }
    ~BlockedWorkerScope() {
        if (counted) WorkerPool::instance().workerWaited();
    }
    // A worker's wait goes on in slices of this many seconds, between which starts that failed are tried again (the
    // jobs waiting for a thread get one once memory is back, though nothing else happens meanwhile).
    static constexpr double kRetrySeconds = 0.25;
    // Between two slices: where starts failed, tries again (`lock` let go meanwhile).
    void retry(std::unique_lock<std::mutex>& lock) {
        if (!counted || !WorkerPool::instance().startsFailing()) return;
        lock.unlock();
        WorkerPool::instance().retry();
        lock.lock();
    }
    BlockedWorkerScope(const BlockedWorkerScope&) = delete;
    BlockedWorkerScope& operator=(const BlockedWorkerScope&) = delete;
    const bool counted;
};

// A block's failure handler as the queues call it: the reason made from the exception, logged with the queue's label.
CannotRun cannotRunOf(const QueueCore& queue, BlockFailed failed) {
    if (!failed) return nullptr;
    return [job = "a block of " + queue.label, failed = std::move(failed)](const std::exception_ptr& why) {
        JobFailure failure;
        try {
            std::rethrow_exception(why);
        } catch (...) {
            failure = currentJobFailure(job.c_str());
        }
        failed(failure);
    };
}

// ---------------------------------------------------------------------------------------------------------
// Queue kinds.

struct MainQueueCore final : QueueCore {
    MainQueueCore() : QueueCore("com.tarnwick.fablemark.main-queue", DispatchQueue::Kind::Main) {}
    void enqueue(std::function<void()> block, bool, CannotRun) override { enqueueOnMainLoop(std::move(block)); }
    bool isCurrent() const override { return isMainThread(); }
};

struct SerialQueueCore final : QueueCore, std::enable_shared_from_this<SerialQueueCore> {
    explicit SerialQueueCore(std::string label) : QueueCore(std::move(label), DispatchQueue::Kind::Serial) {}

    void enqueue(std::function<void()> block, bool, CannotRun cannotRun) override {
        std::list<PoolJob> job;
        bool waiting = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            blocks.push_back(Block{std::move(block), std::move(cannotRun)});
            waiting = scheduled && drainWaits;
            if (!scheduled) {
                try {
                    job = drainJob();
                } catch (...) {
                    blocks.pop_back();  // (memory for the turn could not be had: nothing was queued)
                    throw;
                }
                scheduled = drainWaits = true;
            }
        }
        if (!job.empty()) WorkerPool::instance().submit(std::move(job));
        // A drain that waits for a thread may get one now (or the block is told that it cannot run).
        if (waiting) WorkerPool::instance().retry();
    }

    bool isCurrent() const override { return runningOn(this); }

    // The queue's turn on the pool: its blocks in order. Where no thread can be had for it, the blocks that can fail
    // are told so; the others wait for a thread, and so does the drain.
    std::list<PoolJob> drainJob() {
        return WorkerPool::job([self = shared_from_this()] { self->drain(); },
                               [self = shared_from_this()](const std::exception_ptr& why) {
                                   return self->strand(why);
                               });
    }

    void drain() {
        RunningQueueScope scope(this);
        {
            std::lock_guard<std::mutex> lock(mutex);
            drainWaits = false;
        }
        for (int i = 0;; ++i) {
            // A batch at a time, so that one busy queue does not keep a worker forever (where the next turn cannot be
            // made, this one goes on).
            std::list<PoolJob> next;
            if (i >= 64 && !runJob("queueing a serial queue's next turn", [&] { next = drainJob(); })) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    drainWaits = true;
                }
                WorkerPool::instance().submit(std::move(next));
                return;
            }
            std::function<void()> block;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (blocks.empty()) {
                    scheduled = false;
                    return;
                }
                block = std::move(blocks.front().run);
                blocks.pop_front();
            }
            runBlock(*this, block);
        }
    }

    // The drain cannot run: each block that can fail is told so (outside the lock), in order; answers whether blocks
    // that wait for a thread are left (the drain stays queued for them).
    bool strand(const std::exception_ptr& why) {
        for (;;) {
            CannotRun failing;
            {
                std::lock_guard<std::mutex> lock(mutex);
                const auto found = std::find_if(blocks.begin(), blocks.end(),
                                                [](const Block& b) { return bool(b.cannotRun); });
                if (found == blocks.end()) {
                    scheduled = !blocks.empty();
                    return scheduled;
                }
                failing = std::move(found->cannotRun);
                blocks.erase(found);
            }
            runJob("telling that a block could not run", [&] { failing(why); });
        }
    }

    struct Block {
        std::function<void()> run;
        CannotRun cannotRun;
    };
    std::mutex mutex;
    std::deque<Block> blocks;
    bool scheduled = false;   // a drain is queued or running
    bool drainWaits = false;  // it is queued, not yet taken by a worker
};

struct ConcurrentQueueCore final : QueueCore, std::enable_shared_from_this<ConcurrentQueueCore> {
    ConcurrentQueueCore(std::string label, bool honoursBarriers)
        : QueueCore(std::move(label), DispatchQueue::Kind::Concurrent), barriers(honoursBarriers) {}

    void enqueue(std::function<void()> block, bool barrier, CannotRun cannotRun) override {
        std::unique_lock<std::mutex> lock(mutex);
        pending.push_back({std::move(block), std::move(cannotRun), barrier && barriers});
        pumpLocked(lock);
    }

    bool isCurrent() const override { return runningOn(this); }

    // Starts what may start now: plain blocks up to the next barrier; a barrier once nothing runs. A block that
    // cannot run is told so and ends as if it had run.
    void pumpLocked(std::unique_lock<std::mutex>& lock) {
        std::list<PoolJob> start;
        while (!pending.empty() && !barrierRunning) {
            Item& front = pending.front();
            const bool barrier = front.barrier;
            if (barrier && running > 0) break;
            std::function<bool(const std::exception_ptr&)> cannotRun;
            if (front.cannotRun)
                cannotRun = [self = shared_from_this(), told = std::move(front.cannotRun),
                             barrier](const std::exception_ptr& why) {
                    told(why);
                    self->itemEnded(barrier);
                    return false;
                };
            start.splice(start.end(), WorkerPool::job([self = shared_from_this(), block = std::move(front.block),
                                                       barrier] { self->runItem(block, barrier); },
                                                      std::move(cannotRun)));
            pending.pop_front();
            if (barrier) {
                barrierRunning = true;
                break;
            }
            ++running;
        }
        lock.unlock();
        while (!start.empty()) {
            std::list<PoolJob> job;
            job.splice(job.end(), start, start.begin());
            WorkerPool::instance().submit(std::move(job));
        }
    }

    void runItem(const std::function<void()>& block, bool barrier) {
        {
            RunningQueueScope scope(this);
            runBlock(*this, block);
        }
        itemEnded(barrier);
    }

    void itemEnded(bool barrier) {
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
        CannotRun cannotRun;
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
    BlockedWorkerScope blocked(lock);
    const bool forever = std::isinf(timeoutSeconds);
    if (forever && !blocked.counted) {
        cv.wait(lock, ready);
        return true;
    }
    const double deadline = forever ? 0.0 : clock().now() + timeoutSeconds;
    for (;;) {
        if (ready()) return true;
        double slice = blocked.kRetrySeconds;
        if (!forever) {
            const Clock& c = clock();
            const double now = c.now();
            if (now >= deadline) return ready();
            slice = c.isVirtual() ? 0.002 : std::min(deadline - now, slice);
        }
        cv.wait_for(lock, std::chrono::duration<double>(slice));
        blocked.retry(lock);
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

void DispatchQueue::async(std::function<void()> block, BlockFailed failed) {
    core_->enqueue(std::move(block), false, detail::cannotRunOf(*core_, std::move(failed)));
}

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
        barrier,
        [&](const std::exception_ptr& why) {  // no thread could be had for it: the caller gets the thread's failure
            std::lock_guard<std::mutex> lock(mutex);
            thrown = why;
            done = true;
            cv.notify_all();
        });
    detail::BlockedWorkerScope blocked;  // (may tell this very block that it cannot run)
    std::unique_lock<std::mutex> lock(mutex);
    if (blocked.counted) {
        while (!cv.wait_for(lock, std::chrono::duration<double>(blocked.kRetrySeconds), [&] { return done; }))
            blocked.retry(lock);
    }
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
        new DispatchQueue(
            std::make_shared<detail::ConcurrentQueueCore>("com.tarnwick.fablemark.global.default", false)),
        new DispatchQueue(
            std::make_shared<detail::ConcurrentQueueCore>("com.tarnwick.fablemark.global.user-initiated", false)),
        new DispatchQueue(
            std::make_shared<detail::ConcurrentQueueCore>("com.tarnwick.fablemark.global.background", false)),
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

void limitWorkerThreadsForTesting(int threads) { detail::WorkerPool::instance().limitStarts(threads); }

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

namespace {

// A group's block: the group is left however the block ends (an exception its job did not take up ends the block
// alone).
std::function<void()> groupBlock(DispatchGroup group, std::function<void()> block) {
    return [group, block = std::move(block)]() mutable {
        if (block) runJob("a block of a dispatch group", block);
        group.leave();
    };
}

}  // namespace

void DispatchGroup::async(DispatchQueue& queue, std::function<void()> block) {
    enter();
    queue.async(groupBlock(*this, std::move(block)));
}

void DispatchGroup::async(DispatchQueue& queue, std::function<void()> block, BlockFailed failed) {
    enter();
    queue.async(groupBlock(*this, std::move(block)),
                [group = *this, failed = std::move(failed)](const JobFailure& failure) mutable {
                    if (failed)
                        runJob("telling that a block of a dispatch group could not run", [&] { failed(failure); });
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
    const bool taken = detail::waitWithClockTimeout(lock, state_->cv, timeoutSeconds,
                                                    [this] { return state_->value > 0; });
    --state_->waiters;
    if (taken) --state_->value;
    return taken;
}

}  // namespace fm
