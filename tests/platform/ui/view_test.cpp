// The view base: zoom and pan math, conversions, auto-pan, and the rubber-band and interactive-zoom loops on a
// scripted event source.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Cursors.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/ScriptedEventSource.h"
#include "platform/ui/View.h"
#include "platform/ui/VirtualKeys.h"
#include "ui_test_app.h"

namespace fm {
namespace {

// Test view whose allowZoom answers the public zoomable field, so a table case can forbid zooming
// and the next one allow it again.
class ZoomableView : public View {
public:
    bool zoomable = true;
    bool allowZoom() const override { return zoomable; }
};

void expectRect(CGRect actual, CGRect expected, const std::string& what) {
    EXPECT_NEAR(actual.origin.x, expected.origin.x, 1e-9) << what;
    EXPECT_NEAR(actual.origin.y, expected.origin.y, 1e-9) << what;
    EXPECT_NEAR(actual.size.width, expected.size.width, 1e-9) << what;
    EXPECT_NEAR(actual.size.height, expected.size.height, 1e-9) << what;
}

class ViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        testApplication();
        view = std::make_unique<ZoomableView>();
        // A window at (100, 100) on the screen, 400 x 300 (the offscreen screen is 800 x 600).
        view->setGeometry(100, 100, 400, 300);
        view->show();
    }
    // The scripted source is uninstalled before the view it was installed on is destroyed, then
    // the main queue is drained so blocks a test queued do not outlive it.
    void TearDown() override {
        if (script) script->uninstall();
        view.reset();
        drainMainQueue();
    }

    // Installs the scripted event source on the view at first use only; later calls in the same
    // test return that same source, and TearDown removes it only if it was made.
    ScriptedEventSource& scripted() {
        if (!script) script = ScriptedEventSource::install(view.get());
        return *script;
    }

    std::unique_ptr<ZoomableView> view;
    std::shared_ptr<ScriptedEventSource> script;
};

// Zoom is frame width over bounds width: 400 / 200 gives 2, and a bounds width of 0 falls back to
// 1. Resizing the frame to 200 x 150 at zoom 2 keeps the origin (10, 20) and halves the window
// size, giving bounds 100 x 75.
TEST_F(ViewTest, ZoomScaleIsFrameOverBounds) {
    expectRect(view->frame(), {{0, 0}, {400, 300}}, "a window's view");
    EXPECT_EQ(view->zoomScale(), 1);
    view->setBounds({{0, 0}, {200, 150}});
    EXPECT_EQ(view->zoomScale(), 2);
    view->setBounds({{0, 0}, {0, 150}});
    EXPECT_EQ(view->zoomScale(), 1) << "no positive bounds width";
    // Resizing keeps the zoom.
    view->setBounds({{10, 20}, {200, 150}});
    view->resize(200, 150);
    expectRect(view->bounds(), {{10, 20}, {100, 75}}, "after resizing");
}

// Each case starts from 400 x 300 bounds. About the centre (200, 150) at zoom 2 the bounds become
// 200 x 150 at (100, 75). The cap 6400 gives width 0.0625, origin x 200 - 0.03125. With lock x
// 100.3 at zoom 0.5 the origin is 100.3 - 200.6 = -100.3, rounded to -100; at zoom 1.5 it stays
// 100.3 / 3. A NaN zoom or lock, or a forbidden zoom, leaves the bounds untouched.
TEST_F(ViewTest, SetZoomScaleTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        double zoom;
        CGPoint lock;  // NaN x: the centre of the bounds
        bool allow;
        CGRect expected;
    } cases[] = {
        {"zoom 2 about the centre", 2, {nan, 0}, true, {{100, 75}, {200, 150}}},
        {"limited to 6400", 100000, {nan, 0}, true, {{199.96875, 149.9765625}, {400.0 / 6400, 300.0 / 6400}}},
        {"limited to 0.01", 0.0001, {0, 0}, true, {{0, 0}, {40000, 30000}}},
        {"zoom 0.5 rounds the origin", 0.5, {100.3, 0}, true, {{-100, 0}, {800, 600}}},
        {"zoom 1.5 does not", 1.5, {100.3, 0}, true, {{100.3 / 3, 0}, {400 / 1.5, 200}}},
        {"not a number", nan, {0, 0}, true, {{0, 0}, {400, 300}}},
        {"a lock point that is not a number", 2, {0, nan}, true, {{0, 0}, {400, 300}}},
        {"zooming not allowed", 2, {nan, 0}, false, {{0, 0}, {400, 300}}},
    };
    for (const Case& c : cases) {
        view->setBounds({{0, 0}, {400, 300}});
        view->zoomable = c.allow;
        // A NaN lock x selects the overload without a lock point, which zooms about the bounds'
        // centre.
        if (std::isnan(c.lock.x))
            view->setZoomScale(c.zoom);
        else
            view->setZoomScale(c.zoom, c.lock);
        expectRect(view->bounds(), c.expected, c.what);
    }
    view->zoomable = true;
    view->setBounds({{0, 0}, {400, 300}});
    view->setZoomScale(100000);
    // At the cap the zoom reads back as exactly 6400, not a value near it.
    EXPECT_DOUBLE_EQ(view->zoomScale(), 6400);
}

// Origins are rounded at zoom 1 and 0.5 but kept fractional at zoom 2. Pan by subtracts window
// points divided by zoom from the origin: at zoom 2, (20, -10) moves (100, 100) to (90, 105); at
// zoom 0.5 the same moves it to (60, 120).
TEST_F(ViewTest, PanTable) {
    struct Case {
        const char* what;
        double zoom;
        CGPoint start;
        enum { To, By } how;
        CGPoint argument;
        CGPoint expectedOrigin;
    } cases[] = {
        {"pan to at zoom 1 rounds", 1, {0, 0}, Case::To, {10.4, -3.6}, {10, -4}},
        {"pan to at zoom 0.5 rounds", 0.5, {0, 0}, Case::To, {10.5, 0.2}, {11, 0}},
        {"pan to at zoom 2 keeps fractions", 2, {0, 0}, Case::To, {10.25, 0.5}, {10.25, 0.5}},
        {"pan by at zoom 2 moves half the window points", 2, {100, 100}, Case::By, {20, -10}, {90, 105}},
        {"pan by at zoom 0.5 moves twice as far", 0.5, {100, 100}, Case::By, {20, -10}, {60, 120}},
    };
    for (const Case& c : cases) {
        // The bounds size 400 / zoom x 300 / zoom against the 400 x 300 frame sets each case's
        // zoom.
        view->setBounds({c.start, {400 / c.zoom, 300 / c.zoom}});
        if (c.how == Case::To)
            view->panTo(c.argument);
        else
            view->panByX(c.argument.x, c.argument.y);
        EXPECT_DOUBLE_EQ(view->bounds().origin.x, c.expectedOrigin.x) << c.what;
        EXPECT_DOUBLE_EQ(view->bounds().origin.y, c.expectedOrigin.y) << c.what;
        EXPECT_DOUBLE_EQ(view->zoomScale(), c.zoom) << c.what;
    }
}

// Recentring (100.3, 100, 201, 100) puts its centre x 200.8 in the middle: origin x 0.8, rounded
// to 1. Fitting 200 x 100 into 400 x 300 takes min(2, 3) = 2. A rect 800.5 wide zooms out to 400 /
// 800.5, making height 600.375 and origin y -150.1875, rounded to -150. An empty rect takes the
// 6400 cap.
TEST_F(ViewTest, CentringTable) {
    struct Case {
        const char* what;
        CGRect rect;
        bool zoom;
        bool allow;
        CGRect expected;
    } cases[] = {
        {"recentre only, rounded", {{100.3, 100}, {201, 100}}, false, true, {{1, 0}, {400, 300}}},
        {"zoom asked but not allowed", {{100, 100}, {200, 100}}, true, false, {{0, 0}, {400, 300}}},
        {"as large as fits, centred", {{100, 100}, {200, 100}}, true, true, {{100, 75}, {200, 150}}},
        {"a large rect zooms out with a rounded origin",
         {{0, 0}, {800.5, 300}},
         true,
         true,
         {{0, -150}, {800.5, 600.375}}},
        {"an empty rect zooms in as far as allowed",
         {{50, 50}, {0, 0}},
         true,
         true,
         {{49.96875, 49.9765625}, {400.0 / 6400, 300.0 / 6400}}},
    };
    for (const Case& c : cases) {
        view->setBounds({{0, 0}, {400, 300}});
        view->zoomable = c.allow;
        view->centerRect(c.rect, c.zoom);
        expectRect(view->bounds(), c.expected, c.what);
    }
}

// At zoom 2 the child's frame (150, 100) lies (50, 50) content points from the bounds origin, that
// is (100, 100) in the window. Inside, 25 x 25 bounds fill 100 x 50 pixels, scaling x by 4 and y
// by 2.
TEST_F(ViewTest, SubviewsLiveInTheirSuperviewsBounds) {
    view->setBounds({{100, 50}, {200, 150}});  // zoom 2
    View child(view.get());
    child.setFrame({{150, 100}, {50, 25}});
    child.setBounds({{0, 0}, {25, 25}});  // zoom 2 inside, squeezed vertically
    EXPECT_EQ(child.geometry(), QRect(100, 100, 100, 50));
    const CGPoint inWindow = child.convertPointToView({10, 5}, nullptr);
    EXPECT_DOUBLE_EQ(inWindow.x, 100 + 10 * 4);
    EXPECT_DOUBLE_EQ(inWindow.y, 100 + 5 * 2);
    const CGPoint back = view->convertPointFromView({10, 5}, &child);
    EXPECT_DOUBLE_EQ(back.x, 150 + 10 * 2);
    EXPECT_DOUBLE_EQ(back.y, 100 + 5);
    // Panning the superview moves the subview with its content.
    view->panTo({120, 50});
    EXPECT_EQ(child.geometry(), QRect(60, 100, 100, 50));
    expectRect(view->convertRectFromView({{0, 0}, {25, 25}}, &child), {{150, 100}, {50, 25}}, "rect back");
    // Into a plain widget inside a plain container: into the window, then less both places (also through a
    // conversion kept for many rectangles).
    QWidget container(view.get()), plain(&container);
    container.setGeometry(7, 3, 100, 100);
    plain.setGeometry(30, 40, 20, 20);
    // Content (130, 60) is window (20, 20) after the pan; less container (7, 3) and plain (30, 40)
    // it becomes (-17, -23). The kept conversion maps x 140 to window 40, then to 3.
    expectRect(view->convertRectToView({{130, 60}, {10, 5}}, &plain), {{-17, -23}, {20, 10}}, "into a widget");
    expectRect(View::RectConversion(*view, &plain)({{140, 60}, {10, 5}}), {{3, -23}, {20, 10}}, "kept conversion");

    // Between windows, through the screen.
    ZoomableView other;
    other.setGeometry(300, 200, 200, 200);
    other.show();
    // Other's (0, 0) is screen (300, 200), which is window (200, 100) of this view, so at zoom 2
    // content (120 + 100, 50 + 50). Once other is hidden the conversion answers the null rect.
    const CGPoint there = view->convertPointFromViewInDifferentWindow({0, 0}, &other);
    EXPECT_DOUBLE_EQ(there.x, 120 + (300 - 100) / 2.0);
    EXPECT_DOUBLE_EQ(there.y, 50 + (200 - 100) / 2.0);
    other.hide();
    EXPECT_TRUE(CGRectIsNull(view->convertRectFromViewInDifferentWindow({{0, 0}, {1, 1}}, &other)));
}

// At zoom 2 with origin (1000, 0), pointer window (100, 60) is content (1050, 30).
TEST_F(ViewTest, PointerLocationFollowsTheEventSource) {
    view->setBounds({{1000, 0}, {200, 150}});
    scripted().setPointer({100, 60});
    const CGPoint p = view->mouseLocationOutsideOfEventStream();
    EXPECT_DOUBLE_EQ(p.x, 1050);
    EXPECT_DOUBLE_EQ(p.y, 30);
    EXPECT_TRUE(view->mouseInBounds());
    EXPECT_TRUE(view->mouseDirectlyOver());
    scripted().setPointer({-5, 60});
    EXPECT_FALSE(view->mouseInBounds());
    view->hide();
    EXPECT_FALSE(view->mouseInBounds()) << "no window";
}

// Without insets the pan is a quarter of the distance past the edge, capped at 20: 8 points left
// gives -2, 12 right and 40 below give (3, 10), 100 left gives -20. An inset moves the edge
// inward: x 10 against a 50-point left inset is 40 inside it, so -10.
TEST_F(ViewTest, AutoPanTable) {
    // The window lies well inside the screen, so the active area is the view less the insets.
    ASSERT_TRUE(view->screen());
    ASSERT_TRUE(view->screen()->geometry().contains(QRect(70, 70, 460, 360)))
        << "the offscreen screen is too small for this test";
    struct Case {
        const char* what;
        CGPoint pointer;  // window points
        NSEdgeInsets insets;
        CGPoint expectedDelta;  // bounds origin change at zoom 1
    } cases[] = {
        {"100 points left pans by 20 (limited)", {-100, 150}, {}, {-20, 0}},
        {"8 points left pans by 2", {-8, 150}, {}, {-2, 0}},
        {"inside: nothing", {200, 150}, {}, {0, 0}},
        {"right and below", {412, 340}, {}, {3, 10}},
        {"above", {200, -40}, {}, {0, -10}},
        {"inside, but within the left inset", {10, 150}, {0, 50, 0, 0}, {-10, 0}},
        {"inside, but within the top inset", {200, 10}, {30, 0, 0, 0}, {0, -5}},
    };
    for (const Case& c : cases) {
        view->setBounds({{0, 0}, {400, 300}});
        view->autoPanWithPoint(c.pointer, c.insets);
        EXPECT_DOUBLE_EQ(view->bounds().origin.x, c.expectedDelta.x) << c.what;
        EXPECT_DOUBLE_EQ(view->bounds().origin.y, c.expectedDelta.y) << c.what;
    }
    // At zoom 2 the same window points are half as many content points (the point is in view coordinates).
    view->setBounds({{0, 0}, {200, 150}});
    // The result -10 is the 20-window-point cap halved by zoom 2.
    view->autoPanWithPoint({-50, 75}, {});
    EXPECT_DOUBLE_EQ(view->bounds().origin.x, -10);
}

// From pointer (200, 150): Option-click scales by 0.7, origin 200 - 200 / 0.7 = -85.7 rounds to
// -86. A plain drag to (210, 155) then (230, 140) pans by the total (30, -10), moving the origin
// to (-30, 10). A Command drag of 25 points in x gives 25 / 50 + 1 = 1.5 about the pointer.
TEST_F(ViewTest, InteractiveZoomClicksAndDrags) {
    struct Case {
        const char* what;
        unsigned modifiers;
        std::vector<CGPoint> drags;
        CGRect expected;
    } cases[] = {
        {"Option-click zooms out by 0.7 (origin rounded)",
         ModifierFlagOption,
         {},
         {{-86, -64}, {400 / 0.7, 300 / 0.7}}},
        {"Command-click zooms in by 1.3",
         ModifierFlagCommand,
         {},
         {{200 - 200 / 1.3, 150 - 150 / 1.3}, {400 / 1.3, 300 / 1.3}}},
        {"a plain click does nothing", 0, {}, {{0, 0}, {400, 300}}},
        {"a plain drag pans by the deltas", 0, {{210, 155}, {230, 140}}, {{-30, 10}, {400, 300}}},
        {"a Command drag zooms by delta x / 50 + 1, and is no click",
         ModifierFlagCommand,
         {{225, 150}},
         {{200 - 200 / 1.5, 150 - 150 / 1.5}, {400 / 1.5, 300 / 1.5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view->setBounds({{0, 0}, {400, 300}});
        auto& source = scripted();
        source.setPointer({200, 150});
        source.setModifiers(c.modifiers);
        for (CGPoint p : c.drags) source.leftMouseDragged(p);
        source.keyDown(kEscapeKeyCode);  // swallowed
        source.leftMouseUp({230, 140});
        // The zoom loop starts from a main-queue block; drainMainQueue runs it to its end before
        // the checks.
        mainQueue().async([&] { view->handleInteractiveZoom(); });
        drainMainQueue();
        // finished() holds only if every scripted step was consumed, and a null pushedCursor shows
        // the loop's cursor was popped again.
        EXPECT_TRUE(source.finished());
        EXPECT_EQ(pushedCursor(), nullptr);
        expectRect(view->bounds(), c.expected, "bounds");
    }
}

// Deactivation ends the loop while its closed-hand cursor shows; the deactivation event goes on to
// the application exactly once and the later drag remains as the one unread step.
TEST_F(ViewTest, InteractiveZoomEndsWhenTheApplicationIsDeactivated) {
    auto& source = scripted();
    source.setPointer({400, 300});
    bool cursorShown = false;
    source.check([&] { cursorShown = pushedCursor() && pushedCursor()->shape() == Qt::ClosedHandCursor; });
    source.deactivate();
    source.leftMouseDragged({500, 300});  // never reached
    view->handleInteractiveZoom();
    EXPECT_TRUE(cursorShown);
    EXPECT_EQ(pushedCursor(), nullptr);
    ASSERT_EQ(source.sentToApplication().size(), 1u);
    EXPECT_EQ(source.sentToApplication()[0].subtype, kApplicationDeactivatedEventType);
    EXPECT_EQ(source.stepsLeft(), 1u);
}

// Calls due after 0.05 s: during the loop only the common-mode one runs at the first periodic
// event, the default-mode one after the loop ends.
TEST_F(ViewTest, BoxSelectFollowsThePointerAtThePeriodicRateAndAutoPans) {
    ScopedVirtualClock time;
    std::vector<std::string> calls;
    performAfter(
        this, "default", [&] { calls.push_back("default"); }, 0.05);
    performAfter(
        this, "common", [&] { calls.push_back("common"); }, 0.05, RunLoopMode::Common);

    view->setBounds({{0, 0}, {200, 150}});  // zoom 2
    // The band is the view's first View child, the highlight added during the selection; none once
    // the loop has ended.
    auto band = [&]() -> std::optional<CGRect> {
        for (QObject* child : view->children())
            if (auto* highlight = dynamic_cast<View*>(child)) return highlight->frame();
        return std::nullopt;
    };
    auto& source = scripted();
    source.setPointer({100, 100});  // content (50, 50)
    std::vector<std::optional<CGRect>> bands;
    source.leftMouseDragged({300, 200});  // stays queued: the band moves only with periodic events
    source.check([&] {
        bands.push_back(band());
        EXPECT_TRUE(calls.empty()) << "nothing due yet";
    });
    source.advance(0.1);  // the first periodic event
    source.check([&] {
        bands.push_back(band());
        EXPECT_EQ(calls, std::vector<std::string>{"common"}) << "default-mode calls wait during the loop";
    });
    // The pointer leaves the view on the left and stays there: every periodic event pans 20 window points.
    source.mouseMoved({-200, 200});
    for (int i = 0; i < 3; ++i) source.advance(0.02);
    UIEvent up, later;
    up.type = UIEventType::LeftMouseUp;
    up.locationInWindow = {-200, 200};  // released where the pointer stayed
    later.type = UIEventType::ScrollWheel;
    // The mouse-up and the scroll are queued together, so the test shows the loop stops at the
    // mouse-up and leaves the scroll queued.
    source.postTogether({up, later});

    CGRect result{};
    mainQueue().async([&] { result = view->boxSelect({}); });
    drainMainQueue();

    ASSERT_EQ(bands.size(), 2u);
    ASSERT_TRUE(bands[0] && bands[1]);
    expectRect(*bands[0], {{0, 0}, {0, 0}}, "the band before any periodic event");
    // At the first periodic event, window (300, 200) reads as content (150, 100) at zoom 2, so the
    // band runs from the start (50, 50) to that corner.
    expectRect(*bands[1], {{50, 50}, {100, 50}}, "the band after the first periodic event");
    // Three periodic events with the pointer at window x -200: content x -100, -110, -120 as the view pans 10
    // content points each time; the last corner is read before the last pan.
    EXPECT_DOUBLE_EQ(view->bounds().origin.x, -30);
    expectRect(result, {{-120, 50}, {170, 50}}, "the selected rectangle");
    EXPECT_FALSE(EventTracker::shared().periodicEventsRunning());
    EXPECT_FALSE(band()) << "the band is removed";
    // The queued drag and move went with the mouse-up; the scroll after it stays for the application.
    ASSERT_EQ(EventTracker::shared().queuedCount(), 1u);
    EXPECT_EQ(EventTracker::shared().next(kAnyEventMask, RunLoopMode::Default)->type, UIEventType::ScrollWheel);
    EXPECT_EQ(calls, (std::vector<std::string>{"common", "default"}));
}

// A band released before a periodic event has read the pointer's last move ends where the button went up.
TEST_F(ViewTest, BoxSelectEndsAtTheRelease) {
    ScopedVirtualClock time;
    view->setBounds({{0, 0}, {200, 150}});  // zoom 2
    auto& source = scripted();
    source.setPointer({100, 100});  // content (50, 50)
    source.leftMouseDragged({200, 140});
    source.advance(0.1);  // read at content (100, 70)
    source.leftMouseUp({260, 180});
    CGRect result{};
    mainQueue().async([&] { result = view->boxSelect({}); });
    drainMainQueue();
    expectRect(result, {{50, 50}, {80, 40}}, "the band to the release at content (130, 90)");
}

// Hidden, the view has no window and boxSelect answers the null rect without running the loop.
TEST_F(ViewTest, BoxSelectWithoutAWindowAnswersTheNullRect) {
    view->hide();
    EXPECT_TRUE(CGRectIsNull(view->boxSelect({})));
}

}  // namespace
}  // namespace fm
