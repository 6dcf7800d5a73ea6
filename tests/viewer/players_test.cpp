// The editor's preview and the stand-alone viewer, each with its frame clock running on the virtual clock as the
// program runs it: after the clock has rested (nothing moving, no tick), or when a tick comes late on a busy main
// thread, the prototype plays as on a clock that never rests. What is checked is what the views show.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>

#include <algorithm>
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
    void handOverAfterATick() { handOverSplit(0); }
    // As handOverAfterATick, but the last `later` of the input held back comes only after the tick that steps the rest
    // (the toolkit read the batch in two parts), then the tick after.
    void handOverSplit(size_t later) {
        holding = false;
        run(I);
        const size_t first = held.size() - std::min(later, held.size());
        for (size_t i = 0; i < first; ++i) held[i]();
        if (later > 0) {
            run(I);
            for (size_t i = first; i < held.size(); ++i) held[i]();
        }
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
    {"a tap whose frame is not painted before the tick after its own runs, the one after that 80 ms late, plays the "
     "spring from its start",
     spring,
     [](User& u) {
         u.pointIn({50, 150});
         u.rest(1);
         springsFromItsStart(u, [&u] {
             // The main thread busy after the tap's tick: the ticks due meanwhile run before its frame is painted.
             u.clock.advance(I);
             u.played.link().displayLinkFired();
             u.clock.advance(1.5 * I);
             u.played.link().displayLinkFired();
             u.clock.advance(0.08);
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

// The page a pager shows across its whole width (0 the first; -1 between two pages).
int pageShown(const QImage& image) {
    const QColor pages[] = {kRed, kGreen, kBlue};
    for (int i = 0; i < 3; ++i)
        if (at(image, 2, 50) == pages[i] && at(image, 97, 50) == pages[i]) return i;
    return -1;
}

// A gesture made while the main thread is busy (or the program stopped), its press, moves and release handed over
// together, each with the window system's time of it, after the tick due meanwhile, or in two parts with a tick between
// them: it plays as when handed over as made.
TEST(Players, AGestureHandedOverTogetherAfterABusyMomentPlaysAsWhenHandedOverAsMade) {
    testApplication();
    struct Gesture {
        const char* what;
        FMPrototypePtr (*prototype)();
        QPointF from;
        std::function<void(User&)> make;         // from the press to the release, the pointer at `from`
        std::function<int(const QImage&)> seen;  // once at rest
        std::function<void(int live, int held)> check;
    };
    const auto samePage = [](int live, int held) { EXPECT_EQ(held, live); };
    const Gesture gestures[] = {
        {"a pager flicked two fifths of a page towards the next",
         pager,
         {80, 50},
         [](User& u) {
             u.pull({80, 50}, {38, 50});
             u.mouse(QEvent::MouseButtonRelease, {38, 50});
         },
         pageShown,
         [&](int live, int held) {
             EXPECT_EQ(live, 1) << "the next page";
             samePage(live, held);
         }},
        {"a pager dragged slowly two fifths of a page towards the next (four moves 0.15 s apart), held still 0.3 s and "
         "released",
         pager,
         {80, 50},
         [](User& u) {
             u.mouse(QEvent::MouseButtonPress, {80, 50});
             for (int i = 1; i <= 4; ++i) {
                 u.run(0.15);
                 u.mouse(QEvent::MouseMove, {80.0 - 10 * i, 50});
             }
             u.run(0.3);
             u.mouse(QEvent::MouseButtonRelease, {40, 50});
         },
         pageShown,
         [&](int live, int held) {
             EXPECT_EQ(live, 0) << "back to the first page";
             samePage(live, held);
         }},
        {"a scroll layer flung",
         stripedList,
         {50, 80},
         [](User& u) {
             u.pull({50, 80}, {50, 50});
             u.mouse(QEvent::MouseButtonRelease, {50, 50});
         },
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
    // How the input made while the main thread was busy reaches the player: on one late tick, or after the tick due
    // meanwhile (its last `later` events only after the tick after that: the toolkit read the batch in two parts).
    // With `entering` the pointer enters the view with the gesture; `paused`, the preview's, paused (a click
    // elsewhere) when it is made: the pointer's entry, or (the pointer over the preview all along) its press, unpauses
    // it, and the first tick after that, which has no earlier tick to count from, plays it from the first of the input.
    struct HandOver {
        const char* what;
        bool paused, entering, afterATick;
        size_t later;
    };
    const HandOver handOvers[] = {
        {"handed over together", false, false, false, 0},
        {"the pointer entering with it, a tick ran before it was handed over", false, true, true, 0},
        {"a tick ran before it was handed over, and one between its last move and its release", false, false, true, 1},
        {"a tick ran before it was handed over, and one between its last two moves", false, false, true, 2},
        {"paused before it, the pointer entering with it", true, true, false, 0},
        {"paused before it", true, false, false, 0},
    };
    const auto handOver = [](User& u, const Gesture& g, const HandOver& h) {
        if (!(h.paused && h.entering)) u.pointIn(g.from);
        if (h.entering && !h.paused) u.leave();  // which woke the clock
        if (h.paused) {
            static_cast<FMPlaybackView&>(u.played.view()).setPaused(true);
            u.run(0.5);
        }
        u.holdBack();
        if (h.entering) u.enter(g.from);
        g.make(u);
        if (h.afterATick)
            u.handOverSplit(h.later);
        else
            u.handOver();
    };
    for (const Gesture& g : gestures) {
        for (bool viewer : {false, true}) {
            SCOPED_TRACE(std::string(viewer ? "viewer: " : "preview: ") + g.what);
            int live = -1;
            playAt(viewer, g.prototype, [&](User& u) {
                u.pointIn(g.from);
                g.make(u);
                u.playToRest();
                live = g.seen(u.played.layer().image());
            });
            for (const HandOver& h : handOvers) {
                if (viewer && h.paused) continue;
                SCOPED_TRACE(h.what);
                int held = -1;
                playAt(viewer, g.prototype, [&](User& u) {
                    handOver(u, g, h);
                    u.playToRest();
                    held = g.seen(u.played.layer().image());
                });
                g.check(live, held);
            }
        }
    }
}

}  // namespace
}  // namespace fm::players_test
