#pragma once
// A shortage of threads for the worker queues, as an address-space limit makes it: while a FewThreads lives, the
// workers there were have left and at most `threads` more can be started.
#include "platform/dispatch/Dispatch.h"

namespace fm::testing {

struct FewThreads {
    explicit FewThreads(int threads) { limitWorkerThreadsForTesting(threads); }
    ~FewThreads() { limitWorkerThreadsForTesting(-1); }
    FewThreads(const FewThreads&) = delete;
    FewThreads& operator=(const FewThreads&) = delete;
};

}  // namespace fm::testing
