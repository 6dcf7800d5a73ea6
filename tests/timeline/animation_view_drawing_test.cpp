// The timeline's drawing, through a paint engine that records rectangles, texts and images.
#include <QPainter>

#include "animation_view_fixture.h"
#include "model/FMLink.h"
#include "model/PropertyIds.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/ui/Palette.h"
#include "recording_painter.h"
#include "timeline/DriverView.h"

namespace fm::testing {
namespace {

// Draws the whole view into a recording device, then matches the recorded fills, texts and images
// by exact geometry.
class AnimationViewDrawingTest : public AnimationViewTest {
protected:
    // Each call replaces the device. The returned engine holds only this drawing and stays valid
    // until the next draw.
    RecordingEngine& draw() {
        device = std::make_unique<RecordingDevice>(kWidth, kHeight);
        QPainter painter(device.get());
        view->drawRect(painter, view->bounds());
        // Ending the painter flushes pending operations into the engine before it is read.
        painter.end();
        return device->engine;
    }
    // Matches on the image's cache key, top-left corner and native size, so a scaled copy or one
    // drawn elsewhere does not count.
    bool drewImageAt(const RecordingEngine& e, const std::string& name, QPointF topLeft) const {
        const QImage& image = timelineImage(name);
        for (const auto& i : e.images)
            if (i.cacheKey == image.cacheKey() && i.rect.topLeft() == topLeft && i.rect.size() == QSizeF(image.size()))
                return true;
        return false;
    }
    std::unique_ptr<RecordingDevice> device;
};

// The fill colour of an animation bar.
const QColor kBarColour = QColor::fromRgbF(0.059f, 0.529f, 1.0f, 1.0f);

TEST_F(AnimationViewDrawingTest, PropertyRowsShowBarsFrozenAndNotAnimatableStates) {
    TwoArtboards screens;
    auto [box, boxB] = screens.pair("Box");
    boxB->setX(100);                               // Center X row, a default bar
    boxB->setProperty(PropertyId::Opacity, true);  // Opacity row, frozen
    show(screens);
    // Two changed properties on one layer pair give one cache entry, with rows in this order.
    ASSERT_EQ(view->propertyCache().entries.size(), 1u);
    ASSERT_EQ(view->propertyCache().entries[0].properties,
              (std::vector<int64_t>{PropertyId::CenterX, PropertyId::Opacity}));
    const RecordingEngine& e = draw();

    // Center X at y 21: the default curve (0 s, 0.3 s) at 400 points a second from x 295 to 415.
    bool bar = false;
    // The fill starts 1 point right of the start at 295 and ends at 415 (0.3 s * 400), so it is
    // 119 wide. It sits 4 points below the row top.
    for (const auto& f : e.fills) bar |= f.rect == QRectF(296, 25, 119, 13) && f.brush.color() == kBarColour;
    EXPECT_TRUE(bar);
    // Each keyframe image sits 9 points left of its end (286 and 406) and 2 points below the row
    // top.
    EXPECT_TRUE(drewImageAt(e, "Keyframe", {286, 23}));
    EXPECT_TRUE(drewImageAt(e, "Keyframe", {406, 23}));
    ASSERT_TRUE(e.text("0.30s"));
    // The end label starts 10 points right of the bar's end (415 + 10) and uses the tick colour.
    EXPECT_EQ(e.text("0.30s")->origin.x(), 425);
    EXPECT_EQ(e.text("0.30s")->colour, namedColor("TickColor", view));
    ASSERT_TRUE(e.text("0.00s"));
    EXPECT_LT(e.text("0.00s")->origin.x(), 287);  // right-aligned against x0 - 8
    EXPECT_TRUE(e.text("Default \u25BE"));
    EXPECT_TRUE(e.text("Center X"));
    EXPECT_TRUE(e.text("Box"));
    // The freeze icon of each row is in the left column at x 234, 2 points below the row top.
    EXPECT_TRUE(drewImageAt(e, "FreezeOff", {234, 23}));

    // Opacity at y 42: frozen, no bar.
    const RecordedText* frozen = e.text("Frozen");
    ASSERT_TRUE(frozen);
    // The label starts at 254, just right of the 250-point left column, with its baseline inside
    // the row's 42 to 63 band.
    EXPECT_EQ(frozen->origin.x(), 254);
    EXPECT_GT(frozen->origin.y(), 44);
    EXPECT_LT(frozen->origin.y(), 63);
    EXPECT_EQ(frozen->colour, QColor::fromRgbF(0.008f, 0.404f, 1.0f));
    EXPECT_TRUE(drewImageAt(e, "FreezeOn", {234, 44}));
    // The frozen row has no curve label, so only one is drawn.
    EXPECT_EQ(e.countTexts("Default \u25BE"), 1u);

    // The shadows of the left column and the header are multiplied over everything.
    std::vector<QRectF> multiplied;
    for (const auto& f : e.fills)
        if (f.mode == QPainter::CompositionMode_Multiply) multiplied.push_back(f.rect);
    // One 3-point strip lies right of the left column and one lies under the 21-point header, in
    // that order.
    EXPECT_EQ(multiplied, (std::vector<QRectF>{QRectF(250, 0, 3, kHeight), QRectF(0, 21, kWidth, 3)}));
    EXPECT_TRUE(e.text("Any Artboard to B"));
}

TEST_F(AnimationViewDrawingTest, DrivenTextAndComponentRowsHaveNoBars) {
    TwoArtboards screens;
    auto [box, boxB] = screens.pair("Box");
    auto slider = makeLayer("Slider");
    screens.b->addSublayer(slider);
    auto link = std::make_shared<FMLink>();
    // The slider's Center X drives the destination box's Angle.
    link->initWithInputLayer(slider, PropertyId::CenterX, boxB, PropertyId::Angle);
    screens.b->insertObjectInLinksAtIndex(link, 0);
    auto label = FMLayer::textLayer(), labelB = FMLayer::textLayer();
    label->setName(std::string("Label"));
    labelB->setName(std::string("Label"));
    label->setText(std::string("Off"));
    labelB->setText(std::string("On"));
    screens.a->addSublayer(label);
    screens.b->addSublayer(labelB);
    // Driven on the destination: a row only when the source screen drives it too; freeze it to keep the row.
    boxB->setProperty(PropertyId::Angle, true);
    // A component with two states whose instances are on both artboards gives a component-artboard
    // row.
    auto component = std::make_shared<FMPrototype>();
    auto normal = std::make_shared<FMScreen>("Normal", CGSize{80, 40});
    auto pressed = std::make_shared<FMScreen>("Pressed", CGSize{80, 40});
    component->addScreen(normal);
    component->addScreen(pressed);
    auto button = normal->createComponentInstance(), buttonB = pressed->createComponentInstance();
    button->setName(std::string("Button"));
    buttonB->setName(std::string("Button"));
    screens.a->addSublayer(button);
    screens.b->addSublayer(buttonB);
    show(screens);
    const RecordingEngine& e = draw();
    ASSERT_TRUE(e.text("Enter Component To Edit Internal Animations"));
    EXPECT_EQ(e.text("Enter Component To Edit Internal Animations")->colour, grayColor());
    EXPECT_TRUE(e.text(stringForValueType(PropertyId::ComponentArtboard)));
    // No duration label anywhere means that none of these rows drew a bar.
    EXPECT_EQ(e.countTexts("0.30s"), 0u) << "no bars";
    ASSERT_TRUE(e.text("Not Animatable"));
    EXPECT_EQ(e.text("Not Animatable")->colour, grayColor());
    // The note starts at 254, like the "Frozen" label.
    EXPECT_EQ(e.text("Not Animatable")->origin.x(), 254);
    // The driven Angle row shows the driver icon instead of the freeze icon.
    FMLayerPtr layer;
    int64_t property = 0;
    double angleRow = -1;
    // Probes row tops in 21-point steps, because the test does not fix which row holds the driven
    // Angle.
    for (int y = 21; y < 200; y += 21) {
        view->probeY(y, &layer, &property);
        if (layer == boxB && property == PropertyId::Angle) angleRow = y;
    }
    ASSERT_GT(angleRow, 0);
    // The driver icon takes the freeze icon's place at x 234, 2 points below the row top.
    EXPECT_TRUE(drewImageAt(e, "DriverIconSmall", {234, angleRow + 2}));
}

TEST_F(AnimationViewDrawingTest, ZeroLengthSpringAndShortBars) {
    struct Case {
        int64_t curve;
        double duration;
        bool endKeyframe, fade;
        const char* label;  // null: none
    };
    // The delay of 0.1 s places each start at 295 + 0.1 * 400 = 335. Bar widths are duration *
    // 400: 120, 40 and 20 points for the last three cases.
    const Case cases[] = {
        {AnimationType::NoAnimation, 0.3, true, false, nullptr},     // zero width: both keyframes, offset
        {AnimationType::Spring, 1.0, false, true, "Spring \u25BE"},  // always 0.3 s wide
        {AnimationType::EaseIn, 0.1, true, false, "\u25BE"},         // 40 points: room 24
        {AnimationType::EaseIn, 0.05, true, false, nullptr},         // 20 points: room 4
    };
    for (const auto& c : cases) {
        TwoArtboards screens;
        auto [box, boxB] = screens.pair("Box");
        boxB->setX(100);
        boxB->setAnimationInfo(makeInfo(c.curve, 0.1, c.duration), PropertyId::CenterX);
        show(screens);
        const RecordingEngine& e = draw();
        const std::string what = std::to_string(c.curve) + " " + std::to_string(c.duration);
        // Start at 295 + 40.
        if (c.curve == AnimationType::NoAnimation) {
            // Both keyframes of a zero-width bar are at 335 - 9 = 326, spread vertically so that
            // both stay visible.
            EXPECT_TRUE(drewImageAt(e, "Keyframe", {326, 21})) << "end, 2 points higher";
            EXPECT_TRUE(drewImageAt(e, "Keyframe", {326, 25})) << "start, 2 points lower";
            EXPECT_TRUE(e.text("0.00s")) << "the visible duration";
            EXPECT_TRUE(e.text("0.10s"));
        } else {
            EXPECT_TRUE(drewImageAt(e, "Keyframe", {326, 23})) << what;
            // The visible end: a spring uses 0.3 s whatever its duration, giving 455.
            const double x1 = 335 + (c.curve == AnimationType::Spring ? 0.3 : c.duration) * 400;
            EXPECT_EQ(drewImageAt(e, "Keyframe", {x1 - 9, 23}), c.endKeyframe) << what;
            bool fade = false;
            // A spring's end is a 10-point gradient fill starting at x1, in place of an end
            // keyframe.
            for (const auto& f : e.fills)
                fade |= f.rect == QRectF(x1, 25, 10, 13) && f.brush.style() == Qt::LinearGradientPattern;
            EXPECT_EQ(fade, c.fade) << what;
        }
        bool labelled = false;
        // Any text holding the arrow counts as a curve label, so the short bars are checked for
        // having none.
        for (const auto& t : e.texts) labelled |= t.text.find("\u25BE") != std::string::npos;
        EXPECT_EQ(labelled, c.label != nullptr) << what;
        if (c.label) EXPECT_TRUE(e.text(c.label)) << what;
    }
}

TEST_F(AnimationViewDrawingTest, IdenticalAndUnmatchedRowsAndOnlyVisibleRowsAreDrawn) {
    TwoArtboards screens;
    // A layer with the same state on both artboards gives a row that says its properties are
    // identical.
    screens.pair("Same");
    screens.a->addSublayer(makeLayer("Gone"));
    screens.b->addSublayer(makeLayer("New"));
    editor->setBasePrototype(screens.root);
    for (int i = 0; i < 30; ++i) screens.pair("Row " + std::to_string(i));
    show(screens);
    // The front-most layer is listed first, so its row lies at y 42 and the highlight covers the
    // 250-point left column there.
    editor->setSelection({screens.b->sublayers().back()});  // the front-most layer, the row under the artboards'
    {
        const RecordingEngine& e = draw();
        EXPECT_TRUE(e.text("The Artboards"));
        ASSERT_TRUE(e.text("Row 29"));
        EXPECT_EQ(e.text("Row 29")->colour, selectedTextColor(view));
        bool highlighted = false;
        for (const auto& f : e.fills)
            highlighted |= f.rect == QRectF(0, 42, 250, 21) && f.brush.color() == selectedRowColor();
        EXPECT_TRUE(highlighted);
        // Only rows whose top lies within the 300-point height are drawn: tops 21 through 294 give
        // 14 rows.
        EXPECT_EQ(e.countTexts("Properties are identical, change a property to animate."), 14u) << "rows 21 to 294";
        EXPECT_FALSE(e.text("Animate by naming a layer on both artboards \"New\"")) << "below the visible rows";
    }
    // Scrolled to the end: the first rows are counted, not drawn.
    EXPECT_EQ(view->rowCount(), 1 + 31 + 2);
    // 34 rows plus the 21-point header make 735 points. Scrolling to 735 - 300 = 435 puts the last
    // row's bottom at the view's bottom.
    view->setBoundsOrigin({0, 34 * 21.0 + 21 - kHeight});
    const RecordingEngine& e = draw();
    EXPECT_FALSE(e.text("The Artboards"));
    EXPECT_TRUE(e.text("Animate by naming a layer on both artboards \"New\""));
    EXPECT_TRUE(e.text("Animate by naming a layer on both artboards \"Gone\""));
    // The header stays on top of the visible area.
    bool header = false;
    for (const auto& f : e.fills)
        header |= f.rect == QRectF(0, view->bounds().origin.y, kWidth, 21) && f.brush.color() == headerColor();
    EXPECT_TRUE(header);
}

TEST_F(AnimationViewDrawingTest, AdviceFollowsTheDocument) {
    struct Case {
        const char* what;
        std::function<void(TwoArtboards&)> setUp;
        bool withEvent;
        const char* advice;
    };
    // Each case builds its document, and its advice is drawn at x 255 together with one pending
    // redraw request.
    const Case cases[] = {
        {"an empty artboard", [](TwoArtboards&) {}, false,
         "Add a layer or drag in an image to have something to animate"},
        {"one artboard",
         [](TwoArtboards& s) {
             s.root->removeObjectFromTransitionsAtIndex(0);
             s.root->removeObjectFromScreensAtIndex(1);
             s.a->addSublayer(makeLayer("Box"));
         },
         false, "An animation requires two artboards. Select current artboard and duplicate it (Cmd + D)"},
        {"no transitions",
         [](TwoArtboards& s) {
             s.root->removeObjectFromTransitionsAtIndex(0);
             s.a->addSublayer(makeLayer("Box"));
         },
         false, "Select a layer, click the lightning button, and click \"Tap\" to add a transition."},
        {"no event shown", [](TwoArtboards& s) { s.a->addSublayer(makeLayer("Box")); }, false,
         "Select a transition arrow to animate"},
        {"a message out of a component", [](TwoArtboards& s) { s.event->setDestination(nullptr); }, true,
         "This event sends a message to the component's parent"},
    };
    for (const auto& c : cases) {
        TwoArtboards screens;
        c.setUp(screens);
        editor->setBasePrototype(screens.root);
        editor->setCurrentScreen(screens.a);
        // Only the last case shows an event; the others show none.
        view->setEvent(c.withEvent ? screens.event : nullptr);
        const RecordingEngine& e = draw();
        const RecordedText* advice = e.text(c.advice);
        ASSERT_TRUE(advice) << c.what;
        EXPECT_EQ(advice->origin.x(), 255) << c.what;
        // Drawing advice leaves exactly one "schedualedDraw" request pending on the view.
        EXPECT_EQ(pendingPerformRequests(view, "schedualedDraw"), 1u) << c.what;
        // A new editor per case gives the next case a fresh base prototype; the undo manager and
        // the view are attached again.
        editor = std::make_shared<FMEditController>();  // a fresh base prototype for the next case
        editor->setUndoManager(undo);
        view->setEditor(editor);
    }
}

}  // namespace
}  // namespace fm::testing
