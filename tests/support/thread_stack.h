#pragma once
// Running test code on a thread with a stack of a chosen size, for code whose stack use grows with its input
// (archives of deeply nested objects).
#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "support/sanitizer.h"

namespace fm::testing {

// The stack the program's threads get (the usual 8 MiB), or eight times that in sanitizer builds, whose stack
// frames are several times larger.
inline constexpr size_t kProgramStackSize = size_t(FM_UNDER_SANITIZER ? 64 : 8) << 20;

// Runs `f` on a new thread made with `attr` (which it destroys) and waits for it; false when it could not start.
inline bool runOnThreadWith(pthread_attr_t& attr, const std::function<void()>& f) {
    pthread_t thread;
    auto run = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    const bool started = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)) == 0;
    if (started) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return started;
}

// Runs `f` on a new thread with a stack of `bytes` and waits for it; false when the thread could not start.
inline bool runOnThreadWithStack(size_t bytes, const std::function<void()>& f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    return runOnThreadWith(attr, f);
}

// Runs `f` on a new thread with a stack of `bytes` filled with a pattern beforehand and waits for it; answers how
// much of the stack it used at most (from its top down to the deepest byte written, the thread's own start and
// its thread-local storage included), or 0 when the thread could not start.
inline size_t stackUsedOnThread(size_t bytes, const std::function<void()>& f) {
    constexpr uint8_t kPattern = 0xA5;
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return 0;
    auto* low = static_cast<uint8_t*>(memory);
    std::memset(low, kPattern, bytes);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, memory, bytes);
    const bool started = runOnThreadWith(attr, f);
    size_t untouched = 0;
    while (untouched < bytes && low[untouched] == kPattern) ++untouched;
    munmap(memory, bytes);
    return started ? bytes - untouched : 0;
}

// For its lifetime, threads made without a stack size of their own get `bytes` (what `ulimit -s` gives them): so
// does admittedLayerDepth reckon. The earlier default comes back at the end.
class ScopedDefaultThreadStack {
public:
    explicit ScopedDefaultThreadStack(size_t bytes) {
        saved_ = pthread_getattr_default_np(&before_) == 0;
        pthread_attr_t small;
        if (saved_ && pthread_getattr_default_np(&small) == 0) {
            pthread_attr_setstacksize(&small, bytes);
            pthread_setattr_default_np(&small);
            pthread_attr_destroy(&small);
        }
    }
    ~ScopedDefaultThreadStack() {
        if (!saved_) return;
        pthread_setattr_default_np(&before_);
        pthread_attr_destroy(&before_);
    }
    ScopedDefaultThreadStack(const ScopedDefaultThreadStack&) = delete;
    ScopedDefaultThreadStack& operator=(const ScopedDefaultThreadStack&) = delete;

private:
    pthread_attr_t before_;
    bool saved_ = false;
};

}  // namespace fm::testing
