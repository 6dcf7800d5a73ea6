// The cairo route's band threads (RenderSoftwareBandPool.h).
#include "engine/RenderSoftwareBandPool.h"

#include <exception>

#include "platform/dispatch/Dispatch.h"

namespace fm::software {

BandPool& BandPool::shared() {
    static BandPool pool;
    return pool;
}

void BandPool::run(int count, const std::function<void(int)>& job) {
    std::lock_guard<std::mutex> one_job(run_lock_);
    // Kept by any thread that took it, for as long as it looks at it: one that wakes late only finds every
    // band taken (it calls `job` only for a band it took, and the job is not done before that band is).
    auto current = std::make_shared<Job>(&job, count);
    {
        std::lock_guard<std::mutex> guard(lock_);
        job_ = current;
        ++generation_;
    }
    wake_.notify_all();
    work(*current);
    std::unique_lock<std::mutex> guard(lock_);
    done_.wait(guard, [&] { return current->done.load() == count; });
    job_.reset();
    guard.unlock();
    if (current->failure) std::rethrow_exception(current->failure);
}

BandPool::BandPool() {
    const int n = activeProcessorCount();
    // A thread that cannot be made (an address-space limit, too many threads) leaves fewer to share the bands: the
    // calling thread draws those nobody else takes.
    try {
        for (int i = 1; i < n; ++i) workers_.emplace_back([this] { loop(); });
    } catch (const std::exception&) {}
}

BandPool::~BandPool() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

void BandPool::work(Job& job) {
    for (int i = job.next.fetch_add(1); i < job.count; i = job.next.fetch_add(1)) {
        try {
            (*job.function)(i);
        } catch (...) {
            std::lock_guard<std::mutex> guard(job.failureLock);
            if (!job.failure) job.failure = std::current_exception();
        }
        if (job.done.fetch_add(1) + 1 == job.count) {
            std::lock_guard<std::mutex> guard(lock_);  // the caller tests `done` under the lock
            done_.notify_all();
        }
    }
}

void BandPool::loop() {
    uint64_t seen = 0;
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            job = job_;
        }
        if (job) work(*job);
    }
}

}  // namespace fm::software
