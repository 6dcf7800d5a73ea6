// Snapping a dragged keyframe onto the other bars' keyframes.
#include "model/PropertyIds.h"
#include "timeline/TimelineSnapping.h"
#include "timeline_harness.h"

namespace fm::testing {
namespace {

using TimelineSnappingTest = TimelineTest;

TEST_F(TimelineSnappingTest, SnapsWithinThreePointsAndLandsExactly) {
    struct Case {
        double t, scale, expected;
    } cases[] = {
        {0.3074, 400, 0.3},                                          // 2.96 points away
        {0.3075, 400, 0.3075},                                       // exactly 3 points: no snap
        {0.2926, 400, 0.3},    {0.32, 100, 0.3}, {0.33, 100, 0.33},  // 3 points at 100 points a second
        {0.5, 400, 0.5},
    };
    // Each case drags to c.t against targets 0.6 and 0.3; the gap in points is the time gap times
    // the scale, and only a gap under 3 points snaps: 0.3074 is 0.0074 × 400 = 2.96 points from
    // 0.3 and snaps, while 0.33 at scale 100 is 0.03 × 100 = 3 points away and stays put.
    for (const auto& c : cases) EXPECT_EQ(snapTimeForTime(c.t, {0.6, 0.3}, c.scale), c.expected) << c.t;
    // At scale 10, both 0.25 and 0.75 are 0.25 × 10 = 2.5 points from 0.5, so both are in reach,
    // and the tie goes to the target listed first.
    EXPECT_EQ(snapTimeForTime(0.5, {0.25, 0.75}, 10), 0.25);  // tie: the first
    EXPECT_EQ(snapTimeForTime(0.45, {}, 400), 0.45);
}

TEST_F(TimelineSnappingTest, SelectedEndsAndSpringEndsAreNotTargets) {
    auto a = makeLayer("A"), b = makeLayer("B");
    auto store = [](const FMLayerPtr& layer, int64_t property, int64_t type, double delay, double duration) {
        layer->setAnimationInfo(FMAnimationInfo::initWithCurve(FMAnimationCurve::curveWithType(type), delay, duration),
                                property);
    };
    store(a, PropertyId::CenterX, AnimationType::EaseIn, 0.1, 0.2);
    store(a, PropertyId::Opacity, AnimationType::Spring, 0.05, 0.5);
    store(b, PropertyId::CenterY, AnimationType::Linear, 0.4, 0.4);
    std::vector<PropertyCacheEntry> cache{{a, a, {PropertyId::CenterX, PropertyId::Opacity}},
                                          {b, b, {PropertyId::CenterY}}};
    AnimationKeyframeContainer selected;
    selected.selectLayer(b, PropertyId::CenterY, 2);
    selected.selectLayer(a, PropertyId::CenterX, 1);
    // Of a's CenterX times 0.1 and 0.3, the spring's 0.05 and 0.55, and b's 0.4 and 0.8, only the
    // two starts on a's bars come back, in cache order.
    auto times = snappableKeyframeTimes(cache, selected);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_NEAR(times[0], 0.1, 1e-12);
    EXPECT_NEAR(times[1], 0.05, 1e-12);

    // Dragging b's bar so that its start comes 2 points from a's start lands it on 0.1 exactly.
    auto representative = selected.contents()[0];
    // 0.105 is 0.005 × 400 = 2 points from 0.1 and 22 points from 0.05, so it snaps to 0.1.
    double t = snapTimeForTime(0.105, times, 400);
    // Moving the representative to the snapped time carries b's CenterY bar with it, so its delay
    // becomes exactly 0.1 rather than the raw 0.105.
    selected.moveRepresentative(*representative, t);
    EXPECT_EQ(b->animationInfoForProperty(PropertyId::CenterY)->delay(), 0.1);
}

}  // namespace
}  // namespace fm::testing
