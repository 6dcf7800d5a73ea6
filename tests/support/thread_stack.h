#pragma once
// Running test code on a thread with a stack of a chosen size, for code whose stack use grows with its input
// (archives of deeply nested objects).
#include <pthread.h>

#include <cstddef>
#include <functional>

#include "support/sanitizer.h"

namespace fm::testing {

// The stack the program's threads get (the usual 8 MiB), or eight times that in sanitizer builds, whose stack
// frames are several times larger.
inline constexpr size_t kProgramStackSize = size_t(FM_UNDER_SANITIZER ? 64 : 8) << 20;

// Runs `f` on a new thread with a stack of `bytes` and waits for it; false when the thread could not start.
inline bool runOnThreadWithStack(size_t bytes, const std::function<void()>& f) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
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

}  // namespace fm::testing
