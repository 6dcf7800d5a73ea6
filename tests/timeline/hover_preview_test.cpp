// The hover preview against a fake preview player that records what it is asked.
#include <string>
#include <vector>

#include "timeline/HoverPreview.h"
#include "timeline_harness.h"

namespace fm::testing {
namespace {

TEST(HoverPreviewTest, RunsOnceThenStepsAndStopsBackOnTheCurrentScreen) {
    auto home = std::make_shared<FMScreen>("Home", CGSize{100, 100});
    auto event = std::make_shared<FMEvent>();
    FakePreview fake;
    HoverPreview hover([&] { return home; });
    hover.setPreview(&fake);

    EXPECT_TRUE(hover.mouseMoved(event, {300, 30}, -0.2));  // left of 0 previews 0
    EXPECT_FALSE(hover.mouseMoved(event, {299, 30}, 0));    // same time
    EXPECT_TRUE(hover.mouseMoved(event, {340, 30}, 0.25));
    hover.setDeadZone({400, 30});
    EXPECT_FALSE(hover.mouseMoved(event, {404, 33}, 0.4));  // within 5 points of the drag's end
    EXPECT_TRUE(hover.mouseMoved(event, {406, 30}, 0.41));
    EXPECT_EQ(hover.deadZone().x, -1000);
    fake.recording = true;
    EXPECT_FALSE(hover.mouseMoved(event, {500, 30}, 0.6));
    fake.recording = false;
    hover.mouseExited();
    EXPECT_EQ(hover.previewTime(), -1);
    hover.stopPreviewing();  // already stopped: no second setScreen
    EXPECT_TRUE(hover.mouseMoved(event, {340, 30}, 0.25));
    hover.mouseMoved(nullptr, {340, 30}, 0.3);  // no event: stops
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"run 0.000000", "step 0.250000", "step 0.410000", "setScreen Home",
                                                    "run 0.250000", "setScreen Home"}));
}

}  // namespace
}  // namespace fm::testing
