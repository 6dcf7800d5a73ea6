#pragma once
// The application's queue of input events for modal tracking loops (a drag, a rubber band, an interactive zoom).
// A loop asks for the next event of the types it handles with next(mask, mode); events of other types stay
// queued. While it waits, the main loop runs nested in `mode`: in the tracking mode, main-queue blocks, timers
// and common-mode delayed calls run, default-mode delayed calls wait for the loop to end.
//
// Where events come from is an EventSource. The default one takes them from Qt: while a loop waits, an
// application event filter takes the mouse, key, scroll, magnify and deactivation events of every window into the
// queue instead of delivering them; events a loop leaves in the queue go back to their receivers when the
// outermost tracking session ends. Tests install a ScriptedEventSource (ScriptedEventSource.h) instead.
//
// The tracker also keeps the pointer's last known place (screen coordinates) and the window under it, from every
// mouse event the window system delivers (or a scripted source reports): the "live" pointer the loops read.
//
// Main thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/RunLoop.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/UIEvent.h"

namespace fm {

class EventTracker;

class EventSource {
public:
    virtual ~EventSource() = default;
    // Called by next() when no queued event matches: runs the main loop nested in `mode` until new events may be
    // in the queue (posted with EventTracker::post). Answers false when no event will ever come again.
    virtual bool waitForEvents(EventTracker& tracker, RunLoopMode mode) = 0;
    // Hands an event taken from the queue on to the application.
    virtual void sendEvent(const UIEvent& event) = 0;
    // The outermost tracking session ended with these events still queued (oldest first); answers those that
    // stay in the queue.
    virtual std::deque<UIEvent> trackingEnded(std::deque<UIEvent> leftovers) { return leftovers; }
};

class EventTracker {
public:
    static EventTracker& shared();

    // Installs `source` (nullptr: the Qt source) and answers the previous one (nullptr when it was the Qt one).
    std::shared_ptr<EventSource> setSource(std::shared_ptr<EventSource> source);

    // The first queued event that matches the mask, waiting without limit (see above); with `dequeue` it is taken
    // out of the queue. None only when the source says no event will come again (a script that ran out); loops
    // end then as at mouse-up.
    std::optional<UIEvent> next(EventMask mask, RunLoopMode mode, bool dequeue = true);
    // Appends an event to the queue (sources). Its serial and, when unset, its timestamp are filled in; an
    // event with a window moves the live pointer there (mouse events) or sets nothing else.
    void post(UIEvent event);
    // Passes an event on to the application (through the source).
    void sendToApp(const UIEvent& event);
    // Removes every queued event that arrived before `event`, and `event` itself when still queued, whatever its
    // type.
    void discardUpTo(const UIEvent& event);
    std::size_t queuedCount() const { return queue_.size(); }
    // Serial of the latest event posted (0 before any).
    uint64_t lastSerial() const { return serial_; }

    // Periodic events (type 16): the first after `delay` seconds, then every `period` seconds, at most one queued
    // at a time. Timed on the installed clock, in every run-loop mode. Starting again restarts them.
    void startPeriodicEvents(double delay, double period);
    void stopPeriodicEvents();
    bool periodicEventsRunning() const { return periodic_ > 0; }

    // A tracking loop holds a session while it runs (sessions nest).
    class Session {
    public:
        Session();
        ~Session();
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;
    };

    // The live pointer: screen coordinates, and the top-level window under it (null: none known).
    CGPoint pointerLocation() const;
    QWidget* windowUnderPointer() const;
    void setPointer(CGPoint screenLocation, QWidget* window);
    // Starts following the window system's pointer (Views call it; it needs the application object).
    void followWindowSystemPointer();

private:
    EventTracker();
    EventSource& source();
    void firePeriodic(uint64_t generation, double period);

    std::deque<UIEvent> queue_;
    uint64_t serial_ = 0;
    std::shared_ptr<EventSource> source_;
    std::shared_ptr<EventSource> qtSource_;
    int sessions_ = 0;
    uint64_t periodic_ = 0;  // generation of the running periodic events; 0: stopped
    uint64_t periodicGenerations_ = 0;
    std::optional<CGPoint> pointer_;
    QPointer<QWidget> pointerWindow_;
};

// Converts a point between a window's coordinates and the screen's.
CGPoint convertPointFromWindowToScreen(const QWidget* window, CGPoint point);
CGPoint convertPointFromScreenToWindow(const QWidget* window, CGPoint point);

// What a control's drag loop takes: mouse-up, drags, keys (which beep) and the application's deactivation.
inline constexpr EventMask kControlDragMask = eventMaskFromType(UIEventType::LeftMouseUp) |
                                              eventMaskFromType(UIEventType::LeftMouseDragged) |
                                              eventMaskFromType(UIEventType::KeyDown) |
                                              eventMaskFromType(UIEventType::AppKitDefined);

// The loop of a mouse drag, in the tracking mode: takes the events of `mask` until mouse-up, an application
// deactivation (an application-defined event of subtype 2; every application-defined event is passed on to the
// application) or the end of events. Each dragged event goes to `dragged`, each key-down to `keyDown`; other
// types in the mask are ignored. After a drag, a mouse-up away from the last dragged event's place goes to
// `dragged` as well, so the drag ends where the button was released. Events up to the last one taken are then
// discarded. Answers whether any dragged event came. With `keepGoing`, the loop also ends after an event once it
// answers false.
bool trackMouseDrag(EventMask mask, const std::function<void(const UIEvent&)>& dragged,
                    const std::function<void()>& keyDown, const std::function<bool()>& keepGoing = {});

}  // namespace fm
