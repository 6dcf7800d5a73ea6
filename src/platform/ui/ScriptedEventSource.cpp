/*
 * Builds the script of a ScriptedEventSource and plays it back. The step methods only append
 * closures to steps_, and waitForEvents runs them front first, running the main loop until idle
 * after each one, until the tracker's serial shows a posted event or the script is empty. postNow
 * fills in the window and pointer and copies the event's modifiers into modifiers_, which the
 * live-modifier source set up by install() reads. uninstall hands the tracker back its previous
 * source.
 */
#include "platform/ui/ScriptedEventSource.h"

#include "platform/ui/Helpers.h"

namespace fm {

std::shared_ptr<ScriptedEventSource> ScriptedEventSource::install(QWidget* window) {
    std::shared_ptr<ScriptedEventSource> source(new ScriptedEventSource);
    source->window_ = window;
    // setSource answers the tracker's source before this one, kept so that uninstall can put it
    // back.
    source->previous_ = EventTracker::shared().setSource(source);
    source->installed_ = true;
    std::weak_ptr<ScriptedEventSource> weak = source;
    // The modifier source holds only a weak pointer, so it does not keep the source alive, and it
    // answers 0 once the source is gone.
    setModifierFlagsSourceForTesting([weak] {
        auto self = weak.lock();
        return self ? self->modifiers_ : 0u;
    });
    return source;
}

ScriptedEventSource::~ScriptedEventSource() = default;

void ScriptedEventSource::uninstall() {
    // A second uninstall does nothing, and previous_ is handed back only once.
    if (!installed_) return;
    installed_ = false;
    EventTracker::shared().setSource(std::move(previous_));
    setModifierFlagsSourceForTesting(nullptr);
}

void ScriptedEventSource::setPointer(CGPoint location) {
    pointer_ = location;
    // The tracker keeps the pointer in screen coordinates, so the window location is converted
    // first.
    EventTracker::shared().setPointer(convertPointFromWindowToScreen(window_, location), window_);
}

void ScriptedEventSource::setModifiers(unsigned flags) { modifiers_ = flags; }

UIEvent ScriptedEventSource::mouseEvent(UIEventType type, CGPoint location, unsigned flags) {
    UIEvent event;
    event.type = type;
    event.window = window_;
    event.locationInWindow = location;
    // Deltas are measured from the pointer as it stands when the step runs, before postNow moves
    // it: with the pointer at (10, 10), a drag to (15, 12) has deltaX 5 and deltaY 2.
    event.deltaX = location.x - pointer_.x;
    event.deltaY = location.y - pointer_.y;
    event.modifierFlags = flags;
    // Only a left mouse up counts as a click (1); every other type has clickCount 0.
    event.clickCount = type == UIEventType::LeftMouseUp ? 1 : 0;
    return event;
}

void ScriptedEventSource::leftMouseDragged(CGPoint location) {
    // modifiers_ is read when the step runs, not when it is queued, so earlier steps' flags carry
    // over.
    steps_.push_back({[this, location](EventTracker& tracker, RunLoopMode) {
        postNow(tracker, mouseEvent(UIEventType::LeftMouseDragged, location, modifiers_));
    }});
}

void ScriptedEventSource::leftMouseDragged(CGPoint location, unsigned flags) {
    steps_.push_back({[this, location, flags](EventTracker& tracker, RunLoopMode) {
        postNow(tracker, mouseEvent(UIEventType::LeftMouseDragged, location, flags));
    }});
}

void ScriptedEventSource::leftMouseUp(CGPoint location) {
    steps_.push_back({[this, location](EventTracker& tracker, RunLoopMode) {
        postNow(tracker, mouseEvent(UIEventType::LeftMouseUp, location, modifiers_));
    }});
}

void ScriptedEventSource::mouseMoved(CGPoint location) {
    steps_.push_back({[this, location](EventTracker& tracker, RunLoopMode) {
        postNow(tracker, mouseEvent(UIEventType::MouseMoved, location, modifiers_));
    }});
}

void ScriptedEventSource::flagsChanged(unsigned flags) {
    UIEvent event;
    event.type = UIEventType::FlagsChanged;
    event.modifierFlags = flags;
    // Built now but posted as a step of its own; postNow gives it the window and the pointer's
    // location when it runs.
    post(std::move(event));
}

void ScriptedEventSource::keyDown(int keyCode, const std::string& characters) {
    UIEvent event;
    event.type = UIEventType::KeyDown;
    event.keyCode = keyCode;
    event.characters = characters;
    post(std::move(event));
}

void ScriptedEventSource::deactivate() {
    UIEvent event;
    event.type = UIEventType::AppKitDefined;
    event.subtype = kApplicationDeactivatedEventType;
    post(std::move(event));
}

void ScriptedEventSource::post(UIEvent event) { postTogether({std::move(event)}); }

void ScriptedEventSource::postTogether(std::vector<UIEvent> events) {
    // All the events go out in one step, so the loop gets them together before it waits again.
    steps_.push_back({[this, events = std::move(events)](EventTracker& tracker, RunLoopMode) {
        for (const UIEvent& event : events) postNow(tracker, event);
    }});
}

void ScriptedEventSource::check(std::function<void()> step) {
    steps_.push_back({[step = std::move(step)](EventTracker&, RunLoopMode) { step(); }});
}

void ScriptedEventSource::advance(double seconds) {
    // The clock moves by running the main loop in the waiting loop's mode.
    steps_.push_back({[seconds](EventTracker&, RunLoopMode mode) { RunLoop::runFor(seconds, mode); }});
}

void ScriptedEventSource::postNow(EventTracker& tracker, UIEvent event) {
    // AppKit-defined and periodic events keep the window they were given, even when none.
    if (!event.window && event.type != UIEventType::AppKitDefined && event.type != UIEventType::Periodic)
        event.window = window_;
    const bool mouse = event.matches(kMouseEventMask);
    if (mouse) setPointer(event.locationInWindow);
    // Modifier flags the event carries are the ones held from now on (live modifiers run ahead of the queue).
    if (mouse || event.type == UIEventType::FlagsChanged) modifiers_ = event.modifierFlags;
    if (!mouse) event.locationInWindow = pointer_;
    tracker.post(std::move(event));
}

bool ScriptedEventSource::waitForEvents(EventTracker& tracker, RunLoopMode mode) {
    const uint64_t before = tracker.lastSerial();
    RunLoop::runUntilIdle(mode);
    // Check and time steps post nothing, so several can run before an event step does; the answer
    // is false only when the script runs out first.
    while (tracker.lastSerial() == before) {
        if (steps_.empty()) return false;
        // Keep the entry alive while it runs: a check step may add steps.
        Entry entry = std::move(steps_.front());
        // The entry is taken off the front before it runs, so steps it appends go after the
        // remaining ones.
        steps_.erase(steps_.begin());
        entry.run(tracker, mode);
        RunLoop::runUntilIdle(mode);
    }
    return true;
}

}  // namespace fm
