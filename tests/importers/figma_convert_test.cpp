// Figma node conversion: the flatten decision, frames from pages and sections, the node cases of the conversion,
// render keys and the sharing of render jobs.
#include <gtest/gtest.h>

#include <thread>

#include "importers/FigmaConvert.h"
#include "importers/ImportSupport.h"
#include "importers_support.h"
#include "model/FMScreen.h"
#include "platform/foundation/Json.h"

namespace fm {
namespace {

using test::json;

// Table of nodes against the expected flatten level and reason: 31 when the whole layer becomes an
// image, 15 for shadow trouble, 7 for shape, stroke and fill trouble, 0 when native.
TEST(RasterizeType, Rules) {
    struct Case {
        const char* node;
        int level;
        // The reason text is compared word for word, so a change to a message in the converter
        // must be mirrored here.
        const char* reason;  // nullptr: none
    } cases[] = {
        {R"({"type": "text"})", 31,
         "The original Layer had to be flattened to an image because it is a 'text' layer, Fablemark can import "
         "Groups, Frames, Rectangles, Circles, and Components without flattening"},
        {R"({"type": "RECTANGLE", "relativeTransform": [[1, 0.5, 0], [0, 1, 0]]})", 31, "Layer is skewed or flipped"},
        {R"({"type": "RECTANGLE", "relativeTransform": [[-1, 0, 0], [0, 1, 0]]})", 31, "Layer is skewed or flipped"},
        {R"({"type": "GROUP", "children": [{"isMask": true}]})", 31, "Group contains a mask"},
        {R"({"type": "FRAME", "effects": [{"type": "LAYER_BLUR"}]})", 31, "Layer has blur effect"},
        {R"({"type": "FRAME", "effects": [{"type": "LAYER_BLUR", "visible": false}]})", 0, nullptr},
        {R"({"type": "FRAME", "effects": [{"type": "INNER_SHADOW"}]})", 15, "Layer has a 'INNER_SHADOW' effect"},
        {R"({"type": "FRAME", "effects": [
            {"type": "DROP_SHADOW", "color": {"a": 0.5}, "radius": 4},
            {"type": "DROP_SHADOW", "color": {"a": 0.5}, "offset": {"x": 0, "y": 2}}]})",
         15, "Layer has more than one shadow"},
        {R"({"type": "FRAME", "effects": [
            {"type": "DROP_SHADOW", "color": {"a": 0.5}, "radius": 4},
            {"type": "DROP_SHADOW", "color": {"a": 0}, "radius": 4},
            {"type": "DROP_SHADOW", "color": {"a": 1}, "radius": 0, "offset": {"x": -4, "y": -4}}]})",
         0, nullptr},
        {R"({"type": "LINE"})", 7, "lines are always converted to images"},
        {R"({"type": "ELLIPSE", "size": {"x": 100, "y": 100.5}})", 0, nullptr},
        {R"({"type": "ELLIPSE", "size": {"x": 100, "y": 101}})", 7, "Layer is an ellipse"},
        {R"({"type": "RECTANGLE", "fillGeometry": [{"path": "M 0 0"}, {"path": "M 1 1"}]})", 7,
         "Layer is not a simple rectangle"},
        {R"({"type": "RECTANGLE", "fillGeometry": [{"path": "M 0 0 C 1 2 3 4 5 6 C 1 1 1 1 1 1"}]})", 7,
         "Rectangle has smoothed corners"},
        {R"({"type": "RECTANGLE", "fillGeometry": [{"path": "M 0 0 C 1 2 3 4 5 6 L 1 1 C 1 1 1 1 1 1"}]})", 0, nullptr},
        {R"({"type": "RECTANGLE", "rectangleCornerRadii": [4, 4, 4, 8]})", 7,
         "The rectangle's corner radii are not the same for every corner"},
        {R"({"type": "RECTANGLE", "rectangleCornerRadii": [4, 4, 4, 4]})", 0, nullptr},
        {R"({"type": "RECTANGLE", "strokeWeight": 1, "strokes": [{"type": "GRADIENT_LINEAR"}]})", 7,
         "Stroke type is not 'solid'"},
        {R"({"type": "RECTANGLE", "strokeWeight": 1, "strokes": [{"type": "SOLID"}, {"type": "SOLID"}]})", 7,
         "Layer has more than one stroke styles"},
        {R"({"type": "RECTANGLE", "strokeWeight": 1, "strokeAlign": "CENTER", "strokes": [{"type": "SOLID"}]})", 7,
         "Stroke align type is not 'inside'"},
        {R"({"type": "RECTANGLE", "strokeAlign": "INSIDE", "strokes": [{"type": "SOLID"}],
            "individualStrokeWeights": {"top": 1, "bottom": 2, "left": 1, "right": 1}})",
         7, "Layer has mixed stroke weights"},
        {R"({"type": "RECTANGLE", "strokeWeight": 1, "strokeAlign": "INSIDE", "strokes": [{"type": "SOLID"}]})", 0,
         nullptr},
        {R"({"type": "RECTANGLE", "fills": [{"type": "GRADIENT_LINEAR"}]})", 7,
         "Layer has fill type 'GRADIENT_LINEAR'. Only 'image' or 'solid' can be imported without flattening"},
        {R"({"type": "RECTANGLE", "fills": [{"type": "IMAGE"}, {"type": "SOLID"}]})", 7,
         "Layer has fill type 'SOLID'. Only 'image' or 'solid' can be imported without flattening"},
        {R"({"type": "RECTANGLE", "fills": [{"type": "SOLID"}, {"type": "SOLID"}]})", 7,
         "Layer has more than one fill"},
        {R"({"type": "RECTANGLE", "fills": [{"type": "IMAGE"}, {"type": "IMAGE"}]})", 7,
         "Layer has more than one images"},
        {R"({"type": "RECTANGLE", "fills": [{"type": "SOLID"}, {"type": "IMAGE"}]})", 7, nullptr},
        {R"({"type": "FRAME", "background": [{"type": "IMAGE"}], "fills": [{"type": "IMAGE"}]})", 7, nullptr},
        {R"({"type": "FRAME", "background": [{"type": "IMAGE"}]})", 0, nullptr},
        {R"({"type": "rectangle", "cornerRadius": 8, "fills": [{"type": "SOLID"}]})", 0, nullptr},
    };
    // Streaming c.node into each expectation prints the failing JSON next to the mismatch.
    for (const auto& c : cases) {
        FlattenDecision d = rasterizeTypeForLayer(json(c.node));
        EXPECT_EQ(d.level, c.level) << c.node;
        // A null reason in the table maps to nullopt; a case such as SOLID then IMAGE fills
        // expects level 7 with no reason at all.
        EXPECT_EQ(d.reason, c.reason ? std::optional<std::string>(c.reason) : std::nullopt) << c.node;
    }
}

TEST(ExtractFrames, SectionsShiftTheirFrames) {
    // Frames count only at the top of the page or inside sections. The frame inside a group and
    // the lower-case "frame" are not collected.
    Value page = json(R"({"name": "Page", "children": [
        {"type": "FRAME", "id": "1"},
        {"type": "GROUP", "id": "g", "children": [{"type": "FRAME", "id": "in group"}]},
        {"type": "SECTION", "relativeTransform": [[1, 0, 100], [0, 1, 10]], "children": [
            {"type": "FRAME", "id": "2"},
            {"type": "SECTION", "relativeTransform": [[1, 0, 5], [0, 1, 7]], "children": [{"type": "FRAME", "id": "3"}]}]},
        {"type": "frame", "id": "lower case"}]})");
    ShiftTable shifts;
    // Sections add their translation to the shift of each frame below them, and nested sections
    // add up.
    auto frames = extractFrames(page, shifts);
    // The three frames are "1", "2" and "3", in page order.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0]["id"], Value("1"));
    EXPECT_EQ(frames[2]["id"], Value("3"));
    EXPECT_EQ(shifts.at(nodeIdentity(frames[0])).x, 0);
    EXPECT_EQ(shifts.at(nodeIdentity(frames[1])).x, 100);
    // Frame "3" sits in a section at (5, 7) inside one at (100, 10), so its shift is (105, 17).
    EXPECT_EQ(shifts.at(nodeIdentity(frames[2])).x, 105);
    EXPECT_EQ(shifts.at(nodeIdentity(frames[2])).y, 17);

    std::set<std::string> selected{"deep"};
    // A frame is imported when any selected id appears anywhere beneath it; here "deep" sits two
    // levels down.
    EXPECT_TRUE(
        shouldImportFrame(json(R"({"id": "f", "children": [{"id": "a", "children": [{"id": "deep"}]}]})"), selected));
    EXPECT_FALSE(shouldImportFrame(json(R"({"id": "f", "children": [{"id": "a"}]})"), selected));
    EXPECT_TRUE(shouldImportFrame(json(R"({"children": []})"), {""}));  // a missing id is the empty string
}

// Converts one frame holding `children` (a JSON array text); answers the frame's screen.
struct Converted {
    // Jobs rendered on this machine and jobs sent out for rendering, kept apart as parseLayers
    // fills them.
    RenderJobTable local, remote;
    FMLayerList screens;
};

// Wraps the children in one 375 x 667 FRAME "0:1" named Screen. frameExtra is pasted right after
// the children array, so it must start with a comma.
Converted convert(const std::string& children, double scale = 1, const std::string& frameExtra = "") {
    Converted c;
    Value page = json(R"({"children": [{"type": "FRAME", "id": "0:1", "name": "Screen",
                         "size": {"x": 375, "y": 667}, "children": )" +
                      children + frameExtra + "}]}");
    ShiftTable shifts;
    auto frames = extractFrames(page, shifts);
    // Runs the conversion with the import key "KEY". Layer import ids therefore read "KEY;<node
    // id>".
    auto screens = parseLayers(c.local, c.remote, Value(Value::Array(frames.begin(), frames.end())), "KEY", {}, shifts,
                               scale, CGAffineTransformIdentity);
    // EXPECT rather than ASSERT keeps the test running; screens then stay empty, and a later
    // child() call throws from at().
    EXPECT_TRUE(screens);
    if (screens) c.screens = *screens;
    return c;
}

// at() throws instead of reading past the end when a case produced fewer layers than expected.
FMLayerPtr child(const Converted& c, size_t i) { return c.screens.at(0)->sublayers().at(i); }

TEST(ParseLayers, NodeCases) {
    // Name markers.
    auto c = convert(
        R"([{"type": "TEXT", "id": "1", "name": "Card fablemarkflatten", "children": [{"type": "RECTANGLE"}]},
                         {"type": "RECTANGLE", "id": "2", "name": "F a b l e M a r k S k i p me"},
                         {"type": "SLICE", "id": "3"},
                         {"type": "RECTANGLE", "id": "4", "visible": false}])");
    // Of the four children only the first survives. The spaced, mixed-case skip name, the slice
    // and the hidden rectangle are all dropped.
    ASSERT_EQ(c.screens.size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<FMScreen>(c.screens[0]));
    ASSERT_EQ(c.screens[0]->countOfSublayers(), 1u);
    // The flatten marker is cut out of the name and the space before it stays.
    EXPECT_EQ(child(c, 0)->name(), "Card ");
    EXPECT_EQ(child(c, 0)->flatten_reason(), "Layer name has 'fablemarkflatten' in it");
    EXPECT_EQ(child(c, 0)->countOfSublayers(), 0u);  // level 31: nothing native below
    // The layer's import id joins the import key and the node id with a semicolon; the screen
    // follows the same rule.
    EXPECT_EQ(child(c, 0)->importID(), "KEY;1");
    EXPECT_EQ(c.screens[0]->importID(), "KEY;0:1");

    // A plain rounded rectangle is native.
    c = convert(R"([{"type": "RECTANGLE", "id": "1", "cornerRadius": 8, "size": {"x": 40, "y": 20},
                     "relativeTransform": [[1, 0, 10], [0, 1, 30]],
                     "fills": [{"type": "SOLID", "color": {"r": 1, "g": 0, "b": 0, "a": 1}}]}])");
    EXPECT_EQ(child(c, 0)->backgroundColor(), makeFMColor(255, 0, 0, 255));
    EXPECT_EQ(child(c, 0)->radius(), 8);
    // x is 10 + 40 / 2 = 30 and y is 30 + 20 / 2 = 40.
    EXPECT_EQ(child(c, 0)->position().x, 30);  // centre of the frame at (10, 30) sized 40 x 20
    EXPECT_EQ(child(c, 0)->position().y, 40);
    // A native layer needs no rendering, so neither table holds a job.
    EXPECT_TRUE(c.local.empty() && c.remote.empty());

    // An ellipse within a point of round stays native with half the larger side as radius.
    c = convert(R"([{"type": "ELLIPSE", "id": "1", "size": {"x": 100, "y": 100.5}}])");
    // 100.5 / 2 = 50.25, taken from the larger side.
    EXPECT_EQ(child(c, 0)->radius(), 50.25f);

    // A frame with an image fill: level 7, children hidden in the request and kept native, opacity restored.
    c = convert(R"([{"type": "FRAME", "id": "f", "opacity": 0.5, "background": [{"type": "IMAGE"}],
                     "fills": [{"type": "IMAGE"}], "effects": [{"type": "DROP_SHADOW", "visible": false}],
                     "children": [{"type": "RECTANGLE", "id": "a"}, {"type": "RECTANGLE", "id": "b"}]}])");
    // The image fill gives the frame one job rendered remotely, while both rectangles are still
    // converted as its sublayers.
    ASSERT_EQ(c.remote.size(), 1u);
    EXPECT_EQ(child(c, 0)->countOfSublayers(), 2u);
    EXPECT_FLOAT_EQ(child(c, 0)->opacity(), 0.5f);
    // The request hides the children and removes the drop shadow effect type, even though that
    // shadow was already invisible. It renders at opacity 1 while the layer keeps 0.5, so the fade
    // is applied once.
    EXPECT_EQ(Value(c.remote.jobs()[0]->request), json(R"({"node_id": "f", "mutations": [
        {"node_id": "f", "mutation_type": "remove_effect_type", "value": "DROP_SHADOW"},
        {"node_id": "a", "mutation_type": "set_visible", "value": false},
        {"node_id": "b", "mutation_type": "set_visible", "value": false},
        {"node_id": "f", "mutation_type": "set_opacity", "value": 1}]})"));
}

TEST(ParseLayers, VectorGroupsScalesAndSharedJobs) {
    // Builds a JSON array of n vectors with ids v0, v1 and so on, plus one text node when oneText
    // is set.
    auto vectors = [](int n, bool oneText) {
        std::string list = "[";
        for (int i = 0; i < n; ++i)
            list += std::string(i ? "," : "") + R"({"type": "VECTOR", "id": "v)" + std::to_string(i) + "\"}";
        if (oneText) list += R"(,{"type": "TEXT", "id": "t"})";
        return list + "]";
    };
    auto nested = [&](int n, bool oneText) {
        return convert(R"([{"type": "FRAME", "id": "inner", "children": )" + vectors(n, oneText) + "}]");
    };
    // The limit is strict: 31 vectors flatten the inner frame, 30 do not, and a single text child
    // among 31 lifts the rule.
    EXPECT_EQ(child(nested(31, false), 0)->flatten_reason(), "Group contains more than 30 vectors");
    EXPECT_EQ(child(nested(30, false), 0)->flatten_reason(), std::nullopt);
    EXPECT_EQ(child(nested(31, true), 0)->flatten_reason(), std::nullopt);
    // At the top the rule does not apply: the screen keeps its 31 vectors as layers.
    EXPECT_EQ(convert(vectors(31, false)).screens[0]->countOfSublayers(), 31u);

    // Scale goes into the request only between 1 (exclusive) and 4.
    for (auto [scale, sent] : std::vector<std::pair<double, Value>>{{1, Value()}, {2, Value(2)}, {5, Value()}}) {
        auto c = convert(R"([{"type": "VECTOR", "id": "v"}])", scale);
        ASSERT_EQ(c.remote.size(), 1u);
        EXPECT_EQ(c.remote.jobs()[0]->request.get("scale"), sent) << scale;
    }

    // Two leaves that look the same share one job, whatever their ids; 1 and 1.0 are the same key.
    auto c = convert(
        R"([{"type": "RECTANGLE", "id": "a", "size": {"x": 10, "y": 10}, "fills": [{"type": "IMAGE", "imageRef": "x"}]},
                         {"type": "RECTANGLE", "id": "b", "size": {"x": 10.0, "y": 10}, "fills": [{"type": "IMAGE", "imageRef": "x"}],
                          "relativeTransform": [[1, 0, 50], [0, 1, 0]]},
                         {"type": "RECTANGLE", "id": "c", "size": {"x": 10, "y": 10}, "fills": [{"type": "IMAGE", "imageRef": "y"}]}])");
    ASSERT_EQ(c.remote.size(), 2u);
    // The shared job keeps every layer it serves, in order; the second is b.
    ASSERT_EQ(c.remote.jobs()[0]->layers.size(), 2u);
    EXPECT_EQ(c.remote.jobs()[0]->layers[1]->importID(), "KEY;b");

    // Nodes with children always get a job of their own.
    c = convert(R"([{"type": "VECTOR", "id": "a", "children": [{"type": "RECTANGLE"}]},
                    {"type": "VECTOR", "id": "b", "children": [{"type": "RECTANGLE"}]}])");
    EXPECT_EQ(c.remote.size(), 2u);
}

TEST(ParseLayers, LocalRenderingAndStatistics) {
    // stats is global and counts across tests, so it is reset before counting this conversion.
    stats = ImportStats{};
    // A solid-filled star with one simple fill path and no strokes or effects is rendered locally,
    // here at scale 2.
    auto c = convert(R"([{"type": "STAR", "id": "s", "blendMode": "PASS_THROUGH", "strokeAlign": "INSIDE",
                          "strokeWeight": 0, "strokes": [], "effects": [], "size": {"x": 10, "y": 10},
                          "fills": [{"type": "SOLID", "blendMode": "NORMAL", "color": {"r": 0, "g": 0, "b": 0, "a": 1}}],
                          "fillGeometry": [{"path": "M 5 0 L 10 10 L 0 10 Z", "windingRule": "NONZERO"}],
                          "strokeGeometry": []}])",
                     2);
    EXPECT_EQ(c.local.size(), 1u);
    EXPECT_TRUE(c.remote.empty());
    // The adjusted size stays 10 at scale 2.
    EXPECT_EQ(c.local.jobs()[0]->result->adjustedSize.width, 10);
    // Two layers: the screen and the star.
    EXPECT_EQ(stats.layerCount, 2u);
}

TEST(ParseLayers, MalformedInputAndTheForceUniqueCounter) {
    RenderJobTable local, remote;
    // An empty array and a non-array input both return no result.
    EXPECT_FALSE(parseLayers(local, remote, Value(Value::Array{}), "K", {}, {}, 1, CGAffineTransformIdentity));
    EXPECT_FALSE(parseLayers(local, remote, json("{}"), "K", {}, {}, 1, CGAffineTransformIdentity));
    // A top-level node without its offset is refused, not a crash.
    EXPECT_FALSE(parseLayers(local, remote, json(R"([{"type": "FRAME"}])"), "K", {}, {}, 1, CGAffineTransformIdentity));
    // Wrong types everywhere take the defaults.
    auto c = convert(R"([{"type": 3, "name": [], "size": "big", "opacity": "half", "children": {},
                          "fills": 7, "effects": [1, null], "strokes": [[]]}])");
    EXPECT_EQ(child(c, 0)->name(), "No Name");

    // The counter is shared by all threads and never hands out a value twice.
    std::vector<uint64_t> seen[4];
    std::vector<std::thread> threads;
    for (auto& s : seen)
        threads.emplace_back([&s] {
            for (int i = 0; i < 1000; ++i) s.push_back(nextForceUniqueValue());
        });
    for (auto& t : threads) t.join();
    std::set<uint64_t> all;
    for (auto& s : seen) all.insert(s.begin(), s.end());
    // 4 threads x 1000 calls, and 4000 distinct values means no value came back twice.
    EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
}  // namespace fm
