/*
 * Keeps one process-wide queue of end-of-turn callbacks behind one mutex: scheduling appends, and
 * the main loop's call drains the queue and runs what it held.
 */
#include "platform/foundation/RunLoopTurn.h"

#include <mutex>
#include <vector>

namespace fm {

namespace {
std::mutex& turnMutex() {
    static std::mutex m;
    return m;
}
std::vector<std::function<void()>>& pendingCallbacks() {
    static std::vector<std::function<void()>> callbacks;
    return callbacks;
}
}  // namespace

void atEndOfOutermostTurn(std::function<void()> callback) {
    if (!callback) return;
    std::lock_guard<std::mutex> lock(turnMutex());
    pendingCallbacks().push_back(std::move(callback));
}

void runEndOfTurnCallbacks() {
    // Callbacks scheduled while these run belong to the next turn.
    std::vector<std::function<void()>> now;
    {
        std::lock_guard<std::mutex> lock(turnMutex());
        // Taking the whole queue under the lock and running it after release lets a callback
        // schedule another without deadlocking.
        now.swap(pendingCallbacks());
    }
    for (auto& callback : now) callback();
}

bool endOfTurnCallbacksPending() {
    std::lock_guard<std::mutex> lock(turnMutex());
    return !pendingCallbacks().empty();
}

}  // namespace fm
