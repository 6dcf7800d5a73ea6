#pragma once
// Delayed calls on the main loop, keyed by a target and a selector id so that they can be cancelled and
// coalesced. A target is an identity only (any pointer, usually `this`); a selector id is the name of the
// member function the call stands for (e.g. "layoutArtboards").
//
// The main loop does not keep the target alive: the call should hold what it needs (e.g. a weak_ptr), and an
// object that schedules calls on itself cancels them when it goes away (cancelAll(this) in its destructor).
//
// Calls run on the main thread, in a turn of a loop whose mode the call allows (RunLoop.h). These functions may
// be called from any thread.
#include <cstddef>
#include <functional>
#include <string>

#include "platform/dispatch/RunLoop.h"

namespace fm {

// Schedules `call` on the main loop `delay` seconds from now (clock time), to run in a turn of one of `modes`.
void performAfter(const void* target, const std::string& selectorId, std::function<void()> call, double delay,
                  RunLoopMode modes = RunLoopMode::Default);

// Cancels every pending call of `target` with that selector id (a call already running is not affected).
void cancelPreviousPerformRequests(const void* target, const std::string& selectorId);

// Cancels every pending call of `target`.
void cancelAll(const void* target);

// Cancels the target's pending calls of that selector, then schedules `call` after `delay` in `mode`. Calling it
// again before the delay has passed moves the call on, so a burst of calls ends in one call `delay` after the
// last.
void cancelAndPerform(const void* target, const std::string& selectorId, std::function<void()> call, double delay,
                      RunLoopMode mode = RunLoopMode::Default);

// For tests: the number of pending calls of `target` with that selector id (any selector when empty).
std::size_t pendingPerformRequests(const void* target, const std::string& selectorId = {});

}  // namespace fm
