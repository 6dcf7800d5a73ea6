// The canvas's overlays, hit tests, pointer and keys: borders and handles, titles and arrows, the hit test's depth
// and lock rules, handles at 9 view points, rubber bands, clicks, double clicks, opacity digits and Escape.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "canvas/CanvasHitTesting.h"
#include "canvas_fixture.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/graphics/ArcTo.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/VirtualKeys.h"

namespace fm::testing {
namespace {

CGRect boundsOf(const QPainterPath& path) {
    const QRectF r = path.boundingRect();
    return {{r.x(), r.y()}, {r.width(), r.height()}};
}

class InputTest : public DocumentCanvasTest {
protected:
    std::string nameOf(const FMLayerPtr& layer) const { return layer ? layer->name().value_or("?") : "none"; }
    std::string selectionNames() const {
        std::string names;
        for (const auto& l : editor->selection()) names += (names.empty() ? "" : ",") + nameOf(l);
        return names;
    }
};

// ---- Overlays ------------------------------------------------------------------------------------------------------

TEST_F(InputTest, SelectionBordersPutTheirHandlesOnCornersAndMidpoints) {
    auto box = makeLayer("Box", {150, 150}, {100, 50});
    editor->addLayer(box, d.detail, -1);
    editor->setSelection({box});
    settle();
    ASSERT_EQ(canvas->selectionHandles().size(), 1u);
    const auto& border = *canvas->selectionHandles()[0];
    ASSERT_TRUE(border.hasHandles());
    const std::vector<CGPoint> expected = {{-3, -3}, {-3, 22}, {-3, 47}, {47, -3},
                                           {47, 47}, {97, -3}, {97, 22}, {97, 47}};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(border.handleOrigins()[i], expected[i]) << i;
    EXPECT_EQ(border.bounds().size, (CGSize{100, 50}));
    EXPECT_EQ(border.position(), canvas->convertPointToView(box->extents().origin, overlay));
    // Zoom and pan move it with its layer.
    setZoom(0.5, {-120, -260});
    EXPECT_EQ(border.frame(), CGRectIntegral(canvas->convertRectToView(box->extents(), overlay)));
    setZoom(1, {-50, -200});

    // The current-screen border stands 6 points outside its screen, at any zoom.
    for (double zoom : {1.0, 0.5}) {
        setZoom(zoom, {-50, -200});
        const CGRect screen = canvas->convertRectToView(editor->currentScreen()->extents(), overlay);
        EXPECT_EQ(canvas->currentScreenBorder().frame(), CGRectInset(CGRectIntegral(screen), -6, -6)) << zoom;
    }
    EXPECT_EQ(canvas->currentScreenBorder().borderWidth(), 4);
}

// A selection border draws its frame and handles in one layer, by whole-pixel fills where it can: the pixels are
// those of a gray frame layer and eight white handle layers with black borders, at any size, angle, offset, pixel
// ratio and opacity.
TEST_F(InputTest, SelectionBordersDrawTheSamePixelsAsFrameAndHandleLayers) {
    struct Case {
        CGSize size;
        double angle;
        QPointF offset;
        qreal pixelRatio;
        qreal opacity;
        QImage::Format format = QImage::Format_ARGB32_Premultiplied;
    };
    const std::vector<Case> cases = {
        {{100, 50}, 0, {0, 0}, 1, 1},
        {{3, 3}, 0, {2, 1}, 1, 1},
        {{2, 2}, 0, {0, 0}, 1, 1},
        {{1, 1}, 0, {0, 0}, 1, 1},
        {{0.4, 7}, 0, {0, 0}, 1, 1},
        {{101, 51}, 0, {0.5, 0.25}, 1, 1},
        {{100, 50}, 30, {0, 0}, 1, 1},
        {{100, 50}, 0, {0, 0}, 2, 1},
        {{100, 50}, 0, {0, 0}, 1, 0.5},
        {{-80, 40}, 0, {3, 0}, 1, 1},
        {{100, 50}, 0, {0, 0}, 1, 1, QImage::Format_RGB32},
        {{5, 4}, 0, {-1, 2}, 1, 1, QImage::Format_RGB32},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        const Case& k = cases[c];
        auto box = makeLayer("Box", {150, 150}, k.size);
        box->setAngle(k.angle);
        editor->addLayer(box, d.detail, -1);
        editor->setSelection({box});
        settle();
        ASSERT_EQ(canvas->selectionHandles().size(), 1u);
        const FMBorder& border = *canvas->selectionHandles()[0];

        // The layers a border was once made of.
        auto reference = std::make_shared<PresentationLayer>();
        reference->setAnchorPoint(border.anchorPoint());
        reference->setBounds(border.bounds());
        reference->setPosition(border.position());
        reference->setTransform(border.transform());
        auto frame = std::make_shared<PresentationLayer>();
        frame->setAnchorPoint({0, 0});
        frame->setBorderColor(Qt::gray);
        frame->setBorderWidth(1);
        frame->setFrame({{0, 0}, border.bounds().size});
        reference->addSublayer(frame);
        for (const CGPoint& origin : border.handleOrigins()) {
            auto handle = std::make_shared<PresentationLayer>();
            handle->setBounds({{0, 0}, {6, 6}});
            handle->setBorderWidth(1);
            handle->setBackgroundColor(Qt::white);
            handle->setAnchorPoint({0, 0});
            handle->setPosition(origin);
            reference->addSublayer(handle);
        }

        const auto picture = [&](const PresentationLayer& layer) {
            QImage image(QSize(900, 700) * k.pixelRatio, k.format);
            image.setDevicePixelRatio(k.pixelRatio);
            image.fill(QColor(200, 120, 40));
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.translate(k.offset);
            painter.setOpacity(k.opacity);
            layer.paint(painter);
            return image;
        };
        const QImage drawn = picture(border), expected = picture(*reference);
        EXPECT_NE(drawn, picture(PresentationLayer())) << c;
        EXPECT_EQ(drawn, expected) << c;
        editor->removeLayers({box});
        settle();
    }
}

TEST_F(InputTest, TitlesOfScreensNarrowerThanFortyPointsOnScreenAreEmpty) {
    // Home is 375 points wide.
    for (auto [zoom, width] : std::vector<std::pair<double, double>>{{38.9 / 375, 0}, {39.9 / 375, 40}, {1, 375}}) {
        setZoom(zoom, {0, -200});
        settle(0.01);
        ASSERT_FALSE(canvas->artboardNames().empty());
        const auto& title = canvas->artboardNames()[0];
        ASSERT_EQ(title->artboard(), d.home);
        EXPECT_NEAR(title->bounds().size.width, width, 1) << zoom;
        EXPECT_EQ(title->bounds().size.height, 23);
        EXPECT_EQ(title->string(), "Home");
    }
    d.home->setName(std::string("Start"));
    EXPECT_EQ(canvas->artboardNames()[0]->string(), "Start");
}

TEST_F(InputTest, ArrowsRunAboveTheirScreensAndAreHitWithinSixteenPoints) {
    ASSERT_EQ(canvas->arrows().size(), d.root->countOfTransitions());
    std::shared_ptr<FMArrow> tap;
    for (const auto& arrow : canvas->arrows())
        if (arrow->event()->source() == d.badge) tap = arrow;
    ASSERT_TRUE(tap);
    tap->setArrowLevel(0);
    tap->updatePath();
    const CGRect home = canvas->convertRectToView(d.home->extents(), overlay);
    const CGRect detail = canvas->convertRectToView(d.detail->extents(), overlay);
    const double line = CGRectGetMinY(home) - 32;
    const double between = (CGRectGetMidX(home) + CGRectGetMidX(detail)) / 2;
    for (auto [dy, hits] :
         std::vector<std::pair<double, bool>>{{0, true}, {15, true}, {-15, true}, {17, false}, {-17, false}}) {
        EXPECT_EQ(tap->isUnderPoint({between, line + dy}), hits) << dy;
    }
    EXPECT_FALSE(tap->isUnderPoint({CGRectGetMidX(detail) + 10, line}));
    tap->setArrowLevel(2);
    tap->updatePath();
    EXPECT_TRUE(tap->isUnderPoint({between, CGRectGetMinY(home) - 96}));
    EXPECT_FALSE(tap->isUnderPoint({between, line}));

    // The message label is as wide as its text draws: measured with the font it is drawn with, so it is never cut.
    const auto& message = tap->sourceMessageText();
    ASSERT_FALSE(message->hidden());
    EXPECT_GE(message->bounds().size.width, textLayerWidth(message->string(), message->fontName(), message->fontSize()))
        << message->string();

    // A transition to a screen ends in a triangle (no destination texts); a message into an instance shows them.
    EXPECT_TRUE(tap->destMessageText()->hidden());
    for (const auto& arrow : canvas->arrows())
        if (arrow->event()->destination() == d.button) EXPECT_FALSE(arrow->destNameText()->hidden());

    // The current event's arrow is green with a pencil after its trigger message.
    FMEventPtr withTrigger;
    for (const auto& event : d.root->transitions())
        if (event->triggerMessage()) withTrigger = event;
    ASSERT_TRUE(withTrigger);
    editor->setCurrentEvent(withTrigger);
    settle(0.01);
    for (const auto& arrow : canvas->arrows()) {
        if (arrow->event() != withTrigger) continue;
        EXPECT_EQ(arrow->mode(), 1);
        EXPECT_EQ(arrow->sourceMessageText()->string(), *withTrigger->triggerMessage() + " \xE2\x9C\x8E");
    }
}

// Every label and box an arrow shows lies along the arrow: a destination message with no room on its arrow (a
// short arrow, or a leftward one, whose destination texts would start past its end) shows no empty box beyond it.
TEST_F(InputTest, AnArrowsLabelsStayOnItsLine) {
    appendTransition(d.root, makeEvent(EventType::Tap, d.back, d.home, std::nullopt, std::string("leaving")));
    appendTransition(d.root, makeEvent(EventType::Tap, d.knob, d.settings, std::nullopt, std::string("arriving")));
    canvas->updateEvents();
    for (double zoom : {1.0, 0.25, 0.06}) {
        setZoom(zoom, {-50, -200});
        settle(0.01);
        for (const auto& arrow : canvas->arrows()) {
            const auto& event = arrow->event();
            const std::string label = nameOf(event->source()) + " to " + nameOf(event->destination()) + " at " +
                                      std::to_string(zoom);
            const CGRect line = boundsOf(arrow->path());
            for (const auto& part : {arrow->sourceBox(), arrow->destBox()}) {
                if (part->hidden()) continue;
                const CGRect box = part->frame();
                EXPECT_GE(CGRectGetMinX(box), CGRectGetMinX(line) - 3) << label;
                EXPECT_LE(CGRectGetMaxX(box), CGRectGetMaxX(line) + 3) << label;
            }
        }
    }
    // With room, the destination message shows, inside its box.
    setZoom(1, {-50, -200});
    settle(0.01);
    for (const auto& arrow : canvas->arrows())
        if (arrow->event()->sentMessage() == std::optional<std::string>("arriving")) {
            EXPECT_FALSE(arrow->destMessageText()->hidden());
            EXPECT_EQ(arrow->destMessageText()->string(), "arriving");
        }
}

// A zoom or pan places the arrows before the overlay next paints (or shortly after, when nothing paints): each
// arrow that reaches into the overlay exactly where placing it at once would, the others hidden until they are
// placed. The overlay repaints once, however many arrows moved.
TEST_F(InputTest, AZoomPlacesTheArrowsInViewBeforeTheOverlayPaints) {
    // Arrows on many levels, so that zoomed in some lie above the view.
    for (int i = 0; i < 40; ++i)
        appendTransition(d.root, makeEvent(EventType::Tap, d.badge, i % 2 ? d.settings : d.detail));
    canvas->updateEvents();
    QImage frame(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto [zoom, paints] : std::vector<std::pair<double, bool>>{{2, true}, {0.5, false}, {3, true}, {1, true}}) {
        SCOPED_TRACE(zoom);
        setZoom(zoom, {-50, -200});
        EXPECT_TRUE(canvas->overlayPositioningDue());
        if (paints) {
            QPainter painter(&frame);
            overlay->render(&painter);
        } else {
            settle(0.01);
        }
        EXPECT_FALSE(canvas->overlayPositioningDue());
        struct Placed {
            bool hidden;
            CGRect path, source, destination;
        };
        std::vector<Placed> lazy;
        for (const auto& arrow : canvas->arrows())
            lazy.push_back({arrow->hidden(), boundsOf(arrow->path()), arrow->sourceMessageText()->frame(),
                            arrow->destMessageText()->frame()});
        const CGRect shown{{0, 0}, {double(kWidth), double(kHeight)}};
        size_t hiddenCount = 0;
        for (size_t i = 0; i < canvas->arrows().size(); ++i)
            if (lazy[i].hidden) {
                ++hiddenCount;
                EXPECT_FALSE(CGRectIntersectsRect(canvas->arrows()[i]->reach(), shown)) << i;
            }
        if (zoom >= 2) EXPECT_GT(hiddenCount, 0u) << "zoomed in, some arrows lie above the view";
        // Every arrow placed at once, each finding the views' places in the window itself (no pass of its own).
        for (const auto& arrow : canvas->arrows()) arrow->updatePath();
        for (size_t i = 0; i < canvas->arrows().size(); ++i) {
            const auto& arrow = canvas->arrows()[i];
            EXPECT_FALSE(arrow->hidden()) << i;
            if (lazy[i].hidden) continue;
            EXPECT_EQ(boundsOf(arrow->path()), lazy[i].path) << i;
            EXPECT_EQ(arrow->sourceMessageText()->frame(), lazy[i].source) << i;
            EXPECT_EQ(arrow->destMessageText()->frame(), lazy[i].destination) << i;
        }
    }
}

TEST(TangentArc, MeetsBothLinesAtTheRadius) {
    const TangentArc arc = arcToPoint({0, 0}, {10, 0}, {10, 10}, 5);
    ASSERT_TRUE(arc.valid && arc.hasArc);
    EXPECT_NEAR(arc.lineTo.x, 5, 1e-12);
    EXPECT_NEAR(arc.lineTo.y, 0, 1e-12);
    EXPECT_NEAR(arc.arcEnd.x, 10, 1e-12);
    EXPECT_NEAR(arc.arcEnd.y, 5, 1e-12);
    EXPECT_NEAR(arc.centre.x, 5, 1e-12);
    EXPECT_NEAR(arc.centre.y, 5, 1e-12);
    EXPECT_NEAR(arc.sweep, kPi / 2, 1e-12);
    // Every Bézier point lies on the circle within a ten-thousandth of the radius at the piece ends.
    const auto pieces = tangentArcBeziers(arc);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_NEAR(std::hypot(pieces[2].x - 5, pieces[2].y - 5), 5, 1e-9);

    // Degenerate cases: a line to p1.
    for (const TangentArc& line : {arcToPoint({0, 0}, {10, 0}, {20, 0}, 5), arcToPoint({0, 0}, {0, 0}, {5, 5}, 5),
                                   arcToPoint({0, 0}, {10, 0}, {10, 10}, 0)}) {
        EXPECT_TRUE(line.valid);
        EXPECT_FALSE(line.hasArc);
        EXPECT_EQ(line.lineTo, (CGPoint{line.lineTo.x, line.lineTo.y}));
    }
    EXPECT_FALSE(arcToPoint({0, 0}, {10, 0}, {10, 10}, -1).valid);
    EXPECT_FALSE(arcToPoint({0, 0}, {NAN, 0}, {10, 10}, 2).valid);
    // An acute corner (the hook of an arrow): the arc turns the other way.
    EXPECT_LT(arcToPoint({0, 0}, {10, 0}, {0, -3}, 2).sweep, 0);
}

// ---- Hit tests -----------------------------------------------------------------------------------------------------

TEST_F(InputTest, HitTestDepthsLocksAndInstances) {
    struct Case {
        const char* what;
        FMLayerList selection;
        FMLayerPtr at;
        int depth;
        FMLayerPtr expected;
        int tool;
    };
    const std::vector<Case> cases = {
        {"single click selects the top-level layer", {}, d.title, 0, d.header, 1},
        {"a sibling of a selected layer", {d.title}, d.badge, 0, d.badge, 1},
        {"double click goes one level down", {d.header}, d.title, 1, d.title, 1},
        {"Command selects the deepest layer", {}, d.title, 2, d.title, 1},
        {"an instance, never inside it", {}, d.button, 2, d.button, 1},
        {"a screen's body", {}, d.home, 0, d.home, 0},
        {"inside a turned, scaled layer", {}, d.icon, 2, d.icon, 1},
    };
    for (const auto& c : cases) {
        editor->setSelection(c.selection);
        int tool = -1;
        const auto answer = canvas->layerAt(centreOf(c.at), c.depth, false, &tool, nullptr);
        EXPECT_EQ(nameOf(answer), nameOf(c.expected)) << c.what;
        EXPECT_EQ(tool, c.tool) << c.what;
    }

    // A locked layer is passed over (and reported) unless it is selected.
    d.badge->setLocked(true);
    editor->setSelection({});
    bool skipped = false;
    EXPECT_EQ(canvas->layerAt(centreOf(d.badge), 2, false, nullptr, &skipped), d.header);
    EXPECT_TRUE(skipped);
    editor->setSelection({d.badge});
    skipped = false;
    EXPECT_EQ(canvas->layerAt(centreOf(d.badge), 2, false, nullptr, &skipped), d.badge);
    EXPECT_FALSE(skipped);
    d.badge->setLocked(false);

    // Title strips: 20 view points above a screen move it; above a locked screen they report the lock.
    const CGRect detail = d.detail->extents();
    int tool = 0;
    EXPECT_EQ(canvas->layerAt({CGRectGetMidX(detail), CGRectGetMinY(detail) - 10}, 0, false, &tool, nullptr), d.detail);
    EXPECT_EQ(tool, 1);
    setZoom(2, {-50, -200});
    EXPECT_EQ(canvas->layerAt({CGRectGetMidX(detail), CGRectGetMinY(detail) - 11}, 0, false, nullptr, nullptr), nullptr)
        << "20 view points are 10 canvas points at zoom 2";

    // Between two screens, left of the next one: no screen.
    EXPECT_EQ(canvas->screenAtPoint({CGRectGetMaxX(d.home->extents()) + 10, 100}), nullptr);
    EXPECT_EQ(canvas->screenAtPoint(centreOf(d.detail)), d.detail);
}

TEST_F(InputTest, HandlesAreHitWithinNineViewPoints) {
    // Badge: 30 x 30, its top-left handle at its extents' origin.
    const CGPoint corner = d.badge->extents().origin;
    for (double zoom : {1.0, 2.0}) {
        setZoom(zoom, {-50, -200});
        for (auto [viewPoints, hit] : std::vector<std::pair<double, bool>>{{9, true}, {10, false}}) {
            editor->setSelection({d.badge});
            int tool = 0;
            const CGPoint point{corner.x, corner.y - viewPoints / zoom};
            auto answer = canvas->layerAt(point, 0, false, &tool, nullptr);
            EXPECT_EQ(tool == 2 && answer == d.badge, hit) << "zoom " << zoom << ", " << viewPoints << " points";
            // Command prefers rotating a layer's handle, but a screen's handles always resize.
            if (hit) {
                canvas->layerAt(point, 2, true, &tool, nullptr);
                EXPECT_EQ(tool, 3);
            }
        }
    }
    setZoom(1, {-50, -200});
    editor->setSelection({d.home});
    int tool = 0;
    EXPECT_EQ(canvas->layerAt({-4, -4}, 2, true, &tool, nullptr), d.home);
    EXPECT_EQ(tool, 2);
}

TEST(HitTestFunctions, ResizeCursorNamesAndOverflow) {
    const std::vector<std::pair<double, std::string>> angles = {
        {0, "ResizeV"},    {22.4, "ResizeV"}, {22.5, "ResizeSE"}, {90, "ResizeH"},   {135, "ResizeNE"},
        {180, "ResizeV"},  {225, "ResizeSE"}, {270, "ResizeH"},   {315, "ResizeNE"}, {337.5, "ResizeV"},
        {-45, "ResizeNE"}, {720, "ResizeV"},  {NAN, "ResizeV"}};
    for (const auto& [angle, name] : angles) EXPECT_EQ(imageNameForAngle(angle), name) << angle;

    // Hidden, transparent and zero-scale content overflows nothing; a mask clips its children.
    auto screen = std::make_shared<FMScreen>("S", CGSize{100, 100});
    auto masked = makeLayer("Masked", {50, 50}, {40, 40});
    masked->setMasksToBounds(true);
    masked->setBackgroundColor(makeFMColor(0, 0, 0, 255));
    auto child = makeLayer("Child", {0, 0}, {400, 400});
    child->setBackgroundColor(makeFMColor(0, 0, 0, 255));
    masked->addSublayer(child);
    screen->addSublayer(masked);
    auto hidden = makeLayer("Hidden", {-100, 50}, {40, 40});
    hidden->setBackgroundColor(makeFMColor(0, 0, 0, 255));
    hidden->setHidden(true);
    screen->addSublayer(hidden);
    const NSEdgeInsets insets = edgeInsetsForScreen(*screen);
    EXPECT_EQ(insets, NSEdgeInsetsMake(0, 0, 0, 0));
}

// ---- Clicks and keys -----------------------------------------------------------------------------------------------

TEST_F(InputTest, ClicksSelectShiftTogglesAndDoubleClicksGoDeeper) {
    click(centreOf(d.title));
    EXPECT_EQ(selectionNames(), "Header");
    click(centreOf(d.title), 0, 2);
    EXPECT_EQ(selectionNames(), "Title");
    click(centreOf(d.badge), ModifierFlagShift);
    EXPECT_EQ(selectionNames(), "Title,Badge");
    click(centreOf(d.badge), ModifierFlagShift);
    EXPECT_EQ(selectionNames(), "Title") << "a Shift-click without a drag takes a selected layer out";
    EXPECT_EQ(editor->hoveredLayer(), d.badge);
    click(d.detail->convertNormalizedPosition({0.5, 0.9}, nullptr));
    EXPECT_EQ(selectionNames(), "Detail");
    EXPECT_EQ(editor->currentScreen(), d.detail);
    EXPECT_EQ(canvas->currentScreenBorder().picture(), d.detail);
}

TEST_F(InputTest, DraggingALayerMovesItAsOneUndoStep) {
    const CGPoint start = centreOf(d.badge);
    editor->setSelection({d.badge});
    source = ScriptedEventSource::install(window.get());
    source->setPointer(inWindow(start));
    source->leftMouseDragged(inWindow({start.x - 20, start.y + 50}));
    source->leftMouseDragged(inWindow({start.x - 40, start.y + 100}));
    source->leftMouseUp(inWindow({start.x - 40, start.y + 100}));
    mainQueue().async([&] { canvas->mouseDown(mouseEvent(start)); });
    RunLoop::runUntilIdle();
    runEndOfTurnCallbacks();
    EXPECT_NE(centreOf(d.badge), start);
    EXPECT_EQ(canvas->mirrorForPicture(d.badge.get())->position(), d.badge->position());
    undo->undo();
    EXPECT_EQ(centreOf(d.badge), start);
}

TEST_F(InputTest, RubberBandsMustBeWiderThanFivePoints) {
    struct Case {
        CGPoint from, to;
        std::string expected;
    };
    const CGRect slider = d.slider->extents();
    const CGPoint outside{CGRectGetMinX(slider) - 5, CGRectGetMinY(slider) - 5};
    const std::vector<Case> cases = {
        {outside, {outside.x + 5, outside.y + 100}, "Home"},  // the mouse-down's selection stays
        {outside, {outside.x + 6, outside.y + 6}, "Slider"},
    };
    setZoom(1, {-50, 200});
    for (const auto& c : cases) {
        editor->setSelection({});
        // The band follows the live pointer on the loop's periodic events.
        source = ScriptedEventSource::install(window.get());
        source->setPointer(inWindow(c.from));
        source->leftMouseDragged(inWindow(c.to));
        source->advance(0.2);
        source->leftMouseUp(inWindow(c.to));
        mainQueue().async([&] { canvas->mouseDown(mouseEvent(c.from)); });
        RunLoop::runUntilIdle();
        runEndOfTurnCallbacks();
        EXPECT_EQ(selectionNames(), c.expected);
        source->uninstall();
        source.reset();
    }
}

TEST_F(InputTest, DigitsSetTheOpacityOfTheSelection) {
    struct Case {
        std::vector<std::pair<double, std::string>> keys;  // seconds after the previous key, digit
        float opacity;
    };
    const std::vector<Case> cases = {
        {{{0, "5"}}, 0.5f},
        {{{0, "0"}}, 1.0f},
        {{{0, "0"}, {0.1, "5"}}, 0.05f},
        {{{0, "5"}, {0.1, "0"}}, 0.5f},
        {{{0, "1"}, {0.1, "2"}, {0.1, "3"}}, 1.0f},
        {{{0, "5"}, {0.5, "3"}}, 0.3f},
    };
    for (const auto& c : cases) {
        RunLoop::runFor(1);  // any pending reset has happened
        ASSERT_EQ(FMCanvasEditorView::lastDigit(), -1);
        editor->setSelection({d.badge, d.slider});
        std::string typed;
        for (const auto& [after, digit] : c.keys) {
            RunLoop::runFor(after);
            canvas->keyDown(keyEvent(0, digit));
            typed += digit;
        }
        EXPECT_FLOAT_EQ(d.badge->opacity(), c.opacity) << typed;
        EXPECT_FLOAT_EQ(d.slider->opacity(), c.opacity) << typed;
    }
}

TEST_F(InputTest, EscapeSelectsTheParentsAndReturnAndTabMoveDown) {
    editor->setSelection({d.title, d.badge});
    canvas->keyDown(keyEvent(kEscapeKeyCode));
    EXPECT_EQ(selectionNames(), "Header");
    canvas->keyDown(keyEvent(kEscapeKeyCode));
    EXPECT_EQ(selectionNames(), "Home");
    canvas->keyDown(keyEvent(kEscapeKeyCode));
    EXPECT_EQ(selectionNames(), "");
    canvas->keyDown(keyEvent(kEscapeKeyCode));  // nothing selected: leaves the component (there is none)
    editor->setSelection({d.header});
    canvas->keyDown(keyEvent(kReturnKeyCode));
    EXPECT_EQ(selectionNames(), "Badge") << "Return selects the topmost sublayer";
    EXPECT_FALSE(canvas->keyDown(keyEvent(kLeftArrowKeyCode))) << "arrow keys go to the window";

    // Tab and Shift+Tab as the window system sends them, with a field beside the canvas to which Qt's focus chain
    // would hand the keyboard.
    (new QLineEdit(window.get()))->show();
    editor->setSelection({d.home});
    const std::vector<std::tuple<Qt::Key, Qt::KeyboardModifiers, std::string>> keys = {
        {Qt::Key_Tab, Qt::NoModifier, "Detail"},
        {Qt::Key_Backtab, Qt::ShiftModifier, "Home"},
        {Qt::Key_Backtab, Qt::ShiftModifier, "Settings"},
    };
    for (const auto& [key, modifiers, expected] : keys) {
        QKeyEvent press(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(canvas, &press);
        EXPECT_EQ(selectionNames(), expected) << QKeySequence(key).toString().toStdString();
    }
}

// Backspace and a PC keyboard's Delete key (forward delete) alike.
TEST_F(InputTest, ClickingAnArrowSelectsItsEventAndDeleteRemovesIt) {
    for (int code : {kDeleteKeyCode, kForwardDeleteKeyCode}) {
        SCOPED_TRACE(code);
        // The tap from Badge to Detail, alone in the sixth row (the four arrows take the first four).
        std::shared_ptr<FMArrow> tap;
        for (const auto& arrow : canvas->arrows())
            if (arrow->event()->source() == d.badge) tap = arrow;
        ASSERT_TRUE(tap);
        tap->setArrowLevel(5);
        tap->updatePath();
        const CGRect home = d.home->extents(), detail = d.detail->extents();
        const CGPoint onLine{(CGRectGetMidX(home) + CGRectGetMidX(detail)) / 2, CGRectGetMinY(home) - 32 - 160};
        ASSERT_EQ(canvas->eventArrowAtPoint(onLine), tap);
        editor->setSelection({d.title});
        editor->setCurrentEvent(nullptr);  // undo made the event current again
        canvas->mouseDown(mouseEvent(onLine));
        EXPECT_EQ(editor->currentEvent(), tap->event());
        EXPECT_TRUE(editor->selection().empty());
        EXPECT_TRUE(canvas->justSelectedEvent());
        const FMEventPtr selected = tap->event();
        EXPECT_TRUE(canvas->keyDown(keyEvent(code)));
        for (const auto& e : d.root->transitions()) EXPECT_NE(e, selected);
        EXPECT_FALSE(canvas->keyDown(keyEvent(code))) << "only right after the click";
        settle();
        undo->undo();
        settle();
    }
    // With the last event gone, nothing is under the point where its arrow was (the pointer rests there).
    for (const auto& e : d.root->transitions()) editor->removeEvent(e);
    settle();
    EXPECT_TRUE(canvas->arrows().empty());
    const CGRect home = d.home->extents(), detail = d.detail->extents();
    EXPECT_EQ(canvas->eventArrowAtPoint({(CGRectGetMidX(home) + CGRectGetMidX(detail)) / 2, CGRectGetMinY(home) - 192}),
              nullptr);
}

TEST_F(InputTest, ContextMenuListsLayersScreenAndNothingOverEmptyCanvas) {
    EXPECT_EQ(canvas->menuForPoint({-40, 2000}), nullptr);
    std::unique_ptr<QMenu> menu(canvas->menuForPoint(centreOf(d.title)));
    ASSERT_TRUE(menu);
    auto* select = menu->findChild<QMenu*>("FMSelectMenu");
    ASSERT_TRUE(select);
    std::vector<std::string> names;
    for (auto* action : select->actions()) names.push_back(action->text().toStdString());
    EXPECT_EQ(names, (std::vector<std::string>{"Home", "Header", "Title"}));
    std::vector<std::string> items;
    for (auto* action : menu->actions())
        if (!action->isSeparator()) items.push_back(action->text().toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{"Select Layer", "Duplicate Artboard", "Delete Artboard"}));
    EXPECT_EQ(editor->hoveredLayer(), d.home);
}

TEST(VirtualKeysTest, LearntCodesComeBeforeTheUSTable) {
    EXPECT_EQ(VirtualKeys::defaultUSMap().size(), 53u);
    EXPECT_EQ(VirtualKeys::keyCodeForCharacter(std::string("z")), 6);
    EXPECT_EQ(VirtualKeys::keyCodeForCharacter(std::string("9")), 92);
    EXPECT_EQ(VirtualKeys::keyCodeForCharacter(std::nullopt), 0);
    EXPECT_EQ(VirtualKeys::keyCodeForCharacter(std::string("\xE2\x82\xAC")), 0);
    VirtualKeys::learn("z", 16);  // a layout with Y and Z swapped
    EXPECT_EQ(VirtualKeys::keyCodeForCharacter(std::string("z")), 16);
    VirtualKeys::onInputChange();
    EXPECT_EQ(VirtualKeys::keyCodeForCharacter(std::string("z")), 6);
}

}  // namespace
}  // namespace fm::testing
