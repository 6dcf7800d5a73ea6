// The preview view under the offscreen platform: the input records that mouse, wheel and pointer events become, keys
// pressed while a press is tracked, ticks on the virtual clock (slow motion, the first tick after a pause), the pause
// rules, the play-one-transition mode, scrubbing an event (golden images), recording and its tape, the highlight fade
// of two previews, pictures not at hand (a pasted one drawn from the nearest level made), and video layers drawn from
// their decoded frames (across a loop's restart).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QTest>
#include <QWheelEvent>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "engine/Conversion.h"
#include "model/FMEvent.h"
#include "model/FMImage.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/PictureCache.h"
#include "platform/graphics/Png.h"
#include "platform/net/URL.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Helpers.h"
#include "preview/FMPlaybackView.h"
#include "preview/SmoothSeekPlayer.h"
#include "preview_support.h"
#include "support/held_levels.h"
#include "support/media_fixtures.h"
#include "support/prototype_fixtures.h"
#include "util/Map.h"

namespace fm {
namespace {

using previewtest::DocumentDelegate;

FMLayerPtr box(const std::string& name, CGPoint centre, CGSize size, FMColor colour) {
    auto layer = testing::makeLayer(name, centre, size);
    layer->setBackgroundColor(colour);
    return layer;
}

// Two 100 x 200 screens: a red box on the left of "S", tapping it moves to "T" where it is on the right.
struct TwoScreens {
    FMPrototypePtr prototype = std::make_shared<FMPrototype>();
    FMScreenPtr s = std::make_shared<FMScreen>("S", CGSize{100, 200});
    FMScreenPtr t = std::make_shared<FMScreen>("T", CGSize{100, 200});
    FMEventPtr tap;
    TwoScreens() {
        s->setBackgroundColor(0xFFFFFFFFu);
        t->setBackgroundColor(0xFFFFFFFFu);
        auto a = box("Box", {25, 100}, {30, 30}, makeFMColor(255, 0, 0, 255));
        s->addSublayer(a);
        t->addSublayer(box("Box", {75, 100}, {30, 30}, makeFMColor(255, 0, 0, 255)));
        prototype->addScreen(s);
        prototype->addScreen(t);
        tap = testing::makeEvent(EventType::Tap, a, t);
        testing::appendTransition(prototype, tap);
    }
};

// A shown window holding a 200 x 300 preview (the screen is drawn at one point per point, centred: its top-left
// corner at (50, 50)), with the frame clock stopped and the virtual clock.
struct Fixture {
    bool application = (previewtest::app(), true);
    ScopedVirtualClock clock{1000};
    TwoScreens screens;
    DocumentDelegate delegate{screens.prototype};
    QWidget window;
    FMPlaybackView* view;
    Fixture() {
        previewtest::app();
        window.resize(300, 400);
        view = new FMPlaybackView(&window, false);
        view->setGeometry(10, 10, 200, 300);
        view->setDelegate(&delegate);
        view->setScreen(screens.s);
        window.show();
    }
    void tick(double seconds = 1.0 / 60) {
        clock.advance(seconds);
        view->displayLinkFired();
    }
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButtons buttons = Qt::LeftButton, QWidget* target = nullptr) {
        target = target ? target : view;
        QMouseEvent e(type, at, target->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
        QApplication::sendEvent(target, &e);
    }
    Layer* runtimeBox() {
        Simulation* sim = view->nullableSimulation();
        return sim && sim->runtime_root ? sim->runtime_root->basic.first_child : nullptr;
    }
};

TEST(PlaybackView, MouseWheelAndPointerBecomeInputEvents) {
    Fixture f;
    f.mouse(QEvent::MouseMove, {60, 70}, Qt::NoButton);
    EXPECT_EQ(f.view->queuedEventCount(), 0) << "dropped while paused";
    f.mouse(QEvent::MouseButtonPress, {60, 70});
    EXPECT_FALSE(f.view->paused()) << "a click unpauses";
    f.mouse(QEvent::MouseMove, {64, 75}, Qt::LeftButton);
    f.mouse(QEvent::MouseButtonRelease, {66, 80}, Qt::NoButton);
    f.mouse(QEvent::MouseMove, {70, 90}, Qt::NoButton);
    {
        QWheelEvent wheel({70, 90}, f.view->mapToGlobal(QPointF(70, 90)), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(f.view, &wheel);
        QWheelEvent precise({70, 90}, f.view->mapToGlobal(QPointF(70, 90)), QPoint(3, -4), QPoint(3, -4), Qt::NoButton,
                            Qt::NoModifier, Qt::ScrollUpdate, false);
        QApplication::sendEvent(f.view, &precise);
    }
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(f.view, &leave);
    // Locations from the screen's centre (50 + 50, 50 + 100 in the view), y downwards.
    struct Expected {
        int32_t type;
        float x, y, dx, dy;
    };
    const Expected expected[] = {
        {INPUT_DOWN, -40, -80, 0, 0},     {INPUT_DRAG, -36, -75, 0, 0},     {INPUT_UP, -34, -70, 0, 0},
        {INPUT_MOVE, -30, -60, 0, 0},     {INPUT_SCROLL, -30, -60, 0, -20}, {INPUT_SCROLL, -30, -60, -3, 4},
        {INPUT_MOVE, -1100, -1150, 0, 0},
    };
    ASSERT_EQ(f.view->queuedEventCount(), int32_t(std::size(expected)));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const InputEvent& e = f.view->queuedEvents()[i];
        EXPECT_EQ(e.type, expected[i].type) << i;
        EXPECT_FLOAT_EQ(e.location.x, expected[i].x) << i;
        EXPECT_FLOAT_EQ(e.location.y, expected[i].y) << i;
        EXPECT_FLOAT_EQ(e.scroll_offset.x, expected[i].dx) << i;
        EXPECT_FLOAT_EQ(e.scroll_offset.y, expected[i].dy) << i;
        // No tick since the pause ended: the events happen at the simulation's present.
        EXPECT_FLOAT_EQ(e.time, 0) << i;
    }
}

// A widget of the preview's window that keeps the keyboard, as the canvas does beside the attached preview.
class KeyboardKeeper : public QWidget {
public:
    explicit KeyboardKeeper(QWidget* parent) : QWidget(parent) { setFocusPolicy(Qt::StrongFocus); }
    std::vector<int> pressed;

protected:
    void keyPressEvent(QKeyEvent* event) override { pressed.push_back(event->key()); }
};

// While the preview tracks a press, keys pressed reach neither the widget with the keyboard nor a shortcut (they
// beep); modifier keys pass. The release, or the application deactivated, ends the tracking like a mouse-up.
TEST(PlaybackView, KeysPressedWhileAPressIsTrackedReachNothing) {
    Fixture f;
    auto* keeper = new KeyboardKeeper(&f.window);
    keeper->setGeometry(220, 10, 70, 300);
    keeper->show();
    f.window.activateWindow();  // shortcuts act in an active window
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
    keeper->setFocus();
    int duplicated = 0;
    auto* duplicate = new QAction(&f.window);
    duplicate->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
    duplicate->setShortcutContext(Qt::ApplicationShortcut);
    f.window.addAction(duplicate);
    QObject::connect(duplicate, &QAction::triggered, [&] { ++duplicated; });
    const auto keys = [&] {
        QTest::keyClick(keeper, Qt::Key_Delete);
        QTest::keyClick(keeper, Qt::Key_D, Qt::ControlModifier);
    };

    for (const bool deactivated : {false, true}) {
        keeper->pressed.clear();
        duplicated = 0;
        f.mouse(QEvent::MouseButtonPress, {60, 70});
        keys();
        QTest::keyClick(keeper, Qt::Key_Shift);
        EXPECT_EQ(keeper->pressed, (std::vector<int>{Qt::Key_Control, Qt::Key_Shift})) << deactivated;
        EXPECT_EQ(duplicated, 0) << deactivated;
        if (deactivated) {
            emit qApp->applicationStateChanged(Qt::ApplicationInactive);  // which also pauses the preview
        } else {
            f.mouse(QEvent::MouseButtonRelease, {60, 70}, Qt::NoButton);
            ASSERT_GT(f.view->queuedEventCount(), 0);
            EXPECT_EQ(f.view->queuedEvents()[f.view->queuedEventCount() - 1].type, INPUT_UP);
        }
        keys();
        EXPECT_EQ(keeper->pressed, (std::vector<int>{Qt::Key_Control, Qt::Key_Shift, Qt::Key_Delete, Qt::Key_Control}))
            << deactivated;
        EXPECT_EQ(duplicated, 1) << deactivated;
    }
}

TEST(PlaybackView, EventTimesAreSimulationTimeAndATapChangesTheScreen) {
    Fixture f;
    f.view->setPaused(false);
    f.tick();  // the first tick after unpausing steps by 0
    EXPECT_FLOAT_EQ(f.view->nullableSimulation()->timestamp, 0);
    f.tick(0.5);
    EXPECT_FLOAT_EQ(f.view->nullableSimulation()->timestamp, 0.5f);
    f.clock.advance(0.25);
    f.mouse(QEvent::MouseButtonPress, {25 + 50, 100 + 50});
    f.mouse(QEvent::MouseButtonRelease, {25 + 50, 100 + 50}, Qt::NoButton);
    ASSERT_EQ(f.view->queuedEventCount(), 2);
    EXPECT_FLOAT_EQ(f.view->queuedEvents()[0].time, 0.75f);
    bool told = false;
    f.view->screenChanged = [&] { told = true; };
    f.tick(0.01);
    EXPECT_EQ(f.view->queuedEventCount(), 0) << "the queue is emptied after the step";
    for (int i = 0; i < 120; ++i) f.tick();
    EXPECT_EQ(f.view->screen(), f.screens.t);
    EXPECT_TRUE(told);
}

TEST(PlaybackView, ShiftSlowsTheSimulationToAnEighth) {
    Fixture f;
    unsigned flags = 0;
    setModifierFlagsSourceForTesting([&] { return flags; });
    f.view->setPaused(false);
    f.tick();
    flags = ModifierFlagShift;
    f.tick(0.8);
    EXPECT_FLOAT_EQ(f.view->nullableSimulation()->timestamp, 0.1f);
    flags = 0;
    f.tick(0.5);
    EXPECT_FLOAT_EQ(f.view->nullableSimulation()->timestamp, 0.6f);
    setModifierFlagsSourceForTesting(nullptr);
}

TEST(PlaybackView, PauseRules) {
    Fixture f;
    QWidget other;
    other.resize(50, 50);
    other.show();
    struct Case {
        const char* what;
        std::function<void()> act;
        bool recording;
        bool pausedAfter;
    };
    const Case cases[] = {
        {"click in another window",
         [&] {
             f.mouse(QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton, &other);
         },
         false, true},
        {"click in the same window outside the view",
         [&] {
             f.mouse(QEvent::MouseButtonPress, {250, 350}, Qt::LeftButton, &f.window);
         },
         false, true},
        {"click in another window while recording",
         [&] {
             f.mouse(QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton, &other);
         },
         true, false},
        {"the window stops being active",
         [&] {
             QEvent e(QEvent::WindowDeactivate);
             QApplication::sendEvent(f.view, &e);
         },
         false, true},
        {"the window stops being active while recording",
         [&] {
             QEvent e(QEvent::WindowDeactivate);
             QApplication::sendEvent(f.view, &e);
         },
         true, false},
        {"moved to another window",
         [&] {
             QEvent e(QEvent::ParentAboutToChange);
             QApplication::sendEvent(f.view, &e);
         },
         false, true},
    };
    for (const Case& c : cases) {
        f.view->setPaused(false);
        if (c.recording) f.view->startRecording();
        c.act();
        EXPECT_EQ(f.view->paused(), c.pausedAfter) << c.what;
        f.view->stopRecording();
    }
    f.view->setPaused(true);
    f.mouse(QEvent::MouseButtonPress, {60, 70});
    EXPECT_FALSE(f.view->paused()) << "a click on the view unpauses";
}

TEST(PlaybackView, PlayingOneTransitionPausesWhenItFinishesAndDropsInput) {
    Fixture f;
    f.view->previewEvent(f.screens.tap);
    EXPECT_FALSE(f.view->paused());
    EXPECT_TRUE(f.view->pauseAfterRootAnimationsComplete());
    f.tick();
    f.mouse(QEvent::MouseButtonPress, {60, 70});
    f.mouse(QEvent::MouseButtonRelease, {60, 70}, Qt::NoButton);
    for (int i = 0; i < 600 && !f.view->paused(); ++i) f.tick();
    EXPECT_TRUE(f.view->paused()) << "the transition's end pauses the preview";
    EXPECT_EQ(f.view->screen(), f.screens.t);
    EXPECT_EQ(f.view->queuedEventCount(), 0);
    // Entering the view leaves the mode.
    f.view->previewEvent(f.screens.tap);
    QEnterEvent enter({5, 5}, {5, 5}, f.view->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(f.view, &enter);
    EXPECT_FALSE(f.view->pauseAfterRootAnimationsComplete());
}

// Golden images: tests/preview/golden/<name>.png; FABLEMARK_GOLDEN_OUT=<folder> writes the images there.
void expectGolden(const QImage& frame, const std::string& name) {
    const QImage image = frame.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    Bitmap b = Bitmap::make(image.width(), image.height());
    for (int y = 0; y < image.height(); ++y) std::memcpy(b.row(y), image.constScanLine(y), size_t(image.width()) * 4);
    if (const char* out = std::getenv("FABLEMARK_GOLDEN_OUT")) {
        auto png = encodePNG(b);
        ASSERT_TRUE(png);
        testing::writeFileBytes(std::string(out) + "/" + name + ".png", *png);
    }
    const auto bytes = testing::readFileBytes(std::string(FABLEMARK_SOURCE_DIR) + "/tests/preview/golden/" + name +
                                              ".png");
    auto golden = decodePNG(bytes);
    ASSERT_TRUE(golden) << name;
    EXPECT_LE(testing::maxByteDifference(golden->tightBytes(), b.tightBytes()), 2) << name;
}

// A running preview draws a frame only when the tick changed what it shows.
TEST(PlaybackView, TicksThatChangeNothingDrawNothing) {
    Fixture f;
    f.view->setGeometry(10, 10, 100, 200);  // the screen covers the view: drawn without the frame's own layer
    f.view->setPaused(false);
    f.tick();
    f.view->glLayer().displayIfNeeded();
    EXPECT_EQ(f.view->glLayer().image().pixelColor(25, 100), QColor(255, 0, 0));
    EXPECT_EQ(f.view->glLayer().image().pixelColor(75, 100), QColor(255, 255, 255));
    f.tick();
    EXPECT_FALSE(f.view->glLayer().needsDisplay()) << "nothing moved";
    f.mouse(QEvent::MouseButtonPress, {25, 100});
    f.mouse(QEvent::MouseButtonRelease, {25, 100}, Qt::NoButton);
    f.tick();
    EXPECT_TRUE(f.view->glLayer().needsDisplay()) << "the tap starts the transition";
    for (int i = 0; i < 120; ++i) {
        f.tick();
        f.view->glLayer().displayIfNeeded();
    }
    EXPECT_EQ(f.view->glLayer().image().pixelColor(75, 100), QColor(255, 0, 0)) << "the box arrived on the right";
    f.tick();
    EXPECT_FALSE(f.view->glLayer().needsDisplay());
    f.view->flashInteractiveAreas();
    f.tick();
    EXPECT_TRUE(f.view->glLayer().needsDisplay()) << "the highlight fades in frames of its own";
}

// Counts the frames it draws, by either route.
struct CountingView : FMPlaybackView {
    int frames = 0;
    using FMPlaybackView::FMPlaybackView;
    void drawInGLLayer(GLPlaybackLayer* layer, float delta) override {
        ++frames;
        FMPlaybackView::drawInGLLayer(layer, delta);
    }
    bool drawInImage(GLPlaybackLayer* layer, float delta, QImage* image) override {
        const bool drawn = FMPlaybackView::drawInImage(layer, delta, image);
        frames += drawn;
        return drawn;
    }
};

// A view of `screen` with its frame clock running on the virtual clock, as the program runs it: the loop's turns fire
// its ticks, and the view paints after each (as its window does).
struct ClockedView {
    DocumentDelegate delegate;
    CountingView view{nullptr, true};
    GLPlaybackLayer& layer = view.glLayer();
    ClockedView(const FMPrototypePtr& prototype, const FMScreenPtr& screen, QSize size) : delegate(prototype) {
        view.resize(size);
        view.setDelegate(&delegate);
        view.setScreen(screen);
        view.show();
    }
    bool resting() { return view.displayLink().isResting(); }
    void mouse(QEvent::Type type, QPointF at) {
        QMouseEvent e(type, at, view.mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &e);
    }
    void run(double seconds) {
        for (double t = 0; t < seconds; t += FMDisplayLink::kInterval) {
            runMainLoopFor(FMDisplayLink::kInterval);
            layer.displayIfNeeded();
        }
    }
    // Turns until the clock rests again; the frames drawn meanwhile.
    int playToRest() {
        const int before = view.frames;
        for (int i = 0; i < 600 && !resting(); ++i) run(FMDisplayLink::kInterval);
        return view.frames - before;
    }
};

// The frame clock rests while nothing moves (no tick comes), and what changes the frame wakes it: a tap's
// transition, an edit of the document, a transition the timeline plays. After each rest the preview shows the
// change.
TEST(PlaybackView, TheFrameClockRestsWhileNothingMovesAndWakesForInputEditsAndTransitions) {
    previewtest::app();
    ScopedVirtualClock clock{1000};
    TwoScreens screens;
    ClockedView c(screens.prototype, screens.s, {100, 200});
    const QColor red(255, 0, 0), white(255, 255, 255), blue(0, 0, 255);
    c.run(0.5);
    ASSERT_EQ(c.view.frames, 1) << "the first frame";
    EXPECT_TRUE(c.resting()) << "a paused preview";

    // A tap unpauses the preview and plays the transition frame by frame; then the clock rests.
    c.mouse(QEvent::MouseButtonPress, {25, 100});
    c.mouse(QEvent::MouseButtonRelease, {25, 100});
    EXPECT_FALSE(c.resting());
    EXPECT_GE(c.playToRest(), 15) << "the 0.3 s transition";
    EXPECT_FALSE(c.view.paused());
    EXPECT_EQ(c.layer.image().pixelColor(75, 100), red) << "the box arrived on the right";
    EXPECT_EQ(c.layer.image().pixelColor(25, 100), white);
    const int settled = c.view.frames;
    runMainLoopFor(2);
    EXPECT_TRUE(c.resting());
    EXPECT_EQ(c.view.frames, settled) << "two seconds of a still screen";

    // A pointer move over the running preview that changes nothing: a tick, no frame, and the clock rests again.
    c.mouse(QEvent::MouseMove, {60, 20});
    EXPECT_FALSE(c.resting());
    c.run(0.1);
    EXPECT_TRUE(c.resting());
    EXPECT_EQ(c.view.frames, settled);

    // An edit of the shown screen's box (blue now): the next tick steps a simulation of the new document.
    c.delegate.edit(screens.prototype,
                    [&] { screens.t->sublayers()[0]->setBackgroundColor(makeFMColor(0, 0, 255, 255)); });
    EXPECT_FALSE(c.resting());
    c.run(0.1);
    EXPECT_EQ(c.layer.image().pixelColor(75, 100), blue);
    EXPECT_TRUE(c.resting());

    // The timeline plays the tap's transition once: frame by frame, then the preview pauses and the clock rests.
    c.view.previewEvent(screens.tap);
    EXPECT_GE(c.playToRest(), 15);
    EXPECT_TRUE(c.view.paused());
    EXPECT_EQ(c.layer.image().pixelColor(75, 100), blue);
    EXPECT_EQ(c.layer.image().pixelColor(25, 100), white);
}

// With "highlight_pref" on, a click on an empty place of a preview that has drawn nothing for two seconds flashes
// the interactive areas (the box turns yellow) and they fade from the flash over 1.25 s, a frame each tick.
TEST(PlaybackView, AClickThatTriggersNothingOnAStillPreviewFlashesAndFadesFromTheFlash) {
    Fixture f;
    auto& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(true, "highlight_pref");
    GLPlaybackLayer& layer = f.view->glLayer();
    const QPoint box(75, 150);  // the box's centre in the view
    f.view->setPaused(false);
    f.tick();
    layer.displayIfNeeded();
    ASSERT_EQ(layer.image().pixelColor(box), QColor(255, 0, 0));
    for (int i = 0; i < 120; ++i) f.tick();
    ASSERT_FALSE(layer.needsDisplay()) << "a still preview draws nothing";
    f.mouse(QEvent::MouseButtonPress, {130, 200});  // white: nothing there reacts
    f.mouse(QEvent::MouseButtonRelease, {130, 200}, Qt::NoButton);
    std::vector<std::pair<double, int>> greens;  // seconds since the flash, the box's green
    for (int i = 0; i <= 90; ++i) {
        f.tick();
        if (!layer.needsDisplay()) break;
        layer.displayIfNeeded();
        greens.emplace_back(i / 60.0, layer.image().pixelColor(box).green());
    }
    defaults.removeObjectForKey("highlight_pref");
    ASSERT_GE(greens.size(), 70u) << "highlighted frames for 1.25 s";
    EXPECT_LE(greens.size(), 78u);
    for (const auto& [t, green] : greens) EXPECT_NEAR(green, 255 * std::max(0.0, 1 - 0.8 * t), 3) << t << " s";
    EXPECT_EQ(greens.back().second, 0) << "the last frame shows no highlight";
    EXPECT_EQ(layer.image().pixelColor(box), QColor(255, 0, 0));
}

// The README's first prototype: on a 300 x 300 screen a rectangle with a tap to a second screen, and the text "Next"
// typed on its right part (a text layer as wide as the screen, as Insert > Text makes one). The point of the
// rectangle left of its text, and an empty place of the screen, in the screen's points.
struct ReadmePrototype {
    FMPrototypePtr prototype = std::make_shared<FMPrototype>();
    FMScreenPtr first = std::make_shared<FMScreen>("Artboard 1", CGSize{300, 300});
    FMScreenPtr second = std::make_shared<FMScreen>("Artboard 2", CGSize{300, 300});
    QColor fill{76, 91, 173};
    QPointF rectangle{52, 75}, empty{262, 262};
    ReadmePrototype() {
        first->setBackgroundColor(0xFFFFFFFFu);
        second->setBackgroundColor(0xFFFFFFFFu);
        auto layer = box("Layer", {75, 75}, {75, 75}, makeFMColor(76, 91, 173, 255));
        first->addSublayer(layer);
        auto label = FMLayer::textLayer();
        label->setText(std::string("Next"));
        label->setSize({300, 21});
        label->positionAnchor({0, 0.5}, {67, 75}, true);
        first->addSublayer(label);
        second->addSublayer(box("Layer", {75, 200}, {75, 75}, makeFMColor(76, 91, 173, 255)));
        prototype->addScreen(first);
        prototype->addScreen(second);
        testing::appendTransition(prototype, testing::makeEvent(EventType::Tap, layer, second));
    }
};

// With "highlight_pref" on, a click on an empty place of the README's prototype, still for two seconds, flashes the
// rectangle yellow, and it fades frame by frame over 1.25 s back to its fill: in the attached panel (the screen
// fitted into it) and Side by Side (a tall window: the screen at one point a point, centred between black bands, its
// frame drawn inside a layer that clips it).
TEST(PlaybackView, TheReadmePrototypesRectangleFlashesAndFadesAttachedAndSideBySide) {
    previewtest::app();
    auto& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(true, "highlight_pref");
    struct Case {
        QSize view;
        double scale;  // the screen's points to the view's pixels
        QPointF origin;
    };
    for (const Case& k : {Case{{274, 274}, 274.0 / 300, {0, 0}}, Case{{300, 934}, 1, {0, 317}}}) {
        SCOPED_TRACE(k.view.height());
        ScopedVirtualClock virtualClock{1000};
        ReadmePrototype readme;
        ClockedView c(readme.prototype, readme.first, k.view);
        const auto inView = [&](QPointF p) { return (k.origin + p * k.scale).toPoint(); };
        const QPoint spot = inView(readme.rectangle);
        c.view.setPaused(false);
        c.run(0.5);
        ASSERT_EQ(c.layer.image().pixelColor(spot), readme.fill);
        const int settled = c.view.frames;
        c.run(2);
        ASSERT_EQ(c.view.frames, settled) << "a still preview draws nothing";
        c.mouse(QEvent::MouseButtonPress, inView(readme.empty));
        c.mouse(QEvent::MouseButtonRelease, inView(readme.empty));
        const double clicked = clock().now();
        std::vector<std::pair<double, QColor>> looks;  // seconds since the click, the rectangle's colour
        while (clock().now() - clicked < 2) {
            runMainLoopFor(FMDisplayLink::kInterval);
            if (!c.layer.needsDisplay()) continue;
            c.layer.displayIfNeeded();
            looks.emplace_back(clock().now() - clicked, c.layer.image().pixelColor(spot));
        }
        ASSERT_GE(looks.size(), 70u) << "a frame each tick while the highlight fades";
        EXPECT_LE(looks.size(), 80u);
        // Yellow over the fill at the highlight's opacity, which falls by 0.8 a second from the flash (the tick
        // after the click, within one interval).
        for (const auto& [t, colour] : looks) {
            if (t > 1.3) break;
            const double alpha = std::clamp(1 - 0.8 * t, 0.0, 1.0);
            EXPECT_NEAR(colour.red(), 76 + (255 - 76) * alpha, 5) << t << " s";
            EXPECT_NEAR(colour.blue(), 173 * (1 - alpha), 5) << t << " s";
        }
        EXPECT_EQ(looks.back().second, readme.fill) << "the rectangle's fill again";
        EXPECT_TRUE(c.resting());
    }
    defaults.removeObjectForKey("highlight_pref");
}

// A flash whose first frame comes late (a starved main thread, a slow first frame drawn with OpenGL) is shown whole
// when it comes, and fades from then over the whole fade: the wait eats none of it.
TEST(PlaybackView, AFlashFirstShownLateFadesWholeFromThen) {
    previewtest::app();
    auto& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(true, "highlight_pref");
    ScopedVirtualClock virtualClock{1000};
    ReadmePrototype readme;
    ClockedView c(readme.prototype, readme.first, QSize(300, 300));
    const QPoint spot = readme.rectangle.toPoint();
    c.view.setPaused(false);
    c.run(0.5);
    ASSERT_EQ(c.layer.image().pixelColor(spot), readme.fill);
    c.mouse(QEvent::MouseButtonPress, readme.empty.toPoint());
    c.mouse(QEvent::MouseButtonRelease, readme.empty.toPoint());
    runMainLoopFor(0.8);  // no frame drawn meanwhile
    ASSERT_TRUE(c.layer.needsDisplay());
    const auto alphaOf = [&](QColor colour) { return (colour.red() - 76) / double(255 - 76); };
    c.layer.displayIfNeeded();
    const double shown = clock().now();
    EXPECT_NEAR(alphaOf(c.layer.image().pixelColor(spot)), 1, 0.03) << "the flash's first frame shows it whole";
    std::vector<std::pair<double, double>> looks;  // seconds since the first frame, the highlight's strength
    while (clock().now() - shown < 2) {
        runMainLoopFor(FMDisplayLink::kInterval);
        if (!c.layer.needsDisplay()) continue;
        c.layer.displayIfNeeded();
        looks.emplace_back(clock().now() - shown, alphaOf(c.layer.image().pixelColor(spot)));
    }
    ASSERT_GE(looks.size(), 70u) << "a frame each tick while the highlight fades";
    for (const auto& [t, alpha] : looks)
        if (t < 1.3) EXPECT_NEAR(alpha, std::clamp(1 - 0.8 * t, 0.0, 1.0), 0.03) << t << " s";
    EXPECT_EQ(c.layer.image().pixelColor(spot), readme.fill);
    defaults.removeObjectForKey("highlight_pref");
}

// A new display scale (the window moved to a denser screen) needs a frame of the new pixel size, though nothing in
// the prototype moved: running or paused.
TEST(PlaybackView, AScaleChangeRedrawsAtTheNewPixelSize) {
    Fixture f;
    GLPlaybackLayer& layer = f.view->glLayer();
    f.view->setPaused(false);
    f.tick();
    layer.displayIfNeeded();
    ASSERT_EQ(layer.image().size(), QSize(200, 300));
    layer.setContentsScale(2);
    f.tick();
    layer.displayIfNeeded();
    EXPECT_EQ(layer.image().size(), QSize(400, 600));
    EXPECT_EQ(layer.image().pixelColor(2 * 75, 2 * 150), QColor(255, 0, 0)) << "the box, at twice the size";
    f.tick();
    EXPECT_FALSE(layer.needsDisplay()) << "the new frame is kept";
    f.view->setPaused(true);
    layer.setContentsScale(1.5);
    layer.displayIfNeeded();
    EXPECT_EQ(layer.image().size(), QSize(300, 450));
}

TEST(PlaybackView, APrototypeTheEngineCannotHoldSaysWhyOverItsBlackFrame) {
    // The window controller's part when the conversion failed: the empty runtime document and the reason.
    struct Unplayable : FMSimulatorDelegate {
        RuntimeDocument doc{};
        DocumentMappings mappings;
        std::string reason = "The prototype cannot be played. It holds more than 65535 different names and texts.";
        Unplayable() { document_init(&doc); }
        ~Unplayable() override {
            document_destroy(&doc);
            mappings_destroy(&mappings);
        }
        RuntimeDocument* nullableDocument() override { return &doc; }
        DocumentMappings* nullableDocumentMappings() override { return &mappings; }
        std::string unplayableReason() override { return reason; }
    } delegate;
    Fixture f;
    f.view->setDelegate(&delegate);
    f.view->setScreen(f.screens.s);
    auto lightPixels = [&] {
        const QImage shown = f.view->grab().toImage();
        int light = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) light += qGray(shown.pixel(x, y)) > 128;
        return light;
    };
    EXPECT_GT(lightPixels(), 100) << "the reason is written over the frame";
    EXPECT_EQ(f.view->shownUnplayableReason(), delegate.reason);
    EXPECT_EQ(f.view->toolTip().toStdString(), delegate.reason);
    delegate.reason.clear();
    lightPixels();
    EXPECT_TRUE(f.view->toolTip().isEmpty());
}

TEST(PlaybackView, RunEventShowsTheTransitionAtATime) {
    Fixture f;
    for (auto [time, name] : {std::pair{0.0, "run_event_0"}, {0.15, "run_event_0.15"}, {2.0, "run_event_2"}}) {
        f.view->runEvent(f.screens.tap, time);
        EXPECT_TRUE(f.view->paused());
        ASSERT_TRUE(f.view->glLayer().needsDisplay());
        f.view->glLayer().displayIfNeeded();
        expectGolden(f.view->glLayer().image(), name);
    }
    // The box's centre row, across: at the start on the left, at the end on the right.
    const QImage& end = f.view->glLayer().image();
    EXPECT_EQ(end.pixelColor(50 + 75, 50 + 100), QColor(255, 0, 0));
    EXPECT_EQ(end.pixelColor(50 + 25, 50 + 100), QColor(255, 255, 255));
    EXPECT_EQ(end.pixelColor(5, 5), QColor(0, 0, 0)) << "around the screen the preview is black";
}

// A 64 x 64 view showing `screen` of `prototype`.
struct ScreenView {
    DocumentDelegate delegate;
    FMPlaybackView view{nullptr, false};
    ScreenView(const std::shared_ptr<FMPrototype>& prototype, const std::shared_ptr<FMScreen>& screen)
        : delegate(prototype) {
        view.resize(64, 64);
        view.setDelegate(&delegate);
        view.setScreen(screen);
        view.show();
    }
};

// Each picture layer shows its own image's pixels (drawn without GL where OpenGL is a software rasteriser).
TEST(PlaybackView, PicturesShowTheirOwnImages) {
    previewtest::app();
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("P", CGSize{64, 64});
    const QColor colours[2] = {QColor(220, 30, 30), QColor(30, 30, 220)};
    for (int i = 0; i < 2; ++i) {
        Bitmap b = Bitmap::make(8, 8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                uint8_t* p = b.pixel(x, y);
                p[0] = uint8_t(colours[i].red()), p[1] = uint8_t(colours[i].green()), p[2] = uint8_t(colours[i].blue());
                p[3] = 255;
            }
        auto layer = FMLayer::layerWithImage(FMImage::imageWithCGImage(makeImage(std::move(b)), 1));
        layer->setPosition({16.0 + 32 * i, 32});
        layer->setSize({32, 64});
        screen->addSublayer(layer);
    }
    prototype->addScreen(screen);
    ScreenView showing(prototype, screen);
    FMPlaybackView& view = showing.view;
    view.glLayer().display();
    EXPECT_EQ(view.glLayer().image().pixelColor(10, 32), colours[0]);
    EXPECT_EQ(view.glLayer().image().pixelColor(54, 32), colours[1]);
}

// A layer over all of a 64 x 64 screen, on `fill`, showing side x side opaque pixels of (red, green, blue(x)) in
// column x, read from a PNG file (so they are made when drawn, and not at hand once the picture cache let them go).
template <class Blue>
FMLayerPtr pictureFromAFile(const std::string& file, FMColor fill, int side, int red, int green, Blue blue) {
    Bitmap b = Bitmap::make(side, side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            uint8_t* p = b.pixel(x, y);
            p[0] = uint8_t(red), p[1] = uint8_t(green), p[2] = uint8_t(blue(x)), p[3] = 255;
        }
    const std::string path = testing::mediaFixtureDir() + "/" + file;
    EXPECT_TRUE(testing::writeFileBytes(path, *encodePNG(b)));
    auto layer = FMLayer::layerWithImage(FMImage::imageWithURL(URL::fileURLWithPath(path)));
    EXPECT_TRUE(layer->image());
    layer->setBackgroundColor(fill);
    layer->setPosition({32, 32});
    layer->setSize({64, 64});
    return layer;
}

// A screen with one layer over all of it: a blue picture read from a PNG file, on a green fill.
struct PictureFromAFile {
    std::shared_ptr<FMPrototype> prototype = std::make_shared<FMPrototype>();
    std::shared_ptr<FMScreen> screen = std::make_shared<FMScreen>("P", CGSize{64, 64});
    PictureFromAFile() {
        screen->addSublayer(
            pictureFromAFile("blue.png", makeFMColor(0, 255, 0, 255), 8, 30, 30, [](int) { return 220; }));
        prototype->addScreen(screen);
    }
};

// A picture whose pixels are not at hand (its PNG file read, the picture cache emptied since) is not waited for: the
// frame shows the layer's fill, the picture is made in the background and the preview draws again once it is,
// holding what it drew until its next frame.
TEST(PlaybackView, APictureNotAtHandIsDrawnOnceMadeInTheBackground) {
    previewtest::app();
    PictureFromAFile document;
    ScreenView showing(document.prototype, document.screen);
    GLPlaybackLayer& shown = showing.view.glLayer();
    picture_cache::clear();
    shown.display();
    EXPECT_EQ(shown.image().pixelColor(32, 32), QColor(0, 255, 0)) << "the fill, while the picture is made";
    ASSERT_TRUE(runMainLoopUntil([&] { return shown.needsDisplay(); }, 120)) << "no frame asked for once it was made";
    shown.displayIfNeeded();
    EXPECT_EQ(shown.image().pixelColor(32, 32), QColor(30, 30, 220));
    picture_cache::clear();
    shown.display();
    EXPECT_EQ(shown.image().pixelColor(32, 32), QColor(30, 30, 220)) << "held from the frame before";
    drainMainQueue();
    EXPECT_FALSE(shown.needsDisplay()) << "nothing more to draw";
}

// In a document window the pictures the preview lacks are made only once its first frame has shown and the canvas
// has painted too (while the canvas is shown): their decodes do not compete with the window's first paint.
TEST(PlaybackView, PicturesWaitForTheFirstFrameAndTheAwaitedViewsPaint) {
    previewtest::app();
    for (const bool canvasShown : {true, false}) {
        SCOPED_TRACE(canvasShown ? "canvas shown" : "canvas hidden");
        PictureFromAFile document;
        QWidget canvas;
        canvas.resize(20, 20);
        if (canvasShown) canvas.show();
        // The views' paints as the window system asks for them.
        auto paint = [](QWidget& view) {
            QPaintEvent event(view.rect());
            QCoreApplication::sendEvent(&view, &event);
        };
        ScreenView showing(document.prototype, document.screen);
        showing.view.picturesAlsoWaitForPaintOf(&canvas);
        GLPlaybackLayer& shown = showing.view.glLayer();
        picture_cache::clear();
        paint(showing.view);
        EXPECT_EQ(shown.image().pixelColor(32, 32), QColor(0, 255, 0)) << "the first frame shows the fill";
        if (canvasShown) {
            drainMainQueue();
            shown.display();
            EXPECT_EQ(shown.image().pixelColor(32, 32), QColor(0, 255, 0)) << "not made before the canvas painted";
            paint(canvas);
        }
        ASSERT_TRUE(runMainLoopUntil([&] { return shown.needsDisplay(); }, 120)) << "the picture was never made";
        shown.displayIfNeeded();
        EXPECT_EQ(shown.image().pixelColor(32, 32), QColor(30, 30, 220));
    }
}

// A 64 x 64 screen showing a red picture, and a picture pasted over all of it: 64 x 64 pixels of blue columns in two
// shades that only the picture itself shows apart (its reduced levels are one shade between). Both are read from PNG
// files; the red one is held as shown, as the canvas holds it.
struct PastedPicture {
    FMPrototypePtr prototype = std::make_shared<FMPrototype>();
    FMScreenPtr screen = std::make_shared<FMScreen>("P", CGSize{64, 64});
    FMLayerPtr pasted;
    CGImageRef redShown;
    explicit PastedPicture(const std::string& name) {
        const FMColor clear = makeFMColor(0, 0, 0, 0);
        auto red = pictureFromAFile("red-" + name, clear, 8, 255, 0, [](int) { return 0; });
        redShown = red->image()->pictureAtLevel(0);
        screen->addSublayer(red);
        pasted = pictureFromAFile(name, clear, 64, 0, 0, [](int x) { return x % 2 ? 155 : 255; });
        prototype->addScreen(screen);
    }
    void paste(DocumentDelegate& d) {
        d.edit(prototype, [&] { screen->addSublayer(pasted); });
    }
    void undo(DocumentDelegate& d) {
        d.edit(prototype, [&] { pasted->removeFromSuperPicture(); });
    }
};

// What the preview shows of the pasted picture: a reduced level (205, between the two shades), the picture itself
// (the columns apart), or the red picture under it.
enum class Shown { Reduced, Itself, Red, Other };
Shown shownPicture(const QImage& image) {
    const QColor a = image.pixelColor(32, 32), b = image.pixelColor(33, 32);
    if (a.red() > 200 && a.blue() < 50) return Shown::Red;
    if (a.red() > 10) return Shown::Other;
    if (a.blue() == 255 && b.blue() == 155) return Shown::Itself;
    return std::abs(a.blue() - 205) <= 3 && std::abs(b.blue() - 205) <= 3 ? Shown::Reduced : Shown::Other;
}

// A picture pasted over the one the preview shows is drawn at once from the nearest level at hand, scaled (here the
// canvas's reduced level), never the picture under it, and again from its own level once that is made: pasted,
// undone and pasted again by Redo while the canvas holds its level; and pasted afresh, its own level waiting behind
// the canvas's, which the preview draws as soon as it is made.
TEST(PlaybackView, APastedPictureShowsTheNearestLevelMadeUntilItsOwnComes) {
    previewtest::app();
    {
        SCOPED_TRACE("paste, undo, redo");
        PastedPicture document("redo.png");
        ScreenView showing(document.prototype, document.screen);
        GLPlaybackLayer& shown = showing.view.glLayer();
        shown.display();
        ASSERT_EQ(shownPicture(shown.image()), Shown::Red);
        const CGImageRef canvasLevel = document.pasted->image()->pictureAtLevel(2);  // the canvas shows it
        ASSERT_EQ(canvasLevel->width, 16);
        for (const bool redo : {false, true}) {
            SCOPED_TRACE(redo ? "redo" : "paste");
            document.paste(showing.delegate);
            shown.display();
            EXPECT_EQ(shownPicture(shown.image()), Shown::Reduced);
            ASSERT_TRUE(runMainLoopUntil([&] { return shown.needsDisplay(); }, 120)) << "its own level never came";
            shown.displayIfNeeded();
            EXPECT_EQ(shownPicture(shown.image()), Shown::Itself);
            if (redo) break;
            document.undo(showing.delegate);
            shown.display();
            EXPECT_EQ(shownPicture(shown.image()), Shown::Red);
            // The picture itself is not kept (a large one never is).
            picture_cache::forget(document.pasted->image()->pictureCacheOwner());
        }
    }
    {
        SCOPED_TRACE("a fresh paste");
        drainMainQueue();
        picture_cache::clear();
        PastedPicture document("fresh.png");
        ScreenView showing(document.prototype, document.screen);
        GLPlaybackLayer& shown = showing.view.glLayer();
        FMImage& pasted = *document.pasted->image();
        ASSERT_FALSE(pasted.pictureNearestAtHand({64, 64})) << "nothing of it made yet";
        // The canvas asks first; each level waits for memory while the test holds all of it.
        testing::HeldLevels levels;
        levels.askFirst(pasted, 2, PictureRequestPlace::Rank::Canvas);
        document.paste(showing.delegate);
        shown.display();  // the preview asks for the picture itself, behind the canvas's level
        levels.letOneThrough();
        ASSERT_TRUE(runMainLoopUntil([&] { return levels.made && shown.needsDisplay(); }, 120))
            << "the preview was not told of the canvas's level";
        shown.displayIfNeeded();
        EXPECT_EQ(shownPicture(shown.image()), Shown::Reduced);
        levels.letOneThrough();
        ASSERT_TRUE(runMainLoopUntil([&] { return shown.needsDisplay(); }, 120)) << "its own level never came";
        shown.displayIfNeeded();
        EXPECT_EQ(shownPicture(shown.image()), Shown::Itself);
    }
}

// A preview whose frame clock rests (nothing moves, no tick comes) draws a pasted picture it lacked as soon as a level
// of it is made, without a tick: its own level, made in the background; and, pasted afresh, another view's level made
// while its own waits behind that one, then its own.
TEST(PlaybackView, ARestingPreviewDrawsALevelItLackedOnceOneIsMade) {
    previewtest::app();
    for (const bool another : {false, true}) {
        SCOPED_TRACE(another ? "another view's level first" : "its own level");
        drainMainQueue();
        picture_cache::clear();
        ScopedVirtualClock clock{1000};
        PastedPicture document(another ? "resting-another.png" : "resting-own.png");
        ClockedView c(document.prototype, document.screen, {64, 64});
        c.run(0.2);
        ASSERT_EQ(shownPicture(c.layer.image()), Shown::Red);
        ASSERT_TRUE(c.resting());
        testing::HeldLevels levels;
        if (another) levels.askFirst(*document.pasted->image(), 2, PictureRequestPlace::Rank::Canvas);
        c.delegate.edit(document.prototype, [&] { document.screen->addSublayer(document.pasted); });
        c.view.setScreen(document.screen);  // as the document window does after an edit of the screen shown
        c.run(0.1);
        c.playToRest();
        EXPECT_EQ(shownPicture(c.layer.image()), Shown::Red) << "nothing of the picture made yet";
        ASSERT_TRUE(c.resting());
        const int frames = c.view.frames;
        levels.letOneThrough();
        if (another) {
            ASSERT_TRUE(runMainLoopUntil([&] { return levels.made && c.layer.needsDisplay(); }, 120))
                << "the resting preview was not told of the canvas's level";
            c.layer.displayIfNeeded();  // the window's paint
            EXPECT_EQ(shownPicture(c.layer.image()), Shown::Reduced);
            levels.letOneThrough();
        }
        ASSERT_TRUE(runMainLoopUntil([&] { return c.layer.needsDisplay(); }, 120)) << "its own level never came";
        c.layer.displayIfNeeded();
        EXPECT_EQ(shownPicture(c.layer.image()), Shown::Itself);
        EXPECT_GT(c.view.frames, frames);
    }
}

// While a picture's level for the size is made, the cairo route draws the larger level at hand (here the picture
// itself, which the canvas holds) scaled, straight from its pixels: the layer's raster is the only copy made of it, not
// the level in cairo's pixel order. The frame that draws the picture's own level lets that raster go at once (it
// does not wait for the cache to need the room) and keeps its own; the picture shows throughout, in its colours.
TEST(PlaybackView, TheRasterOfALevelDrawnMeanwhileGoesOnceItsOwnLevelIsDrawn) {
    previewtest::app();
    drainMainQueue();
    picture_cache::clear();
    auto prototype = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("P", CGSize{64, 64});
    // 128 x 128 pixels over all of the screen, drawn at one point a pixel: from its first halving.
    const FMLayerPtr layer = pictureFromAFile("halved.png", makeFMColor(0, 255, 0, 255), 128, 30, 60,
                                              [](int) { return 220; });
    screen->addSublayer(layer);
    prototype->addScreen(screen);
    FMImage& image = *layer->image();
    const CGImageRef whole = image.pictureAtLevel(0);  // the canvas shows the picture itself
    ScreenView showing(prototype, screen);
    GLPlaybackLayer& shown = showing.view.glLayer();
    shown.display();  // asks for the halving, made meanwhile
    if (!shown.softwareFrame().valid) GTEST_SKIP() << "OpenGL is not a software rasteriser here";
    EXPECT_EQ(shown.image().pixelColor(32, 32), QColor(30, 60, 220)) << "the picture itself, scaled";
    const size_t raster = picture_cache::copyBytesOf(whole.get());
    EXPECT_GT(raster, 0u) << "the layer's raster, drawn from the picture itself";
    EXPECT_LT(raster, whole->data.size()) << "a copy of the picture itself was made";

    ASSERT_TRUE(runMainLoopUntil([&] { return shown.needsDisplay(); }, 120)) << "its own level never came";
    shown.displayIfNeeded();
    const CGImageRef own = image.pictureAtHandForSize({64, 64});
    ASSERT_TRUE(own);
    EXPECT_EQ(own->width, 64);
    EXPECT_EQ(shown.image().pixelColor(32, 32), QColor(30, 60, 220)) << "its own level";
    EXPECT_EQ(picture_cache::copyBytesOf(whole.get()), 0u) << "the raster drawn meanwhile is still kept";
    EXPECT_EQ(picture_cache::copyBytesOf(own.get()), raster) << "not just the raster of the level drawn";
    showing.view.glLayer().setNeedsDisplay();
    shown.displayIfNeeded();
    EXPECT_EQ(shown.image().pixelColor(32, 32), QColor(30, 60, 220));
    EXPECT_EQ(picture_cache::copyBytesOf(own.get()), raster) << "a later frame drawing the same level changed it";
}

TEST(PlaybackView, RecordingKeepsItsInputAndIsInvalidatedByADocumentChange) {
    Fixture f;
    f.view->setPaused(false);
    f.tick();
    f.view->startRecording();
    Recording* tape = f.view->tape();
    ASSERT_TRUE(tape && tape->recording());
    ASSERT_EQ(tape->events().size(), 1u);
    EXPECT_EQ(tape->events()[0].type, INPUT_MOVE);
    EXPECT_NE(tape->_sim.runtime_root, nullptr) << "a copy of the simulation";
    EXPECT_NE(tape->_sim.runtime_root, f.view->nullableSimulation()->runtime_root);
    f.tick();
    f.mouse(QEvent::MouseButtonPress, {75, 150});
    f.tick();
    f.view->stopRecording();
    ASSERT_EQ(tape->events().size(), 3u);
    EXPECT_EQ(tape->events()[1].type, INPUT_DOWN);
    const InputEvent last = tape->events().back();
    EXPECT_EQ(last.type, INPUT_SCROLL);
    EXPECT_EQ(last.location.x, -1000);
    EXPECT_EQ(last.location.y, -1000);
    EXPECT_EQ(last.scroll_offset.x, 0);
    tape->addEvent(InputEvent{});
    EXPECT_EQ(tape->events().size(), 3u) << "a stopped tape takes nothing";

    Simulation copy{};
    ASSERT_TRUE(tape->copySimulation(&copy));
    EXPECT_NE(copy.runtime_root, tape->_sim.runtime_root);
    sim_destroy(&copy);

    // The document changes: the copy would point into freed memory.
    NotificationCenter::defaultCenter().post("kDocumentWillMutateNotification", f.screens.prototype.get());
    EXPECT_FALSE(tape->isValid());
    EXPECT_EQ(tape->_sim.runtime_root, nullptr);
    EXPECT_FALSE(tape->copySimulation(&copy)) << "an invalid tape has nothing to copy";
    EXPECT_EQ(f.view->nullableSimulation()->pointer_pos.x, 99999) << "the view starts its simulation again";
}

// A pointer move over a preview whose clock has rested is stamped from its last tick; a click outside pauses the
// preview before the next tick. A recording started after that keeps its input in order: replayed as the export
// replays it, the tap it recorded plays its transition.
TEST(PlaybackView, InputLeftBeforeAPauseIsNotRecordedOutOfOrder) {
    Fixture f;
    f.view->setPaused(false);
    f.tick();
    f.tick(0.5);
    f.clock.advance(1.2);  // the clock rests on the still screen
    f.mouse(QEvent::MouseMove, {60, 70}, Qt::NoButton);
    f.mouse(QEvent::MouseButtonPress, {250, 350}, Qt::LeftButton, &f.window);
    ASSERT_TRUE(f.view->paused());

    f.view->startRecording();
    f.tick();
    f.tick(0.1);
    f.mouse(QEvent::MouseButtonPress, {25 + 50, 100 + 50});
    f.mouse(QEvent::MouseButtonRelease, {25 + 50, 100 + 50}, Qt::NoButton);
    for (int i = 0; i < 60; ++i) f.tick();
    ASSERT_EQ(f.view->screen(), f.screens.t) << "the tap played in the preview";
    f.view->stopRecording();

    const std::vector<InputEvent>& events = f.view->tape()->events();
    for (size_t i = 1; i < events.size(); ++i) EXPECT_LE(events[i - 1].time, events[i].time) << i;
    Simulation replay{};
    ASSERT_TRUE(f.view->tape()->copySimulation(&replay));
    constexpr float kStep = 1.0f / 60;
    size_t next = 0;
    while (replay.timestamp < events.back().time) {
        const size_t first = next;
        while (next < events.size() && events[next].time < replay.timestamp + kStep) ++next;
        sim_step(&replay, uint32_t(next - first), events.data() + first, kStep);
    }
    Layer* design = sim_design_layer(&replay, replay.runtime_root);
    EXPECT_EQ(map_get_ptr<FMScreen>(&f.delegate.mappings.root_layers_to_FMScreen_map, design), f.screens.t.get())
        << "the replay ends on the tapped screen";
    sim_destroy(&replay);
}

// Where OpenGL is a software rasteriser, frames are drawn with cairo over the last one: while the box moves across the
// screen each frame is the one drawn whole, only part of it is drawn again, and the runtime document's rebuild notice
// drops what the image holds (the next frame is drawn whole).
TEST(PlaybackView, FramesDrawnOverTheLastOneAreTheWholeFrames) {
    Fixture f;
    GLPlaybackLayer& layer = f.view->glLayer();
    layer.display();
    if (!layer.softwareFrame().valid) GTEST_SKIP() << "OpenGL is not a software rasteriser here";
    f.view->runEvent(f.screens.tap, 0);
    f.view->setPaused(false);
    f.tick();  // the first tick after a pause steps nothing
    int parts = 0;
    for (int i = 0; i < 16; ++i) {
        f.tick();
        layer.displayIfNeeded();
        const QImage drawn = layer.image().copy();
        parts += !layer.softwareFrame().redrawn_whole;
        retained_frame_forget(&layer.softwareFrame());
        layer.display();  // the same frame, whole
        EXPECT_TRUE(drawn == layer.image()) << "frame " << i;
    }
    EXPECT_GT(parts, 8) << "frames of the moving box draw part of the screen";
    NotificationCenter::defaultCenter().post("kDocumentWillMutateNotification", f.screens.prototype.get());
    EXPECT_FALSE(layer.softwareFrame().valid);
    layer.display();
    EXPECT_TRUE(layer.softwareFrame().redrawn_whole);
}

TEST(PlaybackView, ChangingTheScreenWhileRecordingWarnsAndRestarts) {
    struct Presenter : AlertPresenter {
        std::vector<std::string> titles;
        int runModal(const Alert& a) override {
            titles.push_back(a.messageText);
            return AlertFirstButtonReturn;
        }
        void beginSheet(const Alert& a, QWidget*, std::function<void(int)> done) override {
            titles.push_back(a.messageText);
            if (done) done(AlertFirstButtonReturn);
        }
    };
    auto presenter = std::make_shared<Presenter>();
    auto previous = setAlertPresenter(presenter);
    Fixture f;
    f.view->setPaused(false);
    f.tick();
    f.view->startRecording();
    f.mouse(QEvent::MouseButtonPress, {60, 70});
    f.tick();
    ASSERT_EQ(f.view->tape()->events().size(), 2u);
    // Three changes in a row, as from inside a click: the tape starts again from the new screen at once, the alert
    // waits for the main queue.
    for (const FMScreenPtr& screen : {f.screens.t, f.screens.s, f.screens.t}) f.view->setScreen(screen);
    EXPECT_TRUE(presenter->titles.empty());
    ASSERT_TRUE(f.view->isRecording());
    ASSERT_EQ(f.view->tape()->events().size(), 1u) << "a new tape";
    f.mouse(QEvent::MouseButtonPress, {60, 70});
    f.tick();
    ASSERT_EQ(f.view->tape()->events().size(), 2u);
    drainMainQueue();
    EXPECT_EQ(presenter->titles, std::vector<std::string>{"Recording Restarting"}) << "one alert for the three";
    ASSERT_TRUE(f.view->isRecording());
    ASSERT_EQ(f.view->tape()->events().size(), 1u) << "a new tape after the alert";
    EXPECT_EQ(f.view->tape()->events()[0].type, INPUT_MOVE);

    // A recording stopped before the main queue runs: no alert, nothing starts again.
    f.view->setScreen(f.screens.s);
    f.view->stopRecording();
    drainMainQueue();
    EXPECT_EQ(presenter->titles.size(), 1u);
    EXPECT_FALSE(f.view->isRecording());
    setAlertPresenter(previous);
}

TEST(PlaybackView, EachPreviewFadesItsOwnHighlight) {
    Fixture f;
    FMPlaybackView second(&f.window, false);
    second.setGeometry(0, 0, 100, 100);
    second.setDelegate(&f.delegate);
    second.setScreen(f.screens.s);
    second.show();
    f.view->flashInteractiveAreas();
    second.flashInteractiveAreas();
    f.view->glLayer().display();  // a at 0
    f.clock.advance(0.25);
    second.glLayer().display();  // b at 0.25
    f.clock.advance(0.25);
    f.view->glLayer().display();  // a at 0.5
    second.glLayer().display();   // b at 0.5
    EXPECT_NEAR(f.view->highlightAlpha(), 1 - 0.8 * 0.5, 1e-5);
    EXPECT_NEAR(second.highlightAlpha(), 1 - 0.8 * 0.25, 1e-5);
}

// A 64 x 64 screen filled by a layer showing the numbered video (previewtest::numberedVideo).
struct VideoScreen {
    FMPrototypePtr prototype = std::make_shared<FMPrototype>();
    FMScreenPtr screen = std::make_shared<FMScreen>("V", CGSize{64, 64});
    FMLayerPtr layer;
    VideoScreen() {
        const std::string path = previewtest::numberedVideo();
        EXPECT_FALSE(path.empty());
        layer = FMLayer::layerWithImage(FMImage::imageWithURL(URL::fileURLWithPath(path)));
        EXPECT_TRUE(layer->image());
        layer->setPosition({32, 32});
        layer->setSize({64, 64});
        screen->addSublayer(layer);
        prototype->addScreen(screen);
    }
};

TEST(PlaybackView, AVideoLayerDrawsItsDecodedFrame) {
    ScopedVirtualClock clock(50);
    previewtest::app();
    VideoScreen video;
    ASSERT_TRUE(video.layer->image());
    video.layer->setMediaPaused(true);
    video.layer->setMediaTime(0.9);
    auto screen = video.screen;
    ScreenView showing(video.prototype, screen);
    FMPlaybackView& view = showing.view;
    view.setPaused(false);
    // The player is lent when the layer appears, sought to the layer's time, and its frame drawn once decoded.
    int shown = -1;
    ASSERT_TRUE(runMainLoopUntil([&] {
        view.displayLinkFired();
        view.glLayer().displayIfNeeded();
        const QColor c = view.glLayer().image().pixelColor(32, 32);
        shown = previewtest::frameNumberOf(c.red(), c.blue());
        return shown == 27;
    })) << shown;
    EXPECT_EQ(PlayerPool::pool().inUseCount(), 1);
    view.setScreen(screen);  // emptying the simulation gives the player back
    EXPECT_EQ(PlayerPool::pool().inUseCount(), 0);
}

// A playing video scrubbed to 0.9 s on a paused preview whose clock rests: the clock ticks while the player seeks,
// the frame at 0.9 s shows once the seek is done, and the clock rests again.
TEST(PlaybackView, AScrubbedVideoWakesThePausedPreviewsClockUntilItsFrameShows) {
    ScopedVirtualClock clock(50);
    previewtest::app();
    VideoScreen video;  // playing from 0
    ASSERT_TRUE(video.layer->image());
    ClockedView c(video.prototype, video.screen, {64, 64});
    c.run(0.1);
    ASSERT_TRUE(c.view.paused());
    ASSERT_TRUE(c.resting());
    c.view.stepSimTo(0.9f);
    EXPECT_FALSE(c.resting()) << "the player seeks";
    // Turns of a tick each, until the frame shows and the clock rests: the decoder works in real time meanwhile.
    int shown = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(shown == 27 && c.resting()) && std::chrono::steady_clock::now() < deadline) {
        c.run(FMDisplayLink::kInterval);
        const QColor colour = c.layer.image().pixelColor(32, 32);
        shown = previewtest::frameNumberOf(colour.red(), colour.blue());
    }
    EXPECT_EQ(shown, 27);
    EXPECT_TRUE(c.resting());
    c.view.setScreen(video.screen);  // the player goes back to the pool
}

// A looping video that plays in the preview goes on from its last frame to its first at its own pace: the start is
// decoded before the end comes. The decoder works in real time while the virtual clock stands; before each tick it
// has done what it can (it keeps up with the video, as on a machine fast enough for it), so a frame that is not at
// hand when a tick needs it is one that was not made ahead.
TEST(PlaybackView, ALoopingVideoGoesOnFromItsLastFrameToItsFirst) {
    ScopedVirtualClock clock(50);
    previewtest::app();
    VideoScreen video;  // 2 s, 60 frames at 30 a second, playing and looping
    ASSERT_TRUE(video.layer->image());
    ASSERT_FALSE(video.layer->playOnce());
    ScreenView showing(video.prototype, video.screen);
    FMPlaybackView& view = showing.view;
    view.setPaused(false);
    view.displayLinkFired();  // the player is lent and starts
    auto* player = dynamic_cast<SmoothSeekPlayer*>(
        map_get_ptr<VideoSource>(view.layerToPlayerMap(), view.nullableSimulation()->runtime_root->basic.first_child));
    ASSERT_TRUE(player);
    // Ticks of 1/60 s over two and a half loops: the frame each one shows.
    std::vector<int> shown;
    for (int tick = 0; tick < 300; ++tick) {
        ASSERT_TRUE(previewtest::waitForDecoder(*player)) << "tick " << tick;
        clock.advance(1.0 / 60);
        view.displayLinkFired();
        view.glLayer().displayIfNeeded();
        const QColor c = view.glLayer().image().pixelColor(32, 32);
        shown.push_back(previewtest::frameNumberOf(c.red(), c.blue()));
    }
    // Runs of one frame: each the next one (after 59, 0), two ticks each; the last frame may show one tick more,
    // as the restart comes with the first tick past the end.
    std::vector<std::pair<int, int>> runs;  // frame, ticks
    for (int frame : shown) {
        if (runs.empty() || runs.back().first != frame) runs.emplace_back(frame, 0);
        ++runs.back().second;
    }
    int loops = 0;
    for (size_t i = 1; i + 1 < runs.size(); ++i) {  // the first and last runs may be cut short
        SCOPED_TRACE(::testing::Message() << "frame " << runs[i].first << " after " << runs[i - 1].first);
        EXPECT_EQ(runs[i].first, (runs[i - 1].first + 1) % 60);
        EXPECT_GE(runs[i].second, 2);
        EXPECT_LE(runs[i].second, runs[i].first == 59 ? 3 : 2);
        loops += runs[i].first == 0;
    }
    EXPECT_EQ(loops, 2);
    view.setScreen(video.screen);  // the player goes back to the pool
}

}  // namespace
}  // namespace fm
