#pragma once
// When input was made. The window system stamps every input event with its own clock (under X the server's
// milliseconds: 32 bits, wrapping every 49.7 days; 0 on an event the toolkit made up), and the program gets the event
// some time later: at once, or after the main thread was busy (or the process stopped), together with whatever was
// made meanwhile. Players of prototypes step their simulations by the moments input was made, so that a drag and its
// release handed over together keep their pace (the release's speed is measured between the last two moves).
//
// An `EventClock` maps the window system's times onto the process's clock (platform/dispatch clock(), virtual in
// tests) by one offset: the least delay seen is the best estimate of it, so the offset is the smallest (handed-over
// time - made time) of the events noted, which it lets rise by at most 1 ms a second since the last event (the two
// clocks may drift apart over hours). An event that would raise it by more than a minute at once starts it afresh
// (another clock, or a stop longer than any wait: the input that came with it sets it again). A mapped time is never
// after the event was handed over. Events queued together are mapped together once the last of them is noted
// (`timesOf`): the one delivered with the least delay then fixes the offset for all of them, so their pace is kept
// even for the first input ever seen.
#include <cstddef>
#include <cstdint>
#include <limits>

class QInputEvent;

namespace fm {

struct InputMoment {
    // The window system's time of the event, seconds (its milliseconds unwrapped); NaN when it has none.
    double made = std::numeric_limits<double>::quiet_NaN();
    // When the program got it, seconds of the process's clock.
    double handedOver = 0;
};

class EventClock {
public:
    // Notes an event stamped `timestamp` (the window system's milliseconds, of which the low 32 bits count; 0: none)
    // handed over at `handedOver` (the process's clock).
    InputMoment note(uint64_t timestamp, double handedOver);
    // The moment on the process's clock as far as is known now: its made time mapped, never after it was handed
    // over; an event without a time of its own happens when it was handed over.
    double timeOf(const InputMoment& moment) const;
    // The moments of events queued in this order, as times of the process's clock: an event without a time of its own
    // (a pointer entering a view, which the toolkit makes up from the move that crossed into it) happens when it was
    // handed over, and never after the next one that has one.
    void timesOf(const InputMoment* moments, size_t count, double* times) const;

    // The offset's rise allowed per second without events, and the rise at once that starts it afresh.
    static constexpr double kDrift = 1e-3;
    static constexpr double kAfresh = 60;

private:
    bool known_ = false;
    uint32_t lastRaw_ = 0;
    int64_t lastMs_ = 0;  // the last timestamp, unwrapped
    double offset_ = 0;   // the process's clock - the window system's
    double notedAt_ = 0;  // when the offset was last estimated
};

// The process's event clock, shared by every player, for the clock installed (another clock installed starts a new
// one: what was learnt holds for the clock it was learnt on). Main thread.
EventClock& eventClock();
// An input event of Qt noted now on the process's event clock (an event that is not Qt's input event, or none, has
// no time of its own).
InputMoment inputMoment(const QInputEvent* event);

}  // namespace fm
