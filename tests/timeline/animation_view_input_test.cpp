// The timeline's mouse: keyframe hits, clicks and drags with snapping as one undo step, the freeze column, the
// curve popover and its coalesced notification, zoom limits, and the hover preview against a fake player.
#include "animation_view_fixture.h"
#include "editing/EditNotifications.h"
#include "model/FMLink.h"
#include "model/PropertyIds.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/VirtualKeys.h"
#include "timeline/CurveViewController.h"

namespace fm::testing {
namespace {

// One changed layer "Box": a Center X row at y 21..42 whose default bar (0 s to 0.3 s) runs from x 295 to 415.
class AnimationViewInputTest : public AnimationViewTest {
protected:
    void SetUp() override {
        AnimationViewTest::SetUp();
        std::tie(box, boxB) = screens.pair("Box");
        boxB->setX(100);
        show(screens);
        ASSERT_EQ(view->propertyCache().entries.size(), 1u);
    }
    std::shared_ptr<FMAnimationInfo> info() const { return boxB->animationInfoForProperty(PropertyId::CenterX); }
    void setInfo(int64_t curve, double delay, double duration) {
        boxB->setAnimationInfo(makeInfo(curve, delay, duration), PropertyId::CenterX);
    }
    // The selected items as "type" digits.
    std::string selectedTypes() {
        std::string types;
        for (const auto& item : view->selectedKeyframes().contents())
            types += std::to_string(static_cast<AnimationSelection&>(*item).type());
        return types;
    }
    bool popoverShown() const { return view->curvePopover() && view->curvePopover()->isShown(); }

    TwoArtboards screens;
    FMLayerPtr box, boxB;
};

TEST_F(AnimationViewInputTest, KeyframeHitsByDistance) {
    struct Case {
        int64_t curve;
        double duration, x;
        const char* types;  // what keyframeAtPoint answers
    };
    const Case cases[] = {
        {AnimationType::Default, 0.3, 295 - 4.9, "0"}, {AnimationType::Default, 0.3, 295 - 5, ""},
        {AnimationType::Default, 0.3, 350, "2"},       {AnimationType::Default, 0.3, 415.01 + 4.9, "1"},
        {AnimationType::Default, 0.02, 299, "0"},  // 8 points long: near both ends, the start wins
        {AnimationType::Spring, 0.3, 350, "0"},    // inside a spring: its start only
        {AnimationType::Spring, 0.3, 415, ""},     // no end keyframe
        {AnimationType::NoAnimation, 0.3, 296, "0"},
    };
    for (const auto& c : cases) {
        setInfo(c.curve, 0, c.duration);
        auto hit = view->keyframeAtPoint({c.x, 30}, boxB, PropertyId::CenterX);
        std::string types;
        for (const auto& item : hit->contents())
            types += std::to_string(static_cast<AnimationSelection&>(*item).type());
        EXPECT_EQ(types, c.types) << c.curve << " " << c.duration << " at " << c.x;
    }
    boxB->setProperty(PropertyId::CenterX, true);
    EXPECT_FALSE(view->keyframeAtPoint({295, 30}, boxB, PropertyId::CenterX)->hasContents()) << "frozen";
}

TEST_F(AnimationViewInputTest, ClicksSelectAndOpenThePopoverByTheRules) {
    click({350, 30});  // a plain click on a bar selects it and opens the popover at once
    EXPECT_EQ(selectedTypes(), "2");
    EXPECT_TRUE(popoverShown());
    EXPECT_FALSE(undo->canUndo()) << "opening the popover changes nothing";
    EXPECT_EQ(edited, 0);

    click({295, 30});  // closes the popover; the start lies in the selected bar: nothing changes
    EXPECT_FALSE(popoverShown());
    EXPECT_EQ(selectedTypes(), "2");
    click({295, 30});  // a second click on a selected keyframe opens it
    EXPECT_TRUE(popoverShown());

    click({350, 30}, ModifierFlagShift);  // Shift-click inside the selected bar deselects it
    EXPECT_EQ(selectedTypes(), "");
    EXPECT_FALSE(popoverShown());
    click({295 - 4.9, 30});  // the start keyframe only selects
    EXPECT_EQ(selectedTypes(), "0");
    EXPECT_FALSE(popoverShown());

    setInfo(AnimationType::Spring, 0, 0.3);
    view->selectedKeyframes().deselectAll();
    click({350, 30});  // inside a spring: its start, and no popover on the first click
    EXPECT_EQ(selectedTypes(), "0");
    EXPECT_FALSE(popoverShown());

    // A rubber band from 5 points left of the start over the row selects the bar's start.
    script().leftMouseDragged({300, 40});
    script().advance(0.15);  // the band follows the pointer on periodic events
    script().leftMouseUp({300, 40});
    view->selectedKeyframes().deselectAll();
    press({295 - 5, 25});
    EXPECT_EQ(selectedTypes(), "0");
}

TEST_F(AnimationViewInputTest, ADragOfThreePointsIsAClickALongerOneMovesAsOneStep) {
    click({295, 30});
    ASSERT_EQ(selectedTypes(), "0");
    drag({295, 30}, {{297, 30}, {298, 30}});
    EXPECT_EQ(info()->delay(), 0);
    EXPECT_FALSE(undo->canUndo());
    EXPECT_EQ(edited, 0);

    // Past 3 points the drag starts (moving nothing yet); later steps move the keyframe from where it was
    // grabbed, its end staying put.
    drag({295, 30}, {{299, 30}, {320, 30}, {335, 30}});
    EXPECT_EQ(info()->delay(), 0.09);
    EXPECT_EQ(info()->duration(), 0.21);
    EXPECT_EQ(edited, 1);
    EXPECT_EQ(undo->undoActionName(), "Move Keyframe");
    undo->undo();
    EXPECT_EQ(info()->delay(), 0);
    EXPECT_EQ(info()->duration(), 0.3);
    EXPECT_FALSE(undo->canUndo()) << "one step";
}

TEST_F(AnimationViewInputTest, KeysDuringADragBeepAndDeactivationEndsIt) {
    int beeps = 0;
    setSystemBeepHook([&] { ++beeps; });
    click({295, 30});
    script().leftMouseDragged({299, 30});
    script().keyDown(kEscapeKeyCode);
    script().leftMouseDragged({335, 30});
    script().deactivate();
    script().leftMouseDragged({375, 30});  // after the loop: not seen by it
    press({295, 30});
    setSystemBeepHook({});
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(info()->delay(), 0.09);
    EXPECT_EQ(undo->undoActionName(), "Move Keyframe");
}

TEST_F(AnimationViewInputTest, ADraggedKeyframeSnapsExactlyOntoAnotherBar) {
    auto [other, otherB] = screens.pair("Other");
    otherB->setX(120);
    otherB->setAnimationInfo(makeInfo(AnimationType::Linear, 0.1, 0.5), PropertyId::CenterX);
    view->invalidatePropertyCache();
    // Box is now the second entry: its row is 21 lower.
    click({295, 51});
    ASSERT_EQ(selectedTypes(), "0");
    // Grabbed 5 points right of the keyframe (0.0125 s); 0.107 s is 2.8 points from Other's start at 0.1 s.
    drag({295, 51}, {{300, 51}, {295 + 400 * (0.1 + 0.0125 + 0.007), 51}});
    EXPECT_EQ(info()->delay(), 0.1);
    // 0.008 s (3.2 points) away it does not snap: 0.108 rounds to 0.11.
    undo->undo();
    drag({295, 51}, {{300, 51}, {295 + 400 * (0.1 + 0.0125 + 0.008), 51}});
    EXPECT_EQ(info()->delay(), 0.11);
}

TEST_F(AnimationViewInputTest, DraggingANoAnimationKeyframeOpensADefaultCurve) {
    setInfo(AnimationType::NoAnimation, 0.2, 0.3);  // zero width at x 375
    click({375, 30});
    ASSERT_EQ(selectedTypes(), "0");
    drag({375, 30}, {{371, 30}, {335, 30}});
    EXPECT_EQ(info()->curve()->type(), AnimationType::Default);
    EXPECT_EQ(info()->delay(), 0.11);     // under the pointer (grabbed 0.01 s left of the keyframe)
    EXPECT_EQ(info()->duration(), 0.09);  // ends where the keyframe was
    undo->undo();
    EXPECT_EQ(info()->curve()->type(), AnimationType::NoAnimation);
    EXPECT_EQ(info()->duration(), 0.3);

    // A whole bar dragged left of time 0 stops there.
    setInfo(AnimationType::Default, 0.1, 0.3);
    click({400, 30});
    ASSERT_EQ(selectedTypes(), "2");
    view->closeCurvePopoverIfOpen();
    drag({400, 30}, {{396, 30}, {100, 30}});
    EXPECT_EQ(info()->delay(), 0);
    EXPECT_EQ(info()->duration(), 0.3);
}

TEST_F(AnimationViewInputTest, TheLeftColumnSelectsLayersAndTogglesFrozenUnlessDriven) {
    click({100, 30});
    EXPECT_EQ(editor->selection(), (FMLayerList{boxB, box}));
    click({230, 30});
    EXPECT_TRUE(boxB->isPropertyFrozen(PropertyId::CenterX));
    EXPECT_EQ(undo->undoActionName(), "Toggle Frozen");
    EXPECT_EQ(edited, 1);
    undo->undo();
    EXPECT_FALSE(boxB->isPropertyFrozen(PropertyId::CenterX));

    auto slider = makeLayer("Slider");
    screens.b->addSublayer(slider);
    auto link = std::make_shared<FMLink>();
    link->initWithInputLayer(slider, PropertyId::CenterY, boxB, PropertyId::CenterX);
    screens.b->insertObjectInLinksAtIndex(link, 0);
    view->invalidatePropertyCache();
    click({230, 30});
    EXPECT_FALSE(boxB->isPropertyFrozen(PropertyId::CenterX)) << "a driven property is not frozen";
    EXPECT_EQ(edited, 1);
}

TEST_F(AnimationViewInputTest, CurveChangesAreOneUndoableNotificationABurst) {
    click({350, 30});
    ASSERT_TRUE(popoverShown());
    auto* controller = static_cast<CurveViewController*>(view->curvePopover()->contentWidget());
    ASSERT_TRUE(controller);
    controller->setCurveFromIndex(1);
    controller->setCurveFromIndex(2);
    auto report = controller->info()->copy();
    controller->setCurveFromIndex(3);
    EXPECT_EQ(info()->curve()->displayName(), controller->info()->curve()->displayName());
    // The popover edits its own curve in place: the bar's curve stays as reported.
    controller->info()->curve()->setControlPoint({0.9, 0.9}, 1);
    EXPECT_NE(info()->curve()->controlPointAtIndex(1).x, 0.9f);
    RunLoop::runFor(0.005);
    EXPECT_EQ(edited, 0);
    RunLoop::runFor(0.02);
    EXPECT_EQ(edited, 1);
    runEndOfTurnCallbacks();
    EXPECT_EQ(undo->undoActionName(), "Change Animation");

    // A "No Animation" bar given a curve becomes visible again.
    setInfo(AnimationType::NoAnimation, 0, 0);
    view->applyChangedInfo(*report);
    EXPECT_EQ(info()->duration(), 0.3);
    EXPECT_EQ(info()->curve()->type(), report->curve()->type());
}

TEST_F(AnimationViewInputTest, ZoomAndPanStayWithinTheirLimits) {
    auto wheel = [&](double deltaY, unsigned flags) {
        UIEvent e;
        e.type = UIEventType::ScrollWheel;
        e.scrollingDeltaY = deltaY;
        e.hasPreciseScrollingDeltas = true;
        e.modifierFlags = flags;
        view->scrollWheel(e);
    };
    view->setTimelineScale(600);
    wheel(10, ModifierFlagOption);
    EXPECT_EQ(view->timelineScale(), 600);
    view->setTimelineScale(1);
    wheel(-50, ModifierFlagOption);
    EXPECT_EQ(view->timelineScale(), 1);
    view->setTimelineOffset(100);
    EXPECT_EQ(view->timelineOffset(), 45);
    wheel(-40, 0);  // two rows: scrolled at most 2 * 21 - 10
    EXPECT_EQ(view->bounds().origin.y, 2 * 21 - 10);

    // With Space held a drag pans the ruler, and with Command it zooms it.
    VirtualKeys::setKeyCodeHeld(kSpaceBarCode, true);
    view->setTimelineOffset(0);
    drag({500, 100}, {{480, 100}});
    EXPECT_EQ(view->timelineOffset(), -20);
    view->setTimelineScale(100);
    script().setModifiers(ModifierFlagCommand);
    script().leftMouseDragged({525, 100}, ModifierFlagCommand);
    script().leftMouseUp({525, 100});
    press({500, 100}, ModifierFlagCommand);
    VirtualKeys::setKeyCodeHeld(kSpaceBarCode, false);
    EXPECT_EQ(view->timelineScale(), 150);
    EXPECT_EQ(undo->canUndo(), false);
}

TEST_F(AnimationViewInputTest, HoveringScrubsThePreviewAndKeepsOutOfARecording) {
    FakePreview fake;
    view->setPreview(&fake);
    editor->setCurrentScreen(screens.a);
    auto hover = [&](CGPoint at) {
        script().setPointer(at);
        view->mouseMoved({});
    };
    hover({395, 30});
    EXPECT_EQ(editor->hoveredLayer(), boxB);
    EXPECT_EQ(view->previewTime(), 0.25);
    ASSERT_TRUE(view->previewTimeLayer()->isVisible());
    EXPECT_EQ(view->previewTimeLayer()->geometry(), QRect(395, 0, 1, kHeight));
    hover({260, 60});  // left of time 0, over no row
    EXPECT_EQ(view->previewTime(), 0);
    EXPECT_EQ(editor->hoveredLayer(), screens.b);  // the artboards' row
    fake.recording = true;
    hover({500, 30});
    EXPECT_EQ(view->previewTime(), 0);
    EXPECT_EQ(editor->hoveredLayer(), screens.b);
    fake.recording = false;
    view->mouseExited();
    EXPECT_FALSE(view->previewTimeLayer()->isVisible());
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"run 0.250000", "step 0.000000", "setScreen A"}));

    // The end of a keyframe drag does not jump the preview.
    click({295, 30});
    drag({295, 30}, {{299, 30}, {335, 30}});
    hover({337, 32});
    EXPECT_EQ(view->previewTime(), -1);
    hover({345, 30});
    EXPECT_EQ(view->previewTime(), 0.125);
    view->setPreview(nullptr);
}

}  // namespace
}  // namespace fm::testing
