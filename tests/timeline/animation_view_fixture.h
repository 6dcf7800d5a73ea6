#pragma once
// A timeline in a window of its own (offscreen) on virtual time, showing the tap event from artboard "A" to
// artboard "B" of a fresh prototype; scripted clicks and drags run through the tracking queue.
#include <QWidget>

#include <memory>
#include <string>

#include "model/FMEvent.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/ui/ScriptedEventSource.h"
#include "timeline/AnimationView.h"
#include "timeline_harness.h"

namespace fm::testing {

// Two artboards and the tap event between them.
struct TwoArtboards {
    FMPrototypePtr root = std::make_shared<FMPrototype>();
    FMScreenPtr a = std::make_shared<FMScreen>("A", CGSize{375, 667});
    FMScreenPtr b = std::make_shared<FMScreen>("B", CGSize{375, 667});
    FMEventPtr event;
    TwoArtboards() {
        b->setX(500);
        root->addScreen(a);
        root->addScreen(b);
        event = makeEvent(EventType::Tap, a, b);
        appendTransition(root, event);
    }
    // A layer of the name on each artboard (source first), at the same place.
    std::pair<FMLayerPtr, FMLayerPtr> pair(const std::string& name, CGPoint position = {60, 60}) {
        auto s = makeLayer(name, position), d = makeLayer(name, position);
        a->addSublayer(s);
        b->addSublayer(d);
        return {s, d};
    }
};

class AnimationViewTest : public TimelineTest {
protected:
    static constexpr int kWidth = 900, kHeight = 300;

    void SetUp() override {
        TimelineTest::SetUp();
        undo->setGroupsByEvent(true);
        window = std::make_unique<QWidget>();
        window->resize(kWidth, kHeight);
        view = new AnimationView(window.get());
        view->setFrame({{0, 0}, {kWidth, kHeight}});
        view->setEditor(editor);
        window->show();
        editedToken = NotificationCenter::defaultCenter().addObserver(
            FMAnimationEditedNotification, editor.get(), [this](const Notification& n) {
                ++edited;
                EXPECT_EQ(n.userInfo.get("event").objectAs<FMEvent>(), view->event());
            });
    }

    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(editedToken);
        if (source) source->uninstall();
        source.reset();
        view->setEditor(nullptr);
        window.reset();
        RunLoop::runUntilIdle();
    }

    void show(TwoArtboards& screens) {
        editor->setBasePrototype(screens.root);
        view->setEvent(screens.event);
    }

    // Window coordinates are the view's while it is unscrolled at the window's origin.
    UIEvent mouseDownEvent(CGPoint at, unsigned flags = 0) const {
        UIEvent e;
        e.type = UIEventType::LeftMouseDown;
        e.window = window.get();
        e.locationInWindow = at;
        e.modifierFlags = flags;
        e.clickCount = 1;
        return e;
    }

    ScriptedEventSource& script() {
        if (!source) source = ScriptedEventSource::install(window.get());
        return *source;
    }

    // A mouse-down at `at` whose loops play the steps scripted before, inside one turn of the main loop; then the
    // end of that turn (the undo group closes).
    void press(CGPoint at, unsigned flags = 0) {
        script().setModifiers(flags);
        script().setPointer(at);
        mainQueue().async([this, at, flags] { view->mouseDown(mouseDownEvent(at, flags)); });
        RunLoop::runUntilIdle();
        runEndOfTurnCallbacks();
    }
    void click(CGPoint at, unsigned flags = 0) {
        script().leftMouseUp(at);
        press(at, flags);
    }
    // Press at `from`, drag through `through`, release at the last point.
    void drag(CGPoint from, std::initializer_list<CGPoint> through) {
        CGPoint last = from;
        for (CGPoint p : through) script().leftMouseDragged(last = p);
        script().leftMouseUp(last);
        press(from);
    }

    ScopedVirtualClock virtualTime;
    std::unique_ptr<QWidget> window;
    AnimationView* view = nullptr;
    std::shared_ptr<ScriptedEventSource> source;
    NotificationCenter::Token editedToken = 0;
    int edited = 0;
};

}  // namespace fm::testing
