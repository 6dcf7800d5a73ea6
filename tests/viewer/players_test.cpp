// The editor's preview and the stand-alone viewer, each with its frame clock running on the virtual clock as the
// program runs it: after the clock has rested (nothing moving, no tick), or when a tick comes late on a busy main
// thread, the prototype plays as on a clock that never rests. What is checked is what the views show.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "document/FMDocument.h"
#include "export/ViewerBinary.h"
#include "model/FMEvent.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Files.h"
#include "platform/ui/ui_test_app.h"
#include "preview/preview_support.h"
#include "support/prototype_fixtures.h"
#include "viewer/ViewerView.h"

namespace fm::players_test {
namespace {

constexpr double I = FMDisplayLink::kInterval;
const QColor kRed(255, 0, 0), kGreen(0, 255, 0), kBlue(0, 0, 255), kWhite(255, 255, 255);

FMLayerPtr box(const std::string& name, CGPoint centre, CGSize size, QColor colour) {
    auto layer = testing::makeLayer(name, centre, size);
    layer->setBackgroundColor(makeFMColor(uint8_t(colour.red()), uint8_t(colour.green()), uint8_t(colour.blue()), 255));
    return layer;
}

FMScreenPtr screen(const std::string& name, CGSize size) {
    auto s = std::make_shared<FMScreen>(name, size);
    s->setBackgroundColor(0xFFFFFFFFu);
    return s;
}

// A 100 x 100 screen filled by a horizontal pager of three pages: red, green, blue.
FMPrototypePtr pager() {
    auto prototype = std::make_shared<FMPrototype>();
    auto s = screen("S", {100, 100});
    auto pager = box("Pager", {50, 50}, {100, 100}, kWhite);
    pager->setHorizontalBehavior(2);
    pager->setMasksToBounds(true);
    const QColor pages[] = {kRed, kGreen, kBlue};
    for (int i = 0; i < 3; ++i) pager->addSublayer(box("Page", {50.0 + 100 * i, 50}, {100, 100}, pages[i]));
    s->addSublayer(pager);
    prototype->addScreen(s);
    return prototype;
}

// A 100 x 100 screen filled by a white vertical scroll layer over `height` points of blue content, with a red stripe
// 230 points down when `striped`.
FMPrototypePtr scrollList(double height, bool striped) {
    auto prototype = std::make_shared<FMPrototype>();
    auto s = screen("S", {100, 100});
    auto list = box("List", {50, 50}, {100, 100}, kWhite);
    list->setVerticalBehavior(1);
    list->setMasksToBounds(true);
    auto content = box("Content", {50, height / 2}, {100, height}, kBlue);
    if (striped) content->addSublayer(box("Stripe", {50, 235}, {100, 10}, kRed));
    list->addSublayer(content);
    s->addSublayer(list);
    prototype->addScreen(s);
    return prototype;
}
FMPrototypePtr list() { return scrollList(300, false); }
FMPrototypePtr stripedList() { return scrollList(600, true); }

// Two 100 x 200 screens: a red box at x 25 of "S"; a tap on it leads to "T", where it springs to x 75.
FMPrototypePtr spring() {
    auto prototype = std::make_shared<FMPrototype>();
    auto s = screen("S", {100, 200}), t = screen("T", {100, 200});
    auto a = box("Box", {25, 100}, {30, 30}, kRed), b = box("Box", {75, 100}, {30, 30}, kRed);
    auto info = testing::makeInfo(AnimationType::Spring, 0, 0.5);
    info->setSpringConstant(200);
    info->setSpringFriction(12.5);
    b->setAnimationInfo(info, PropertyId::CenterX);
    s->addSublayer(a);
    t->addSublayer(b);
    prototype->addScreen(s);
    prototype->addScreen(t);
    testing::appendTransition(prototype, testing::makeEvent(EventType::Tap, a, t));
    return prototype;
}

// A player of a prototype in a view of the size of its first screen, its frame clock running on the virtual clock.
struct Played {
    virtual ~Played() = default;
    virtual QWidget& view() = 0;
    virtual GLPlaybackLayer& layer() = 0;
    virtual FMDisplayLink& link() = 0;
};

struct Preview : Played {
    previewtest::DocumentDelegate delegate;
    FMPlaybackView preview{nullptr, true};
    explicit Preview(const FMPrototypePtr& prototype) : delegate(prototype) {
        const CGSize size = prototype->entryScreen()->size();
        preview.resize(int(size.width), int(size.height));
        preview.setDelegate(&delegate);
        preview.setScreen(prototype->entryScreen());
        preview.show();
    }
    QWidget& view() override { return preview; }
    GLPlaybackLayer& layer() override { return preview.glLayer(); }
    FMDisplayLink& link() override { return preview.displayLink(); }
};

struct Viewer : Played {
    std::unique_ptr<ViewerView> viewer;
    explicit Viewer(const FMPrototypePtr& prototype) {
        FMDocument document;
        document.setPrototype(prototype);
        const std::string path = files::createUniqueTemporaryDirectory() + "/played.fablemark";
        Error error;
        EXPECT_TRUE(exportBinaryV2(document, path, nullptr, nullptr, &error)) << error.message();
        std::string reason;
        auto loaded = loadViewerDocument(path, &reason);
        EXPECT_TRUE(loaded) << reason;
        files::removeItem(path.substr(0, path.rfind('/')));
        viewer = std::make_unique<ViewerView>(std::move(loaded), nullptr, true);
        viewer->resize(viewer->screenSize());
        viewer->show();
    }
    QWidget& view() override { return *viewer; }
    GLPlaybackLayer& layer() override { return viewer->glLayer(); }
    FMDisplayLink& link() override { return viewer->displayLink(); }
};

// The user at a player: input as Qt delivers it, stamped with the window system's clock, the clock's time passing (the
// main loop's turns fire the ticks, the view paints after each, as its window does), and what the view shows after
// each turn. The window system's milliseconds wrap about two seconds into a case.
struct User {
    ScopedVirtualClock& clock;
    Played& played;
    std::function<void(const QImage&)> look;  // each turn's picture

    bool pressed = false;
    const double start = clock.now();
    // Input made from `holdBack` on waits, the main thread busy (no tick, no paint), until `handOver`.
    bool holding = false;
    std::vector<std::function<void()>> held{};

    uint64_t serverMs() const {
        return uint32_t(uint32_t(-1990) + uint32_t(std::llround((clock.now() - start) * 1000)));
    }
    void mouse(QEvent::Type type, QPointF at) {
        if (type != QEvent::MouseMove) pressed = type == QEvent::MouseButtonPress;
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons buttons = pressed ? Qt::LeftButton : Qt::NoButton;
        const uint64_t made = serverMs();
        auto send = [this, type, at, button, buttons, made] {
            QMouseEvent e(type, at, played.view().mapToGlobal(at), button, buttons, Qt::NoModifier);
            e.setTimestamp(made);
            QApplication::sendEvent(&played.view(), &e);
        };
        if (holding)
            held.push_back(send);
        else
            send();
    }
    void holdBack() { holding = true; }
    // Everything held back handed over at once, then the late tick.
    void handOver() {
        holding = false;
        for (auto& send : held) send();
        held.clear();
        run(I);
    }
    // Everything held back handed over once a tick has run (the one due while the main thread was busy), then the
    // tick after.
    void handOverAfterATick() {
        holding = false;
        run(I);
        for (auto& send : held) send();
        held.clear();
        run(I);
    }
    // The pointer out of the view.
    void leave() {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(&played.view(), &e);
    }
    void enter(QPointF at) {
        auto send = [this, at] {
            QEnterEvent e(at, at, played.view().mapToGlobal(at));
            QApplication::sendEvent(&played.view(), &e);
        };
        if (holding)
            held.push_back(send);
        else
            send();
    }
    // One horizontal notch of a mouse wheel, turned towards the next page.
    void wheel(QPointF at) {
        QWheelEvent e(at, played.view().mapToGlobal(at), QPoint(), QPoint(-120, 0), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        e.setTimestamp(serverMs());
        QApplication::sendEvent(&played.view(), &e);
    }
    void run(double seconds) {
        if (holding) {
            clock.advance(seconds);  // the main thread busy: the ticks wait
            return;
        }
        for (double t = 0; t < seconds - 1e-9; t += I) {
            runMainLoopFor(I);
            played.layer().displayIfNeeded();
            if (look) look(played.layer().image());
        }
    }
    // Until the frame clock rests (nothing moves any more).
    void playToRest() {
        for (int i = 0; i < 600 && !played.link().isResting(); ++i) run(I);
        EXPECT_TRUE(played.link().isResting());
    }
    // A press, a drag to `to` in six moves a refresh apart, and no release.
    void pull(QPointF from, QPointF to) {
        mouse(QEvent::MouseButtonPress, from);
        run(I);
        for (int i = 1; i <= 6; ++i) {
            mouse(QEvent::MouseMove, from + (to - from) * i / 6.0);
            run(I);
        }
    }
    void tap(QPointF at) {
        mouse(QEvent::MouseButtonPress, at);
        mouse(QEvent::MouseButtonRelease, at);
    }
    // The pointer in the view, still: the clock, woken by it, rests again.
    void pointIn(QPointF at) {
        enter(at);
        mouse(QEvent::MouseMove, at);
        playToRest();
    }
    // Resting for `seconds`: no tick comes.
    void rest(double seconds) {
        ASSERT_TRUE(played.link().isResting());
        runMainLoopFor(seconds);
    }
};

QColor at(const QImage& image, int x, int y) { return image.pixelColor(x, y).toRgb(); }
std::string name(const QColor& colour) { return colour.name().toStdString(); }

// The whole width of the pager shows one page.
void onAPage(User& u) {
    const QImage image = u.played.layer().image();
    const QColor left = at(image, 2, 50), right = at(image, 97, 50);
    EXPECT_TRUE(left == right && (left == kRed || left == kGreen || left == kBlue))
        << "between two pages: " << name(left) << " on the left, " << name(right) << " on the right";
}

// The box's centre on row 100 of a picture (-1 when it is not there).
double boxCentre(const QImage& image) {
    int first = -1, last = -1;
    for (int x = 0; x < image.width(); ++x)
        if (at(image, x, 100) == kRed) {
            if (first < 0) first = x;
            last = x;
        }
    return first < 0 ? -1 : (first + last + 1) / 2.0;
}

// A tap on the box, with what the view showed after it: the spring's first positions frame after frame, not its end
// after a still picture.
void springsFromItsStart(User& u, const std::function<void()>& tapped) {
    std::vector<double> way;  // the box's places between its start and its end, frame by frame, once each
    u.look = [&](const QImage& image) {
        const double x = boxCentre(image);
        if (x > 26 && x < 74 && (way.empty() || way.back() != x)) way.push_back(x);
    };
    u.tap({25, 100});
    tapped();
    u.playToRest();
    u.look = nullptr;
    EXPECT_EQ(boxCentre(u.played.layer().image()), 75) << "the box arrived";
    ASSERT_FALSE(way.empty()) << "no frame between the start and the end";
    EXPECT_LT(way.front(), 32) << "the first frame on the way";
    EXPECT_GE(way.size(), 8u) << "frames on the way";
}

struct Case {
    const char* what;
    FMPrototypePtr (*prototype)();
    std::function<void(User&)> play;
};

const Case kCases[] = {
    {"a pager dragged a third of a page, held still 1 s and released, settles on a page", pager,
     [](User& u) {
         u.pointIn({80, 50});
         u.pull({80, 50}, {47, 50});
         u.rest(1);
         u.mouse(QEvent::MouseButtonRelease, {47, 50});
         u.playToRest();
         onAPage(u);
     }},
    {"one wheel notch after 3 s without input pages", pager,
     [](User& u) {
         u.pointIn({50, 50});
         u.rest(3);
         u.wheel({50, 50});
         u.playToRest();
         onAPage(u);
         EXPECT_EQ(name(at(u.played.layer().image(), 50, 50)), name(kGreen)) << "the next page";
     }},
    {"a scroll layer pulled past its top, held 1 s and released, springs back", list,
     [](User& u) {
         u.pointIn({50, 20});
         u.pull({50, 20}, {50, 80});
         ASSERT_EQ(name(at(u.played.layer().image(), 50, 3)), name(kWhite)) << "pulled down";
         u.rest(1);
         u.mouse(QEvent::MouseButtonRelease, {50, 80});
         u.playToRest();
         EXPECT_EQ(name(at(u.played.layer().image(), 50, 1)), name(kBlue)) << "the content back at the top";
     }},
    {"a tap after a 5 s rest plays the spring from its start", spring,
     [](User& u) {
         u.pointIn({50, 150});
         u.rest(5);
         springsFromItsStart(u, [] {});
     }},
    {"a tap carried by a tick 300 ms late plays the spring from its start", spring,
     [](User& u) {
         u.pointIn({50, 150});
         u.rest(0.5);
         springsFromItsStart(u, [&u] { u.clock.advance(0.3); });  // the main thread busy: the tick comes late
     }},
    {"a tap whose tick came on time, the next one 200 ms late, plays the spring from its start", spring,
     [](User& u) {
         u.pointIn({50, 150});
         u.rest(1);
         springsFromItsStart(u, [&u] {
             u.run(I);
             u.clock.advance(0.2);  // the main thread busy: the tick after the tap's comes late
         });
     }},
    {"the pointer's entry and a tap handed over together 300 ms late (unpausing the preview) play the spring from its "
     "start",
     spring,
     [](User& u) {
         if (auto* preview = dynamic_cast<FMPlaybackView*>(&u.played.view())) {
             preview->setPaused(true);  // a click elsewhere
             u.run(0.5);
         }
         u.holdBack();
         u.enter({25, 100});
         springsFromItsStart(u, [&u] {
             u.clock.advance(0.3);
             u.handOver();
         });
     }},
};

// `play` at a player (the viewer, or the preview) of the prototype, on a virtual clock of its own.
void playAt(bool viewer, FMPrototypePtr (*prototype)(), const std::function<void(User&)>& play) {
    ScopedVirtualClock clock{1000};
    const FMPrototypePtr played = prototype();
    std::unique_ptr<Played> player;
    if (viewer)
        player = std::make_unique<Viewer>(played);
    else
        player = std::make_unique<Preview>(played);
    User u{clock, *player, nullptr};
    u.run(0.1);
    play(u);
}

TEST(Players, AfterARestOrALateTickThePrototypePlaysAsOnAClockThatNeverRests) {
    testApplication();
    for (const Case& c : kCases) {
        for (bool viewer : {false, true}) {
            SCOPED_TRACE(std::string(viewer ? "viewer: " : "preview: ") + c.what);
            playAt(viewer, c.prototype, c.play);
        }
    }
}

// A flick made while the main thread is busy (or the program stopped), its press, moves and release handed over
// together, each with the window system's time of it, on one late tick: it plays as when handed over as made.
TEST(Players, AFlickHandedOverTogetherAfterABusyMomentPlaysAsWhenHandedOverAsMade) {
    testApplication();
    struct Flick {
        const char* what;
        FMPrototypePtr (*prototype)();
        QPointF from, to;
        std::function<int(const QImage&)> seen;  // once at rest
        std::function<void(int live, int held)> check;
    };
    const Flick flicks[] = {
        {"a pager flicked two fifths of a page towards the next",
         pager,
         {80, 50},
         {38, 50},
         [](const QImage& image) {
             const QColor pages[] = {kRed, kGreen, kBlue};
             for (int i = 0; i < 3; ++i)
                 if (at(image, 2, 50) == pages[i] && at(image, 97, 50) == pages[i]) return i;
             return -1;
         },
         [](int live, int held) {
             EXPECT_EQ(live, 1) << "the next page";
             EXPECT_EQ(held, live);
         }},
        {"a scroll layer flung",
         stripedList,
         {50, 80},
         {50, 50},
         [](const QImage& image) {
             for (int y = 0; y < image.height(); ++y)
                 if (at(image, 50, y) == kRed) return y;
             return -1;
         },
         [](int live, int held) {
             EXPECT_GE(live, 0) << "the stripe in view: the content glided on well past the 30 points dragged";
             // The window system's times are whole milliseconds: moves a refresh apart come 16 or 17 ms apart.
             EXPECT_NEAR(held, live, 4) << "as far as live";
         }},
    };
    for (const Flick& f : flicks) {
        for (bool viewer : {false, true}) {
            SCOPED_TRACE(std::string(viewer ? "viewer: " : "preview: ") + f.what);
            int seen[2] = {-1, -1};
            for (bool held : {false, true}) {
                playAt(viewer, f.prototype, [&](User& u) {
                    u.pointIn(f.from);
                    if (held) u.holdBack();
                    u.pull(f.from, f.to);
                    u.mouse(QEvent::MouseButtonRelease, f.to);
                    if (held) u.handOver();
                    u.playToRest();
                    seen[held] = f.seen(u.played.layer().image());
                });
            }
            f.check(seen[0], seen[1]);
            {
                // The pointer left the view (which woke its clock); the flick, the pointer entering with it, made while
                // the main thread was busy; the tick due meanwhile runs before the flick is handed over.
                int afterATick = -1;
                playAt(viewer, f.prototype, [&](User& u) {
                    u.pointIn(f.from);
                    u.leave();
                    u.holdBack();
                    u.enter(f.from);
                    u.pull(f.from, f.to);
                    u.mouse(QEvent::MouseButtonRelease, f.to);
                    u.handOverAfterATick();
                    u.playToRest();
                    afterATick = f.seen(u.played.layer().image());
                });
                SCOPED_TRACE("a tick ran before the flick was handed over");
                f.check(seen[0], afterATick);
            }
            if (viewer) continue;
            // The preview paused (a click elsewhere) when the flick is made: the pointer's entry handed over with it,
            // or (the pointer over the preview all along) its press, unpauses it, and the first tick after that, which
            // has no earlier tick to count from, plays the flick from the first of the input.
            for (bool entered : {true, false}) {
                int afterPause = -1;
                playAt(false, f.prototype, [&](User& u) {
                    if (!entered) u.pointIn(f.from);
                    static_cast<FMPlaybackView&>(u.played.view()).setPaused(true);
                    u.run(0.5);
                    u.holdBack();
                    if (entered) u.enter(f.from);
                    u.pull(f.from, f.to);
                    u.mouse(QEvent::MouseButtonRelease, f.to);
                    u.handOver();
                    u.playToRest();
                    afterPause = f.seen(u.played.layer().image());
                });
                SCOPED_TRACE(entered ? "paused before the flick, the pointer entering with it"
                                     : "paused before the flick");
                f.check(seen[0], afterPause);
            }
        }
    }
}

}  // namespace
}  // namespace fm::players_test
