// The stand-alone viewer's player under the offscreen platform, on a viewer binary the export wrote: ticks of its
// frame clock on the virtual clock draw a frame only when something changed, and the clock rests while nothing moves.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include "document/FMDocument.h"
#include "export/ViewerBinary.h"
#include "model/FMEvent.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Files.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/ui_test_app.h"
#include "support/prototype_fixtures.h"
#include "viewer/ViewerView.h"

namespace fm {
namespace {

// Two 100 x 200 screens: a red box on the left of "S"; tapping it moves to "T", where it is on the right. With
// `longPressBack`, a long press on the box of "T" moves back to "S".
std::unique_ptr<ViewerDocument> twoScreens(bool longPressBack = false) {
    auto prototype = std::make_shared<FMPrototype>();
    auto s = std::make_shared<FMScreen>("S", CGSize{100, 200});
    auto t = std::make_shared<FMScreen>("T", CGSize{100, 200});
    s->setBackgroundColor(0xFFFFFFFFu);
    t->setBackgroundColor(0xFFFFFFFFu);
    auto box = testing::makeLayer("Box", {25, 100}, {30, 30});
    box->setBackgroundColor(makeFMColor(255, 0, 0, 255));
    s->addSublayer(box);
    auto moved = testing::makeLayer("Box", {75, 100}, {30, 30});
    moved->setBackgroundColor(makeFMColor(255, 0, 0, 255));
    t->addSublayer(moved);
    prototype->addScreen(s);
    prototype->addScreen(t);
    testing::appendTransition(prototype, testing::makeEvent(EventType::Tap, box, t));
    if (longPressBack) testing::appendTransition(prototype, testing::makeEvent(EventType::LongPress, moved, s));
    FMDocument document;
    document.setPrototype(prototype);
    const std::string path = files::createUniqueTemporaryDirectory() + "/two.fablemark";
    Error error;
    EXPECT_TRUE(exportBinaryV2(document, path, nullptr, nullptr, &error)) << error.message();
    std::string reason;
    auto loaded = loadViewerDocument(path, &reason);
    EXPECT_TRUE(loaded) << reason;
    return loaded;
}

// Counts the frames it draws.
struct CountingViewer : ViewerView {
    int frames = 0;
    using ViewerView::ViewerView;
    void drawInGLLayer(GLPlaybackLayer* layer, float delta) override {
        ++frames;
        ViewerView::drawInGLLayer(layer, delta);
    }
};

struct Fixture {
    bool application = (testApplication(), true);
    ScopedVirtualClock clock{1000};
    CountingViewer view{twoScreens(), nullptr, false};
    Fixture() {
        view.resize(100, 200);
        view.show();
    }
    // A tick of the frame clock, and the paint that follows it.
    void tick() {
        clock.advance(1.0 / 60);
        view.displayLinkFired();
        view.glLayer().displayIfNeeded();
    }
    void tap(QPointF at) {
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent e(type, at, view.mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(&view, &e);
        }
    }
};

TEST(ViewerView, AStillScreenDrawsNoFramesAndAnAnimationDrawsEveryTick) {
    Fixture f;
    f.tick();
    ASSERT_EQ(f.view.frames, 1) << "the first frame";
    EXPECT_EQ(f.view.glLayer().image().pixelColor(25, 100), QColor(255, 0, 0));
    for (int i = 0; i < 120; ++i) f.tick();
    EXPECT_EQ(f.view.frames, 1) << "two seconds of a still screen";

    // Pointer moves that change nothing on the screen draw nothing either.
    QMouseEvent move(QEvent::MouseMove, QPointF(60, 20), f.view.mapToGlobal(QPointF(60, 20)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&f.view, &move);
    f.tick();
    EXPECT_EQ(f.view.frames, 1);

    // The tap starts the transition: each of its ticks draws, until the box has arrived and the screen is still.
    f.tap({25, 100});
    int ticks = 0, drawn = 0;
    for (int before = f.view.frames; ticks < 120; ++ticks, before = f.view.frames) {
        f.tick();
        if (f.view.frames == before) break;
        ++drawn;
    }
    EXPECT_GE(drawn, 10) << "the transition is drawn frame by frame";
    EXPECT_EQ(f.view.glLayer().image().pixelColor(75, 100), QColor(255, 0, 0)) << "the box arrived on the right";
    const int settled = f.view.frames;
    for (int i = 0; i < 60; ++i) f.tick();
    EXPECT_EQ(f.view.frames, settled) << "still again";
}

// As in the preview, Shift held slows the prototype to an eighth of the clock's pace; its release restores it.
TEST(ViewerView, ShiftSlowsThePrototypeToAnEighth) {
    Fixture f;
    unsigned flags = 0;
    setModifierFlagsSourceForTesting([&] { return flags; });
    f.tick();
    const double start = f.view.simulation()->timestamp;
    flags = ModifierFlagShift;
    f.clock.advance(0.8);
    f.view.displayLinkFired();
    EXPECT_NEAR(f.view.simulation()->timestamp - start, 0.1, 1e-5);
    flags = 0;
    f.clock.advance(0.5);
    f.view.displayLinkFired();
    EXPECT_NEAR(f.view.simulation()->timestamp - start, 0.6, 1e-5);
    setModifierFlagsSourceForTesting(nullptr);
}

// Counts the ticks of its frame clock as well.
struct TickingViewer : CountingViewer {
    int ticks = 0;
    using CountingViewer::CountingViewer;
    void displayLinkFired() override {
        ++ticks;
        CountingViewer::displayLinkFired();
    }
};

void send(QWidget& view, QEvent::Type type, QPointF at) {
    QMouseEvent e(type, at, view.mapToGlobal(at), Qt::LeftButton,
                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &e);
}

// The frame clock running on virtual time, as the program runs it: the main loop's turns fire its ticks.
TEST(ViewerView, TheFrameClockRestsWhileNothingMovesAndInputOrADueTimerStartsIt) {
    testApplication();
    ScopedVirtualClock clock{1000};
    TickingViewer view{twoScreens(true), nullptr, true};
    view.resize(100, 200);
    view.show();
    // Turns of the loop for `seconds`, a paint after each tick (as the window paints).
    auto run = [&](double seconds) {
        for (double t = 0; t < seconds; t += FMDisplayLink::kInterval) {
            runMainLoopFor(FMDisplayLink::kInterval);
            view.glLayer().displayIfNeeded();
        }
    };
    // Ticks until the clock rests again; how many frames they drew.
    auto playToRest = [&] {
        const int before = view.frames;
        for (int i = 0; i < 300 && !view.displayLink().isResting(); ++i) run(FMDisplayLink::kInterval);
        return view.frames - before;
    };
    run(0.5);
    ASSERT_EQ(view.frames, 1) << "the first frame";
    EXPECT_EQ(view.ticks, 1) << "the first tick finds the screen still";
    EXPECT_TRUE(view.displayLink().isResting());
    runMainLoopFor(2);
    EXPECT_EQ(view.ticks, 1) << "two seconds of a still screen take no tick";

    // A tap starts the clock: its ticks play the transition to the end, then the clock rests again.
    send(view, QEvent::MouseButtonPress, {25, 100});
    send(view, QEvent::MouseButtonRelease, {25, 100});
    EXPECT_FALSE(view.displayLink().isResting());
    EXPECT_GE(playToRest(), 15) << "the 0.3 s transition drawn frame by frame";
    EXPECT_EQ(view.glLayer().image().pixelColor(75, 100), QColor(255, 0, 0)) << "the box arrived on the right";
    EXPECT_EQ(view.glLayer().image().pixelColor(25, 100), QColor(255, 255, 255));
    int ticks = view.ticks;
    runMainLoopFor(2);
    EXPECT_EQ(view.ticks, ticks) << "still again";

    // A long press held on the box: one tick takes the press, then the clock rests until the press falls due
    // (0.5 s later) and plays the transition back.
    send(view, QEvent::MouseButtonPress, {75, 100});
    run(FMDisplayLink::kInterval);
    EXPECT_EQ(view.ticks, ticks + 1);
    EXPECT_TRUE(view.displayLink().isResting()) << "a long press pending moves nothing";
    ticks = view.ticks;
    runMainLoopFor(0.4);
    EXPECT_EQ(view.ticks, ticks) << "no tick before the press is due";
    const int frames = view.frames;
    run(0.15);
    EXPECT_GT(view.ticks, ticks) << "the press fell due";
    playToRest();
    EXPECT_GE(view.frames - frames, 15) << "the 0.3 s transition drawn frame by frame";
    EXPECT_EQ(view.glLayer().image().pixelColor(25, 100), QColor(255, 0, 0)) << "the box is back on the left";
    EXPECT_EQ(view.glLayer().image().pixelColor(75, 100), QColor(255, 255, 255));
    send(view, QEvent::MouseButtonRelease, {75, 100});
    playToRest();
}

TEST(ViewerView, ANewSizeDrawsAFrameOfThatSize) {
    Fixture f;
    f.tick();
    f.tick();
    ASSERT_EQ(f.view.frames, 1);
    f.view.resize(200, 400);
    f.tick();
    EXPECT_EQ(f.view.frames, 2);
    EXPECT_EQ(f.view.glLayer().image().size(), QSize(200, 400));
    f.tick();
    EXPECT_EQ(f.view.frames, 2);
}

// A document the viewer cannot read is told in the user's words (the program prints the path before it): the system's
// reason, not the error's domain and code.
TEST(ViewerView, ADocumentThatCannotBeReadIsToldByTheSystemsReason) {
    std::string reason;
    EXPECT_FALSE(loadViewerDocument(files::createUniqueTemporaryDirectory() + "/absent.fablemark", &reason));
    EXPECT_EQ(reason, "No such file or directory");
}

}  // namespace
}  // namespace fm
