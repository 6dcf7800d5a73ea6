// The tracking loops' event queue: masks, events left queued, discarding, periodic events, the tracking mode,
// and events taken from Qt's own queue.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/ScriptedEventSource.h"
#include "platform/ui/View.h"
#include "platform/ui/VirtualKeys.h"
#include "ui_test_app.h"

namespace fm {
namespace {

UIEvent eventOfType(UIEventType type) {
    UIEvent event;
    event.type = type;
    return event;
}

std::vector<UIEventType> typesIn(std::vector<UIEvent> events) {
    std::vector<UIEventType> types;
    for (const auto& e : events) types.push_back(e.type);
    return types;
}

// Empties the shared queue (tests run one to a process, but a failing one should not leave events behind).
void clearQueue() {
    EventTracker& tracker = EventTracker::shared();
    while (tracker.queuedCount() > 0) tracker.discardUpTo(*tracker.next(kAnyEventMask, RunLoopMode::Default, false));
}

TEST(EventTrackerTest, MasksPickEventsAndLeaveTheRestQueued) {
    testApplication();
    auto source = ScriptedEventSource::install();
    source->postTogether({eventOfType(UIEventType::KeyDown), eventOfType(UIEventType::LeftMouseDragged),
                          eventOfType(UIEventType::ScrollWheel), eventOfType(UIEventType::LeftMouseUp)});
    EventTracker& tracker = EventTracker::shared();
    EXPECT_EQ(eventMaskFromType(UIEventType::LeftMouseUp) | eventMaskFromType(UIEventType::AppKitDefined) |
                  eventMaskFromType(UIEventType::Periodic),
              0x12004u);

    const EventMask dragsAndUps = eventMaskFromType(UIEventType::LeftMouseDragged) |
                                  eventMaskFromType(UIEventType::LeftMouseUp);
    std::optional<UIEvent> first = tracker.next(dragsAndUps, RunLoopMode::Tracking);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, UIEventType::LeftMouseDragged);
    // Peeking leaves the event in place.
    EXPECT_EQ(tracker.next(dragsAndUps, RunLoopMode::Tracking, false)->type, UIEventType::LeftMouseUp);
    EXPECT_EQ(tracker.queuedCount(), 3u);
    std::optional<UIEvent> up = tracker.next(dragsAndUps, RunLoopMode::Tracking);
    EXPECT_EQ(tracker.queuedCount(), 2u) << "the key and the scroll stay queued";
    EXPECT_LT(first->serial, up->serial);

    // A script that has run out ends the wait with no event.
    EXPECT_FALSE(tracker.next(dragsAndUps, RunLoopMode::Tracking));
    // Discarding up to an event removes everything that came before it, whatever the type.
    tracker.discardUpTo(*up);
    EXPECT_EQ(tracker.queuedCount(), 0u);
    source->uninstall();
}

TEST(EventTrackerTest, PeriodicEventsCoalesceAndRunInTheTrackingMode) {
    testApplication();
    ScopedVirtualClock time;
    auto source = ScriptedEventSource::install();
    EventTracker& tracker = EventTracker::shared();
    std::vector<std::string> calls;
    performAfter(
        &calls, "default", [&] { calls.push_back("default"); }, 0.01);
    performAfter(
        &calls, "common", [&] { calls.push_back("common"); }, 0.01, RunLoopMode::Common);
    tracker.startPeriodicEvents(0.1, 0.02);
    source->advance(0.2);  // six firings, but at most one periodic event waits in the queue
    source->post(eventOfType(UIEventType::LeftMouseUp));
    const EventMask upsOnly = eventMaskFromType(UIEventType::LeftMouseUp);
    ASSERT_TRUE(tracker.next(upsOnly, RunLoopMode::Tracking));
    EXPECT_EQ(calls, std::vector<std::string>{"common"});
    EXPECT_EQ(tracker.queuedCount(), 1u);
    std::optional<UIEvent> periodic = tracker.next(kAnyEventMask, RunLoopMode::Tracking);
    EXPECT_EQ(periodic->type, UIEventType::Periodic);
    EXPECT_DOUBLE_EQ(periodic->timestamp, 0.1);
    tracker.stopPeriodicEvents();
    runMainLoopFor(1);
    EXPECT_EQ(tracker.queuedCount(), 0u) << "stopped";
    EXPECT_EQ(calls, (std::vector<std::string>{"common", "default"}));
    source->uninstall();
}

TEST(EventTrackerTest, ScriptedEventsMoveTheLivePointerAndModifiers) {
    testApplication();
    View window;
    window.setGeometry(50, 60, 200, 100);
    window.show();
    auto source = ScriptedEventSource::install(&window);
    source->setPointer({10, 10});
    source->leftMouseDragged({30, 25}, ModifierFlagShift);
    source->flagsChanged(0);
    EventTracker& tracker = EventTracker::shared();
    std::optional<UIEvent> drag = tracker.next(kAnyEventMask, RunLoopMode::Tracking);
    EXPECT_EQ(drag->deltaX, 20);
    EXPECT_EQ(drag->deltaY, 15);
    EXPECT_TRUE(modifierPressed(ModifierFlagShift));
    EXPECT_EQ(tracker.pointerLocation().x, 50 + 30);
    EXPECT_EQ(tracker.pointerLocation().y, 60 + 25);
    tracker.next(kAnyEventMask, RunLoopMode::Tracking);
    EXPECT_FALSE(modifierPressed(ModifierFlagShift));
    source->uninstall();
    clearQueue();
}

// A control's drag ends where the button went up: a release away from the last drag event is one more drag; a
// release where the last drag was, or a click without drags, adds none.
TEST(EventTrackerTest, AControlDragEndsAtTheRelease) {
    testApplication();
    View window;
    window.setGeometry(50, 60, 200, 100);
    window.show();
    struct Case {
        const char* what;
        std::vector<CGPoint> drags;
        CGPoint release;
        std::vector<double> seen;  // x of each location the drag callback got
        bool moved;
    };
    const std::vector<Case> cases = {
        {"released past the last drag", {{20, 10}, {30, 10}}, {45, 12}, {20, 30, 45}, true},
        {"released where the last drag was", {{20, 10}}, {20, 10}, {20}, true},
        {"a click", {}, {12, 10}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = ScriptedEventSource::install(&window);
        source->setPointer({10, 10});
        for (const CGPoint& at : c.drags) source->leftMouseDragged(at);
        source->leftMouseUp(c.release);
        std::vector<double> seen;
        const bool moved = trackMouseDrag(
            kControlDragMask, [&](const UIEvent& e) { seen.push_back(e.locationInWindow.x); }, [] {});
        EXPECT_EQ(moved, c.moved);
        EXPECT_EQ(seen, c.seen);
        source->uninstall();
        clearQueue();
    }
}

// A widget that counts the wheel events it receives.
class WheelCounter : public View {
public:
    int wheels = 0;

protected:
    void wheelEvent(QWheelEvent* event) override {
        ++wheels;
        event->accept();
    }
};

TEST(EventTrackerTest, QtEventsOfEveryWindowAreTakenWhileALoopWaits) {
    testApplication();
    ScopedVirtualClock time;
    // Pending work on the clock: waiting for Qt's events must not run the clock to it.
    bool ranEarly = false;
    performAfter(
        &ranEarly, "later", [&] { ranEarly = true; }, 5, RunLoopMode::Common);
    WheelCounter window;
    window.setGeometry(100, 100, 300, 200);
    window.show();
    QCoreApplication::processEvents();  // the window settles at its place
    QWindow* handle = window.windowHandle();
    ASSERT_TRUE(handle);
    // Each event is made when the one before has been delivered, as the window system does (Qt's events of one
    // pointing device share their points: an event made early would take the later positions).
    std::vector<std::function<QEvent*()>> script;
    auto mouse = [&](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons,
                     Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        script.push_back(
            [=] { return new QMouseEvent(type, at, handle->mapToGlobal(at), button, buttons, modifiers); });
    };
    mouse(QEvent::MouseMove, {10, 10}, Qt::NoButton, Qt::LeftButton);
    script.push_back([=] {
        return new QWheelEvent({20, 20}, handle->mapToGlobal(QPointF(20, 20)), QPoint(0, 0), QPoint(0, 120),
                               Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    });
    mouse(QEvent::MouseMove, {25, 14}, Qt::NoButton, Qt::LeftButton, Qt::ShiftModifier);
    script.push_back([] { return new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier); });
    script.push_back([] { return new QKeyEvent(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier); });
    mouse(QEvent::MouseButtonRelease, {25, 14}, Qt::LeftButton, Qt::NoButton);
    std::function<void(size_t)> postFrom = [&](size_t i) {
        if (i == script.size()) return;
        QCoreApplication::postEvent(handle, script[i]());
        QTimer::singleShot(0, [&, i] { postFrom(i + 1); });
    };
    postFrom(0);

    std::vector<UIEvent> taken;
    EventTracker& tracker = EventTracker::shared();
    const EventMask mask = 0x3464;  // the drag tools' mask: no scroll
    {
        EventTracker::Session session;
        for (;;) {
            std::optional<UIEvent> event = tracker.next(mask, RunLoopMode::Tracking);
            ASSERT_TRUE(event);
            taken.push_back(*event);
            if (event->type == UIEventType::LeftMouseUp) break;
        }
        EXPECT_EQ(window.wheels, 0) << "held in the queue while the loop runs";
        EXPECT_EQ(tracker.queuedCount(), 1u);
    }
    EXPECT_EQ(typesIn(taken),
              (std::vector<UIEventType>{UIEventType::LeftMouseDragged, UIEventType::LeftMouseDragged,
                                        UIEventType::KeyDown, UIEventType::FlagsChanged, UIEventType::LeftMouseUp}));
    EXPECT_EQ(taken[1].deltaX, 15);
    EXPECT_EQ(taken[1].deltaY, 4);
    EXPECT_EQ(taken[1].modifierFlags, ModifierFlagShift);
    EXPECT_EQ(taken[1].locationInWindow.x, 25);
    EXPECT_EQ(taken[1].window, &window);
    EXPECT_EQ(taken[2].keyCode, kEscapeKeyCode);
    EXPECT_FALSE(ranEarly);
    EXPECT_EQ(time.now(), 0);
    cancelAll(&ranEarly);
    // The pointer followed the events.
    EXPECT_EQ(tracker.pointerLocation().x, window.mapToGlobal(QPoint(25, 14)).x());
    EXPECT_EQ(tracker.windowUnderPointer(), &window);
    // The scroll the loop left goes back to the window once tracking is over.
    EXPECT_EQ(tracker.queuedCount(), 0u);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.wheels, 1);
}

// A key taken by a loop carries the code the canvas reads from the same key event: the named keys (Backtab is the
// Tab key), else the physical key, else none.
TEST(EventTrackerTest, KeyDownsTakenByALoopCarryTheKeysVirtualCode) {
    testApplication();
    View window;
    window.setGeometry(100, 100, 200, 100);
    window.show();
    QCoreApplication::processEvents();
    QWindow* handle = window.windowHandle();
    ASSERT_TRUE(handle);
    struct Case {
        int qtKey;
        quint32 scanCode;  // X11 key code (evdev + 8); 0: none
        const char* text;
        int code;
    };
    const std::vector<Case> cases = {
        {Qt::Key_Escape, 0, "", kEscapeKeyCode},
        {Qt::Key_Delete, 0, "", kForwardDeleteKeyCode},
        {Qt::Key_Backtab, 0, "", kTabKeyCode},
        {Qt::Key_S, 39, "s", 1},  // the physical S key
        {Qt::Key_F13, 0, "", 0},
    };
    for (const Case& c : cases)
        QCoreApplication::postEvent(handle, new QKeyEvent(QEvent::KeyPress, c.qtKey, Qt::NoModifier, c.scanCode, 0, 0,
                                                          QString::fromUtf8(c.text)));
    EventTracker& tracker = EventTracker::shared();
    EventTracker::Session session;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qtKey);
        std::optional<UIEvent> event = tracker.next(eventMaskFromType(UIEventType::KeyDown), RunLoopMode::Tracking);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->keyCode, c.code);
        const QKeyEvent same(QEvent::KeyPress, c.qtKey, Qt::NoModifier, c.scanCode, 0, 0, QString::fromUtf8(c.text));
        EXPECT_EQ(VirtualKeys::keyCodeForKeyEvent(same), c.code);
    }
}

// Where no server answers which keys are held (the offscreen platform), the key events tell: a key is held from its
// press to its release whatever was pressed or released just before (a key event may well be made where the one
// before it was), and a press that a shortcut takes (seen as its shortcut override only) counts.
TEST(VirtualKeys, HeldFromEachPressToItsReleaseInAnyOrder) {
    testApplication();
    VirtualKeys::installKeyWatcher();
    QWidget window;
    window.resize(200, 100);
    auto* undo = new QAction(&window);  // takes Ctrl+Z before the window sees it
    undo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    undo->setShortcutContext(Qt::ApplicationShortcut);
    window.addAction(undo);
    int undone = 0;
    QObject::connect(undo, &QAction::triggered, [&] { ++undone; });
    window.setFocusPolicy(Qt::StrongFocus);
    window.show();
    window.activateWindow();  // shortcuts act in an active window
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    window.setFocus();
    const int z = VirtualKeys::keyCodeForCharacter(std::string("z"));
    struct Step {
        bool press;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool zHeld, spaceHeld;
    };
    const std::vector<Step> steps = {
        {true, Qt::Key_Alt, Qt::AltModifier, false, false},
        {true, Qt::Key_Z, Qt::AltModifier, true, false},
        {false, Qt::Key_Alt, Qt::NoModifier, true, false},
        {false, Qt::Key_Z, Qt::NoModifier, false, false},
        {true, Qt::Key_Space, Qt::NoModifier, false, true},
        {true, Qt::Key_Control, Qt::ControlModifier, false, true},
        {false, Qt::Key_Control, Qt::NoModifier, false, true},
        {false, Qt::Key_Space, Qt::NoModifier, false, false},
        {true, Qt::Key_Control, Qt::ControlModifier, false, false},
        {true, Qt::Key_Z, Qt::ControlModifier, true, false},  // Undo's
        {false, Qt::Key_Z, Qt::ControlModifier, false, false},
        {false, Qt::Key_Control, Qt::NoModifier, false, false},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        if (step.press)
            QTest::keyPress(&window, step.key, step.modifiers);
        else
            QTest::keyRelease(&window, step.key, step.modifiers);
        EXPECT_EQ(VirtualKeys::isKeyCodeHeld(z), step.zHeld) << "step " << i;
        EXPECT_EQ(VirtualKeys::isKeyCodeHeld(kSpaceBarCode), step.spaceHeld) << "step " << i;
    }
    EXPECT_EQ(undone, 1);
}

}  // namespace
}  // namespace fm
