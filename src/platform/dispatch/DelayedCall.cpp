/*
 * Maps the public delayed-call calls onto the main loop's shared list in the dispatch internals,
 * turning each delay into an absolute due time on the installed clock.
 */
#include "platform/dispatch/DelayedCall.h"

#include <cmath>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchInternal.h"

namespace fm {

namespace {

double fireTime(double delay) {
    // A NaN or negative delay becomes zero, so the call falls due at once and runs on the next
    // turn in an allowed mode.
    if (std::isnan(delay) || delay < 0.0) delay = 0.0;
    return clock().now() + delay;
}

}  // namespace

void performAfter(const void* target, const std::string& selectorId, std::function<void()> call, double delay,
                  RunLoopMode modes) {
    detail::addDelayedCall(target, selectorId, std::move(call), fireTime(delay), modes, false);
}

void cancelPreviousPerformRequests(const void* target, const std::string& selectorId) {
    detail::removeDelayedCalls(target, selectorId, false);
}

// An empty selector id with true matches every selector of the target.
void cancelAll(const void* target) { detail::removeDelayedCalls(target, {}, true); }

void cancelAndPerform(const void* target, const std::string& selectorId, std::function<void()> call, double delay,
                      RunLoopMode mode) {
    // Differs from performAfter only in the final true, which by the header's contract cancels the
    // selector's pending calls first.
    detail::addDelayedCall(target, selectorId, std::move(call), fireTime(delay), mode, true);
}

std::size_t pendingPerformRequests(const void* target, const std::string& selectorId) {
    // An empty selector id counts the target's calls under any selector.
    return detail::countDelayedCalls(target, selectorId, selectorId.empty());
}

}  // namespace fm
