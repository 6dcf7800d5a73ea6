#pragma once
// Threads with a stack of a chosen size. Work whose stack use grows with its input (reading an archive recurses
// once per level of nesting) gets on such a thread at least the depth the main thread gives it.
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace fm {

// The stack for such work: the main thread's (the soft stack limit), and never less than 64 MiB, which holds the
// keyed archive's whole nesting limit even in sanitizer builds; without a limit 64 MiB, and at most 1 GiB. Other
// threads get a default that may be far smaller (2 MiB under `ulimit -s unlimited`).
size_t deepWorkStackSize();

// The smallest stack work of the process may run on: the main thread's (the soft stack limit, none when unlimited)
// or the one new threads get by default (the dispatch queues' workers: the soft limit, or 2 MiB without one).
size_t smallestThreadStackSize();

// One thread running `work` on a stack of `stackBytes`, joined by join() or when it goes. When no such thread can
// be made, the work runs on a thread of the default stack, or at last on the calling thread within the constructor.
class ThreadWithStack {
public:
    ThreadWithStack(size_t stackBytes, std::function<void()> work);
    ~ThreadWithStack() { join(); }
    ThreadWithStack(const ThreadWithStack&) = delete;
    ThreadWithStack& operator=(const ThreadWithStack&) = delete;
    // Waits until the work has ended (at once after the first time).
    void join();

private:
    std::function<void()> work_;
    pthread_t thread_{};
    bool joinable_ = false;
};

}  // namespace fm
