/*
 * Feeds the shared EventTracker's queue, from which modal tracking loops take input. By default a
 * QtEventSource, an application event filter, turns Qt mouse, key, wheel, zoom-gesture and
 * deactivation events into UIEvents and posts them, but only while waitForEvents has a loop
 * waiting; otherwise it only records the pointer. next() searches the queue and waits on the
 * source until a matching event arrives; Session counts nesting and, when the outermost ends,
 * hands the leftovers back to the source, which reposts Qt's. Periodic events are a chain of
 * delayed calls tagged with a generation, and trackMouseDrag is a loop built on next().
 */
#include "platform/ui/EventTracker.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/VirtualKeys.h"

namespace fm {

namespace {

CGPoint toPoint(QPointF p) { return {p.x(), p.y()}; }

// The events the filter looks at; every other event passes at once.
bool isInputEvent(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::NativeGesture:
    case QEvent::ApplicationStateChange: return true;
    default: return false;
    }
}

// Takes the input events of every window into the tracker's queue while a loop waits, and follows the pointer.
class QtEventSource final : public QObject, public EventSource {
public:
    // Installs the filter once an application object exists.
    void ensureInstalled() {
        QCoreApplication* app = QCoreApplication::instance();
        // installedOn_ is a QPointer, so it is null once the old application object is destroyed;
        // a new one gets the filter, the same one never gets it twice.
        if (!app || app == installedOn_) return;
        app->installEventFilter(this);
        installedOn_ = app;
    }

    bool waitForEvents(EventTracker& tracker, RunLoopMode mode) override {
        ensureInstalled();
        // Without an application no Qt event can arrive: false makes next() answer none, and loops
        // end as at mouse-up.
        if (!QCoreApplication::instance()) return false;
        // The serial, not the queue's size, tells that something arrived: any post ends the wait,
        // even of an event the loop's mask skips, and next() then searches and waits again.
        const uint64_t before = tracker.lastSerial();
        // The filter takes events into the queue only while this is above 0; it counts nested
        // waits.
        ++capturing_;
        // Qt's events are handed over between the main loop's turns, so that the run stays nested in `mode`
        // whether or not Qt's loop drives the main loop. Virtual time moves only when a test moves it: then the
        // wait looks again and again without moving the clock.
        auto arrived = [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            return tracker.lastSerial() != before;
        };
        while (!RunLoop::runUntil(arrived, virtualClock() ? 0.0 : kForever, mode)) {}
        --capturing_;
        return true;
    }

    void sendEvent(const UIEvent& event) override {
        if (!event.qtEvent || !event.receiver) return;
        // A clone is sent because the queued event keeps its own; passing_ makes the filter let
        // this copy through instead of queueing it again.
        std::unique_ptr<QEvent> copy(event.qtEvent->clone());
        ++passing_;
        QCoreApplication::sendEvent(event.receiver, copy.get());
        --passing_;
    }

    std::deque<UIEvent> trackingEnded(std::deque<UIEvent> leftovers) override {
        std::deque<UIEvent> kept;
        for (UIEvent& event : leftovers) {
            // Qt events with a receiver are posted back as clones and arrive after the session; a
            // Qt event without a receiver is dropped; events that never came from Qt (periodic,
            // scripted) stay queued.
            if (event.qtEvent && event.receiver)
                QCoreApplication::postEvent(event.receiver, event.qtEvent->clone());
            else if (!event.qtEvent)
                kept.push_back(std::move(event));
        }
        return kept;
    }

protected:
    bool eventFilter(QObject* receiver, QEvent* qtEvent) override {
        // Returning false lets Qt deliver the event as usual: copies being sent by sendEvent and
        // every non-input event pass.
        if (passing_ > 0 || !isInputEvent(qtEvent->type())) return false;
        QWidget* window = nullptr;
        CGPoint location{};
        // The receiver is either a QWindow, mapped to its widget, or a widget, whose top-level
        // window is used; for anything else the window stays null.
        const bool fromWindow = receiver->isWindowType();
        if (fromWindow) {
            window = widgetForWindow(static_cast<QWindow*>(receiver));
        } else if (receiver->isWidgetType()) {
            window = static_cast<QWidget*>(receiver)->window();
        }
        // A position in the receiver (a window, or a widget in it) in window coordinates.
        auto inWindow = [&](QPointF p) {
            if (fromWindow || !window) return toPoint(p);
            return toPoint(static_cast<QWidget*>(receiver)->mapTo(window, p));
        };
        UIEvent event;
        switch (qtEvent->type()) {
        case QEvent::MouseButtonDblClick:
            // The second press of a double click (its press came first): the loop has it already.
            return capturing_ > 0 && (fromWindow || receiver->isWidgetType());
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove: {
            if (!fromWindow && !receiver->isWidgetType()) return false;
            auto* mouse = static_cast<QMouseEvent*>(qtEvent);
            const CGPoint global = toPoint(mouse->globalPosition());
            location = inWindow(mouse->position());
            // The pointer is followed on every mouse event, captured or not; the delta is taken
            // from the previous mouse event's screen position, e.g. (100, 50) then (103, 48) gives
            // deltaX 3, deltaY -2.
            const std::optional<CGPoint> previous = lastGlobal_;
            lastGlobal_ = global;
            EventTracker::shared().setPointer(global, window);
            // Outside a wait the mouse event reaches its widget normally.
            if (!capturing_) return false;
            if (qtEvent->type() == QEvent::MouseMove) {
                event.type = (mouse->buttons() & Qt::LeftButton) ? UIEventType::LeftMouseDragged
                                                                 : UIEventType::MouseMoved;
                if (previous) {
                    event.deltaX = global.x - previous->x;
                    event.deltaY = global.y - previous->y;
                }
            } else if (mouse->button() == Qt::LeftButton) {
                event.type = qtEvent->type() == QEvent::MouseButtonRelease ? UIEventType::LeftMouseUp
                                                                           : UIEventType::LeftMouseDown;
                event.clickCount = 1;
            } else {
                return false;
            }
            event.modifierFlags = modifierFlagsFromQt(mouse->modifiers());
            break;
        }
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            if (!capturing_) return false;
            auto* key = static_cast<QKeyEvent*>(qtEvent);
            // A modifier key becomes FlagsChanged on both press and release; releases of other
            // keys pass.
            if (isModifierKey(key->key())) {
                event.type = UIEventType::FlagsChanged;
            } else if (qtEvent->type() == QEvent::KeyPress) {
                event.type = UIEventType::KeyDown;
                event.keyCode = VirtualKeys::keyCodeForKeyEvent(*key);
                event.characters = key->text().toStdString();
                event.isARepeat = key->isAutoRepeat();
            } else {
                return false;
            }
            event.modifierFlags = modifierFlagsFromQt(key->modifiers());
            break;
        }
        case QEvent::Wheel: {
            if (!capturing_) return false;
            auto* wheel = static_cast<QWheelEvent*>(qtEvent);
            event.type = UIEventType::ScrollWheel;
            location = inWindow(wheel->position());
            // Pixel deltas are used as they are; otherwise Qt's angle delta of 120 per wheel notch
            // is divided down, so one notch gives 1.0.
            event.hasPreciseScrollingDeltas = !wheel->pixelDelta().isNull();
            if (event.hasPreciseScrollingDeltas) {
                event.scrollingDeltaX = wheel->pixelDelta().x();
                event.scrollingDeltaY = wheel->pixelDelta().y();
            } else {
                event.scrollingDeltaX = wheel->angleDelta().x() / 120.0;
                event.scrollingDeltaY = wheel->angleDelta().y() / 120.0;
            }
            event.modifierFlags = modifierFlagsFromQt(wheel->modifiers());
            break;
        }
        case QEvent::NativeGesture: {
            if (!capturing_) return false;
            auto* gesture = static_cast<QNativeGestureEvent*>(qtEvent);
            // Only pinch-zoom gestures become Magnify; other gestures are delivered.
            if (gesture->gestureType() != Qt::ZoomNativeGesture) return false;
            event.type = UIEventType::Magnify;
            location = inWindow(gesture->position());
            event.magnification = gesture->value();
            break;
        }
        case QEvent::ApplicationStateChange: {
            // Only the application-level change counts; becoming active passes, and any other
            // state is queued as a deactivation with no window.
            if (!capturing_ || receiver != QCoreApplication::instance()) return false;
            if (static_cast<QApplicationStateChangeEvent*>(qtEvent)->applicationState() == Qt::ApplicationActive)
                return false;
            event.type = UIEventType::AppKitDefined;
            event.subtype = kApplicationDeactivatedEventType;
            window = nullptr;
            break;
        }
        default: return false;
        }
        // A widget hears its window's events again: only the first delivery counts.
        if (!fromWindow && window && window->windowHandle() && qtEvent->type() != QEvent::ApplicationStateChange &&
            qtEvent->spontaneous())
            return false;
        event.window = window;
        event.locationInWindow = location;
        // The queue keeps a clone of its own, since qtEvent belongs to Qt's delivery; returning
        // true keeps Qt from delivering the original now.
        event.qtEvent.reset(qtEvent->clone());
        event.receiver = receiver;
        EventTracker::shared().post(std::move(event));
        return true;
    }

private:
    QPointer<QCoreApplication> installedOn_;
    // Depth of nested waitForEvents calls; passing_ is the depth of sendEvent, and lastGlobal_ the
    // last mouse event's screen position for drag deltas.
    int capturing_ = 0;
    int passing_ = 0;
    std::optional<CGPoint> lastGlobal_;
};

}  // namespace

EventTracker& EventTracker::shared() {
    static EventTracker* tracker = new EventTracker;  // lives as long as the process
    return *tracker;
}

EventTracker::EventTracker() = default;

EventSource& EventTracker::source() {
    // An installed source wins; otherwise the Qt source is made on first use and its filter
    // installed on every call, so it starts working once an application exists.
    if (source_) return *source_;
    followWindowSystemPointer();
    return *qtSource_;
}

void EventTracker::followWindowSystemPointer() {
    if (!qtSource_) qtSource_ = std::make_shared<QtEventSource>();
    static_cast<QtEventSource&>(*qtSource_).ensureInstalled();
}

std::shared_ptr<EventSource> EventTracker::setSource(std::shared_ptr<EventSource> source) {
    // Answers the previous installed source, which is null when the Qt source was in use.
    return std::exchange(source_, std::move(source));
}

std::optional<UIEvent> EventTracker::next(EventMask mask, RunLoopMode mode, bool dequeue) {
    for (;;) {
        // Searching before waiting keeps events of other types queued in order, and a matching
        // event already queued returns without running the main loop; without `dequeue` the same
        // event is answered again next time.
        auto it = std::find_if(queue_.begin(), queue_.end(), [mask](const UIEvent& e) { return e.matches(mask); });
        if (it != queue_.end()) {
            UIEvent event = *it;
            if (dequeue) queue_.erase(it);
            return event;
        }
        if (!source().waitForEvents(*this, mode)) return std::nullopt;
    }
}

void EventTracker::post(UIEvent event) {
    // Serials only grow, so discardUpTo and waitForEvents can compare them; a timestamp of 0
    // counts as unset and is filled from the installed clock.
    event.serial = ++serial_;
    if (event.timestamp == 0) event.timestamp = clock().now();
    queue_.push_back(std::move(event));
}

void EventTracker::sendToApp(const UIEvent& event) { source().sendEvent(event); }

void EventTracker::discardUpTo(const UIEvent& event) {
    // Compares serials, so events the loop skipped go too: with queued serials 4, 5 and 7 and
    // `event` at 5, only 7 stays.
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [&event](const UIEvent& e) { return e.serial <= event.serial; }),
                 queue_.end());
}

void EventTracker::startPeriodicEvents(double delay, double period) {
    stopPeriodicEvents();
    // Each start takes a new generation, so a call still scheduled from an earlier start returns
    // without effect even if cancelling missed it.
    periodic_ = ++periodicGenerations_;
    const uint64_t generation = periodic_;
    performAfter(
        this, "periodicEvent", [this, generation, period] { firePeriodic(generation, period); }, delay,
        RunLoopMode::Common);
}

void EventTracker::stopPeriodicEvents() {
    periodic_ = 0;
    cancelPreviousPerformRequests(this, "periodicEvent");
}

void EventTracker::firePeriodic(uint64_t generation, double period) {
    // A stale chain: stopped (0) or restarted under another generation.
    if (generation != periodic_) return;
    const bool queued = std::any_of(queue_.begin(), queue_.end(),
                                    [](const UIEvent& e) { return e.type == UIEventType::Periodic; });
    // At most one Periodic event is queued, so a slow loop finds one, not a backlog.
    if (!queued) {
        UIEvent event;
        event.type = UIEventType::Periodic;
        post(std::move(event));
    }
    // Reschedules itself; a period below 1 ms is raised to 1 ms, so zero or negative periods do
    // not fire without pause.
    performAfter(
        this, "periodicEvent", [this, generation, period] { firePeriodic(generation, period); },
        std::max(period, 0.001), RunLoopMode::Common);
}

EventTracker::Session::Session() { ++EventTracker::shared().sessions_; }

EventTracker::Session::~Session() {
    EventTracker& tracker = EventTracker::shared();
    // Only the end of the outermost session hands leftovers to the source, and only when any are
    // queued.
    if (--tracker.sessions_ > 0 || tracker.queue_.empty()) return;
    tracker.queue_ = tracker.source().trackingEnded(std::move(tracker.queue_));
}

CGPoint EventTracker::pointerLocation() const {
    // The pointer last seen by a mouse event or setPointer wins; before any, Qt's cursor position
    // when an application exists, else the origin.
    if (pointer_) return *pointer_;
    if (QGuiApplication::instance()) return toPoint(QCursor::pos());
    return {};
}

QWidget* EventTracker::windowUnderPointer() const {
    if (pointer_) return pointerWindow_.data();
    // topLevelAt needs a QApplication; with another application object, or none, no window is
    // known.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
    return QApplication::topLevelAt(QCursor::pos());
}

void EventTracker::setPointer(CGPoint screenLocation, QWidget* window) {
    pointer_ = screenLocation;
    // Kept as the top-level window; the QPointer turns null when that window is destroyed.
    pointerWindow_ = window ? window->window() : nullptr;
}

CGPoint convertPointFromWindowToScreen(const QWidget* window, CGPoint point) {
    // Without a window the point passes unchanged.
    if (!window) return point;
    return toPoint(window->mapToGlobal(QPointF(point.x, point.y)));
}

CGPoint convertPointFromScreenToWindow(const QWidget* window, CGPoint point) {
    if (!window) return point;
    return toPoint(window->mapFromGlobal(QPointF(point.x, point.y)));
}

bool trackMouseDrag(EventMask mask, const std::function<void(const UIEvent&)>& dragged,
                    const std::function<void()>& keyDown, const std::function<bool()>& keepGoing) {
    EventTracker& tracker = EventTracker::shared();
    EventTracker::Session session;
    std::optional<UIEvent> last;
    bool moved = false;
    CGPoint draggedTo{};
    for (bool done = false; !done;) {
        // Each matching event is taken out of the queue; other types stay queued until discardUpTo
        // below.
        std::optional<UIEvent> event = tracker.next(mask, RunLoopMode::Tracking);
        if (!event) break;  // no event will come again: end as at mouse-up
        last = event;
        switch (event->type) {
        case UIEventType::LeftMouseDragged:
            moved = true;
            draggedTo = event->locationInWindow;
            if (dragged) dragged(*event);
            break;
        case UIEventType::KeyDown:
            if (keyDown) keyDown();
            break;
        case UIEventType::AppKitDefined:
            tracker.sendToApp(*event);
            done = event->subtype == kApplicationDeactivatedEventType;
            break;
        case UIEventType::LeftMouseUp:
            // A release away from the last drag's place moved the pointer too: the drag ends where it happened.
            if (moved && dragged && event->locationInWindow != draggedTo) dragged(*event);
            done = true;
            break;
        default: break;
        }
        // Asked after every event, including the one that already ended the loop.
        if (keepGoing && !keepGoing()) done = true;
    }
    // Drops every event posted up to the last one taken, matching or not, so moves and keys queued
    // during the drag never reach the application.
    if (last) tracker.discardUpTo(*last);
    return moved;
}

}  // namespace fm
