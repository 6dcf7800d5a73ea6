// Drivers: keyframe lists, evaluation (numbers and packed colours), application to layers, nearest keyframe and
// keyframe update, copying.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/FMColor.h"
#include "model/FMKeyframe.h"
#include "model/FMLayer.h"
#include "model/FMLink.h"
#include "model/FMScreen.h"

namespace fm {
namespace {

// NaN serves both as a keyframe input, which evaluation must skip, and as an output, which a
// ranged output property turns into 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinite keyframe inputs make segments of infinite width; the table checks which end's output is
// taken for them.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a link with no layers whose keyframes are added one at a time through addKeyframe, so
// they end up ordered by input whatever order the points come in; the default output property 2
// matches a new FMLink's own default.
std::shared_ptr<FMLink> linkWith(std::vector<std::pair<double, double>> points, int64_t outputProperty = 2) {
    auto link = std::make_shared<FMLink>();
    link->setOutputProperty(outputProperty);
    for (auto [in, out] : points) link->addKeyframe(std::make_shared<FMKeyframe>(in, out));
    return link;
}

// Lists keyframe inputs in the link's current order, so tests can check sorting and that setInput
// alone leaves that order unchanged.
std::vector<double> inputs(const FMLink& link) {
    std::vector<double> v;
    for (const auto& k : link.keyframes()) v.push_back(k->input());
    return v;
}

// Each row evaluates a fresh link at x. In the middle row, 50 lies halfway between inputs 0 and
// 100, so the output is 10 + 0.5 * (20 - 10) = 15. In the three-segment row, 15 lies halfway along
// 10..20, giving 100 + 0.5 * (50 - 100) = 75.
TEST(DriverEvaluation, Table) {
    struct Row {
        const char* what;
        std::vector<std::pair<double, double>> keyframes;
        double x;
        double expected;
    };
    // A default outside every row's outputs, so a row that falls back to it cannot be mistaken for
    // an interpolated or clamped value.
    const double kDefault = -99;
    // Where two keyframes share input 50, x = 50 takes the left segment's end (20), while x = 75
    // lies on the segment 50..100 running from 30 to 40 and gives 35.
    const Row rows[] = {
        {"no keyframes give the default", {}, 5, kDefault},
        {"below the first", {{0, 10}, {100, 20}}, -5, 10},
        {"at the first", {{0, 10}, {100, 20}}, 0, 10},
        {"middle", {{0, 10}, {100, 20}}, 50, 15},
        {"at the last", {{0, 10}, {100, 20}}, 100, 20},
        {"above the last", {{0, 10}, {100, 20}}, 200, 20},
        {"one keyframe", {{3, 7}}, 100, 7},
        {"three segments", {{0, 0}, {10, 100}, {20, 50}}, 15, 75},
        {"equal inputs: the step's left side", {{0, 10}, {50, 20}, {50, 30}, {100, 40}}, 50, 20},
        {"equal inputs: after the step", {{0, 10}, {50, 20}, {50, 30}, {100, 40}}, 75, 35},
        {"all inputs equal, at them", {{50, 1}, {50, 2}}, 50, 1},
        {"all inputs equal, above", {{50, 1}, {50, 2}}, 51, 2},
        {"infinite start: the later keyframe", {{-kInf, 0}, {10, 10}}, 5, 10},
        {"infinite end: the earlier keyframe", {{0, 0}, {kInf, 10}}, 5, 0},
        {"both ends infinite", {{-kInf, 0}, {kInf, 10}}, 5, 10},
        {"a NaN input takes no part", {{0, 0}, {kNaN, 5}, {100, 100}}, 150, 100},
        {"a NaN input takes no part (inside)", {{0, 0}, {kNaN, 5}, {100, 100}}, 40, 40},
        {"only NaN inputs give the default", {{kNaN, 5}}, 1, kDefault},
        {"an input of NaN gives the default", {{0, 10}, {100, 20}}, kNaN, kDefault},
    };
    for (const Row& row : rows) {
        // Names the row in any failure, since all rows run in one loop.
        SCOPED_TRACE(row.what);
        auto link = linkWith(row.keyframes);
        double v = link->outputForInput(row.x, kDefault);
        // NaN is checked on its own so such a result is reported as NaN rather than only as a
        // mismatch with the expected number.
        EXPECT_FALSE(std::isnan(v));
        EXPECT_DOUBLE_EQ(v, row.expected);
    }
}

// A keyframe whose input turns NaN after sorting stays where it was; the equal inputs after it used to make the
// segment search land on a zero-width segment (0 / 0) and write NaN into the driven layer.
TEST(DriverEvaluation, EqualInputsNeverWriteNaNIntoTheLayer) {
    auto in = std::make_shared<FMLayer>();
    auto out = std::make_shared<FMLayer>();
    // The link reads the input layer's CenterX and writes the output layer's CenterY, so each
    // apply below is observed through out->y().
    auto link = std::make_shared<FMLink>();
    link->setInputLayer(in);
    link->setInputProperty(PropertyId::CenterX);
    link->setOutputLayer(out);
    link->setOutputProperty(PropertyId::CenterY);
    // Points are added as 0, 40, 50, 50, 100; the keyframe at 40 is the one turned to NaN next.
    for (auto [i, o] : std::vector<std::pair<double, double>>{{0, 0}, {40, 5}, {50, 20}, {50, 30}, {100, 40}})
        link->addKeyframe(std::make_shared<FMKeyframe>(i, o));
    link->keyframes()[1]->setInput(kNaN);  // the list is not re-sorted: 0, NaN, 50, 50, 100

    // The values of x lie below, at and just past the step at 50, and at the last input.
    for (double x : {0.0, 25.0, 49.0, 50.0, 51.0, 100.0}) {
        SCOPED_TRACE(x);
        in->setX(x);
        // Setting y to -1 before each apply means a NaN seen afterwards was written by this apply,
        // not left over from an earlier one.
        out->setY(-1);
        link->apply();
        EXPECT_FALSE(std::isnan(out->y()));
    }
    in->setX(50);
    link->apply();
    EXPECT_DOUBLE_EQ(out->y(), 20);  // the segment 0..50 holds 50
    in->setX(75);
    link->apply();
    // 75 lies on the segment from (50, 30) to (100, 40): 30 + 25 / 50 * 10 = 35.
    EXPECT_DOUBLE_EQ(out->y(), 35);
}

// Red and blue are packed into doubles. For each colour property the link blends channels
// separately, so at x = 50 red goes from 255 to 128 (127.5 expected as 128), blue from 0 to 128,
// and alpha stays 255.
TEST(DriverEvaluation, ColourOutputsBlendPerChannel) {
    double red = packedValueFromFMColor(makeFMColor(255, 0, 0, 255));
    double blue = packedValueFromFMColor(makeFMColor(0, 0, 255, 255));
    for (int64_t property : {PropertyId::FillColor, PropertyId::StrokeColor, PropertyId::ShadowColor}) {
        SCOPED_TRACE(property);
        auto link = linkWith({{0, red}, {100, blue}}, property);
        FMColor mid = FMColorFromPackedValue(link->outputForInput(50, 0));
        EXPECT_EQ(mid, makeFMColor(128, 0, 128, 255));
    }
    // The same packed values as plain numbers are not blended per channel.
    auto plain = linkWith({{0, red}, {100, blue}}, PropertyId::CenterX);
    // Under CenterX the packed numbers are interpolated as one number, and the result, once
    // unpacked, is not the per-channel midpoint.
    EXPECT_NE(FMColorFromPackedValue(plain->outputForInput(50, 0)), makeFMColor(128, 0, 128, 255));
}

// CenterX keeps outputs as given, 1.5 and -0.2 included. Switching to Opacity rewrites the stored
// outputs into 0..1: 1.5 becomes 1, -0.2 becomes 0 and NaN becomes 0.
TEST(DriverKeyframes, OutputPropertyKeepsOutputsInRange) {
    auto link = linkWith({{0, 1.5}, {1, -0.2}, {2, 0.5}, {3, kNaN}}, PropertyId::CenterX);
    // Re-reads the outputs on each call, since setOutputProperty changes the keyframes in place.
    auto outputs = [&] {
        std::vector<double> v;
        for (const auto& k : link->keyframes()) v.push_back(k->output());
        return v;
    };
    EXPECT_DOUBLE_EQ(outputs()[0], 1.5);
    EXPECT_DOUBLE_EQ(outputs()[1], -0.2);
    link->setOutputProperty(PropertyId::Opacity);
    EXPECT_EQ(outputs(), (std::vector<double>{1, 0, 0.5, 0}));

    // Switching to Scale lifts -3 to 0 and leaves 2 alone; changing the input property afterwards
    // does not touch the outputs.
    auto scaled = linkWith({{0, -3}, {1, 2}}, PropertyId::CenterX);
    scaled->setOutputProperty(PropertyId::Scale);
    EXPECT_DOUBLE_EQ(scaled->keyframes()[0]->output(), 0);
    EXPECT_DOUBLE_EQ(scaled->keyframes()[1]->output(), 2);
    scaled->setInputProperty(PropertyId::Opacity);  // only stores
    EXPECT_DOUBLE_EQ(scaled->keyframes()[1]->output(), 2);
}

// A new link's properties default to 1 and 2. addKeyframe returns the index the keyframe lands at
// in input order: 50 goes to 0, 10 goes in front of it at 0, and 30 between them at 1.
TEST(DriverKeyframes, AddRemoveSortAndLinks) {
    auto link = std::make_shared<FMLink>();
    EXPECT_EQ(link->inputProperty(), 1);
    EXPECT_EQ(link->outputProperty(), 2);
    auto k50 = std::make_shared<FMKeyframe>(50, 0);
    auto k10 = std::make_shared<FMKeyframe>(10, 0);
    auto k30 = std::make_shared<FMKeyframe>(30, 0);
    EXPECT_EQ(link->addKeyframe(k50), 0);
    EXPECT_EQ(link->addKeyframe(k10), 0);
    EXPECT_EQ(link->addKeyframe(k30), 1);
    // A null keyframe is refused with kFMNotFound and nothing is added.
    EXPECT_EQ(link->addKeyframe(nullptr), kFMNotFound);
    EXPECT_EQ(inputs(*link), (std::vector<double>{10, 30, 50}));
    // Adding a keyframe points the keyframe's link back at this link.
    EXPECT_EQ(k30->link(), link);

    int notices = 0;
    // Counts change notices on the keyframes key, showing that a removal past the end sends none.
    auto observer = KVOFunctionObserver::make([&](auto&&...) { ++notices; });
    link->addObserver(observer, "keyframes", 0);
    link->removeKeyframeAtIndex(3);  // past the end: ignored
    EXPECT_EQ(notices, 0);
    link->removeKeyframeAtIndex(1);
    EXPECT_EQ(notices, 1);
    // Removing a keyframe clears its link.
    EXPECT_EQ(k30->link(), nullptr);
    EXPECT_EQ(inputs(*link), (std::vector<double>{10, 50}));
    link->removeObserver(observer.get(), "keyframes");

    k50->setInput(0);  // a plain store; sort() restores the order
    EXPECT_EQ(inputs(*link), (std::vector<double>{10, 0}));
    link->sort();
    EXPECT_EQ(inputs(*link), (std::vector<double>{0, 10}));

    // setKeyframes sorts its list too, places the NaN input after the numbers, and sets each
    // keyframe's link.
    link->setKeyframes({std::make_shared<FMKeyframe>(kNaN, 1), std::make_shared<FMKeyframe>(5, 2),
                        std::make_shared<FMKeyframe>(-5, 3)});
    ASSERT_EQ(link->countOfKeyframes(), 3u);
    EXPECT_DOUBLE_EQ(link->keyframes()[0]->input(), -5);
    EXPECT_DOUBLE_EQ(link->keyframes()[1]->input(), 5);
    EXPECT_TRUE(std::isnan(link->keyframes()[2]->input()));
    for (const auto& k : link->keyframes()) EXPECT_EQ(k->link(), link);
}

// initWithInputLayer seeds one keyframe from the layers' current values: slider x 10 and knob
// opacity 0.25.
TEST(DriverLayers, CreationApplicationAndDefaults) {
    auto slider = std::make_shared<FMLayer>();
    slider->initWithName("Slider");
    slider->setX(10);
    auto knob = std::make_shared<FMLayer>();
    knob->initWithName("Knob");
    knob->setOpacity(0.25f);

    auto link = std::make_shared<FMLink>();
    link->initWithInputLayer(slider, PropertyId::CenterX, knob, PropertyId::Opacity);
    ASSERT_EQ(link->countOfKeyframes(), 1u);
    EXPECT_DOUBLE_EQ(link->keyframes()[0]->input(), 10);
    EXPECT_DOUBLE_EQ(link->keyframes()[0]->output(), 0.25);
    // With (10, 0.25) and (110, 0.75), x = 60 is halfway, giving 0.25 + 0.5 * 0.5 = 0.5.
    link->addKeyframe(std::make_shared<FMKeyframe>(110, 0.75));

    slider->setX(60);
    link->apply();
    EXPECT_FLOAT_EQ(knob->opacity(), 0.5f);
    // outputValueForInput computes the same value from the given layers without writing it.
    EXPECT_DOUBLE_EQ(link->outputValueForInput(slider, knob), 0.5);

    // The default is the output layer's current value: without an input layer, with property 0, without
    // keyframes; and 0 without an output layer.
    knob->setOpacity(0.9f);
    // EXPECT_NEAR is used because opacity is stored as a float, so 0.9 does not read back as
    // exactly the double 0.9.
    EXPECT_NEAR(link->outputValueForInput(nullptr, knob), 0.9, 1e-6);
    EXPECT_DOUBLE_EQ(link->outputValueForInput(slider, nullptr), 0);
    link->setInputProperty(0);
    EXPECT_NEAR(link->outputValueForInput(slider, knob), 0.9, 1e-6);
    link->setInputProperty(PropertyId::CenterX);
    auto empty = std::make_shared<FMLink>();
    empty->setOutputProperty(PropertyId::Opacity);
    EXPECT_NEAR(empty->outputValueForInput(slider, knob), 0.9, 1e-6);
    link->applyWithInput(slider, nullptr);  // nothing to write to

    // Screens apply their drivers in order.
    auto screen = std::make_shared<FMScreen>("S", CGSize{200, 200});
    screen->addSublayer(slider);
    screen->addSublayer(knob);
    screen->insertObjectInLinksAtIndex(link, 0);
    slider->setX(110);
    screen->applyLinks();
    EXPECT_FLOAT_EQ(knob->opacity(), 0.75f);

    // description joins each layer's own description with the display name of its property.
    EXPECT_EQ(link->description(),
              "input: " + slider->description() + ".Center X\noutput: " + knob->description() + ".Opacity");
}

// Between inputs 0 and 10, x = 5 is equally near both and the first wins; 6 is nearer 10; an empty
// link has no nearest keyframe.
TEST(DriverLayers, NearestKeyframeAndUpdate) {
    auto link = linkWith({{0, 1}, {10, 2}});
    EXPECT_EQ(link->keyframeNearest(5), link->keyframes()[0]);  // a tie: the first
    EXPECT_EQ(link->keyframeNearest(6), link->keyframes()[1]);
    EXPECT_EQ(std::make_shared<FMLink>()->keyframeNearest(1), nullptr);

    auto in = std::make_shared<FMLayer>();
    auto out = std::make_shared<FMLayer>();
    // Without layers there is nothing to read or write, so no update happens.
    EXPECT_FALSE(link->updateIfPossible());  // no layers
    link->setInputLayer(in);
    link->setOutputLayer(out);
    link->setInputProperty(PropertyId::CenterX);
    link->setOutputProperty(PropertyId::CenterY);
    // 77 is the output layer's value that an update copies into the nearest keyframe.
    out->setY(77);

    struct Row {
        double x;
        bool updates;
    };
    // By these rows, a keyframe is updated when x is within 0.5 of its input (10.5, 9.5, -0.5),
    // but not when x is 0.6 or 5 away.
    for (Row row : {Row{10.5, true}, Row{9.5, true}, Row{10.6, false}, Row{-0.5, true}, Row{5, false}}) {
        SCOPED_TRACE(row.x);
        // Outputs are reset on each row so an earlier update cannot make a later row look updated.
        link->keyframes()[0]->setOutput(1);
        link->keyframes()[1]->setOutput(2);
        in->setX(row.x);
        EXPECT_EQ(link->canUpdateKeyframe(link->keyframeNearest(row.x)), row.updates);
        EXPECT_EQ(link->updateIfPossible(), row.updates);
        // x = 5 ties and goes to the first keyframe, so only x > 5 selects the keyframe at 10.
        double updated = row.x > 5 ? link->keyframes()[1]->output() : link->keyframes()[0]->output();
        EXPECT_DOUBLE_EQ(updated, row.updates ? 77 : (row.x > 5 ? 2 : 1));
    }
    EXPECT_FALSE(link->canUpdateKeyframe(nullptr));
}

// A copy shares the input and output layers, keeps the output property, has no screen, and gets
// new keyframes that point at the copy.
TEST(DriverCopy, SameLayersCopiedKeyframesNoScreen) {
    auto in = std::make_shared<FMLayer>(), out = std::make_shared<FMLayer>();
    auto screen = std::make_shared<FMScreen>();
    auto link = linkWith({{0, 1}, {10, 2}}, PropertyId::Opacity);
    link->setInputLayer(in);
    link->setOutputLayer(out);
    link->setScreen(screen);
    auto copy = link->copy();
    EXPECT_EQ(copy->inputLayer(), in);
    EXPECT_EQ(copy->outputLayer(), out);
    EXPECT_EQ(copy->outputProperty(), PropertyId::Opacity);
    EXPECT_EQ(copy->screen(), nullptr);
    ASSERT_EQ(copy->countOfKeyframes(), 2u);
    EXPECT_NE(copy->keyframes()[0], link->keyframes()[0]);
    EXPECT_EQ(copy->keyframes()[0]->link(), copy);
    EXPECT_DOUBLE_EQ(copy->keyframes()[1]->output(), 2);  // copied as stored

    // isApproximatlyEqualToLink holds after copying and after an output changes. It fails once the
    // keyframe counts differ, against a link with another output property and no layers, and
    // against null.
    EXPECT_TRUE(link->isApproximatlyEqualToLink(copy));
    copy->keyframes()[0]->setOutput(0.5);  // values are not compared
    EXPECT_TRUE(link->isApproximatlyEqualToLink(copy));
    copy->addKeyframe(std::make_shared<FMKeyframe>(5, 0));
    EXPECT_FALSE(link->isApproximatlyEqualToLink(copy));
    EXPECT_FALSE(link->isApproximatlyEqualToLink(linkWith({{0, 1}, {10, 2}}, PropertyId::CenterX)));
    EXPECT_FALSE(link->isApproximatlyEqualToLink(nullptr));

    // A copied keyframe has no link; description prints its input and output with six decimals.
    auto keyframe = std::make_shared<FMKeyframe>(1.5, -2);
    keyframe->setLink(link);
    auto keyframeCopy = keyframe->copy();
    EXPECT_EQ(keyframeCopy->link(), nullptr);
    EXPECT_EQ(keyframeCopy->description(), "(1.500000,-2.000000)");
}

}  // namespace
}  // namespace fm
