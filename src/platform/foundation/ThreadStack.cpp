/*
 * Sizes stacks from the soft RLIMIT_STACK and the pthread default, and starts one pthread per
 * ThreadWithStack that runs its work through runJob. The thread reaches work_ through the this
 * pointer, so the object must outlive it; the destructor's join keeps that true.
 */
#include "platform/foundation/ThreadStack.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

#include "platform/foundation/JobFailure.h"

namespace fm {

size_t deepWorkStackSize() {
    constexpr size_t kLeast = size_t(64) << 20, kMost = size_t(1) << 30;
    struct rlimit limit {};
    // An unreadable or unlimited limit gives 64 MiB; otherwise an 8 MiB limit is raised to 64 MiB
    // and a 2 GiB one cut to 1 GiB.
    if (::getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kLeast;
    return std::clamp(size_t(limit.rlim_cur), kLeast, kMost);
}

size_t smallestThreadStackSize() {
    size_t smallest = SIZE_MAX;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) smallest = size_t(limit.rlim_cur);
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
        size_t size = 0;
        if (::pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) smallest = std::min(smallest, size);
        ::pthread_attr_destroy(&attr);
    }
    // SIZE_MAX when neither source gives a size.
    return smallest;
}

ThreadWithStack::ThreadWithStack(size_t stackBytes, std::function<void()> work) : work_(std::move(work)) {
    // (An exception the work did not take up itself ends the work, logged, never the program.)
    auto run = [](void* self) -> void* {
        runJob("work on a thread of its own", static_cast<ThreadWithStack*>(self)->work_);
        return nullptr;
    };
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) == 0) {
        if (::pthread_attr_setstacksize(&attr, stackBytes) == 0)
            joinable_ = ::pthread_create(&thread_, &attr, run, this) == 0;
        ::pthread_attr_destroy(&attr);
    }
    // Falls back to the default stack when the chosen size cannot be set or that thread cannot be
    // made.
    if (!joinable_) joinable_ = ::pthread_create(&thread_, nullptr, run, this) == 0;
    // Runs outside runJob here, so an exception from the work leaves the constructor.
    if (!joinable_) work_();
}

void ThreadWithStack::join() {
    if (!joinable_) return;
    ::pthread_join(thread_, nullptr);
    // Cleared so a second join, or the destructor after join, returns at once.
    joinable_ = false;
}

}  // namespace fm
