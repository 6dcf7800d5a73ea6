// Scrubbing a driver's input and dragging its keyframes.
#include "editing/FMEditController.h"
#include "model/FMPrototype.h"
#include "model/PropertyIds.h"
#include "timeline/DriverScrub.h"
#include "timeline_harness.h"

namespace fm::testing {
namespace {

// Sets up a slider whose Center X drives the knob's Center Y through keyframes (0, 0), (100, 100)
// and (200, 400). A second driver on the same input gives the snap target.
class DriverScrubTest : public TimelineTest {
protected:
    void SetUp() override {
        TimelineTest::SetUp();
        root = std::make_shared<FMPrototype>();
        screen = std::make_shared<FMScreen>("Home", CGSize{375, 667});
        slider = makeLayer("Slider", {0, 500});
        knob = makeLayer("Knob", {100, 0});
        other = makeLayer("Other", {100, 0});
        screen->addSublayer(slider);
        screen->addSublayer(knob);
        screen->addSublayer(other);
        root->addScreen(screen);
        driver = std::make_shared<FMLink>();
        driver->initWithInputLayer(slider, PropertyId::CenterX, knob, PropertyId::CenterY);
        k0 = std::make_shared<FMKeyframe>(0, 0);
        k1 = std::make_shared<FMKeyframe>(100, 100);
        k2 = std::make_shared<FMKeyframe>(200, 400);
        driver->setKeyframes({k0, k1, k2});
        screen->insertObjectInLinksAtIndex(driver, 0);
        // A second driver on the same input, whose keyframe at 150 is a snap target.
        auto second = std::make_shared<FMLink>();
        second->initWithInputLayer(slider, PropertyId::CenterX, other, PropertyId::CenterY);
        second->setKeyframes({std::make_shared<FMKeyframe>(150, 10)});
        screen->insertObjectInLinksAtIndex(second, 1);
        editor->setBasePrototype(root);
        editor->setCurrentScreen(screen);
        // With scale 1 and offset 0, xFor maps an input value straight to the same number of
        // points.
        ruler.scale = 1;  // one point per unit of input
        ruler.offset = 0;
    }
    double xFor(double input) const { return xForTime(ruler, input); }

    FMPrototypePtr root;
    FMScreenPtr screen;
    FMLayerPtr slider, knob, other;
    FMLinkPtr driver;
    FMKeyframePtr k0, k1, k2;
    TestRuler ruler;
};

TEST_F(DriverScrubTest, AKeyframeDraggedPastItsNeighbourGivesTheSortedDriversOutput) {
    Selection selection;
    selection.selectItem(std::make_shared<KeyframeSelectionItem>(k1), false);
    KeyframeDrag drag(*editor, ruler, screen, selection);
    ASSERT_TRUE(drag.begin(k1, xFor(100)));
    drag.drag(xFor(250));
    EXPECT_EQ(k1->input(), 250);
    EXPECT_EQ(slider->valueForProperty(PropertyId::CenterX), 250);
    // Sorted, 250 is the moved keyframe itself: output 100 (unsorted evaluation would give 400).
    EXPECT_EQ(knob->valueForProperty(PropertyId::CenterY), 100);
    EXPECT_TRUE(drag.end());
    // Ending the drag re-sorts the driver's keyframes by input, so k1, now at 250, moves after k2
    // at 200.
    EXPECT_EQ(driver->keyframes(), (std::vector<FMKeyframePtr>{k0, k2, k1}));
    EXPECT_EQ(undo->undoActionName(), "Move Keyframe");

    // Undo restores both the keyframe's input and the slider's starting input of 0.
    undo->undo();
    EXPECT_EQ(k1->input(), 100);
    EXPECT_EQ(slider->valueForProperty(PropertyId::CenterX), 0);
}

TEST_F(DriverScrubTest, ScrubSnapsToOtherDriversAndIsOneStep) {
    // At 20 points per unit the 3 pt snap reach is 0.15 units. 150.1 lies 0.1 from the keyframe at
    // 150 and snaps onto it; 150.2 lies 0.2 from it and does not.
    ruler.scale = 20;  // no rounding; snaps within 3 / 20
    undo->beginUndoGrouping();
    DriverScrub scrub(*editor, ruler, screen);
    std::vector<double> seen;
    // The callback runs once per step, which the check on seen relies on.
    scrub.begin(DriverOption(driver), 0, [&](double v) { seen.push_back(v); });
    EXPECT_DOUBLE_EQ(scrub.step(xFor(150.1)), 150);    // snapped onto the other driver's keyframe
    EXPECT_DOUBLE_EQ(scrub.step(xFor(150.2)), 150.2);  // 0.2 is not closer than 0.15
    scrub.markDragged();
    EXPECT_TRUE(scrub.end());
    undo->endUndoGrouping();
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(undo->undoActionName(), "Move Driver");
    // Input 150.2 lies between (100, 100) and (200, 400): 100 + 300 × (50.2 / 100) = 250.6.
    EXPECT_NEAR(knob->valueForProperty(PropertyId::CenterY), 100 + 300 * 0.502, 1e-6);
    undo->undo();
    EXPECT_EQ(slider->valueForProperty(PropertyId::CenterX), 0);
    // Every step of the scrub sits in the one outer undo group, so a single undo empties the
    // stack.
    EXPECT_FALSE(undo->canUndo());

    // Below 15 points per unit the value rounds to whole units.
    ruler.scale = 2;
    DriverScrub coarse(*editor, ruler, screen);
    coarse.begin(DriverOption(slider, PropertyId::CenterX), 0.3);
    // At 2 points per unit, 42.6 gives 42: the fraction is dropped.
    EXPECT_DOUBLE_EQ(coarse.step(xFor(42.6)), 42);
    coarse.end();
}

// A keyframe that belongs to no driver on the screen is refused.
TEST_F(DriverScrubTest, AKeyframeWithoutADriverIsNotDragged) {
    Selection selection;
    KeyframeDrag drag(*editor, ruler, screen, selection);
    EXPECT_FALSE(drag.begin(std::make_shared<FMKeyframe>(1, 1), 10));
    // The refused begin leaves no undo group open.
    EXPECT_EQ(undo->groupingLevel(), 0);
}

}  // namespace
}  // namespace fm::testing
