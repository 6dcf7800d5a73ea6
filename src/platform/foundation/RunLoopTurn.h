#pragma once
// The link between the foundation and whichever main loop runs the program (our own run loop in tests and
// command-line programs, the Qt event loop in the application). Work that must happen when the outermost
// loop finishes its current turn (closing the undo manager's per-event group) registers here; the main loop
// calls runEndOfTurnCallbacks() after each outermost turn. Nested loops (modal tracking) do not call it.
#include <functional>

namespace fm {

// Schedules `callback` to run once at the end of the main loop's current outermost turn. Main thread only.
void atEndOfOutermostTurn(std::function<void()> callback);
// Called by the main loop after each outermost turn; runs and clears the scheduled callbacks in order.
void runEndOfTurnCallbacks();
// True while callbacks are pending (for tests).
bool endOfTurnCallbacksPending();

}  // namespace fm
