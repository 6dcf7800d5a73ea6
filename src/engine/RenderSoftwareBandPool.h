#pragma once
// The cairo route's threads: a pool that lives with the process and draws a frame's bands (and makes the shadow
// masks and picture rasters a frame lacks) side by side with the calling thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fm::software {

// Threads that stay for the process, each taking band after band of the job in hand. A job is done when its last
// band is: a thread the machine has not woken yet finds nothing left when it wakes, and nobody waits for it. As many
// threads as the process may run on processors (the calling thread one of them).
class BandPool {
public:
    static BandPool& shared();
    int threads() const { return int(workers_.size()) + 1; }

    // Calls job(i) for every i in [0, count) on the pool and the calling thread; returns when all are done. An
    // exception out of a band (memory that could not be had) goes on in the caller once every band is done, as if
    // it had drawn them all itself: it never ends a pool thread (nor the program).
    void run(int count, const std::function<void(int)>& job);

private:
    struct Job {
        Job(const std::function<void(int)>* f, int n) : function(f), count(n) {}
        const std::function<void(int)>* function;
        const int count;
        std::atomic<int> next{0}, done{0};
        std::mutex failureLock;
        std::exception_ptr failure;  // the first band's exception, if one threw
    };

    BandPool();
    ~BandPool();
    void work(Job& job);
    void loop();

    std::mutex run_lock_, lock_;
    std::condition_variable wake_, done_;
    std::shared_ptr<Job> job_;
    uint64_t generation_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace fm::software
