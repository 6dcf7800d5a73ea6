// The keyframe selection and the ruler functions.
#include <QImage>
#include <QPainter>
#include <cmath>

#include "model/PropertyIds.h"
#include "timeline/Ruler.h"
#include "timeline/Selection.h"
#include "timeline_harness.h"

namespace fm::testing {
namespace {

// A keyframe-like item with a plain time, so selections can be tested apart from the model.
struct TimeItem : SelectionItem {
    // The time is stored as given, and prepareUndo records nothing, so these items leave the undo
    // stack untouched.
    explicit TimeItem(double t) : t(t) {}
    double time() const override { return t; }
    void setTime(double value) override { t = value; }
    void prepareUndo(FMEditController&) override {}
    std::string description() const override { return std::to_string(t); }
    double t;
};

using SelectionTest = TimelineTest;

// moveRepresentative moves `c` from 4.5 to 5.5, and every other item shifts by the same +1. So `a`
// goes from 1 to 2 and `b` from 3 to 4.
TEST_F(SelectionTest, NearestToTimeAnswersTheEarlierOnATieAndNullWhenEmpty) {
    Selection s;
    EXPECT_EQ(s.nearestToTime(1), nullptr);
    auto a = std::make_shared<TimeItem>(1.0), b = std::make_shared<TimeItem>(3.0), c = std::make_shared<TimeItem>(4.5);
    s.setContents({a, b, c});
    EXPECT_EQ(s.nearestToTime(2), a);  // a and b both 1 away: a came first
    EXPECT_EQ(s.nearestToTime(4.6), c);
    s.moveRepresentative(*c, 5.5);
    EXPECT_DOUBLE_EQ(a->t, 2);
    EXPECT_DOUBLE_EQ(b->t, 4);
}

// Picking only items that are already selected changes nothing unless the pick is additive, in
// which case they are removed. Here `a` is dropped, leaving `b`.
TEST_F(SelectionTest, SelectingAgainTogglesOnlyWhenAdditive) {
    auto a = std::make_shared<TimeItem>(1.0), b = std::make_shared<TimeItem>(2.0);
    Selection s({a, b});
    Selection justA({a});
    EXPECT_FALSE(s.select(justA, false));
    EXPECT_EQ(s.count(), 2u);
    EXPECT_TRUE(s.select(justA, true));
    ASSERT_EQ(s.count(), 1u);
    EXPECT_EQ(s.contents()[0], b);
    // Adding a present item moves it to the end; a non-additive pick of a new item replaces everything.
    s.setContents({a, b});
    s.add(Selection({a}));
    EXPECT_EQ(s.contents(), (std::vector<SelectionItemPtr>{b, a}));
    auto c = std::make_shared<TimeItem>(5.0);
    EXPECT_TRUE(s.select(Selection({c}), false));
    EXPECT_EQ(s.contents(), (std::vector<SelectionItemPtr>{c}));
    // contains counts duplicates
    EXPECT_FALSE(Selection({a}).contains(Selection({a, a})));
    EXPECT_FALSE(Selection().contains(Selection()));
}

// Types 0 and 1 here are the start and end of one property's bar. Selecting both merges them into
// a single item of type 2, which then counts as containing either end.
TEST_F(SelectionTest, AWholeBarContainsItsEnds) {
    auto layer = makeLayer("Box");
    AnimationKeyframeContainer s;
    s.selectLayer(layer, PropertyId::CenterX, 0);
    s.selectLayer(layer, PropertyId::CenterX, 1);
    ASSERT_EQ(s.count(), 1u);
    auto* bar = dynamic_cast<AnimationSelection*>(s.contents()[0].get());
    EXPECT_EQ(bar->type(), 2);
    EXPECT_TRUE(s.containsLayer(layer, PropertyId::CenterX, 0));
    EXPECT_TRUE(s.containsLayer(layer, PropertyId::CenterX, 1));
    EXPECT_FALSE(s.containsLayer(layer, PropertyId::CenterY, 1));
    EXPECT_FALSE(s.containsLayer(nullptr, PropertyId::CenterX, 1));

    Selection end({std::make_shared<AnimationSelection>(layer, PropertyId::CenterX, 1)});
    // The end is already covered by the bar, so a plain select changes nothing. An additive select
    // removes the whole bar, not just that end.
    EXPECT_FALSE(s.select(end, false));
    EXPECT_EQ(s.count(), 1u);
    EXPECT_TRUE(s.select(end, true));
    EXPECT_EQ(s.count(), 0u);
}

TEST_F(SelectionTest, TimesWrittenThroughItemsFollowTheBarRules) {
    auto layer = makeLayer("Box");
    // Each case starts from delay 0.2 and duration 0.3, a bar running from 0.2 to 0.5.
    auto store = [&](double delay, double duration) {
        layer->setAnimationInfo(FMAnimationInfo::initWithCurve(FMAnimationCurve::curveWithType(AnimationType::Default),
                                                               delay, duration),
                                PropertyId::CenterX);
    };
    struct Case {
        int type;
        double to;
        double delay, duration;
    } cases[] = {
        {0, 0.8, 0.8, 0},                          // start past the end: the bar collapses at the new start
        {0, -1, 0, 0.5},                           // start below 0: start at 0, end kept
        {0, 0.123, 0.12, 0.38}, {1, 0.1, 0.2, 0},  // end before the start
        {1, 0.456, 0.2, 0.26},  {2, -3, 0, 0.3},   // whole bar stops at 0
        {2, 1.006, 1.01, 0.3},  {7, 5, 0.2, 0.3},  // unknown type changes nothing
    };
    for (const auto& c : cases) {
        store(0.2, 0.3);
        AnimationSelection item(layer, PropertyId::CenterX, c.type);
        item.setTime(c.to);
        auto info = layer->animationInfoForProperty(PropertyId::CenterX);
        EXPECT_NEAR(info->delay(), c.delay, 1e-9) << c.type << " to " << c.to;
        EXPECT_NEAR(info->duration(), c.duration, 1e-9) << c.type << " to " << c.to;
        // Whatever the case, the delay is always a whole number of hundredths.
        EXPECT_NEAR(std::round(info->delay() * 100), info->delay() * 100, 1e-9);
    }
    store(0.2, 0.3);
    AnimationSelection start(layer, PropertyId::CenterX, 0);
    // Shifting the start by 0.05 moves it to 0.25 and leaves the end at 0.5. The duration
    // therefore shrinks rather than the whole bar moving.
    start.shiftBy(0.05);
    EXPECT_NEAR(start.time(), 0.25, 1e-9);
    EXPECT_NEAR(AnimationSelection(layer, PropertyId::CenterX, 1).time(), 0.5, 1e-9);
}

// The Opacity bar starts with duration 0. Applying a curve whose duration is 1 gives it 0.3, not
// 1. The spring constant is copied from the source curve.
TEST_F(SelectionTest, SetCurveRevivesNoAnimationBarsAndUndoRestores) {
    auto layer = makeLayer("Box");
    layer->setAnimationInfo(FMAnimationInfo::initWithCurve(FMAnimationCurve::curveWithType(AnimationType::Default), 0.1,
                                                           0),
                            PropertyId::Opacity);
    AnimationKeyframeContainer s;
    s.selectLayer(layer, PropertyId::Opacity, 2);
    auto source = FMAnimationInfo::initWithCurve(FMAnimationCurve::curveWithType(AnimationType::Default), 0, 1);
    source->setSpringConstant(100);
    undo->beginUndoGrouping();
    // prepareUndo comes before the change inside the group, so a single undo restores duration 0.
    s.prepareUndo(*editor);
    s.setCurve(*source);
    undo->endUndoGrouping();
    auto info = layer->animationInfoForProperty(PropertyId::Opacity);
    EXPECT_NEAR(info->duration(), 0.3, 1e-9);
    EXPECT_EQ(info->springConstant(), 100);
    EXPECT_EQ(s.representativeInfo(), info);
    EXPECT_EQ(undo->undoActionName(), "Change Animation");
    undo->undo();
    EXPECT_NEAR(layer->animationInfoForProperty(PropertyId::Opacity)->duration(), 0, 1e-9);
}

// The output is changed by hand after prepareUndo but inside the same group. The undo restoring it
// shows that prepareUndo captured both input and output, not only the input that offsetKeyframes
// changed.
TEST_F(SelectionTest, DriverKeyframeUndoRestoresInputAndOutput) {
    auto keyframe = std::make_shared<FMKeyframe>(10, 20);
    auto item = std::make_shared<KeyframeSelectionItem>(keyframe);
    Selection s({item});
    undo->beginUndoGrouping();
    s.prepareUndo(*editor);
    s.offsetKeyframes(5);
    keyframe->setOutput(30);
    undo->endUndoGrouping();
    EXPECT_EQ(keyframe->input(), 15);
    undo->undo();
    EXPECT_EQ(keyframe->input(), 10);
    EXPECT_EQ(keyframe->output(), 20);
}

// ---- ruler ----

TEST_F(SelectionTest, RulerConversionsZoomAndPan) {
    // Time and x convert back and forth without loss at each scale. With offset 17, x 250 maps to
    // −17/scale, so x 250 is where time 0 sits when the offset is 0.
    TestRuler view;
    view.setFrame({{0, 0}, {800, 200}});
    for (double scale : {0.5, 4.0, 400.0, 2500.0}) {
        view.scale = scale;
        view.offset = 17;
        for (double x : {-30.0, 250.0, 611.0}) EXPECT_NEAR(xForTime(view, timeForX(view, x)), x, 1e-9);
        EXPECT_DOUBLE_EQ(timeForX(view, 250), -17 / scale);
    }
    view.scale = 100;
    double before = timeForX(view, 400);
    // Zooming by 1.7 anchored at x 400 takes the scale from 100 to 170 and keeps the same time
    // under x 400.
    scaleTimelineBy(view, 1.7, 400);
    EXPECT_NEAR(timeForX(view, 400), before, 1e-12);
    EXPECT_NEAR(view.scale, 170, 1e-12);
    view.minScale = 150;
    // 170 × 0.1 = 17 falls below minScale 150, so the scale stops at 150. The time under x 400 is
    // kept even so.
    scaleTimelineBy(view, 0.1, 400);  // clamped: the offset still follows the scale actually taken
    EXPECT_NEAR(timeForX(view, 400), before, 1e-12);

    // Panning never scrolls above the first row, even without rows; at most half a row below the last.
    view.rows = 0;
    panView(view, 5, -100);
    EXPECT_EQ(view.bounds().origin.y, 0);
    view.rows = 4;
    panView(view, 0, -1000);
    // A negative delta scrolls down. The limit is 4 rows × 21 points minus 10, which gives 74.
    EXPECT_EQ(view.bounds().origin.y, 4 * 21 - 10);
    panView(view, 0, 10.5);
    EXPECT_EQ(view.bounds().origin.y, 64);  // 74 - 10.5 = 63.5, halves away from zero
    panView(view, 0, 1000);
    EXPECT_EQ(view.bounds().origin.y, 0);

    UIEvent wheel;
    wheel.scrollingDeltaX = 2;
    wheel.scrollingDeltaY = 0;
    double offset = view.offset;
    // The offset grows by 2 line steps × 20 = 40 points.
    scrollView(view, wheel);
    EXPECT_DOUBLE_EQ(view.offset, offset + 40);  // line deltas count 20 points
}

TEST_F(SelectionTest, TickStepsByScale) {
    struct Case {
        double scale;
        int step;
    } cases[] = {{400, 1}, {40, 10}, {4, 100}, {5000, 1}, {1000, 1}};
    // Scales of 400 and above tick every 1 unit. Each tenfold drop in scale widens the step
    // tenfold: 40 gives 10 and 4 gives 100.
    for (const auto& c : cases) EXPECT_EQ(tickStepForScale(c.scale, 1), c.step) << c.scale;
}

TEST_F(SelectionTest, TicksAreDrawnEveryTenthOfASecondAt400) {
    TestRuler view;
    view.setFrame({{0, 0}, {650, 21}});
    view.scale = 400;
    QImage image(650, 21, QImage::Format_ARGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        // At scale 400 and offset 0, time 0 is at x 250 and each 0.1 s is 40 points. So minor
        // ticks fall at x 290 and 330, and the 1 s mark falls at x 650.
        drawTicks(view, painter, 0, 1, "s");
    }
    // Minor ticks 2 points tall every 40 points, a major one 15 points tall at every second.
    auto inked = [&](int x, int y) { return image.pixelColor(x, y) == tickColor(); };
    // The major tick at x 250 is inked from y 6 to y 20, which makes it 15 rows tall.
    EXPECT_TRUE(inked(250, 20) && inked(250, 6));
    EXPECT_TRUE(inked(290, 20) && inked(290, 19) && !inked(290, 18));
    // x 310 lies halfway between two ticks, so it stays blank.
    EXPECT_TRUE(inked(330, 19) && !inked(310, 20));
    EXPECT_TRUE(inked(650 - 1 - 0, 20) == false);
    // Column 649 sits one pixel left of where the 1 s tick would fall and is blank.
    EXPECT_TRUE(inked(250 + 400 - 1, 20) == false);
}

}  // namespace
}  // namespace fm::testing
