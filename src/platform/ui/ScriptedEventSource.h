#pragma once
// An event source that plays a script, for tests and headless runs of the tracking loops. While it exists it is
// the tracker's source and the source of the live modifier keys (Helpers.h).
//
// The script is a list of steps run in order whenever a loop waits for events: an event step posts one event
// (and moves the live pointer and modifiers to it), a check step runs a function (so a test sees the state after
// the loop handled the events before it), a time step moves the clock, running the main loop in the waiting
// loop's mode (so periodic events and common-mode calls happen, default-mode ones wait). Before each step the
// main loop runs once in that mode. When the script has run out, waiting answers that no event will come and the
// loop ends.
//
// Locations are in the coordinates of the source's window (window coordinates; screen coordinates when it has
// no window).
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/EventTracker.h"

namespace fm {

class ScriptedEventSource final : public EventSource, public std::enable_shared_from_this<ScriptedEventSource> {
public:
    // Makes a source and installs it (the tracker holds it); uninstall() puts the previous sources back.
    static std::shared_ptr<ScriptedEventSource> install(QWidget* window = nullptr);
    ~ScriptedEventSource() override;
    void uninstall();

    QWidget* window() const { return window_; }

    // At once (not a step): the pointer is at `location` and the modifier keys are `flags`, e.g. where the mouse
    // went down before a loop starts.
    void setPointer(CGPoint location);
    void setModifiers(unsigned flags);
    unsigned modifiers() const { return modifiers_; }

    // Steps. Modifier flags default to the ones held when the step runs.
    void leftMouseDragged(CGPoint location);
    void leftMouseDragged(CGPoint location, unsigned flags);
    void leftMouseUp(CGPoint location);
    void mouseMoved(CGPoint location);
    void flagsChanged(unsigned flags);
    void keyDown(int keyCode, const std::string& characters = {});
    void deactivate();  // AppKit-defined, subtype 2
    // Posts an event as given (its window, if unset, is the source's); several events posted together.
    void post(UIEvent event);
    void postTogether(std::vector<UIEvent> events);
    void check(std::function<void()> step);
    void advance(double seconds);

    // Every step has run.
    bool finished() const { return steps_.empty(); }
    std::size_t stepsLeft() const { return steps_.size(); }
    // The events loops passed on to the application.
    const std::vector<UIEvent>& sentToApplication() const { return sent_; }

    // EventSource
    bool waitForEvents(EventTracker& tracker, RunLoopMode mode) override;
    void sendEvent(const UIEvent& event) override { sent_.push_back(event); }

private:
    ScriptedEventSource() = default;
    UIEvent mouseEvent(UIEventType type, CGPoint location, unsigned flags);
    void postNow(EventTracker& tracker, UIEvent event);

    using Step = std::function<void(EventTracker&, RunLoopMode)>;
    struct Entry {
        Step run;
    };
    std::vector<Entry> steps_;
    std::vector<UIEvent> sent_;
    QPointer<QWidget> window_;
    unsigned modifiers_ = 0;
    CGPoint pointer_{};
    bool installed_ = false;
    std::shared_ptr<EventSource> previous_;
};

}  // namespace fm
